// The command line's parts: addresses, sizes, and how flags, variables and
// defaults combine into the node's config.

#include "cmd/kavod/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "node/version.h"
#include "platform/files/testing/scratch_dir.h"

namespace kavo::kavod {
namespace {

using ::testing::HasSubstr;

// The parsed parts must also rebuild the input: "[::1]:8080" is stored as host "::1" with port
// 8080, and node::AddressText has to put the brackets back. A parser that accepted a second
// spelling of the same address would fail on that comparison even with host and port right.
TEST(ListenAddressTest, AcceptsHostPortForms) {
  struct Case {
    std::string text;
    std::string host;
    uint16_t port;
  };
  // The ports include both ends of the range, 0 and 65535. The hosts cover the empty one, IPv4 and
  // bracketed IPv6, and "[::]" is kept as "::" rather than folded into the empty host.
  const Case cases[] = {
      {":8080", "", 8080},         {"127.0.0.1:18080", "127.0.0.1", 18080},
      {"[::1]:8080", "::1", 8080}, {"[::]:9100", "::", 9100},
      {"0.0.0.0:0", "0.0.0.0", 0}, {":65535", "", 65535},
  };
  for (const Case& c : cases) {
    auto address = ParseListenAddress(c.text);
    // Stops the test on a refused address, because the checks below read through the result and
    // need it to hold a value.
    ASSERT_TRUE(address) << c.text << ": " << address.error().text;
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
    // What the start line shows is the text given.
    EXPECT_EQ(node::AddressText(address->host, address->port), c.text);
  }
}

// The error has to quote the refused text exactly, so a stray blank as in ":80 " stays visible to
// whoever reads the message. For the empty input the fragment looked for is just a pair of quotes.
TEST(ListenAddressTest, RefusesMalformedAddresses) {
  for (const char* text :
       {"", "8080", ":", ":65536", ":08080", ":-1", ":+80", ":80 ", " :80", "localhost:8080",
        "::1:8080", "[::1]", "[127.0.0.1]:80", "[::1:80", "1.2.3:80", "1.2.3.4.5:80", ":0x50"}) {
    auto address = ParseListenAddress(text);
    if (address) {
      ADD_FAILURE() << '"' << text << "\" gave port " << address->port;
    } else {
      EXPECT_THAT(address.error().text, HasSubstr(std::string("\"") + text + "\""));
    }
  }
}

// Accepted sizes are compared with exact byte counts, refused ones only by the absence of a
// result. Units are matched by case and must follow the digits directly, so "1kib" and "1 MiB" are
// both refused.
TEST(SizeTest, BytesOrBinaryUnits) {
  struct Case {
    std::string text;
    uint64_t bytes;
  };
  // The last two rows sit at the upper limit. 17179869183 is 2^34 - 1, and shifted left by 30 it
  // gives 2^64 - 2^30, which still fits in 64 bits.
  const Case cases[] = {
      {"1", 1},
      {"65536", 65536},
      {"1KiB", 1024},
      {"64MiB", 64ull << 20},
      {"1GiB", 1ull << 30},
      {"18446744073709551615", ~0ull},
      {"17179869183GiB", 17179869183ull << 30},
  };
  for (const Case& c : cases) {
    auto size = ParseSize(c.text);
    ASSERT_TRUE(size) << c.text << ": " << size.error().text;
    EXPECT_EQ(*size, c.bytes) << c.text;
  }
  // "17179869184GiB" is 2^34 times 2^30, exactly 2^64, so the digits fit in 64 bits and only the
  // multiplication by the unit overflows. "18446744073709551616" is the same value, but there the
  // digits themselves are too large.
  for (const char* text :
       {"", "0", "0MiB", "01", "1 MiB", "1kib", "1KB", "1MB", "1.5GiB", "-1", "+1", "KiB", "1GiBx",
        "1TiB", "18446744073709551616", "17179869184GiB"}) {
    EXPECT_FALSE(ParseSize(text)) << '"' << text << '"';
  }
}

// Sets the variables for one case and clears every kavod variable after it.
class CommandLineTest : public ::testing::Test {
 protected:
  static constexpr const char* kVariables[] = {
      "KAVO_API_ADDR",     "KAVO_METRICS_ADDR",           "KAVO_DATA_DIR",
      "KAVO_BLOCKS_DIR",   "KAVO_MEMORY_BUDGET",          "KAVO_MEMPOOL_MAX_BYTES",
      "KAVO_VALIDATORS",   "KAVO_EXIT_ON_LISTEN_FAILURE", "KAVO_LOG_FORMAT",
      "KAVO_CLUSTER",      "KAVO_CLUSTER_NAME",           "KAVO_REPLICA_ID",
      "KAVO_CLUSTER_CA",   "KAVO_CLUSTER_CERT",           "KAVO_CLUSTER_KEY",
      "KAVO_CLUSTER_USER", "KAVO_CLUSTER_PASSWORD_FILE",  "KAVO_CLUSTER_SNAPSHOT_EVERY"};
  // Clearing before the test as well as after it keeps the listed variables of the shell that runs
  // the tests from changing the expected defaults.
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* name : kVariables) unsetenv(name);
  }

