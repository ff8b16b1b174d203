// Standard base64 (RFC 4648 alphabet, "=" padding), as keys and JSON bytes
// are written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel {

std::string EncodeStdBase64(std::string_view data);

// Decodes padded standard base64; CR and LF are skipped. Anything else that
// is not of the alphabet, a missing "=" or text after the padding fails with
// "illegal base64 data at input byte N".
Result<std::string> DecodeStdBase64(std::string_view text);

}  // namespace wendrel
