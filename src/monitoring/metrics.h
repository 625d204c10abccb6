#ifndef KAVO_MONITORING_METRICS_H_
#define KAVO_MONITORING_METRICS_H_

// The node's metrics and their listener.
//
// One Metrics object is created while the process initialises and lives until
// it ends. It is the registry every scrape reads: the node's counters
// "kavo_tx_total" and "kavo_finalized_blocks_total", the gauge
// "kavo_uptime_seconds" computed at each scrape, then the standard process
// metrics and the count of scrapes by status code. Every operation is safe
// for concurrent use: the counters are atomic, and everything else is either
// immutable after construction or computed afresh by each collection.
//
// After those come the series that show what the node is doing: its
// mempool, the round loop's position and validator set, its stakes and
// proposals, its API requests by route, and its saves by file. Their label
// values come from fixed sets (route patterns, methods, files), never from
// the wire, so no client can grow the exposition. The node sets them through
// hooks it gives its parts; the gauges that mirror a store are set by the
// collect hook, which runs under hookMu_ at the start of every collection.
//
// Init starts the listener that serves "/metrics" and "/debug/vars"; the
// handle it returns owns that listener.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "monitoring/process_collector.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/http/http.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace kavo::http {
class Router;
class Server;
}  // namespace kavo::http

namespace kavo::monitoring {

// A gauge whose value is not stored but computed by `value` at every
// collection. `value` must be safe to call from several threads at once.
class GaugeFunc final : public prometheus::Collectable {
 public:
  GaugeFunc(std::string name, std::string help, std::function<double()> value);
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string name_;
  std::string help_;
  std::function<double()> value_;
};

// "promhttp_metric_handler_requests_total": the scrapes answered so far, by
// status code. The three codes the exposition handler can answer are always
// present, so a rate over them never starts from a missing series.
class ScrapeCounter final : public prometheus::Collectable {
 public:
  static constexpr std::array<int, 3> kCodes = {200, 500, 503};

  // Counts one scrape answered with `code`; codes outside kCodes are ignored.
  void Increment(int code);
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::array<std::atomic<uint64_t>, kCodes.size()> counts_{};
};

// Seconds between two readings of a monotonic clock: the whole seconds plus
// the remaining nanoseconds divided by 10^9.
double SecondsBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to);

// A request is counted under its matched pattern, one of the routes the
// metrics are built with; these two name the answers that no route produced.
inline constexpr std::string_view kRouteRedirect = "redirect";    // the path cleaner's 301
inline constexpr std::string_view kRouteUnmatched = "unmatched";  // 404 and 405 from the router

// The "method" label is http::MethodLabel.

// The "code" label: the status as three digits when it lies in 100..599,
// otherwise "other".
std::string CodeLabel(int code);

// The files whose saves are timed, as the "file" label names them.
enum class SavedFile { kStaking, kProposals, kState, kBlock };

// The node's two listeners, as the "listener" label names them ("api",
// "metrics").
enum class Listener { kApi, kMetrics };
std::string_view FileLabel(SavedFile file);

class Metrics {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  // Defines the metrics in their fixed order: the two counters, then the
  // start time read from `now`, then the uptime gauge measured against it.
  // Tests pass a clock they move by hand. `routes` are the API's route
  // patterns in its order (the node takes them from the router); each gets
  // its request series.
  explicit Metrics(MonotonicClock now = &std::chrono::steady_clock::now,
                   std::vector<std::string> routes = {});
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Wired to the transaction endpoint and the round loop's finalisation.
  void CountTransaction();
  void CountFinalizedBlock();

