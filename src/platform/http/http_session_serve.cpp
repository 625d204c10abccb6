// A session's serving side: dispatching a request, writing its answer
// (streamed, watched for a stalled client), rejecting and lingering.
#include "platform/http/http_session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "platform/base/log.h"
#include "platform/http/http_answer.h"

namespace kavo::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// What a rejected connection may still send before we stop reading it. The
// reading only exists so that closing does not reset the connection before
// the client has read our answer.
constexpr size_t kMaxLingerBytes = 64 << 20;
// The least reserved for an answer that grows with stored data.
constexpr size_t kMinAnswerReserve = 16 << 10;
// A body above this is decoded on the read pool even when its route answers
// from memory: parsing megabytes of JSON would hold up every connection of
// the I/O thread.
constexpr size_t kInlineBodyBytes = 16 << 10;
// An answer larger than this is written as the client takes it, and the
// part already sent is given back as it goes.
constexpr size_t kStreamedAnswer = 64 << 10;
// How often a writer past the stall bound looks again for someone waiting.
constexpr std::chrono::seconds kStallRecheck{1};

}  // namespace

// ---- Serving --------------------------------------------------------------

void Session::dispatch() {
  // A read that completed just before Stop may still be handed to us while
  // Stop drains the loops; by then there is no one to answer it.
  if (core_.stopping.load(std::memory_order_acquire)) return Close();
  Request request;
  request.method = parser_->method;
  request.target = parser_->target;
  request.path = path_;
  request.rawQuery = rawQuery_;
  request.headers = std::move(parser_->fields);
  request.body = std::move(parser_->body);
  Exchange exchange{parser_->KeepAlive(),
                    static_cast<unsigned>(parser_->version),
                    request.method == "HEAD",
                    MethodLabel(request.method),
                    {}};
  requestHeld_ = fieldsHeld_ + request.body.capacity();
  fieldsHeld_ = 0;
  requestRead_ = std::chrono::steady_clock::now();
  parser_.reset();
  unmarkReading();
  settle();

  Cost cost = Cost::kBlocking;
  try {
    cost = core_.service.Plan(request);
  } catch (...) {
    log::CaughtException("servidor HTTP (Plan)");
  }
  if (cost == Cost::kConstant && request.body.size() > kInlineBodyBytes) {
    pendingExchange_ = std::move(exchange);
    pending_ = std::move(request);
    return runOn(*core_.readers);
  }
  if (cost == Cost::kConstant) {
    Response response = answer(core_.service, request);
    exchange.route = std::move(request.route);
    return write(std::move(response), std::move(exchange));
  }
  pendingExchange_ = std::move(exchange);
  if (cost == Cost::kBlocking) {
    pending_ = std::move(request);
    return runOn(*core_.blocking);
  }
  answerEstimate_ = &core_.AnswerEstimate(request);
  pending_ = std::move(request);
  answerReserve_ = 0;
  reserve();
}

void Session::reserve() {
  // A route not yet seen reserves the whole budget: its first answer is
  // built alone, and what it weighs becomes the route's estimate.
  size_t estimate = answerEstimate_->load(std::memory_order_relaxed);
  size_t reserve = estimate == 0 ? core_.budget.Limit() : std::max(kMinAnswerReserve, estimate);
  if (reserve > answerReserve_) {
    if (!holdNow(reserve - answerReserve_, &Session::reserve)) return;
    answerReserve_ = reserve;
  }
  runOn(*core_.readers);
}

void Session::runOn(ThreadPool& pool) {
  pool.Post([self = shared_from_this(), request = std::move(*pending_),
             exchange = std::move(*pendingExchange_)]() mutable {
    Response response = answer(self->core_.service, request);
    exchange.route = std::move(request.route);
    request = Request{};  // its memory goes before the answer is written
    Session* session = self.get();
    // The worker keeps no reference: the session must end on its own thread.
    asio::post(session->socket_.get_executor(),
               [self = std::move(self), response = std::move(response),
                exchange = std::move(exchange)]() mutable {
                 self->write(std::move(response), std::move(exchange));
               });
  });
  pending_.reset();
  pendingExchange_.reset();
}

Response Session::answer(const Service& service, Request& request) {
  Response response;
  try {
    service.Serve(request, response);
  } catch (...) {
    log::CaughtException("servidor HTTP (handler)");
    response = Response{};
    response.status = 500;
  }
  return response;
}

void Session::write(Response response, Exchange exchange) {
  closeAfterWrite_ = !exchange.keepAlive || core_.draining.load(std::memory_order_acquire);
  observedMethod_ = exchange.method;
  observedRoute_ = exchange.route.empty() ? "unmatched" : exchange.route;
  try {
    build(std::move(response), exchange);
  } catch (...) {
    log::CaughtException("servidor HTTP (resposta)");
    Response failure;
    failure.status = 500;
    build(std::move(failure), exchange);
  }
  // The request is gone by now, and with it the views of the read buffer,
  // which keeps only pipelined bytes from here; the answer is held until it
  // is written, and replaces the reserve made for it.
  buffer_.Unpin();
  decoded_ = {};
  trimBuffer();
  answerHeader_ = answer_.head.capacity();
  size_t answer = answerHeader_ + answer_.body.capacity();
  if (answerEstimate_ != nullptr) {
    size_t previous = answerEstimate_->load(std::memory_order_relaxed);
    answerEstimate_->store(previous == 0 ? answer : std::max(answer, previous / 2),
                           std::memory_order_relaxed);
    answerEstimate_ = nullptr;
  }
  requestHeld_ = 0;
  fieldsHeld_ = 0;
  answerReserve_ = 0;
  answerHeld_ = answer;
  settle();
  observedStatus_ = answer_.status;
  ++writeCount_;
  lastProgress_ = std::chrono::steady_clock::now();
  // An answer within the slack holds nobody up: no need to watch it.
  if (charged_ > 0) watchProgress();
  if (answer_.body.size() <= kStreamedAnswer) {
    // Header section and body in one gather write.
    std::array<asio::const_buffer, 2> both{asio::buffer(answer_.head), asio::buffer(answer_.body)};
    asio::async_write(socket_, both,
                      beast::bind_front_handler(&Session::onWrite, shared_from_this()));
    return;
  }
  // A large one goes as the client takes it, the header section with the
  // first piece of the body.
  headSent_ = 0;
  bodySent_ = 0;
  writeBody();
}

