/*
 * Gives end-to-end tests a private environment and the means to run and inspect kavod. main
 * isolates the process first and leaves behind an error text and an open descriptor that later
 * code only reads. Start forks a child that executes that descriptor with its standard error going
 * to a log file, and the waiting methods poll the log, the port or waitpid every 20 ms. Once
 * WaitForExit has reaped the child, the stored status keeps Signal and Kill away from its pid.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kavo::e2e {
namespace {

std::string namespace_error;  // written once in main, before any test
// kavod, opened before the private /tmp hides it: the build tree itself may
// live under /tmp.
int kavod_fd = -1;

std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Private network and mount namespaces with loopback up and a tmpfs on /tmp.
// Called while the process is still single-threaded, as unshare(2) requires.
std::string EnterNamespaces() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Errno("unshare(CLONE_NEWNET|CLONE_NEWNS)");
  // Without this a mount below could leak into the parent namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("making / private");
  }
  // The descriptor stays usable after the mount covers the path. Close-on-exec keeps it out of
  // kavod, and fexecve still works for a binary, though not for a #! script.
  kavod_fd = open(KAVOD_PATH, O_RDONLY | O_CLOEXEC);
  if (kavod_fd < 0) return Errno("opening " KAVOD_PATH);
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return Errno("mounting /tmp");
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that the write keeps those already set. If the read fails, the
  // write is skipped and errno still describes the read.
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  // Built before close, which could change errno.
  std::string error = up ? "" : Errno("bringing loopback up");
  close(fd);
  return error;
}

}  // namespace

const std::string& NamespaceError() { return namespace_error; }

int KavodFd() { return kavod_fd; }

std::string MakeTempDir() {
  // mkdtemp fills in the X's in place, so this must be a writable array. The directory gets mode
  // 0700, so a node run as another user needs it chowned first.
  char pattern[] = "/tmp/kavo-e2e-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error(Errno("mkdtemp"));
  return pattern;
}

void WriteFile(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  // An empty file sets failbit on content, yet str() still returns an empty string; nullopt is
  // left for a file that cannot be opened.
  content << in.rdbuf();
  return content.str();
}

std::unique_ptr<NodeProcess> NodeProcess::Start(const std::string& work_dir,
                                                std::optional<std::string> validators,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) {
  std::string log_path = work_dir + "/kavod.log";
  // Built before the fork: the child only calls what is safe after it.
  std::vector<std::string> argv_text = {"kavod"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, as growing it could move the strings.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before chdir, so a relative work_dir still resolves. Appending means a second node in
    // the same directory adds to the first one's log, and WaitForLog can match the older text.
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log < 0 || dup2(log, STDERR_FILENO) < 0 || chdir(work_dir.c_str()) != 0) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    if (validators) {
      setenv("KAVO_VALIDATORS", validators->c_str(), 1);
    } else {
      unsetenv("KAVO_VALIDATORS");
    }
    // putenv keeps the pointer instead of copying, so env_text must live until the exec. Coming
    // last, an entry for KAVO_VALIDATORS overrides the one set above.
    for (std::string& entry : env_text) putenv(entry.data());
    fexecve(kavod_fd, argv.data(), environ);
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error(Errno("fork"));
  return std::unique_ptr<NodeProcess>(new NodeProcess(pid, log_path));
}

NodeProcess::~NodeProcess() { Kill(); }

std::string NodeProcess::Log() const { return ReadFile(log_path_).value_or(""); }

bool NodeProcess::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (Log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  // Catches text logged during the last sleep.
  return Log().find(needle) != std::string::npos;
}

bool NodeProcess::WaitForPort(uint16_t port, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (PortOpen(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::optional<int> NodeProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by signal is told apart as in a shell: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Also reaps an ended child; for a live one it costs a 20 ms sleep.
bool NodeProcess::Running() { return !WaitForExit(std::chrono::milliseconds(0)).has_value(); }

void NodeProcess::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

void NodeProcess::Kill() {
  if (status_) return;
  kill(pid_, SIGKILL);
  // Reaping here means the old node has released its ports before another starts.
  WaitForExit(std::chrono::seconds(10));
}

std::optional<ProcessMemory> ReadMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcessMemory memory;
  bool seen_rss = false, seen_hwm = false;
  std::string line;
  while (std::getline(in, line)) {
    size_t kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %zu kB", &kib) == 1) {
      memory.resident = kib << 10;
      seen_rss = true;
    } else if (std::sscanf(line.c_str(), "VmHWM: %zu kB", &kib) == 1) {
      memory.peak = kib << 10;
      seen_hwm = true;
    }
  }
  // A zombie has a status file without these lines.
  if (!seen_rss || !seen_hwm) return std::nullopt;
  return memory;
}

bool ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // Without the flush, a refusal by the kernel would surface only in the destructor, after the
  // result was taken.
  out.flush();
  return static_cast<bool>(out);
}

int DescriptorCount(pid_t pid, bool sockets_only) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (sockets_only) {
      char target[64];
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      // readlink adds no terminator, hence the explicit length. A descriptor closed since readdir
      // gives a negative n and is not counted.
      if (n < 0 || std::string_view(target, static_cast<size_t>(n)).find("socket:") != 0) continue;
    }
    ++count;
  }
  closedir(d);
  return count;
}

bool PortOpen(uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace kavo::e2e

int main(int argc, char** argv) {
  kavo::e2e::namespace_error = kavo::e2e::EnterNamespaces();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
