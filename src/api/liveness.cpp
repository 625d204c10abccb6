// The start-up and readiness probes. The listener opens only after start-up
// has loaded and published every store, so answering at all means both.

#include "api/handler.h"

namespace kavo::api {

void Handler::Startup(http::Response& w, const http::Request&) const {
  w.status = 200;
  w.body += "started";
}

void Handler::Ready(http::Response& w, const http::Request&) const {
  w.status = 200;
  w.body += "ready";
}

}  // namespace kavo::api
