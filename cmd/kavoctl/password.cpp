#include "cmd/kavoctl/password.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/files/files.h"

namespace kavo::ctl {

namespace {

constexpr std::size_t kMaxPassword = 4096;

// The signals that may end a prompt; each is caught only for as long as the
// terminal's echo is off.
constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

volatile sig_atomic_t caught = 0;
extern "C" void Catch(int sig) { caught = sig; }

}  // namespace

std::optional<std::string> PromptOnTerminal(const std::string& prompt) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  termios saved{};
  if (::tcgetattr(tty, &saved) != 0) {
    ::close(tty);
    return std::nullopt;
  }
  caught = 0;
  std::array<struct sigaction, kSignals.size()> before{};
  struct sigaction catcher {};
  catcher.sa_handler = Catch;
  sigemptyset(&catcher.sa_mask);
  catcher.sa_flags = 0;  // not restarted: a signal ends the read below
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &catcher, &before[i]);

  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the line end still shows, so the next line starts below
  const bool silenced = ::tcsetattr(tty, TCSAFLUSH, &quiet) == 0;
  std::optional<std::string> line;
  if (silenced && ::write(tty, prompt.data(), prompt.size()) >= 0) {
    std::string typed;
    char ch = 0;
    for (;;) {
      const ssize_t n = ::read(tty, &ch, 1);
      if (n < 0 && errno == EINTR && caught == 0) continue;
      if (n <= 0) break;  // end of input, an error or a signal
      if (ch == '\n' || ch == '\r') {
        line = std::move(typed);
        break;
      }
      if (typed.size() < kMaxPassword) typed.push_back(ch);
    }
  }
  if (silenced) ::tcsetattr(tty, TCSAFLUSH, &saved);
  ::close(tty);
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &before[i], nullptr);
  // The terminal is itself again: now the signal may do what it would have.
  if (caught != 0) ::raise(caught);
  if (caught != 0) return std::nullopt;
  return line;
}

Result<std::string> ReadPasswordFile(const std::string& path) {
  auto contents = ReadWholeFile(PosixFileSystem(), path, kMaxPassword);
  if (!contents) return Fail(contents.error());
  if (!*contents) return Fail(ErrorKind::kNotFound, "open " + path + ": " + ErrnoText(ENOENT));
  std::string text = std::move((*contents)->bytes);
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace kavo::ctl
