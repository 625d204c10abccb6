#include "platform/http/http_server.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/cpus.h"
#include "platform/base/log.h"
#include "platform/base/thread_pool.h"
#include "platform/http/http_session.h"

// The listener: binds, accepts and hands each connection to one I/O thread's
// loop; starts and stops the loops and the worker pools.

namespace kavo::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using detail::Context;
using detail::Core;
using detail::Session;

// Allocations from this size up are mapped on their own and unmapped when
// freed (glibc's default start, made fixed).
constexpr int kMmapThreshold = 128 << 10;

}  // namespace

class Server::Impl {
 public:
  Impl(const Service& service, Options options);
  ~Impl() { Stop(); }

  kavo::Status Listen(const std::string& address, uint16_t port);
  uint16_t Port() const { return port_; }
  size_t BytesInFlight() const { return core_.budget.Used(); }
  size_t ParkedConnections() const { return core_.parked.load(std::memory_order_relaxed); }
  uint64_t AcceptFailures() const { return acceptFailures_.load(std::memory_order_relaxed); }
  void Start();
  void Shutdown(std::chrono::steady_clock::duration grace);
  void Stop();

 private:
  bool stopping() const { return core_.stopping.load(std::memory_order_acquire); }
  void doAccept();
  void onAccept(const error_code& ec);
  // Counts and reports a failed accept; a burst is logged when it begins,
  // once a minute while it lasts, and when accepting works again.
  void noteAcceptFailure(const error_code& ec);
  void noteAccepted();

