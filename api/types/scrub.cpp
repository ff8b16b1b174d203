/*
 * Filters a job's parameters by key and reads a byte count out of message text. Scrubbing puts
 * each key to the predicate and copies the entries it clears; the parser stands apart and answers
 * 0 on failure.
 */
#include "api/types/scrub.h"

#include <array>
#include <limits>

#include "base/unicode.h"

namespace wendrel::types {
namespace {

// Keys compare lower-cased, so "Password", "PW" and "GuestPass" all match.
constexpr std::array<std::string_view, 11> kSensitiveKeys = {
    "guestuser", "guestpass", "domainuser", "domainpass", "username", "password",
    "pass",      "pw",        "secret",     "unattend",   "avmakey",
};

}  // namespace

bool IsSensitiveJobParam(std::string_view key) {
  const std::string lower = ToLower(key);
  for (std::string_view k : kSensitiveKeys) {
    if (lower == k) return true;
  }
  return false;
}

JobParams ScrubSensitiveParams(const JobParams& params) {
  if (params.empty()) return params;
  JobParams out;
  for (const auto& [k, v] : params) {
    // Map iteration is in ascending key order, so each kept entry belongs at the end, where the
    // hint points.
    if (!IsSensitiveJobParam(k)) out.emplace_hint(out.end(), k, v);
  }
  return out;
}

uint64_t ParseCapturedBytes(std::string_view message) {
  const size_t close = message.rfind(" bytes)");
  if (close == std::string_view::npos) return 0;
  const size_t open = message.substr(0, close).rfind('(');
  if (open == std::string_view::npos) return 0;
  const std::string_view digits = message.substr(open + 1, close - open - 1);
  if (digits.empty()) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // With n at 1844674407370955161, d = 5 passes and lands exactly on the maximum, while d = 6 is
    // refused before the multiplication can wrap.
    if (n > (kMax - d) / 10) return 0;  // would overflow
    n = n * 10 + d;
  }
  return n;
}

}  // namespace wendrel::types
