#ifndef KAVO_PLATFORM_BASE_LOG_H_
#define KAVO_PLATFORM_BASE_LOG_H_

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace kavo::log {

// The node's line logger. Every line is "YYYY/MM/DD HH:MM:SS " (local time),
// the text, and one newline that is not doubled when the text already ends in
// one. Any other line feed or carriage return in the text is written as the
// two characters "\n" or "\r", so one message is always one line and no text
// it carries can pass for a line of its own. A line reaches standard error in
// a single write(2), so lines of concurrent tasks never interleave. Safe for
// concurrent use.
//
// Every line has a level. Under systemd (SetOutput with `journal`) each line
// starts with the level as syslog writes it ("<3>"), so the journal files it
// under that priority; as one JSON object a line ({"time":…,"level":…,
// "message":…}) a log shipper reads it without parsing the text. Neither
// changes the message, and without SetOutput lines are the plain text above.

// The syslog priority of a line.
enum class Level { kError = 3, kWarning = 4, kInfo = 6 };

// The level a line's leading mark tells: "❌" an error, "⚠️" a warning,
// anything else information. Line without a level uses it; a line whose
// kind its text does not show (the fatal start-up failure) names its level.
Level LevelOf(std::string_view text);

enum class Format { kText, kJson };
struct Output {
  Format format = Format::kText;
  bool journal = false;  // prefix each line with "<level>"
};
// Applies to every line logged afterwards.
void SetOutput(Output output);

// True when standard error is the systemd journal's stream: JOURNAL_STREAM
// ("<device>:<inode>") names the file standard error is. A process that
// inherited the variable but writes its standard error elsewhere (a child
// redirected to a file) gets false.
bool StderrIsJournal();

// Writes one line: the prefix, `text` with its line breaks escaped, and a
// newline (a newline ending `text` is that one).
void Line(std::string_view text);
void Line(Level level, std::string_view text);

// What Line writes of `text` between the prefix and the newline: `text`
// without a newline that ends it, every other line feed and carriage return
// as "\n" and "\r".
std::string LineText(std::string_view text);

// The formatted form, with fmt's placeholders: Printf("Recompensa de {} para {}\n", 5, id).
template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Printf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  Line(level, fmt::format(format, std::forward<Args>(args)...));
}

// The plain form: the operands' default text forms joined by single spaces.
template <class... Args>
void Println(const Args&... operands) {
  std::string text;
  bool first = true;
  ((text += (first ? "" : " "), text += fmt::format("{}", operands), first = false), ...);
  Line(text);
}

// Logs the exception being handled, for a catch block that swallows it:
// "⚠️ Exceção ignorada em <where>: <what()>", or "exceção desconhecida" in
// place of what() for anything that is not a std::exception. Outside a catch
// block it logs the latter.
void CaughtException(std::string_view where);

// Where complete lines (level, prefix and newline included) go. Tests install a sink
// to read what was logged; an empty sink restores standard error.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

// The prefix for the given moment, e.g. "2026/12/20 22:30:24 ".
std::string Prefix(std::time_t when);

// The complete line SetOutput's `output` writes for `text` at `when`
// (seconds and nanoseconds since the epoch), newline included.
std::string Render(const Output& output, Level level, std::timespec when, std::string_view text);

}  // namespace kavo::log

#endif  // KAVO_PLATFORM_BASE_LOG_H_