  // Runs the parser as main would, with the program name put in front of `args`. Both streams are
  // emptied first, so out_ and err_ hold the output of the latest call alone; read them before
  // calling Parse again.
  CommandLine Parse(std::vector<std::string> args,
                    const std::map<std::string, std::string>& env = {}) {
    Clear();
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // Must come before the pointers are collected: inserting can move the strings, and c_str()
    // pointers taken earlier would dangle.
    args.insert(args.begin(), "kavod");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    out_.str("");
    err_.str("");
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out_, err_);
  }

  std::ostringstream out_;
  std::ostringstream err_;
};

// Addresses, directories and memory bounds are compared with literals, so changing one of those
// defaults has to be done here too. The tick and the minimum stake are compared with a default
// NodeConfig, so they may change there without touching this test.
TEST_F(CommandLineTest, DefaultsAreTheNodeWithoutArguments) {
  CommandLine line = Parse({});
  ASSERT_TRUE(line.config) << err_.str();
  const node::NodeConfig defaults;
  EXPECT_EQ(line.config->listenAddress, "");
  EXPECT_EQ(line.config->apiPort, 8080);
  EXPECT_EQ(line.config->metricsListenAddress, "");
  EXPECT_EQ(line.config->metricsPort, 9100);
  EXPECT_EQ(line.config->dataDir, "data");
  EXPECT_EQ(line.config->blockDir, "/tmp/kavo-data");
  EXPECT_EQ(line.config->memoryBudget, 1ull << 30);
  EXPECT_EQ(line.config->mempoolMaxBytes, 1ull << 30);
  // Absent, not an empty string: with the variable unset the config carries no validator list at
  // all.
  EXPECT_EQ(line.config->validators, std::nullopt);
  EXPECT_EQ(line.config->tick, defaults.tick);
  EXPECT_EQ(line.config->minStake, defaults.minStake);
  EXPECT_FALSE(line.config->exitOnListenFailure);
  EXPECT_FALSE(line.config->cluster);
  EXPECT_EQ(line.logFormat, log::Format::kText);
  EXPECT_FALSE(line.config->signedWrites);
  // Joining the two streams checks in one comparison that a plain start prints nothing on either.
  EXPECT_EQ(out_.str() + err_.str(), "");
}

// The exit option works as a bare switch on the command line, while its variable needs a value:
// "1" and "true" turn it on, "0" leaves it off. The "--log-format=text" row sets the variable to
// json, so getting text shows that the flag won.
TEST_F(CommandLineTest, ListenFailureExitAndLogFormat) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool exitOnListenFailure;
    log::Format format;
  };
  const Case cases[] = {
      {{"--exit-on-listen-failure"}, {}, true, log::Format::kText},
      {{}, {{"KAVO_EXIT_ON_LISTEN_FAILURE", "1"}}, true, log::Format::kText},
      {{}, {{"KAVO_EXIT_ON_LISTEN_FAILURE", "true"}}, true, log::Format::kText},
      {{}, {{"KAVO_EXIT_ON_LISTEN_FAILURE", "0"}}, false, log::Format::kText},
      {{"--log-format", "json"}, {}, false, log::Format::kJson},
      {{"--log-format=text"}, {{"KAVO_LOG_FORMAT", "json"}}, false, log::Format::kText},
      {{}, {{"KAVO_LOG_FORMAT", "json"}}, false, log::Format::kJson},
  };
  for (const Case& c : cases) {
    CommandLine line = Parse(c.args, c.env);
    ASSERT_TRUE(line.config) << err_.str();
    EXPECT_EQ(line.config->exitOnListenFailure, c.exitOnListenFailure) << err_.str();
    EXPECT_EQ(line.logFormat, c.format) << err_.str();
  }
}

