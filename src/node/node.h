#ifndef KAVO_NODE_NODE_H_
#define KAVO_NODE_NODE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "consensus/ticker.h"
#include "consensus/validator_set.h"
#include "platform/base/error.h"
#include "platform/files/file_system.h"
#include "transactions/mempool.h"

namespace kavo::node {

// The cluster mode: this node is a replica of a ledger whose entries an
// etcd cluster orders.
struct ClusterConfig {
  std::string urls;  // the members' client URLs, comma-separated, as ParseEndpoints takes them
  std::string name = "kavo";
  std::string replicaId;
  // PEM files for https:// members: the CA (empty: the system's), and this
  // replica's certificate and key (both or neither).
  std::string caFile = {};
  std::string certFile = {};
  std::string keyFile = {};
  // etcd's user authentication; an empty user: none.
  std::string user = {};
  std::string password = {};
  // Batches in the log behind the newest snapshot before a replica takes a
  // new one and compacts the log behind it; 0: never.
  int64_t snapshotEvery = 10000;
};

// Everything that differs between the kavod executable and a node that a test
// runs in-process. The defaults are kavod's without arguments.
struct NodeConfig {
  // The host the API binds (an IP address; "" = every local interface), and
  // the metrics listener too unless it has a host of its own.
  std::string listenAddress;
  uint16_t apiPort = 8080;
  std::optional<std::string> metricsListenAddress;
  uint16_t metricsPort = 9100;
  std::string dataDir = "data";
  std::string blockDir = "/tmp/kavo-data";
  // Every file of the node goes through it; it must outlive the node.
  // Tests hand in one held in memory.
  FileSystem* fs = &PosixFileSystem();
  std::chrono::nanoseconds tick = consensus::kRoundTick;
  uint64_t minStake = consensus::kMinValidatorStake;
  // The bytes the mempool's transactions may hold; past it POST /transaction
  // answers 503 "mempool cheio".
  uint64_t mempoolMaxBytes = transactions::Mempool::kDefaultMaxBytes;
  // The bytes of requests and answers each listener holds at most.
  uint64_t memoryBudget = uint64_t{1} << 30;
  // When a listener cannot open: false logs it and runs on without it, true
  // makes Start fail, so that a service manager sees the failure.
  bool exitOnListenFailure = false;
  // The largest body POST /transaction takes; larger: 413.
  uint64_t transactionMaxBody = uint64_t{64} << 10;
  // How long an answer whose client takes none of it may hold the memory
  // budget while others wait for it.
  std::chrono::seconds stalledWriteTimeout{30};
  // The most connections each listener keeps open; 0: derived from the
  // memory budget.
  uint64_t maxConnections = 0;
  // Set: a replica of the cluster's ledger; unset: the single node.
  std::optional<ClusterConfig> cluster;
  // Every write must be signed by the key of the address it acts for, with a
  // fresh sequence (kavod --auth signatures); the sequences are kept in the
  // data directory. False: no write looks at a signature.
  bool signedWrites = false;
  // The raw value of KAVO_VALIDATORS; nullopt when unset.
  std::optional<std::string> validators;
  // Called once every file is loaded, before the API listener opens: from
  // then on a stop must be the graceful one (kavod's signal handling).
  std::function<void()> onLoaded;
};

// The node's validator id: the first entry of the comma-separated list, not
// trimmed; "node-A" when the list is unset or empty.
std::string NodeIdFrom(const std::optional<std::string>& validators);

// "HOST:PORT" as an operator writes it: ":8080" for every interface,
// "[::1]:8080" for an IPv6 host.
std::string AddressText(std::string_view host, uint16_t port);

// One running node: its stores, its two listeners and its round loop. Start
// runs the start-up sequence in its fixed order; the destructor stops the
// listeners and the round loop (kavod never destroys its node).
class Node {
 public:
  // Fails, with the complete fatal line, when another process holds the lock
  // of the data or the block directory ("❌ Diretório <dir> em uso pelo
  // processo <pid> ..."; nothing has been read or written), or when the
  // stakes or the proposals cannot be loaded ("Erro ao carregar stakes:
  // <file>: ..."); the caller ends the process. A listener that cannot be
  // opened is logged as "❌ Erro ao abrir a porta <address>: <cause>"; the
  // node runs without it, unless config.exitOnListenFailure makes that a
  // failure too.
  static Result<std::unique_ptr<Node>> Start(NodeConfig config);

  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The bound ports (useful when the config asked for port 0); 0 when that
  // listener could not be opened.
  uint16_t ApiPort() const;
  uint16_t MetricsPort() const;

  // Blocks until the round loop has ended (it ends after one finalised height,
  // or at once on a node that is not a validator).
  void WaitForRoundLoop();

  // Stops the node in an order that loses nothing: the API stops accepting
  // and lets the requests in progress finish and their answers go out (for
  // at most `grace`), the round loop ends after its current step (a save it
  // has begun completes), then the metrics listener closes. Every change
  // answered as done is already on disk, so nothing acknowledged is lost
  // either way. Idempotent; the destructor does the same without the grace.
  void Shutdown(std::chrono::steady_clock::duration grace = std::chrono::seconds(5));

 private:
  struct Parts;
  explicit Node(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace kavo::node

#endif  // KAVO_NODE_NODE_H_
