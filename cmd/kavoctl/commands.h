#ifndef KAVO_CMD_KAVOCTL_COMMANDS_H_
#define KAVO_CMD_KAVOCTL_COMMANDS_H_

// What every kavoctl command group builds on: the invocation's context, the
// one way a command asks the node and judges its answer, the checks of
// option values, and the readable output. Each group (node, data, tx,
// stake, proposal, ui) lives in its own file and registers itself through
// its Add function; RunKavoctl (cli.cpp) calls them in the order the help
// lists them.
//
// To add a command: put it in its group's file (or a new <group>_commands.cpp
// with an Add function declared at the end of this header), give it an
// example footer, and register what it runs with OnParsed.

#include <CLI/CLI.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cmd/kavoctl/cli.h"
#include "cmd/kavoctl/http_client.h"
#include "platform/base/error.h"

namespace kavo::ctl::commands {

namespace bj = boost::json;

// One invocation: its streams, the global options as parsed, and what the
// parsed subcommand will run.
struct Context {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  GlobalOptions global;
  std::function<int()> action;  // set by the subcommand that was parsed

  // "kavoctl: <text>" on standard error, then `status`.
  int Say(int status, const std::string& text) {
    err << "kavoctl: " << text << "\n";
    return status;
  }
  int Say(const Error& e) {
    return Say(e.kind == ErrorKind::kInvalidInput ? kExitUsage : kExitUnreachable, e.text);
  }
};

// The arguments of commands that take none, or only an address.
struct NoArgs {};
struct AddressArgs {
  std::string address;
};

// Registers `run` as what the parsed subcommand does, over its own
// arguments `args` (kept alive by the callback).
template <class Args>
void OnParsed(CLI::App* cmd, Context& c, std::shared_ptr<Args> args,
              int (*run)(Context&, const Args&)) {
  cmd->callback([&c, args, run] { c.action = [&c, args, run] { return run(c, *args); }; });
}

// ---- talking to the node (node_call.cpp) ----

// An answer that is not the node's own: what to say and the exit status.
struct DoorAnswer {
  int status;
  std::string text;
};

// The front door's own answers, told apart from the node's (their bodies
// are the proxy's HTML, which would read as the node's refusal); nullopt for
// the node's answers. The node never answers a redirect for the targets
// kavoctl sends; its 401 and 403 (the signed-writes mode's refusals of a
// signature) and its 503 are JSON error envelopes. `sent` is the request's
// path and query as sent (the URL's prefix included): a redirect's hint is
// where it points without them, the address that works as --node.
std::optional<DoorAnswer> FrontDoorAnswer(const HttpReply& reply, std::string_view sent);

// Sends one request and judges the answer (with --json, after printing its
// body). With --key, a write (any method but GET) is signed with that key
// (SignedSend). On success returns the answer's "data", or the whole body for the
// routes without an envelope; on failure, having said why on standard
// error, the exit status.
std::variant<bj::value, int> Call(Context& c, std::string_view method, const std::string& target,
                                  const std::string& body = {}, bool enveloped = true);

// Runs a request and, unless --json, hands its data to `print`.
int Api(Context& c, std::string_view method, const std::string& target, const std::string& body,
        const std::function<void(const bj::value&)>& print, bool enveloped = true);

// All of `in`; fails with kInvalidInput past a size no data file reaches.
Result<std::string> ReadAll(std::istream& in);

// ---- option checks (option_checks.cpp) ----

CLI::Validator DurationCheck();     // seconds, or 90s, 1h, 30d
CLI::Validator AmountCheck();       // an unsigned integer
CLI::Validator UrlCheck();          // http://HOST[:PORT] or https://...
CLI::Validator CredentialsCheck();  // NAME or NAME:PASSWORD
CLI::Validator AssignmentCheck();   // ID=AMOUNT
CLI::Validator ClusterUrlsCheck();  // etcd client URLs, comma-separated
CLI::Validator ClusterNameCheck();  // a name that becomes part of etcd keys
CLI::Validator ValueCheck();        // a transaction's value
CLI::Validator KindCheck();         // a data file's kind

// A transaction's value: any finite JSON-style number ("10", "-5", "0.5").
std::optional<double> ParseValue(std::string_view s);

// ---- readable output (output.cpp) ----

// One value of an answer as text: strings as they are, numbers in the
// node's JSON form, booleans as yes/no.
std::string Text(const bj::value& v);

// Member `key` of an object; nullptr when `v` is no object or lacks it.
const bj::value* Member(const bj::value& v, std::string_view key);
// Text of member `key`, "" when absent.
std::string MemberText(const bj::value& v, std::string_view key);
// Member `key` when it is an integer that fits int64_t.
std::optional<int64_t> MemberInt(const bj::value& v, std::string_view key);

using Lines = std::vector<std::pair<std::string, std::string>>;

// "key  value" lines, the values aligned.
void PrintLines(std::ostream& out, const Lines& lines);
// A header and rows in aligned columns; the last column is not padded.
void PrintTable(std::ostream& out, const std::vector<std::string>& head,
                const std::vector<std::vector<std::string>>& rows);

// Member `key` (Unix seconds) as local time, as it is when not an integer.
std::string Moment(const bj::value& v, std::string_view key);
// Member `key` (seconds) as a duration, as it is when not an integer.
std::string Period(const bj::value& v, std::string_view key);
// The local time `period` seconds after `start`; "never" past the last
// representable second, "" when either is missing.
std::string End(const bj::value& v, std::string_view start, std::string_view period);

// ---- the command groups, in the order of the help ----

void AddInit(CLI::App& app, Context& c);      // data_commands.cpp
void AddData(CLI::App& app, Context& c);      // data_commands.cpp
void AddStatus(CLI::App& app, Context& c);    // node_commands.cpp
void AddTx(CLI::App& app, Context& c);        // tx_commands.cpp
void AddAccount(CLI::App& app, Context& c);   // tx_commands.cpp
void AddBlock(CLI::App& app, Context& c);     // block_commands.cpp
void AddMempool(CLI::App& app, Context& c);   // block_commands.cpp
void AddStake(CLI::App& app, Context& c);     // stake_commands.cpp
void AddProposal(CLI::App& app, Context& c);  // proposal_commands.cpp
void AddUi(CLI::App& app, Context& c);        // ui_command.cpp
void AddKeys(CLI::App& app, Context& c);      // keys_commands.cpp
// Last: it prints what the others registered.
void AddCompletion(CLI::App& app, Context& c);  // completion_command.cpp

}  // namespace kavo::ctl::commands

#endif  // KAVO_CMD_KAVOCTL_COMMANDS_H_