// Each option from its flag, from its variable, and from both (the flag wins).
TEST_F(CommandLineTest, FlagsAndVariables) {
  // One row per option, with flagValue and envValue always different, so that `check` can tell
  // which source the config was filled from.
  struct Option {
    std::string flag;
    std::string variable;
    std::string flagValue;
    std::string envValue;
    // Checks the config field against the value that must have been taken.
    std::function<void(const node::NodeConfig&, const std::string& value)> check;
  };
  const std::vector<Option> options = {
      {"--api-addr", "KAVO_API_ADDR", "127.0.0.1:18080", "[::1]:1",
       [](const node::NodeConfig& c, const std::string& v) {
         // Joins host and port back into one text, so a single comparison covers both fields.
         EXPECT_EQ(node::AddressText(c.listenAddress, c.apiPort), v);
       }},
      {"--metrics-addr", "KAVO_METRICS_ADDR", "127.0.0.1:19100", ":7",
       [](const node::NodeConfig& c, const std::string& v) {
         // The metrics host is optional in the config. "?" stands in for a missing one and matches
         // neither value of this row, so an absent host shows up as a failed comparison.
         EXPECT_EQ(node::AddressText(c.metricsListenAddress.value_or("?"), c.metricsPort), v);
       }},
      {"--data-dir", "KAVO_DATA_DIR", "/var/lib/kavo/data", "env-data",
       [](const node::NodeConfig& c, const std::string& v) { EXPECT_EQ(c.dataDir, v); }},
      {"--blocks-dir", "KAVO_BLOCKS_DIR", "/var/lib/kavo/blocks", "env-blocks",
       [](const node::NodeConfig& c, const std::string& v) { EXPECT_EQ(c.blockDir, v); }},
      {"--memory-budget", "KAVO_MEMORY_BUDGET", "32MiB", "4096",
       [](const node::NodeConfig& c, const std::string& v) {
         // The expected number comes from ParseSize itself, so "32MiB" is compared as 33554432.
         // The conversion is pinned by SizeTest; this row checks that the value reaches the right
         // field.
         EXPECT_EQ(c.memoryBudget, *ParseSize(v));
       }},
      {"--mempool-max-bytes", "KAVO_MEMPOOL_MAX_BYTES", "2KiB", "3GiB",
       [](const node::NodeConfig& c, const std::string& v) {
         EXPECT_EQ(c.mempoolMaxBytes, *ParseSize(v));
       }},
      {"--auth", "KAVO_AUTH", "signatures", "none",
       [](const node::NodeConfig& c, const std::string& v) {
         EXPECT_EQ(c.signedWrites, v == "signatures");
       }},
  };
  for (const Option& o : options) {
    SCOPED_TRACE(o.flag);
    CommandLine byFlag = Parse({o.flag, o.flagValue});
    ASSERT_TRUE(byFlag.config) << err_.str();
    o.check(*byFlag.config, o.flagValue);
    CommandLine byEquals = Parse({o.flag + "=" + o.flagValue});
    ASSERT_TRUE(byEquals.config) << err_.str();
    o.check(*byEquals.config, o.flagValue);
    CommandLine byEnv = Parse({}, {{o.variable, o.envValue}});
    ASSERT_TRUE(byEnv.config) << err_.str();
    o.check(*byEnv.config, o.envValue);
    CommandLine both = Parse({o.flag, o.flagValue}, {{o.variable, o.envValue}});
    ASSERT_TRUE(both.config) << err_.str();
    o.check(*both.config, o.flagValue);
    // A malformed variable is ignored when the flag is given.
    CommandLine overridden = Parse({o.flag, o.flagValue}, {{o.variable, ""}});
    ASSERT_TRUE(overridden.config) << err_.str();
  }
}

// The list is passed on as the text given, commas included; it is not split at this stage.
TEST_F(CommandLineTest, ValidatorsComeFromTheirVariable) {
  CommandLine line = Parse({}, {{"KAVO_VALIDATORS", "node-B,node-C"}});
  ASSERT_TRUE(line.config);
  EXPECT_EQ(line.config->validators, "node-B,node-C");
}

