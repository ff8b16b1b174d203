// The NTLMv2 initiator WinRM signs in with, and the session that seals the
// messages afterwards. Private to package remote.
//
// Everything here is pure computation over bytes (std::string holds binary
// data); the caller moves the three messages over HTTP. MD4 and RC4 come from
// OpenSSL's low-level calls, which need no provider, so the process's own
// OpenSSL configuration (CA, TLS) is left as it is.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::remote::ntlm {

using Bytes8 = std::array<uint8_t, 8>;
using Bytes16 = std::array<uint8_t, 16>;

// The flags the initiator asks for: Unicode, target, sign, seal, NTLM,
// always-sign, extended session security, target info, version, 128-bit,
// key exchange and 56-bit.
inline constexpr uint32_t kNegotiateFlags = 0xE2888235;
inline constexpr uint32_t kFlagSeal = 0x20;
inline constexpr uint32_t kFlagSign = 0x10;
inline constexpr uint32_t kFlagKeyExch = 0x40000000;
inline constexpr uint32_t kFlagExtendedSessionSecurity = 0x80000;

// "DOMAIN\user" splits at the first backslash; any other form, a
// user-principal name included, is the user with an empty domain.
struct Identity {
  std::string domain;
  std::string user;
  std::string password;
};
Identity SplitUser(std::string_view name, std::string password);

// NTOWFv2: HMAC-MD5 keyed with MD4 of the UTF-16LE password, over the
// UTF-16LE of the upper-cased user followed by the domain as given.
Bytes16 NTOWFv2(std::string_view password, std::string_view user, std::string_view domain);

// The NTLMv2 response for one challenge. avPairs are written into the blob
// exactly as given.
struct V2Response {
  std::string ntChallengeResponse;  // NTProofStr followed by the blob
  Bytes16 ntProofStr{};
  Bytes16 sessionBaseKey{};
};
V2Response ComputeV2Response(const Bytes16& responseKeyNT, const Bytes8& serverChallenge,
                             const Bytes8& clientChallenge, uint64_t fileTime,
                             std::string_view avPairs);

// RC4 over data with a fresh key, for the encrypted random session key.
std::string RC4Once(const Bytes16& key, std::string_view data);

// The sealing and signing keys of one direction.
Bytes16 SealKey(const Bytes16& exportedSessionKey, bool clientToServer);
Bytes16 SignKey(const Bytes16& exportedSessionKey, bool clientToServer);

// The NEGOTIATE message: kNegotiateFlags and a version, no names.
std::string NegotiateMessage();

// The parts of a CHALLENGE message the initiator uses.
struct Challenge {
  uint32_t flags = 0;
  Bytes8 serverChallenge{};
  std::string targetInfo;  // the AV pairs as sent
};
Result<Challenge> ParseChallenge(std::string_view message);

// What tests fix so the output is known; each is random (or now) when unset.
struct Fixed {
  std::optional<Bytes8> clientChallenge;
  std::optional<Bytes16> exportedSessionKey;
  std::optional<uint64_t> fileTime;
};

class Session;

// The AUTHENTICATE message answering challenge, and the session it opens.
// Fails when the challenge is malformed or the server will not seal.
struct Authenticated {
  std::string message;
  Bytes16 exportedSessionKey{};
};
Result<Authenticated> Authenticate(const Identity& id, std::string_view negotiate,
                                   std::string_view challenge, const Fixed& fixed = {});

// Message sealing for one connection, client side: one RC4 stream per
// direction for the connection's whole life, sequence numbers from 0. Not
// safe for concurrent use; a connection carries one exchange at a time.
class Session {
 public:
  explicit Session(const Bytes16& exportedSessionKey);
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // The 16-byte signature and the sealed bytes of one outgoing message.
  struct Sealed {
    std::string signature;
    std::string data;
  };
  Sealed Seal(std::string_view plain);
  // The plain text of one incoming message; fails when the signature does
  // not match (wrong key, tampering, a message lost or replayed).
  Result<std::string> Unseal(std::string_view signature, std::string_view sealed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrel::remote::ntlm
