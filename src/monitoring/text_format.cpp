/*
 * Renders metric families into one string that the helpers append to in turn. RenderText hands
 * each family to AppendFamily, which writes its HELP and TYPE lines and then passes each metric to
 * the writer for the family's type. Those writers build a line in three steps: AppendHead for the
 * name and labels, a number, and AppendTail for the timestamp and newline. The order matters,
 * since nothing is inserted or corrected afterwards.
 */
#include "monitoring/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

namespace kavo::monitoring {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;

// The ostream's default notation at precision max_digits10 - 1.
constexpr int kPrecision = 16;

// NaN and the infinities are spelled out by hand because to_chars would write "nan" and "inf". In
// general notation at 16 digits, 1e15 comes out as 1000000000000000 and 1e16 as 1e+16.
void AppendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "Nan";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Inf" : "+Inf";
  } else {
    // The longest result has a sign, 16 digits, a point and an exponent such as e-308, 23
    // characters in all, so the conversion cannot run out of room and its error code is not
    // needed.
    char buf[32];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, kPrecision);
    out.append(buf, end);
  }
}

// Counts and timestamps come here rather than through AppendNumber, which would round them to 16
// digits. A 64-bit integer takes at most 20 characters, sign included, so the buffer is large
// enough.
template <class Integer>
void AppendInteger(std::string& out, Integer value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// An unescaped quote would end the value early and a raw newline would split the sample line. The
// backslash is escaped as well, so that a literal backslash followed by n stays distinct from a
// newline.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\\':
      case '"':
        out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
}

// The extra label of a histogram bucket or a summary quantile.
struct ExtraLabel {
  std::string_view name;
  double value = 0;
  bool infinite = false;  // written "+Inf" whatever value says
};

// "name<suffix>{labels} ".
void AppendHead(std::string& out, const MetricFamily& family, const ClientMetric& metric,
                std::string_view suffix = {}, const ExtraLabel* extra = nullptr) {
  out += family.name;
  out += suffix;
  // A sample without labels gets no braces at all. Otherwise the extra label comes last, as in
  // h_seconds_bucket{route="/x",le="0.005"}.
  if (!metric.label.empty() || extra != nullptr) {
    out.push_back('{');
    const char* separator = "";
    for (const auto& label : metric.label) {
      out += separator;
      out += label.name;
      out += "=\"";
      AppendLabelValue(out, label.value);
      out.push_back('"');
      separator = ",";
    }
    if (extra != nullptr) {
      out += separator;
      out += extra->name;
      out += "=\"";
      if (extra->infinite) {
        out += "+Inf";
      } else {
        AppendNumber(out, extra->value);
      }
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
}

void AppendTail(std::string& out, const ClientMetric& metric) {
  // A timestamp of 0 means none was set, and the field is left out.
  if (metric.timestamp_ms != 0) {
    out.push_back(' ');
    AppendInteger(out, metric.timestamp_ms);
  }
  out.push_back('\n');
}

void AppendSample(std::string& out, const MetricFamily& family, const ClientMetric& metric,
                  double value) {
  AppendHead(out, family, metric);
  AppendNumber(out, value);
  AppendTail(out, metric);
}

void AppendSummary(std::string& out, const MetricFamily& family, const ClientMetric& metric) {
  const auto& summary = metric.summary;
  AppendHead(out, family, metric, "_count");
  AppendInteger(out, summary.sample_count);
  AppendTail(out, metric);
  AppendHead(out, family, metric, "_sum");
  AppendNumber(out, summary.sample_sum);
  AppendTail(out, metric);
  // Quantile lines carry the bare family name, without a suffix, and are told apart by their
  // label.
  for (const auto& quantile : summary.quantile) {
    const ExtraLabel extra{"quantile", quantile.quantile};
    AppendHead(out, family, metric, {}, &extra);
    AppendNumber(out, quantile.value);
    AppendTail(out, metric);
  }
}

void AppendHistogram(std::string& out, const MetricFamily& family, const ClientMetric& metric) {
  const auto& histogram = metric.histogram;
  AppendHead(out, family, metric, "_count");
  AppendInteger(out, histogram.sample_count);
  AppendTail(out, metric);
  AppendHead(out, family, metric, "_sum");
  AppendNumber(out, histogram.sample_sum);
  AppendTail(out, metric);
  // Starting below every finite bound means a histogram without buckets also gets its +Inf line.
  double last = -INFINITY;
  for (const auto& bucket : histogram.bucket) {
    const ExtraLabel extra{"le", bucket.upper_bound};
    AppendHead(out, family, metric, "_bucket", &extra);
    last = bucket.upper_bound;
    // Bucket counts arrive already cumulative and are written as they are, with no summing here.
    AppendInteger(out, bucket.cumulative_count);
    AppendTail(out, metric);
  }
  // A histogram always ends with its +Inf bucket, given or not.
  if (last != INFINITY) {
    const ExtraLabel extra{"le", 0, true};
    AppendHead(out, family, metric, "_bucket", &extra);
    // Every observation lies at or below infinity, so this bucket holds the total count.
    AppendInteger(out, histogram.sample_count);
    AppendTail(out, metric);
  }
}

void AppendFamily(std::string& out, const MetricFamily& family) {
  using prometheus::MetricType;
  if (!family.help.empty()) {
    out += "# HELP ";
    out += family.name;
    out.push_back(' ');
    out += family.help;
    out.push_back('\n');
  }
  std::string_view type;
  switch (family.type) {
    case MetricType::Counter:
      type = "counter";
      break;
    case MetricType::Gauge:
      type = "gauge";
      break;
    case MetricType::Summary:
      type = "summary";
      break;
    case MetricType::Untyped:
      type = "untyped";
      break;
    case MetricType::Histogram:
      type = "histogram";
      break;
  }
  // A type value outside the enumeration leaves the name empty, and the family ends after its HELP
  // line. A known type with no metrics still gets its TYPE line.
  if (type.empty()) return;
  out += "# TYPE ";
  out += family.name;
  out.push_back(' ');
  out += type;
  out.push_back('\n');
  for (const ClientMetric& metric : family.metric) {
    switch (family.type) {
      case MetricType::Counter:
        AppendSample(out, family, metric, metric.counter.value);
        break;
      case MetricType::Gauge:
        AppendSample(out, family, metric, metric.gauge.value);
        break;
      case MetricType::Untyped:
        AppendSample(out, family, metric, metric.untyped.value);
        break;
      case MetricType::Summary:
        AppendSummary(out, family, metric);
        break;
      case MetricType::Histogram:
        AppendHistogram(out, family, metric);
        break;
    }
  }
}

}  // namespace

// The reserved space only spares early reallocations; a longer text grows the string as usual.
std::string RenderText(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  out.reserve(16 * 1024);
  for (const MetricFamily& family : families) AppendFamily(out, family);
  return out;
}

}  // namespace kavo::monitoring
