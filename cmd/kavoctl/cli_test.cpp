// The command line's contract, run in-process: exit statuses, where the
// messages go, help with an example on every command, and the data
// commands' use of standard input and output.

#include "cmd/kavoctl/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include "cmd/kavoctl/init.h"
#include "platform/files/directory_lock.h"
#include "platform/files/files.h"
#include "platform/files/testing/scratch_dir.h"
#include "recordfile/recordfile.h"

namespace kavo::ctl {
namespace {

// The default of -1 is none of the exit statuses in cli.h, so an Outcome that was never filled in
// cannot pass for a success or for an expected failure.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs one command in-process, with `input` as its standard input, and captures the status and
// both streams. The prompt stays at its default, PromptOnTerminal, so a test that has to see or
// answer a password question calls CompletePassword or RunKavoctl itself.
Outcome Kavoctl(std::vector<std::string> args, const std::string& input = "") {
  std::vector<const char*> argv{"kavoctl"};
  // argv only borrows the characters of `args`, so `args` must stay alive and unchanged until
  // RunKavoctl returns. The "kavoctl" placed first is the program name, as a shell would pass it.
  for (const auto& a : args) argv.push_back(a.c_str());
  std::istringstream in(input);
  std::ostringstream out, err;
  Outcome r;
  r.status = RunKavoctl(static_cast<int>(argv.size()), argv.data(), in, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Several rows use commands that would otherwise contact a node, such as `status`. Expecting
// status 2 rather than 3 pins that a bad argument ends the run before any connection is tried.
TEST(CliTest, UsageErrorsExitTwoWithTheMessageAndTheCommandsHelp) {
  const struct {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  } cases[] = {
      {{}, "A subcommand is required", "Usage: kavoctl [OPTIONS] SUBCOMMAND"},
      {{"nonsense"}, "A subcommand is required", "Usage: kavoctl"},
      {{"stake", "add", "alice", "-5", "1h"}, "", "Usage: kavoctl stake add"},
      {{"stake", "add", "alice", "5", "1y"}, "invalid duration \"1y\"", "Usage: kavoctl stake add"},
      {{"tx", "send", "--from", "a", "--to", "b"}, "--value is required", "Usage: kavoctl tx send"},
      {{"tx", "send", "--from", "a", "--to", "b", "--value", "x"},
       "--value",
       "Usage: kavoctl tx send"},
      {{"proposal", "vote", "1", "--address", "a"},
       "--yes or --no",
       "Usage: kavoctl proposal vote"},
      {{"proposal", "vote", "1", "--address", "a", "--yes", "--no"},
       "excludes",
       "Usage: kavoctl proposal vote"},
      {{"account"}, "ADDR is required", "Usage: kavoctl account"},
      {{"data", "write", "genesis", "x"}, "unknown kind \"genesis\"", "Usage: kavoctl data write"},
      {{"--node", "ftp://x", "status"},
       "only http:// (the node) and https:// (its front door) are spoken",
       "Usage: kavoctl"},
      {{"--user", ":secret", "status"}, "--user: expected NAME:PASSWORD", "Usage: kavoctl"},
      {{"-o", "yaml", "status"}, "--output: yaml not in {text,json}", "Usage: kavoctl"},
      {{"--cacert", "/no/such/ca.pem", "status"}, "/no/such/ca.pem", "Usage: kavoctl"},
      {{"init"}, "--validator is required", "Usage: kavoctl init"},
      {{"init", "--validator", "node-A"}, "expected ADDRESS=AMOUNT", "Usage: kavoctl init"},
      {{"init", "--validator", "node-A=x"}, "invalid \"node-A=x\"", "Usage: kavoctl init"},
      {{"init", "--validator", "a=100", "--lock", "1y"}, "invalid duration", "Usage: kavoctl init"},
      {{"--metrics", "x", "status"}, "invalid URL \"x\"", "Usage: kavoctl"},
      {{"init", "--validator", "a=100", "--cluster", "etcd:2379"},
       "URL de etcd inválida",
       "Usage: kavoctl init"},
      // --cluster writes no data directory: naming one is a mistake.
      {{"init", "--validator", "a=100", "--cluster", "http://a:1", "--data-dir", "d"},
       "excludes",
       "Usage: kavoctl init"},
      {{"init", "--validator", "a=100", "--cluster", "http://a:1", "--cluster-name", "x/y"},
       "must not contain '/'",
       "Usage: kavoctl init"},
  };
  // The message and the usage line are looked for as substrings, so the rest of the help may
  // change freely. Standard output must stay empty, because a script reading it must not mistake
  // help for data.
  for (const auto& c : cases) {
    Outcome r = Kavoctl(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, kExitUsage) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.usage), std::string::npos) << shown << "\n" << r.err;
  }
}

// A new command needs a row here by hand: the list is not derived from what the Add functions
// register.
TEST(CliTest, EveryCommandHasHelpWithAnExample) {
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"init"},
      {"data"},
      {"data", "dump"},
      {"data", "write"},
      {"data", "check"},
      {"status"},
      {"tx"},
      {"tx", "send"},
      {"tx", "get"},
      {"account"},
      {"account", "txs"},
      {"stake"},
      {"stake", "add"},
      {"stake", "remove"},
      {"stake", "show"},
      {"proposal"},
      {"proposal", "create"},
      {"proposal", "list"},
      {"proposal", "show"},
      {"proposal", "vote"},
      {"block"},
      {"block", "list"},
      {"block", "show"},
      {"mempool"},
      {"completion"},
  };
  // Each row is taken by copy because `--help` is appended to it below, after `shown` has been
  // built from the bare command.
  for (auto args : commands) {
    std::string shown;
    // `shown` ends in a space, so {"tx", "send"} looks for "Usage: kavoctl tx send " and a longer
    // name that merely begins with "send" does not match. The empty row looks for "Usage: kavoctl
    // ".
    for (const auto& a : args) shown += a + " ";
    args.push_back("--help");
    Outcome r = Kavoctl(args);
    EXPECT_EQ(r.status, 0) << shown;
    EXPECT_NE(r.out.find("Usage: kavoctl " + shown), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Example"), std::string::npos) << shown;
  }
  Outcome v = Kavoctl({"--version"});
  EXPECT_EQ(v.status, 0);
  // rfind with position 0 can match only at the very start, which makes it a prefix test: the
  // version line must begin with the program's name.
  EXPECT_EQ(v.out.rfind("kavoctl ", 0), 0u);
}

TEST(CliTest, AClosedPortExitsThreeNamingTheUrlAndTheCause) {
  // Port 1 on loopback: nothing listens there on a test machine.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status"}, {"account", "alice"}, {"tx", "get", "00"}, {"proposal", "list"}}) {
    // The global option goes before the subcommand, and the row's own words are appended after it.
    std::vector<std::string> full = {"--node", "http://127.0.0.1:1"};
    full.insert(full.end(), args.begin(), args.end());
    Outcome r = Kavoctl(full);
    EXPECT_EQ(r.status, kExitUnreachable) << args[0];
    // The whole of standard error is compared, so the failure is exactly one line: no help follows
    // it, unlike a usage error.
    EXPECT_EQ(r.err, "kavoctl: cannot reach http://127.0.0.1:1: connection refused\n");
  }
}

