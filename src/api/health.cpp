// The liveness probe.

#include "api/handler.h"

namespace kavo::api {

void Handler::Health(http::Response& w, const http::Request&) const {
  w.status = 200;
  w.body += "ok";
}

}  // namespace kavo::api
