// docs/operations.md is what an operator reads when a line shows up in the
// journal or an alert names a series; a name there that the node does not
// have sends them looking for nothing, and a series missing there is one
// nobody knows how to read. So: every kavo_ and process_ name the page
// gives is exposed by the node's metrics once each series has been used,
// every kavo_ family exposed is named on the page, and every log line in
// its table is one the code writes (its fixed words, between the
// placeholders, appear in the sources).

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "monitoring/metrics.h"

namespace kavo {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The section of a Markdown page under `heading`, up to the next heading of
// the same or a higher level.
std::string Section(const std::string& page, const std::string& heading) {
  const std::size_t at = page.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  const std::size_t level = heading.find(' ');
  std::size_t end = at + heading.size() + 2;
  for (;;) {
    end = page.find("\n#", end);
    if (end == std::string::npos) break;
    const std::size_t hashes = page.find_first_not_of('#', end + 1) - (end + 1);
    if (hashes <= level) break;
    ++end;
  }
  return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Family names in an exposition: the samples' names, a histogram's parts
// under its own name.
std::set<std::string> Families(const std::string& exposition) {
  std::set<std::string> names;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      names.insert(line.substr(7, line.find(' ', 7) - 7));
    } else if (!line.empty() && line[0] != '#') {
      names.insert(line.substr(0, line.find_first_of("{ ")));
    }
  }
  return names;
}

std::string Scrape() {
  monitoring::Metrics metrics(&std::chrono::steady_clock::now, {"/health"});
  metrics.ObserveRequest("/health", "GET", 200, 0.001);
  metrics.ObserveSave(monitoring::SavedFile::kBlock, 0.01, false);
  metrics.SetBuildInfo("0.0.0", "unknown");
  metrics.SetNodeInfo("node-A");
  return prometheus::TextSerializer().Serialize(metrics.Collect());
}

const std::string kPage = ReadFile(KAVO_DOCS "/operations.md");

TEST(OperationsDoc, NamesEveryExposedSeriesAndNoOther) {
  ASSERT_FALSE(kPage.empty());
  const std::set<std::string> exposed = Families(Scrape());
  ASSERT_TRUE(exposed.contains("kavo_tx_total"));
  const std::regex name(R"(\b(kavo|process)_[a-z_]+\b)");
  std::set<std::string> named;
  for (auto it = std::sregex_iterator(kPage.begin(), kPage.end(), name);
       it != std::sregex_iterator(); ++it) {
    named.insert(it->str());
  }
  for (const std::string& series : named) {
    // A histogram's parts are read under its own name too.
    std::string family = std::regex_replace(series, std::regex("_(bucket|sum|count)$"), "");
    EXPECT_TRUE(exposed.contains(series) || exposed.contains(family))
        << "docs/operations.md names " << series << ", which the node does not expose";
  }
  for (const std::string& family : exposed) {
    if (family.rfind("kavo_", 0) != 0) continue;
    const std::string base = std::regex_replace(family, std::regex("_(bucket|sum|count)$"), "");
    if (base != family && exposed.contains(base)) continue;  // a histogram's part
    EXPECT_TRUE(named.contains(family)) << family << " is exposed but not in docs/operations.md";
  }
}

// The fixed words of a documented line: the text between its placeholders
// (<path>, …, a figure) that the code must write as it stands.
std::vector<std::string> FixedWords(const std::string& line) {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    // Spaces and punctuation around a placeholder belong to the format.
    const auto first = current.find_first_not_of(" :,.()");
    const auto last = current.find_last_not_of(" :,.()");
    if (first != std::string::npos && last - first + 1 >= 3)
      words.push_back(current.substr(first, last - first + 1));
    current.clear();
  };
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '<') {
      flush();
      const std::size_t close = line.find('>', i);
      i = close == std::string::npos ? line.size() : close + 1;
    } else if (line.compare(i, 3, "…") == 0) {
      flush();
      i += 3;
    } else if (std::isdigit(static_cast<unsigned char>(line[i]))) {
      // A figure in an example line ("altura 1") is the format's number.
      flush();
      while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    } else {
      current.push_back(line[i++]);
    }
  }
  flush();
  return words;
}

std::string Sources() {
  std::string all;
  for (const char* dir : {KAVO_SOURCE "/src", KAVO_SOURCE "/cmd"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h") &&
          entry.path().string().find("_test.") == std::string::npos) {
        all += ReadFile(entry.path());
      }
    }
  }
  return all;
}

TEST(OperationsDoc, EveryLogLineInItsTableIsWrittenByTheCode) {
  const std::string table = Section(kPage, "## Log lines");
  ASSERT_FALSE(table.empty()) << "docs/operations.md has no \"## Log lines\"";
  const std::string sources = Sources();
  std::size_t lines = 0;
  std::istringstream rows(table);
  for (std::string row; std::getline(rows, row);) {
    if (row.rfind("| `", 0) != 0) continue;
    // The first cell: one or more lines in backticks.
    const std::string cell = row.substr(1, row.find(" |", 1) - 1);
    const std::regex quoted("`([^`]+)`");
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), quoted);
         it != std::sregex_iterator(); ++it, ++lines) {
      for (const std::string& words : FixedWords((*it)[1].str())) {
        EXPECT_NE(sources.find(words), std::string::npos)
            << "docs/operations.md shows the log line `" << (*it)[1].str()
            << "`, but no source writes \"" << words << "\"";
      }
    }
  }
  EXPECT_GT(lines, 10u);
}

}  // namespace
}  // namespace kavo
