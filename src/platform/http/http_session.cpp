#include "platform/http/http_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>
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
// The first read of a request, and how much room a body read gets. The
// header's room doubles from the first read up to the header limit.
constexpr size_t kHeaderRead = 4 << 10;
constexpr size_t kBodyRead = 64 << 10;
// The least reserved for an answer that grows with stored data.
constexpr size_t kMinAnswerReserve = 16 << 10;
// The status line and the slack of an answer's header section.
constexpr size_t kAnswerOverhead = 64;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Which answer a failed parse deserves.
enum class ReadFailure { kClose, kBadRequest, kHeaderTooLarge, kBodyTooLarge };

ReadFailure Classify(const error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return ReadFailure::kHeaderTooLarge;
  }
  if (ec == bhttp::error::body_limit) return ReadFailure::kBodyTooLarge;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return ReadFailure::kClose;
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return ReadFailure::kBadRequest;
  }
  return ReadFailure::kClose;
}

// True when the client has closed or reset the connection. A FIN counts:
// a parked connection is one whose client waits for us, and one that stopped
// sending while we had not answered has gone.
bool PeerLeft(tcp::socket& socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return true;
  }
  return info.tcpi_state != TCP_ESTABLISHED;
}

}  // namespace

std::atomic<size_t>& Core::AnswerEstimate(const Request& request) {
  size_t key = request.matched >= 0 ? static_cast<size_t>(request.matched)
                                    : std::hash<std::string>{}(request.path);
  return estimates[key % estimates.size()];
}

void ReadBuffer::Consume(size_t n) {
  begin_ += std::min(n, Size());
  if (begin_ == end_) begin_ = end_ = 0;
}

void ReadBuffer::Resize(size_t capacity) {
  size_t used = Size();
  capacity = std::max(capacity, used);
  if (capacity == 0) {
    bytes_.reset();
    capacity_ = begin_ = end_ = 0;
    return;
  }
  if (capacity == capacity_) {
    std::memmove(bytes_.get(), bytes_.get() + begin_, used);
  } else {
    auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
    if (used > 0) std::memcpy(bytes.get(), bytes_.get() + begin_, used);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }
  begin_ = 0;
  end_ = used;
}

Session::Session(tcp::socket socket, Context& context, Core& core)
    : socket_(std::move(socket)), context_(context), core_(core) {}

Session::~Session() {
  endRequest();
  core_.budget.Release(charged_);
  context_.sessions.erase(this);
}

void Session::Run() {
  if (core_.stopping.load(std::memory_order_acquire) ||
      core_.draining.load(std::memory_order_acquire)) {
    Close();
    return;
  }
  context_.sessions.insert(this);
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  waitForRequest();
}

void Session::Close() {
  closed_ = true;
  error_code ignored;
  socket_.close(ignored);
}

void Session::Drain() {
  if (lingering_) return;
  error_code ignored;
  bool begun = inRequest_ || (parser_ && parser_->got_some()) || buffer_.Size() > 0 ||
               socket_.available(ignored) > 0;
  if (!begun) return Close();
  beginRequest();
}

void Session::beginRequest() {
  if (inRequest_) return;
  inRequest_ = true;
  core_.inProgress.fetch_add(1, std::memory_order_acq_rel);
}

void Session::endRequest() {
  if (!inRequest_) return;
  inRequest_ = false;
  core_.inProgress.fetch_sub(1, std::memory_order_acq_rel);
}

// ---- The budget -----------------------------------------------------------

size_t Session::heldBytes() const {
  size_t body = parser_ ? parser_->body.capacity() : 0;
  return buffer_.Capacity() + fieldsHeld_ + body + requestHeld_ + answerReserve_ + answerHeld_;
}

bool Session::holdNow(size_t extra, Step next) {
  size_t held = heldBytes() + extra;
  size_t slack = core_.options.perConnectionSlackBytes;
  size_t want = held > slack ? held - slack : 0;
  if (want <= charged_) return true;
  size_t delta = want - charged_;
  MemoryBudget::Resume resume = [self = shared_from_this(), delta]() mutable {
    Session* session = self.get();
    asio::post(session->socket_.get_executor(),
               [self = std::move(self), delta] { self->onGranted(delta); });
  };
  MemoryBudget::Ticket ticket = core_.budget.Charge(delta, charged_, resume);
  if (ticket == 0) {
    charged_ += delta;
    return true;
  }
  parked_ = true;
  parkTicket_ = ticket;
  parkedNext_ = next;
  ++parkCount_;
  watchWhileParked();
  return false;
}

