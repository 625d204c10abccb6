#ifndef KAVO_CMD_KAVOCTL_DATA_CHECK_H_
#define KAVO_CMD_KAVOCTL_DATA_CHECK_H_

// `data check`: what the node would make of a data directory and a block
// directory at start-up, found with the node's own loaders (so the texts are
// the reader's own) and without starting it. A bad stakes or proposals file
// stops the node; a bad balances file is ignored; an unreadable block file is
// skipped.

#include <string>
#include <vector>

namespace kavo::ctl {

struct FileVerdict {
  enum class Outcome {
    kLoads,    // read as the node reads it
    kMissing,  // absent: the node starts with that store empty
    kIgnored,  // unreadable balances: the node starts with what was read before the fault
    kSkipped,  // unreadable block file: left out of every lookup
    kFatal,    // the node would end at start-up with exit status 1
  };
  std::string path;
  Outcome outcome = Outcome::kLoads;
  std::string detail;  // what was read, or the reader's error text
  std::string effect;  // what the node does, e.g. its fatal log line
};

struct CheckReport {
  std::vector<FileVerdict> files;  // stakes, balances, proposals, then blocks by name
  bool nodeWouldStart = true;
};

// Checks "<dataDir>/staking.db", "<dataDir>/state.gob",
// "<dataDir>/proposals.db" in the order start-up loads them, then every
// "block_*.gob" of `blockDir` in the block store's order.
CheckReport CheckData(const std::string& dataDir, const std::string& blockDir);

// The report as aligned lines, ending with the verdict line.
std::string FormatReport(const CheckReport& report);

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_DATA_CHECK_H_
