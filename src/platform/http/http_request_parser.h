#ifndef KAVO_PLATFORM_HTTP_HTTP_REQUEST_PARSER_H_
#define KAVO_PLATFORM_HTTP_HTTP_REQUEST_PARSER_H_

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavo::http::detail {

// Reads one request, fed by the session from its own read buffer: the
// method, the target and the fields are views of the bytes handed to put,
// which must stay where they are for as long as the views are used (the
// session keeps its buffer in place until the answer is built). The header
// section is handed over whole, in one buffer, so that Beast parses it in
// place rather than in a copy of its own. Beast's message type cannot hold
// a field value above 64 KiB, while a header line may be as long as the
// whole header section allows; the framing rules below are also easier to
// hold to when every field line passes through here.
//
// Framing: a Transfer-Encoding other than exactly one line reading
// "chunked" is refused (bad_transfer_encoding, answered 400), since any
// other coding is one we cannot decode and treating it as "no body" would
// let the body pass for the next request. "close" in any Connection line or
// list closes the connection after the answer, and so does an HTTP/1.0
// request with a Transfer-Encoding whatever its Connection says: a 1.0
// peer's framing of what follows cannot be trusted.
//
// The body is appended to `body` without growing it: the session reserves
// room (and charges it) before it hands over body bytes. One parser per
// request; used by one thread at a time.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;

  // The longest chunk line (size and extensions) and trailer section a
  // chunked body may have: they are neither header nor body, and nothing
  // else would bound what is held and searched for their end. Longer: 400.
  static constexpr size_t kMaxChunkLine = 4 << 10;

  std::string_view method;
  std::string_view target;
  int version = 11;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::string body;
  // The Content-Length, once the header is in; nullopt for a chunked body.
  std::optional<uint64_t> declaredLength;

  bool KeepAlive() const {
    return !close_ && (version >= 11 || (keepAlive_ && transferEncodings_ == 0));
  }
  // The first Expect line, as a message's field lookup would give it.
  std::string_view Expect() const;

 private:
  void on_request_impl(boost::beast::http::verb verb, boost::beast::string_view method_text,
                       boost::beast::string_view target_text, int request_version,
                       error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                     boost::beast::string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view bytes, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes,
                            error_code& ec) override;
  void on_finish_impl(error_code& /*ec*/) override {}

  int transferEncodings_ = 0;
  bool chunkedOnly_ = false;
  bool close_ = false;
  bool keepAlive_ = false;
};

// The path and query of a request target, as the service is handed them.
struct ParsedTarget {
  std::string path;      // percent-decoded
  std::string rawQuery;  // as sent, without "?"
};

// The same for a target with nothing to decode: views of the target.
struct PlainTarget {
  std::string_view path;
  std::string_view rawQuery;
};

// Accepts the origin form "/path?query" and the absolute form with the http
// scheme (in any case) and a host, "http://host/path?query"; anything else,
// or a bad escape, is nullopt (a bad request).
std::optional<ParsedTarget> ParseTarget(std::string_view target);

// The two ways ParseTarget goes. ParsePlainTarget answers only for an
// origin-form target with nothing to decode or escape ("/a/b?x=1"), without
// a URL parser, and is nullopt for any other; ParseTargetInFull takes every
// target. Where the first answers, both give the same.
std::optional<PlainTarget> ParsePlainTarget(std::string_view target);
std::optional<ParsedTarget> ParseTargetInFull(std::string_view target);

// How many bytes of `buffered` are empty lines (CRLF or LF) in front of a
// request line, which are skipped rather than refused. A lone CR at the end
// is not counted: its LF may be on its way.
size_t LeadingEmptyLines(std::string_view buffered);

// Finds the end of the header section at the front of a connection's read
// buffer as its bytes arrive, looking only at what it has not seen before,
// so that a section sent in small pieces costs no more than one sent whole.
// On the way it counts the field lines and refuses a line folded onto the
// one before it (obs-fold), which the parser would otherwise unfold.
//
// Look is handed the same section each time, with more bytes after what it
// saw (the buffer may have moved in memory); Reset starts a new section.
class HeaderScan {
 public:
  enum class Verdict {
    kMore,           // the section has not ended yet
    kEnd,            // it ended: SectionSize() and Bound() are known
    kTooManyFields,  // more than `max_fields` field lines: 431
    kFolded,         // a line begins with a space or a tab: 400
  };

  Verdict Look(std::string_view buffered, size_t max_fields);
  void Reset() { *this = HeaderScan{}; }

  // The section's bytes, its empty last line included; 0 before kEnd.
  size_t SectionSize() const { return end_; }
  // An upper bound of what the parser's table of fields will hold for the
  // ended section, charged before the parser builds it; the bytes the
  // fields view are the read buffer's.
  size_t Bound() const;
  // The field lines of the ended section; 0 before kEnd.
  size_t Fields() const { return end_ > 0 ? lines_ - 2 : 0; }

 private:
  size_t next_ = 0;       // where the next look for a line feed starts
  size_t lineStart_ = 0;  // where the line being looked at starts
  size_t lines_ = 0;      // lines ended so far, the request line included
  size_t end_ = 0;
};

}  // namespace kavo::http::detail

#endif  // KAVO_PLATFORM_HTTP_HTTP_REQUEST_PARSER_H_
