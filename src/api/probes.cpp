// The probes: liveness (/health), start-up (/startup) and readiness (/ready).
// The listener opens only after start-up has loaded every store, so
// answering at all means the node is both started and ready.

#include "api/handler.h"

namespace kavo::api {

void Handler::Health(http::Response& w, const http::Request&) const {
  w.status = 200;
  w.body += "ok";
}

void Handler::Startup(http::Response& w, const http::Request&) const {
  w.status = 200;
  w.body += "started";
}

void Handler::Ready(http::Response& w, const http::Request&) const {
  if (config_.ready && !config_.ready()) {
    w.status = 503;
    w.body += "not ready";
    return;
  }
  w.status = 200;
  w.body += "ready";
}

}  // namespace kavo::api
