#ifndef KAVO_CLUSTER_ETCD_CLIENT_H_
#define KAVO_CLUSTER_ETCD_CLIENT_H_

// A client of etcd's v3 API through its JSON gateway (HTTP/1.1, keys and
// values in base64, 64-bit numbers as decimal strings). It talks to the
// members named at construction and fails over between them: a call goes
// to the member that answered last, and on a transport failure, a timeout
// or an answer that says the member cannot serve (no leader, stopped) it
// tries the next one, until every member was tried once. Every call is
// bounded by the per-request timeout for each member it tries.
//
// Members named https:// are spoken to over TLS: their certificate must
// chain to the configured CA (or the system's) and name the host of the
// URL. With a user, every call carries the token etcd's authentication
// gave for that user's password; a token etcd no longer takes is renewed
// once and the call tried again.
//
// Safe for concurrent use: each call opens its own connection or takes an
// idle one from the pool, which poolMu_ guards; tokenMu_ guards the token.
//
// Failures are values of kind kIo whose text names the cause
// ("etcd indisponível: ..."). A failed write may still have been applied by
// etcd (the member took it and the answer was lost): callers that must know
// make their writes conditional on a key of their own and read it back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/mutex.h"

namespace kavo::cluster {

// One member's client URL: "http://HOST:PORT" or "https://HOST:PORT", the
// host an IPv4 address, a name or an IPv6 address in brackets.
struct Endpoint {
  std::string host;  // without the brackets
  uint16_t port = 0;
  std::string url;   // as given
  bool tls = false;  // https://
  bool operator==(const Endpoint&) const = default;
};

// A comma-separated list of client URLs ("http://127.0.0.1:2379,http://[::1]:2479").
// Fails, naming the first bad URL, on anything but http or https with a
// host and a port in 1..65535 (a path other than "/" included), and on an
// empty list.
Result<std::vector<Endpoint>> ParseEndpoints(std::string_view urls);

// A cluster's name or a replica's id becomes one segment of etcd keys: no
// "/" (it would reach into another ledger's keys), no space or control
// character, not empty. Fails with kInvalidInput saying which.
kavo::Status CheckKeySegment(std::string_view name);

// The key that follows every key starting with `prefix`: the end of a range
// over the prefix.
std::string PrefixEnd(std::string_view prefix);

struct KeyValue {
  std::string key;
  std::string value;
  int64_t createRevision = 0;
  int64_t modRevision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct RangeRequest {
  std::string key;
  std::string rangeEnd;  // empty: the key alone
  int64_t limit = 0;     // 0: no limit
  int64_t revision = 0;  // 0: the newest
  int64_t minModRevision = 0;
  int64_t maxModRevision = 0;  // 0: no bound
  bool keysOnly = false;
  bool countOnly = false;
  // Answered by the member alone, without asking the leader: may be stale.
  bool serializable = false;
  enum class Sort { kNone, kKeyAscending, kModAscending, kModDescending } sort = Sort::kNone;
};

struct RangeResult {
  int64_t revision = 0;  // the store's revision when it was read
  std::vector<KeyValue> kvs;
  int64_t count = 0;
  bool more = false;
};

// One condition of a transaction: the key's create or mod revision compared
// with a number.
struct Compare {
  enum class Target { kCreate, kMod } target = Target::kCreate;
  enum class Op { kEqual, kGreater, kLess } op = Op::kEqual;
  std::string key;
  int64_t revision = 0;
};

struct PutOp {
  std::string key;
  std::string value;
  int64_t lease = 0;
};

// If every compare holds, the puts; otherwise the ranges.
struct TxnRequest {
  std::vector<Compare> compare;
  std::vector<PutOp> success;
  std::vector<RangeRequest> failure;
};

struct TxnResult {
  bool succeeded = false;
  int64_t revision = 0;              // the revision the puts made, or the store's when none
  std::vector<RangeResult> failure;  // one per range asked, when !succeeded
};

struct Member {
  uint64_t id = 0;
  std::string name;
  std::vector<std::string> clientUrls;
};

struct MemberStatus {
  uint64_t memberId = 0;
  uint64_t leader = 0;
  int64_t revision = 0;
  std::string version;
};

// What one read of a watch stream brought.
struct WatchBatch {
  std::vector<KeyValue> puts;  // in revision order; deletes are left out
  int64_t headerRevision = 0;
  // Set when etcd cancelled the watch because `startRevision` was compacted
  // away: the oldest revision still kept.
  int64_t compactRevision = 0;
  bool canceled = false;
};

class EtcdClient;
namespace gateway {
struct TlsContext;  // internal: the loaded TLS files
}  // namespace gateway

// The files of TLS to https:// members, PEM. Empty `caFile`: the system's
// trusted certificates. `certFile` and `keyFile` (both or neither): this
// client's certificate, for members that ask for one.
struct TlsFiles {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

// Whether `files` load as a TLS client's context; fails with kInvalidInput
// naming the file and OpenSSL's reason.
kavo::Status CheckTlsFiles(const TlsFiles& files);

// The first line of `path`, without its line end (a password kept in a
// file, never on a command line). Fails naming the file.
Result<std::string> ReadSecretFile(const std::string& path);

// One open watch over a key range, from a start revision on. Next waits at
// most `wait` for the next message; an empty batch means nothing came.
// Belongs to one thread.
class Watch {
 public:
  virtual ~Watch() = default;
  virtual Result<WatchBatch> Next(std::chrono::milliseconds wait) = 0;
};

class EtcdClient {
 public:
  struct Options {
    std::vector<Endpoint> endpoints;
    // Each try of a call against one member, connecting included.
    std::chrono::milliseconds requestTimeout{2000};
    TlsFiles tls = {};  // for https:// members
    // etcd's user authentication; an empty user: none.
    std::string user = {};
    std::string password = {};
  };

