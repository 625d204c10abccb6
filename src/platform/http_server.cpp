#include "platform/http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/cpus.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/thread_pool.h"

namespace kavo::http {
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
// A connection's read buffer is given back when a large request left it
// bigger than this, so that many idle connections stay cheap.
constexpr size_t kKeptBufferBytes = 16 << 10;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date header in the IMF-fixdate form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
// Formatted once per second per thread.
const std::string& HttpDate() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached =
        fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                    kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = now;
  }
  return cached;
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A handler's header that would break the framing of the answer (a bad
// name, a line break in the value) is dropped rather than sent.
bool IsSendableHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool EqualFold(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// The bytes a target keeps when it is escaped before parsing. Browsers and
// curl send some bytes raw that a strict URL grammar rejects (UTF-8 letters,
// braces, ...); escaping them lets the decoded path hold them as sent. "%"
// and "#" are kept, so a broken escape or a fragment still fails.
bool IsStrictUrlByte(unsigned char c) {
  return c > 0x20 && c < 0x7F &&
         std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

struct ParsedTarget {
  std::string path;
  std::string raw_query;
};

// Accepts the origin form "/path?query" and the absolute form
// "http://host/path?query"; anything else, or a bad escape, is a bad request.
std::optional<ParsedTarget> ParseTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  std::string escaped = PercentEncode(target, IsStrictUrlByte);
  auto url = target.front() == '/' ? boost::urls::parse_origin_form(escaped)
                                   : boost::urls::parse_absolute_uri(escaped);
  if (!url) return std::nullopt;
  ParsedTarget parsed;
  parsed.path = url->path();
  size_t question = target.find('?');
  if (question != std::string_view::npos) {
    parsed.raw_query = std::string(target.substr(question + 1));
  }
  return parsed;
}

// Which answer a failed read deserves.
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

// The bytes of request bodies being read and of answers not yet written,
// across all connections, held against Options::max_bytes_in_flight.
//
// A connection asks before it goes on with each request whose header it has
// read: below the limit it goes ahead; at or above it, it stops reading (the
// client's further bytes wait in the kernel) until releases bring the total
// below the limit again. Waiting connections are resumed one at a time, each
// admitted one resuming the next while there is room, so that a large answer
// accounted by the first stops the rest again. The check comes before the
// request's body and answer exist, so the total can pass the limit by what
// requests admitted at the same moment then hold (at most a body limit and
// an answer each); idle connections never wait here.
//
// Safe for concurrent use; mu_ guards the count and the waiters and is never
// held while a waiter is resumed.
class MemoryBudget {
 public:
  using Resume = std::move_only_function<void()>;

  explicit MemoryBudget(size_t limit) : limit_(limit) {}

  // True when the caller may go on. Otherwise `resume` is kept and called
  // once, from the thread that released the bytes, when there is room.
  template <class F>
  bool Admit(F&& resume) EXCLUDES(mu_) {
    Resume next;
    {
      MutexLock lock(mu_);
      if (used_ >= limit_) {
        waiters_.emplace_back(std::forward<F>(resume));
        return false;
      }
      next = NextLocked();
    }
    if (next) next();
    return true;
  }

  void Add(size_t bytes) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    used_ += bytes;
  }

  void Release(size_t bytes) EXCLUDES(mu_) {
    Resume next;
    {
      MutexLock lock(mu_);
      used_ -= std::min(bytes, used_);
      next = NextLocked();
    }
    if (next) next();
  }

  size_t used() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return used_;
  }

  // The waiters, for Stop to destroy once no loop runs.
  std::deque<Resume> TakeWaiters() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::exchange(waiters_, {});
  }

 private:
  Resume NextLocked() REQUIRES(mu_) {
    if (used_ >= limit_ || waiters_.empty()) return nullptr;
    Resume next = std::move(waiters_.front());
    waiters_.pop_front();
    return next;
  }

  const size_t limit_;
  mutable Mutex mu_;
  size_t used_ GUARDED_BY(mu_) = 0;
  std::deque<Resume> waiters_ GUARDED_BY(mu_);
};

