// embedgen: turns a set of files under one root into an assembler file that
// pulls each in with .incbin, and a C++ table of {path, bytes, size,
// SHA-256} over them (base/embedded.h). The bytes never pass through the
// C++ compiler, so a large tree builds as fast as a small one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace wendrel::embedgen {

struct Output {
  std::string assembly;  // <name>.s
  std::string source;    // <name>.cpp: the table and its accessor
  std::string header;    // <name>.h: declares wendrel::embedded::<name>()
};

// Builds the three files for the set name (a C identifier) of files, given
// relative to root ("a/b.js"). Fails on a name that is no identifier, a
// path that is absolute, empty, holds "." or ".." components or repeats, and
// on a file that is missing, unreadable or not a regular file.
Result<Output> Generate(const std::string& name, const std::filesystem::path& root,
                        std::vector<std::string> files);

// Every regular file under root/sub, as a path relative to root
// ("sub/a/b.js"), sorted: for trees a build step writes, whose names
// (content hashes) are known only once it has run. A missing or unreadable
// folder is an error.
Result<std::vector<std::string>> ListTree(const std::filesystem::path& root,
                                          const std::string& sub);

// Writes out's files into dir as <name>.s, <name>.cpp and <name>.h, each
// through a temporary file and a rename.
Status WriteOutput(const std::string& name, const std::filesystem::path& dir, const Output& out);

}  // namespace wendrel::embedgen
