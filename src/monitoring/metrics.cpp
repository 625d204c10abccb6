/*
 * Turns what the node reports into Prometheus series and serves them over HTTP. Setters and
 * observers write to metric objects owned by two registries, counters_ and series_; Collect runs
 * the refresh hook, then gathers the families of everything in registered_, and ServeScrape
 * renders them as text. Routes, methods and status codes are first folded into numbered slots,
 * which bounds the label values and lets a request find its counter by index. The constructor
 * creates the fixed series, while EnableCluster has to run before the cluster setters have an
 * effect. Init connects a Metrics object to a router and server and returns the handle that owns
 * both.
 */
#include "monitoring/metrics.h"

#include <exception>
#include <string>
#include <utility>

#include <prometheus/client_metric.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_type.h>

#include "monitoring/debug_vars.h"
#include "monitoring/text_format.h"
#include "platform/base/data_file_names.h"
#include "platform/base/log.h"
#include "platform/http/http_router.h"
#include "platform/http/http_server.h"

namespace kavo::monitoring {
namespace {

// A method's position in this array is its slot, so the array's size plus one has to equal
// kMethodSlots; otherwise the index in requestCounter would spill into the next route's block.
constexpr const auto& kMethods = http::kStandardMethods;
constexpr std::string_view kOther = "other";

// The constructor creates the save series from this list and ObserveSave takes its size as the
// upper bound, so a new SavedFile value also needs room in saveDuration_ and saveFailures_ and a
// case in FileLabel.
constexpr std::array<SavedFile, 4> kSavedFiles = {SavedFile::kStaking, SavedFile::kProposals,
                                                  SavedFile::kState, SavedFile::kBlock};

// Compares exactly, case included, so "get" is not GET and lands in the last slot, the one
// labelled "other".
size_t MethodSlot(std::string_view method) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size();
}

// 100..599 map to 0..499; everything else to 500.
size_t CodeSlot(int code) {
  // For example 404 gives slot 304, while 99 and 600 both give 500, the last of the kCodeSlots
  // slots.
  return code >= 100 && code <= 599 ? static_cast<size_t>(code - 100) : 500;
}

// A request to a probe takes microseconds, a lookup that reads many block
// files can take a second; the 0.25 bound is the one the latency alert uses.
const prometheus::Histogram::BucketBoundaries& RequestBuckets() {
  // Bounds are upper limits in seconds and must ascend: a request of 0.3 s falls in the 0.5
  // bucket, one of 12 s only in the histogram's final +Inf bucket.
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
      0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
  return buckets;
}

// A save is dominated by its fsyncs: a millisecond on fast storage, whole
// seconds on a busy disk.
const prometheus::Histogram::BucketBoundaries& SaveBuckets() {
  // EnableCluster uses the same bounds for the cluster's append histogram, so a change here alters
  // that series too.
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

}  // namespace

// The index of `route` in the slots: the routes first, then redirect, then
// unmatched for everything else.
size_t Metrics::routeSlot(std::string_view route) const {
  // Compares route patterns, not request paths. With three routes, slots 0 to 2 are the routes, 3
  // is redirect and 4 is unmatched; requestDuration_ and requestSlots_ are both laid out by these
  // numbers.
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i] == route) return i;
  }
  if (route == kRouteRedirect) return routes_.size();
  return routes_.size() + 1;
}

// The inverse of routeSlot; every slot past the redirect one reads as unmatched.
std::string_view Metrics::routeAt(size_t slot) const {
  if (slot < routes_.size()) return routes_[slot];
  return slot == routes_.size() ? kRouteRedirect : kRouteUnmatched;
}

// The result points into routes_ or at a constant, never into `pattern`, so it stays valid after
// the argument is gone, as long as this object lives.
std::string_view Metrics::RouteLabel(std::string_view pattern) const {
  return routeAt(routeSlot(pattern));
}

// Decides through CodeSlot, so that label and slot cannot disagree: 404 becomes "404", and every
// code sharing slot 500 becomes "other".
std::string CodeLabel(int code) {
  return CodeSlot(code) < 500 ? std::to_string(code) : std::string(kOther);
}

