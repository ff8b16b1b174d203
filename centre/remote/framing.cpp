/*
 * Builds and takes apart the multipart body that wraps one sealed message. Encoder and decoder
 * share the same fixed text pieces, so the header text is accepted only byte for byte as the
 * encoder writes it. Between the pieces sit the plain length as decimal text, then a binary
 * signature length, the signature and the sealed bytes. The functions keep no state, and they
 * neither seal a message nor verify a signature.
 */
#include "centre/remote/framing.h"

#include <charconv>

#include "base/unicode.h"

namespace wendrel::remote {
namespace {

constexpr std::string_view kHead =
    "--Encrypted Boundary\r\n"
    "\tContent-Type: application/HTTP-SPNEGO-session-encrypted\r\n"
    "\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=";
constexpr std::string_view kMiddle =
    "\r\n--Encrypted Boundary\r\n"
    "\tContent-Type: application/octet-stream\r\n";
constexpr std::string_view kEnd = "--Encrypted Boundary--\r\n";

}  // namespace

bool IsEncryptedContentType(std::string_view ct) {
  ct = TrimSpace(ct);
  constexpr std::string_view want = "multipart/encrypted";
  if (ct.size() < want.size()) return false;
  for (size_t i = 0; i < want.size(); i++) {
    if (ToLowerRune(char32_t(uint8_t(ct[i]))) != char32_t(want[i])) return false;
  }
  // The type must end here or go on with parameters: "multipart/encrypted;protocol=x" passes,
  // "multipart/encryptedx" does not.
  return ct.size() == want.size() || ct[want.size()] == ';';
}

std::string EncodeEncrypted(std::string_view signature, std::string_view sealed,
                            size_t plainLength) {
  std::string out(kHead);
  out += std::to_string(plainLength);
  out += kMiddle;
  uint32_t n = uint32_t(signature.size());
  // Low byte first whatever the host's byte order: a 16-byte signature gives 10 00 00 00.
  for (int i = 0; i < 4; i++) out.push_back(char((n >> (8 * i)) & 0xFF));
  out += signature;
  out += sealed;
  out += kEnd;
  return out;
}

Result<EncryptedBody> DecodeEncrypted(std::string_view body) {
  auto bad = [](std::string_view why) { return Fail(std::string("encrypted body: ") + std::string(why)); };
  if (!body.starts_with(kHead)) return bad("missing header part");
  body.remove_prefix(kHead.size());
  EncryptedBody out;
  // Digits are read up to the line break that opens kMiddle. A sign, a leading space or a number
  // too large for size_t is refused.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out.plainLength);
  if (ec != std::errc() || end == body.data()) return bad("missing length");
  body.remove_prefix(size_t(end - body.data()));
  if (!body.starts_with(kMiddle)) return bad("missing data part");
  body.remove_prefix(kMiddle.size());
  if (body.size() < 4) return bad("truncated");
  uint32_t sigLen = uint32_t(uint8_t(body[0])) | uint32_t(uint8_t(body[1])) << 8 |
                    uint32_t(uint8_t(body[2])) << 16 | uint32_t(uint8_t(body[3])) << 24;
  body.remove_prefix(4);
  // Sealing keeps the length, so the sealed bytes are exactly plainLength
  // long; the boundary is never searched for inside them.
  if (sigLen != 16 || body.size() != sigLen + out.plainLength + kEnd.size()) {
    return bad("lengths do not match");
  }
  out.signature = std::string(body.substr(0, sigLen));
  out.sealed = std::string(body.substr(sigLen, out.plainLength));
  if (body.substr(sigLen + out.plainLength) != kEnd) return bad("missing end boundary");
  return out;
}

}  // namespace wendrel::remote
