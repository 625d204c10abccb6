/*
 * Turns the data files found at a first start into the contents of a genesis entry, and puts such
 * an entry into etcd. TakeGenesisSeed works on disk: it renames the files, then loads stakes and
 * balances from the renamed copies, so a start that finds the renaming already done still reads
 * them. PutGenesis settles in one conditional transaction whether its entry becomes the log's
 * genesis. The two share no state.
 */
#include "cluster/genesis_seed.h"

#include <fmt/format.h>

#include "ledger/encoding.h"
#include "platform/base/data_file_names.h"
#include "platform/base/log.h"
#include "platform/files/files.h"
#include "staking/staking_store.h"
#include "state/state.h"

namespace kavo::cluster {

namespace {

// Tries of the put before its failure is returned.
constexpr int kPutTries = 3;

bool Exists(FileSystem& fs, const std::string& path) { return fs.Stat(path, true).has_value(); }

}  // namespace

Result<std::optional<ledger::Genesis>> TakeGenesisSeed(FileSystem& fs, const std::string& dataDir) {
  bool moved = false;
  for (std::string_view name : {kBalancesFile, kStakesFile, kProposalsFile}) {
    const std::string path = JoinPath(dataDir, name);
    // A file missing here may have been moved by an earlier start that stopped midway, so the loop
    // goes on with the rest.
    if (!Exists(fs, path)) continue;
    const std::string seed = path + std::string(kGenesisSuffix);
    if (auto renamed = fs.Rename(path, seed); !renamed) {
      return Fail(renamed.error().Wrap(fmt::format("rename {}: ", path)));
    }
    log::Printf("📦 {} guardado como {}: a réplica aplica o log do cluster desde o início", path,
                seed);
    moved = true;
  }
  if (moved) {
    if (auto synced = fs.SyncDir(dataDir); !synced) {
      return Fail(synced.error().Wrap(fmt::format("sync {}: ", dataDir)));
    }
  }
  const std::string balancesSeed = JoinPath(dataDir, kBalancesFile) + std::string(kGenesisSuffix);
  const std::string stakesSeed = JoinPath(dataDir, kStakesFile) + std::string(kGenesisSuffix);
  // The proposals file is moved aside but not loaded, so a proposals seed alone still gives
  // nullopt.
  if (!Exists(fs, balancesSeed) && !Exists(fs, stakesSeed)) return std::nullopt;
  staking::StakingStore stakes(SystemClock(), StoreFile(stakesSeed, fs));
  if (auto loaded = stakes.LoadFromDisk(); !loaded) {
    return Fail(loaded.error().Wrap(fmt::format("Erro ao carregar stakes: {}: ", stakesSeed)));
  }
  state::State balances{StoreFile(balancesSeed, fs)};
  // An unreadable balances file is ignored, as a single node ignores it.
  (void)balances.LoadFromDisk();
  ledger::Genesis genesis;
  genesis.balances = balances.Balances();
  genesis.stakes = stakes.Snapshot();
  return genesis;
}

Result<bool> PutGenesis(EtcdClient& client, const ClusterKeys& keys, const ledger::Entry& genesis) {
  const std::string value = EncodeBatch({ledger::EncodeEntry(genesis)});
  TxnRequest txn;
  // In etcd a create revision of 0 means the key does not exist.
  txn.compare = {{.target = Compare::Target::kCreate,
                  .op = Compare::Op::kEqual,
                  .key = keys.genesis,
                  .revision = 0}};
  txn.success = {{.key = keys.genesis, .value = value, .lease = 0}};
  RangeRequest seeded;
  seeded.key = keys.genesis;
  txn.failure = {seeded};
  Error last{ErrorKind::kIo, ""};
  // If try 1 commits but its answer is lost as kIo, try 2 finds the key there, reads it back
  // through the failure branch, sees equal bytes and returns true.
  for (int attempt = 0; attempt < kPutTries; ++attempt) {
    auto answer = client.Txn(txn);
    if (answer) {
      if (answer->succeeded) return true;
      // The genesis there may be ours, put by a try whose answer was lost:
      // the entry's (replica, serial) makes its bytes unique.
      return answer->failure.size() == 1 && answer->failure[0].kvs.size() == 1 &&
             answer->failure[0].kvs[0].value == value;
    }
    last = answer.error();
    if (last.kind != ErrorKind::kIo) break;
  }
  return Fail(last);
}

}  // namespace kavo::cluster
