// kavod: the kavo ledger node. Its command line (cmd/kavod/options.h) says
// where it listens and keeps its files; KAVO_VALIDATORS names the validators.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "cmd/kavod/options.h"
#include "node/node.h"
#include "platform/base/log.h"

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

// SIGTERM, SIGINT and SIGHUP, blocked in every thread so that only the
// signal thread takes them, with sigwait.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

// Ends the process as the signal's default action would, so that its parent
// sees it killed by `sig` (a shell reports 128 + sig).
[[noreturn]] void DieOf(int sig) {
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  kill(getpid(), sig);
  std::_Exit(128 + sig);
}

// Where the process is, for the signal thread: a stop signal while the files
// load ends it at once (loading may block or take long, and nothing has been
// accepted yet); once they are loaded it asks main for the graceful stop; a
// second one while that runs ends it at once.
enum class Phase { kStarting, kRunning, kStopping };
std::atomic<Phase> phase{Phase::kStarting};
std::atomic<int> stopSignal{0};

void TakeSignals(sigset_t handled) {
  for (;;) {
    int sig = 0;
    if (sigwait(&handled, &sig) != 0) continue;
    if (sig == SIGHUP) {
      // A terminal hang-up or a stray kill -HUP must not stop a ledger node.
      kavo::log::Line("ℹ️ SIGHUP ignorado");
      continue;
    }
    Phase expected = Phase::kRunning;
    if (phase.compare_exchange_strong(expected, Phase::kStopping)) {
      stopSignal.store(sig);
      stopSignal.notify_all();
    } else if (expected == Phase::kStarting) {
      kavo::log::Printf("🛑 Inicialização interrompida ({})", SignalName(sig));
      DieOf(sig);
    } else {
      std::_Exit(128 + sig);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: --help, --version and a usage error start nothing
  // and create nothing.
  kavo::kavod::CommandLine commandLine =
      kavo::kavod::ParseCommandLine(argc, argv, std::cout, std::cerr);
  if (!commandLine.config) return commandLine.exitCode;
  kavo::log::SetOutput(
      kavo::log::Output{.format = commandLine.logFormat, .journal = kavo::log::StderrIsJournal()});

  RaiseDescriptorLimit();
  // Before any thread exists, so that every thread the node starts inherits
  // the mask.
  const sigset_t handled = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  std::thread(TakeSignals, handled).detach();

  // Once the files are loaded, before the API opens: a stop signal from
  // then on (say, from whoever saw the port open) gets the graceful stop.
  commandLine.config->onLoaded = [] {
    Phase expected = Phase::kStarting;
    phase.compare_exchange_strong(expected, Phase::kRunning);
  };
  auto node = kavo::node::Node::Start(std::move(*commandLine.config));
  if (!node) {
    // Fatal whatever its text starts with ("Erro ao carregar stakes: ...").
    kavo::log::Line(kavo::log::Level::kError, node.error().text);
    // At once and without saving anything: the listener threads already
    // started must not run static destructors under our feet.
    std::_Exit(1);
  }
  // The process lives on in the node's tasks; this thread waits for the
  // signal to stop (which may have come while start-up finished).
  stopSignal.wait(0);
  (*node)->Shutdown(std::chrono::seconds(5));
  node->reset();
  kavo::log::Printf("🛑 Nó encerrado ({})", SignalName(stopSignal.load()));
  return 0;
}
