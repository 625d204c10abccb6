/*
 * Checks the metrics object without a socket: tests feed it counts, gauge values, request and save
 * observations, then read the results back from the text of a scrape. Scrape() calls the handler
 * directly and SampleValue() picks one series out of the text, so most checks cover both the
 * recording and the exposition. Uptime tests replace the monotonic clock with one they move by
 * hand. The concurrent tests scrape while other threads record, and check totals after joining
 * them. Further tests call the label functions directly, to show that unknown input falls into
 * fixed values.
 */
#include "monitoring/metrics.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

namespace kavo::monitoring {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// A monotonic clock that moves only when the test says so.
class ManualClock {
 public:
  // The returned function holds a pointer to this clock, so the clock must outlive the Metrics
  // that uses it. Tests declare the clock first for that reason, as locals are destroyed in
  // reverse order.
  Metrics::MonotonicClock Source() {
    return [this] { return steady_clock::time_point(nanoseconds(ns_.load())); };
  }
  // Coarser durations convert to nanoseconds without loss, so callers can pass milliseconds or
  // seconds as they are.
  void Advance(nanoseconds by) { ns_ += by.count(); }

 private:
  std::atomic<int64_t> ns_{5'000'000'000};  // an arbitrary reading, not zero
};

// The value of the unlabelled sample `name`, if the exposition has one.
std::optional<double> SampleValue(std::string_view text, std::string_view name) {
  // The name may carry a label set, as in kavo_proposals{state="open"}. It is matched as plain
  // text, so labels must be written in the order and with the escaping that the scrape uses.
  std::string prefix = std::string(name) + " ";
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    // For a last line without a newline, the npos length takes the rest of the text, and the loop
    // ends after looking at it.
    std::string_view line = text.substr(at, eol == std::string_view::npos ? eol : eol - at);
    if (line.starts_with(prefix)) return std::stod(std::string(line.substr(prefix.size())));
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return std::nullopt;
}

// Runs one scrape through the handler and returns its body. A call is itself counted as an
// answered scrape, which shows in the text of the next one, so extra calls change the promhttp
// counter.
std::string Scrape(Metrics& metrics) {
  http::Request request;
  request.method = "GET";
  request.path = request.target = "/metrics";
  http::Response response;
  metrics.ServeScrape(request, response);
  EXPECT_EQ(response.status, 200);
  const std::string* type = response.FindHeader("Content-Type");
  // The pointer is tested first, so a missing header fails the check instead of being
  // dereferenced. EXPECT is used because ASSERT cannot appear in a function that returns a value.
  EXPECT_TRUE(type && *type == kExpositionType);
  return response.body;
}

// The cases cover zero, the smallest step, the last nanosecond before a whole second, a mixed
// value and a long run. For the last, 365 days are 31,536,000 seconds, and the 250 milliseconds
// must still show as .25 beside them.
TEST(SecondsBetweenTest, WholeSecondsPlusTheFraction) {
  struct Case {
    nanoseconds elapsed;
    double want;
  } cases[] = {
      {nanoseconds(0), 0},
      {nanoseconds(1), 1e-9},
      {nanoseconds(999'999'999), 0.999999999},
      {nanoseconds(1'234'567'891), 1.234567891},
      {std::chrono::hours(24 * 365) + std::chrono::milliseconds(250), 31536000.25},
  };
  for (const Case& c : cases) {
    // The start is not the clock's zero, so a result that used the end point alone would be 77
    // seconds too large.
    steady_clock::time_point from(std::chrono::seconds(77));
    EXPECT_DOUBLE_EQ(SecondsBetween(from, from + c.elapsed), c.want) << c.elapsed.count();
  }
}

// The node's three metrics lead every scrape, in the order they are
// registered, each with its help, type and sample line.
TEST(MetricsTest, NodeMetricsLeadTheExposition) {
  ManualClock clock;
  Metrics metrics(clock.Source());
  // The clock starts at 5 s and now reads 7.5 s. The expected 2.5 therefore proves that uptime is
  // the difference from the reading at construction, not the reading itself.
  clock.Advance(std::chrono::milliseconds(2500));
  std::string text = Scrape(metrics);
  const std::string want =
      "# HELP kavo_tx_total Total de transações recebidas pelo nó\n"
      "# TYPE kavo_tx_total counter\n"
      "kavo_tx_total 0\n"
      "# HELP kavo_finalized_blocks_total Total de blocos finalizados pelo nó\n"
      "# TYPE kavo_finalized_blocks_total counter\n"
      "kavo_finalized_blocks_total 0\n"
      "# HELP kavo_uptime_seconds Tempo desde que o nó foi iniciado\n"
      "# TYPE kavo_uptime_seconds gauge\n"
      "kavo_uptime_seconds 2.5\n";
  // Only the beginning is compared, so series that come later can be added without touching this
  // test. Moving one ahead of these three, or changing a help text, breaks it.
  EXPECT_EQ(text.substr(0, want.size()), want);
}

// Advances add up across scrapes: 3.25 s, then 7 s more gives 10.25 s. Both have exact binary
// forms, so plain equality is enough, and UptimeSeconds() must agree with the scraped value.
TEST(MetricsTest, UptimeIsComputedAtEachScrape) {
  ManualClock clock;
  Metrics metrics(clock.Source());
  EXPECT_EQ(SampleValue(Scrape(metrics), "kavo_uptime_seconds"), 0.0);
  clock.Advance(std::chrono::seconds(3) + std::chrono::milliseconds(250));
  EXPECT_EQ(SampleValue(Scrape(metrics), "kavo_uptime_seconds"), 3.25);
  clock.Advance(std::chrono::seconds(7));
  EXPECT_EQ(SampleValue(Scrape(metrics), "kavo_uptime_seconds"), 10.25);
  EXPECT_EQ(metrics.UptimeSeconds(), 10.25);
}

TEST(MetricsTest, CountersCountIndependently) {
  struct Case {
    int transactions, blocks;
  } cases[] = {{0, 0}, {1, 0}, {0, 1}, {3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.transactions) + " tx, " + std::to_string(c.blocks) + " blocks");
    // A new object for each row starts both counters at zero, so no row depends on the one before
    // it.
    Metrics metrics;
    for (int i = 0; i < c.transactions; ++i) metrics.CountTransaction();
    for (int i = 0; i < c.blocks; ++i) metrics.CountFinalizedBlock();
    std::string text = Scrape(metrics);
    EXPECT_EQ(SampleValue(text, "kavo_tx_total"), c.transactions);
    EXPECT_EQ(SampleValue(text, "kavo_finalized_blocks_total"), c.blocks);
  }
}

// Four threads adding 1000 each must give exactly 4000 in both counters; an increment lost to a
// race would leave the total short.
TEST(MetricsTest, CountsConcurrentIncrements) {
  Metrics metrics;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&metrics] {
      for (int i = 0; i < 1000; ++i) {
        metrics.CountTransaction();
        metrics.CountFinalizedBlock();
      }
    });
  }
  // These results are not compared with a count, since how far the threads have got is unknown.
  // They are there to make reading overlap with writing.
  for (int i = 0; i < 5; ++i) Scrape(metrics);  // scrapes run alongside
  // The join must come before the final scrape: it makes sure that all increments are finished and
  // visible to this thread.
  for (auto& thread : threads) thread.join();
  std::string text = Scrape(metrics);
  EXPECT_EQ(SampleValue(text, "kavo_tx_total"), 4000);
  EXPECT_EQ(SampleValue(text, "kavo_finalized_blocks_total"), 4000);
}

