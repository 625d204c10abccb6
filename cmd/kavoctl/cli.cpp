/*
 * Turns a command line into one action and runs it. RunKavoctl registers the global options and
 * the subcommands on a CLI11 app, and all of them share one Context by reference. The parse fills
 * the options; afterwards the output choice is settled and CompletePassword may add a password to
 * the user option, and only then does the action run. NodeClient and MetricsClient build HTTP
 * clients from those finished options, so they belong after these steps.
 */
#include "cmd/kavoctl/cli.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/env_errors.h"
#include "cmd/kavoctl/commands.h"
#include "cmd/kavoctl/http_client.h"
#include "cmd/kavoctl/units.h"
#include "fmt/format.h"

namespace kavo::ctl {

namespace {

// The help text of --metrics states this number too, so the two must change together.
constexpr uint16_t kMetricsPort = 9100;

void AddGlobalOptions(CLI::App& app, GlobalOptions& g, std::string& output) {
  app.add_option("--node", g.node, "the node's API, or its front door (https://)")
      ->envname("KAVOCTL_NODE")
      ->check(commands::UrlCheck())
      ->capture_default_str();
  app.add_option("--metrics", g.metrics,
                 "the node's metrics (default: for an http:// node, its host on port 9100)")
      ->envname("KAVOCTL_METRICS")
      ->check(commands::UrlCheck());
  app.add_option("--cacert", g.caFile,
                 "trust the certificates in FILE (PEM) instead of the system's store")
      ->envname("KAVOCTL_CACERT")
      ->check(CLI::ExistingFile);
  app.add_flag("--insecure", g.insecure, "accept a certificate that does not verify");
  app.add_option("--user", g.user,
                 "NAME[:PASSWORD] for the front door's basic auth (the URL's own user info "
                 "wins); without a password, it is read from --password-file or asked")
      ->envname("KAVOCTL_USER")
      ->check(commands::CredentialsCheck());
  app.add_option("--password-file", g.passwordFile,
                 "read the password of --user NAME from the first line of FILE")
      ->envname("KAVOCTL_PASSWORD_FILE");
  app.add_flag("--json", g.json, "print the node's answer body unchanged (as -o json)");
  app.add_option("-o,--output", output,
                 "text (aligned lines and tables) or json (the node's answer body unchanged)")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  app.add_option("--timeout", g.timeout, "give up on a node that does not answer within this")
      ->check(commands::DurationCheck())
      ->capture_default_str();
  app.add_option("--key", g.key,
                 "sign every write with this key (kavoctl keys), for a node with --auth "
                 "signatures")
      ->type_name("NAME");
  app.add_option("--keys", g.keysDir,
                 "the directory of the keys (default: $XDG_CONFIG_HOME/kavo/keys, or "
                 "~/.config/kavo/keys)")
      ->envname("KAVOCTL_KEYS")
      ->type_name("DIR");
}

// Holds what the node and metrics clients have in common. Credentials are left unset here, so the
// --user value reaches only the client that NodeClient builds.
ClientOptions ClientOptionsOf(const GlobalOptions& g) {
  ClientOptions o;
  o.caFile = g.caFile;
  o.insecure = g.insecure;
  auto t = ParseDuration(g.timeout);
  // A timeout that does not parse, or is zero or negative, becomes 10 seconds.
  o.timeout = std::chrono::seconds(t && *t > 0 ? *t : 10);
  return o;
}

}  // namespace

// Extends g.user in place, from "writer" to "writer:PASSWORD", when a password is needed.
// Contradictory options are refused first, even for a node that would be sent no password.
// `fileFromEnvironment` only decides which name the error messages give for the password file.
Status CompletePassword(GlobalOptions& g, bool fileFromEnvironment, const PasswordPrompt& prompt) {
  const std::string fileSource = fileFromEnvironment ? "KAVOCTL_PASSWORD_FILE" : "--password-file";
  // Any colon counts, so "writer:" already carries an empty password and is not asked for one.
  const bool hasPassword = g.user.find(':') != std::string::npos;
  if (!g.passwordFile.empty() && g.user.empty())
    return Fail(ErrorKind::kInvalidInput, fileSource + ": give --user NAME too");
  if (!g.passwordFile.empty() && hasPassword) {
    return Fail(ErrorKind::kInvalidInput,
                fileSource + ": --user already carries a password; give it once");
  }
  if (g.user.empty() || hasPassword) return {};
  // A URL that does not parse is not reported here; NodeClient parses it again and returns the
  // error.
  auto url = ParseNodeUrl(g.node);
  // Nothing is sent without TLS, or when the URL names its own user.
  if (!url || !url->tls || url->userInfo) return {};
  // The file comes before the prompt, so a run with a password file never waits for typing.
  if (!g.passwordFile.empty()) {
    auto password = ReadPasswordFile(g.passwordFile);
    if (!password) return Fail(ErrorKind::kInvalidInput, fileSource + ": " + password.error().text);
    g.user += ":" + *password;
    return {};
  }
  auto typed = prompt(fmt::format("Password for {} at {}: ", g.user, url->shown));
  if (!typed) {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("--user {} has no password, and there is no terminal to ask it on: "
                            "give --password-file FILE or --user NAME:PASSWORD",
                            g.user));
  }
  g.user += ":" + *typed;
  return {};
}

