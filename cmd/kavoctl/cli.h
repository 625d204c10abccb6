#ifndef KAVO_CMD_KAVOCTL_CLI_H_
#define KAVO_CMD_KAVOCTL_CLI_H_

// kavoctl's command line: every command, its options and help, and what it
// does, one function per subcommand. Kept out of main.cpp so that tests can
// run commands in-process.
//
// Exit statuses: 0 success; 1 the node or its front door refused (or,
// offline, a data file or input was refused); 2 a usage error; 3 the node
// could not be reached or its certificate does not verify.

#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "cmd/kavoctl/http_client.h"
#include "cmd/kavoctl/password.h"
#include "platform/base/error.h"

namespace kavo::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;

// The options every command shares, as given (each checked by the parser).
struct GlobalOptions {
  std::string node = "http://127.0.0.1:8080";  // --node, KAVOCTL_NODE
  std::string metrics;          // --metrics, KAVOCTL_METRICS; empty: see MetricsClient
  std::string caFile;           // --cacert, KAVOCTL_CACERT
  bool insecure = false;        // --insecure
  std::string user;             // --user NAME[:PASSWORD], KAVOCTL_USER
  std::string passwordFile;     // --password-file, KAVOCTL_PASSWORD_FILE
  bool json = false;            // --json, -o json
  std::string timeout = "10s";  // --timeout
  std::string key;              // --key NAME: sign writes with it
  std::string keysDir;          // --keys DIR, KAVOCTL_KEYS; empty: the default
};

// The client every request to the node goes through. Credentials from
// --user go only over https:// (the node itself asks none); the URL's own
// user info wins over them. Fails with the URL's or --user's error text.
Result<HttpClient> NodeClient(const GlobalOptions& options);

// Where the metrics are read: --metrics when given; otherwise the node's
// host on port 9100 for an http:// node, and none (nullopt) for a front
// door, which does not serve them.
Result<std::optional<HttpClient>> MetricsClient(const GlobalOptions& options);

// Gives `--user NAME` its password when the node is spoken to over https://
// and the URL carries no user info of its own (over http:// none is sent,
// so none is asked): from --password-file, or from `prompt`. Fails with
// kInvalidInput, naming the option or its variable, when the file cannot be
// read, the password is given twice, --password-file comes without --user,
// or there is neither a file nor a terminal.
Status CompletePassword(GlobalOptions& options, bool fileFromEnvironment,
                        const PasswordPrompt& prompt);

// Runs one kavoctl invocation. Reads KAVOCTL_NODE, KAVOCTL_METRICS,
// KAVOCTL_CACERT, KAVOCTL_USER and KAVOCTL_PASSWORD_FILE from the
// environment; a password --user lacks is asked with `prompt`.
int RunKavoctl(int argc, const char* const* argv, std::istream& in, std::ostream& out,
               std::ostream& err, const PasswordPrompt& prompt = PromptOnTerminal);

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_CLI_H_
