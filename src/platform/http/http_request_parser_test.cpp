#include "platform/http/http_request_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/http/http_router.h"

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

// The fast path must hand the service what the URL parser would: the same
// path and query, hence the same route and variables. A target it takes that
// the full parse would decode, refuse or read otherwise is the fault caught.
class PlainTargetTest : public ::testing::Test {
 protected:
  PlainTargetTest() {
    router_.Handle("GET", "/stake/{address}", [](Request&, Response&) {});
    router_.Handle("GET", "/dao/proposals/{id}/votes/{voter}", [](Request&, Response&) {});
    router_.Handle("GET", "/a:b/{x}", [](Request&, Response&) {});
  }

  // Routes `path` as the server would: the route matched and its variables.
  std::pair<int, PathVars> route(std::string_view path) const {
    Request request;
    request.method = "GET";
    request.target = request.path = path;
    router_.Plan(request);
    return {request.matched, request.vars};
  }

  // True when the fast path took `target`; fails the test when it gave
  // anything other than the full parse.
  bool agree(const std::string& target) const {
    std::optional<PlainTarget> plain = ParsePlainTarget(target);
    if (!plain) return false;
    std::optional<ParsedTarget> full = ParseTargetInFull(target);
    EXPECT_TRUE(full.has_value()) << target;
    if (!full) return true;
    EXPECT_EQ(plain->path, full->path) << target;
    EXPECT_EQ(plain->rawQuery, full->rawQuery) << target;
    EXPECT_EQ(route(plain->path), route(full->path)) << target;
    return true;
  }

  Router router_;
};