std::string_view FileLabel(SavedFile file) {
  switch (file) {
    case SavedFile::kStaking:
      return kStakesFile;
    case SavedFile::kProposals:
      return kProposalsFile;
    case SavedFile::kState:
      return kBalancesFile;
    case SavedFile::kBlock:
      return "block";
  }
  // Reached only by a value that is none of the enumerators, which an enum class can still hold
  // through a cast.
  return "block";
}

GaugeFunc::GaugeFunc(std::string name, std::string help, std::function<double()> value)
    : name_(std::move(name)), help_(std::move(help)), value_(std::move(value)) {}

// Calls value_ without a lock and builds a new family with one unlabelled sample, so simultaneous
// scrapes share nothing but the function itself.
std::vector<prometheus::MetricFamily> GaugeFunc::Collect() const {
  prometheus::ClientMetric sample;
  sample.gauge.value = value_();
  return {prometheus::MetricFamily{name_, help_, prometheus::MetricType::Gauge, {sample}}};
}

// Relaxed order is enough because each count stands alone and no other data is published through
// it.
void ScrapeCounter::Increment(int code) {
  for (size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == code) counts_[i].fetch_add(1, std::memory_order_relaxed);
  }
}

// Emits a sample for each code even while its count is 0. The counts are loaded one by one, so
// scrapes finishing meanwhile may show in one sample and not yet in another.
std::vector<prometheus::MetricFamily> ScrapeCounter::Collect() const {
  prometheus::MetricFamily family{"promhttp_metric_handler_requests_total",
                                  "Total number of scrapes by HTTP status code.",
                                  prometheus::MetricType::Counter,
                                  {}};
  for (size_t i = 0; i < kCodes.size(); ++i) {
    prometheus::ClientMetric sample;
    sample.label.push_back({"code", std::to_string(kCodes[i])});
    sample.counter.value = static_cast<double>(counts_[i].load(std::memory_order_relaxed));
    family.metric.push_back(std::move(sample));
  }
  return {std::move(family)};
}

double SecondsBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  // Split before converting: a double cannot hold every nanosecond count of
  // a long uptime, but it holds the whole seconds and the fraction apart.
  constexpr int64_t kNsPerSecond = 1'000'000'000;
  // 1,500,000,000 ns gives 1 + 0.5 = 1.5. Division and remainder both truncate toward zero, so a
  // `to` earlier than `from` gives a correct negative result.
  return static_cast<double>(ns / kNsPerSecond) +
         static_cast<double>(ns % kNsPerSecond) / static_cast<double>(kNsPerSecond);
}

