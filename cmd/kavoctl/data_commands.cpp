/*
 * Registers the init and data commands of kavoctl and holds the handlers behind them. AddInit and
 * AddData bind options to a shared argument struct and pass it with a handler to OnParsed. A
 * handler turns the option text into a plan or a kind and a path, calls the library function that
 * does the work, and maps its error to an exit status. Init forks into two targets: a local data
 * directory, or the log of an etcd cluster. The handlers that write local files ask
 * RefuseWhileLocked before they write, whereas dump and check do not ask.
 */
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cluster/etcd_client.h"
#include "cmd/kavoctl/commands.h"
#include "cmd/kavoctl/data_check.h"
#include "cmd/kavoctl/data_files.h"
#include "cmd/kavoctl/init.h"
#include "cmd/kavoctl/units.h"
#include "fmt/format.h"
#include "platform/files/directory_lock.h"
#include "platform/files/files.h"

namespace kavo::ctl::commands {

namespace {

// Refuses, saying why, while a node holds the lock of `dir`: the node's next
// save would overwrite what is written now, or keep a file it no longer
// has. nullopt when the write may go ahead.
std::optional<int> RefuseWhileLocked(Context& c, const std::string& dir, bool force) {
  // Force skips the look-up itself, so a lock whose state cannot be read does not stop the write
  // either.
  if (force) return std::nullopt;
  auto holder = LockHolder(dir);
  // A failed look-up counts as a refusal, since a running node cannot be ruled out.
  if (!holder) {
    return c.Say(kExitRefused, fmt::format("cannot tell whether a node uses {}: {} (--force "
                                           "writes anyway)",
                                           dir, holder.error().text));
  }
  // The outer layer says whether the look-up worked, the inner one whether somebody holds the
  // lock; an empty inner value means the directory is free.
  if (!*holder) return std::nullopt;
  // A holder may be known without a usable pid: 4711 gives "kavod (pid 4711)", while 0 gives "a
  // node".
  const std::string who = **holder > 0 ? fmt::format("kavod (pid {})", **holder) : "a node";
  return c.Say(kExitRefused,
               fmt::format("{} is in use by {}: stop the node first, or give --force", dir, who));
}

// Option values as typed. The lock stays text so that the help can show its default, and Init
// parses it. A non-empty cluster selects the etcd log instead of dataDir.
struct InitArgs {
  std::string dataDir = "data";
  std::vector<std::string> validators;
  std::vector<std::string> balances;
  std::string lock = FormatDuration(kDefaultInitLock);
  bool force = false;
  std::string cluster;  // etcd client URLs: seed that cluster's log instead
  std::string clusterName = "kavo";
  cluster::TlsFiles clusterTls;
  std::string clusterUser;
  std::string clusterPasswordFile;
};

// Seeds a cluster's log from a finished plan. The option checks come before InitCluster, so a
// missing password option or a bad TLS file ends in kExitUsage with no genesis put.
int InitLog(Context& c, const InitArgs& a, const InitPlan& plan) {
  ClusterTarget target;
  // Dereferenced without a test: this relies on ClusterUrlsCheck having accepted the same text
  // while the options were parsed.
  target.endpoints = *cluster::ParseEndpoints(a.cluster);
  target.name = a.clusterName;
  auto timeout = ParseDuration(c.global.timeout);
  // Zero, negative and unreadable timeouts fall back to 10 seconds; a parsed value of 30 stays 30.
  target.client.requestTimeout = std::chrono::seconds(timeout && *timeout > 0 ? *timeout : 10);
  target.client.tls = a.clusterTls;
  // One TLS endpoint is enough to have the files checked. With plain endpoints alone they are
  // passed on without this check.
  if (target.endpoints.end() != std::find_if(target.endpoints.begin(), target.endpoints.end(),
                                             [](const cluster::Endpoint& e) { return e.tls; })) {
    if (auto loaded = cluster::CheckTlsFiles(a.clusterTls); !loaded)
      return c.Say(kExitUsage, "cluster TLS: " + loaded.error().text);
  }
  // The two tests differ exactly when one option is given without the other; both or neither
  // passes.
  if (a.clusterUser.empty() != a.clusterPasswordFile.empty())
    return c.Say(kExitUsage, "--cluster-user and --cluster-password-file go together");
  if (!a.clusterUser.empty()) {
    auto password = cluster::ReadSecretFile(a.clusterPasswordFile);
    if (!password) return c.Say(kExitUsage, "--cluster-password-file: " + password.error().text);
    target.client.user = a.clusterUser;
    target.client.password = std::move(*password);
  }
  // An I/O error means that no member answered and gets its own exit status, so scripts can tell
  // it from a refusal such as a log that already has its genesis.
  if (auto st = InitCluster(plan, target); !st) {
    const Error& e = st.error();
    return c.Say(e.kind == ErrorKind::kIo ? kExitUnreachable : kExitRefused, e.text);
  }
  c.out << fmt::format("put the genesis of cluster {} in its log: {} balance(s), {} validator(s)\n",
                       a.clusterName, plan.balances.size(), plan.validators.size());
  return kExitOk;
}

// Builds one plan for both targets and rejects repeated names before anything is written. After
// that, cluster mode leaves through InitLog, and directory mode goes through the lock check to
// InitDataDir.
int Init(Context& c, const InitArgs& a) {
  InitPlan plan;
  plan.dataDir = a.dataDir;
  // DurationCheck covers a value the user gives. The default comes from FormatDuration, so that
  // function's output must stay readable by ParseDuration.
  plan.lockSeconds = *ParseDuration(a.lock);
  plan.force = a.force;
  // One clock reading serves the plan and the end time printed below, so the two agree.
  plan.now = static_cast<int64_t>(std::time(nullptr));
  for (const auto& v : a.validators) {
    auto [id, amount] = *ParseAssignment(v);
    // The map keeps the first entry and reports the second as not inserted. Without this test,
    // node-A=1000 followed by node-A=2000 would silently keep 1000.
    if (!plan.validators.emplace(id, amount).second)
      return c.Say(kExitUsage, "validator " + id + " is given twice");
  }
  for (const auto& b : a.balances) {
    auto [addr, amount] = *ParseAssignment(b);
    if (!plan.balances.emplace(addr, amount).second)
      return c.Say(kExitUsage, "balance of " + addr + " is given twice");
  }
  // Cluster mode branches off before the lock check because it writes nothing to the local data
  // directory.
  if (!a.cluster.empty()) return InitLog(c, a, plan);
  if (auto refused = RefuseWhileLocked(c, plan.dataDir, a.force)) return *refused;
  if (auto st = InitDataDir(plan); !st) return c.Say(kExitRefused, st.error().text);
  int64_t until = 0;
  // The built-in returns true when the sum does not fit in 64 bits, and the wrapped value is then
  // not printed. A start of 1000 with a lock of 3600 gives 4600; a sum past the largest int64_t
  // prints "never".
  const bool never = __builtin_add_overflow(plan.now, plan.lockSeconds, &until);
  c.out << fmt::format("wrote {}: {} balance(s)\n", JoinPath(plan.dataDir, kBalancesFile),
                       plan.balances.size());
  c.out << fmt::format("wrote {}: {} validator(s), locked for {} (until {})\n",
                       JoinPath(plan.dataDir, kStakesFile), plan.validators.size(),
                       FormatDuration(plan.lockSeconds), never ? "never" : FormatLocalTime(until));
  return kExitOk;
}

}  // namespace

void AddInit(CLI::App& app, Context& c) {
  // CLI11 stores values through references to these fields during parsing, after this function has
  // returned. The struct must therefore live on the heap and be shared with the handler.
  auto a = std::make_shared<InitArgs>();
  CLI::App* cmd = app.add_subcommand(
      "init", "seed a data directory: balances and the validators' locked stakes (offline)");
  // The option pointer is kept because --cluster names it in its exclusions below.
  CLI::Option* dataDir =
      cmd->add_option("--data-dir", a->dataDir, "the node's data directory")->capture_default_str();
  cmd->add_option("--validator", a->validators, "a validator and its locked stake (repeatable)")
      ->required()
      ->check(AssignmentCheck());
  cmd->add_option("--balance", a->balances, "an address and its balance (repeatable)")
      ->check(AssignmentCheck());
  cmd->add_option("--lock", a->lock, "how long the validators' stakes stay locked")
      ->check(DurationCheck())
      ->capture_default_str();
  CLI::Option* force = cmd->add_flag(
      "--force", a->force, "replace data files that already exist, even while a node runs on them");
  // CLI11 refuses the command line when --cluster comes with --data-dir or --force, so Init need
  // not decide which one wins. Both options must be added before this one for their pointers to
  // exist.
  cmd->add_option("--cluster", a->cluster,
                  "put the genesis as the first entry of the log these etcd members keep, "
                  "instead of writing a data directory")
      ->check(ClusterUrlsCheck())
      ->excludes(dataDir)
      ->excludes(force);
  cmd->add_option("--cluster-name", a->clusterName, "the ledger's name in etcd")
      ->check(ClusterNameCheck())
      ->capture_default_str();
  // ExistingFile tests no more than that the path names a file. What the TLS files hold is looked
  // at by CheckTlsFiles in InitLog.
  cmd->add_option("--cluster-ca", a->clusterTls.caFile,
                  "the CA (PEM) of https:// members (default: the system's)")
      ->check(CLI::ExistingFile);
  cmd->add_option("--cluster-cert", a->clusterTls.certFile,
                  "a client certificate (PEM) for members that ask for one")
      ->check(CLI::ExistingFile);
  cmd->add_option("--cluster-key", a->clusterTls.keyFile, "the private key (PEM) of --cluster-cert")
      ->check(CLI::ExistingFile);
  cmd->add_option("--cluster-user", a->clusterUser, "the etcd user to authenticate as");
  cmd->add_option("--cluster-password-file", a->clusterPasswordFile,
                  "the first line of FILE is the password of --cluster-user")
      ->check(CLI::ExistingFile);
  // The minimum stake is put in from its constant, so the help text follows when the constant
  // changes.
  cmd->footer(
      "Refuses, changing nothing, when a data file already exists or a node runs on the\n"
      "directory (unless --force), or when a validator's stake is below the node's minimum (" +
      std::to_string(kNodeMinStake) +
      ").\nWhat it creates takes the owner of the directory it lands in, mode 0640. The node\n"
      "whose id is a validator here finalises blocks when\n"
      "the validators it reaches hold more than two thirds of the stake.\n"
      "With --cluster it writes no file: the balances and stakes become the first entry of the\n"
      "cluster's log, which every replica applies. A log that has its genesis already is left\n"
      "as it is (exit 1); no member reachable: exit 3.\n"
      "Examples:\n"
      "  kavoctl init --data-dir /var/lib/kavo/data --validator node-A=1000 --balance alice=250\n"
      "  kavoctl init --cluster http://10.0.0.1:2379,http://10.0.0.2:2379 --validator "
      "node-A=1000");
  OnParsed(cmd, c, a, &Init);
}

namespace {

struct DumpArgs {
  std::string path, kind;
};
// The text is complete before it is printed, so a file that fails to decode puts nothing on the
// output. An empty kind leaves the optional unset, which makes DumpDataFile detect it.
int DataDump(Context& c, const DumpArgs& a) {
  std::optional<DataKind> kind;
  if (!a.kind.empty()) kind = ParseKind(a.kind);
  auto text = DumpDataFile(a.path, kind);
  if (!text) return c.Say(kExitRefused, text.error().text);
  c.out << *text;
  return kExitOk;
}

struct WriteArgs {
  std::string kind, path;
  bool force = false;
};
// Tests the lock before reading standard input, so a refused command does not wait for or consume
// the JSON.
int DataWrite(Context& c, const WriteArgs& a) {
  // The lock belongs to the directory, not to the file. For data/staking.db this gives "data"; a
  // bare staking.db gives an empty parent, which the next line turns into ".".
  const std::string dir = std::filesystem::path(a.path).parent_path().string();
  if (auto refused = RefuseWhileLocked(c, dir.empty() ? "." : dir, a.force)) return *refused;
  auto input = ReadAll(c.in);
  if (!input) return c.Say(kExitRefused, input.error().text);
  if (auto st = WriteDataFile(*ParseKind(a.kind), *input, a.path); !st)
    return c.Say(kExitRefused, st.error().text);
  return kExitOk;
}

struct CheckArgs {
  std::string dir = "data", blocks = "/tmp/kavo-data", asUser;
};
// Finds the account first and then runs the check with that account's rights. The exit status
// follows the report's verdict on whether the node would start, not the mere fact that a report
// was made.
int DataCheck(Context& c, const CheckArgs& a) {
  auto account = FindNodeAccount(a.asUser, a.dir);
  // The same failure counts as a usage error when the user named the account, and as a refusal
  // when it had to be derived from the directory.
  if (!account) return c.Say(a.asUser.empty() ? kExitRefused : kExitUsage, account.error().text);
  auto report = CheckDataAs(*account, a.dir, a.blocks);
  if (!report) {
    return c.Say(report.error().kind == ErrorKind::kInvalidInput ? kExitUsage : kExitRefused,
                 report.error().text);
  }
  // The JSON form gets its line feed here, while the plain report is printed as FormatReport
  // returns it.
  c.out << (c.global.json ? ReportJson(*report) + "\n" : FormatReport(*report));
  return report->nodeWouldStart ? kExitOk : kExitRefused;
}

}  // namespace

void AddData(CLI::App& app, Context& c) {
  CLI::App* data = app.add_subcommand("data", "read, write and check data files (offline)");
  // Exactly one subcommand has to follow, so a bare "data" is an error instead of a command that
  // does nothing.
  data->require_subcommand(1);
  data->footer("Example:\n  kavoctl data dump data/staking.db");

  auto d = std::make_shared<DumpArgs>();
  CLI::App* dump = data->add_subcommand("dump", "print a data or block file as one line of JSON");
  dump->add_option("PATH", d->path, "the file")->required();
  dump->add_option("--kind", d->kind, "balances, stakes, proposals or block (default: recognised)")
      ->check(KindCheck());
  dump->footer("Example:\n  kavoctl data dump /tmp/kavo-data/block_1.gob");
  OnParsed(dump, c, d, &DataDump);

  // Every subcommand has an argument struct of its own, so the defaults and values of one cannot
  // leak into another.
  auto w = std::make_shared<WriteArgs>();
  CLI::App* write = data->add_subcommand(
      "write", "write a data or block file from JSON on standard input, as the node saves it");
  write->add_option("KIND", w->kind, "balances, stakes, proposals or block")
      ->required()
      ->check(KindCheck());
  write->add_option("PATH", w->path, "the file to replace")->required();
  write->add_flag("--force", w->force, "write even while a node holds the directory's lock");
  write->footer(
      "The JSON is the form `data dump` prints, checked strictly: unknown or missing members,\n"
      "repeated keys and numbers that do not fit are refused and the file is left untouched.\n"
      "What it creates takes the owner of the directory it lands in, mode 0640. Refuses while\n"
      "a node runs on that directory (unless --force).\n"
      "Example:\n"
      "  echo '{\"node-A\":{\"Amount\":1000,\"StartTime\":1797815393,\"Duration\":3600,"
      "\"Locked\":true}}' \\\n"
      "    | kavoctl data write stakes data/staking.db");
  OnParsed(write, c, w, &DataWrite);

  auto k = std::make_shared<CheckArgs>();
  CLI::App* check =
      data->add_subcommand("check", "say whether the node would start on these files, and why");
  check->add_option("DIR", k->dir, "the data directory")->capture_default_str();
  check->add_option("--blocks", k->blocks, "the block directory")->capture_default_str();
  check->add_option("--as-user", k->asUser,
                    "check with this user's rights (default: the data directory's owner)");
  check->footer(
      "Reads every file with the rights of the user the node runs as (checking as another user\n"
      "takes root), so a file that user cannot read is reported as the node will meet it.\n"
      "With --json, one JSON object. Exit status 1 when the node would refuse to start (a bad\n"
      "or unreadable stakes or proposals file).\n"
      "Example:\n  kavoctl data check /var/lib/kavo/data --blocks /var/lib/kavo/blocks --as-user "
      "kavo");
  OnParsed(check, c, k, &DataCheck);
}

}  // namespace kavo::ctl::commands
