/*
 * Turns kavod's command line and environment into a NodeConfig, or into an exit code when there is
 * nothing to run. Options are bound to locals or straight to config fields, and the address and
 * size validators run the same parsers that convert the text later, so those conversions need no
 * error path. Rules that span several options are checked after the parse, and break off with the
 * same usage status. KAVO_VALIDATORS is read apart from the options, and has to be in place before
 * the replica id is derived from it. A CommandLine without a config tells the caller to exit with
 * exitCode.
 */
#include "cmd/kavod/options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <utility>

#include "cluster/etcd_client.h"
#include "cmd/env_errors.h"
#include "node/version.h"

namespace kavo::kavod {
namespace {

// Digits only, no sign, no leading zero unless the number is 0.
std::optional<uint64_t> ParseDecimal(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit, so "80a" parses as 80 with end short
  // of the text; comparing end refuses it. ec catches values past 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A CLI11 validator returns an empty string to accept a value and an error text to refuse it, so
// the parser's own message reaches the user. The parsed address is dropped here and computed again
// after the parse.
CLI::Validator AddressCheck() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        auto address = ParseListenAddress(s);
        return address ? std::string() : address.error().text;
      },
      "");
}

CLI::Validator SizeCheck() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        auto size = ParseSize(s);
        return size ? std::string() : size.error().text;
      },
      "");
}

// Refuses only the empty string; whether the directory exists is not looked at here.
CLI::Validator DirCheck() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        return s.empty() ? "the directory must not be empty" : std::string();
      },
      "");
}

}  // namespace

// Splits [HOST]:PORT and accepts numeric addresses only, so "localhost:8080" fails. The host is
// returned without brackets: "[::1]:8080" gives host "::1" and port 8080.
Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return Fail(ErrorKind::kInvalidInput,
                "invalid address \"" + std::string(text) + "\": " + std::string(why));
  };
  // The last colon, because an IPv6 host has colons of its own. An unbracketed "::1" splits into
  // host ":" and port 1, and then fails the IPv4 test.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid("expected [HOST]:PORT");
  std::string_view host = text.substr(0, colon);
  const std::optional<uint64_t> port = ParseDecimal(text.substr(colon + 1));
  // The limit has to be tested before the cast to uint16_t below, which would turn 65536 into 0.
  // Port 0 itself is accepted.
  if (!port || *port > std::numeric_limits<uint16_t>::max()) {
    return invalid("the port must be a number from 0 to 65535");
  }
  ListenAddress address{.host = "", .port = static_cast<uint16_t>(*port)};
  // No host is a valid answer, as in ":8080", and is left as an empty string for the listener.
  if (host.empty()) return address;
  // Scratch space for inet_pton, sized for IPv6 so that the shorter IPv4 result fits too. Only the
  // return value is used; the address stays text.
  unsigned char bytes[sizeof(in6_addr)];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address.host = std::string(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, address.host.c_str(), bytes) != 1) {
      return invalid("the host in brackets must be an IPv6 address");
    }
    return address;
  }
  address.host = std::string(host);
  if (inet_pton(AF_INET, address.host.c_str(), bytes) != 1) {
    return invalid("the host must be an IPv4 address or an IPv6 address in brackets");
  }
  return address;
}

