// Writes the data files of a node that already holds COUNT stakes and one
// open proposal with COUNT earlier voters, for the write benchmark of
// scripts/load-test.sh:
//
//   prefill DIR COUNT
//   prefill --count DIR
//   prefill --blocks DIR COUNT
//
// DIR/staking.db gets the stakes of "prefill-0" .. "prefill-<COUNT-1>" and
// DIR/proposals.db proposal 1, open for ten years, with a yes vote from each
// of those addresses (so every voter weighs something in the closing check).
// The stakes are written by their store and the proposal in the store's own
// file record, so the node loads both as its own. The addresses cannot collide with
// those the benchmark's requests use ("w<thread>-<n>").
//
// With --count it reads the two files back the way the node loads them and
// prints "stakes S votes V" (V: the votes on proposal 1), so the benchmark
// can check that every acknowledged write is in the files.
//
// With --blocks it writes COUNT block files "block_1.gob" .. into DIR, for
// the account history curve: each block holds four transfers between
// "scale-a" and "scale-b" and one from "every" to "scale-b", so "every" has
// one match per block and "nobody" none. They are written plainly (no
// fsync): they are benchmark data, and thousands of durable writes would
// take longer than the run.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dao/proposal_store.h"
#include "platform/files/files.h"
#include "recordfile/recordfile.h"
#include "staking/staking_store.h"
#include "transactions/block.h"

namespace {

// Long enough that no vote of a run closes the proposal, and the stakes stay
// locked (nothing unstakes them during a run anyway).
constexpr int64_t kTenYears = 10LL * 365 * 24 * 3600;

int Usage() {
  std::fprintf(stderr,
               "usage: prefill DIR COUNT | prefill --count DIR | prefill --blocks DIR COUNT\n");
  return 2;
}

int Failed(std::string_view what, const kavo::Error& error) {
  std::fprintf(stderr, "prefill: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               error.text.c_str());
  return 1;
}

int Count(const std::string& dir) {
  const std::string stakingPath = kavo::JoinPath(dir, "staking.db");
  const std::string proposalsPath = kavo::JoinPath(dir, "proposals.db");
  kavo::FileSystem& fs = kavo::PosixFileSystem();
  kavo::staking::StakingStore stakes(kavo::SystemClock(), kavo::StoreFile(stakingPath, fs));
  kavo::dao::ProposalStore proposals(kavo::SystemClock(), kavo::StoreFile(proposalsPath, fs));
  if (auto s = stakes.LoadFromDisk(); !s) return Failed(stakingPath, s.error());
  if (auto s = proposals.LoadFromDisk(); !s) return Failed(proposalsPath, s.error());
  auto proposal = proposals.Get(1);
  if (!proposal) return Failed(proposalsPath, proposal.error());
  const size_t votes = (*proposal)->Record().Votes.size();
  std::printf("stakes %zu votes %zu\n", stakes.Snapshot().size(), votes);
  return 0;
}

// The bound keeps a typo from filling the disk.
bool ParseCount(std::string_view text, uint64_t& count) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  return ec == std::errc() && end == text.data() + text.size() && count <= 10'000'000;
}

int Blocks(const std::string& dir, uint64_t count) {
  using kavo::transactions::Transaction;
  uint64_t nonce = 0;
  for (uint64_t index = 1; index <= count; ++index) {
    std::vector<std::shared_ptr<const Transaction>> txs;
    for (int i = 0; i < 4; ++i) {
      txs.push_back(std::make_shared<const Transaction>(
          Transaction{"TRANSFER", i % 2 ? "scale-b" : "scale-a", i % 2 ? "scale-a" : "scale-b", 1,
                      ++nonce, 0, ""}));
    }
    txs.push_back(std::make_shared<const Transaction>(
        Transaction{"TRANSFER", "every", "scale-b", 2, ++nonce, 0, ""}));
    auto block = kavo::transactions::CreateBlock("prefill", std::move(txs), index);
    auto bytes = kavo::recordfile::Encode(*block);
    if (!bytes) return Failed("block", bytes.error());
    const std::string file = kavo::JoinPath(dir, "block_" + std::to_string(index) + ".gob");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << *bytes;
    if (!out.flush()) {
      std::fprintf(stderr, "prefill: cannot write %s\n", file.c_str());
      return 1;
    }
  }
  std::printf("%s: %llu block files\n", dir.c_str(), static_cast<unsigned long long>(count));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t count = 0;
  if (argc == 4 && std::string_view(argv[1]) == "--blocks") {
    return ParseCount(argv[3], count) ? Blocks(argv[2], count) : Usage();
  }
  if (argc != 3) return Usage();
  if (std::string_view(argv[1]) == "--count") return Count(argv[2]);
  const std::string dir = argv[1];
  if (!ParseCount(argv[2], count)) return Usage();

  const std::string stakingPath = kavo::JoinPath(dir, "staking.db");
  const std::string proposalsPath = kavo::JoinPath(dir, "proposals.db");
  kavo::FileSystem& fs = kavo::PosixFileSystem();
  kavo::staking::StakingStore stakes(kavo::SystemClock(), kavo::StoreFile(stakingPath, fs));
  kavo::dao::ProposalStoreFile proposals{.proposals = {}, .nextID = 2};
  kavo::dao::ProposalRecord& proposal = proposals.proposals[1] =
      kavo::dao::NewProposalRecord(1, "prefill", "benchmark proposal", "prefill-creator", "TEXT",
                                   kTenYears, kavo::SystemClock());
  for (uint64_t i = 0; i < count; ++i) {
    const std::string address = "prefill-" + std::to_string(i);
    if (auto s = stakes.Stake(address, 1000 + i, kTenYears); !s) return Failed("stake", s.error());
    proposal.Votes[address] = true;
  }
  if (auto s = stakes.SaveNow(); !s) return Failed(stakingPath, s.error());
  if (auto s = kavo::recordfile::SaveFile(fs, proposalsPath, proposals); !s) {
    return Failed(proposalsPath, s.error());
  }
  std::printf("%s: %llu stakes; %s: proposal %llu with %llu votes\n", stakingPath.c_str(),
              static_cast<unsigned long long>(count), proposalsPath.c_str(),
              static_cast<unsigned long long>(proposal.ID), static_cast<unsigned long long>(count));
  return 0;
}