// Expects CompletePassword to have run: a user still without a colon is taken as needing no
// credentials and is skipped silently.
Result<HttpClient> NodeClient(const GlobalOptions& g) {
  auto url = ParseNodeUrl(g.node);
  if (!url) return Fail(url.error());
  ClientOptions o = ClientOptionsOf(g);
  // A NAME without a password has had one added when one is sent at all.
  if (g.user.find(':') != std::string::npos) {
    auto credentials = ParseCredentials(g.user);
    if (!credentials) return Fail(credentials.error().Wrap("--user: "));
    // Over plain HTTP no password travels: the node itself asks none.
    if (url->tls) o.credentials = std::move(*credentials);
  }
  // `url` is moved from here, so its `tls` flag has to be read above.
  return HttpClient(std::move(*url), std::move(o));
}

// Has three outcomes: an error for a bad URL, an empty optional when there is no address to try,
// and a client. Callers must test for the empty case as well as for failure.
Result<std::optional<HttpClient>> MetricsClient(const GlobalOptions& g) {
  std::string text = g.metrics;
  if (text.empty()) {
    auto node = ParseNodeUrl(g.node);
    if (!node) return Fail(node.error());
    // An https node gives no metrics address to derive, so without --metrics this is an absence,
    // not an error.
    if (node->tls) return std::optional<HttpClient>();
    text = SameHostUrl(*node, kMetricsPort);
  }
  auto url = ParseNodeUrl(text);
  if (!url) return Fail(url.error());
  return std::optional<HttpClient>(HttpClient(std::move(*url), ClientOptionsOf(g)));
}

int RunKavoctl(int argc, const char* const* argv, std::istream& in, std::ostream& out,
               std::ostream& err, const PasswordPrompt& prompt) {
  // The commands take `c` by reference before the parse has filled c.global, so they may rely on
  // the options only once their action runs.
  commands::Context c{.in = in, .out = out, .err = err, .global = {}, .action = {}};
  CLI::App app{"kavoctl: set up, inspect and talk to a kavo node.", "kavoctl"};
  app.set_version_flag("--version", "kavoctl " KAVOCTL_VERSION);
  app.require_subcommand(1);
  // Lets global options follow the subcommand, as in `kavoctl status --json`. CLI11 subcommands
  // inherit this setting when they are created, so it must come before the Add calls below.
  app.fallthrough();
  std::string output = "text";
  AddGlobalOptions(app, c.global, output);
  app.footer(
      "Examples:\n"
      "  kavoctl init --validator node-A=1000 --balance alice=250\n"
      "  kavoctl data check\n"
      "  kavoctl status\n"
      "  kavoctl --node https://node1.example --user writer:PASSWORD stake add alice 500 1h\n"
      "Exit status: 0 success, 1 refused by the node, its front door or a bad file, 2 usage "
      "error,\n3 node unreachable or its certificate does not verify.");
  commands::AddInit(app, c);
  commands::AddData(app, c);
  commands::AddStatus(app, c);
  commands::AddTx(app, c);
  commands::AddAccount(app, c);
  commands::AddBlock(app, c);
  commands::AddMempool(app, c);
  commands::AddStake(app, c);
  commands::AddProposal(app, c);
  commands::AddUi(app, c);
  commands::AddKeys(app, c);
  commands::AddCompletion(app, c);

  try {
    // The help and version exceptions derive from CLI::ParseError, so their handlers must come
    // before the general one, or a request for help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, c.out, c.err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, c.out, c.err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, c.out, c.err);
  } catch (const CLI::ParseError& e) {
    c.err << "kavoctl: " << cmd::ErrorText(app, e, argc, argv) << "\n\n" << app.help();
    return kExitUsage;
  }
  if (!c.action) {
    c.err << "kavoctl: nothing to do\n\n" << app.help();
    return kExitUsage;
  }
  // Either spelling is enough: --json together with `-o text` still gives JSON.
  c.global.json = c.global.json || output == "json";
  const bool fileFromEnvironment =
      !c.global.passwordFile.empty() && !cmd::OnCommandLine("--password-file", argc, argv);
  // The commands that never reach the node ask no password.
  const bool offline =
      app.got_subcommand("init") || app.got_subcommand("data") || app.got_subcommand("completion");
  // Must come before the action, since NodeClient reads the completed user. For the offline
  // commands the option conflicts are skipped too, so a KAVOCTL_PASSWORD_FILE set without a user
  // does not stop `kavoctl init`.
  if (auto st = offline ? Status{} : CompletePassword(c.global, fileFromEnvironment, prompt); !st)
    return c.Say(kExitUsage, st.error().text);
  return c.action();
}

}  // namespace kavo::ctl