// Ports 1 and 2 both refuse the connection, so the port in the message tells which source was
// used: 2 for the variable, 1 for the option.
TEST(CliTest, TheEnvironmentNamesTheNodeAndTheOptionWins) {
  // The last argument, 1, overwrites a value inherited from the shell that started the tests.
  setenv("KAVOCTL_NODE", "http://127.0.0.1:2", 1);
  EXPECT_EQ(Kavoctl({"account", "a"}).err,
            "kavoctl: cannot reach http://127.0.0.1:2: connection refused\n");
  EXPECT_EQ(Kavoctl({"--node", "http://127.0.0.1:1", "account", "a"}).err,
            "kavoctl: cannot reach http://127.0.0.1:1: connection refused\n");
  // The environment belongs to the whole process, so a variable left set would change the default
  // node of the tests that run after this one.
  unsetenv("KAVOCTL_NODE");
}

// Three situations are run: only the variable is bad, a good option hides a bad variable, and both
// are bad. In the last one the option is blamed, since its value is the one in force.
TEST(CliTest, AVariablesBadValueIsNamedAsTheVariable) {
  setenv("KAVOCTL_NODE", "ftp://x", 1);
  Outcome fromVariable = Kavoctl({"status"});
  Outcome overridden = Kavoctl({"--node", "http://127.0.0.1:1", "account", "a"});
  Outcome bothBad = Kavoctl({"--node=ftp://y", "account", "a"});
  unsetenv("KAVOCTL_NODE");
  EXPECT_EQ(fromVariable.status, kExitUsage);
  // Only the beginning is compared, because the command's help follows the message of a usage
  // error.
  EXPECT_EQ(fromVariable.err.rfind("kavoctl: KAVOCTL_NODE: invalid URL \"ftp://x\"", 0), 0u)
      << fromVariable.err;
  EXPECT_EQ(overridden.err, "kavoctl: cannot reach http://127.0.0.1:1: connection refused\n");
  EXPECT_EQ(bothBad.err.rfind("kavoctl: --node: invalid URL \"ftp://y\"", 0), 0u) << bothBad.err;
}