  // The node's current figures. Each call replaces the previous value; all
  // are safe to call from any thread.
  void SetMempoolSize(size_t transactions);
  // The height the round loop works on and its round within that height;
  // once the loop ends, the last ones it reached.
  void SetConsensusPosition(uint64_t height, uint64_t round);
  // The loop's validator set: its size and total stake. A stake beyond 2^53
  // is shown to the nearest double.
  void SetValidators(size_t count, uint64_t totalStake);
  void SetStakes(size_t entries);
  void SetProposals(size_t open, size_t closed);
  // The bytes the mempool's transactions hold and the bound they may reach.
  void SetMempoolBytes(uint64_t held, uint64_t max);
  // Whether this node is a member, with stake, of the validator set the
  // round loop runs with (the last such set once the loop has ended).
  void SetActiveValidator(bool active);
  // Whether the API listener is open: false until it opens, and again once
  // it has been closed or when it could not be opened.
  void SetApiListening(bool listening);
  // The build and the node's identity, each shown as one series of value 1
  // with the facts as labels: kavo_build_info{version,revision} and
  // kavo_node_info{node_id}. Set once at start-up; a later call replaces the
  // series.
  void SetBuildInfo(std::string_view version, std::string_view revision);
  void SetNodeInfo(std::string_view nodeId);

  // One API answer written `seconds` after its request was complete. `route`
  // is the matched pattern (or kRouteRedirect / kRouteUnmatched); anything
  // else counts as unmatched, and an unknown method as "other".
  void ObserveRequest(std::string_view route, std::string_view method, int code, double seconds);

  // One save of `file`, fsync included, that took `seconds`; `ok` false also
  // counts it as a failure.
  void ObserveSave(SavedFile file, double seconds, bool ok);

  // One accept that failed on `listener` (out of descriptors, say).
  void CountAcceptFailure(Listener listener);
  // The cluster mode's series, registered by EnableCluster (before the
  // listener opens) so that a node without a cluster shows none of them:
  // kavo_cluster_applied_index, kavo_cluster_log_index,
  // kavo_cluster_replicas, kavo_cluster_connected and the histogram
  // kavo_cluster_append_seconds. The setters do nothing before it.
  void EnableCluster();
  void SetCluster(int64_t appliedIndex, int64_t logIndex, int64_t replicas, bool connected);
  // kavo_cluster_snapshot_index: the applied revision of the newest snapshot
  // of the cluster's files this replica knows of.
  void SetClusterSnapshot(int64_t index);
  // One append transaction to etcd that took `seconds`.
  void ObserveClusterAppend(double seconds);

  // Runs `refresh` at the start of every collection, before any family is
  // read: the node sets the gauges that mirror a store (mempool, stakes,
  // proposals) from the store itself at scrape time. `refresh` may call the
  // setters above and nothing else of this object; replaces any earlier
  // hook, and an empty one removes it.
  void SetCollectHook(std::function<void()> refresh);

  // The "route" label for `pattern`: the pattern itself when it is one of
  // the routes, kRouteRedirect, or else kRouteUnmatched.
  std::string_view RouteLabel(std::string_view pattern) const;

  // Seconds since the start time, as the uptime gauge reports them.
  double UptimeSeconds() const;

  // Every metric family, in registration order.
  std::vector<prometheus::MetricFamily> Collect() const;

  // Answers a scrape, whatever its method: 200 with the text exposition
  // format, or 500 with a plain-text reason if the exposition could not be
  // built. Each answer is counted in the scrape counter after it is built, so
  // a scrape shows the scrapes before it.
  void ServeScrape(http::Request& request, http::Response& response);

 private:
  MonotonicClock now_;
  const std::vector<std::string> routes_;
  // The routes, then redirect, then unmatched.
  const size_t routeSlots_;
  prometheus::Registry counters_;  // holds the two node counters
  prometheus::Counter* txCounter_;
  prometheus::Counter* finalizedBlocks_;
  std::chrono::steady_clock::time_point startTime_;
  GaugeFunc uptimeGauge_;
  ProcessCollector process_;
  ScrapeCounter scrapes_;

