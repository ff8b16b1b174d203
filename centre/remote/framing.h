// The HTTP-SPNEGO session-encrypted body WinRM carries sealed messages in,
// in both directions. Private to package remote and its test kit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::remote {

inline constexpr std::string_view kEncryptedContentType =
    "multipart/encrypted;protocol=\"application/HTTP-SPNEGO-session-encrypted\";"
    "boundary=\"Encrypted Boundary\"";

// True when a Content-Type names the encrypted form.
bool IsEncryptedContentType(std::string_view contentType);

// The body for one sealed message: the plain length in its header part,
// then the signature length (16, little-endian), the signature and the
// sealed bytes.
std::string EncodeEncrypted(std::string_view signature, std::string_view sealed,
                            size_t plainLength);

struct EncryptedBody {
  size_t plainLength = 0;
  std::string signature;
  std::string sealed;
};
// The parts of such a body; fails on any other layout.
Result<EncryptedBody> DecodeEncrypted(std::string_view body);

}  // namespace wendrel::remote
