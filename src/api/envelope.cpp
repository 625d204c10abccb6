/*
 * Appends the failure envelope to the response body and maps error kinds to HTTP statuses; the
 * Error overload chains the two.
 */
#include "api/envelope.h"

namespace kavo::api {

void WriteError(http::Response& w, int code, std::string_view msg) {
  w.status = code;
  w.body.append(R"({"error":)");
  json::Writer out(w.body);
  out.String(msg);
  w.body.append(",\"success\":false}\n");
}

int StatusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidInput:
      return 400;
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kExhausted:
      return 503;
    case ErrorKind::kUnauthenticated:
      return 401;
    case ErrorKind::kForbidden:
      return 403;
    case ErrorKind::kConflict:
      return 409;
    case ErrorKind::kCorrupt:
    case ErrorKind::kIo:
      return 500;
  }
  // Reached only by a value outside the listed kinds; with no default label, compilers can warn
  // when a new kind is left out.
  return 500;
}

void WriteError(http::Response& w, const Error& error) {
  WriteError(w, StatusFor(error.kind), error.text);
}

}  // namespace kavo::api