  explicit EtcdClient(Options options);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  Result<RangeResult> Range(const RangeRequest& request);
  Result<TxnResult> Txn(const TxnRequest& request);
  // The revision of the put.
  Result<int64_t> Put(const PutOp& put);
  // The number of keys deleted.
  Result<int64_t> DeleteRange(const std::string& key, const std::string& rangeEnd);
  Result<std::vector<Member>> MemberList();
  // The status of the member that answers.
  Result<MemberStatus> Status();
  // Forgets the revisions before `revision`; compacting at or below what is
  // already compacted is no failure.
  kavo::Status Compact(int64_t revision);
  // One transaction that deletes every key in `keys` when every compare
  // holds; whether they held. etcd takes at most 128 operations in one.
  Result<bool> DeleteIf(const std::vector<Compare>& compare, const std::vector<std::string>& keys);
  // A lease of `ttlSeconds` seconds; its id.
  Result<int64_t> LeaseGrant(int64_t ttlSeconds);
  // Renews the lease once; fails with kNotFound when it has expired.
  kavo::Status LeaseKeepAlive(int64_t lease);

  // A watch on [key, rangeEnd) from `startRevision` on, opened on the first
  // member that accepts it. The first Next calls see its creation answer.
  Result<std::unique_ptr<Watch>> OpenWatch(const std::string& key, const std::string& rangeEnd,
                                           int64_t startRevision);

  const std::vector<Endpoint>& Endpoints() const { return options_.endpoints; }
  // The member tried first by the next call.
  size_t Preferred() const { return preferred_.load(std::memory_order_relaxed); }

 private:
  struct Connection;
  using TlsContext = gateway::TlsContext;
  // POSTs `body` to `path`, failing over; the answer's JSON text. With a
  // user, renews a token etcd refuses and tries once more.
  Result<std::string> call(std::string_view path, const std::string& body);
  Result<std::string> callMembers(std::string_view path, const std::string& body,
                                  const std::string& token);
  Result<std::string> callOne(size_t member, std::string_view path, const std::string& body,
                              const std::string& token);
  // The token calls carry: "" without a user; authenticates when there is
  // none yet (or `renew`).
  Result<std::string> authToken(bool renew = false) EXCLUDES(tokenMu_);
  // The TLS context for `endpoint`: null for http://; fails when the files
  // did not load.
  Result<TlsContext*> tlsFor(const Endpoint& endpoint);
  std::unique_ptr<Connection> takeIdle(size_t member) EXCLUDES(poolMu_);
  void giveBack(std::unique_ptr<Connection> connection) EXCLUDES(poolMu_);

  const Options options_;
  std::unique_ptr<TlsContext> tls_;  // set when some member is https://
  std::optional<Error> tlsError_;    // why tls_ did not load
  std::atomic<size_t> preferred_{0};
  Mutex poolMu_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(poolMu_);
  Mutex tokenMu_;
  std::string token_ GUARDED_BY(tokenMu_);
};

// Base64 as etcd's gateway writes it (standard alphabet, padded).
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kavo::cluster

#endif  // KAVO_CLUSTER_ETCD_CLIENT_H_
