// Alert rules and dashboard panels name series by text; a renamed or
// misspelt series makes an alert that never fires and a panel that stays
// empty, and neither promtool nor Grafana notices. Every kavo_ and process_
// name the shipped rules and dashboard use must appear in a scrape of the
// node's metrics once every series has been used.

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

TEST(SeriesNames, RulesAndDashboardNameOnlyExposedSeries) {
  monitoring::Metrics metrics;
  metrics.ObserveRequest("/health", "GET", 200, 0.001);
  metrics.ObserveSave(monitoring::SavedFile::kBlock, 0.01, false);
  // Series with labels show a sample only once the node has set them.
  metrics.SetBuildInfo("0.0.0", "unknown");
  metrics.SetNodeInfo("node-A");
  // The rules' cluster series are those a replica (kavod --cluster) shows.
  metrics.EnableCluster();
  std::set<std::string> exposed =
      SampleNames(prometheus::TextSerializer().Serialize(metrics.Collect()));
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

}  // namespace
}  // namespace kavo
