#ifndef KAVO_PLATFORM_HTTP_HTTP_SESSION_H_
#define KAVO_PLATFORM_HTTP_HTTP_SESSION_H_

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/base/thread_pool.h"
#include "platform/http/http.h"
#include "platform/http/http_answer.h"
#include "platform/http/http_budget.h"
#include "platform/http/http_request_parser.h"
#include "platform/http/http_server.h"

namespace kavo::http::detail {

class Session;

// What every session needs from its server; immutable while serving, apart
// from the atomics, the budget and the pools, which are safe to share.
struct Core {
  Core(const Service& service_in, const ServerOptions& options_in)
      : service(service_in), options(options_in), budget(options_in.maxBytesInFlight) {}

  // The connection cap ServerOptions::maxConnections gives, or the one the
  // budget gives when that is 0.
  size_t MaxConnections() const;

  // The usual answer size of a kGrowing route, reserved before the next
  // one is built. Slots are picked by route; two routes that share one
  // reserve the larger size.
  std::atomic<size_t>& AnswerEstimate(const Request& request);

  const Service& service;
  const ServerOptions options;
  std::unique_ptr<ThreadPool> blocking;  // Cost::kBlocking; created by Start, joined by Stop
  std::unique_ptr<ThreadPool> readers;   // Cost::kGrowing
  std::atomic<bool> stopping{false};
  std::atomic<bool> draining{false};  // Shutdown began: answer what is in progress, then close
  // Requests whose header is in (once draining, also those begun) and
  // whose answer is not yet written.
  std::atomic<int> inProgress{0};
  std::atomic<size_t> parked{0};  // sessions waiting for the budget
  size_t contexts = 1;            // the I/O threads, which share the connection cap
  MemoryBudget budget;
  std::array<std::atomic<size_t>, 64> estimates{};
};

// The parked sessions of one I/O thread, watched for their clients leaving:
// an epoll set of their sockets that asks for hang-up (FIN, reset) only.
// Waiting for readability instead would wake at once and again for ever,
// since a parked connection's socket holds the bytes it may not read yet.
class ParkWatch {
 public:
  ParkWatch();
  ~ParkWatch();
  ParkWatch(const ParkWatch&) = delete;
  ParkWatch& operator=(const ParkWatch&) = delete;

  // The epoll descriptor, readable while a watched client has left.
  int Fd() const { return fd_; }
  // False when the socket could not be watched.
  bool Add(Session* session, int socket);
  void Remove(Session* session, int socket);
  // The watched sessions whose client has left, now; they stay watched.
  std::vector<Session*> Left();

 private:
  int fd_ = -1;
  std::unordered_set<Session*> watched_;
};

// One I/O thread's event loop and the connections it serves. Everything here
// is touched only by that thread, or by Stop once the thread has been joined.
struct Context {
  Context();
  // Keeps `parkReady` waiting for the park watch; runs on the thread.
  void WatchParked();

  std::unordered_set<Session*> sessions;
  size_t open = 0;  // sessions running and not closed
  // The sessions reading a request (or waiting for one, or lingering), the
  // one whose client sent nothing for the longest first: what a new
  // connection past the cap closes.
  std::list<Session*> reading;
  ParkWatch parkWatch;
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
      ioc.get_executor()};
  // The park watch's descriptor (a duplicate, which this closes) on the loop.
  boost::asio::posix::stream_descriptor parkReady;
};

// A connection's read buffer, sized exactly as asked so that what it holds
// is what the session charges. Bytes are read in at the end and consumed
// from the front.
//
// While pinned, the bytes read so far stay where they are, since a request's
// line and fields are views of them: consuming does not rewind, and Resize
// moves the unread bytes to a new allocation and keeps the old one until
// Unpin.
class ReadBuffer {
 public:
  std::string_view Data() const { return {bytes_.get() + begin_, end_ - begin_}; }
  size_t Size() const { return end_ - begin_; }
  size_t Capacity() const { return capacity_; }
  size_t Spare() const { return capacity_ - end_; }
  // Every byte allocated, a pinned allocation kept by Resize included.
  size_t Allocated() const { return capacity_ + keptCapacity_; }
  // What Allocated() would be after Resize(capacity).
  size_t AllocatedAfter(size_t capacity) const;
  char* Tail() { return bytes_.get() + end_; }
  void Commit(size_t n) { end_ += n; }
  void Consume(size_t n);
  // Moves the data to the front and makes the allocation exactly `capacity`
  // bytes (never below Size()); 0 with no data frees it.
  void Resize(size_t capacity);
  void Pin() { pinned_ = true; }
  // Frees a kept allocation; the bytes may move again.
  void Unpin();
  bool Pinned() const { return pinned_ || kept_ != nullptr; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool pinned_ = false;           // bytes_ holds viewed bytes
  std::unique_ptr<char[]> kept_;  // the allocation that did, until Unpin
  size_t keptCapacity_ = 0;
};

// One accepted connection. It reads one request at a time, so pipelined
// requests are answered in order; the next request is parsed once the
// previous answer is written. Kept alive by the shared_ptr that every
// pending operation holds; runs on its context's single thread, apart from
// the Service call of a pooled request, which runs on a worker and touches
// no member.
//
// Memory: what the session holds (read buffer, parsed fields, body, answer,
// the reserve of an answer being built) is charged to the budget beyond the
// connection's free allowance, before it is allocated; when the budget has
// no room the session parks, holding only what it has, its socket in its
// context's park watch so that a client that leaves (FIN or reset) is
// noticed and the session freed at once. While parked only the budget's
// waiter list holds it. A large answer is written as the client takes it,
// and what has gone is given back; a writer whose client takes nothing for
// ServerOptions::stalledWriteTimeout while others wait for the budget is
// closed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, Context& context, Core& core);
  ~Session();