// Each scrape shows the scrapes answered before it, by status code, with the
// codes that have not occurred at zero.
TEST(MetricsTest, CountsScrapesByCode) {
  Metrics metrics;
  // The variable is the number of scrapes completed before this one. A scrape is counted after its
  // own text is made, so the three passes show 0, 1 and 2 for code 200, while 500 and 503 stay at
  // 0.
  for (int answered = 0; answered < 3; ++answered) {
    std::string text = Scrape(metrics);
    SCOPED_TRACE(text);
    const std::string help =
        "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status "
        "code.\n# TYPE promhttp_metric_handler_requests_total counter\n";
    EXPECT_NE(text.find(help), std::string::npos);
    for (auto [code, want] : {std::pair{"200", answered}, {"500", 0}, {"503", 0}}) {
      std::string line = "promhttp_metric_handler_requests_total{code=\"" + std::string(code) +
                         "\"} " + std::to_string(want) + "\n";
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
  }
}

TEST(MetricsTest, StandardProcessMetricsFollowTheNodes) {
  Metrics metrics;
  std::string text = Scrape(metrics);
  // The leading newline and trailing space select the sample line, not the help or type line of
  // the same metric, so the offset marks the end of the node's own group.
  size_t uptime = text.find("\nkavo_uptime_seconds ");
  ASSERT_NE(uptime, std::string::npos);
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"process_cpu_seconds_total", "counter"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  for (const Case& c : cases) {
    size_t typeLine = text.find("# TYPE " + std::string(c.name) + " " + c.type + "\n");
    // This check is needed beside the next one: npos is the largest size_t, so a missing type line
    // would pass the order check.
    EXPECT_NE(typeLine, std::string::npos) << c.name;
    EXPECT_GT(typeLine, uptime) << c.name;
    // Asks only that a number is present, because the values depend on the running process and the
    // machine.
    EXPECT_TRUE(SampleValue(text, c.name).has_value()) << c.name;
  }
}

// The routes the request tests count under, as the node would pass the
// router's patterns.
const std::vector<std::string> kRoutes = {"/health", "/ready", "/transaction/{hash}",
                                          "/dao/proposals/{id}/vote", "/accounts/{address}/txs"};

// Label values come only from fixed sets, whatever a client sends: a raw
// path, a lower-case or invented method, a status outside HTTP's range.
TEST(LabelTest, ValuesStayInTheirSets) {
  // RouteLabel knows its routes from the constructor, so the list has to be passed here for
  // "/health" to be recognised.
  const Metrics routed(&std::chrono::steady_clock::now, kRoutes);
  struct Case {
    std::string_view in, want;
  };
  // A route is accepted when it equals a registered pattern as text; the pattern is not applied to
  // paths. So "/transaction/{hash}" is kept but "/transaction/abc" becomes "unmatched", as does
  // "/health/" with its extra slash. The values "redirect" and "unmatched" pass although they are
  // not in kRoutes.
  for (auto [in, want] :
       std::initializer_list<Case>{{"/health", "/health"},
                                   {"/transaction/{hash}", "/transaction/{hash}"},
                                   {"/accounts/{address}/txs", "/accounts/{address}/txs"},
                                   {"redirect", "redirect"},
                                   {"unmatched", "unmatched"},
                                   {"/transaction/abc", "unmatched"},
                                   {"/health/", "unmatched"},
                                   {"", "unmatched"}}) {
    EXPECT_EQ(routed.RouteLabel(in), want) << in;
  }
  // Matching is exact: lower case, a trailing space and the empty string all fall to "other".
  for (auto [in, want] : std::initializer_list<Case>{{"GET", "GET"},
                                                     {"POST", "POST"},
                                                     {"PATCH", "PATCH"},
                                                     {"get", "other"},
                                                     {"BREW", "other"},
                                                     {"", "other"},
                                                     {"GET ", "other"}}) {
    EXPECT_EQ(http::MethodLabel(in), want) << in;
  }
  struct CodeCase {
    int in;
    std::string_view want;
  };
  // The rows sit on both sides of each limit: 100 and 599 are kept as numbers, while 99 and 600
  // become "other".
  for (auto [in, want] : std::initializer_list<CodeCase>{{200, "200"},
                                                         {301, "301"},
                                                         {100, "100"},
                                                         {599, "599"},
                                                         {99, "other"},
                                                         {600, "other"},
                                                         {-1, "other"},
                                                         {0, "other"}}) {
    EXPECT_EQ(CodeLabel(in), want) << in;
  }
}

// Every activity series is in a scrape from the start (at zero) and shows
// the last value set.
TEST(MetricsTest, GaugesShowTheLastValueSet) {
  Metrics metrics;
  // One table serves both scrapes: every series must first be 0, then equal its last value. The
  // API gauge expects 0 again because it is set to true and then to false, and the mempool gauge
  // expects 8 because the 7 is overwritten.
  const struct {
    const char* series;
    double last;
  } gauges[] = {
      {"kavo_mempool_transactions", 8},
      {"kavo_consensus_height", 3},
      {"kavo_consensus_round", 2},
      {"kavo_consensus_validators", 4},
      {"kavo_consensus_validator_stake", 1500},
      {"kavo_stakes", 9},
      {"kavo_proposals{state=\"open\"}", 5},
      {"kavo_proposals{state=\"closed\"}", 6},
      {"kavo_mempool_bytes", 300},
      {"kavo_mempool_max_bytes", 1 << 20},
      {"kavo_consensus_active_validator", 1},
      {"kavo_api_listening", 0},
  };
  std::string text = Scrape(metrics);
  // The lookup returns nullopt for an absent series, which is not equal to 0.0, so this proves
  // that the series exist before any setter is called.
  for (const auto& g : gauges) EXPECT_EQ(SampleValue(text, g.series), 0.0) << g.series;

  metrics.SetMempoolSize(7);
  metrics.SetConsensusPosition(3, 2);
  metrics.SetValidators(4, 1500);
  metrics.SetStakes(9);
  metrics.SetProposals(5, 6);
  metrics.SetMempoolSize(8);  // the later value replaces the earlier
  metrics.SetMempoolBytes(300, 1 << 20);
  metrics.SetActiveValidator(true);
  metrics.SetApiListening(true);
  metrics.SetApiListening(false);
  text = Scrape(metrics);
  for (const auto& g : gauges) EXPECT_EQ(SampleValue(text, g.series), g.last) << g.series;
  for (const char* type :
       {"# TYPE kavo_mempool_transactions gauge\n", "# TYPE kavo_proposals gauge\n"}) {
    EXPECT_NE(text.find(type), std::string::npos) << type;
  }
}

// The info series carry their facts as labels and the value 1; setting them
// again replaces the series rather than adding a second one.
TEST(MetricsTest, InfoSeriesHoldOneSampleEach) {
  Metrics metrics;
  std::string text = Scrape(metrics);
  // Before it is set, the build series has no sample at all, unlike the gauges that start at zero.
  // The brace limits the search to samples, since a space follows the name in help and type lines.
  EXPECT_EQ(text.find("kavo_build_info{"), std::string::npos);
  metrics.SetBuildInfo("0.1.9", "abc1234");
  metrics.SetNodeInfo("node-A");
  metrics.SetBuildInfo("0.2.0", "unknown");
  metrics.SetNodeInfo("node \"B\"");
  text = Scrape(metrics);
  // Labels appear in alphabetical order, revision before version, although the setter takes the
  // version first.
  EXPECT_EQ(SampleValue(text, "kavo_build_info{revision=\"unknown\",version=\"0.2.0\"}"), 1.0);
  // A quote inside a label value is written with a backslash in the exposition, so the node name
  // appears as node \"B\" between its own quotes.
  EXPECT_EQ(SampleValue(text, "kavo_node_info{node_id=\"node \\\"B\\\"\"}"), 1.0) << text;
  for (const char* name : {"kavo_build_info{", "kavo_node_info{"}) {
    // The first and last occurrence being at the same offset means there is a single one. Absence
    // would also make them equal, but the two checks above have already shown that both samples
    // exist.
    EXPECT_EQ(text.find(name), text.rfind(name)) << name;
  }
}

// The collect hook runs before the families are read, so what it sets is in
// the same scrape; an empty hook leaves the last values in place.
TEST(MetricsTest, CollectHookSetsGaugesForTheScrapeItRunsIn) {
  Metrics metrics;
  size_t pooled = 0;
  // The lambda refers to the local variables, so changing pooled changes what the next scrape
  // reports without setting the hook again. With 3 the same scrape must show 3 and 6, with 4 it
  // must show 4 and 8.
  metrics.SetCollectHook([&] {
    metrics.SetMempoolSize(pooled);
    metrics.SetStakes(pooled * 2);
  });
  for (size_t n : {3u, 4u}) {
    pooled = n;
    std::string text = Scrape(metrics);
    EXPECT_EQ(SampleValue(text, "kavo_mempool_transactions"), static_cast<double>(n));
    EXPECT_EQ(SampleValue(text, "kavo_stakes"), static_cast<double>(2 * n));
  }
  // Clears the hook. The 9 stored next is therefore not picked up, and the gauge keeps the 4 from
  // the last scrape in which the hook ran.
  metrics.SetCollectHook(nullptr);
  pooled = 9;
  EXPECT_EQ(SampleValue(Scrape(metrics), "kavo_mempool_transactions"), 4.0);
}

// A total stake past 2^53 has no exact double; it shows as the nearest one
// (to the exposition's sixteen digits) rather than wrapping negative.
TEST(MetricsTest, LargeValidatorStakeShowsAsNearestDouble) {
  Metrics metrics;
  // UINT64_MAX is 2^64 - 1, whose nearest double is 2^64, the number expected below. A conversion
  // by way of a signed 64-bit integer would show -1 instead.
  metrics.SetValidators(2, UINT64_MAX);
  std::optional<double> shown = SampleValue(Scrape(metrics), "kavo_consensus_validator_stake");
  ASSERT_TRUE(shown);
  // The comparison allows a few units in the last place, which covers the digits lost when the
  // value is written as text.
  EXPECT_DOUBLE_EQ(*shown, 18446744073709551616.0);
}

TEST(MetricsTest, RequestsCountByRouteMethodAndCode) {
  Metrics metrics(&std::chrono::steady_clock::now, kRoutes);
  // Three requests go to "/health", at 0.0002, 0.0003 and 0.0001 seconds. Buckets are cumulative,
  // so the one for 0.00025 holds the first and the third, which makes 2, while the count is 3.
  metrics.ObserveRequest("/health", "GET", 200, 0.0002);
  metrics.ObserveRequest("/health", "GET", 200, 0.0003);
  metrics.ObserveRequest("/health", "POST", 405, 0.0001);
  // At 0.3 seconds this falls between two limits: the 0.25 bucket must stay at 0 and the 0.5
  // bucket must be 1.
  metrics.ObserveRequest("/transaction/{hash}", "GET", 404, 0.3);
  metrics.ObserveRequest("redirect", "GET", 301, 0.0001);
  // Hostile input: a raw path, an invented method, an impossible status.
  metrics.ObserveRequest("/transaction/deadbeef", "BREW", 200, 0.001);
  // All three labels fall back here: the path to "unmatched", the lower-case method and the status
  // 999 to "other". Durations are labelled by route alone, so this request and the one before
  // share a histogram, whose count is 2, though they have separate counter series.
  metrics.ObserveRequest("/nothing", "get", 999, 0.001);
  std::string text = Scrape(metrics);
  SCOPED_TRACE(text);
  struct Case {
    const char* series;
    double want;
  } cases[] = {
      {R"(kavo_http_requests_total{code="200",method="GET",route="/health"})", 2},
      {R"(kavo_http_requests_total{code="405",method="POST",route="/health"})", 1},
      {R"(kavo_http_requests_total{code="404",method="GET",route="/transaction/{hash}"})", 1},
      {R"(kavo_http_requests_total{code="301",method="GET",route="redirect"})", 1},
      {R"(kavo_http_requests_total{code="200",method="other",route="unmatched"})", 1},
      {R"(kavo_http_requests_total{code="other",method="other",route="unmatched"})", 1},
      {R"(kavo_http_request_duration_seconds_count{route="/health"})", 3},
      {R"(kavo_http_request_duration_seconds_bucket{route="/health",le="0.00025"})", 2},
      {R"(kavo_http_request_duration_seconds_count{route="/transaction/{hash}"})", 1},
      {R"(kavo_http_request_duration_seconds_bucket{route="/transaction/{hash}",le="0.25"})", 0},
      {R"(kavo_http_request_duration_seconds_bucket{route="/transaction/{hash}",le="0.5"})", 1},
      {R"(kavo_http_request_duration_seconds_count{route="unmatched"})", 2},
      // Routes without requests are present at zero.
      {R"(kavo_http_request_duration_seconds_count{route="/dao/proposals/{id}/vote"})", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SampleValue(text, c.series), c.want) << c.series;
  // The raw path and method must not appear anywhere in the text; otherwise clients could add new
  // series without limit by changing what they send.
  EXPECT_EQ(text.find("deadbeef"), std::string::npos);
  EXPECT_EQ(text.find("BREW"), std::string::npos);
  // Only as a label: process figures may hold the digits.
  EXPECT_EQ(text.find(R"(code="999")"), std::string::npos);
}

// One observation updates a counter and a histogram, so both are checked against the same 4000.
// The scrapes in between run while the threads are recording, and the exact check waits for the
// join.
TEST(MetricsTest, CountsConcurrentRequests) {
  Metrics metrics(&std::chrono::steady_clock::now, kRoutes);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&metrics] {
      for (int i = 0; i < 1000; ++i) metrics.ObserveRequest("/ready", "GET", 200, 0.001);
    });
  }
  for (int i = 0; i < 5; ++i) Scrape(metrics);
  for (auto& thread : threads) thread.join();
  std::string text = Scrape(metrics);
  EXPECT_EQ(
      SampleValue(text, R"(kavo_http_requests_total{code="200",method="GET",route="/ready"})"),
      4000);
  EXPECT_EQ(SampleValue(text, R"(kavo_http_request_duration_seconds_count{route="/ready"})"), 4000);
}