// Bytes one owner has counted in a MemoryBudget; given back when it goes.
class BudgetHold {
 public:
  explicit BudgetHold(MemoryBudget& budget) : budget_(&budget) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  BudgetHold(BudgetHold&& other) noexcept
      : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetHold& operator=(BudgetHold&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = other.budget_;
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BudgetHold() { Release(); }

  // Counts the hold up to `bytes` in all.
  void GrowTo(size_t bytes) {
    if (bytes <= bytes_) return;
    budget_->Add(bytes - bytes_);
    bytes_ = bytes;
  }
  void Release() {
    if (bytes_ > 0) budget_->Release(std::exchange(bytes_, 0));
  }
  size_t bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_;
  size_t bytes_ = 0;
};

// Splits a comma-separated header value into its tokens, without the
// spaces and tabs around them; empty elements are skipped.
template <class Visit>
void ForEachToken(std::string_view value, Visit visit) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    size_t first = token.find_first_not_of(" \t");
    size_t last = token.find_last_not_of(" \t");
    if (first != std::string_view::npos) visit(token.substr(first, last - first + 1));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Reads one request into plain strings. Beast's own message type cannot
// hold a field value above 64 KiB, while a header line may be as long as the
// whole header section allows; the framing rules below are also easier to
// hold to when every field line passes through here.
//
// Framing: a Transfer-Encoding other than exactly one line reading
// "chunked" is refused (bad_transfer_encoding, answered 400), since any
// other coding is one we cannot decode and treating it as "no body" would
// let the body pass for the next request. "close" in any Connection line or
// list closes the connection after the answer.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(MemoryBudget& budget) : body_hold(budget) {}

  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  BudgetHold body_hold;  // the body's bytes, counted as they are reserved

  bool KeepAlive() const {
    if (close_) return false;
    return version >= 11 || keepAlive_;
  }
  // The first Expect line, as a message's field lookup would give it.
  std::string_view Expect() const {
    for (const auto& [name, value] : fields) {
      if (EqualFold(name, "Expect")) return value;
    }
    return {};
  }

 private:
  void on_request_impl(bhttp::verb /*verb*/, beast::string_view method_text,
                       beast::string_view target_text, int request_version,
                       error_code& /*ec*/) override {
    method = std::string(method_text);
    target = std::string(target_text);
    version = request_version;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_method;  // never called for requests
  }
  void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value,
                     error_code& /*ec*/) override {
    if (name == bhttp::field::transfer_encoding) {
      ++transferEncodings_;
      chunkedOnly_ = EqualFold(Trim(value), "chunked");
    } else if (name == bhttp::field::connection) {
      ForEachToken(value, [this](std::string_view token) {
        if (EqualFold(token, "close")) close_ = true;
        if (EqualFold(token, "keep-alive")) keepAlive_ = true;
      });
    }
    fields.emplace_back(std::string(name_text), std::string(value));
  }
  void on_header_impl(error_code& ec) override {
    if (transferEncodings_ > 1 || (transferEncodings_ == 1 && !chunkedOnly_)) {
      ec = bhttp::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         error_code& /*ec*/) override {
    // The parser has held the length to the body limit already.
    if (length) {
      body_hold.GrowTo(static_cast<size_t>(*length));
      body.reserve(static_cast<size_t>(*length));
    }
  }
  size_t on_body_impl(beast::string_view bytes, error_code& /*ec*/) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, error_code& /*ec*/) override {
    body_hold.GrowTo(body.size() + bytes.size());
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_finish_impl(error_code& /*ec*/) override {}

  static std::string_view Trim(std::string_view text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
  }

  int transferEncodings_ = 0;
  bool chunkedOnly_ = false;
  bool close_ = false;
  bool keepAlive_ = false;
};

class Session;

// What every session needs from its server; immutable while serving, apart
// from the atomics and the budget, which has its own lock.
struct Core {
  const Service& service;
  const ServerOptions options;
  std::unique_ptr<ThreadPool> workers;  // created by Start, joined by Stop
  std::atomic<bool> stopping{false};
  std::atomic<bool> draining{false};  // Shutdown began: answer what is in progress, then close
  // Requests whose header is in (once draining, also those begun) and
  // whose answer is not yet written.
  std::atomic<int> in_progress{0};
  MemoryBudget budget{options.max_bytes_in_flight};
};

// The method as the observer reports it: the standard ones as sent, any
// other "other", so that a client cannot make up new labels.
std::string_view MethodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kKnown = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (std::string_view known : kKnown) {
    if (method == known) return known;
  }
  return "other";
}

// One I/O thread's event loop and the connections it serves. `sessions` is
// touched only by that thread, or by Stop once the thread has been joined.
struct Context {
  std::unordered_set<Session*> sessions;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
};

