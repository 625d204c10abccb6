/*
 * Runs the node's own loaders over each data and block file and turns every result into a verdict,
 * then renders the verdicts as text or JSON. CheckData makes the verdicts in a fixed order and
 * lets only fatal ones decide that the node would not start. CheckDataAs calls it directly when
 * the wanted account is already the effective user; otherwise, as root, it forks a child that
 * takes on the account, runs CheckData and sends ReportJson's text through a pipe. The parent
 * rebuilds the report with ParseReportJson, so the JSON keys and kOutcomeNames must suit both
 * sides.
 */
#include "cmd/kavoctl/data_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string_view>

#include "cmd/kavoctl/data_files.h"
#include "dao/proposal_store.h"
#include "fmt/format.h"
#include "platform/files/files.h"
#include "platform/json/json.h"
#include "recordfile/recordfile.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "transactions/block.h"

namespace kavo::ctl {

namespace {

using Outcome = FileVerdict::Outcome;

// Reads the file just to learn whether it is there; only a successful read that reports no file
// gives false. An empty file is present, so it goes on to the loader.
bool Exists(const std::string& path) {
  auto contents = ReadFileIfExists(path);
  // An existing file that cannot be read counts as present: the loader
  // then reports why.
  return !contents || contents->has_value();
}

// Zero takes the plural: 0 gives "0 proposals", 1 gives "1 proposal".
std::string Plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The node's fatal line names the file when the reader's text does not
// (a decoding error); an open or read error names it already.
std::string NodeText(const Error& error, const std::string& path) {
  return error.kind == ErrorKind::kCorrupt ? path + ": " + error.text : error.text;
}

// A verdict for a directory the node must write (its saves create a
// temporary file there and rename it), or nullopt when it can, or when it
// does not exist yet (the node creates it).
std::optional<FileVerdict> CheckWritable(const std::string& dir, std::string_view effect) {
  struct stat st {};
  // Any failed stat, and a path that is not a directory, also give no verdict here.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // Creating or renaming an entry needs both write and search permission on the directory.
  // AT_EACCESS tests the effective ids, which file operations use, instead of the real ones.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  FileVerdict v;
  v.path = dir;
  v.outcome = Outcome::kReadOnly;
  v.detail = "not writable: " + ErrnoText(errno);
  v.effect = std::string(effect);
  return v;
}

// Absence is settled before loading, because a missing file is harmless while any load failure is
// fatal.
FileVerdict CheckStakes(const std::string& path) {
  FileVerdict v;
  v.path = path;
  if (!Exists(path)) {
    v.outcome = Outcome::kMissing;
    v.effect = "the node starts with no stakes";
    return v;
  }
  staking::StakingStore store;
  if (auto st = store.LoadFromDisk(path); !st) {
    v.outcome = Outcome::kFatal;
    v.detail = st.error().text;
    // This must match the node's start-up error to the letter: the tests compare it with what
    // node::Node::Start returns.
    v.effect = "the node stops: Erro ao carregar stakes: " + NodeText(st.error(), path);
    return v;
  }
  auto stakes = store.Snapshot();
  std::size_t locked = 0;
  for (const auto& [address, entry] : stakes) locked += entry.Locked ? 1 : 0;
  // The outcome keeps its default, kLoads. Two entries with one locked give "2 stakes, 1 locked".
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
  state::State state;
  if (auto st = state.LoadFromDisk(path); !st) {
    v.outcome = Outcome::kIgnored;
    v.detail = st.error().text;
    // Counts what the failed load left in `state`: with two entries and the second damaged, this
    // says "1 balance".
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
  dao::ProposalStore store;
  if (auto st = store.LoadFromDisk(path); !st) {
    v.outcome = Outcome::kFatal;
    v.detail = st.error().text;
    v.effect = "the node stops: Erro ao carregar propostas DAO: " + NodeText(st.error(), path);
    return v;
  }
  dao::ProposalStoreFile file;
  // The verdict is already decided by the store, so a failure of this second read only leaves the
  // detail empty.
  if (auto loaded = recordfile::LoadFile(path, file); loaded) {
    v.detail = Plural(file.proposals.size(), "proposal", "proposals") +
               fmt::format(", next ID {}", file.nextID);
  }
  return v;
}

// The names the block store reads: "block_*.gob", in bytewise order;
// nullopt when the directory does not exist.
std::optional<std::vector<std::string>> BlockFileNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::nullopt;
    return names;  // unreadable: the block store sees no blocks either
  }
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // Ten is the prefix's 6 characters plus the suffix's 4, so "block_.gob" is the shortest name
    // accepted.
    if (name.size() >= 10 && name.starts_with("block_") && name.ends_with(".gob"))
      names.emplace_back(name);
  }
  closedir(d);
  // readdir promises no order. Bytewise order is not numeric: "block_10.gob" comes before
  // "block_2.gob".
  std::sort(names.begin(), names.end());
  return names;
}

