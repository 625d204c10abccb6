/*
 * Pins down the exact output of FrameAnswer. A table of responses with a fixed Date is compared
 * byte for byte, head and body together. The date that the server adds changes with the clock, so
 * a separate test matches its form by pattern and replaces it before comparing. The last test
 * tries both sides of the size limit for a header value.
 */
#include "platform/http/http_answer.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavo::http::detail {
namespace {

// The exact bytes an answer goes out with. Clients and stored captures rely
// on them: the order of the headers, their spelling, where the server's own
// go, and what an odd handler answer turns into.

constexpr const char* kDate = "Date: Mon, 21 Dec 2026 14:00:00 GMT";

// Keeps the headers in the order given, repeated names included, which SetHeader would have merged
// into one.
Response Make(int status, std::vector<std::pair<std::string, std::string>> headers,
              std::string body) {
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

// Joins the two buffers in the order in which they are sent, so a case also shows whether a body
// follows the blank line.
std::string Wire(const Answer& answer) { return answer.head + answer.body; }

// Each case gives its own Date, because the current time would otherwise end up in the expected
// bytes. That also shows where a handler's Date goes: among its own headers, ahead of the
// Content-Type label and Content-Length.
TEST(FrameAnswer, WritesTheBytesClientsSee) {
  const std::string date = "Mon, 21 Dec 2026 14:00:00 GMT";
  struct Case {
    const char* what;
    Response response;
    Framing framing;
    std::string wire;
  };
  // The usual framing: body sent, HTTP/1.1, connection kept open, hence no Connection line in the
  // expected bytes.
  const Framing keep{false, 11, false};
  // In the case with repeated names, x-a is placed behind the first X-A, and the later empty X-A
  // behind x-a, so X-B comes after all three although it was given second.
  std::vector<Case> cases = {
      {"typed JSON", Make(200, {{"Content-Type", "application/json"}, {"Date", date}}, "{}"), keep,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(kDate) +
           "\r\nContent-Length: 2\r\n\r\n{}"},
      {"untyped body is labelled after the handler's headers",
       Make(404, {{"Date", date}}, "nada\n"), keep,
       "HTTP/1.1 404 Not Found\r\n" + std::string(kDate) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nnada\n"},
      {"headers of one name go together, values lose their blanks",
       Make(201, {{"X-A", "1"}, {"X-B", " \t2 "}, {"x-a", "3 "}, {"Date", date}, {"X-A", ""}}, ""),
       keep,
       "HTTP/1.1 201 Created\r\nX-A: 1\r\nx-a: 3\r\nX-A: \r\nX-B: 2\r\n" + std::string(kDate) +
           "\r\nContent-Length: 0\r\n\r\n"},
      {"framing and broken headers are dropped",
       Make(200,
            {{"content-length", "99"},
             {"Transfer-Encoding", "chunked"},
             {"Connection", "upgrade"},
             {"Bad Name", "x"},
             {"X-Split", "a\r\nInjected: 1"},
             {"", "x"},
             {"Date", date},
             {"Content-Type", "text/html"}},
            "<p>"),
       keep,
       "HTTP/1.1 200 OK\r\n" + std::string(kDate) +
           "\r\nContent-Type: text/html\r\nContent-Length: 3\r\n\r\n<p>"},
      {"204 and 304 lose their body, not its label nor the length line",
       Make(204, {{"Date", date}}, "gone"), keep,
       "HTTP/1.1 204 No Content\r\n" + std::string(kDate) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n\r\n"},
      {"an empty 304 is not labelled", Make(304, {{"Date", date}}, ""), keep,
       "HTTP/1.1 304 Not Modified\r\n" + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n"},
      {"HEAD tells the length without the body",
       Make(200, {{"Date", date}}, "hello"),
       {true, 11, false},
       "HTTP/1.1 200 OK\r\n" + std::string(kDate) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\n"},
      {"HTTP/1.0 is told keep-alive",
       Make(200, {{"Date", date}}, "ok"),
       {false, 10, false},
       "HTTP/1.1 200 OK\r\n" + std::string(kDate) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\nConnection: "
           "keep-alive\r\n\r\nok"},
      {"close is said last",
       Make(400, {{"Date", date}}, ""),
       {false, 10, true},
       "HTTP/1.1 400 Bad Request\r\n" + std::string(kDate) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"a status without a reason", Make(299, {{"Date", date}}, ""), keep,
       "HTTP/1.1 299 <unknown-status>\r\n" + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n"},
  };
  for (auto& c : cases) {
    Answer answer;
    // Moves the response out of the table, which is why the loop takes the cases by non-const
    // reference; each can be framed only once.
    FrameAnswer(std::move(c.response), c.framing, answer);
    EXPECT_EQ(Wire(answer), c.wire) << c.what;
  }
}

TEST(FrameAnswer, AddsTheDateAndTurnsAStatusOutOfRangeIntoAnEmpty500) {
  // Spells out the whole line with its line break. If the date had another form, nothing would be
  // replaced and the comparison below would fail.
  const std::regex date_line(
      "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  // 99 and 1000 lie just outside the accepted range; 0 and -200 are further off.
  for (int status : {0, 99, 1000, -200}) {
    Answer answer;
    FrameAnswer(Make(status, {{"X-Kept", "no"}}, "body"), {false, 11, false}, answer);
    EXPECT_EQ(answer.status, 500);
    std::string wire = std::regex_replace(Wire(answer), date_line, "Date\r\n");
    // Neither X-Kept nor a Content-Type label may appear: headers and body are discarded before
    // the label is decided, so the length is 0.
    EXPECT_EQ(wire, "HTTP/1.1 500 Internal Server Error\r\nDate\r\nContent-Length: 0\r\n\r\n")
        << status;
  }
}

TEST(FrameAnswer, RefusesAHeaderTooLargeToFrame) {
  Answer answer;
  // One byte over the limit of 65535 - 2 = 65533.
  EXPECT_THROW(
      FrameAnswer(Make(200, {{"X-Big", std::string(65534, 'v')}}, ""), {false, 11, false}, answer),
      std::length_error);
  // Exactly at the limit, so it must go through. Searching for the value together with its line
  // break shows that it was not cut short.
  FrameAnswer(Make(200, {{"X-Big", std::string(65533, 'v')}}, ""), {false, 11, false}, answer);
  EXPECT_NE(answer.head.find(std::string(65533, 'v') + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kavo::http::detail
