#include "cluster/etcd_log.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cluster/genesis_seed.h"
#include "ledger/encoding.h"
#include "platform/base/log.h"

namespace kavo::cluster {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A batch stays below etcd's default request limit (1.5 MiB) once the
// gateway's base64 has grown it by a third.
constexpr size_t kMaxBatchBytes = 1'000'000;
// Tries of one append transaction before its outcome is called unknown.
constexpr int kAppendTries = 3;
// Append transactions in flight at once, at most. Four lanes of up to four
// waiting entries carry sixteen clients per round trip, as sixteen lanes of
// one would, in a quarter of the transactions etcd has to order.
constexpr size_t kAppendLanes = 4;
// Watch messages already received that join one apply group: bounds what
// one group holds and how long its first entry waits for its answer.
constexpr int kMaxMessagesPerGroup = 16;
// The presence key outlives a replica by this long.
constexpr int64_t kPresenceTtlSeconds = 10;

Error Unavailable(std::string_view cause) {
  return Error{ErrorKind::kExhausted, fmt::format("cluster indisponível: {}", cause)};
}

ledger::Outcome UnavailableOutcome(std::string_view cause) {
  return ledger::Outcome{.answer = Fail(Unavailable(cause)), .unsavedFile = {}};
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool GetU32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(in[i])} << (8 * i);
  in.remove_prefix(4);
  return true;
}

// Sleeps up to `d`, waking early when a stop is requested.
void Pause(const std::stop_token& stop, milliseconds d) {
  const auto until = Clock::now() + d;
  while (!stop.stop_requested() && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(20), until - Clock::now()));
  }
}

uint64_t MicrosNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

ClusterKeys::ClusterKeys(const std::string& name)
    : prefix("/" + name + "/"),
      log(prefix + "log/"),
      genesis(log + "genesis"),
      replicas(prefix + "replicas/") {}

std::string EncodeBatch(const std::vector<std::string>& entries) {
  std::string out;
  PutU32(out, static_cast<uint32_t>(entries.size()));
  for (const std::string& e : entries) {
    PutU32(out, static_cast<uint32_t>(e.size()));
    out += e;
  }
  return out;
}

Result<std::vector<std::string>> DecodeBatch(std::string_view value) {
  uint32_t count = 0;
  if (!GetU32(value, count)) return Fail(ErrorKind::kCorrupt, "lote: fim inesperado");
  // Each entry takes at least its length's four bytes: a count the value
  // cannot hold is refused before anything is reserved for it.
  if (count > value.size() / 4) return Fail(ErrorKind::kCorrupt, "lote: contagem impossível");
  std::vector<std::string> entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n = 0;
    if (!GetU32(value, n) || n > value.size()) {
      return Fail(ErrorKind::kCorrupt, "lote: fim inesperado");
    }
    entries.emplace_back(value.substr(0, n));
    value.remove_prefix(n);
  }
  if (!value.empty()) return Fail(ErrorKind::kCorrupt, "lote: bytes a mais");
  return entries;
}

EtcdLog::EtcdLog(EtcdClient& client, ledger::Applier& applier, ApplyJournal& journal,
                 Options options)
    : client_(client),
      applier_(applier),
      journal_(journal),
      options_(std::move(options)),
      keys_(options_.clusterName),
      // Serials and batch keys start at the wall clock's microseconds, so a
      // restarted replica never reuses one it gave out before.
      nextSerial_(MicrosNow()),
      nextBatch_(MicrosNow()),
      appendLanes_(kAppendLanes) {
  for (auto& lane : appendLanes_) {
    lane = std::make_unique<GroupCommit<std::string, AppendResult>>(
        [this](std::vector<std::string>& entries) { return appendBatch(entries); });
  }
}

EtcdLog::~EtcdLog() { Stop(); }

void EtcdLog::Start(int64_t applied, std::optional<ledger::Entry> seed) {
  {
    MutexLock lock(mu_);
    applied_ = applied;
  }
  seed_ = std::move(seed);
  applyThread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  presenceThread_ = std::jthread([this](std::stop_token stop) { presence(stop); });
}

void EtcdLog::Stop() {
  if (applyThread_.joinable()) {
    applyThread_.request_stop();
    applyThread_.join();
  }
  if (presenceThread_.joinable()) {
    presenceThread_.request_stop();
    presenceThread_.join();
  }
  MutexLock lock(mu_);
  stopped_ = true;
  for (auto& [serial, waiter] : waiters_) waiter->done.NotifyAll();
}

