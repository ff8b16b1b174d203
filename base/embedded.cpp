/*
 * Finds an embedded file by binary search over the sorted table, then checks that the path found
 * is an exact match.
 */
#include "base/embedded.h"

#include <algorithm>

namespace wendrel {

const EmbeddedFile* EmbeddedFiles::Find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace wendrel
