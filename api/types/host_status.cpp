/*
 * Normalises a disk's usage text to recognise retired disks.
 */
#include "api/types/host_status.h"

#include <string>
#include <string_view>

#include "base/unicode.h"

namespace wendrel::types {

bool DiskRetired(const PhysicalDisk& d) {
  std::string_view trimmed = TrimSpace(d.usage);
  std::string usage;
  usage.reserve(trimmed.size());
  // Inner blanks survive: " Re-Tired " matches, "re tired" does not.
  for (char c : trimmed) {
    if (c != '-') usage += c;
  }
  return EqualFold(usage, "retired");
}

}  // namespace wendrel::types
