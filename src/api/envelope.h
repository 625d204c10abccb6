#ifndef KAVO_API_ENVELOPE_H_
#define KAVO_API_ENVELOPE_H_

// The response envelope shared by the endpoints: {"data":…,"success":true} on
// success, {"error":"…","success":false} on failure, each one compact JSON
// value and a line feed. Members are written in key order.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace kavo::api {

// Writes the success envelope with `data` (anything the JSON writer takes) and
// labels it "application/json". The status stays as it is: 200 unless the
// handler changed it.
template <class T>
void WriteJSON(http::Response& w, const T& data) {
  w.SetHeader("Content-Type", "application/json");
  // The envelope's own text never changes; only the data is encoded. A fresh
  // writer puts no separator before its first value.
  w.body.append(R"({"data":)");
  json::Writer out(w.body);
  out.Value(data);
  w.body.append(",\"success\":true}\n");
}

// Writes status `code` and the failure envelope with `msg`. Sets no
// Content-Type, so clients receive it under the server's default label.
void WriteError(http::Response& w, int code, std::string_view msg);

// The status that answers an error of `kind`: 400 for invalid input, 404 for
// something that does not exist, 503 for a store that is full, 500 for stored
// bytes that do not decode or a refusal of the operating system; for signed
// writes 401 for a signature absent or false, 403 for a signer acting for
// another address, 409 for a spent sequence.
int StatusFor(ErrorKind kind);

// WriteError with the status of the error's kind and its own text.
void WriteError(http::Response& w, const Error& error);

}  // namespace kavo::api

#endif  // KAVO_API_ENVELOPE_H_
