// Writes valid files of the four kinds into the directory given as the only
// argument, as starting points for the reader fuzzer. Files are written in an
// order that gives the same shapes different type numbers across files.

#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "platform/files/files.h"
#include "recordfile/recordfile.h"
#include "recordfile/test_records.h"

using namespace kavo::recordfile;
using namespace kavo::recordfile::test_records;

namespace {

// Each Seed call encodes one value with SaveFile under its own name in the directory, and main
// makes those calls one after another once the directory exists. A failed save is reported on
// stderr and counted here rather than ending the run, so the remaining files are still tried. main
// turns the count into the exit code at the end.
int failures = 0;

// T is deduced from the value, so the argument's type alone decides which kind of file is written.
template <class T>
void Seed(const std::string& dir, const std::string& name, const T& value) {
  auto st = SaveFile(kavo::PosixFileSystem(), kavo::JoinPath(dir, name), value);
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), st.error().text.c_str());
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // One argument means argc is 2. Wrong usage exits with 2, apart from the 1 given for a directory
  // or file that could not be written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Must come before the first Seed. Without the directory no save could succeed, so this failure
  // ends the run at once.
  if (auto st = kavo::CreateDirectories(kavo::PosixFileSystem(), dir); !st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    return 1;
  }

  Seed(dir, "balances_empty", Balances{});
  // The zero balance is an entry of its own, and 1u << 20 is 1048576, well above the other two
  // amounts.
  Seed(dir, "balances", Balances{{"node-A", 5}, {"node-B", 0}, {"x", 1u << 20}});

  TestBlock genesis;
  genesis.Index = 1;
  genesis.PrevHash = "genesis";
  genesis.Timestamp = 1700000000;
  genesis.Hash = std::string(64, 'a');
  Seed(dir, "block_empty", genesis);
  // A copy, so PrevHash, Timestamp and Hash stay those of genesis, and only the number, nonce and
  // transactions differ.
  TestBlock block = genesis;
  block.Index = 2;
  block.Nonce = 3;
  // One transaction with every field set, one with an empty receiver and zero counts, and one left
  // at its defaults. The last is still a real object, not a null pointer.
  block.Txns = {
      std::make_shared<TestTransaction>(
          TestTransaction{"TRANSFER", "alice", "bob", 12.5, 1, 21000, "sig"}),
      std::make_shared<TestTransaction>(TestTransaction{"STAKE", "carol", "", 100, 0, 0, ""}),
      std::make_shared<TestTransaction>()};
  Seed(dir, "block_txns", block);

  Seed(dir, "stakes_empty", Stakes{});
  Seed(dir, "stakes",
       Stakes{{"node-A",
               std::make_shared<TestStakeEntry>(TestStakeEntry{150, 1700000000, 3600, true})},
              {"node-B", std::make_shared<TestStakeEntry>(TestStakeEntry{20, -1, 0, false})}});

  Seed(dir, "proposals_empty", TestProposalStore{});
  TestProposalStore store;
  // One past the highest key stored below, which is 2.
  store.nextID = 3;
  store.proposals[1] =
      std::make_shared<TestProposal>(TestProposal{1,
                                                  "Aumentar recompensa",
                                                  "texto",
                                                  "PARAM_CHANGE",
                                                  "alice",
                                                  1700000000,
                                                  86400,
                                                  {{"alice", true}, {"bob", false}},
                                                  false,
                                                  false});
  store.proposals[2] = std::make_shared<TestProposal>(
      TestProposal{2, "t", "", "GENERIC", "bob", 1, 1, {}, true, true});
  Seed(dir, "proposals", store);

  // The same kinds again, now with later type numbers.
  Seed(dir, "balances_late", Balances{{"late", std::numeric_limits<uint64_t>::max()}});
  return failures == 0 ? 0 : 1;
}
