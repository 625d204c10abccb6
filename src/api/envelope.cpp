#include "api/envelope.h"

namespace kavo::api {

void WriteError(http::Response& w, int code, std::string_view msg) {
  w.status = code;
  std::string body;
  json::Writer out(body);
  out.BeginObject();
  out.Key("error");
  out.String(msg);
  out.Key("success");
  out.Bool(false);
  out.EndObject();
  body.push_back('\n');
  w.body += body;
}

}  // namespace kavo::api
