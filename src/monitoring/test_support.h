#ifndef KAVO_MONITORING_TEST_SUPPORT_H_
#define KAVO_MONITORING_TEST_SUPPORT_H_

// Helpers shared by the monitoring tests: a throw-away directory tree that
// stands in for the proc filesystem.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/files/testing/scratch_dir.h"

namespace kavo::monitoring::testing {

// A scratch directory that tests fill with files, e.g. a fake proc tree.
class TempTree {
 public:
  const std::filesystem::path& Root() const { return dir_.Path(); }

  // Writes `content` to root/relative, creating the directories on the way.
  void Write(const std::filesystem::path& relative, std::string_view content) const {
    std::filesystem::path path = Root() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

 private:
  kavo::testing::ScratchDir dir_{"kavo-monitoring-"};
};

}  // namespace kavo::monitoring::testing

#endif  // KAVO_MONITORING_TEST_SUPPORT_H_
