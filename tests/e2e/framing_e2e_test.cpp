// HTTP framing of the real kavod, on the API port and the metrics port
// alike: exact request bytes, and the one answer each must get. SendRaw
// fails unless the bytes read are exactly one answer, so a smuggled second
// request that gets answered, or a HEAD answer that carries a body, fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace kavo::e2e {
namespace {

using std::chrono::seconds;

constexpr uint16_t kApi = 8080;
constexpr uint16_t kMetrics = 9100;

class FramingE2ETest : public E2ETest {};

TEST_F(FramingE2ETest, BothPortsFrameRequestsStrictly) {
  auto node = NodeProcess::Start(dir_);
  ASSERT_TRUE(node->WaitForPort(kApi, seconds(20))) << node->Log();
  ASSERT_TRUE(node->WaitForPort(kMetrics, seconds(20))) << node->Log();

  struct Port {
    uint16_t port;
    std::string path;  // answered 200 to GET
  };
  for (const Port& p : {Port{kApi, "/health"}, Port{kMetrics, "/metrics"}}) {
    SCOPED_TRACE(p.port);
    const std::string smuggled = "GET " + p.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
      std::string name;
      std::string request;
      int status;
      std::string connection;  // the answer's Connection header
    };
    const std::vector<Case> cases = {
        {"gzip body taken for none",
         "POST " + p.path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
         400, "close"},
        {"chunked then identity",
         "POST " + p.path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
             smuggled,
         400, "close"},
        {"two coding lines",
         "POST " + p.path +
             " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
             "chunked\r\n\r\n" +
             "0\r\n\r\n" + smuggled,
         400, "close"},
        {"a 200 KiB header line",
         "GET " + p.path + " HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(200 << 10, 'v') +
             "\r\nConnection: close\r\n\r\n",
         200, "close"},
        {"close in a later Connection line",
         "GET " + p.path +
             " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: foo, close\r\n\r\n",
         200, "close"},
        {"HTTP/1.0 keep-alive with a chunked body",
         "GET " + p.path +
             " HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
             "0\r\n\r\n",
         200, "close"},
        {"a folded header line",
         "GET " + p.path + " HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\nConnection: close\r\n\r\n", 400,
         "close"},
        {"1,001 header fields",
         "GET " + p.path + " HTTP/1.1\r\nHost: x\r\n" +
             [] {
               std::string fields;
               for (int i = 0; i < 999; ++i) fields += "a:b\r\n";
               return fields + "Connection: close\r\n";
             }() +
             "\r\n",
         431, "close"},
        {"a header section over 1 MiB",
         "GET " + p.path + " HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(1100 << 10, 'v') +
             "\r\n\r\n",
         431, "close"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto answer = SendRaw(p.port, c.request);
      EXPECT_TRUE(answer) << "not exactly one answer, then the close";
      if (!answer) continue;
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->Header("connection"), c.connection);
    }
    // HEAD: the length of the GET answer, and no body on the wire.
    auto head =
        SendRaw(p.port, "HEAD " + p.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->body, "");
  }
}

}  // namespace
}  // namespace kavo::e2e
