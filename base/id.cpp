/*
 * Draws bytes from OpenSSL's random generator and spells them in hexadecimal; NewID joins the two
 * steps and passes on a failure of the first.
 */
#include "base/id.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace wendrel {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length: fill large requests in slices.
    const int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      // The bytes gathered so far are dropped, so a caller gets n bytes or an error.
      return Fail(std::string("read random bytes: ") + reason, ErrorKind::Unavailable);
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // char may be signed; unsigned keeps both indexes in 0..15. 0xa5 gives 10 and 5, "a5".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

Result<std::string> NewID() {
  WASSIGN(std::string raw, RandomBytes(16));
  return HexEncode(raw);
}

}  // namespace wendrel
