#ifndef KAVO_CLUSTER_TESTING_ETCD_CLUSTER_H_
#define KAVO_CLUSTER_TESTING_ETCD_CLUSTER_H_

// Test-only: real etcd members started as child processes on loopback, each
// on an address of its own in 127.0.0.0/8 (chosen at random, so tests that
// run in parallel never share a port), with their data in a scratch
// directory. Kill is kill -9; Restart starts the member again on its data.
// Members still running are killed when the object goes away.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/testing/scratch_dir.h"

namespace kavo::cluster::testing {

// Empty when the etcd binary can be run here; otherwise why not (tests skip).
std::string EtcdMissing();

class EtcdCluster {
 public:
  // Starts `members` members and waits (at most 20 s) until the cluster
  // has a leader; Ok() tells whether it did.
  explicit EtcdCluster(int members);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  bool Ok() const { return ok_; }
  // Every member's client URL, comma-separated, as --cluster takes them.
  std::string ClientUrls() const;
  std::string ClientUrl(int member) const;
  int Size() const { return static_cast<int>(members_.size()); }

  void Kill(int member);
  void Restart(int member);
  // Waits until `member` answers a linearizable read, at most `limit`.
  bool WaitHealthy(int member, std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  struct Member {
    std::string name;
    std::string host;
    pid_t pid = -1;
  };
  void start(int member, bool fresh);

  kavo::testing::ScratchDir dir_{"kavo-etcd-"};
  std::vector<Member> members_;
  std::string initialCluster_;
  bool ok_ = false;
};

}  // namespace kavo::cluster::testing

#endif  // KAVO_CLUSTER_TESTING_ETCD_CLUSTER_H_
