#ifndef KAVO_CMD_KAVOCTL_PASSWORD_H_
#define KAVO_CMD_KAVOCTL_PASSWORD_H_

// Where the password of `--user NAME` comes from when NAME carries none: a
// file (--password-file, KAVOCTL_PASSWORD_FILE), or the user typing it on
// the terminal without echo.

#include <functional>
#include <optional>
#include <string>

#include "platform/base/error.h"

namespace kavo::ctl {

// Asks for a password, showing `prompt`; nullopt when there is no terminal
// to ask on.
using PasswordPrompt = std::function<std::optional<std::string>(const std::string& prompt)>;

// Asks on the controlling terminal (/dev/tty, so that standard input and
// output may be redirected), with echo off while the line is typed; the
// terminal's settings are restored afterwards, also when a signal ends the
// prompt (which then ends kavoctl as that signal would have). nullopt
// without a terminal or when reading it fails.
std::optional<std::string> PromptOnTerminal(const std::string& prompt);

// The first line of `path`, without its line end; the file may hold no
// more than a few kilobytes. Fails with "open <path>: <cause>" or "read
// <path>: file too large".
Result<std::string> ReadPasswordFile(const std::string& path);

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_PASSWORD_H_
