// Files built into the executable (cmake/embed.cmake, tools/embedgen): the
// web UI's tree, scripts and installers served for download. Each embedded
// set is one table, sorted by path, that lives as long as the process.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace wendrel {

struct EmbeddedFile {
  // Relative to the embedded root, "/"-separated, no leading "/":
  // "assets/app.js".
  std::string_view path;
  const char* data;
  size_t size;
  // The SHA-256 of the content, 64 lower-case hexadecimal characters.
  std::string_view sha256;

  std::string_view bytes() const { return {data, size}; }
};

// One embedded set. Safe for concurrent use: it never changes.
class EmbeddedFiles {
 public:
  // files must be sorted by path, without repeats, as embedgen writes them.
  constexpr explicit EmbeddedFiles(std::span<const EmbeddedFile> files) : files_(files) {}

  // The file at path, exactly as listed (no "./", no leading "/", letter
  // case counts); nullptr when there is none.
  const EmbeddedFile* Find(std::string_view path) const;

  std::span<const EmbeddedFile> files() const { return files_; }
  size_t size() const { return files_.size(); }

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace wendrel