ledger::Outcome EtcdLog::Submit(ledger::Entry entry) {
  // A request refused anyway takes no place in the log.
  if (Status checked = ledger::CheckRequest(entry.request); !checked) {
    return ledger::Outcome{.answer = Fail(checked.error()), .unsavedFile = {}};
  }
  entry.replica = options_.replicaId;
  entry.serial = nextSerial_.fetch_add(1);
  std::string bytes = ledger::EncodeEntry(entry);
  if (bytes.size() + 8 > kMaxBatchBytes) {
    return ledger::Outcome{
        .answer = Fail(ErrorKind::kInvalidInput, "entrada grande demais para o log do cluster"),
        .unsavedFile = {}};
  }
  const auto deadline = Clock::now() + options_.submitWait;
  Waiter me;
  {
    MutexLock lock(mu_);
    if (stopped_) return UnavailableOutcome("o nó está parando");
    waiters_[entry.serial] = &me;
  }
  GroupCommit<std::string, AppendResult>* lane = appendLanes_.front().get();
  size_t fewest = lane->Waiting();
  for (size_t i = 1; i < appendLanes_.size() && fewest > 0; ++i) {
    if (const size_t waiting = appendLanes_[i]->Waiting(); waiting < fewest) {
      fewest = waiting;
      lane = appendLanes_[i].get();
    }
  }
  const AppendResult appended = lane->Submit(std::move(bytes));
  MutexLock lock(mu_);
  if (appended.appended == Appended::kNoGenesis) {
    waiters_.erase(entry.serial);
    return UnavailableOutcome("o log ainda não tem a gênese");
  }
  // Even an append whose answer was lost may be in the log: its entry is
  // then applied like any other, so the wait goes on to the deadline.
  while (!me.outcome && !stopped_) {
    if (!me.done.WaitUntil(mu_, deadline) && Clock::now() >= deadline) break;
  }
  waiters_.erase(entry.serial);
  if (me.outcome) return std::move(*me.outcome);
  if (appended.appended == Appended::kUnknown) {
    return UnavailableOutcome(
        fmt::format("resultado da escrita desconhecido ({})", appended.cause));
  }
  return UnavailableOutcome("a escrita está no log, mas esta réplica ainda não a aplicou");
}

EtcdLog::AppendResult EtcdLog::appendOnce(const std::string& key, const std::string& value) {
  const auto started = Clock::now();
  TxnRequest txn;
  txn.compare = {
      {.target = Compare::Target::kCreate, .op = Compare::Op::kEqual, .key = key, .revision = 0},
      {.target = Compare::Target::kCreate,
       .op = Compare::Op::kGreater,
       .key = keys_.genesis,
       .revision = 0}};
  txn.success = {{.key = key, .value = value, .lease = 0}};
  RangeRequest mine;
  mine.key = key;
  mine.keysOnly = true;
  RangeRequest genesis;
  genesis.key = keys_.genesis;
  genesis.countOnly = true;
  txn.failure = {mine, genesis};
  AppendResult result;
  // A retry only while the submitters' wait has room for it: a try that
  // went through every member already took a timeout per member.
  for (int attempt = 0; attempt < kAppendTries && Clock::now() - started < options_.submitWait / 2;
       ++attempt) {
    auto answer = client_.Txn(txn);
    if (!answer) {
      result.cause = answer.error().text;
      if (answer.error().kind != ErrorKind::kIo) break;
      continue;
    }
    if (answer->succeeded || (answer->failure.size() == 2 && !answer->failure[0].kvs.empty())) {
      // Put now, or by an earlier try whose answer was lost.
      result.appended = Appended::kYes;
    } else if (answer->failure.size() == 2 && answer->failure[1].count == 0) {
      result.appended = Appended::kNoGenesis;
    } else {
      result.cause = "resposta inesperada do etcd";
    }
    break;
  }
  if (options_.onAppend) {
    options_.onAppend(std::chrono::duration<double>(Clock::now() - started).count(),
                      result.appended == Appended::kYes);
  }
  return result;
}

std::vector<EtcdLog::AppendResult> EtcdLog::appendBatch(std::vector<std::string>& entries) {
  std::vector<AppendResult> results;
  results.reserve(entries.size());
  size_t begin = 0;
  while (begin < entries.size()) {
    size_t end = begin;
    size_t bytes = 4;
    std::vector<std::string> chunk;
    while (end < entries.size() &&
           (chunk.empty() || bytes + 4 + entries[end].size() <= kMaxBatchBytes)) {
      bytes += 4 + entries[end].size();
      chunk.push_back(std::move(entries[end]));
      ++end;
    }
    const std::string key =
        fmt::format("{}{}/{:016x}", keys_.log, options_.replicaId, nextBatch_.fetch_add(1));
    const AppendResult result = appendOnce(key, EncodeBatch(chunk));
    for (size_t i = begin; i < end; ++i) results.push_back(result);
    begin = end;
  }
  return results;
}