// One accepted connection. It reads one request at a time, so pipelined
// requests are answered in order; the next read starts once the previous
// answer is written. Kept alive by the shared_ptr that every pending
// operation holds; runs on its context's single thread, apart from the
// Service call of a blocking request, which runs on a worker and touches no
// member. Once a request's header is in, it waits for room in the memory
// budget before reading the body or calling the service; while it waits
// only the budget's waiter list holds it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Context& context, Core& core)
      : socket_(std::move(socket)),
        // Room for a full header section and one read beyond it.
        buffer_(std::max(core.options.max_header_bytes, core.options.max_header_bytes + 65536)),
        context_(context),
        core_(core),
        bodyHold_(core.budget),
        answerHold_(core.budget) {}
  ~Session() {
    EndRequest();
    context_.sessions.erase(this);
  }

  void Run() {
    if (core_.stopping.load(std::memory_order_acquire) ||
        core_.draining.load(std::memory_order_acquire)) {
      Close();
      return;
    }
    context_.sessions.insert(this);
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    DoReadHeader();
  }

  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }

  // For Shutdown, on the session's own thread: a connection waiting for a
  // request of which no byte has arrived is closed now; one in the middle of
  // a request finishes it and closes after the answer.
  void Drain() {
    if (lingering_) return;
    error_code ignored;
    bool begun = inRequest_ || (parser_ && parser_->got_some()) || socket_.available(ignored) > 0;
    if (!begun) return Close();
    BeginRequest();
  }

 private:
  void BeginRequest() {
    if (inRequest_) return;
    inRequest_ = true;
    core_.in_progress.fetch_add(1, std::memory_order_acq_rel);
  }
  void EndRequest() {
    if (!inRequest_) return;
    inRequest_ = false;
    core_.in_progress.fetch_sub(1, std::memory_order_acq_rel);
  }

  void DoReadHeader() {
    parser_.emplace(core_.budget);
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(
        core_.options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(core_.options.max_body_bytes);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::OnReadHeader, shared_from_this()));
  }

  void OnReadHeader(error_code ec, size_t bytes) {
    if (ec) return Fail(ec);
    BeginRequest();
    // The parser limits the request line and the fields each on their own;
    // the limit is on the whole header section.
    if (bytes > core_.options.max_header_bytes) return Reject(431);
    std::optional<ParsedTarget> target = ParseTarget(parser_->target);
    if (!target) return Reject(400);
    target_ = std::move(*target);
    Admit();
  }

  // Goes on with the request whose header is in, once the memory budget
  // has room.
  void Admit() {
    if (core_.stopping.load(std::memory_order_acquire)) return Close();
    bool admitted = core_.budget.Admit([self = shared_from_this()]() mutable {
      Session* session = self.get();
      asio::post(session->socket_.get_executor(), [self = std::move(self)] { self->Admit(); });
    });
    if (!admitted) return;
    if (parser_->is_done()) return Dispatch();
    if (parser_->version >= 11 && EqualFold(parser_->Expect(), "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        beast::bind_front_handler(&Session::OnContinue, shared_from_this()));
      return;
    }
    DoReadBody();
  }

  void OnContinue(error_code ec, size_t /*bytes*/) {
    if (ec) return Close();
    DoReadBody();
  }

  void DoReadBody() {
    bhttp::async_read(socket_, buffer_, *parser_,
                      beast::bind_front_handler(&Session::OnReadBody, shared_from_this()));
  }

  void OnReadBody(error_code ec, size_t /*bytes*/) {
    if (ec) return Fail(ec);
    Dispatch();
  }

  void Fail(const error_code& ec) {
    switch (Classify(ec)) {
      case ReadFailure::kBadRequest:
        return Reject(400);
      case ReadFailure::kHeaderTooLarge:
        return Reject(431);
      case ReadFailure::kBodyTooLarge:
        return Reject(413);
      case ReadFailure::kClose:
        return Close();
    }
  }

  void Dispatch() {
    // A read that completed just before Stop may still be handed to us while
    // Stop drains the loops; by then there is no one to answer it.
    if (core_.stopping.load(std::memory_order_acquire)) return Close();
    Request request;
    request.method = std::move(parser_->method);
    request.target = std::move(parser_->target);
    request.path = std::move(target_.path);
    request.raw_query = std::move(target_.raw_query);
    request.headers = std::move(parser_->fields);
    request.body = std::move(parser_->body);
    bodyHold_ = std::move(parser_->body_hold);
    Exchange exchange{parser_->KeepAlive(),
                      static_cast<unsigned>(parser_->version),
                      request.method == "HEAD",
                      MethodLabel(request.method),
                      {}};
    requestRead_ = std::chrono::steady_clock::now();
    parser_.reset();

    bool may_block = true;
    try {
      may_block = core_.service.MayBlock(request);
    } catch (...) {
      log::CaughtException("servidor HTTP (MayBlock)");
    }
    if (!may_block) {
      Response response = Answer(core_.service, request);
      exchange.route = std::move(request.route);
      return Write(std::move(response), exchange);
    }
    core_.workers->Post(
        [self = shared_from_this(), request = std::move(request), exchange]() mutable {
          Response response = Answer(self->core_.service, request);
          exchange.route = std::move(request.route);
          Session* session = self.get();
          // The worker keeps no reference: the session must end on its own thread.
          asio::post(session->socket_.get_executor(),
                     [self = std::move(self), response = std::move(response),
                      exchange = std::move(exchange)]() mutable {
                       self->Write(std::move(response), exchange);
                     });
        });
  }

  // What the request said about the answer's framing.
  struct Exchange {
    bool keep_alive;
    unsigned version;
    bool head;
    std::string_view method;  // as the observer reports it
    std::string route;        // Request::route once served
  };

  static Response Answer(const Service& service, Request& request) {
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

  void Write(Response response, const Exchange& exchange) {
    closeAfterWrite_ = !exchange.keep_alive || core_.draining.load(std::memory_order_acquire);
    observedMethod_ = exchange.method;
    observedRoute_ = exchange.route.empty() ? "unmatched" : exchange.route;
    try {
      Build(std::move(response), exchange);
    } catch (...) {
      log::CaughtException("servidor HTTP (resposta)");
      Response failure;
      failure.status = 500;
      Build(std::move(failure), exchange);
    }
    // The request and its body are gone by now; the answer is held until it
    // is written.
    bodyHold_.Release();
    size_t answer_bytes = response_.body().size() + 64;  // 64: the status line and slack
    for (const auto& field : response_) {
      answer_bytes += field.name_string().size() + field.value().size() + 4;
    }
    answerHold_.GrowTo(answer_bytes);
    observedStatus_ = static_cast<int>(response_.result_int());
    bhttp::async_write(socket_, response_,
                       beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  void Observe() {
    if (!core_.options.observer) return;
    RequestRecord record{observedRoute_, observedMethod_, observedStatus_,
                         std::chrono::steady_clock::now() - requestRead_};
    try {
      core_.options.observer(record);
    } catch (...) {
      log::CaughtException("servidor HTTP (observador)");
    }
  }

  void Build(Response response, const Exchange& exchange) {
    response_ = {};
    int status = response.status;
    if (status < 100 || status > 999) {
      status = 500;
      response = Response{};
    }
    response_.result(static_cast<unsigned>(status));
    response_.version(11);
    bool has_date = false;
    bool has_type = false;
    for (const auto& [name, value] : response.headers) {
      if (!IsSendableHeader(name, value)) continue;
      // The framing is ours to decide.
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
          EqualFold(name, "Connection")) {
        continue;
      }
      has_date = has_date || EqualFold(name, "Date");
      has_type = has_type || EqualFold(name, "Content-Type");
      response_.insert(name, value);
    }
    if (!has_date) response_.set(bhttp::field::date, HttpDate());
    if (!has_type && !response.body.empty()) {
      response_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    if (status < 200 || status == 204 || status == 304) response.body.clear();
    response_.body() = std::move(response.body);
    response_.prepare_payload();
    if (exchange.head) response_.body().clear();  // Content-Length still tells the size
    if (closeAfterWrite_) {
      response_.set(bhttp::field::connection, "close");
    } else if (exchange.version < 11) {
      response_.set(bhttp::field::connection, "keep-alive");
    }
  }

  void OnWrite(error_code ec, size_t /*bytes*/) {
    response_ = {};
    answerHold_.Release();
    if (ec) return Close();
    Observe();
    EndRequest();
    if (closeAfterWrite_) return Linger();
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    DoReadHeader();
  }

  // Answers a request we will not read to its end, then closes.
  void Reject(unsigned status) {
    Response response;
    response.status = static_cast<int>(status);
    response.body = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
    response.body += '\n';
    requestRead_ = std::chrono::steady_clock::now();
    BeginRequest();
    Write(std::move(response),
          Exchange{false, 11, false, MethodLabel(parser_ ? parser_->method : ""), {}});
  }

  // Stops sending and reads what the client still sends until it closes, so
  // that our last answer is not lost to a reset.
  void Linger() {
    lingering_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.non_blocking(true, ignored);
    buffer_.clear();
    buffer_.shrink_to_fit();
    parser_.reset();
    DoDrain();
  }

  // Waits for readability rather than reading into a buffer of its own, so a
  // lingering connection holds no memory while the client is silent.
  void DoDrain() {
    socket_.async_wait(tcp::socket::wait_read,
                       beast::bind_front_handler(&Session::OnDrain, shared_from_this()));
  }

  void OnDrain(error_code ec) {
    if (ec) return Close();
    std::array<char, 16384> scratch;
    size_t bytes = socket_.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return DoDrain();
    drained_ += bytes;
    if (ec || drained_ > kMaxLingerBytes) return Close();
    DoDrain();
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  ParsedTarget target_;
  bhttp::response<bhttp::string_body> response_;
  bool closeAfterWrite_ = false;
  bool inRequest_ = false;  // counted in core_.in_progress
  bool lingering_ = false;
  // What the observer is told once the answer is written.
  std::chrono::steady_clock::time_point requestRead_;
  std::string_view observedMethod_;
  std::string observedRoute_;
  int observedStatus_ = 0;
  size_t drained_ = 0;
  Context& context_;
  Core& core_;
  BudgetHold bodyHold_;    // the body of the request being served
  BudgetHold answerHold_;  // the answer being written
};

}  // namespace

class Server::Impl {
 public:
  Impl(const Service& service, Options options);
  ~Impl() { Stop(); }

  kavo::Status Listen(const std::string& address, uint16_t port);
  uint16_t port() const { return port_; }
  size_t bytes_in_flight() const { return core_.budget.used(); }
  void Start();
  void Shutdown(std::chrono::steady_clock::duration grace);
  void Stop();

 private:
  bool stopping() const { return core_.stopping.load(std::memory_order_acquire); }
  void DoAccept();
  void OnAccept(const error_code& ec);

  Core core_;
  // Declared before what runs on them so they are destroyed after it;
  // destroying a context destroys the sessions still queued on it.
  std::vector<std::unique_ptr<Context>> contexts_;
  std::optional<tcp::acceptor> acceptor_;    // runs on contexts_[0]
  std::optional<asio::steady_timer> retry_;  // pauses accepting after e.g. EMFILE
  std::vector<std::thread> threads_;
  size_t nextContext_ = 0;  // touched only by contexts_[0]'s thread
  uint16_t port_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

Server::Impl::Impl(const Service& service, Options options) : core_{service, options, nullptr, {}} {
  int cores = UsableCpus();
  int io_threads = core_.options.io_threads > 0 ? core_.options.io_threads : cores;
  for (int i = 0; i < io_threads; ++i) contexts_.push_back(std::make_unique<Context>());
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
  int workers =
      core_.options.worker_threads > 0 ? core_.options.worker_threads : std::max(4, cores);
  // Spinning: under a stream of short requests, waking a sleeping thread per
  // request costs more than the request itself.
  core_.workers = std::make_unique<ThreadPool>(
      ThreadPool::Options{.name = "servidor HTTP", .threads = workers, .spin = true});
  if (acceptor_) {
    retry_.emplace(contexts_[0]->ioc);
    asio::post(contexts_[0]->ioc, [this] { DoAccept(); });
  }
  for (auto& context : contexts_) {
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

void Server::Impl::DoAccept() {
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
    OnAccept(ec);
  });
}

void Server::Impl::OnAccept(const error_code& ec) {
  if (ec == asio::error::operation_aborted || stopping()) return;
  if (ec) {
    // Out of descriptors or similar: accepting again at once would spin.
    retry_->expires_after(std::chrono::milliseconds(50));
    retry_->async_wait([this](const error_code& wait_error) {
      if (!wait_error) DoAccept();
    });
    return;
  }
  DoAccept();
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
    while (core_.in_progress.load(std::memory_order_acquire) > 0 &&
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
  if (core_.workers) {
    // Requests already running finish; their answers are dropped below.
    core_.workers->Stop(ThreadPool::Pending::kDrop);
    core_.workers.reset();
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
  core_.budget.TakeWaiters();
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
uint16_t Server::port() const { return impl_->port(); }
size_t Server::bytes_in_flight() const { return impl_->bytes_in_flight(); }
void Server::Start() { impl_->Start(); }
void Server::Shutdown(std::chrono::steady_clock::duration grace) { impl_->Shutdown(grace); }
void Server::Stop() { impl_->Stop(); }

}  // namespace kavo::http
