// kavod: the kavo ledger node. Its command line (cmd/kavod/options.h) says
// where it listens and keeps its files; KAVO_VALIDATORS names the validators.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "cmd/kavod/options.h"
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

// SIGTERM and SIGINT, blocked in every thread so that only the main thread
// takes them, with sigwait.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: --help, --version and a usage error start nothing
  // and create nothing.
  kavo::kavod::CommandLine commandLine =
      kavo::kavod::ParseCommandLine(argc, argv, std::cout, std::cerr);
  if (!commandLine.config) return commandLine.exitCode;

  RaiseDescriptorLimit();
  // Before any thread exists, so that every thread the node starts inherits
  // the mask.
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto node = kavo::node::Node::Start(std::move(*commandLine.config));
  if (!node) {
    kavo::log::Line(node.error().text);
    // At once and without saving anything: the listener threads already
    // started must not run static destructors under our feet.
    std::_Exit(1);
  }
  // The process lives on in the node's tasks; this thread waits for the
  // signal to stop.
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  // A second signal ends the process at once, whatever the stop is doing.
  std::thread([stopSignals] {
    int again = 0;
    while (sigwait(&stopSignals, &again) != 0) {
    }
    std::_Exit(128 + again);
  }).detach();
  (*node)->Shutdown(std::chrono::seconds(5));
  node->reset();
  kavo::log::Printf("🛑 Nó encerrado ({})", SignalName(sig));
  return 0;
}