// Members are initialised in the order the class declares them, not in the order of this list:
// now_ must precede startTime_, routes_ must precede routeSlots_, and that must precede
// requestSlots_. The uptime lambda keeps `this` and registered_ keeps addresses of members, which
// is why the object must never be copied or moved. Three routes give 5 * 10 * 501 = 25,050 request
// slots.
Metrics::Metrics(MonotonicClock now, std::vector<std::string> routes)
    : now_(std::move(now)),
      routes_(std::move(routes)),
      routeSlots_(routes_.size() + 2),
      txCounter_(&prometheus::BuildCounter()
                      .Name("kavo_tx_total")
                      .Help("Total de transações recebidas pelo nó")
                      .Register(counters_)
                      .Add({})),
      finalizedBlocks_(&prometheus::BuildCounter()
                            .Name("kavo_finalized_blocks_total")
                            .Help("Total de blocos finalizados pelo nó")
                            .Register(counters_)
                            .Add({})),
      startTime_(now_()),
      uptimeGauge_("kavo_uptime_seconds", "Tempo desde que o nó foi iniciado",
                   [this] { return UptimeSeconds(); }),
      requestSlots_(new std::atomic<prometheus::Counter*>[routeSlots_ * kMethodSlots * kCodeSlots]),
      registered_{&counters_, &uptimeGauge_, &process_, &scrapes_, &series_} {
  // Returns the family rather than a gauge, because some callers add one unlabelled child, the
  // proposals add two labelled ones, and the info families get theirs later.
  auto gauge = [this](const char* name,
                      const char* help) -> prometheus::Family<prometheus::Gauge>& {
    return prometheus::BuildGauge().Name(name).Help(help).Register(series_);
  };
  mempool_ = &gauge("kavo_mempool_transactions", "Transações no mempool").Add({});
  height_ = &gauge("kavo_consensus_height",
                   "Altura em que o loop de consenso trabalha (a última alcançada, depois que ele "
                   "termina)")
                 .Add({});
  round_ = &gauge("kavo_consensus_round", "Rodada do loop de consenso dentro da altura").Add({});
  validators_ =
      &gauge("kavo_consensus_validators", "Validadores no conjunto do loop de consenso").Add({});
  validatorStake_ =
      &gauge("kavo_consensus_validator_stake", "Stake total dos validadores do loop de consenso")
           .Add({});
  stakes_ = &gauge("kavo_stakes", "Entradas no staking store").Add({});
  auto& proposals = gauge("kavo_proposals", "Propostas DAO no store, por estado");
  // Both states are created here, so each shows 0 until SetProposals is first called.
  proposalsOpen_ = &proposals.Add({{"state", "open"}});
  proposalsClosed_ = &proposals.Add({{"state", "closed"}});
  mempoolBytes_ =
      &gauge("kavo_mempool_bytes", "Bytes ocupados pelas transações do mempool").Add({});
  mempoolMaxBytes_ =
      &gauge("kavo_mempool_max_bytes", "Limite de bytes das transações do mempool").Add({});
  activeValidator_ = &gauge("kavo_consensus_active_validator",
                            "1 quando este nó está, com stake, no conjunto de validadores do loop "
                            "de consenso")
                          .Add({});
  apiListening_ = &gauge("kavo_api_listening", "1 enquanto a porta da API está aberta").Add({});
  // Only the two info families are kept: their labels are not known until SetBuildInfo and
  // SetNodeInfo run, and replaceInfo needs the family to swap the child.
  buildInfo_ = &gauge("kavo_build_info", "Versão e revisão deste executável (valor sempre 1)");
  nodeInfo_ = &gauge("kavo_node_info", "Identificador deste nó (valor sempre 1)");

  // Only the family is created here. requestCounter adds its children on first use, so the
  // exposition carries just the combinations that have occurred.
  requests_ = &prometheus::BuildCounter()
                   .Name("kavo_http_requests_total")
                   .Help("Requisições respondidas pela API, por rota, método e código")
                   .Register(series_);
  auto& requestDuration =
      prometheus::BuildHistogram()
          .Name("kavo_http_request_duration_seconds")
          .Help("Tempo entre a requisição completa e a resposta escrita, por rota")
          .Register(series_);
  // Every route's histogram exists from the start, so a rate over a route
  // that has had no request yet is 0 rather than missing.
  for (size_t slot = 0; slot < routeSlots_; ++slot) {
    // Pushed in slot order, which lets ObserveRequest index this vector with the result of
    // routeSlot.
    requestDuration_.push_back(
        &requestDuration.Add({{"route", std::string(routeAt(slot))}}, RequestBuckets()));
  }
  auto& saveDuration = prometheus::BuildHistogram()
                           .Name("kavo_store_save_duration_seconds")
                           .Help("Duração dos salvamentos em disco, fsync incluído, por arquivo")
                           .Register(series_);
  auto& saveFailures = prometheus::BuildCounter()
                           .Name("kavo_store_save_failures_total")
                           .Help("Salvamentos em disco que falharam, por arquivo")
                           .Register(series_);
  // Fills both arrays for each file, so ObserveSave can dereference them without a null check and
  // a file that never failed shows 0 failures.
  for (SavedFile file : kSavedFiles) {
    prometheus::Labels labels{{"file", std::string(FileLabel(file))}};
    saveDuration_[static_cast<size_t>(file)] = &saveDuration.Add(labels, SaveBuckets());
    saveFailures_[static_cast<size_t>(file)] = &saveFailures.Add(labels);
  }
  auto& acceptFailures = prometheus::BuildCounter()
                             .Name("kavo_http_accept_failures_total")
                             .Help("Conexões que não puderam ser aceitas, por porta")
                             .Register(series_);
  // Indexed by the Listener value; both entries are set here because CountAcceptFailure
  // dereferences them unchecked.
  acceptFailures_[static_cast<size_t>(Listener::kApi)] = &acceptFailures.Add({{"listener", "api"}});
  acceptFailures_[static_cast<size_t>(Listener::kMetrics)] =
      &acceptFailures.Add({{"listener", "metrics"}});
  // requestCounter takes null to mean "not created yet", so each slot must hold null before the
  // first request. Relaxed order suffices while the object is still under construction.
  for (size_t i = 0; i < routeSlots_ * kMethodSlots * kCodeSlots; ++i) {
    requestSlots_[i].store(nullptr, std::memory_order_relaxed);
  }
}

