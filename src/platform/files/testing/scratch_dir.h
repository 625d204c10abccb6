#ifndef KAVO_PLATFORM_FILES_TESTING_SCRATCH_DIR_H_
#define KAVO_PLATFORM_FILES_TESTING_SCRATCH_DIR_H_

// Test-only: a fresh, uniquely named directory under the system's temporary
// directory, removed with everything in it when the object goes away. Tests
// that write files hold one (usually as a fixture member) instead of making
// and cleaning up their own directories.
//
// The name comes from mkdtemp, so concurrent test processes and repeated
// tests never share a directory. Creation failure throws, which GoogleTest
// reports as a failure of the test that needed the directory.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kavo::testing {

class ScratchDir {
 public:
  // The directory is named `prefix` followed by six random characters.
  explicit ScratchDir(std::string_view prefix = "kavo-test-") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }

  ~ScratchDir() {
    // A test may already have removed it, or left it unwritable; neither
    // should turn clean-up into a crash.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // The path of `name` inside the directory, as the file APIs take it.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kavo::testing

#endif  // KAVO_PLATFORM_FILES_TESTING_SCRATCH_DIR_H_
