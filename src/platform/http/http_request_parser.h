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

// Reads one request into plain strings, fed by the session from its own read
// buffer. Beast's message type cannot hold a field value above 64 KiB, while
// a header line may be as long as the whole header section allows; the
// framing rules below are also easier to hold to when every field line
// passes through here.
//
// Framing: a Transfer-Encoding other than exactly one line reading
// "chunked" is refused (bad_transfer_encoding, answered 400), since any
// other coding is one we cannot decode and treating it as "no body" would
// let the body pass for the next request. "close" in any Connection line or
// list closes the connection after the answer.
//
// The body is appended to `body` without growing it: the session reserves
// room (and charges it) before it hands over body bytes. One parser per
// request; used by one thread at a time.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;

  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // The Content-Length, once the header is in; nullopt for a chunked body.
  std::optional<uint64_t> declaredLength;

  bool KeepAlive() const { return !close_ && (version >= 11 || keepAlive_); }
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
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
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

// Accepts the origin form "/path?query" and the absolute form with the http
// scheme (in any case) and a host, "http://host/path?query"; anything else,
// or a bad escape, is nullopt (a bad request).
std::optional<ParsedTarget> ParseTarget(std::string_view target);

// How many bytes of `buffered` are empty lines (CRLF or LF) in front of a
// request line, which are skipped rather than refused. A lone CR at the end
// is not counted: its LF may be on its way.
size_t LeadingEmptyLines(std::string_view buffered);

// An upper bound of what the parsed fields of the header section at the
// front of `buffered` will hold, or 0 while that section has no end yet. The
// fields are only built once the whole section is in, so this is charged
// before the parser sees the end.
size_t ParsedHeaderBound(std::string_view buffered);

}  // namespace kavo::http::detail

#endif  // KAVO_PLATFORM_HTTP_HTTP_REQUEST_PARSER_H_
