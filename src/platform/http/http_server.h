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
  size_t maxHeaderFields = 1000;    // more field lines: 431 and close
  size_t maxBodyBytes = 8 << 20;    // larger: 413 and close
  // The memory budget: what all connections together may hold beyond their
  // free allowance (see the class comment).
  size_t maxBytesInFlight = size_t{1} << 30;
  // What each connection may hold without asking the budget: enough for a
  // probe or a small request and its answer, which therefore never wait.
  size_t perConnectionSlackBytes = 8 << 10;
  // The most connections open at once; 0: maxBytesInFlight divided by four
  // times perConnectionSlackBytes, at least 64 (1024 for 32 MiB). A
  // connection past it closes the one reading a request whose client has
  // been silent the longest, or is itself closed when every one is being
  // answered.
  size_t maxConnections = 0;
  // An answer whose client takes no byte of it for this long is abandoned
  // (the connection closed) once other connections wait for the budget.
  std::chrono::milliseconds stalledWriteTimeout{30000};
  // Called on the accepting thread after each accept that failed (out of
  // descriptors, say); must be quick. What it throws is logged and dropped.
  std::function<void()> onAcceptFailure = nullptr;
  // Called on an I/O thread after each answer has been written (not for an
  // answer the client did not take); must be quick and safe to call from
  // several threads at once. What it throws is logged and dropped.
  std::function<void(const RequestRecord&)> observer = nullptr;
};

// An HTTP/1.0 and 1.1 server over plain TCP that hands every request to one
// Service.
//
// Connections are served asynchronously by a fixed set of I/O threads, so an
// idle connection costs no thread; no read, header or idle time limit is
// set, and the one bound on writing is stalledWriteTimeout (below).
// Requests of one connection are answered one after another, in order,
// pipelined ones included; requests of different connections run at the
// same time. Service::Plan places each request by its Cost: kConstant on
// the I/O thread that read it (unless its body is above 16 KiB: then on the
// read pool, since decoding it is no constant work), kBlocking on the
// blocking pool (sized for requests that wait on the disk, so that a group
// commit can gather many), kGrowing on the read pool (sized to the CPUs); a
// pooled request's answer is written back by the connection's own I/O
// thread. A handler that throws gets 500 with an empty body, and the
// exception is logged.
//
// The server owns the framing: it sets Content-Length (a handler's
// Content-Length, Transfer-Encoding or Connection is ignored), adds Date
// unless the handler set one, labels a non-empty body that has no
// Content-Type "text/plain; charset=utf-8", sends no body to HEAD, and
// answers "Expect: 100-continue". Keep-alive follows the request: "close"
// in any Connection line or list ends the connection after the answer, and
// HTTP/1.0 keeps it only with "keep-alive" and no Transfer-Encoding (a 1.0
// peer's chunked framing is not trusted for a next request). A body is
// framed by Content-Length or by exactly one Transfer-Encoding line reading
// "chunked"; any other Transfer-Encoding (another coding, a list, two
// lines) is answered 400, so that a body is never read as the next request.
// A header line may be as long as the whole header section; a line folded
// onto the one before it (obs-fold) is answered 400, not unfolded. A chunk
// line (size and extensions) or a trailer section above 4 KiB is answered
// 400.
//
// The request target must be origin-form ("/path?query") or absolute-form
// with the http scheme, in any case, and a host ("http://host/path?query"),
// with valid percent escapes; anything else, and any malformed request, is
// answered 400. Empty lines (CRLF or LF) before a request line are skipped.
// A header section above maxHeaderBytes or with more than maxHeaderFields
// field lines is answered 431 (as soon as that shows, without waiting for
// its end) and a body above maxBodyBytes, or above what Service::BodyLimit
// gives for its route, 413 (a declared length before any body is read).
// Each of these is followed by closing the connection.
//
// Connections: at most maxConnections are open, each I/O thread keeping its
// share (connections are dealt to them in turn). A connection accepted past
// its thread's share closes the connection of that thread, among those
// reading a request (or waiting for one, or closing), whose client has been
// silent the longest; when every one is being answered, the new one is
// closed instead. An
// accept that fails (out of descriptors) is retried after 50 ms, counted
// (AcceptFailures, onAcceptFailure) and logged: "⚠️ Porta <port>: falha ao
// aceitar conexões: <cause>" when a burst begins, "⚠️ Porta <port>: <n>
// falhas ao aceitar conexões até agora: <cause>" once a minute while it
// lasts, and "✅ Porta <port>: conexões aceitas de novo após <n> falhas" when
// one is accepted again.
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
// only what it has, while its I/O thread watches its socket for hang-up
// only (FIN or reset; never for readability, which bytes waiting in the
// kernel would make constant) and frees it at once when the client leaves;
// a parked connection costs no CPU. Parked connections resume first in,
// first out. A charge also fits when its connection is the only one holding
// anything, so one request or answer above the whole budget is served,
// alone; and when every charged byte is held by parked connections (each
// waiting for more than is left), the one holding the most goes on past the
// limit, since no release could otherwise come. One connection holds at
// most one answer. An answer above 64 KiB is written as the client takes
// it, and once half of what is held has gone the rest moves to an
// allocation of its own, so what stays charged follows what the client has
// yet to take. An answer the client takes no byte of for
// stalledWriteTimeout, while other connections wait for the budget, is
// abandoned and its connection closed: a client that never reads cannot
// hold the budget for ever.
//
// What is guaranteed: the bytes held for requests and answers stay within
// maxBytesInFlight, plus perConnectionSlackBytes for each of at most
// maxConnections open connections (by default a quarter of the budget in
// all), plus what kGrowing answers being built turned out to be larger than
// their reserve (each such overshoot teaches the route's next reserve), plus
// the one connection let past the limit (at most a header section, a body
// and an answer). A chunk line or trailer section adds at most 4 KiB and one
// read (64 KiB) to its connection's buffer, charged like the rest; a parked
// connection adds nothing. Kept outside: a session's own bookkeeping (about
// two kilobytes per connection, so at most maxConnections times that) and
// short-lived copies while a target is parsed on an I/O thread. A request
// and answer that fit in the slack never wait for the budget, so probes keep
// being answered however the budget is used, and a probe's connection past
// the cap closes a silent one rather than being refused.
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
  // The connections waiting for the budget right now.
  size_t ParkedConnections() const;
  // Accepts that failed since the start (out of descriptors, say).
  uint64_t AcceptFailures() const;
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
