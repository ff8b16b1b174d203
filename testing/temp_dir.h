// A private folder under the system's temporary directory, removed with
// everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace wendrel::testing {

class TempDir {
 public:
  // prefix names the folder ("wendrel-<prefix>-XXXXXX"), so a leftover one
  // tells which test made it. path() is empty when the folder could not be
  // made.
  explicit TempDir(std::string_view prefix = "test") {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        ("wendrel-" + std::string(prefix) + "-XXXXXX"))
                           .string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes content to name inside the folder, creating the folders on the
  // way, and returns the file's path.
  std::filesystem::path write(const std::string& name, std::string_view content) const {
    std::filesystem::path p = path_ / name;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace wendrel::testing