void Metrics::CountTransaction() { txCounter_->Increment(); }

void Metrics::CountFinalizedBlock() { finalizedBlocks_->Increment(); }

void Metrics::SetMempoolSize(size_t transactions) {
  mempool_->Set(static_cast<double>(transactions));
}

// The two gauges are written separately, so going from height 7, round 2 to height 8, round 0 may
// briefly be scraped as height 8, round 2.
void Metrics::SetConsensusPosition(uint64_t height, uint64_t round) {
  height_->Set(static_cast<double>(height));
  round_->Set(static_cast<double>(round));
}

void Metrics::SetValidators(size_t count, uint64_t totalStake) {
  validators_->Set(static_cast<double>(count));
  validatorStake_->Set(static_cast<double>(totalStake));
}

void Metrics::SetStakes(size_t entries) { stakes_->Set(static_cast<double>(entries)); }

void Metrics::SetProposals(size_t open, size_t closed) {
  proposalsOpen_->Set(static_cast<double>(open));
  proposalsClosed_->Set(static_cast<double>(closed));
}

void Metrics::SetMempoolBytes(uint64_t held, uint64_t max) {
  mempoolBytes_->Set(static_cast<double>(held));
  mempoolMaxBytes_->Set(static_cast<double>(max));
}

void Metrics::SetActiveValidator(bool active) { activeValidator_->Set(active ? 1 : 0); }

// A new Listener value needs a larger acceptFailures_ and its own child in the constructor, since
// the index is used as it comes.
void Metrics::CountAcceptFailure(Listener listener) {
  acceptFailures_[static_cast<size_t>(listener)]->Increment();
}

void Metrics::SetApiListening(bool listening) { apiListening_->Set(listening ? 1 : 0); }

// The cluster pointers are plain fields, not atomics, so this has to finish before other threads
// can call the cluster setters.
void Metrics::EnableCluster() {
  auto gauge = [this](const char* name, const char* help) -> prometheus::Gauge& {
    return prometheus::BuildGauge().Name(name).Help(help).Register(series_).Add({});
  };
  clusterApplied_ = &gauge("kavo_cluster_applied_index",
                           "Revisão do log do cluster aplicada por último por esta réplica");
  clusterLog_ = &gauge("kavo_cluster_log_index",
                       "Revisão mais nova do log do cluster que esta "
                       "réplica viu");
  clusterReplicas_ = &gauge("kavo_cluster_replicas", "Réplicas vivas vistas no cluster");
  clusterSnapshot_ = &gauge("kavo_cluster_snapshot_index",
                            "Revisão do log do cluster do snapshot mais novo que esta réplica "
                            "conhece");
  clusterConnected_ =
      &gauge("kavo_cluster_connected", "1 enquanto esta réplica alcança o quórum do etcd");
  clusterAppend_ = &prometheus::BuildHistogram()
                        .Name("kavo_cluster_append_seconds")
                        .Help("Duração de cada transação de escrita no log do cluster")
                        .Register(series_)
                        .Add({}, SaveBuckets());
}

