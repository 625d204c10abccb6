#ifndef KAVO_CMD_KAVOD_OPTIONS_H_
#define KAVO_CMD_KAVOD_OPTIONS_H_

// kavod's command line: where the node listens and keeps its files, and the
// memory bounds. Every option has an environment variable; an option given
// on the command line wins over its variable, and a variable that is unset
// or empty leaves the default. Without arguments or variables the node runs
// exactly as it always has (":8080", ":9100", "data", "/tmp/kavo-data").

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "node/node.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace kavo::kavod {

// "[HOST]:PORT": an empty host means every local interface; a host is an
// IPv4 address or an IPv6 address in brackets ("[::1]:8080"). The port is
// decimal, 0 to 65535, without leading zeros, so that the address written
// back from host and port is the text given.
struct ListenAddress {
  std::string host;  // without the brackets of an IPv6 address
  uint16_t port = 0;
};
Result<ListenAddress> ParseListenAddress(std::string_view text);

// A positive number of bytes: digits, optionally followed by KiB, MiB or GiB
// ("65536", "64MiB", "1GiB"). Fails on anything else, on zero and on a value
// past 2^64 - 1.
Result<uint64_t> ParseSize(std::string_view text);

// What main does after reading the command line: start a node with `config`,
// or end at once with `exitCode` (0 after --help or --version, 2 after a
// usage error, whose message names the option and has gone to `err`).
struct CommandLine {
  std::optional<node::NodeConfig> config;
  int exitCode = 0;
  // How the log lines are written (--log-format).
  log::Format logFormat = log::Format::kText;
};
CommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err);

inline constexpr int kExitUsage = 2;

}  // namespace kavo::kavod

#endif  // KAVO_CMD_KAVOD_OPTIONS_H_