  Core core_;
  // Declared before what runs on them so they are destroyed after it;
  // destroying a context destroys the sessions still queued on it.
  std::vector<std::unique_ptr<Context>> contexts_;
  std::optional<tcp::acceptor> acceptor_;    // runs on contexts_[0]
  std::optional<asio::steady_timer> retry_;  // pauses accepting after e.g. EMFILE
  std::vector<std::thread> threads_;
  size_t nextContext_ = 0;  // touched only by contexts_[0]'s thread
  std::atomic<uint64_t> acceptFailures_{0};
  // The current burst of failed accepts; touched only by contexts_[0]'s thread.
  uint64_t burstFailures_ = 0;
  std::chrono::steady_clock::time_point burstLine_;
  uint16_t port_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

Server::Impl::Impl(const Service& service, Options options) : core_(service, options) {
  // The budget promises resident memory, so large bodies and answers must
  // go back to the system when freed: with glibc's adaptive threshold they
  // would come from arenas that keep their freed pages, one per thread.
  static std::once_flag fixed_threshold;
  std::call_once(fixed_threshold, [] { mallopt(M_MMAP_THRESHOLD, kMmapThreshold); });
  int cores = UsableCpus();
  int io_threads = core_.options.ioThreads > 0 ? core_.options.ioThreads : cores;
  for (int i = 0; i < io_threads; ++i) contexts_.push_back(std::make_unique<Context>());
  core_.contexts = contexts_.size();
}

kavo::Status Server::Impl::Listen(const std::string& address, uint16_t port) {
  auto where = fmt::format("listen tcp {}:{}: ", address, port);
  if (acceptor_ || stopped_) return Fail(ErrorKind::kIo, where + "already listening");
  auto bind = [&](const tcp::endpoint& endpoint, bool dual_stack) -> error_code {
    error_code ec;
    tcp::acceptor acceptor(contexts_[0]->ioc);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor.local_endpoint(ec).port();
    if (!ec) acceptor_.emplace(std::move(acceptor));
    return ec;
  };
  error_code ec;
  if (address.empty()) {
    // Dual-stack when the host has IPv6, plain IPv4 otherwise.
    ec = bind(tcp::endpoint(tcp::v6(), port), true);
    if (ec && ec != asio::error::address_in_use) ec = bind(tcp::endpoint(tcp::v4(), port), false);
  } else {
    auto ip = asio::ip::make_address(address, ec);
    if (!ec) ec = bind(tcp::endpoint(ip, port), false);
  }
  if (ec) {
    port_ = 0;
    return Fail(ErrorKind::kIo, where + ec.message());
  }
  return {};
}

void Server::Impl::Start() {
  if (started_ || stopped_) return;
  started_ = true;
  int cores = UsableCpus();
  int blocking = core_.options.workerThreads > 0 ? core_.options.workerThreads : std::max(4, cores);
  int readers = core_.options.readThreads > 0 ? core_.options.readThreads
                                              : std::min(blocking, std::max(2, cores));
  core_.blocking = std::make_unique<ThreadPool>(
      ThreadPool::Options{.name = "servidor HTTP", .threads = blocking});
  core_.readers = std::make_unique<ThreadPool>(
      ThreadPool::Options{.name = "servidor HTTP (leitura)", .threads = readers});
  if (acceptor_) {
    retry_.emplace(contexts_[0]->ioc);
    asio::post(contexts_[0]->ioc, [this] { doAccept(); });
  }
  for (auto& context : contexts_) {
    asio::post(context->ioc, [&context = *context] { context.WatchParked(); });
    threads_.emplace_back([&ioc = context->ioc] {
      // A handler that throws must not take the whole loop with it.
      while (true) {
        try {
          ioc.run();
          return;
        } catch (...) {
          log::CaughtException("servidor HTTP (laço de E/S)");
        }
      }
    });
  }
}

void Server::Impl::doAccept() {
  if (stopping() || !acceptor_ || !acceptor_->is_open()) return;
  Context& target = *contexts_[nextContext_];
  nextContext_ = (nextContext_ + 1) % contexts_.size();
  acceptor_->async_accept(target.ioc, [this, &target](const error_code& ec, tcp::socket socket) {
    if (!ec) {
      try {
        auto session = std::make_shared<Session>(std::move(socket), target, core_);
        asio::post(target.ioc, [session = std::move(session)] { session->Run(); });
      } catch (...) {
        // Out of memory for this one connection: it is closed, others go on.
        log::CaughtException("servidor HTTP (conexão aceita)");
      }
    }
    onAccept(ec);
  });
}

void Server::Impl::onAccept(const error_code& ec) {
  if (ec == asio::error::operation_aborted || stopping()) return;
  if (ec) {
    noteAcceptFailure(ec);
    // Out of descriptors or similar: accepting again at once would spin.
    retry_->expires_after(std::chrono::milliseconds(50));
    retry_->async_wait([this](const error_code& wait_error) {
      if (!wait_error) doAccept();
    });
    return;
  }
  noteAccepted();
  doAccept();
}

void Server::Impl::noteAcceptFailure(const error_code& ec) {
  acceptFailures_.fetch_add(1, std::memory_order_relaxed);
  if (core_.options.onAcceptFailure) {
    try {
      core_.options.onAcceptFailure();
    } catch (...) {
      log::CaughtException("servidor HTTP (onAcceptFailure)");
    }
  }
  ++burstFailures_;
  auto now = std::chrono::steady_clock::now();
  if (burstFailures_ == 1) {
    log::Printf("⚠️ Porta {}: falha ao aceitar conexões: {}", port_, ec.message());
  } else if (now - burstLine_ >= std::chrono::minutes(1)) {
    log::Printf("⚠️ Porta {}: {} falhas ao aceitar conexões até agora: {}", port_,
                burstFailures_, ec.message());
  } else {
    return;
  }
  burstLine_ = now;
}

void Server::Impl::noteAccepted() {
  if (burstFailures_ == 0) return;
  log::Printf("✅ Porta {}: conexões aceitas de novo após {} falhas", port_, burstFailures_);
  burstFailures_ = 0;
}

void Server::Impl::Shutdown(std::chrono::steady_clock::duration grace) {
  if (stopped_) return;
  if (started_ && !core_.draining.exchange(true, std::memory_order_acq_rel)) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    // The acceptor and each session belong to their loop's thread.
    asio::post(contexts_[0]->ioc, [this] {
      error_code ignored;
      if (retry_) retry_->cancel();
      if (acceptor_) acceptor_->close(ignored);
    });
    for (auto& context : contexts_) {
      asio::post(context->ioc, [&context = *context] {
        std::vector<Session*> open(context.sessions.begin(), context.sessions.end());
        for (Session* session : open) session->Drain();
      });
    }
    // A request that arrived before its loop saw the drain task is counted
    // by the time that task has run; poll until the count is zero.
    for (auto& context : contexts_) {
      std::promise<void> ran;
      std::future<void> done = ran.get_future();
      asio::post(context->ioc, [&ran] { ran.set_value(); });
      done.wait_until(deadline);
    }
    while (core_.inProgress.load(std::memory_order_acquire) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  Stop();
}

void Server::Impl::Stop() {
  if (stopped_) return;
  stopped_ = true;
  core_.stopping.store(true, std::memory_order_release);
  for (auto& context : contexts_) context->ioc.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // Requests already running finish; their answers are dropped below.
  for (auto* pool : {&core_.blocking, &core_.readers}) {
    if (!*pool) continue;
    (*pool)->Stop(ThreadPool::Pending::kDrop);
    pool->reset();
  }
  // Every thread is gone: the acceptor and the sessions are ours alone now.
  error_code ignored;
  if (retry_) retry_->cancel();
  if (acceptor_) acceptor_->close(ignored);
  for (auto& context : contexts_) {
    std::vector<Session*> open(context->sessions.begin(), context->sessions.end());
    for (Session* session : open) session->Close();
  }
  // Sessions waiting for the budget are held only there.
  core_.budget.DropWaiters();
  for (auto& context : contexts_) context->parkReady.close(ignored);
  // Let the cancelled operations complete so that every session is freed now.
  for (auto& context : contexts_) {
    context->guard.reset();
    context->ioc.restart();
    try {
      context->ioc.run();
    } catch (...) {
      log::CaughtException("servidor HTTP (parada)");
    }
  }
}

Server::Server(const Service& service, Options options)
    : impl_(std::make_unique<Impl>(service, options)) {}
Server::~Server() = default;
kavo::Status Server::Listen(const std::string& address, uint16_t port) {
  return impl_->Listen(address, port);
}
uint16_t Server::Port() const { return impl_->Port(); }
size_t Server::BytesInFlight() const { return impl_->BytesInFlight(); }
size_t Server::ParkedConnections() const { return impl_->ParkedConnections(); }
uint64_t Server::AcceptFailures() const { return impl_->AcceptFailures(); }
void Server::Start() { impl_->Start(); }
void Server::Shutdown(std::chrono::steady_clock::duration grace) { impl_->Shutdown(grace); }
void Server::Stop() { impl_->Stop(); }

}  // namespace kavo::http
