#ifndef KAVO_PLATFORM_HTTP_HTTP_ANSWER_H_
#define KAVO_PLATFORM_HTTP_HTTP_ANSWER_H_

#include <string>

#include "platform/http/http.h"

namespace kavo::http::detail {

// What the request decided about its answer's framing.
struct Framing {
  bool head;  // no body is sent, Content-Length still tells its size
  unsigned version;
  bool close;  // "Connection: close", the connection ends after it
};

// An answer as it goes on the wire: the status line and the whole header
// section in one buffer, the body in another, so that both leave in one
// gather write.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// Writes the handler's answer as the server sends it: a status outside
// 100-999 becomes an empty 500; the handler's Content-Length,
// Transfer-Encoding and Connection are dropped, and so is any header that
// would break the framing (a bad name, a line break in the value); values
// lose their surrounding blanks, headers of one name (without regard to case)
// go together where the first of them stood; Date is added unless set, a
// non-empty untyped body is labelled "text/plain; charset=utf-8" (also where
// 1xx, 204 and 304 then carry none), Content-Length always comes after the handler's
// headers; keep-alive is said explicitly to HTTP/1.0. Throws
// std::length_error for a header name or value of 64 KiB or more, which the
// caller answers with an empty 500.
void FrameAnswer(Response response, const Framing& framing, Answer& out);

}  // namespace kavo::http::detail

#endif  // KAVO_PLATFORM_HTTP_HTTP_ANSWER_H_
