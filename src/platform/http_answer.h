#ifndef KAVO_PLATFORM_HTTP_ANSWER_H_
#define KAVO_PLATFORM_HTTP_ANSWER_H_

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

#include "platform/http.h"

namespace kavo::http::detail {

// What the request decided about its answer's framing.
struct Framing {
  bool head;  // no body is sent, Content-Length still tells its size
  unsigned version;
  bool close;  // "Connection: close", the connection ends after it
};

// Writes the handler's answer as the server sends it: a status outside
// 100-999 becomes an empty 500; the handler's Content-Length,
// Transfer-Encoding and Connection are dropped, and so is any header that
// would break the framing (a bad name, a line break in the value); Date is
// added unless set, a non-empty untyped body is labelled "text/plain;
// charset=utf-8", 1xx, 204 and 304 carry no body; keep-alive is said
// explicitly to HTTP/1.0.
void FrameAnswer(Response response, const Framing& framing,
                 boost::beast::http::response<boost::beast::http::string_body>& out);

// The method as the observer reports it: the standard ones as sent, any
// other "other", so that a client cannot make up new labels.
std::string_view MethodLabel(std::string_view method);

}  // namespace kavo::http::detail

#endif  // KAVO_PLATFORM_HTTP_ANSWER_H_
