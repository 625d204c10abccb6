#include "consensus/network.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/log.h"

namespace kavo::consensus {

// Runs queued deliveries on a fixed number of threads, oldest first. The
// destructor lets every queued delivery run, then joins the threads.
class Transport::Workers {
 public:
  explicit Workers(std::size_t count) {
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
  }

  ~Workers() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closing, and nothing left to deliver
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool closing_ = false;                     // guarded by mu_
  std::vector<std::thread> threads_;
};

namespace {

// Enough workers that a slow handler does not hold up the others; the node
// itself sends one message per two-second tick to one handler per type.
constexpr std::size_t kWorkers = 4;

}  // namespace

Transport::Transport() : workers_(std::make_unique<Workers>(kWorkers)) {}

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