// Without --replica-id the replica takes the node's id: "node-A" by default, or the first name in
// KAVO_VALIDATORS, so "node-B,node-C" gives "node-B". The cluster name falls back to "kavo".
TEST_F(CommandLineTest, ClusterOptionsMakeAReplicaNamedByTheNodeIdUnlessGivenOne) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string name;
    std::string replica;
    // Rows that leave this out expect the default of 10000. The last row expects 0, which is a
    // valid setting and must not be mistaken for an unset one.
    int64_t snapshotEvery = 10000;
  };
  const std::vector<Case> cases = {
      {{"--cluster", "http://127.0.0.1:2379"}, {}, "kavo", "node-A"},
      {{"--cluster", "http://a:1,http://b:2"},
       {{"KAVO_VALIDATORS", "node-B,node-C"}},
       "kavo",
       "node-B"},
      {{}, {{"KAVO_CLUSTER", "http://a:1"}, {"KAVO_CLUSTER_NAME", "test"}}, "test", "node-A"},
      {{"--cluster=http://a:1", "--replica-id", "r1"}, {{"KAVO_REPLICA_ID", "r9"}}, "kavo", "r1"},
      {{"--cluster=http://a:1", "--cluster-snapshot-every", "50"},
       {{"KAVO_CLUSTER_SNAPSHOT_EVERY", "7"}},
       "kavo",
       "node-A",
       50},
      {{"--cluster=http://a:1"}, {{"KAVO_CLUSTER_SNAPSHOT_EVERY", "0"}}, "kavo", "node-A", 0},
  };
  for (const Case& c : cases) {
    CommandLine line = Parse(c.args, c.env);
    ASSERT_TRUE(line.config) << err_.str();
    ASSERT_TRUE(line.config->cluster);
    EXPECT_EQ(line.config->cluster->name, c.name);
    EXPECT_EQ(line.config->cluster->replicaId, c.replica);
    EXPECT_EQ(line.config->cluster->snapshotEvery, c.snapshotEvery);
  }
}

// The password comes from its file, never from the command line; the TLS
// and login options need --cluster and each other, and a TLS file that does
// not load stops kavod before it starts retrying.
TEST_F(CommandLineTest, ClusterTlsAndLoginOptions) {
  kavo::testing::ScratchDir dir{"kavo-options-"};
  const std::string password = (dir.Path() / "password").string();
  const std::string notPem = (dir.Path() / "ca.pem").string();
  // The stream is a temporary, closed at the end of the statement, so the content is on disk
  // before Parse reads it. The password is the first line without its line ending, carriage return
  // included: "s3cret\r\nignored\n" yields "s3cret".
  std::ofstream(password) << "s3cret\r\nignored\n";
  std::ofstream(notPem) << "not a certificate\n";

  // The user comes from a flag and the password file from a variable, which shows that the two
  // halves of the login may come from different sources.
  CommandLine line = Parse({"--cluster", "https://etcd:2379", "--cluster-user", "kavo"},
                           {{"KAVO_CLUSTER_PASSWORD_FILE", password}});
  ASSERT_TRUE(line.config) << err_.str();
  EXPECT_EQ(line.config->cluster->user, "kavo");
  EXPECT_EQ(line.config->cluster->password, "s3cret");

  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  // Each row breaks one rule: login options without --cluster, either half of the login alone, a
  // CA file that is not PEM, a certificate without its key, and a CA file that does not exist.
  // `named` is the fragment the message must contain, which for the unreadable PEM is the file's
  // path.
  for (const Case& c : std::vector<Case>{
           {{"--cluster-user", "kavo", "--cluster-password-file", password}, "need --cluster"},
           {{"--cluster", "https://a:1", "--cluster-user", "kavo"}, "go together"},
           {{"--cluster", "https://a:1", "--cluster-password-file", password}, "go together"},
           {{"--cluster", "https://a:1", "--cluster-ca", notPem}, notPem},
           {{"--cluster", "https://a:1", "--cluster-cert", notPem}, "--cluster-key"},
           {{"--cluster", "https://a:1", "--cluster-ca", "/no/such/ca.pem"}, "--cluster-ca"},
       }) {
    // Passing no variables matters here. Parse clears the password file variable set for the first
    // call, which would otherwise complete the pair in the row that gives only --cluster-user.
    CommandLine refused = Parse(c.args);
    EXPECT_FALSE(refused.config) << c.named;
    EXPECT_EQ(refused.exitCode, kExitUsage) << c.named;
    EXPECT_THAT(err_.str(), HasSubstr(c.named));
  }
}

TEST_F(CommandLineTest, HelpAndVersionStartNothing) {
  CommandLine version = Parse({"--version"});
  EXPECT_FALSE(version.config);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(out_.str(), "kavod " + std::string(node::kVersion) + "\n");

  // This call empties out_ first, so the option names looked for below must come from the help
  // text and not from the version line.
  CommandLine help = Parse({"--help"});
  EXPECT_FALSE(help.config);
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option :
       {"--api-addr", "--metrics-addr", "--data-dir", "--blocks-dir", "--memory-budget",
        "--mempool-max-bytes", "--exit-on-listen-failure", "--log-format", "--cluster",
        "--cluster-name", "--replica-id", "--cluster-ca", "--cluster-cert", "--cluster-key",
        "--cluster-user", "--cluster-password-file", "--cluster-snapshot-every", "--auth",
        "--version"}) {
    EXPECT_THAT(out_.str(), HasSubstr(option));
  }
}