TEST(MetricsTest, SavesTimedAndFailuresCountedByFile) {
  Metrics metrics;
  std::string text = Scrape(metrics);
  // The failure series exist at zero for all four files before any save, so a first failure shows
  // as a rise from 0 and not as a new series.
  for (const char* file : {"staking.db", "proposals.db", "state.gob", "block"}) {
    std::string failures = std::string("kavo_store_save_failures_total{file=\"") + file + "\"}";
    EXPECT_EQ(SampleValue(text, failures), 0.0) << failures;
  }
  // The last argument tells whether the save succeeded. Failed saves are timed too: staking.db
  // gets a count of 2 and a sum of 0.002 + 0.004 = 0.006, but one failure. Its 0.0025 bucket holds
  // just the first save.
  metrics.ObserveSave(SavedFile::kStaking, 0.002, true);
  metrics.ObserveSave(SavedFile::kStaking, 0.004, false);
  metrics.ObserveSave(SavedFile::kBlock, 0.02, true);
  text = Scrape(metrics);
  SCOPED_TRACE(text);
  struct Case {
    const char* series;
    double want;
  } cases[] = {
      {R"(kavo_store_save_duration_seconds_count{file="staking.db"})", 2},
      {R"(kavo_store_save_duration_seconds_sum{file="staking.db"})", 0.006},
      {R"(kavo_store_save_duration_seconds_bucket{file="staking.db",le="0.0025"})", 1},
      {R"(kavo_store_save_failures_total{file="staking.db"})", 1},
      {R"(kavo_store_save_duration_seconds_count{file="block"})", 1},
      {R"(kavo_store_save_failures_total{file="block"})", 0},
      {R"(kavo_store_save_duration_seconds_count{file="proposals.db"})", 0},
      {R"(kavo_store_save_duration_seconds_count{file="state.gob"})", 0},
  };
  // The rows for proposals.db and state.gob expect 0, which shows that a save is recorded under
  // its own file and that unused histograms are still present.
  for (const Case& c : cases) EXPECT_EQ(SampleValue(text, c.series), c.want) << c.series;
}

}  // namespace
}  // namespace kavo::monitoring
