#ifndef KAVO_PLATFORM_TESTING_LOG_CAPTURE_H_
#define KAVO_PLATFORM_TESTING_LOG_CAPTURE_H_

// Test-only: collects the node's log lines while alive, the one log capture
// every test uses.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/mutex.h"

namespace kavo::testing {

// Installs a log sink for its lifetime. Lines() gives each complete line with
// its "YYYY/MM/DD HH:MM:SS " prefix removed (after checking its shape) and
// its final newline kept off; RawLines() gives them as written.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      MutexLock lock(mu_);
      raw_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> RawLines() const {
    MutexLock lock(mu_);
    return raw_;
  }

  // How many of Lines() begin with `start`.
  size_t CountStartingWith(std::string_view start) const {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.starts_with(start) ? 1 : 0;
    return n;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> texts;
    for (const std::string& line : RawLines()) {
      EXPECT_TRUE(hasPrefixShape(line)) << line;
      EXPECT_TRUE(!line.empty() && line.back() == '\n') << line;
      std::string text = line.size() >= kPrefixSize ? line.substr(kPrefixSize) : line;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      texts.push_back(std::move(text));
    }
    return texts;
  }

 private:
  static constexpr std::size_t kPrefixSize = 20;  // "2026/12/20 22:30:24 "

  static bool hasPrefixShape(std::string_view line) {
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if (kShape[i] == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(kShape[i])) {
        return false;
      }
    }
    return true;
  }

  mutable Mutex mu_;
  std::vector<std::string> raw_ GUARDED_BY(mu_);
};

}  // namespace kavo::testing

#endif  // KAVO_PLATFORM_TESTING_LOG_CAPTURE_H_
