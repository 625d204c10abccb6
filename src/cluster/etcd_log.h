#ifndef KAVO_CLUSTER_ETCD_LOG_H_
#define KAVO_CLUSTER_ETCD_LOG_H_

// The cluster mode's Log: etcd orders, every replica applies.
//
// An append is one etcd transaction that puts one key under
// "/<cluster>/log/" holding a batch of encoded entries: the waiting
// submitters are batched as the stores' group commit batches saves, so one
// round trip to etcd's quorum serves all of them. Several such group
// commits (lanes) run side by side, and a submitter joins the one with the
// fewest waiting: a client answered after its apply comes back alone, and
// would otherwise wait for a whole round trip of the one append in flight
// before its own; etcd orders concurrent appends as it does concurrent
// puts. The key is new for every
// batch and the put is conditional on it not existing yet, so retrying an
// append whose answer was lost can never put the batch twice; the failure
// branch reads the key back, which tells a lost answer from a lost append.
// The put is also conditional on the genesis key existing, so no write
// precedes the ledger's first entry.
//
// The order is etcd's revision order. One apply thread watches the log's
// prefix from the revision after the last applied one and applies the
// batches in groups (every revision one watch message brings, and those
// already waiting behind it; a page of a catch-up): it opens the group in
// the journal, applies every entry through the Applier in memory,
// saves each data file once for the whole group, commits the last revision
// as the applied index, and only then hands each outcome of an entry this
// replica took to its waiting Submit (ApplyRevisions). A
// Submit answers with its own entry's outcome only after that apply; when
// the append's outcome stays unknown or the apply does not come within the
// wait, it fails with kExhausted ("cluster indisponível: ..."), never a
// success.
//
// A watch cannot start below etcd's compaction: a replica whose watch
// finds its next revision compacted (one that starts empty, or was stopped
// long) reads the batches it lacks from the keys, in revision order, and
// watches on from there. The keys themselves are deleted only behind a
// snapshot (snapshot.h): a replica whose next batch is gone, or that has
// applied nothing yet, installs the newest snapshot first and has the
// stores reload their files (Options::reload), running as it is.
//
// The watch is renewed after a few seconds of silence, each time after a
// linearizable read of the log's head, so a member that lost the quorum
// (or a replica cut off from every member) is noticed and the next member
// tried.
//
// Thread safety: Submit from any number of threads; the getters from any
// thread; Start and Stop from the owner. mu_ guards the waiters and the
// progress figures; it is never held while etcd is called or an entry is
// applied.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/apply_journal.h"
#include "cluster/etcd_client.h"
#include "cluster/snapshot.h"
#include "ledger/applier.h"
#include "ledger/entry.h"
#include "ledger/log.h"
#include "ledger/outcome.h"
#include "platform/base/group_commit.h"
#include "platform/base/mutex.h"

namespace kavo::cluster {

// Every key of cluster `name` starts with "/<name>/".
struct ClusterKeys {
  explicit ClusterKeys(const std::string& name);
  std::string prefix;    // "/<name>/"
  std::string log;       // "/<name>/log/": the batches
  std::string genesis;   // "/<name>/log/genesis": the first batch, put once
  std::string replicas;  // "/<name>/replicas/": one key per live replica
};

// A batch's value: a varint-free little-endian form, a u32 count and then
// each entry as a u32 length and its bytes. DecodeBatch refuses anything
// else (short, trailing bytes, a count the bytes cannot hold).
std::string EncodeBatch(const std::vector<std::string>& entries);
Result<std::vector<std::string>> DecodeBatch(std::string_view value);

// The entries of consecutive log batches `revisions` (in revision order)
// applied as one: the journal's group opened at the first revision, every entry
// through `applier` in memory (a batch), each data file the entries changed
// saved once, then the last revision committed as the applied index. Every
// replica's files come out as they would one entry at a time. Returns the
// outcome of each entry `replica` took, with its serial. A step that fails
// is tried again while `again` (which waits between tries) says so; when it
// says no, fails with the step's error: the stores may then hold the
// entries in memory only, so the caller applies nothing more before a
// restart, whose Recover undoes them.
Result<std::vector<std::pair<uint64_t, ledger::Outcome>>> ApplyRevisions(
    ApplyJournal& journal, ledger::Applier& applier, std::span<const KeyValue> revisions,
    std::string_view replica, const std::function<bool()>& again);

class EtcdLog final : public ledger::Log {
 public:
  struct Options {
    std::string clusterName = "kavo";
    std::string replicaId;
    // The longest a Submit waits for its entry to be appended and applied.
    std::chrono::milliseconds submitWait{5000};
    // Silence after which the watch is renewed.
    std::chrono::milliseconds watchRenew{3000};
    // Told of every append transaction: its seconds and whether it succeeded.
    std::function<void(double, bool)> onAppend;
    // Told after each applied batch, on the apply thread.
    std::function<void()> onApplied;
    // Snapshots of the files, taken and compacted behind as the log grows,
    // and installed by a replica whose next batch the log no longer has;
    // none: the log is never compacted.
    Snapshots* snapshots = nullptr;
    // Replaces the stores' state with their files' after a snapshot
    // replaced the files, on the apply thread, between two groups (nothing
    // is being applied); the stores may hold the state of entries applied
    // before. None: a replica that has applied entries and finds its next
    // batch deleted stalls until a restart installs the snapshot.
    std::function<kavo::Status()> reload;
  };

