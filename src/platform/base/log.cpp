/*
 * Turns each message into a single line, plain or JSON, and hands it to the sink if one is set,
 * else to standard error. A message logged without a level gets one from the mark it starts with.
 * Rendering and writing both happen under sink_mu, which also guards the sink and the output
 * settings, so lines from several threads do not mix and a change of settings falls between two
 * lines.
 */
#include "platform/base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "platform/base/mutex.h"

namespace kavo::log {
namespace {

Mutex sink_mu;
Sink sink GUARDED_BY(sink_mu);  // empty means standard error
Output output GUARDED_BY(sink_mu);

void WriteAll(int fd, std::string_view bytes) {
  // write may take only part of the bytes, so the loop sends the rest.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal came before anything was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      break;
  }
  return "info";
}

// The length of the well-formed UTF-8 sequence at the start of `s`, 0 when
// it is not one (a stray continuation byte, an overlong form, a surrogate,
// past U+10FFFF, cut short).
size_t Utf8SequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t n;
  // The second byte alone decides the special cases. E0 80 80 is overlong and fails the low bound
  // A0; ED A0 80 would be the surrogate U+D800 and fails the high bound 9F.
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size is tested first, so a sequence cut short is not read past its end. The caller must
  // pass at least one byte.
  if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// `text` as the contents of a JSON string. Messages carry bytes from
// clients and files; a byte that is no UTF-8 becomes U+FFFD so that every
// line stays valid JSON.
void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const char c = text.front();
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (u < 0x20 || u == 0x7F) {
      out.append(fmt::format("\\u{:04x}", u));
    } else if (u >= 0x80) {
      const size_t n = Utf8SequenceLength(text);
      if (n == 0) {
        out.append("\\ufffd");
        // Skips one byte, not the length the lead byte promised, so valid text after it survives:
        // E2 followed by "(" gives U+FFFD and then "(".
        text.remove_prefix(1);
        continue;
      }
      out.append(text.substr(0, n));
      text.remove_prefix(n);
      // The whole sequence is already removed; falling through to the end of the loop would drop
      // one more byte.
      continue;
    } else {
      out.push_back(c);
    }
    text.remove_prefix(1);
  }
  out.push_back('"');
}

// "2026-12-21T12:51:29.123Z": UTC, to the millisecond.
std::string JsonTime(std::timespec when) {
  std::tm utc{};
  gmtime_r(&when.tv_sec, &utc);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  // The division cuts off rather than rounds, so 999999999 ns gives 999 and the field stays three
  // digits wide.
  return fmt::format("{}.{:03d}Z", std::string_view(buf, n), when.tv_nsec / 1000000);
}

}  // namespace

Level LevelOf(std::string_view text) {
  if (text.starts_with("❌")) return Level::kError;
  if (text.starts_with("⚠️")) return Level::kWarning;
  return Level::kInfo;
}

void SetOutput(Output new_output) {
  MutexLock lock(sink_mu);
  output = new_output;
}

// systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected. Child processes
// inherit the variable even when their standard error is redirected, so its presence proves
// nothing until fstat shows the same file.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  std::string_view text = stream;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uintmax_t device = 0, inode = 0;
  const std::string_view deviceText = text.substr(0, colon), inodeText = text.substr(colon + 1);
  if (std::from_chars(deviceText.begin(), deviceText.end(), device).ptr != deviceText.end() ||
      std::from_chars(inodeText.begin(), inodeText.end(), inode).ptr != inodeText.end() ||
      deviceText.empty() || inodeText.empty()) {
    return false;
  }
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

std::string Render(const Output& out, Level level, std::timespec when, std::string_view text) {
  std::string line;
  // The journal takes a leading "<n>" as the line's priority, so it must come before everything
  // else, the JSON object included. The number is the enum's own value.
  if (out.journal) line = fmt::format("<{}>", static_cast<int>(level));
  if (out.format == Format::kJson) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    line.append(R"({"time":")");
    line.append(JsonTime(when));
    line.append(R"(","level":")");
    line.append(LevelName(level));
    line.append(R"(","message":)");
    AppendJsonString(line, text);
    line.append("}\n");
    return line;
  }
  line.append(Prefix(when.tv_sec));
  line.append(LineText(text));
  line.push_back('\n');
  return line;
}

// Local time, unlike the UTC time of the JSON form.
std::string Prefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

std::string LineText(std::string_view text) {
  // Drops just one trailing line feed, so a message that ends in one does not show an escaped
  // "\n"; a second one would be escaped.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string escaped;
  escaped.reserve(text.size());
  // Messages carry text from clients and files; written raw, a line feed in
  // it would start a line that looks like the node's own.
  for (char c : text) {
    if (c == '\n') {
      escaped.append("\\n");
    } else if (c == '\r') {
      escaped.append("\\r");
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

void Line(std::string_view text) { Line(LevelOf(text), text); }

void Line(Level level, std::string_view text) {
  std::timespec now{};
  // Taken before waiting for the lock, so the time is that of the call and not of the write.
  std::timespec_get(&now, TIME_UTC);
  MutexLock lock(sink_mu);
  const std::string line = Render(output, level, now, text);
  if (sink) {
    // The sink runs with sink_mu held: calls to it come one at a time, and logging from inside it
    // would ask for the same lock again.
    sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

// Meant to be called inside a catch block: rethrowing the current exception is how its type, and
// so its text, is found. With no current exception, or one not derived from std::exception, the
// default text stays.
void CaughtException(std::string_view where) {
  std::string what = "exceção desconhecida";
  try {
    if (std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  Printf("⚠️ Exceção ignorada em {}: {}", where, what);
}

// An empty sink brings back standard error.
void SetSink(Sink new_sink) {
  MutexLock lock(sink_mu);
  sink = std::move(new_sink);
}

}  // namespace kavo::log
