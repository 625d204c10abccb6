#include "platform/http/http_request_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavo::http::detail {
namespace {

TEST(ParseTarget, OriginFormOrAnHttpUrlWithAHost) {
  struct Case {
    std::string target;
    std::optional<std::string> path;  // nullopt: a bad request
    std::string query;
  };
  const std::vector<Case> cases = {
      {"/a%20b?x=1", "/a b", "x=1"},
      {"http://host/a?q", "/a", "q"},
      {"HtTp://host:80/a", "/a", ""},
      {"http://host", "", ""},
      {"https://host/a", std::nullopt, ""},
      {"ftp://host/a", std::nullopt, ""},
      {"javascript:alert(1)", std::nullopt, ""},
      {"mailto:x@y", std::nullopt, ""},
      {"x:80", std::nullopt, ""},
      {"http:/a", std::nullopt, ""},
      {"http:///a", std::nullopt, ""},
      {"a", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto parsed = ParseTarget(c.target);
    ASSERT_EQ(parsed.has_value(), c.path.has_value()) << c.target;
    if (!parsed) continue;
    EXPECT_EQ(parsed->path, *c.path) << c.target;
    EXPECT_EQ(parsed->rawQuery, c.query) << c.target;
  }
}

TEST(LeadingEmptyLines, CountsWholeEmptyLinesOnly) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"GET / HTTP/1.1\r\n", 0}, {"\r\nGET", 2}, {"\n\r\n\nGET", 4}, {"\r", 0}, {"\r\n\r", 2},
      {" \r\nGET", 0},
  };
  for (const auto& [buffered, skipped] : cases) {
    EXPECT_EQ(LeadingEmptyLines(buffered), skipped) << buffered;
  }
}

// The bound must cover what the parser then builds, also for a header of
// many tiny fields (the amplifying case), and be 0 before the section ends.
TEST(ParsedHeaderBound, CoversTheFieldsTheParserBuilds) {
  EXPECT_EQ(ParsedHeaderBound("GET / HTTP/1.1\r\nA: b\r\n"), 0u);
  for (size_t fields : {size_t{0}, size_t{1}, size_t{1000}}) {
    std::string header = "GET /x HTTP/1.1\r\n";
    for (size_t i = 0; i < fields; ++i) header += "a:\r\n";
    header += "\r\n";
    RequestParser parser;
    parser.header_limit(1 << 20);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(header), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(parser.fields.size(), fields);
    size_t built = parser.fields.capacity() * sizeof(parser.fields[0]) + parser.method.capacity() +
                   parser.target.capacity();
    EXPECT_GE(ParsedHeaderBound(header), built) << fields << " fields";
  }
}

}  // namespace
}  // namespace kavo::http::detail