Result<bool> EtcdLog::HasGenesis() {
  RangeRequest r;
  r.key = keys_.genesis;
  r.countOnly = true;
  auto range = client_.Range(r);
  if (!range) return Fail(range.error());
  return range->count > 0;
}

Result<bool> EtcdLog::SeedGenesis(ledger::Entry genesis) {
  genesis.replica = options_.replicaId;
  genesis.serial = nextSerial_.fetch_add(1);
  return PutGenesis(client_, keys_, genesis);
}

int64_t EtcdLog::AppliedIndex() const {
  MutexLock lock(mu_);
  return applied_;
}

int64_t EtcdLog::LogIndex() const {
  MutexLock lock(mu_);
  return logIndex_;
}

bool EtcdLog::CaughtUp() const {
  MutexLock lock(mu_);
  return !stalled_ && startHead_.has_value() && applied_ >= *startHead_;
}

bool EtcdLog::Connected() const {
  MutexLock lock(mu_);
  return connected_.value_or(false);
}

int64_t EtcdLog::Replicas() const {
  MutexLock lock(mu_);
  return replicas_;
}

void EtcdLog::setConnected(bool connected, const std::string& cause) {
  bool changed = false;
  {
    MutexLock lock(mu_);
    changed = connected_ != std::optional<bool>(connected);
    connected_ = connected;
  }
  if (!changed) return;
  if (connected) {
    log::Printf("🔗 Cluster etcd conectado ({})", options_.clusterName);
  } else {
    log::Printf("⚠️ Cluster etcd inalcançável: {}; tentando de novo", cause);
  }
}

bool EtcdLog::refreshHead() {
  RangeRequest head;
  head.key = keys_.log;
  head.rangeEnd = PrefixEnd(keys_.log);
  head.limit = 1;
  head.keysOnly = true;
  head.sort = RangeRequest::Sort::kModDescending;
  auto range = client_.Range(head);
  if (!range) {
    setConnected(false, range.error().text);
    return false;
  }
  const int64_t newest = range->kvs.empty() ? 0 : range->kvs.front().modRevision;
  {
    MutexLock lock(mu_);
    logIndex_ = std::max(logIndex_, newest);
    if (!startHead_) startHead_ = newest;
  }
  setConnected(true, {});
  return true;
}

Result<std::vector<std::pair<uint64_t, ledger::Outcome>>> ApplyRevisions(
    ApplyJournal& journal, ledger::Applier& applier, std::span<const KeyValue> revisions,
    std::string_view replica, const std::function<bool()>& again) {
  std::vector<std::pair<uint64_t, ledger::Outcome>> mine;
  if (revisions.empty()) return mine;
  // Writes nothing, so nothing to try again: it fails only for a group
  // that does not follow the applied index.
  if (Status begun = journal.Begin(revisions.front().modRevision); !begun) {
    log::Printf("❌ Erro ao aplicar o log do cluster: {}", begun.error().text);
    return Fail(begun.error());
  }
  applier.BeginBatch();
  for (const KeyValue& kv : revisions) {
    auto entries = DecodeBatch(kv.value);
    if (!entries) {
      // Every replica reads the same bytes and skips them alike.
      log::Printf("❌ Lote ilegível no log do cluster (revisão {}): {}", kv.modRevision,
                  entries.error().text);
      continue;
    }
    for (const std::string& bytes : *entries) {
      auto entry = ledger::DecodeEntry(bytes);
      if (!entry) {
        log::Printf("❌ Entrada ilegível no log do cluster (revisão {}): {}", kv.modRevision,
                    entry.error().text);
        continue;
      }
      // In a batch no save happens here, so no outcome is a failed save:
      // the outcome is the entry's, on every replica.
      ledger::Outcome outcome = applier.Apply(*entry);
      if (entry->replica != replica) continue;
      // A proposal is answered as this entry left it: the stored record
      // goes on changing with the group's later votes before the answer
      // goes out.
      if (outcome.answer) {
        if (auto* p = std::get_if<ledger::ProposalAnswer>(&*outcome.answer); p && p->proposal) {
          p->proposal = std::make_shared<dao::Proposal>(p->proposal->Record());
        }
      }
      mine.emplace_back(entry->serial, std::move(outcome));
    }
  }
  // The entries are applied in memory and every other replica applied them:
  // only their saves are left, tried until this disk takes them (the
  // failure is logged by the Applier), never the entries again.
  while (true) {
    Status saved = applier.SaveBatch();
    if (saved) break;
    if (!again()) return Fail(saved.error());
  }
  while (true) {
    Status committed = journal.Commit(revisions.back().modRevision);
    if (committed) break;
    log::Printf("❌ Erro ao salvar {}: {}", kIndexFile, committed.error().text);
    if (!again()) return Fail(committed.error());
  }
  return mine;
}

