// The scrape's text must stay byte for byte what the Prometheus library's
// own serialiser writes: every family type, the number forms a formatter can
// get wrong (rounding at 16 digits, exponents, signed zero, infinities, NaN)
// and the escapes, each compared with the library on the same families.

#include "monitoring/text_format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/text_serializer.h>

#include "monitoring/metrics.h"

namespace kavo::monitoring {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Gives the expected text, so no output is written out by hand in these tests.
std::string Library(const std::vector<MetricFamily>& families) {
  return prometheus::TextSerializer().Serialize(families);
}

// 1e15 and 1e16 lie on either side of the switch to an exponent at 16 digits. 9007199254740993 is
// 2^53 + 1, which a double cannot hold, and 1234567890123456789 has more digits than are printed.
const std::vector<double> kNumbers = {
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.1,
    1.0 / 3,
    2.0 / 3,
    1e-7,
    1e-5,
    123.456,
    1e15,
    1e16,
    1e17,
    1234567890123456789.0,
    1e21,
    1e300,
    DBL_MAX,
    DBL_MIN,
    4.9e-324,
    9007199254740993.0,
    0.005,
    2.5,
    1700000000.123456,
    -2.5e-10,
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    std::nan(""),
};

TEST(RenderTextTest, MatchesTheLibraryForEveryNumberAndType) {
  for (double v : kNumbers) {
    SCOPED_TRACE(v);
    // The value goes into all three members because each family type reads its own.
    ClientMetric plain;
    plain.counter.value = v;
    plain.gauge.value = v;
    plain.untyped.value = v;
    ClientMetric labelled = plain;
    // The path value holds all three characters that need escaping: a quote, a backslash and a
    // newline.
    labelled.label = {{"code", "200"}, {"path", "a\"b\\c\nd"}};
    ClientMetric stamped = plain;
    stamped.timestamp_ms = 1700000000123;

    ClientMetric histogram;
    histogram.label = {{"route", "/x"}};
    histogram.histogram.sample_count = 7;
    histogram.histogram.sample_sum = v;
    // Each pair is a cumulative count and an upper bound. The last bound is 2.5, so the renderer
    // must add the +Inf line itself, even when v is infinite in the middle.
    histogram.histogram.bucket = {{1, 0.005}, {3, v}, {7, 2.5}};
    ClientMetric closed = histogram;  // ends with its own +Inf bucket
    closed.label.clear();
    // Here the last bound is already infinite, and a second +Inf line would break the match.
    closed.histogram.bucket.push_back({7, std::numeric_limits<double>::infinity()});

    ClientMetric summary;
    summary.summary.sample_count = 3;
    summary.summary.sample_sum = v;
    summary.summary.quantile = {{0.5, v}, {0.99, 1.0 / 3}};

    const std::vector<MetricFamily> families = {
        {"c_total", "A counter.", MetricType::Counter, {plain, labelled, stamped}},
        {"g", "A gauge with \\ in its help.", MetricType::Gauge, {plain, labelled}},
        {"u", "", MetricType::Untyped, {plain}},
        {"h_seconds", "A histogram.", MetricType::Histogram, {histogram, closed}},
        {"s", "A summary.", MetricType::Summary, {summary}},
        {"empty", "No samples.", MetricType::Gauge, {}},
    };
    EXPECT_EQ(RenderText(families), Library(families));
  }
}

TEST(RenderTextTest, MatchesTheLibraryOnTheNodesOwnFamilies) {
  Metrics metrics;
  metrics.CountTransaction();
  // 2^60 + 1 needs 61 significant bits, more than the 53 of a double.
  metrics.SetValidators(3, (uint64_t{1} << 60) + 1);
  metrics.ObserveRequest("/health", "GET", 200, 0.000123);
  metrics.ObserveRequest("/transaction", "POST", 503, 1.5);
  metrics.ObserveSave(SavedFile::kStaking, 0.0042, false);
  // Collected once, so that both sides render the same values.
  const auto families = metrics.Collect();
  EXPECT_EQ(RenderText(families), Library(families));
}

}  // namespace
}  // namespace kavo::monitoring
