// The exact bytes of the two envelopes, and which headers each one sets.

#include "api/envelope.h"

#include <gtest/gtest.h>

#include "api/records.h"

namespace kavo::api {
namespace {

TEST(EnvelopeTest, SuccessIsDataThenSuccessUnderApplicationJson) {
  http::Response w;
  WriteJSON(w, MessageAnswer{"Stake registrado com sucesso"});
  // WriteJSON leaves the status alone, so this is the response's initial 200.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"data\":{\"message\":\"Stake registrado com sucesso\"},\"success\":true}\n");
  // Fatal on null, because the next line dereferences the pointer.
  ASSERT_NE(w.FindHeader("Content-Type"), nullptr);
  EXPECT_EQ(*w.FindHeader("Content-Type"), "application/json");
}

TEST(EnvelopeTest, ErrorCarriesStatusEscapesMarkupKeepsAccentsAndSetsNoContentType) {
  struct Case {
    int code;
    std::string msg;
    std::string body;
  };
  // Accents pass through as they are, while <, >, &, quotes and line feeds inside the message are
  // escaped; only the envelope's closing line feed stays raw.
  const Case cases[] = {
      {400, "Transação inválida", "{\"error\":\"Transação inválida\",\"success\":false}\n"},
      {404, "a<b>&c", "{\"error\":\"a\\u003cb\\u003e\\u0026c\",\"success\":false}\n"},
      {500, "say \"x\"\n", "{\"error\":\"say \\\"x\\\"\\n\",\"success\":false}\n"},
  };
  for (const Case& c : cases) {
    // Fresh for each case: WriteError appends, so a reused body would still begin with the
    // previous envelope.
    http::Response w;
    WriteError(w, c.code, c.msg);
    EXPECT_EQ(w.status, c.code) << c.msg;
    EXPECT_EQ(w.body, c.body) << c.msg;
    EXPECT_EQ(w.FindHeader("Content-Type"), nullptr) << c.msg;
  }
}

TEST(EnvelopeTest, AbsentDataIsNull) {
  http::Response w;
  WriteJSON(w, std::optional<std::vector<int>>());
  EXPECT_EQ(w.body, "{\"data\":null,\"success\":true}\n");
}

}  // namespace
}  // namespace kavo::api