// Where the password of --user NAME comes from, and that it is asked only
// when it would be sent.
TEST(CliTest, APasswordIsReadFromItsFileOrAskedOnlyWhenSent) {
  kavo::testing::ScratchDir dir;
  const std::string file = dir / "password";
  // The expected result for this file is "writer:s3cret:x". Only the first line counts, its "\r\n"
  // ending is dropped, and the colon inside the password is kept because NAME ends at the first
  // colon.
  ASSERT_TRUE(WriteFileAtomically(PosixFileSystem(), file, "s3cret:x\r\nnot this line\n"));
  // `typed` matters only in the rows "asked" and "no terminal". In the others the prompt must not
  // be called at all, so their value is never used.
  const struct {
    std::string what, node, user, passwordFile;
    bool fromEnvironment;
    std::optional<std::string> typed;  // what the prompt returns, if it is asked
    std::string user_after;            // or the error's text
    std::string error;
  } cases[] = {
      {"from the file", "https://door.example", "writer", file, false, {}, "writer:s3cret:x", ""},
      {"asked", "https://door.example", "writer", "", false, "typed", "writer:typed", ""},
      {"given", "https://door.example", "writer:pw", "", false, {}, "writer:pw", ""},
      {"not sent in clear", "http://127.0.0.1:8080", "writer", "", false, {}, "writer", ""},
      {"the URL's user wins", "https://me:pw@door.example", "writer", "", false, {}, "writer", ""},
      {"no terminal", "https://door.example", "writer", "", false, std::nullopt, "",
       "--user writer has no password, and there is no terminal to ask it on: give "
       "--password-file FILE or --user NAME:PASSWORD"},
      {"missing file",
       "https://door.example",
       "writer",
       dir / "none",
       false,
       {},
       "",
       "--password-file: open " + dir / "none" + ": no such file or directory"},
      {"missing file by variable",
       "https://door.example",
       "writer",
       dir / "none",
       true,
       {},
       "",
       "KAVOCTL_PASSWORD_FILE: open " + dir / "none" + ": no such file or directory"},
      {"twice",
       "https://door.example",
       "writer:pw",
       file,
       false,
       {},
       "",
       "--password-file: --user already carries a password; give it once"},
      {"no user",
       "https://door.example",
       "",
       file,
       false,
       {},
       "",
       "--password-file: give --user NAME too"},
  };
  for (const auto& c : cases) {
    GlobalOptions g;
    g.node = c.node;
    g.user = c.user;
    g.passwordFile = c.passwordFile;
    std::vector<std::string> asked;
    // The row's label decides whether a prompt is expected, so renaming "asked" or "no terminal"
    // in the table changes what is checked.
    const bool expectPrompt = c.what == "asked" || c.what == "no terminal";
    // CompletePassword edits `g` in place: on success "writer" may have become "writer:typed", and
    // NodeClient is later built from that same object.
    auto st = CompletePassword(g, c.fromEnvironment, [&](const std::string& prompt) {
      asked.push_back(prompt);
      // A prompt that should not have been called answers "unexpected", which would also surface
      // in g.user and fail the comparison below.
      return expectPrompt ? c.typed : std::optional<std::string>("unexpected");
    });
    // "no terminal" counts as asked too: the prompt is called once, and its nullopt is what
    // reports that there is no terminal.
    EXPECT_EQ(asked.size(), expectPrompt ? 1u : 0u) << c.what;
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value()) << c.what;
      EXPECT_EQ(st.error().text, c.error);
      // A refused row ends here, since its options are incomplete and there is no client worth
      // building from them.
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.what << ": " << st.error().text;
    EXPECT_EQ(g.user, c.user_after) << c.what;
    if (expectPrompt) {
      EXPECT_EQ(asked[0], "Password for writer at https://door.example: ");
    }
    // The second half checks the effect rather than the text: the credentials the client would
    // really send with the completed options.
    auto client = NodeClient(g);
    ASSERT_TRUE(client.has_value()) << c.what << ": " << client.error().text;
    const auto& sent = client->Options().credentials;
    // Sent only over TLS, and only a complete NAME:PASSWORD (the URL's own
    // user goes instead).
    const bool sends =
        c.node.starts_with("https://") && c.user_after.find(':') != std::string::npos;
    EXPECT_EQ(sent.has_value(), sends) << c.what;
    if (sent) {
      EXPECT_EQ(sent->user + ":" + sent->password, c.user_after) << c.what;
    }
  }
}

