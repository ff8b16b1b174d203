// Keyed digests over byte strings.
#pragma once

#include <string>
#include <string_view>

namespace wendrel {

// The 32-byte HMAC-SHA256 of data under key (raw bytes, not hex).
std::string HMACSHA256(std::string_view key, std::string_view data);

// Compares two byte strings in time that depends only on their lengths, for
// secrets a caller presents (signatures, tokens).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace wendrel
