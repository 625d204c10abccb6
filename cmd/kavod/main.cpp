// kavod: the kavo ledger node. Takes no arguments; reads KAVO_VALIDATORS and
// otherwise runs with its fixed ports (8080, 9100) and paths ("data",
// "/tmp/kavo-data").

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "node/node.h"
#include "platform/log.h"

namespace {

// Every connection is a descriptor; the usual soft limit of 1024 would turn
// away clients long before memory or the processor runs short.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  RaiseDescriptorLimit();
  kavo::node::NodeConfig config;
  if (const char* validators = std::getenv("KAVO_VALIDATORS")) config.validators = validators;

  auto node = kavo::node::Node::Start(std::move(config));
  if (!node) {
    kavo::log::Line(node.error().text);
    // At once and without saving anything: the listener threads already
    // started must not run static destructors under our feet.
    std::_Exit(1);
  }
  // The process lives on in the node's tasks; this thread sleeps for good.
  for (;;) pause();
}