void Metrics::SetCluster(int64_t appliedIndex, int64_t logIndex, int64_t replicas, bool connected) {
  // One pointer stands for all four gauges written here, since EnableCluster sets them together.
  if (clusterApplied_ == nullptr) return;
  clusterApplied_->Set(static_cast<double>(appliedIndex));
  clusterLog_->Set(static_cast<double>(logIndex));
  clusterReplicas_->Set(static_cast<double>(replicas));
  clusterConnected_->Set(connected ? 1 : 0);
}

void Metrics::SetClusterSnapshot(int64_t index) {
  if (clusterSnapshot_ != nullptr) clusterSnapshot_->Set(static_cast<double>(index));
}

void Metrics::ObserveClusterAppend(double seconds) {
  if (clusterAppend_ != nullptr) clusterAppend_->Observe(seconds);
}

void Metrics::replaceInfo(prometheus::Family<prometheus::Gauge>& family, prometheus::Gauge*& child,
                          const prometheus::Labels& labels) {
  // Labels identify a series, so without the removal the old version would stay beside the new
  // one, both reading 1. Removal has to come before Add: with unchanged labels Add would return
  // the existing child, and removing it afterwards would leave `child` dangling.
  if (child != nullptr) family.Remove(child);
  child = &family.Add(labels);
  // A new gauge starts at 0, whereas an info series must read 1.
  child->Set(1);
}

void Metrics::SetBuildInfo(std::string_view version, std::string_view revision) {
  // Two concurrent calls could otherwise both remove the same child; the lock makes each
  // replacement whole.
  MutexLock lock(infoMu_);
  replaceInfo(*buildInfo_, buildInfoChild_,
              {{"version", std::string(version)}, {"revision", std::string(revision)}});
}

void Metrics::SetNodeInfo(std::string_view nodeId) {
  MutexLock lock(infoMu_);
  replaceInfo(*nodeInfo_, nodeInfoChild_, {{"node_id", std::string(nodeId)}});
}

prometheus::Counter& Metrics::requestCounter(size_t route, size_t method, int code) {
  size_t codeSlot = CodeSlot(code);
  // The flat array is ordered by route, then method, then code. Route 2, method 3, code 404 gives
  // (2 * 10 + 3) * 501 + 304 = 11827.
  std::atomic<prometheus::Counter*>& slot =
      requestSlots_[(route * kMethodSlots + method) * kCodeSlots + codeSlot];
  // Once the slot is filled, this load is the whole lookup: no label strings are built and the
  // family is not searched. The cached pointer stays valid because request counters are never
  // removed from series_.
  prometheus::Counter* counter = slot.load(std::memory_order_acquire);
  if (counter == nullptr) {
    // Two threads may both get here; Add hands both the same counter.
    counter = &requests_->Add(
        {{"route", std::string(routeAt(route))},
         {"method", std::string(method < kMethods.size() ? kMethods[method] : kOther)},
         {"code", CodeLabel(code)}});
    // Release pairs with the acquire load above, so a thread that sees the pointer also sees the
    // fully constructed counter.
    slot.store(counter, std::memory_order_release);
  }
  return *counter;
}

// The counter is split by route, method and code, the duration by route alone, which keeps the
// number of histograms at routeSlots_.
void Metrics::ObserveRequest(std::string_view route, std::string_view method, int code,
                             double seconds) {
  size_t slot = routeSlot(route);
  requestCounter(slot, MethodSlot(method), code).Increment();
  requestDuration_[slot]->Observe(seconds);
}

void Metrics::ObserveSave(SavedFile file, double seconds, bool ok) {
  size_t slot = static_cast<size_t>(file);
  if (slot >= kSavedFiles.size()) return;
  // Failed saves are timed too, so the histogram's count covers all attempts and the failure
  // counter is a part of it.
  saveDuration_[slot]->Observe(seconds);
  if (!ok) saveFailures_[slot]->Increment();
}

// Waits for a hook that is running to finish. The hook itself must not call this or Collect,
// because hookMu_ is held while it runs.
void Metrics::SetCollectHook(std::function<void()> refresh) {
  MutexLock lock(hookMu_);
  collectHook_ = std::move(refresh);
}

