// The centre's version text, reported by the health endpoint, written into
// backups and exports, and compared with what agents report.
#pragma once

#include <string_view>

namespace wendrel::version {

inline constexpr std::string_view kVersion = "1.0.1";
// Searchable marker left in the executable and logged at start.
inline constexpr std::string_view kTag = "wendrel-version:1.0.1;";

}  // namespace wendrel::version