bool EtcdLog::applyGroup(const std::stop_token& stop, std::span<const KeyValue> revisions) {
  if (revisions.empty()) return true;
  auto mine = ApplyRevisions(journal_, applier_, revisions, options_.replicaId, [&stop] {
    Pause(stop, milliseconds(500));
    return !stop.stop_requested();
  });
  if (!mine) return false;
  const int64_t revision = revisions.back().modRevision;
  {
    // The answers go out with the index: a client that got its answer
    // sees its entry counted in the applied index.
    MutexLock lock(mu_);
    applied_ = revision;
    logIndex_ = std::max(logIndex_, revision);
    for (auto& [serial, outcome] : *mine) {
      if (auto it = waiters_.find(serial); it != waiters_.end()) {
        it->second->outcome = std::move(outcome);
        it->second->done.NotifyAll();
      }
    }
  }
  if (options_.onApplied) options_.onApplied();
  if (options_.snapshots) {
    if (auto done =
            options_.snapshots->AfterApplied(revision, static_cast<int64_t>(revisions.size()));
        !done) {
      log::Printf("⚠️ Snapshot do cluster não feito: {}", done.error().text);
    }
  }
  return true;
}

void EtcdLog::run(std::stop_token stop) {
  int64_t applied = AppliedIndex();
  std::unique_ptr<Watch> watch;
  // Where the next watch starts: after the last batch applied, or after
  // the revision a catch-up read the keys at.
  int64_t watchFrom = applied + 1;
  auto lastMessage = Clock::now();
  // A watch message read while grouping that must be handled on its own.
  std::optional<Result<WatchBatch>> held;
  while (!stop.stop_requested()) {
    if (!watch) {
      if (!refreshHead()) {
        Pause(stop, milliseconds(500));
        continue;
      }
      if (seed_) {
        if (auto seeded = SeedGenesis(*seed_); seeded) {
          if (*seeded) log::Printf("🌱 Gênese posta no log do cluster por {}", options_.replicaId);
          seed_.reset();
        }
      }
      auto opened =
          client_.OpenWatch(keys_.log, PrefixEnd(keys_.log), std::max(watchFrom, applied + 1));
      if (!opened) {
        setConnected(false, opened.error().text);
        Pause(stop, milliseconds(500));
        continue;
      }
      watch = std::move(*opened);
      lastMessage = Clock::now();
    }
    auto batch = held ? std::move(*held) : watch->Next(milliseconds(250));
    held.reset();
    if (!batch) {
      setConnected(false, batch.error().text);
      watch.reset();
      continue;
    }
    if (batch->canceled) {
      watch.reset();
      if (batch->compactRevision > 0) {
        if (auto readAt = catchUp(stop, applied)) {
          watchFrom = std::max(applied, *readAt) + 1;
          continue;
        }
      }
      Pause(stop, milliseconds(500));
      continue;
    }
    if (batch->headerRevision == 0 && batch->puts.empty()) {
      // A member that stopped talking is no member to wait on.
      if (Clock::now() - lastMessage > options_.watchRenew) watch.reset();
      continue;
    }
    lastMessage = Clock::now();
    std::vector<KeyValue> group;
    auto take = [&](std::vector<KeyValue>& puts) {
      for (KeyValue& kv : puts) {
        if (kv.modRevision > applied &&
            (group.empty() || kv.modRevision > group.back().modRevision)) {
          group.push_back(std::move(kv));
        }
      }
    };
    take(batch->puts);
    // The messages already here join the group, so one save serves them
    // all; the first that is not plain puts waits for the next turn.
    for (int more = 0; more < kMaxMessagesPerGroup && !held; ++more) {
      auto next = watch->Next(milliseconds(0));
      if (next && !next->canceled && next->headerRevision == 0 && next->puts.empty()) break;
      if (!next || next->canceled) {
        held = std::move(next);
        break;
      }
      take(next->puts);
    }
    if (!applyGroup(stop, group)) return;
    if (!group.empty()) applied = group.back().modRevision;
  }
}