TEST_F(PlainTargetTest, AgreesWithTheFullParse) {
  struct Case {
    std::string target;
    bool plain;  // whether the fast path takes it
  };
  const std::vector<Case> cases = {
      {"/", true},
      {"/health", true},
      {"/stake/alice", true},
      {"/dao/proposals/7/votes/bob?limit=10&offset=0", true},
      {"/a:b/x@y!$&'()*+,;=-._~", true},
      {"//stake/alice", true},
      {"/stake/../x/./y", true},
      {"/x?", true},
      {"/x?a=1?b=/c:d@e", true},
      {"/x??", true},
      {"/stake/a%20b", false},
      {"/x?a=%41", false},
      {"/x#frag", false},
      {"/x?a#frag", false},
      {"/x y", false},
      {"/caf\xc3\xa9", false},
      {"/{braces}", false},
      {"/x?a=\"b\"", false},
      {"/x\x7f", false},
      {"/x\tz", false},
      {"http://host/a", false},
      {"*", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(agree(c.target), c.plain) << c.target;
}

TEST_F(PlainTargetTest, AgreesOnRandomTargets) {
  // Mostly plain bytes, with every kind of byte the fast path must leave to
  // the full parse mixed in.
  const std::string plain = "abcXYZ019-._~!$&'()*+,;=:@/?";
  const std::string other = "%#% \t\"<>\\^`{|}\x7f\x80\xc3\xa9\xff\r\n";
  std::mt19937 random(29);
  std::uniform_int_distribution<size_t> length(0, 24);
  std::uniform_int_distribution<size_t> percent(0, 99);
  int taken = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string target = "/";
    for (size_t n = length(random); n > 0; --n) {
      const std::string& from = percent(random) < 95 ? plain : other;
      target += from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    }
    if (agree(target)) ++taken;
  }
  // Most of them should reach the comparison at all.
  EXPECT_GT(taken, 2000);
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
// many tiny fields (the amplifying case); what the fields hold are views of
// the bytes handed to the parser, not of a copy it made.
TEST(HeaderScan, BoundCoversTheFieldsTheParserBuilds) {
  for (size_t fields : {size_t{0}, size_t{1}, size_t{1000}}) {
    std::string header = "GET /x HTTP/1.1\r\n";
    for (size_t i = 0; i < fields; ++i) header += "a:\r\n";
    header += "\r\n";
    HeaderScan scan;
    ASSERT_EQ(scan.Look(header, 1000), HeaderScan::Verdict::kEnd);
    EXPECT_EQ(scan.SectionSize(), header.size());
    EXPECT_EQ(scan.Fields(), fields);
    RequestParser parser;
    parser.header_limit(1 << 20);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(header), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(parser.fields.size(), fields);
    size_t built = parser.fields.capacity() * sizeof(parser.fields[0]);
    EXPECT_GE(scan.Bound(), built) << fields << " fields";
    const auto inHeader = [&](std::string_view text) {
      return text.empty() || (text.data() >= header.data() &&
                              text.data() + text.size() <= header.data() + header.size());
    };
    EXPECT_TRUE(inHeader(parser.method) && inHeader(parser.target));
    for (const auto& [name, value] : parser.fields) EXPECT_TRUE(inHeader(name) && inHeader(value));
  }
}

// The same verdict whether the section comes whole or a byte at a time, and
// the end found exactly (a pipelined request after it is not part of it).
TEST(HeaderScan, SameVerdictWholeOrInPieces) {
  using Verdict = HeaderScan::Verdict;
  struct Case {
    std::string name;
    std::string bytes;
    Verdict verdict;
    size_t size;  // SectionSize() at kEnd
  };
  const std::string line = "GET / HTTP/1.1\r\n";
  const std::vector<Case> cases = {
      {"unfinished", line + "A: b\r\n", Verdict::kMore, 0},
      {"no fields", line + "\r\n", Verdict::kEnd, 18},
      {"a pipelined request after it", line + "A: b\r\n\r\n" + line + "\r\n", Verdict::kEnd, 24},
      {"bare line feeds", "GET / HTTP/1.1\nA: b\n\n", Verdict::kEnd, 21},
      {"three fields, the limit", line + "a:\r\nb:\r\nc:\r\n\r\n", Verdict::kEnd, 30},
      {"four fields", line + "a:\r\nb:\r\nc:\r\nd:\r\n\r\n", Verdict::kTooManyFields, 0},
      {"folded with a space", line + "A: b\r\n c\r\n\r\n", Verdict::kFolded, 0},
      {"folded with a tab", line + "A: b\r\n\tc\r\n\r\n", Verdict::kFolded, 0},
      {"a space before the first field", line + " A: b\r\n\r\n", Verdict::kFolded, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderScan whole;
    EXPECT_EQ(whole.Look(c.bytes, 3), c.verdict);
    EXPECT_EQ(whole.SectionSize(), c.size);
    HeaderScan pieces;
    Verdict verdict = Verdict::kMore;
    for (size_t n = 1; n <= c.bytes.size() && verdict == Verdict::kMore; ++n) {
      verdict = pieces.Look(std::string_view(c.bytes).substr(0, n), 3);
    }
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(pieces.SectionSize(), c.size);
  }
}

// A chunk line that came whole is bounded too (one still arriving is the
// session's to bound): up to the limit it is read, past it refused.
TEST(RequestParser, RefusesAChunkLineAboveTheLimit) {
  for (size_t extensions : {RequestParser::kMaxChunkLine, RequestParser::kMaxChunkLine + 1}) {
    SCOPED_TRACE(extensions);
    const std::string request = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                                std::string(extensions - 1, 'x') + "\r\nb\r\n0\r\n\r\n";
    RequestParser parser;
    parser.body.reserve(16);
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(request), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_header_done());
    while (!ec && !parser.is_done() && used < request.size()) {
      used += parser.put(boost::asio::buffer(request.data() + used, request.size() - used), ec);
    }
    if (extensions <= RequestParser::kMaxChunkLine) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(parser.body, "b");
    } else {
      EXPECT_EQ(ec, boost::beast::http::error::bad_chunk_extension);
    }
  }
}

}  // namespace
}  // namespace kavo::http::detail