// Reads a byte count with an optional binary suffix and never returns 0. "64KiB" becomes the
// digits "64" and a shift of 10, so 65536.
Result<uint64_t> ParseSize(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return Fail(ErrorKind::kInvalidInput,
                "invalid size \"" + std::string(text) + "\": " + std::string(why));
  };
  static constexpr std::pair<std::string_view, unsigned> kUnits[] = {
      {"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
  std::string_view digits = text;
  unsigned shift = 0;
  // Suffixes match exactly, case included. With none, shift stays 0 and the whole text has to be
  // digits; "64 KiB" leaves "64 " and is refused by ParseDecimal.
  for (const auto& [suffix, bits] : kUnits) {
    if (digits.ends_with(suffix)) {
      digits.remove_suffix(suffix.size());
      shift = bits;
      break;
    }
  }
  const std::optional<uint64_t> count = ParseDecimal(digits);
  if (!count) return invalid("expected a number of bytes, optionally with KiB, MiB or GiB");
  if (*count == 0) return invalid("must be at least 1 byte");
  // Shifting the maximum down tests for overflow without causing it. For GiB the bound is
  // 17179869183, so 17179869184GiB is refused.
  if (*count > (std::numeric_limits<uint64_t>::max() >> shift)) return invalid("too large");
  return *count << shift;
}

namespace {

// Only checks the list: the text itself goes on into the config unchanged.
CLI::Validator ClusterCheck() {
  return CLI::Validator(
      [](std::string& s) {
        auto endpoints = cluster::ParseEndpoints(s);
        return endpoints ? std::string() : endpoints.error().text;
      },
      "URL[,URL...]");
}

// Serves both --cluster-name and --replica-id, so the two obey the same rule for a key segment.
CLI::Validator ClusterNameCheck() {
  return CLI::Validator(
      [](std::string& s) {
        auto checked = cluster::CheckKeySegment(s);
        return checked ? std::string() : checked.error().text;
      },
      "NAME");
}

}  // namespace

// Works in stages: declare the options with their defaults, parse, convert the texts, then check
// the options that depend on each other. Only the last return carries a config; the earlier ones
// give just an exit code, with the output already written to out or err.
CommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err) {
  node::NodeConfig config;
  // Options whose text needs converting land in these locals first. CLI11 keeps references to
  // them, so they must outlive the parse, and capture_default_str copies the value held at that
  // moment into the help, so the defaults have to be set before the options are added.
  std::string api = ":8080";
  std::string metrics = ":9100";
  std::string memoryBudget = "1GiB";
  std::string auth = "none";
  std::string mempoolMaxBytes = "1GiB";
  std::string logFormat = "text";
  std::string transactionMaxBody = "64KiB";
  uint64_t stalledWriteSeconds = 30;

  CLI::App app{"kavod: the kavo ledger node.", "kavod"};
  app.set_version_flag("--version", "kavod " + std::string(node::kVersion));
  // The pattern for the options below: the environment variable is used only when the option is
  // absent from the command line.
  app.add_option("--api-addr", api, "where the JSON API listens (empty host: every interface)")
      ->envname("KAVO_API_ADDR")
      ->type_name("[HOST]:PORT")
      ->check(AddressCheck())
      ->capture_default_str();
  app.add_option("--metrics-addr", metrics, "where the Prometheus metrics listen")
      ->envname("KAVO_METRICS_ADDR")
      ->type_name("[HOST]:PORT")
      ->check(AddressCheck())
      ->capture_default_str();
  // Bound straight to the config, so the default shown in the help is the one NodeConfig starts
  // with.
  app.add_option("--data-dir", config.dataDir, "the balances, stakes and proposals")

      ->envname("KAVO_DATA_DIR")
      ->type_name("DIR")
      ->check(DirCheck())
      ->capture_default_str();
  app.add_option("--blocks-dir", config.blockDir, "the finalised blocks")
      ->envname("KAVO_BLOCKS_DIR")
      ->type_name("DIR")
      ->check(DirCheck())
      ->capture_default_str();
  app.add_option("--memory-budget", memoryBudget,
                 "bytes of requests and answers each listener holds at most (e.g. 64MiB)")
      ->envname("KAVO_MEMORY_BUDGET")
      ->type_name("SIZE")
      ->check(SizeCheck())
      ->capture_default_str();
  app.add_option("--mempool-max-bytes", mempoolMaxBytes,
                 "bytes of transactions the mempool holds at most; past it writes answer 503")
      ->envname("KAVO_MEMPOOL_MAX_BYTES")
      ->type_name("SIZE")
      ->check(SizeCheck())
      ->capture_default_str();
  app.add_flag("--exit-on-listen-failure", config.exitOnListenFailure,
               "exit 1 when the API or the metrics listener cannot open, instead of running on "
               "without it (for a service manager that restarts the node)")
      ->envname("KAVO_EXIT_ON_LISTEN_FAILURE");
  app.add_option("--log-format", logFormat,
                 "text: one line of local date, time and message; json: one object a line with "
                 "time, level and message")
      ->envname("KAVO_LOG_FORMAT")
      ->type_name("text|json")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  app.add_option("--transaction-max-body", transactionMaxBody,
                 "the largest body POST /transaction takes; larger answers 413")
      ->envname("KAVO_TRANSACTION_MAX_BODY")
      ->type_name("SIZE")
      ->check(SizeCheck())
      ->capture_default_str();
  // The lower bound keeps out 0, so the timeout cannot be switched off this way.
  app.add_option("--stalled-write-timeout", stalledWriteSeconds,
                 "seconds an answer whose client takes none of it may hold the memory budget "
                 "while others wait; then its connection is closed")
      ->envname("KAVO_STALLED_WRITE_TIMEOUT")
      ->type_name("SECONDS")
      ->check(CLI::Range(uint64_t{1}, uint64_t{86400}))
      ->capture_default_str();
  app.add_option("--max-connections", config.maxConnections,
                 "connections each listener keeps open at most; 0: the memory budget / 32KiB, "
                 "at least 64")
      ->envname("KAVO_MAX_CONNECTIONS")
      ->type_name("N")
      ->capture_default_str();
  // Empty means that no cluster was asked for, and the checks after the parse rely on that, so
  // --cluster has no default.
  std::string clusterUrls;
  std::string clusterName = "kavo";
  std::string replicaId;
  // Taken from a fresh ClusterConfig because config.cluster is filled in only at the end, and only
  // with --cluster; this keeps the default in one place.
  int64_t snapshotEvery = node::ClusterConfig().snapshotEvery;
  app.add_option("--cluster", clusterUrls,
                 "the etcd members' client URLs: run as a replica of the ledger whose log they "
                 "keep")
      ->envname("KAVO_CLUSTER")
      ->type_name("URL[,URL...]")
      ->check(ClusterCheck());
  app.add_option("--cluster-name", clusterName,
                 "the ledger's name in etcd, so that several ledgers share one etcd")
      ->envname("KAVO_CLUSTER_NAME")
      ->type_name("NAME")
      ->check(ClusterNameCheck())
      ->capture_default_str();
  // No default is captured, since the fallback comes from the validators, which are read after the
  // parse.
  app.add_option("--replica-id", replicaId,
                 "this replica's id in the cluster (default: the node id)")
      ->envname("KAVO_REPLICA_ID")
      ->type_name("ID")
      ->check(ClusterNameCheck());
  cluster::TlsFiles clusterTls;
  std::string clusterUser;
  std::string clusterPasswordFile;
  // ExistingFile only establishes that the path names a file; what the TLS files contain is
  // checked after the parse.
  app.add_option("--cluster-ca", clusterTls.caFile,
                 "the CA certificate (PEM) that signs the https:// members' certificates "
                 "(default: the system's)")
      ->envname("KAVO_CLUSTER_CA")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  app.add_option("--cluster-cert", clusterTls.certFile,
                 "this replica's certificate (PEM), for members that ask clients for one")
      ->envname("KAVO_CLUSTER_CERT")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  app.add_option("--cluster-key", clusterTls.keyFile, "the private key (PEM) of --cluster-cert")
      ->envname("KAVO_CLUSTER_KEY")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  app.add_option("--cluster-user", clusterUser,
                 "the etcd user this replica authenticates as (its password: "
                 "--cluster-password-file)")
      ->envname("KAVO_CLUSTER_USER")
      ->type_name("NAME");
  app.add_option("--cluster-password-file", clusterPasswordFile,
                 "the first line of FILE is the password of --cluster-user")
      ->envname("KAVO_CLUSTER_PASSWORD_FILE")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  app.add_option("--cluster-snapshot-every", snapshotEvery,
                 "batches the cluster's log holds behind its newest snapshot before a replica "
                 "takes a new one and deletes the log behind it; 0: never")
      ->envname("KAVO_CLUSTER_SNAPSHOT_EVERY")
      ->type_name("N")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 40))
      ->capture_default_str();
  // IsMember leaves just two possible values, so the single comparison with "signatures" further
  // down decides the mode.
  app.add_option("--auth", auth,
                 "none: writes are not signed; signatures: every write must be signed by the "
                 "key of the address it acts for (HTTP message signatures, Ed25519)")
      ->envname("KAVO_AUTH")
      ->type_name("none|signatures")
      ->check(CLI::IsMember({"none", "signatures"}))
      ->capture_default_str();
  app.footer(
      "Sizes are bytes, or a number with KiB, MiB or GiB.\n"
      "KAVO_VALIDATORS names the validators; its first entry is this node's id.\n"
      "Under systemd (JOURNAL_STREAM naming standard error) each line starts with its syslog "
      "level: <3> errors, <4> warnings, <6> the rest.\n"
      "Exit status: 0 after a stop by SIGTERM or SIGINT, 1 when start-up fails, 2 on a usage "
      "error.");

  // CallForHelp and CallForVersion derive from ParseError, so they must be caught first; otherwise
  // --help would be reported as a usage error. For these two app.exit prints the text and returns
  // the status.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return CommandLine{.config = std::nullopt, .exitCode = app.exit(e, out, err)};
  } catch (const CLI::CallForVersion& e) {
    return CommandLine{.config = std::nullopt, .exitCode = app.exit(e, out, err)};
  } catch (const CLI::ParseError& e) {
    err << "kavod: " << cmd::ErrorText(app, e, argc, argv)
        << "\nRun with --help for the options.\n";
    return CommandLine{.config = std::nullopt, .exitCode = kExitUsage};
  }

  // The checks above have accepted every value, so these parse.
  const ListenAddress apiAddress = *ParseListenAddress(api);
  const ListenAddress metricsAddress = *ParseListenAddress(metrics);
  config.listenAddress = apiAddress.host;
  config.apiPort = apiAddress.port;
  config.metricsListenAddress = metricsAddress.host;
  config.metricsPort = metricsAddress.port;
  config.memoryBudget = *ParseSize(memoryBudget);
  config.mempoolMaxBytes = *ParseSize(mempoolMaxBytes);
  config.transactionMaxBody = *ParseSize(transactionMaxBody);
  config.stalledWriteTimeout = std::chrono::seconds(stalledWriteSeconds);
  config.signedWrites = auth == "signatures";

  // Unset leaves NodeConfig's own value. This has to come before the cluster block, where
  // NodeIdFrom reads config.validators.
  if (const char* validators = std::getenv("KAVO_VALIDATORS")) config.validators = validators;
  // The cluster's TLS and login are checked now, so that a bad file is a
  // usage error rather than a replica that retries for ever.
  const auto usage = [&](const std::string& text) {
    // The same wording and status as a parse error, so that the checks below look no different to
    // the user.
    err << "kavod: " << text << "\nRun with --help for the options.\n";
    return CommandLine{.config = std::nullopt, .exitCode = kExitUsage};
  };
  const bool tlsGiven =
      !clusterTls.caFile.empty() || !clusterTls.certFile.empty() || !clusterTls.keyFile.empty();
  // Login and TLS options without --cluster are refused rather than ignored, so that forgetting
  // --cluster does not quietly start a node outside the cluster.
  if (clusterUrls.empty() && (tlsGiven || !clusterUser.empty() || !clusterPasswordFile.empty())) {
    return usage(
        "--cluster-ca, --cluster-cert, --cluster-key, --cluster-user and "
        "--cluster-password-file need --cluster");
  }
  if (tlsGiven) {
    // Skipped when no TLS file is named, so a cluster without these options starts with nothing to
    // load here.
    if (auto loaded = cluster::CheckTlsFiles(clusterTls); !loaded) {
      return usage("TLS do cluster: " + loaded.error().text);
    }
  }
  // True when exactly one of the two is given: a user without a password file, or the reverse.
  if (clusterUser.empty() != clusterPasswordFile.empty()) {
    return usage(
        "--cluster-user and --cluster-password-file go together (the password is "
        "never given on the command line)");
  }
  std::string clusterPassword;
  // Read once, here, so an unreadable file stops start-up with a message that names the option.
  // The pair check above means a user name is present too.
  if (!clusterPasswordFile.empty()) {
    auto password = cluster::ReadSecretFile(clusterPasswordFile);
    if (!password) return usage("--cluster-password-file: " + password.error().text);
    clusterPassword = std::move(*password);
  }
  // Without --cluster, config.cluster is left as NodeConfig made it. An empty --replica-id falls
  // back to the id derived from the validators, so replicas started with the same first entry need
  // ids of their own.
  if (!clusterUrls.empty()) {
    config.cluster = node::ClusterConfig{
        .urls = clusterUrls,
        .name = clusterName,
        .replicaId = replicaId.empty() ? node::NodeIdFrom(config.validators) : replicaId,
        .caFile = clusterTls.caFile,
        .certFile = clusterTls.certFile,
        .keyFile = clusterTls.keyFile,
        .user = clusterUser,
        .password = std::move(clusterPassword),
        .snapshotEvery = snapshotEvery};
  }
  // The log format travels beside the config because the caller sets up logging before it starts
  // the node.
  return CommandLine{.config = std::move(config),
                     .exitCode = 0,
                     .logFormat = logFormat == "json" ? log::Format::kJson : log::Format::kText};
}

}  // namespace kavo::kavod