std::optional<int64_t> EtcdLog::catchUp(const std::stop_token& stop, int64_t& applied) {
  // Bounded pages: each read sorts the log's keys in etcd, and holds what
  // one page of batches weighs here.
  constexpr int64_t kPage = 64;
  std::optional<int64_t> readAt;
  if (options_.snapshots) {
    readAt = catchUpFromSnapshot(applied);
    if (!readAt) return std::nullopt;
  }
  while (!stop.stop_requested()) {
    RangeRequest page;
    page.key = keys_.log;
    page.rangeEnd = PrefixEnd(keys_.log);
    page.minModRevision = applied + 1;
    page.limit = kPage;
    page.sort = RangeRequest::Sort::kModAscending;
    // Every page at the revision of the first, so the pages see one log.
    if (readAt) page.revision = *readAt;
    auto range = client_.Range(page);
    if (!range) {
      setConnected(false, range.error().text);
      return std::nullopt;
    }
    if (!readAt) readAt = range->revision;
    if (!applyGroup(stop, range->kvs)) return std::nullopt;
    if (!range->kvs.empty()) applied = range->kvs.back().modRevision;
    if (!range->more || range->kvs.empty()) return readAt;
  }
  return std::nullopt;
}

std::optional<int64_t> EtcdLog::catchUpFromSnapshot(int64_t& applied) {
  if (stuck_) return std::nullopt;
  auto state = options_.snapshots->Read();
  if (!state) {
    setConnected(false, state.error().text);
    return std::nullopt;
  }
  if (!state->newest || state->newest->index <= applied) return state->revision;
  // A replica that has applied entries reads on from the log while the log
  // still holds its next batch, rather than fetch the whole image; so does
  // one without a reload, which could not load the image's files.
  if ((applied > 0 || !options_.reload) && state->floor <= applied) return state->revision;
  if (!options_.reload) {
    if (!toldBehind_) {
      {
        MutexLock lock(mu_);
        stalled_ = true;
      }
      log::Printf(
          "⚠️ Réplica atrás da compactação do log do cluster (aplicada até {}, log "
          "apagado até {}): reinicie-a para instalar o snapshot da revisão {}",
          applied, state->floor, state->newest->index);
      toldBehind_ = true;
    }
    return std::nullopt;
  }
  auto image = options_.snapshots->Fetch(*state->newest, state->revision);
  if (!image) {
    log::Printf("⚠️ Snapshot do cluster não lido: {}", image.error().text);
    return std::nullopt;
  }
  if (Status installed = options_.snapshots->Install(*image); !installed) {
    log::Printf("❌ Erro ao instalar o snapshot do cluster: {}", installed.error().text);
    return std::nullopt;
  }
  if (Status loaded = options_.reload(); !loaded) {
    // The files are the snapshot's, the stores not: nothing more is
    // applied on top of them until a restart loads them.
    log::Printf("❌ Erro ao carregar o snapshot do cluster: {}; reinicie a réplica",
                loaded.error().text);
    stuck_ = true;
    MutexLock lock(mu_);
    stalled_ = true;
    return std::nullopt;
  }
  log::Printf("📥 Snapshot do cluster instalado: revisão {} (a réplica estava em {})",
              state->newest->index, applied);
  applied = state->newest->index;
  {
    MutexLock lock(mu_);
    applied_ = applied;
    logIndex_ = std::max(logIndex_, applied);
  }
  if (options_.onApplied) options_.onApplied();
  return state->revision;
}

void EtcdLog::presence(std::stop_token stop) {
  int64_t lease = 0;
  const std::string key = keys_.replicas + options_.replicaId;
  while (!stop.stop_requested()) {
    if (lease == 0) {
      auto granted = client_.LeaseGrant(kPresenceTtlSeconds);
      if (granted && client_.Put({.key = key, .value = options_.replicaId, .lease = *granted})) {
        lease = *granted;
      }
    } else if (!client_.LeaseKeepAlive(lease)) {
      lease = 0;
      continue;
    }
    RangeRequest count;
    count.key = keys_.replicas;
    count.rangeEnd = PrefixEnd(keys_.replicas);
    count.countOnly = true;
    if (auto counted = client_.Range(count); counted) {
      MutexLock lock(mu_);
      replicas_ = counted->count;
    }
    Pause(stop, milliseconds(3000));
  }
}

}  // namespace kavo::cluster