// Asking too early would make offline commands such as `data dump` stop for a password they have
// no use for, so the number of prompts is checked along with the status.
TEST(CliTest, OnlyCommandsThatReachTheNodeAskAPassword) {
  const struct {
    std::vector<std::string> command;
    int asked;
    int status;
  } cases[] = {
      {{"data", "dump", "/no/such/file"}, 0, kExitRefused},
      {{"completion", "bash"}, 0, kExitOk},
      {{"account", "alice"}, 1, kExitUnreachable},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"kavoctl", "--node", "https://127.0.0.1:1", "--user", "w"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    // The pointers are collected only once `args` is complete: an insertion can move its strings
    // and leave earlier c_str() results dangling.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::istringstream in;
    std::ostringstream out, err;
    int asked = 0;
    const int status = RunKavoctl(static_cast<int>(argv.size()), argv.data(), in, out, err,
                                  [&](const std::string&) {
                                    ++asked;
                                    return std::optional<std::string>("pw");
                                  });
    EXPECT_EQ(asked, c.asked) << c.command[0];
    // `account` is asked once and still ends as unreachable, so the password is requested before
    // the connection is known to work.
    EXPECT_EQ(status, c.status) << c.command[0] << ": " << err.str();
  }
}

TEST(CliTest, DataWriteReadsStandardInputAndDumpPrintsOneLine) {
  kavo::testing::ScratchDir dir;
  // Nothing here creates the "data" subdirectory, so the write has to create it.
  const std::string path = dir / "data/state.gob";
  Outcome w = Kavoctl({"data", "write", "balances", path}, R"({"alice":250,"bob":7})");
  EXPECT_EQ(w.status, 0) << w.err;
  // A successful write is silent on both streams, which keeps it usable in scripts.
  EXPECT_EQ(w.out + w.err, "");
  Outcome d = Kavoctl({"data", "dump", path});
  EXPECT_EQ(d.status, 0);
  // No --kind is given, so dump finds out by itself that the file holds balances.
  EXPECT_EQ(d.out, "{\"alice\":250,\"bob\":7}\n");

  Outcome bad = Kavoctl({"data", "write", "balances", path}, R"({"alice":-1})");
  EXPECT_EQ(bad.status, kExitRefused);
  EXPECT_EQ(bad.err, "kavoctl: balances: \"alice\": expected an unsigned integer, got -1\n");
  // The refused write must leave the previous file intact: dumping it again prints the same line
  // as before.
  EXPECT_EQ(Kavoctl({"data", "dump", path}).out, d.out);

  // --kind overrides the detection, so a balances file is read as stakes. That must fail with an
  // error naming the file, not print a misread value.
  Outcome forced = Kavoctl({"data", "dump", "--kind", "stakes", path});
  EXPECT_EQ(forced.status, kExitRefused);
  EXPECT_EQ(forced.err.rfind("kavoctl: " + path + ": recordfile: ", 0), 0u) << forced.err;
}

