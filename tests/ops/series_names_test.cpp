// Alert rules and dashboard panels name series by text; a renamed or
// misspelt series makes an alert that never fires and a panel that stays
// empty, and neither promtool nor Grafana notices. Every kavo_ and process_
// name the shipped rules and dashboard use must appear in a scrape of the
// node's metrics once every series has been used. The other way round, every
// kavo_ series a scrape exposes must be described in the operator's guide:
// a series added without its line there is one nobody knows to watch.

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "monitoring/metrics.h"

namespace kavo {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names of the samples in an exposition (labels and values cut off).
std::set<std::string> SampleNames(const std::string& exposition) {
  std::set<std::string> names;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

// A scrape of metrics in which every series has been used: series with
// labels show a sample only once the node has set them.
std::string FullScrape() {
  monitoring::Metrics metrics;
  metrics.ObserveRequest("/health", "GET", 200, 0.001);
  metrics.ObserveSave(monitoring::SavedFile::kBlock, 0.01, false);
  metrics.SetBuildInfo("0.0.0", "unknown");
  metrics.SetNodeInfo("node-A");
  // The rules' cluster series are those a replica (kavod --cluster) shows.
  metrics.EnableCluster();
  return prometheus::TextSerializer().Serialize(metrics.Collect());
}

TEST(SeriesNames, RulesAndDashboardNameOnlyExposedSeries) {
  std::set<std::string> exposed = SampleNames(FullScrape());
  ASSERT_TRUE(exposed.contains("kavo_http_requests_total"));

  const std::regex name(R"(\b(kavo|process)_[a-z_]+\b)");
  for (const char* file :
       {KAVO_CONTRIB "/prometheus/kavo.rules.yml", KAVO_CONTRIB "/prometheus/kavo.rules.test.yml",
        KAVO_CONTRIB "/grafana/kavo.json"}) {
    std::string text = ReadFile(file);
    ASSERT_FALSE(text.empty()) << file;
    size_t used = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name);
         it != std::sregex_iterator(); ++it, ++used) {
      std::string series = it->str();
      EXPECT_TRUE(exposed.contains(series)) << file << " uses " << series;
    }
    EXPECT_GT(used, 0u) << file;
  }
}

// Each series by the name of its family (a histogram's _bucket, _sum and
// _count samples are one series), written in the guide as `name` or
// `name{labels}`.
TEST(SeriesNames, EveryExposedSeriesIsInTheOperatorsGuide) {
  const std::string guide = ReadFile(KAVO_DOCS "/operations.md");
  ASSERT_FALSE(guide.empty());
  std::set<std::string> families;
  std::istringstream lines(FullScrape());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# TYPE kavo_")) families.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  ASSERT_TRUE(families.contains("kavo_http_request_duration_seconds"));
  for (const std::string& family : families) {
    EXPECT_TRUE(guide.find("`" + family + "`") != std::string::npos ||
                guide.find("`" + family + "{") != std::string::npos)
        << family << " is exposed but docs/operations.md does not describe it";
  }
}

}  // namespace
}  // namespace kavo
