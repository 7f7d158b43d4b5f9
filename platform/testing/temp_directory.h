// A fresh directory of a test's own under the system's temporary directory, removed with
// everything in it when the holder goes: the one scratch place of every test, fuzzer and
// benchmark that writes files (registries, databases, web roots, outputs). Header-only, and
// beside the platform so that the platform's own tests may use it too.
//
// Thread safety: the holder belongs to its creator; the name is unique across threads and
// processes (mkdtemp).
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace support {

class TempDirectory {
 public:
  // A new directory named `prefix` and a unique suffix. Throws std::system_error naming the
  // pattern when none can be made.
  explicit TempDirectory(std::string_view prefix = "parvolin") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
  }
  // A directory that cannot be removed is left behind rather than failing the test's teardown.
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory (nothing is created).
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace support