FileVerdict CheckBlock(const std::string& path) {
  FileVerdict v;
  v.path = path;
  transactions::Block block;
  auto loaded = recordfile::LoadFile(path, block);
  // LoadFile has two ways to fall short: an error, or a successful result holding false when there
  // is no file, as when a listed name has since been removed. The second carries no error text, so
  // it is composed below.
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

// Words for the text report. Three outcomes share "bad", and capitals mark the one that stops the
// node, so these words cannot be mapped back to an outcome; OutcomeName serves for that.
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
    case Outcome::kReadOnly:
      return "bad";
  }
  return "?";
}

// Read in both directions, by OutcomeName and by ParseReportJson, so each name must be unique. A
// new outcome needs a row here: without one it is written as "?", which the parser rejects.
constexpr std::array<std::pair<Outcome, std::string_view>, 6> kOutcomeNames{{
    {Outcome::kLoads, "ok"},
    {Outcome::kMissing, "missing"},
    {Outcome::kIgnored, "ignored"},
    {Outcome::kSkipped, "skipped"},
    {Outcome::kFatal, "fatal"},
    {Outcome::kReadOnly, "read-only"},
}};

std::string_view OutcomeName(Outcome o) {
  for (const auto& [outcome, name] : kOutcomeNames)
    if (outcome == o) return name;
  return "?";
}

// The report back from ReportJson, as the child of CheckDataAs sends it.
Result<CheckReport> ParseReportJson(std::string_view text) {
  auto bad = [] { return Fail(ErrorKind::kIo, "the check as another user sent no report"); };
  // With an error code, malformed or empty text is reported through `ec` instead of an exception.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return bad();
  const auto& o = v.get_object();
  const auto* files = o.if_contains("files");
  const auto* start = o.if_contains("node_would_start");
  const auto* as = o.if_contains("checked_as");
  if (files == nullptr || !files->is_array() || start == nullptr || !start->is_bool() ||
      as == nullptr || !as->is_string())
    return bad();
  CheckReport report;
  report.nodeWouldStart = start->get_bool();
  report.checkedAs = std::string(as->get_string());
  for (const auto& f : files->get_array()) {
    if (!f.is_object()) return bad();
    FileVerdict verdict;
    std::string outcome;
    // Pairs each key with the place its text goes. All four must be present as strings, though
    // they may be empty; one faulty entry rejects the whole report.
    for (auto [key, out] :
         {std::pair{"path", &verdict.path}, std::pair{"outcome", &outcome},
          std::pair{"detail", &verdict.detail}, std::pair{"effect", &verdict.effect}}) {
      const auto* m = f.get_object().if_contains(key);
      if (m == nullptr || !m->is_string()) return bad();
      *out = std::string(m->get_string());
    }
    auto known = std::find_if(kOutcomeNames.begin(), kOutcomeNames.end(),
                              [&](const auto& entry) { return entry.second == outcome; });
    if (known == kOutcomeNames.end()) return bad();
    verdict.outcome = known->first;
    report.files.push_back(std::move(verdict));
  }
  return report;
}

// The owner of `path`, or of its nearest existing parent.
Result<struct stat> OwnerOf(const std::string& path) {
  std::string p = CleanFilePath(path);
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return st;
    // Only ENOENT moves on to the parent; other errors, such as a refused search, end the climb.
    // "/" and "." have no parent to try, so stopping there keeps the loop finite.
    if (errno != ENOENT || p == "/" || p == ".")
      return Fail(ErrorKind::kIo, "stat " + p + ": " + ErrnoText(errno));
    const std::size_t slash = p.rfind('/');
    // "/srv/data" leads to "/srv" and then "/"; a relative "data" leads to ".".
    p = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  }
}

// Takes on `account`'s groups and ids; false when the system refuses.
bool BecomeAccount(const NodeAccount& account) {
  // Replaces root's supplementary groups, which would otherwise stay with the process and widen
  // what it can read. An account without a name gets its single gid.
  const bool groups = account.named ? ::initgroups(account.name.c_str(), account.gid) == 0
                                    : ::setgroups(1, &account.gid) == 0;
  // The uid goes last: once root is given up, the process may no longer change its groups or gid.
  // Called as root, setuid sets the real, effective and saved ids, so there is no way back.
  return groups && ::setgid(account.gid) == 0 && ::setuid(account.uid) == 0;
}

// Reads `fd` to its end, at most `limit` bytes.
std::optional<std::string> ReadPipe(int fd, std::size_t limit) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of file comes only when every copy of the write end is closed, the caller's own
    // included.
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    // Tested after appending, so the text can pass the limit by up to one buffer before it is
    // refused.
    if (text.size() > limit) return std::nullopt;
  }
}

}  // namespace

