#ifndef KAVO_CMD_KAVOCTL_CLI_H_
#define KAVO_CMD_KAVOCTL_CLI_H_

// kavoctl's command line: every command, its options and help, and what it
// does. Kept out of main.cpp so that tests can run commands in-process.
//
// Exit statuses: 0 success; 1 the node answered an error (or, offline, a
// data file or input was refused); 2 a usage error; 3 the node could not be
// reached.

#include <istream>
#include <ostream>

namespace kavo::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;

// Runs one kavoctl invocation. Reads KAVOCTL_NODE from the environment.
int RunKavoctl(int argc, const char* const* argv, std::istream& in, std::ostream& out,
               std::ostream& err);

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_CLI_H_