void Session::settle() {
  size_t held = heldBytes();
  size_t slack = core_.options.perConnectionSlackBytes;
  size_t want = held > slack ? held - slack : 0;
  if (want > charged_) {
    core_.budget.Force(want - charged_);
  } else {
    core_.budget.Release(charged_ - want);
  }
  charged_ = want;
}

void Session::onGranted(size_t bytes) {
  charged_ += bytes;
  if (closed_ || !parked_) return;
  parked_ = false;
  // The wait that watched for the client leaving is done with.
  error_code ignored;
  socket_.cancel(ignored);
  (this->*parkedNext_)();
}

void Session::watchWhileParked() {
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this(), park = parkCount_](error_code ec) {
                       self->onParkedReadable(park, ec);
                     });
}

void Session::onParkedReadable(uint64_t park, error_code ec) {
  if (!parked_ || park != parkCount_) return;
  // More bytes of a pipelined or unread request wake us too; they wait in
  // the kernel, and so do we.
  if (!ec && !PeerLeft(socket_)) return watchWhileParked();
  parked_ = false;
  // When the charge was granted meanwhile, onGranted finds the session
  // closed and the destructor gives the bytes back.
  core_.budget.Cancel(parkTicket_);
  Close();
}

// ---- Reading --------------------------------------------------------------

void Session::waitForRequest() {
  if (buffer_.Size() > 0) return parse();
  // Idle: one first read's room, inside the connection's slack, so that the
  // next request is read at once.
  trimBuffer();
  settle();
  readMore();
}

void Session::trimBuffer() {
  size_t kept = std::max(buffer_.Size(), kHeaderRead);
  if (buffer_.Capacity() > kept) buffer_.Resize(kept);
}

void Session::readMore() {
  bool in_header = !parser_ || !parser_->is_header_done();
  size_t room = in_header ? std::max(kHeaderRead, buffer_.Size()) : kBodyRead;
  if (!in_header && parser_->declaredLength) {
    // A short body gets a short read, so that a small request stays within
    // its slack.
    uint64_t left = *parser_->declaredLength - parser_->body.size();
    room = std::clamp<uint64_t>(left, kHeaderRead, kBodyRead);
  }
  if (buffer_.Capacity() - buffer_.Size() < std::min(room, kHeaderRead)) {
    size_t capacity = buffer_.Size() + room;
    if (!holdNow(capacity - buffer_.Capacity(), &Session::readMore)) return;
    buffer_.Resize(capacity);
  } else if (buffer_.Spare() == 0) {
    buffer_.Resize(buffer_.Capacity());
  }
  doRead();
}

void Session::doRead() {
  socket_.async_read_some(asio::buffer(buffer_.Tail(), buffer_.Spare()),
                          beast::bind_front_handler(&Session::onRead, shared_from_this()));
}

void Session::onRead(error_code ec, size_t bytes) {
  // A client that closes in the middle of a request gets no answer.
  if (ec) return Close();
  buffer_.Commit(bytes);
  parse();
}

void Session::parse() {
  if (!parser_) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(core_.options.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(core_.options.maxBodyBytes);
  }
  if (!parser_->is_header_done()) return parseHeader();
  parseBody();
}

void Session::parseHeader() {
  if (!parser_->got_some()) {
    // Empty lines before a request line are skipped, as RFC 9112 suggests.
    buffer_.Consume(LeadingEmptyLines(buffer_.Data()));
    if (buffer_.Size() == 0) return waitForRequest();
  }
  // The fields are built by the put that finds the section's end, so their
  // bound is charged before that put.
  size_t bound = ParsedHeaderBound(buffer_.Data());
  if (bound > fieldsHeld_) {
    if (!holdNow(bound - fieldsHeld_, &Session::parseHeader)) return;
    fieldsHeld_ = bound;
  }
  error_code ec;
  size_t used = parser_->put(asio::buffer(buffer_.Data().data(), buffer_.Size()), ec);
  buffer_.Consume(used);
  if (ec == bhttp::error::need_more) return readMore();
  if (ec) return fail(ec);
  if (!parser_->is_header_done()) return readMore();
  // The parser limits the request line and the fields each on their own;
  // the limit is on the whole header section, which one put consumes.
  if (used > core_.options.maxHeaderBytes) {
    beginRequest();
    return reject(431);
  }
  onHeader();
}