  // The node's activity series. Every pointer is owned by series_ and set
  // once in the constructor, except the request counters, which are created
  // on first use (the families lock themselves; the slots are atomic).
  static constexpr size_t kMethodSlots = 10;  // nine methods and "other"
  static constexpr size_t kCodeSlots = 501;   // 100..599 and "other"
  prometheus::Registry series_;
  prometheus::Gauge* mempool_;
  prometheus::Gauge* height_;
  prometheus::Gauge* round_;
  prometheus::Gauge* validators_;
  prometheus::Gauge* validatorStake_;
  prometheus::Gauge* stakes_;
  prometheus::Gauge* proposalsOpen_;
  prometheus::Gauge* proposalsClosed_;
  prometheus::Gauge* mempoolBytes_;
  prometheus::Gauge* mempoolMaxBytes_;
  prometheus::Gauge* activeValidator_;
  prometheus::Gauge* apiListening_;
  // Null until EnableCluster.
  prometheus::Gauge* clusterApplied_ = nullptr;
  prometheus::Gauge* clusterLog_ = nullptr;
  prometheus::Gauge* clusterReplicas_ = nullptr;
  prometheus::Gauge* clusterSnapshot_ = nullptr;
  prometheus::Gauge* clusterConnected_ = nullptr;
  prometheus::Histogram* clusterAppend_ = nullptr;
  // The info series; their single child changes only under infoMu_.
  prometheus::Family<prometheus::Gauge>* buildInfo_;
  prometheus::Family<prometheus::Gauge>* nodeInfo_;
  Mutex infoMu_;
  prometheus::Gauge* buildInfoChild_ GUARDED_BY(infoMu_) = nullptr;
  prometheus::Gauge* nodeInfoChild_ GUARDED_BY(infoMu_) = nullptr;
  void replaceInfo(prometheus::Family<prometheus::Gauge>& family, prometheus::Gauge*& child,
                   const prometheus::Labels& labels) REQUIRES(infoMu_);
  prometheus::Family<prometheus::Counter>* requests_;
  std::vector<prometheus::Histogram*> requestDuration_;
  std::array<prometheus::Histogram*, 4> saveDuration_{};
  std::array<prometheus::Counter*, 4> saveFailures_{};
  std::array<prometheus::Counter*, 2> acceptFailures_{};
  std::unique_ptr<std::atomic<prometheus::Counter*>[]> requestSlots_;
  prometheus::Counter& requestCounter(size_t route, size_t method, int code);
  size_t routeSlot(std::string_view route) const;
  std::string_view routeAt(size_t slot) const;

  // What a scrape reads, in registration order.
  std::vector<const prometheus::Collectable*> registered_;

  // Held while the hook runs, so concurrent scrapes refresh one at a time
  // and a hook is never replaced while it runs.
  mutable Mutex hookMu_;
  std::function<void()> collectHook_ GUARDED_BY(hookMu_);
};

// Where the metrics listener listens. The node uses every local interface and
// port 9100; tests take a free port (0) on the loopback.
struct InitOptions {
  std::string address = "";  // "" = every local interface
  uint16_t port = 9100;
  // The listener's http::ServerOptions::maxBytesInFlight; its connection
  // cap follows from it unless maxConnections is set.
  size_t maxBytesInFlight = size_t{1} << 30;
  size_t maxConnections = 0;
  std::chrono::seconds stalledWriteTimeout{30};
};

// The running metrics listener. Destroying it (or Stop) closes the listener
// and its connections; the node never does, tests do.
class MetricsListener {
 public:
  // `server` is null when the port could not be opened; `openError` then
  // says why.
  MetricsListener(std::unique_ptr<http::Router> router, std::unique_ptr<http::Server> server,
                  Status openError = {});
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;
  ~MetricsListener();

  // The bound port; 0 when the listener could not be opened.
  uint16_t Port() const;
  // Success when the port is open; otherwise why it could not be opened
  // (the listener's own error).
  const Status& Opened() const { return openError_; }
  void Stop();

 private:
  std::unique_ptr<http::Router> router_;  // declared first: the server borrows it
  std::unique_ptr<http::Server> server_;
  Status openError_;
};

// Starts the metrics listener: "/metrics" answers scrapes for any method and
// "/debug/vars" the process description for GET; other paths get the
// router's 404, unclean paths its 301. Logs "📊 Endpoint de métricas
// disponível em /metrics" before opening the port. A port that cannot be
// opened (taken, say) is not logged here: the node runs on without metrics,
// the handle's Port() is 0 and its Opened() fails with the cause, for the caller to
// report with the address as the operator wrote it. `metrics` must outlive
// the handle.
std::unique_ptr<MetricsListener> Init(Metrics& metrics, const InitOptions& options = {});

}  // namespace kavo::monitoring

#endif  // KAVO_MONITORING_METRICS_H_
