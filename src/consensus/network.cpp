#include "consensus/network.h"

#include <exception>
#include <utility>

#include "platform/base/log.h"
#include "platform/base/thread_pool.h"

namespace kavo::consensus {

namespace {

// Enough workers that a slow handler does not hold up the others; the node
// itself sends one message per two-second tick to one handler per type.
constexpr int kWorkers = 4;

}  // namespace

Transport::Transport()
    : workers_(std::make_unique<ThreadPool>(
          ThreadPool::Options{.name = "transporte de consenso", .threads = kWorkers})) {}

// Destroying workers_ runs what is queued before the threads exit.
Transport::~Transport() = default;

void Transport::Register(const MessageType& msgType, MessageHandler handler) {
  auto shared = std::make_shared<const MessageHandler>(std::move(handler));
  WriterLock lock(handlersMu_);
  handlers_[msgType].push_back(std::move(shared));
}

void Transport::Broadcast(std::shared_ptr<const ConsensusMessage> msg) {
  if (!msg) return;
  const MessageType type = msg->Type();
  std::vector<std::shared_ptr<const MessageHandler>> targets;
  {
    ReaderLock lock(handlersMu_);
    auto it = handlers_.find(type);
    if (it == handlers_.end()) return;
    targets = it->second;
  }
  for (auto& handler : targets) {
    // The pool catches and logs what a handler throws.
    workers_->Post([handler = std::move(handler), msg] {
      // A handler's exception must not reach the worker, which would end the
      // process; it is logged and the delivery ends there.
      try {
        if (*handler) (*handler)(*msg);
      } catch (const std::exception& e) {
        log::Printf("❌ Erro no handler de mensagem {}: {}", msg->Type(), e.what());
      } catch (...) {
        log::Printf("❌ Erro no handler de mensagem {}: exceção desconhecida", msg->Type());
      }
    });
  }
}

std::unique_ptr<Transport> NewTransport() { return std::make_unique<Transport>(); }

void LogMessage(const ConsensusMessage& msg) {
  const std::string* hash = BlockHashOf(msg);
  log::Printf("📩 Mensagem recebida: {} de {} para bloco {}", msg.Type(), msg.ValidatorID(),
              hash ? std::string_view(*hash) : std::string_view("?"));
}

}  // namespace kavo::consensus