// Every row must give no config, exit code 2 and a message that begins with "kavod: " and contains
// `named`. Where the source of a bad value matters, `named` spells out the start of the message,
// so blaming the flag for a variable's value fails the test.
TEST_F(CommandLineTest, UsageErrorsNameTheOptionAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string named;  // what the message must name
  };
  // An empty value on the command line is an error in both spellings, "--data-dir" followed by ""
  // and "--blocks-dir=", although an empty variable counts as unset. Giving an option twice is
  // refused too, instead of letting the last one win.
  const std::vector<Case> cases = {
      {{"--apiaddr", ":1"}, {}, "--apiaddr"},
      {{"-x"}, {}, "-x"},
      {{"stray"}, {}, "stray"},
      {{"--data-dir"}, {}, "--data-dir"},
      {{"--data-dir", ""}, {}, "--data-dir"},
      {{"--blocks-dir="}, {}, "--blocks-dir"},
      {{"--api-addr", "8080"}, {}, "--api-addr"},
      {{"--metrics-addr", "localhost:9100"}, {}, "--metrics-addr"},
      {{"--memory-budget", "1GB"}, {}, "--memory-budget"},
      {{"--mempool-max-bytes", "0"}, {}, "--mempool-max-bytes"},
      {{"--api-addr", ":1", "--api-addr", ":2"}, {}, "--api-addr"},
      // A value from a variable is the variable's fault; one from the
      // command line the option's, whatever the variable holds.
      {{}, {{"KAVO_API_ADDR", "nope"}}, "kavod: KAVO_API_ADDR: invalid address \"nope\""},
      {{}, {{"KAVO_METRICS_ADDR", ":99999"}}, "kavod: KAVO_METRICS_ADDR: invalid address"},
      {{}, {{"KAVO_MEMORY_BUDGET", "lots"}}, "kavod: KAVO_MEMORY_BUDGET: invalid size"},
      {{}, {{"KAVO_MEMPOOL_MAX_BYTES", "-1"}}, "kavod: KAVO_MEMPOOL_MAX_BYTES: invalid size"},
      {{"--api-addr", "8080"}, {{"KAVO_API_ADDR", "nope"}}, "kavod: --api-addr: invalid address"},
      {{"--api-addr=8080"}, {{"KAVO_API_ADDR", "nope"}}, "kavod: --api-addr: invalid address"},
      {{"--log-format", "yaml"}, {}, "--log-format"},
      {{}, {{"KAVO_LOG_FORMAT", "JSON"}}, "kavod: KAVO_LOG_FORMAT: "},
      {{"--exit-on-listen-failure=maybe"}, {}, "--exit-on-listen-failure"},
      {{"--cluster", "127.0.0.1:2379"}, {}, "--cluster"},
      {{"--cluster", "http://a:1,"}, {}, "--cluster"},
      {{}, {{"KAVO_CLUSTER", "ftp://a:1"}}, "kavod: KAVO_CLUSTER: "},
      {{"--cluster", "http://a:1", "--cluster-name", "a/b"}, {}, "--cluster-name"},
      {{"--cluster", "http://a:1", "--replica-id", "a b"}, {}, "--replica-id"},
      {{"--cluster", "http://a:1", "--cluster-snapshot-every", "-1"},
       {},
       "--cluster-snapshot-every"},
      {{}, {{"KAVO_CLUSTER_SNAPSHOT_EVERY", "many"}}, "kavod: KAVO_CLUSTER_SNAPSHOT_EVERY: "},
      {{"--auth", "Signatures"}, {}, "--auth"},
      {{}, {{"KAVO_AUTH", "basic"}}, "kavod: KAVO_AUTH: "},
  };
  for (const Case& c : cases) {
    // Rebuilds the row's arguments and variables as one line, so a failure in this long table
    // shows which row it came from.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    CommandLine line = Parse(c.args, c.env);
    EXPECT_FALSE(line.config) << shown;
    EXPECT_EQ(line.exitCode, kExitUsage) << shown;
    EXPECT_THAT(err_.str(), HasSubstr(c.named)) << shown;
    EXPECT_THAT(err_.str(), ::testing::StartsWith("kavod: ")) << shown;
  }
}

}  // namespace
}  // namespace kavo::kavod
