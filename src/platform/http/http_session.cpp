#include "platform/http/http_session.h"

#include <sys/epoll.h>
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

// The first read of a request, and how much room a body read gets. The
// header's room doubles from the first read up to the header limit.
constexpr size_t kHeaderRead = 4 << 10;
constexpr size_t kBodyRead = 64 << 10;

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

}  // namespace

size_t Core::MaxConnections() const {
  if (options.maxConnections > 0) return options.maxConnections;
  size_t slack = std::max<size_t>(options.perConnectionSlackBytes, 1);
  return std::max<size_t>(64, options.maxBytesInFlight / (4 * slack));
}

// ---- The park watch -------------------------------------------------------

ParkWatch::ParkWatch() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

ParkWatch::~ParkWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool ParkWatch::Add(Session* session, int socket) {
  // A FIN counts as leaving: a parked connection is one whose client waits
  // for us, and one that stopped sending while we had not answered has gone.
  epoll_event event{};
  // Hang-up and errors are reported always. One report each: the session
  // leaves the set when it is told.
  event.events = EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = session;
  if (fd_ < 0 || ::epoll_ctl(fd_, EPOLL_CTL_ADD, socket, &event) != 0) return false;
  watched_.insert(session);
  return true;
}

void ParkWatch::Remove(Session* session, int socket) {
  if (watched_.erase(session) == 0) return;
  ::epoll_ctl(fd_, EPOLL_CTL_DEL, socket, nullptr);
}

std::vector<Session*> ParkWatch::Left() {
  std::vector<Session*> left;
  std::array<epoll_event, 64> events;
  int n = 0;
  do {
    n = ::epoll_wait(fd_, events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < n; ++i) {
      auto* session = static_cast<Session*>(events[static_cast<size_t>(i)].data.ptr);
      if (watched_.contains(session)) left.push_back(session);
    }
  } while (n == static_cast<int>(events.size()));
  return left;
}

Context::Context() : parkReady(ioc) {
  // The loop learns of a client leaving through a duplicate of the watch's
  // descriptor; without one, parking refuses (Session::park).
  int fd = parkWatch.Fd() >= 0 ? ::dup(parkWatch.Fd()) : -1;
  if (fd < 0) return;
  error_code ec;
  parkReady.assign(fd, ec);
  if (ec) ::close(fd);
}

void Context::WatchParked() {
  if (!parkReady.is_open()) return;
  parkReady.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
    if (ec) return;
    for (Session* session : parkWatch.Left()) {
      // Telling one frees only that one, but look again to be sure.
      if (sessions.contains(session)) session->OnClientLeft();
    }
    WatchParked();
  });
}

std::atomic<size_t>& Core::AnswerEstimate(const Request& request) {
  size_t key = request.matched >= 0 ? static_cast<size_t>(request.matched)
                                    : std::hash<std::string_view>{}(request.path);
  return estimates[key % estimates.size()];
}

void ReadBuffer::Consume(size_t n) {
  begin_ += std::min(n, Size());
  if (begin_ == end_ && !pinned_) begin_ = end_ = 0;
}

size_t ReadBuffer::AllocatedAfter(size_t capacity) const {
  return std::max(capacity, Size()) + (pinned_ ? capacity_ : keptCapacity_);
}

void ReadBuffer::Unpin() {
  kept_.reset();
  keptCapacity_ = 0;
  pinned_ = false;
  if (begin_ == end_) begin_ = end_ = 0;
}

