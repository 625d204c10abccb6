/*
 * Runs a real etcd cluster as child processes for tests, one process per member, each on its own
 * loopback address. The constructor fixes the names and addresses, starts the members and waits
 * until they answer. Kill and Restart then act on one member by its index, and the destructor
 * kills those still running. The member table ties these steps together: it holds the address that
 * URLs are built from and the pid that shows whether there is a process to stop.
 */
#include "cluster/testing/etcd_cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <fmt/format.h>

#include "cluster/etcd_client.h"

namespace kavo::cluster::testing {

namespace {

constexpr const char* kEtcd = "/usr/bin/etcd";

}  // namespace

std::string EtcdMissing() {
  if (::access(kEtcd, X_OK) != 0) return "etcd is not installed (apt-get install etcd-server)";
  return {};
}

EtcdCluster::EtcdCluster(int members) {
  if (!EtcdMissing().empty()) return;
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> octet(1, 254);
  const int a = octet(random);
  const int b = octet(random);
  for (int i = 0; i < members; ++i) {
    Member m;
    m.name = fmt::format("m{}", i);
    m.host = fmt::format("127.{}.{}.{}", a, b, i + 1);
    if (i > 0) initialCluster_ += ',';
    initialCluster_ += fmt::format("{}=http://{}:2380", m.name, m.host);
    members_.push_back(std::move(m));
  }
  // Starts every member before waiting for one, since a new cluster elects no leader until a
  // majority is up.
  for (int i = 0; i < members; ++i) start(i, true);
  ok_ = true;
  for (int i = 0; i < members; ++i) ok_ = ok_ && WaitHealthy(i);
}

EtcdCluster::~EtcdCluster() {
  for (int i = 0; i < Size(); ++i) Kill(i);
}

std::string EtcdCluster::ClientUrl(int member) const {
  return fmt::format("http://{}:2379", members_[static_cast<size_t>(member)].host);
}

std::string EtcdCluster::ClientUrls() const {
  std::string urls;
  for (int i = 0; i < Size(); ++i) {
    if (i > 0) urls += ',';
    urls += ClientUrl(i);
  }
  return urls;
}

// Paths depend only on the member's name, so a restart finds the data it had and appends to the
// same log.
void EtcdCluster::start(int member, bool fresh) {
  Member& m = members_[static_cast<size_t>(member)];
  const std::string data = fmt::format("{}/{}", dir_.Path().string(), m.name);
  const std::string log = fmt::format("{}/{}.log", dir_.Path().string(), m.name);
  std::vector<std::string> args = {
      kEtcd,
      "--name=" + m.name,
      "--data-dir=" + data,
      fmt::format("--listen-client-urls=http://{}:2379", m.host),
      fmt::format("--advertise-client-urls=http://{}:2379", m.host),
      fmt::format("--listen-peer-urls=http://{}:2380", m.host),
      fmt::format("--initial-advertise-peer-urls=http://{}:2380", m.host),
      "--initial-cluster=" + initialCluster_,
      "--initial-cluster-token=kavo-test",
      std::string("--initial-cluster-state=") + (fresh ? "new" : "existing"),
      // Short timeouts, so that a killed leader is replaced within a second.
      "--heartbeat-interval=50",
      "--election-timeout=500",
      "--log-level=warn",
  };
  // Points into the strings of args, which must stay unchanged until exec. Built before the fork,
  // so the child allocates nothing.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // Dies with the test, even when the test itself is killed.
    ::execv(kEtcd, argv.data());
    ::_exit(127);
  }
  m.pid = pid;
}

void EtcdCluster::Kill(int member) {
  Member& m = members_[static_cast<size_t>(member)];
  // Also covers a failed fork, whose -1 would make kill signal every process it may.
  if (m.pid <= 0) return;
  ::kill(m.pid, SIGKILL);
  // Reaping waits for the process to end, so a restart can bind the same ports.
  int status = 0;
  ::waitpid(m.pid, &status, 0);
  m.pid = -1;
}

void EtcdCluster::Restart(int member) {
  Kill(member);
  start(member, false);
}

bool EtcdCluster::WaitHealthy(int member, std::chrono::seconds limit) {
  auto endpoints = ParseEndpoints(ClientUrl(member));
  if (!endpoints) return false;
  EtcdClient client({.endpoints = *endpoints, .requestTimeout = std::chrono::milliseconds(500)});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The key need not exist: an empty result is still an answer.
    RangeRequest probe;
    probe.key = "health";
    if (client.Range(probe)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace kavo::cluster::testing
