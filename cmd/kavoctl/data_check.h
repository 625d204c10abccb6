#ifndef KAVO_CMD_KAVOCTL_DATA_CHECK_H_
#define KAVO_CMD_KAVOCTL_DATA_CHECK_H_

// `data check`: what the node would make of a data directory and a block
// directory at start-up, found with the node's own loaders (so the texts are
// the reader's own) and without starting it. A bad stakes or proposals file
// stops the node; a bad balances file is ignored; an unreadable block file is
// skipped. The check runs with the rights of the account the node runs as,
// so a file only root can read is reported as the node will meet it.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace kavo::ctl {

struct FileVerdict {
  enum class Outcome {
    kLoads,     // read as the node reads it
    kMissing,   // absent: the node starts with that store empty
    kIgnored,   // unreadable balances: the node starts with what was read before the fault
    kSkipped,   // unreadable block file: left out of every lookup
    kFatal,     // the node would end at start-up with exit status 1
    kReadOnly,  // a directory the node cannot write: it starts, but its saves there fail
  };
  std::string path;
  Outcome outcome = Outcome::kLoads;
  std::string detail;  // what was read, or the reader's error text
  std::string effect;  // what the node does, e.g. its fatal log line
};

struct CheckReport {
  // A data directory the node cannot write, stakes, balances, proposals,
  // then a block directory it cannot write and the blocks by name.
  std::vector<FileVerdict> files;
  bool nodeWouldStart = true;
  std::string checkedAs;  // whose rights the check used, e.g. "kavo (uid 998)"; "" unsaid
};

// Checks "<dataDir>/staking.db", "<dataDir>/state.gob",
// "<dataDir>/proposals.db" in the order start-up loads them, then every
// "block_*.gob" of `blockDir` in the block store's order, with the
// caller's rights.
CheckReport CheckData(const std::string& dataDir, const std::string& blockDir);

// The account whose rights a check uses.
struct NodeAccount {
  std::string name;  // the login name, or "uid N" for an owner without one
  uid_t uid = 0;
  gid_t gid = 0;
  bool named = false;  // in the user database: its supplementary groups count too

  std::string Shown() const;  // "kavo (uid 998)", or "uid 4242"
};

// The account called `name` in the user database; with an empty `name`,
// the owner of `dataDir` (of its nearest existing parent while it does not
// exist), as the packaged node runs as the user that owns its files. Fails
// with kInvalidInput "unknown user \"NAME\"".
Result<NodeAccount> FindNodeAccount(const std::string& name, const std::string& dataDir);

// CheckData with `account`'s rights and groups. For another account than
// the caller's the check runs in a child process that takes on the
// account's ids, which only root may: anyone else is refused with
// kInvalidInput "checking as NAME needs root: run as root or as NAME".
Result<CheckReport> CheckDataAs(const NodeAccount& account, const std::string& dataDir,
                                const std::string& blockDir);

// The report as aligned lines, then whose rights it used (when said) and the
// verdict line.
std::string FormatReport(const CheckReport& report);

// The report as one JSON object: {"checked_as":…,"files":[{"path","outcome",
// "detail","effect"}…],"node_would_start":…}, outcome one of "ok",
// "missing", "ignored", "skipped", "fatal", "read-only".
std::string ReportJson(const CheckReport& report);

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_DATA_CHECK_H_
