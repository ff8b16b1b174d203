// Reading trusted roots from PEM text.
#pragma once

#include <string>
#include <string_view>

namespace wendrel::directory {

// The certificates that can be read from text, written back as PEM; empty
// when there is none. Blocks of other types, blocks with headers and
// certificates that do not parse are skipped.
std::string CertificatesPEM(std::string_view text);

}  // namespace wendrel::directory
