#ifndef KAVO_MONITORING_TEXT_FORMAT_H_
#define KAVO_MONITORING_TEXT_FORMAT_H_

// The Prometheus text exposition of metric families, byte for byte what
// prometheus::TextSerializer writes (numbers with 16 significant digits,
// "+Inf", "-Inf" and "Nan", the same escapes and line order), built in one
// string with std::to_chars instead of through an ostream: the ostream's
// number formatting was half of a scrape's CPU. A pure function of its
// argument, safe on any thread.

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace kavo::monitoring {

std::string RenderText(const std::vector<prometheus::MetricFamily>& families);

}  // namespace kavo::monitoring

#endif  // KAVO_MONITORING_TEXT_FORMAT_H_