void Session::writeBody() {
  const std::string& head = answer_.head;
  const std::string& body = answer_.body;
  if (headSent_ == head.size() && bodySent_ == body.size()) return onWrite({}, 0);
  std::array<asio::const_buffer, 2> rest{
      asio::buffer(head.data() + headSent_, head.size() - headSent_),
      asio::buffer(body.data() + bodySent_, body.size() - bodySent_)};
  socket_.async_write_some(rest,
                           beast::bind_front_handler(&Session::onBodyWritten, shared_from_this()));
}

void Session::onBodyWritten(error_code ec, size_t bytes) {
  if (ec) return onWrite(ec, 0);
  lastProgress_ = std::chrono::steady_clock::now();
  size_t head = std::min(bytes, answer_.head.size() - headSent_);
  headSent_ += head;
  bodySent_ += bytes - head;
  std::string& body = answer_.body;
  // Once half of it has gone, the rest moves to an allocation of its own
  // and the whole one is given back: each byte is copied at most once on
  // average, and what is held follows what the client has yet to take.
  if (bodySent_ < body.size() && bodySent_ >= body.capacity() / 2) {
    std::string rest(body, bodySent_);
    body = std::move(rest);
    bodySent_ = 0;
    answerHeld_ = answerHeader_ + body.capacity();
    settle();
  }
  writeBody();
}

void Session::watchProgress() {
  auto bound = core_.options.stalledWriteTimeout;
  auto idle = std::chrono::steady_clock::now() - lastProgress_;
  // Until the bound is reached, look when it would be; past it, often, for
  // someone starting to wait.
  stallTimer_.expires_after(idle < bound ? bound - idle
                                         : std::chrono::steady_clock::duration(kStallRecheck));
  stallTimer_.async_wait([self = shared_from_this(), write = writeCount_](error_code ec) {
    self->onStallCheck(write, ec);
  });
}

void Session::onStallCheck(uint64_t write, error_code ec) {
  if (ec || closed_ || write != writeCount_ || answerHeld_ == 0) return;
  auto idle = std::chrono::steady_clock::now() - lastProgress_;
  // An answer nobody takes must not keep others from being served.
  if (idle >= core_.options.stalledWriteTimeout && core_.budget.Waiting() > 0) return Close();
  watchProgress();
}

void Session::build(Response response, const Exchange& exchange) {
  FrameAnswer(std::move(response), {exchange.head, exchange.version, closeAfterWrite_}, answer_);
}

void Session::onWrite(error_code ec, size_t /*bytes*/) {
  stallTimer_.cancel();
  answer_ = {};
  answerHeld_ = 0;
  settle();
  if (ec) return Close();
  observe();
  endRequest();
  if (closeAfterWrite_) return linger();
  // The stop began while this answer was on its way, too late to mark it
  // "Connection: close": serve only a request already begun, else close.
  if (core_.draining.load(std::memory_order_acquire)) {
    Drain();
    if (closed_) return;
  }
  waitForRequest();
}

void Session::observe() {
  if (!core_.options.observer) return;
  RequestRecord record{observedRoute_, observedMethod_, observedStatus_,
                       std::chrono::steady_clock::now() - requestRead_};
  try {
    core_.options.observer(record);
  } catch (...) {
    log::CaughtException("servidor HTTP (observador)");
  }
}

void Session::reject(unsigned status) {
  Response response;
  response.status = static_cast<int>(status);
  response.body = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  response.body += '\n';
  requestRead_ = std::chrono::steady_clock::now();
  beginRequest();
  std::string_view method = MethodLabel(parser_ ? parser_->method : "");
  parser_.reset();
  write(std::move(response), Exchange{false, 11, false, method, {}});
}

void Session::linger() {
  lingering_ = true;
  markReading();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.non_blocking(true, ignored);
  buffer_.Resize(0);
  parser_.reset();
  settle();
  doDrain();
}

// Waits for readability rather than reading into a buffer of its own, so a
// lingering connection holds no memory while the client is silent.
void Session::doDrain() {
  socket_.async_wait(tcp::socket::wait_read,
                     beast::bind_front_handler(&Session::onDrain, shared_from_this()));
}

void Session::onDrain(error_code ec) {
  if (ec) return Close();
  std::array<char, 16384> scratch;
  while (true) {
    size_t bytes = socket_.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return doDrain();
    drained_ += bytes;
    if (ec || drained_ > kMaxLingerBytes) return Close();
  }
}

}  // namespace kavo::http::detail
