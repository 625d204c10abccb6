#include "cmd/kavoctl/data_check.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>

#include "cmd/kavoctl/data_files.h"
#include "dao/proposal_store.h"
#include "fmt/format.h"
#include "platform/files/files.h"
#include "recordfile/recordfile.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/block.h"

namespace kavo::ctl {

namespace {

using Outcome = FileVerdict::Outcome;

bool Exists(const std::string& path) {
  auto contents = ReadFileIfExists(PosixFileSystem(), path);
  // An existing file that cannot be read counts as present: the loader
  // then reports why.
  return !contents || contents->has_value();
}

std::string Plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

FileVerdict CheckStakes(const std::string& path) {
  FileVerdict v;
  v.path = path;
  if (!Exists(path)) {
    v.outcome = Outcome::kMissing;
    v.effect = "the node starts with no stakes";
    return v;
  }
  staking::StakingStore store(SystemClock(), StoreFile(path, PosixFileSystem()));
  if (auto st = store.LoadFromDisk(); !st) {
    v.outcome = Outcome::kFatal;
    v.detail = st.error().text;
    v.effect = "the node stops: Erro ao carregar stakes: " + st.error().text;
    return v;
  }
  auto stakes = store.Snapshot();
  std::size_t locked = 0;
  for (const auto& [address, entry] : stakes) locked += entry.Locked ? 1 : 0;
  v.detail = Plural(stakes.size(), "stake", "stakes") + fmt::format(", {} locked", locked);
  return v;
}

FileVerdict CheckBalances(const std::string& path) {
  FileVerdict v;
  v.path = path;
  if (!Exists(path)) {
    v.outcome = Outcome::kMissing;
    v.effect = "the node starts with no balances";
    return v;
  }
  state::State state(StoreFile(path, PosixFileSystem()));
  if (auto st = state.LoadFromDisk(); !st) {
    v.outcome = Outcome::kIgnored;
    v.detail = st.error().text;
    v.effect = "ignored: the node starts with the " +
               Plural(state.Balances().size(), "balance", "balances") + " read before the fault";
    return v;
  }
  v.detail = Plural(state.Balances().size(), "balance", "balances");
  return v;
}

FileVerdict CheckProposals(const std::string& path) {
  FileVerdict v;
  v.path = path;
  if (!Exists(path)) {
    v.outcome = Outcome::kMissing;
    v.effect = "the node starts with no proposals, numbering from 1";
    return v;
  }
  // Decoded by the store's own loader for its verdict and text, and once
  // more aside for the figures the store does not hand out.
  dao::ProposalStore store(SystemClock(), StoreFile(path, PosixFileSystem()));
  if (auto st = store.LoadFromDisk(); !st) {
    v.outcome = Outcome::kFatal;
    v.detail = st.error().text;
    v.effect = "the node stops: Erro ao carregar propostas DAO: " + st.error().text;
    return v;
  }
  dao::ProposalStoreFile file;
  if (auto loaded = recordfile::LoadFile(PosixFileSystem(), path, file); loaded) {
    v.detail = Plural(file.proposals.size(), "proposal", "proposals") +
               fmt::format(", next ID {}", file.nextID);
  }
  return v;
}

// The names the block store reads, in its order; nullopt when the
// directory does not exist.
std::optional<std::vector<std::string>> BlockFileNames(const std::string& dir) {
  std::vector<std::string> names;
  auto listed = PosixFileSystem().List(dir);
  if (!listed) {
    if (listed.error().kind == ErrorKind::kNotFound) return std::nullopt;
    return names;  // unreadable: the block store sees no blocks either
  }
  for (std::string& name : *listed) {
    if (storage::IsBlockFileName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

FileVerdict CheckBlock(const std::string& path) {
  FileVerdict v;
  v.path = path;
  transactions::Block block;
  auto loaded = recordfile::LoadFile(PosixFileSystem(), path, block);
  if (!loaded || !*loaded) {
    v.outcome = Outcome::kSkipped;
    v.detail = loaded ? "open " + path + ": " + ErrnoText(ENOENT) : loaded.error().text;
    v.effect = "skipped: no lookup finds its transactions";
    return v;
  }
  v.detail = fmt::format("block {}, {}", block.Index,
                         Plural(block.Txns.size(), "transaction", "transactions"));
  return v;
}

std::string_view OutcomeWord(Outcome o) {
  switch (o) {
    case Outcome::kLoads:
      return "ok";
    case Outcome::kMissing:
      return "missing";
    case Outcome::kIgnored:
      return "bad";
    case Outcome::kSkipped:
      return "bad";
    case Outcome::kFatal:
      return "BAD";
  }
  return "?";
}

}  // namespace

CheckReport CheckData(const std::string& dataDir, const std::string& blockDir) {
  CheckReport report;
  report.files.push_back(CheckStakes(JoinPath(dataDir, kStakesFile)));
  report.files.push_back(CheckBalances(JoinPath(dataDir, kBalancesFile)));
  report.files.push_back(CheckProposals(JoinPath(dataDir, kProposalsFile)));
  if (auto names = BlockFileNames(blockDir)) {
    for (const std::string& name : *names) {
      report.files.push_back(CheckBlock(JoinPath(blockDir, name)));
    }
  } else {
    FileVerdict v;
    v.path = blockDir;
    v.outcome = Outcome::kMissing;
    v.effect = "the node creates it and starts with no blocks";
    report.files.push_back(std::move(v));
  }
  for (const auto& f : report.files) {
    if (f.outcome == Outcome::kFatal) report.nodeWouldStart = false;
  }
  return report;
}

std::string FormatReport(const CheckReport& report) {
  std::size_t width = 0;
  for (const auto& f : report.files) width = std::max(width, f.path.size());
  std::string out;
  for (const auto& f : report.files) {
    out += fmt::format("{:<{}}  {:<7}  ", f.path, width, OutcomeWord(f.outcome));
    out += f.detail;
    if (!f.detail.empty() && !f.effect.empty()) out += " — ";
    out += f.effect;
    out += "\n";
  }
  out += report.nodeWouldStart ? "the node would start\n" : "the node would refuse to start\n";
  return out;
}

}  // namespace kavo::ctl