  void Run();
  // Closes the socket, giving back a parked charge; the session ends once
  // its pending operations have.
  void Close();
  // For the park watch: the client of this parked session has left.
  void OnClientLeft();
  // For Shutdown, on the session's own thread: a connection waiting for a
  // request of which no byte has arrived is closed now; one in the middle of
  // a request finishes it and closes after the answer.
  void Drain();

 private:
  using error_code = boost::system::error_code;
  using Step = void (Session::*)();
  // What the request said about the answer's framing.
  struct Exchange {
    bool keepAlive;
    unsigned version;
    bool head;
    std::string_view method;  // as the observer reports it
    std::string route;        // Request::route once served
  };

  void beginRequest();
  void endRequest();
  // Places the session last (most recently active) among those a new
  // connection past the cap may close, or takes it out.
  void markReading();
  void unmarkReading();

  // Reading and parsing.
  void waitForRequest();
  // Gives back read room beyond what is buffered and one first read.
  void trimBuffer();
  void readMore();
  void doRead();
  void onRead(error_code ec, size_t bytes);
  void parse();
  void parseHeader();
  void onHeader();
  void onContinue(error_code ec, size_t bytes);
  void parseBody();
  void putBody();
  void fail(const error_code& ec);

  // Serving and answering.
  void dispatch();
  void reserve();
  void runOn(ThreadPool& pool);
  static Response answer(const Service& service, Request& request);
  void write(Response response, Exchange exchange);
  void build(Response response, const Exchange& exchange);
  void writeBody();
  void onBodyWritten(error_code ec, size_t bytes);
  void watchProgress();
  void onStallCheck(uint64_t write, error_code ec);
  void onWrite(error_code ec, size_t bytes);
  void observe();
  void reject(unsigned status);
  void linger();
  void doDrain();
  void onDrain(error_code ec);

  // The memory budget: what the session holds, what it has charged.
  size_t heldBytes() const;
  // Charges for holding `extra` bytes more than now: true when the budget had
  // room; otherwise the session parks and `next` runs once the charge is
  // granted (it is asked again then, and finds the charge made).
  bool holdNow(size_t extra, Step next);
  // Charges or releases at once so that the charge matches what is held.
  void settle();
  void onGranted(size_t bytes);
  void park(MemoryBudget::Ticket ticket, Step next);
  // Ends the park: out of the park watch and the count.
  void unpark();

  boost::asio::ip::tcp::socket socket_;
  ReadBuffer buffer_;
  std::optional<RequestParser> parser_;
  HeaderScan scan_;
  // The target's path and query as the service is handed them: views of the
  // target, or of decoded_ when the path had to be decoded.
  std::string_view path_;
  std::string_view rawQuery_;
  ParsedTarget decoded_;
  size_t bodyLimit_ = 0;    // of the request being read
  size_t fieldsHeld_ = 0;   // the bound charged for the parsed fields
  size_t requestHeld_ = 0;  // the fields and body of the request being served
  // A request on its way to a pool (waiting for its answer's reserve, for a
  // kGrowing one), the reserve, and the estimate it came from.
  std::optional<Request> pending_;
  std::optional<Exchange> pendingExchange_;
  size_t answerReserve_ = 0;
  std::atomic<size_t>* answerEstimate_ = nullptr;
  Answer answer_;
  size_t answerHeader_ = 0;  // what the answer's header section holds
  size_t headSent_ = 0;      // of a large answer's head
  size_t bodySent_ = 0;      // of answer_.body, still held
  size_t answerHeld_ = 0;
  // The client taking the answer, for the stalled-writer bound.
  boost::asio::steady_timer stallTimer_;
  std::chrono::steady_clock::time_point lastProgress_;
  uint64_t writeCount_ = 0;  // tells a stale check from the current write's
  bool closeAfterWrite_ = false;
  bool inRequest_ = false;  // counted in core_.inProgress
  bool lingering_ = false;
  bool closed_ = false;
  bool counted_ = false;  // in context_.open
  bool listedReading_ = false;
  std::list<Session*>::iterator readingAt_;
  // The budget: bytes charged, and a parked charge.
  size_t charged_ = 0;
  bool parked_ = false;
  uint64_t parkTicket_ = 0;
  Step parkedNext_ = nullptr;
  // What the observer is told once the answer is written.
  std::chrono::steady_clock::time_point requestRead_;
  std::string_view observedMethod_;
  std::string observedRoute_;
  int observedStatus_ = 0;
  size_t drained_ = 0;
  Context& context_;
  Core& core_;
};

}  // namespace kavo::http::detail

#endif  // KAVO_PLATFORM_HTTP_HTTP_SESSION_H_