// Runs on whichever thread collects, so the clock passed to the constructor must allow concurrent
// calls.
double Metrics::UptimeSeconds() const { return SecondsBetween(startTime_, now_()); }

std::vector<prometheus::MetricFamily> Metrics::Collect() const {
  {
    // The lock covers only the refresh. Families are read after it is released, so another scrape
    // may refresh the gauges in the meantime.
    MutexLock lock(hookMu_);
    if (collectHook_) collectHook_();
  }
  std::vector<prometheus::MetricFamily> families;
  for (const prometheus::Collectable* collectable : registered_) {
    // The temporary vector lives until the loop ends, and its families are moved out rather than
    // copied.
    for (prometheus::MetricFamily& family : collectable->Collect()) {
      families.push_back(std::move(family));
    }
  }
  return families;
}

void Metrics::ServeScrape(http::Request& /*request*/, http::Response& response) {
  try {
    // The body is complete before the response is touched, so an exception while collecting or
    // rendering leaves nothing half-written for the error answer to undo.
    std::string body = RenderText(Collect());
    response.status = 200;
    response.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    response.body = std::move(body);
  } catch (const std::exception& e) {
    // Only an exhausted allocator gets here; the scrape fails, the node does not.
    http::WritePlainError(response, 500, std::string("erro ao gerar as métricas: ") + e.what());
  }
  // Reads the status after either outcome. Counting last means the first scrape shows 0 for code
  // 200 and the second shows 1.
  scrapes_.Increment(response.status);
}

MetricsListener::MetricsListener(std::unique_ptr<http::Router> router,
                                 std::unique_ptr<http::Server> server, Status openError)
    : router_(std::move(router)), server_(std::move(server)), openError_(std::move(openError)) {}

MetricsListener::~MetricsListener() { Stop(); }

uint16_t MetricsListener::Port() const { return server_ ? server_->Port() : 0; }

// Does nothing when the port never opened. After an explicit Stop the destructor calls this again,
// so the server's Stop can run twice.
void MetricsListener::Stop() {
  if (server_) server_->Stop();
}

std::unique_ptr<MetricsListener> Init(Metrics& metrics, const InitOptions& options) {
  auto router = std::make_unique<http::Router>();
  // The handler keeps a reference to `metrics`, as does the accept-failure callback below, hence
  // the lifetime rule for Init's argument.
  router->Handle(std::string(http::Router::kAnyMethod), "/metrics",
                 [&metrics](http::Request& request, http::Response& response) {
                   metrics.ServeScrape(request, response);
                 });
  router->Handle("GET", "/debug/vars", ServeDebugVars);

  log::Println("📊 Endpoint de métricas disponível em /metrics");

  // Scrapes are rare and short: one I/O thread and a small pool suffice, and
  // keep the metrics from competing with the API for threads. They are GETs:
  // a body of a few KiB is all a client may make it hold.
  auto server = std::make_unique<http::Server>(
      *router, http::Server::Options{.ioThreads = 1,
                                     .workerThreads = 2,
                                     .maxBodyBytes = 4 << 10,
                                     .maxBytesInFlight = options.maxBytesInFlight,
                                     .maxConnections = options.maxConnections,
                                     .stalledWriteTimeout = options.stalledWriteTimeout,
                                     .onAcceptFailure = [&metrics] {
                                       metrics.CountAcceptFailure(Listener::kMetrics);
                                     }});
  // Opening the port is separate from starting the threads, so a failure is known before anything
  // runs; the unstarted server is then dropped and the handle carries only the router and the
  // error.
  if (Status opened = server->Listen(options.address, options.port); !opened) {
    // The node runs on without metrics; it reports why.
    return std::make_unique<MetricsListener>(std::move(router), nullptr, std::move(opened));
  }
  server->Start();
  // Moving the pointers while the server runs does not disturb it: the router it refers to stays
  // at the same heap address, now owned by the handle.
  return std::make_unique<MetricsListener>(std::move(router), std::move(server));
}

}  // namespace kavo::monitoring