void ReadBuffer::Resize(size_t capacity) {
  size_t used = Size();
  capacity = std::max(capacity, used);
  if (pinned_) {
    // The viewed bytes stay where they are; only the unread ones move.
    std::unique_ptr<char[]> bytes;
    if (capacity > 0) bytes = std::make_unique_for_overwrite<char[]>(capacity);
    if (used > 0) std::memcpy(bytes.get(), bytes_.get() + begin_, used);
    kept_ = std::exchange(bytes_, std::move(bytes));
    keptCapacity_ = std::exchange(capacity_, capacity);
    begin_ = 0;
    end_ = used;
    pinned_ = false;
    return;
  }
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
    : socket_(std::move(socket)),
      stallTimer_(socket_.get_executor()),
      context_(context),
      core_(core) {}

Session::~Session() {
  unpark();  // dropped by Stop while still waiting
  endRequest();
  unmarkReading();
  if (counted_) --context_.open;
  core_.budget.Release(charged_);
  context_.sessions.erase(this);
}

void Session::Run() {
  if (core_.stopping.load(std::memory_order_acquire) ||
      core_.draining.load(std::memory_order_acquire)) {
    Close();
    return;
  }
  // Past the cap the client silent the longest makes room; when every
  // connection is being answered, this one goes instead.
  size_t cap = (core_.MaxConnections() + core_.contexts - 1) / core_.contexts;
  if (context_.open >= cap) {
    if (context_.reading.empty()) return Close();
    context_.reading.front()->Close();
  }
  context_.sessions.insert(this);
  ++context_.open;
  counted_ = true;
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  waitForRequest();
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  if (counted_) {
    counted_ = false;
    --context_.open;
  }
  unmarkReading();
  error_code ignored;
  stallTimer_.cancel();
  if (parked_) {
    // The budget's waiter list may hold the last reference.
    auto self = shared_from_this();
    unpark();
    core_.budget.Cancel(parkTicket_);
    socket_.close(ignored);
    return;
  }
  socket_.close(ignored);
}

void Session::OnClientLeft() {
  if (!parked_) return;
  // When the charge was granted meanwhile, onGranted finds the session
  // closed and the destructor gives the bytes back.
  Close();
}

void Session::markReading() {
  if (closed_) return;
  if (listedReading_) {
    context_.reading.splice(context_.reading.end(), context_.reading, readingAt_);
    return;
  }
  readingAt_ = context_.reading.insert(context_.reading.end(), this);
  listedReading_ = true;
}

void Session::unmarkReading() {
  if (!listedReading_) return;
  context_.reading.erase(readingAt_);
  listedReading_ = false;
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
  return buffer_.Allocated() + fieldsHeld_ + body + requestHeld_ + answerReserve_ + answerHeld_;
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
  park(ticket, next);
  return false;
}

void Session::park(MemoryBudget::Ticket ticket, Step next) {
  parked_ = true;
  parkTicket_ = ticket;
  parkedNext_ = next;
  core_.parked.fetch_add(1, std::memory_order_relaxed);
  // Without the watch a client that left would not be noticed until the
  // budget had room; better to refuse it now than to hold it unseen.
  if (!context_.parkReady.is_open() || !context_.parkWatch.Add(this, socket_.native_handle())) {
    Close();
  }
}

void Session::unpark() {
  if (!parked_) return;
  parked_ = false;
  context_.parkWatch.Remove(this, socket_.native_handle());
  core_.parked.fetch_sub(1, std::memory_order_relaxed);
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
  unpark();
  (this->*parkedNext_)();
}

// ---- Reading --------------------------------------------------------------

void Session::waitForRequest() {
  markReading();
  if (buffer_.Size() > 0) return parse();
  // Idle: one first read's room, inside the connection's slack, so that the
  // next request is read at once.
  trimBuffer();
  settle();
  // Asio tries a read at once and waits for readability only when that
  // finds nothing; right after an answer the client has rarely sent its next
  // request yet. Started behind the handlers already queued, the read more
  // often finds it there. (Waiting first with async_wait would re-arm the
  // socket with epoll_ctl on every wait: one system call for another.)
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (!self->closed_) self->readMore();
  });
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
  // Grown when the room left after moving the unread bytes to the front is
  // short, else moved when there is no room at the end. A pinned buffer
  // keeps its allocation besides the new one, which is charged whole.
  size_t capacity = buffer_.Capacity();
  if (capacity - buffer_.Size() < std::min(room, kHeaderRead)) capacity = buffer_.Size() + room;
  if (capacity != buffer_.Capacity() || buffer_.Spare() == 0) {
    size_t after = buffer_.AllocatedAfter(capacity);
    if (after > buffer_.Allocated() && !holdNow(after - buffer_.Allocated(), &Session::readMore)) {
      return;
    }
    buffer_.Resize(capacity);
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
  markReading();
  parse();
}

void Session::parse() {
  if (!parser_) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(core_.options.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(core_.options.maxBodyBytes);
    scan_.Reset();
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
  switch (scan_.Look(buffer_.Data(), core_.options.maxHeaderFields)) {
    case HeaderScan::Verdict::kMore:
      // Over the limit already: no need to wait for the rest.
      if (buffer_.Size() >= core_.options.maxHeaderBytes) return reject(431);
      return readMore();
    case HeaderScan::Verdict::kTooManyFields:
      return reject(431);
    case HeaderScan::Verdict::kFolded:
      return reject(400);
    case HeaderScan::Verdict::kEnd:
      break;
  }
  // The fields are built by the put that finds the section's end, so their
  // bound is charged before that put.
  size_t bound = scan_.Bound();
  if (bound > fieldsHeld_) {
    if (!holdNow(bound - fieldsHeld_, &Session::parseHeader)) return;
    fieldsHeld_ = bound;
  }
  // Room for every field at once, inside the bound just charged.
  parser_->fields.reserve(scan_.Fields());
  // The parser's views are of these bytes: they stay in place until the
  // answer is built.
  buffer_.Pin();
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
  if (auto plain = ParsePlainTarget(parser_->target)) {
    path_ = plain->path;
    rawQuery_ = plain->rawQuery;
  } else if (auto full = ParseTargetInFull(parser_->target)) {
    decoded_ = std::move(*full);
    path_ = decoded_.path;
    rawQuery_ = decoded_.rawQuery;
    fieldsHeld_ += decoded_.path.capacity() + decoded_.rawQuery.capacity();
  } else {
    return reject(400);
  }
  settle();
  if (parser_->is_done()) return dispatch();
  // A route may take less than the server's limit; a declared length is
  // checked here, a chunked body as its chunks come.
  bodyLimit_ = core_.options.maxBodyBytes;
  try {
    if (auto limit = core_.service.BodyLimit(parser_->method, path_)) {
      bodyLimit_ = std::min(bodyLimit_, *limit);
    }
  } catch (...) {
    log::CaughtException("servidor HTTP (BodyLimit)");
  }
  if (parser_->content_length().value_or(0) > bodyLimit_) return reject(413);
  parser_->body_limit(bodyLimit_);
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
    size_t cap = std::min<uint64_t>(parser_->declaredLength.value_or(bodyLimit_), bodyLimit_);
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
      if (used > 0) continue;
      // Body bytes always find room, so what is stuck is a chunk line or
      // the trailers; without a bound a client could make us hold and
      // search one as long as it liked.
      if (!parser_->declaredLength && buffer_.Size() > RequestParser::kMaxChunkLine) {
        return reject(400);
      }
      return readMore();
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

}  // namespace kavo::http::detail