  EtcdLog(EtcdClient& client, ledger::Applier& applier, ApplyJournal& journal, Options options);
  ~EtcdLog() override;
  EtcdLog(const EtcdLog&) = delete;
  EtcdLog& operator=(const EtcdLog&) = delete;

  ledger::Outcome Submit(ledger::Entry entry) override;

  // Starts the apply thread (and the presence of this replica); returns at
  // once, etcd reachable or not. `applied` is the journal's recovered
  // index: the apply resumes after it. With a `seed`, the apply thread puts
  // it as the genesis (SeedGenesis) as soon as it reaches etcd and finds
  // the log without one.
  void Start(int64_t applied, std::optional<ledger::Entry> seed = std::nullopt);
  // Ends the apply thread after its current batch; Submits still waiting
  // fail as unavailable.
  void Stop();

  // Puts `genesis` as the log's first entry unless the log has one: the
  // put is conditional on the genesis key not existing, so two replicas
  // seeding at once put it once. True when this call put it.
  Result<bool> SeedGenesis(ledger::Entry genesis);
  // Whether the log has its first entry (a linearizable read).
  Result<bool> HasGenesis();

  int64_t AppliedIndex() const EXCLUDES(mu_);
  // The revision of the newest batch seen in the log.
  int64_t LogIndex() const EXCLUDES(mu_);
  // True once the replica has applied the log up to the head it saw when it
  // first reached etcd, and while it is not stalled behind the log's
  // compaction.
  bool CaughtUp() const EXCLUDES(mu_);
  bool Connected() const EXCLUDES(mu_);
  // Replicas with a live presence key, as last counted.
  int64_t Replicas() const EXCLUDES(mu_);

 private:
  struct Waiter {
    std::optional<ledger::Outcome> outcome;
    CondVar done;
  };
  enum class Appended { kYes, kUnknown, kNoGenesis };
  struct AppendResult {
    Appended appended = Appended::kUnknown;
    std::string cause;
  };

  std::vector<AppendResult> appendBatch(std::vector<std::string>& entries);
  AppendResult appendOnce(const std::string& key, const std::string& value);
  void run(std::stop_token stop);
  void presence(std::stop_token stop);
  // Applies the batches `revisions` as one group and answers their
  // waiters; false when the node is stopping and it gave up.
  bool applyGroup(const std::stop_token& stop, std::span<const KeyValue> revisions);
  bool refreshHead() EXCLUDES(mu_);
  // Applies, from the log's keys themselves, every batch after `applied`;
  // the revision the keys were read at, or nullopt when etcd failed.
  std::optional<int64_t> catchUp(const std::stop_token& stop, int64_t& applied);
  void setConnected(bool connected, const std::string& cause) EXCLUDES(mu_);
  // Before a catch-up reads the log's keys: installs the newest snapshot
  // and reloads the stores when it is past `applied` and either nothing is
  // applied yet or the batches after `applied` are gone. The revision the
  // keys are to be read at, or nullopt when they cannot be (etcd failed,
  // the install or the reload failed, or there is no reload).
  std::optional<int64_t> catchUpFromSnapshot(int64_t& applied) EXCLUDES(mu_);

  EtcdClient& client_;
  ledger::Applier& applier_;
  ApplyJournal& journal_;
  const Options options_;
  const ClusterKeys keys_;
  std::atomic<uint64_t> nextSerial_;
  std::atomic<uint64_t> nextBatch_;
  std::vector<std::unique_ptr<GroupCommit<std::string, AppendResult>>> appendLanes_;

  mutable Mutex mu_;
  std::map<uint64_t, Waiter*> waiters_ GUARDED_BY(mu_);
  int64_t applied_ GUARDED_BY(mu_) = 0;
  std::optional<ledger::Entry> seed_;  // the apply thread's only
  int64_t logIndex_ GUARDED_BY(mu_) = 0;
  std::optional<int64_t> startHead_ GUARDED_BY(mu_);
  // Unset until the first try, so that a cluster unreachable from the
  // start is told as well.
  std::optional<bool> connected_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  int64_t replicas_ GUARDED_BY(mu_) = 0;
  // The batches after the applied index are deleted and there is no
  // reload (or a snapshot was installed and its reload failed): nothing
  // more is applied until a restart.
  bool stalled_ GUARDED_BY(mu_) = false;
  // The apply thread's only: the stall was logged; the load failed.
  bool toldBehind_ = false;
  bool stuck_ = false;
  std::jthread applyThread_;
  std::jthread presenceThread_;
};

}  // namespace kavo::cluster

#endif  // KAVO_CLUSTER_ETCD_LOG_H_
