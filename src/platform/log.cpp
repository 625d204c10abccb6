#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>

#include "platform/mutex.h"

namespace kavo::log {
namespace {

Mutex sink_mu;
Sink sink GUARDED_BY(sink_mu);  // empty means standard error

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string Prefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

std::string LineText(std::string_view text) {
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

void Line(std::string_view text) {
  std::string line = Prefix(std::time(nullptr));
  line.append(LineText(text));
  line.push_back('\n');
  MutexLock lock(sink_mu);
  if (sink) {
    sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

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

void SetSink(Sink new_sink) {
  MutexLock lock(sink_mu);
  sink = std::move(new_sink);
}

}  // namespace kavo::log