TEST(CliTest, InitWritesBalancesAndLockedStakesTheNodeReads) {
  kavo::testing::ScratchDir dir;
  const std::string data = dir / "srv/data";
  Outcome r = Kavoctl({"init", "--data-dir", data, "--validator", "node-A=1000", "--validator",
                       "node-B=100", "--balance", "alice=250", "--lock", "2h"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Only --balance amounts reach state.gob. The validators' 1000 and 100 are stakes and appear in
  // staking.db alone.
  EXPECT_EQ(Kavoctl({"data", "dump", data + "/state.gob"}).out, "{\"alice\":250}\n");
  const std::string stakes = Kavoctl({"data", "dump", data + "/staking.db"}).out;
  // The key with its quotes and colon is 12 characters long, and the 10 after it are the Unix time
  // in seconds, which has ten digits until the year 2286.
  const std::string start = stakes.substr(stakes.find("\"StartTime\":") + 12, 10);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The start time comes from the clock during the run, so it is compared with a margin of 5
  // seconds and then reused in the exact comparison below.
  EXPECT_LE(std::abs(std::stoll(start) - now), 5) << stakes;
  // Both validators must carry the same start time, and 2h becomes 2 * 3600 = 7200 seconds.
  EXPECT_EQ(stakes, "{\"node-A\":{\"Amount\":1000,\"StartTime\":" + start +
                        ",\"Duration\":7200,\"Locked\":true},\"node-B\":{\"Amount\":100,"
                        "\"StartTime\":" +
                        start + ",\"Duration\":7200,\"Locked\":true}}\n");
  // Without --lock, ten years.
  Outcome d = Kavoctl({"init", "--force", "--data-dir", data, "--validator", "node-A=100"});
  ASSERT_EQ(d.status, 0) << d.err;
  // Ten years are counted as 10 * 365 days without leap days: 3650 * 86400 = 315360000 seconds.
  EXPECT_NE(Kavoctl({"data", "dump", data + "/staking.db"}).out.find("\"Duration\":315360000,"),
            std::string::npos);
  // --force replaces the files rather than merging into them: alice's 250 from the first run is
  // gone.
  EXPECT_EQ(Kavoctl({"data", "dump", data + "/state.gob"}).out, "{}\n");
}

// In `err`, D stands for the data directory, whose path is known only at run time. A stake below
// the minimum is a refusal (1), while an argument given twice is a usage error (2).
TEST(CliTest, InitRefusesAndChangesNothing) {
  const struct {
    std::string existing;  // a data file already there, or ""
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"state.gob",
       {"--validator", "node-A=1000"},
       kExitRefused,
       "kavoctl: D/state.gob exists; --force replaces it\n"},
      {"staking.db",
       {"--validator", "node-A=1000"},
       kExitRefused,
       "kavoctl: D/staking.db exists; --force replaces it\n"},
      {"proposals.db",
       {"--validator", "node-A=1000"},
       kExitRefused,
       "kavoctl: D/proposals.db exists; --force replaces it\n"},
      {"",
       {"--validator", "node-A=99"},
       kExitRefused,
       "kavoctl: validator node-A: a stake of 99 is below the node's minimum of 100\n"},
      {"",
       {"--validator", "node-A=100", "--validator", "node-A=200"},
       kExitUsage,
       "kavoctl: validator node-A is given twice\n"},
      {"",
       {"--validator", "node-A=100", "--balance", "a=1", "--balance", "a=2"},
       kExitUsage,
       "kavoctl: balance of a is given twice\n"},
  };
  for (const auto& c : cases) {
    kavo::testing::ScratchDir dir;
    const std::string data = dir / "data";
    ASSERT_TRUE(CreateDirectories(PosixFileSystem(), data).has_value());
    if (!c.existing.empty()) {
      // The content "x" is only a marker: the file's existence is enough for init to refuse, and
      // the marker shows afterwards that it was not rewritten.
      ASSERT_TRUE(WriteFileAtomically(PosixFileSystem(), data + "/" + c.existing, "x"));
    }
    std::vector<std::string> args = {"init", "--data-dir", data};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Kavoctl(args);
    std::string err = c.err;
    // Only the letter D is replaced, so "D/state.gob" becomes the real directory followed by
    // "/state.gob". Messages without "D/" stay as they are.
    if (auto at = err.find("D/"); at != std::string::npos) err.replace(at, 1, data);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, err);
    for (std::string name : {"state.gob", "staking.db", "proposals.db"}) {
      auto now = ReadFileIfExists(PosixFileSystem(), data + "/" + name);
      ASSERT_TRUE(now.has_value());
      // After a refusal just the file that was there before may exist. With proposals.db present,
      // for example, init must not have written state.gob or staking.db before noticing it.
      EXPECT_EQ(now->has_value(), name == c.existing) << c.err << ": " << name;
      if (now->has_value()) {
        // The first dereference opens the Result of the read, the second the optional that is
        // empty when the file does not exist.
        EXPECT_EQ(**now, "x");
      }
    }
  }
}