CheckReport CheckData(const std::string& dataDir, const std::string& blockDir) {
  CheckReport report;
  // An unwritable directory adds a verdict ahead of its files' own, which are still checked.
  if (auto v = CheckWritable(dataDir, "the node starts, but every save of its stores fails")) {
    report.files.push_back(std::move(*v));
  }
  report.files.push_back(CheckStakes(JoinPath(dataDir, kStakesFile)));
  report.files.push_back(CheckBalances(JoinPath(dataDir, kBalancesFile)));
  report.files.push_back(CheckProposals(JoinPath(dataDir, kProposalsFile)));
  if (auto v =
          CheckWritable(blockDir, "the node starts, but cannot save the blocks it finalises")) {
    report.files.push_back(std::move(*v));
  }
  // An empty list means the directory is there but gave no block names, and adds nothing; nullopt
  // means it is absent and gets a verdict of its own.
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
    // The first pass found the longest path, so the outcome words line up; 7 is the length of
    // "missing", the longest of them.
    out += fmt::format("{:<{}}  {:<7}  ", f.path, width, OutcomeWord(f.outcome));
    out += f.detail;
    if (!f.detail.empty() && !f.effect.empty()) out += " — ";
    out += f.effect;
    out += "\n";
  }
  // CheckData leaves this empty; CheckDataAs fills it in.
  if (!report.checkedAs.empty()) out += "checked as " + report.checkedAs + "\n";
  out += report.nodeWouldStart ? "the node would start\n" : "the node would refuse to start\n";
  return out;
}

std::string ReportJson(const CheckReport& report) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("checked_as");
  w.String(report.checkedAs);
  w.Key("files");
  w.BeginArray();
  for (const auto& f : report.files) {
    w.BeginObject();
    w.Key("path");
    w.String(f.path);
    w.Key("outcome");
    // Uses the distinct names, not the words of the text report, so that the parent process can
    // recover the exact outcome.
    w.String(OutcomeName(f.outcome));
    w.Key("detail");
    w.String(f.detail);
    w.Key("effect");
    w.String(f.effect);
    w.EndObject();
  }
  w.EndArray();
  w.Key("node_would_start");
  w.Bool(report.nodeWouldStart);
  w.EndObject();
  return out;
}

std::string NodeAccount::Shown() const {
  return named ? fmt::format("{} (uid {})", name, uid) : name;
}

Result<NodeAccount> FindNodeAccount(const std::string& name, const std::string& dataDir) {
  NodeAccount account;
  if (!name.empty()) {
    const passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) return Fail(ErrorKind::kInvalidInput, "unknown user \"" + name + "\"");
    // The entry belongs to the C library and a later lookup may overwrite it, so its fields are
    // copied at once.
    return NodeAccount{.name = name, .uid = pw->pw_uid, .gid = pw->pw_gid, .named = true};
  }
  auto owner = OwnerOf(dataDir);
  if (!owner) return Fail(owner.error());
  // The gid comes from the user's entry, not from the directory's group.
  if (const passwd* pw = ::getpwuid(owner->st_uid); pw != nullptr) {
    return NodeAccount{.name = pw->pw_name, .uid = pw->pw_uid, .gid = pw->pw_gid, .named = true};
  }
  // An owner the user database does not know has no groups but the file's.
  return NodeAccount{.name = fmt::format("uid {}", owner->st_uid),
                     .uid = owner->st_uid,
                     .gid = owner->st_gid,
                     .named = false};
}

Result<CheckReport> CheckDataAs(const NodeAccount& account, const std::string& dataDir,
                                const std::string& blockDir) {
  // No change of ids is needed here, so this also works without root.
  if (account.uid == ::geteuid()) {
    CheckReport report = CheckData(dataDir, blockDir);
    report.checkedAs = account.Shown();
    return report;
  }
  if (::geteuid() != 0) {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("checking as {} needs root: run as root or as {}", account.Shown(),
                            account.name));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrorKind::kIo, "pipe: " + ErrnoText(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(ErrorKind::kIo, "fork: " + ErrnoText(err));
  }
  if (pid == 0) {
    // The child holds nothing of the parent's but this pipe; it ends with
    // _exit so that nothing the parent buffered is written twice.
    ::close(fds[0]);
    // Status 2 is kept for this refusal, so the parent can tell it from a failed write, which
    // exits with 1.
    if (!BecomeAccount(account)) ::_exit(2);
    CheckReport report = CheckData(dataDir, blockDir);
    report.checkedAs = account.Shown();
    const std::string text = ReportJson(report);
    // A pipe may take only part of the text at a time, so each pass goes on from `done`.
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads before waiting: a report larger than the pipe's buffer would block the child in write
  // while the parent waited for it to exit. The limit is 256 MiB.
  auto text = ReadPipe(fds[0], std::size_t{256} << 20);
  ::close(fds[0]);
  int status = 0;
  // With the read end closed, a child still writing after ReadPipe gave up fails instead of
  // blocking, so this wait can end.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the text, since a child that was refused the ids leaves an empty text, not a
  // read error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
    return Fail(ErrorKind::kIo, "cannot take on the rights of " + account.Shown());
  // A child killed by a signal has no exit status and counts as unfinished, even if some text
  // arrived.
  if (!text || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail(ErrorKind::kIo, "the check as " + account.Shown() + " did not finish");
  return ParseReportJson(*text);
}

}  // namespace kavo::ctl
