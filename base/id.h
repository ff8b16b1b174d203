// Random identifiers from the cryptographic random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel {

// 32 lower-case hexadecimal characters from 16 random bytes, two per byte,
// high half first. The UIDs of records and the IDs of jobs, events and runs.
// Fails only when the random source fails.
Result<std::string> NewID();

// n bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// Lower-case hexadecimal of bytes, two characters per byte, high half first.
std::string HexEncode(std::string_view bytes);

}  // namespace wendrel