// The files a service's data directory gets must not be readable by every
// user of the host, whatever umask the operator's shell has.
TEST(CliTest, WrittenFilesTakeTheNodesModeUnderAnyUmask) {
  kavo::testing::ScratchDir dir;
  // Under 022 a file created with the usual 0666 would end up as 0644, readable by everyone, so
  // finding 0640 shows that the mode does not come from the umask.
  const mode_t old = ::umask(022);
  Outcome init = Kavoctl({"init", "--data-dir", dir / "data", "--validator", "node-A=100"});
  // This replaces the state.gob that init just wrote, so the loop below checks one file from each
  // writer: state.gob from `data write`, staking.db from `init`.
  Outcome write = Kavoctl({"data", "write", "balances", dir / "data/state.gob"}, "{}");
  ::umask(old);
  // The umask is process-wide and has been restored by now: a failing ASSERT leaves the test at
  // once and would otherwise carry 022 into later tests.
  ASSERT_EQ(init.status, 0) << init.err;
  ASSERT_EQ(write.status, 0) << write.err;
  for (const std::string name : {"state.gob", "staking.db"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / ("data/" + name)).c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode and keeps the permissions together with the
    // setuid, setgid and sticky bits, which must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
}

// A node holding the directory would overwrite the write with its next
// save: both writers refuse while the lock is held, and --force goes ahead.
TEST(CliTest, WritersRefuseWhileANodeHoldsTheDirectory) {
  const struct {
    std::vector<std::string> args;  // D stands for the data directory
    std::string input;
  } cases[] = {
      {{"init", "--data-dir", "D", "--validator", "node-A=100"}, ""},
      {{"data", "write", "balances", "D/state.gob"}, R"({"alice":1})"},
  };
  for (const auto& c : cases) {
    kavo::testing::ScratchDir dir;
    const std::string data = dir / "data";
    ASSERT_TRUE(CreateDirectories(PosixFileSystem(), data).has_value());
    std::vector<std::string> args;
    for (std::string a : c.args) {
      // Only arguments beginning with a capital D are rewritten: "D/state.gob" becomes a path
      // inside the scratch directory, while "--data-dir" and "data" do not match.
      if (a.starts_with("D")) a.replace(0, 1, data);
      args.push_back(a);
    }
    // The test process plays the node by holding the lock itself, which is why the expected
    // message names its own pid. `attempt` must outlive the held and forced runs.
    auto attempt = DirectoryLock::TryAcquire(data);
    ASSERT_TRUE(attempt.has_value() && attempt->lock.has_value());
    Outcome held = Kavoctl(args, c.input);
    EXPECT_EQ(held.status, kExitRefused) << args[0];
    EXPECT_EQ(held.err, "kavoctl: " + data + " is in use by kavod (pid " +
                            std::to_string(::getpid()) +
                            "): stop the node first, or give --force\n");
    // A refused writer must leave no file behind. This also gives the forced run a clean start, so
    // the file found after it is its own work.
    EXPECT_FALSE(ReadFileIfExists(PosixFileSystem(), data + "/state.gob")->has_value()) << args[0];

    // The lock is still held during this run, so success can come only from --force.
    args.push_back("--force");
    Outcome forced = Kavoctl(args, c.input);
    EXPECT_EQ(forced.status, kExitOk) << forced.err;
    EXPECT_TRUE(ReadFileIfExists(PosixFileSystem(), data + "/state.gob")->has_value()) << args[0];

    // Released, the lock file left behind locks nothing.
    attempt->lock.reset();
    args.pop_back();
    // The forced run left data files behind, and init refuses to replace those without --force
    // whatever the lock says. `data write` overwrites its file, so it runs without the option
    // here.
    if (args[0] == "init") args.push_back("--force");
    EXPECT_EQ(Kavoctl(args, c.input).status, kExitOk) << args[0];
  }
}

// One run meets three outcomes: a file written by kavoctl, one with bytes that are not a valid
// stakes file, and two paths that do not exist.
TEST(CliTest, DataCheckJsonIsOneObjectWithEachFilesVerdict) {
  kavo::testing::ScratchDir dir;
  const std::string data = dir / "data";
  ASSERT_EQ(Kavoctl({"data", "write", "balances", data + "/state.gob"}, R"({"a":1})").status, 0);
  ASSERT_TRUE(WriteFileAtomically(PosixFileSystem(), data + "/staking.db", "\x05\x7f"));
  Outcome r = Kavoctl({"data", "check", data, "--blocks", dir / "blocks", "--json"});
  // The verdict goes into both the exit status and the JSON, so a script can rely on either. The
  // report is still printed in full on a refusal.
  EXPECT_EQ(r.status, kExitRefused);
  boost::system::error_code ec;
  auto v = boost::json::parse(r.out, ec);
  ASSERT_FALSE(ec) << r.out;
  EXPECT_EQ(v.at("node_would_start"), false);
  const auto& files = v.at("files").as_array();
  // This must be an ASSERT: the loop below indexes `expected` by position, and a fifth entry would
  // read past its end.
  ASSERT_EQ(files.size(), 4u) << r.out;
  // The order is part of the check, since entry i of the answer is compared with entry i here.
  const std::pair<std::string, std::string> expected[] = {
      {data + "/staking.db", "fatal"},
      {data + "/state.gob", "ok"},
      {data + "/proposals.db", "missing"},
      {dir / "blocks", "missing"},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].at("path"), expected[i].first.c_str());
    EXPECT_EQ(files[i].at("outcome"), expected[i].second.c_str()) << expected[i].first;
  }
  // Index 1 is state.gob in the order above. It holds the single balance {"a":1}, so the detail
  // uses the singular.
  EXPECT_EQ(files[1].at("detail"), "1 balance");
}

