#ifndef KAVO_PLATFORM_HTTP_HTTP_SERVER_H_
#define KAVO_PLATFORM_HTTP_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace kavo::http {

// One answered request, as Options::observer sees it. The views last for
// the call only.
struct RequestRecord {
  std::string_view route;   // Request::route as the service left it; "unmatched" when empty
  std::string_view method;  // GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE or PATCH
                            // exactly as sent; "other" for anything else
  int status = 0;
  // From the request read in full (or refused) to the answer written.
  std::chrono::steady_clock::duration duration{};
};

// How a Server is sized and what it accepts (Server::Options).
struct ServerOptions {
  int ioThreads = 0;      // 0: UsableCpus()
  int workerThreads = 0;  // Cost::kBlocking requests; 0: max(4, UsableCpus())
  int readThreads = 0;    // Cost::kGrowing requests; 0: max(2, UsableCpus()), at most workerThreads
  size_t maxHeaderBytes = 1 << 20;  // larger: 431 and close
  size_t maxBodyBytes = 8 << 20;    // larger: 413 and close
  // The memory budget: what all connections together may hold beyond their
  // free allowance (see the class comment).
  size_t maxBytesInFlight = size_t{1} << 30;
  // What each connection may hold without asking the budget: enough for a
  // probe or a small request and its answer, which therefore never wait.
  size_t perConnectionSlackBytes = 8 << 10;
  // Called on an I/O thread after each answer has been written (not for an
  // answer the client did not take); must be quick and safe to call from
  // several threads at once. What it throws is logged and dropped.
  std::function<void(const RequestRecord&)> observer = nullptr;
};

// An HTTP/1.0 and 1.1 server over plain TCP that hands every request to one
// Service.
//
// Connections are served asynchronously by a fixed set of I/O threads, so an
// idle connection costs no thread; no read, write, header or idle time limit
// is set. Requests of one connection are answered one after another, in
// order, pipelined ones included; requests of different connections run at
// the same time. Service::Plan places each request by its Cost: kConstant
// on the I/O thread that read it, kBlocking on the blocking pool (sized for
// requests that wait on the disk, so that a group commit can gather many),
// kGrowing on the read pool (sized to the CPUs); a pooled request's answer is
// written back by the connection's own I/O thread. A handler that throws
// gets 500 with an empty body, and the exception is logged.
//
// The server owns the framing: it sets Content-Length (a handler's
// Content-Length, Transfer-Encoding or Connection is ignored), adds Date
// unless the handler set one, labels a non-empty body that has no
// Content-Type "text/plain; charset=utf-8", sends no body to HEAD, and
// answers "Expect: 100-continue". Keep-alive follows the request: "close"
// in any Connection line or list ends the connection after the answer, and
// HTTP/1.0 keeps it only with "keep-alive". A body is framed by
// Content-Length or by exactly one Transfer-Encoding line reading "chunked";
// any other Transfer-Encoding (another coding, a list, two lines) is
// answered 400, so that a body is never read as the next request. A header
// line may be as long as the whole header section.
//
// The request target must be origin-form ("/path?query") or absolute-form
// with the http scheme, in any case, and a host ("http://host/path?query"),
// with valid percent escapes; anything else, and any malformed request, is
// answered 400. Empty lines (CRLF or LF) before a request line are skipped.
// A header section above maxHeaderBytes is answered 431 and a body above
// maxBodyBytes 413. Each of these is followed by closing the connection.
//
// Memory: each connection counts what it holds — its read buffer, the
// parsed fields (charged, as a bound, before they are built), its body as it
// arrives (grown by doubling; a declared length is only a cap), the answer
// being written, and, before a kGrowing answer is built, a reserve of the
// size that route's answers last had (at least 16 KiB; the whole budget for
// a route's first answer, which is therefore built alone). What passes the
// connection's perConnectionSlackBytes is charged to maxBytesInFlight
// before it is allocated. When the budget has no room the connection parks:
// it reads nothing more (the client's bytes wait in the kernel) and holds
// only what it has, while a wait on its socket notices the client leaving
// (FIN or reset) and frees it at once. Parked connections resume first in,
// first out. A charge also fits when its connection is the only one holding
// anything, so one request or answer above the whole budget is served,
// alone; and when every charged byte is held by parked connections (each
// waiting for more than is left), the one holding the most goes on past the
// limit, since no release could otherwise come. One connection holds at
// most one answer.
//
// What is guaranteed: the bytes held for requests and answers stay within
// maxBytesInFlight, plus perConnectionSlackBytes per open connection,
// plus what kGrowing answers being built turned out to be larger than their
// reserve (each such overshoot teaches the route's next reserve), plus the
// one connection let past the limit (at most a header section, a body and
// an answer). Kept outside: a
// session's own bookkeeping (about a kilobyte per connection) and short-lived
// copies while a target is parsed on an I/O thread. A request and answer
// that fit in the slack never wait for the budget, so probes keep being
// answered however the budget is used.
//
// So that memory freed by a request goes back to the system, constructing a
// Server fixes glibc's mmap threshold at 128 KiB for the process.
//
// The service is borrowed and must outlive the server. Listen, Start,
// Shutdown and Stop are called from one controlling thread, never from a
// handler or the observer.
class Server {
 public:
  using Options = ServerOptions;

  explicit Server(const Service& service, Options options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();  // Stop()

  // Opens the listener. address "" means every local interface (IPv6
  // dual-stack when available, otherwise 0.0.0.0); port 0 picks a free port.
  // Fails when the address cannot be bound, e.g. the port is taken.
  kavo::Status Listen(const std::string& address, uint16_t port);
  // The bound port; 0 before a successful Listen.
  uint16_t Port() const;
  // The bytes charged to maxBytesInFlight right now (what connections
  // hold beyond their slack).
  size_t BytesInFlight() const;
  // Starts accepting and the I/O threads; returns at once.
  void Start();
  // The graceful stop: stops accepting, closes connections that wait for a
  // request, lets requests already begun finish and their answers (marked
  // "Connection: close") go out, then closes the rest; Stop follows once none
  // is left or `grace` has passed, whichever comes first.
  void Shutdown(std::chrono::steady_clock::duration grace = std::chrono::seconds(5));
  // Closes the listener and every connection and joins all threads.
  // Idempotent. Handlers still running on workers finish first; their
  // answers, and requests not yet started, are dropped.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::http

#endif  // KAVO_PLATFORM_HTTP_HTTP_SERVER_H_
