#include "monitoring/metrics.h"

#include <exception>
#include <string>
#include <utility>

#include <prometheus/client_metric.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/metric_type.h>
#include <prometheus/text_serializer.h>

#include "monitoring/debug_vars.h"
#include "platform/http_router.h"
#include "platform/http_server.h"
#include "platform/log.h"

namespace kavo::monitoring {

GaugeFunc::GaugeFunc(std::string name, std::string help, std::function<double()> value)
    : name_(std::move(name)), help_(std::move(help)), value_(std::move(value)) {}

std::vector<prometheus::MetricFamily> GaugeFunc::Collect() const {
  prometheus::ClientMetric sample;
  sample.gauge.value = value_();
  return {prometheus::MetricFamily{name_, help_, prometheus::MetricType::Gauge, {sample}}};
}

void ScrapeCounter::Increment(int code) {
  for (size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == code) counts_[i].fetch_add(1, std::memory_order_relaxed);
  }
}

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
  return static_cast<double>(ns / kNsPerSecond) +
         static_cast<double>(ns % kNsPerSecond) / static_cast<double>(kNsPerSecond);
}

Metrics::Metrics(MonotonicClock now)
    : now_(std::move(now)),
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
      registered_{&counters_, &uptimeGauge_, &process_, &scrapes_} {}

void Metrics::CountTransaction() { txCounter_->Increment(); }

void Metrics::CountFinalizedBlock() { finalizedBlocks_->Increment(); }

double Metrics::UptimeSeconds() const { return SecondsBetween(startTime_, now_()); }

std::vector<prometheus::MetricFamily> Metrics::Collect() const {
  std::vector<prometheus::MetricFamily> families;
  for (const prometheus::Collectable* collectable : registered_) {
    for (prometheus::MetricFamily& family : collectable->Collect()) {
      families.push_back(std::move(family));
    }
  }
  return families;
}

void Metrics::ServeScrape(http::Request& /*request*/, http::Response& response) {
  try {
    std::string body = prometheus::TextSerializer().Serialize(Collect());
    response.status = 200;
    response.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    response.body = std::move(body);
  } catch (const std::exception& e) {
    // Only an exhausted allocator gets here; the scrape fails, the node does not.
    http::WritePlainError(response, 500, std::string("erro ao gerar as métricas: ") + e.what());
  }
  scrapes_.Increment(response.status);
}

MetricsListener::MetricsListener(std::unique_ptr<http::Router> router,
                                 std::unique_ptr<http::Server> server)
    : router_(std::move(router)), server_(std::move(server)) {}

MetricsListener::~MetricsListener() { Stop(); }

uint16_t MetricsListener::port() const { return server_ ? server_->port() : 0; }

void MetricsListener::Stop() {
  if (server_) server_->Stop();
}

std::unique_ptr<MetricsListener> Init(Metrics& metrics, const InitOptions& options) {
  auto router = std::make_unique<http::Router>();
  router->Handle(std::string(http::Router::kAnyMethod), "/metrics",
                 [&metrics](http::Request& request, http::Response& response) {
                   metrics.ServeScrape(request, response);
                 });
  router->Handle("GET", "/debug/vars", ServeDebugVars);

  log::Println("📊 Endpoint de métricas disponível em /metrics");

  // Scrapes are rare and short: one I/O thread and a small pool suffice, and
  // keep the metrics from competing with the API for threads.
  auto server = std::make_unique<http::Server>(
      *router, http::Server::Options{.io_threads = 1, .worker_threads = 2});
  if (!server->Listen(options.address, options.port)) {
    // Not reported: the node runs on without metrics.
    return std::make_unique<MetricsListener>(std::move(router), nullptr);
  }
  server->Start();
  return std::make_unique<MetricsListener>(std::move(router), std::move(server));
}

}  // namespace kavo::monitoring