// The script kavoctl prints, sourced by a real bash and asked the way bash
// asks it when Tab is pressed after each line.
TEST(CliTest, BashCompletionOffersCommandsOptionsAndValues) {
  Outcome script = Kavoctl({"completion", "bash"});
  ASSERT_EQ(script.status, 0) << script.err;
  kavo::testing::ScratchDir dir;
  ASSERT_TRUE(WriteFileAtomically(PosixFileSystem(), dir / "kavoctl.bash", script.out));
  const struct {
    std::string line;  // what was typed before Tab
    std::string offered;
  } cases[] = {
      {"kavoctl block l", "list"},
      {"kavoctl data ",
       "dump write check --help -h --version --node --metrics --cacert "
       "--insecure --user --password-file --json --output -o --timeout --key --keys"},
      {"kavoctl --node http://x st", "status stake"},
      {"kavoctl account txs alice --j", "--json"},
      {"kavoctl block list --",
       "--help --version --node --metrics --cacert --insecure --user "
       "--password-file --json --output --timeout --key --keys --limit --before"},
      {"kavoctl -o ", "text json"},
      {"kavoctl data dump --kind st", "stakes"},
      {"kavoctl --cacert ", ""},  // a value: left to file-name completion
      {"kavoctl nonsense sta", "status stake"},
  };
  for (const auto& c : cases) {
    // $0 is the script and $1 the typed line, so a line must not contain a single quote. `read`
    // drops a trailing space, so an empty word is added for it: "kavoctl data " gives kavoctl,
    // data and "", with COMP_CWORD 2. "kavoctl block l" also gives 2, with "l" as the word to
    // complete.
    const std::string command =
        "bash -c 'source \"$0\"; read -ra COMP_WORDS <<< \"$1\"; "
        "[[ \"$1\" == *\" \" ]] && COMP_WORDS+=(\"\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
        "_kavoctl; echo \"${COMPREPLY[*]}\"' " +
        dir / "kavoctl.bash" + " '" + c.line + "'";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
    // pclose waits for the shell and returns its status, so it comes after the output has been
    // read to its end.
    EXPECT_EQ(::pclose(p), 0) << c.line;
    // "${COMPREPLY[*]}" joins the offers with spaces and echo adds the newline, so the order of
    // the offers is compared too.
    EXPECT_EQ(got, c.offered + "\n") << c.line;
  }
}

}  // namespace
}  // namespace kavo::ctl