void Session::onHeader() {
  beginRequest();
  std::optional<ParsedTarget> target = ParseTarget(parser_->target);
  if (!target) return reject(400);
  target_ = std::move(*target);
  // The header's bytes are parsed; keep only what follows them.
  trimBuffer();
  settle();
  if (parser_->is_done()) return dispatch();
  if (parser_->version >= 11 && EqualsIgnoringCase(parser_->Expect(), "100-continue")) {
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      beast::bind_front_handler(&Session::onContinue, shared_from_this()));
    return;
  }
  parseBody();
}

void Session::onContinue(error_code ec, size_t /*bytes*/) {
  if (ec) return Close();
  parseBody();
}

void Session::parseBody() {
  while (true) {
    if (parser_->is_done()) return dispatch();
    if (buffer_.Size() == 0) return readMore();
    // Room for what has arrived, grown by doubling; the declared length
    // only caps it.
    std::string& body = parser_->body;
    size_t cap = std::min<uint64_t>(parser_->declaredLength.value_or(core_.options.maxBodyBytes),
                                    core_.options.maxBodyBytes);
    size_t need = std::min(body.size() + buffer_.Size(), cap);
    if (need > body.capacity()) {
      size_t grown = std::max(need, std::min(cap, 2 * body.capacity()));
      if (!holdNow(grown - body.capacity(), &Session::parseBody)) return;
      body.reserve(grown);
    }
    error_code ec;
    size_t used = parser_->put(asio::buffer(buffer_.Data().data(), buffer_.Size()), ec);
    buffer_.Consume(used);
    if (ec == bhttp::error::need_more) {
      if (used == 0) return readMore();
      continue;
    }
    if (ec) return fail(ec);
  }
}

void Session::fail(const error_code& ec) {
  switch (Classify(ec)) {
    case ReadFailure::kBadRequest:
      return reject(400);
    case ReadFailure::kHeaderTooLarge:
      return reject(431);
    case ReadFailure::kBodyTooLarge:
      return reject(413);
    case ReadFailure::kClose:
      return Close();
  }
}

// ---- Serving --------------------------------------------------------------

void Session::dispatch() {
  // A read that completed just before Stop may still be handed to us while
  // Stop drains the loops; by then there is no one to answer it.
  if (core_.stopping.load(std::memory_order_acquire)) return Close();
  Request request;
  request.method = std::move(parser_->method);
  request.target = std::move(parser_->target);
  request.path = std::move(target_.path);
  request.rawQuery = std::move(target_.rawQuery);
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
  // Only pipelined bytes stay buffered while the request is served.
  trimBuffer();
  settle();

  Cost cost = Cost::kBlocking;
  try {
    cost = core_.service.Plan(request);
  } catch (...) {
    log::CaughtException("servidor HTTP (Plan)");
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
  growing_ = &core_.AnswerEstimate(request);
  pending_ = std::move(request);
  answerReserve_ = 0;
  reserve();
}

void Session::reserve() {
  // A route not yet seen reserves the whole budget: its first answer is
  // built alone, and what it weighs becomes the route's estimate.
  size_t estimate = growing_->load(std::memory_order_relaxed);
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
  // The request is gone by now; the answer is held until it is written, and
  // replaces the reserve made for it.
  size_t answer = response_.body().capacity() + kAnswerOverhead;
  for (const auto& field : response_) {
    answer += field.name_string().size() + field.value().size() + 4;
  }
  if (growing_ != nullptr) {
    size_t previous = growing_->load(std::memory_order_relaxed);
    growing_->store(previous == 0 ? answer : std::max(answer, previous / 2),
                    std::memory_order_relaxed);
    growing_ = nullptr;
  }
  requestHeld_ = 0;
  fieldsHeld_ = 0;
  answerReserve_ = 0;
  answerHeld_ = answer;
  settle();
  observedStatus_ = static_cast<int>(response_.result_int());
  bhttp::async_write(socket_, response_,
                     beast::bind_front_handler(&Session::onWrite, shared_from_this()));
}

void Session::build(Response response, const Exchange& exchange) {
  FrameAnswer(std::move(response), {exchange.head, exchange.version, closeAfterWrite_}, response_);
}

void Session::onWrite(error_code ec, size_t /*bytes*/) {
  response_ = {};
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
