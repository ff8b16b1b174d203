// The low-level MD4, MD5 and RC4 calls are deprecated in OpenSSL 3 but need
// no provider: the legacy provider would otherwise have to be loaded.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "centre/remote/ntlm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/rc4.h>

#include <chrono>
#include <cstring>

#include "base/unicode.h"

namespace wendrel::remote::ntlm {
namespace {

// The explicit length keeps the closing zero byte, which is part of the signature; taken from the
// literal alone the view would stop at 7 bytes.
constexpr std::string_view kSignature{"NTLMSSP\0", 8};
// Windows 7 SP1's version field; servers only log it.
constexpr uint8_t kVersion[8] = {6, 1, 0xB1, 0x1D, 0, 0, 0, 15};
// Signature 8, message type 4, six field descriptors of 8 bytes, flags 4 and version 8 come first:
// 8 + 4 + 48 + 4 + 8 = 72.
constexpr size_t kMicOffset = 72;
// The 16-byte MIC ends the header, 72 + 16 = 88, so the first payload byte lies at offset 88.
constexpr size_t kAuthHeaderSize = 88;

// AV pair identifiers.
constexpr uint16_t kAvEOL = 0;
constexpr uint16_t kAvFlags = 6;
constexpr uint16_t kAvTimestamp = 7;
constexpr uint32_t kAvFlagMicPresent = 0x2;

void putLE16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8));
}
void putLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(char((v >> (8 * i)) & 0xFF));
}
void putLE64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; i++) s.push_back(char((v >> (8 * i)) & 0xFF));
}
// No bounds check here: the caller must know that at + 1 lies inside s. The uint8_t casts keep a
// byte of 0x80 or more from sign-extending.
uint16_t le16(std::string_view s, size_t at) {
  return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}
uint32_t le32(std::string_view s, size_t at) {
  return uint32_t(le16(s, at)) | uint32_t(le16(s, at + 2)) << 16;
}

// Borrows the array's bytes without a copy, so the array must outlive the view.
template <size_t N>
std::string_view view(const std::array<uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

Bytes16 hmacMD5(std::string_view key, std::string_view data) {
  Bytes16 out{};
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

Bytes16 md5(std::string_view data) {
  Bytes16 out{};
  MD5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

template <size_t N>
std::array<uint8_t, N> randomBytes() {
  std::array<uint8_t, N> out{};
  if (RAND_bytes(out.data(), int(N)) != 1) {
    // RAND_bytes fails only when the system's entropy source does; a key
    // from a broken source must never be used, so stop here.
    std::abort();
  }
  return out;
}

uint64_t fileTimeNow() {
  // 100-ns intervals since 1601-01-01.
  auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Nanoseconds divided by 100 give the ticks since 1970; the constant is the 11644473600 seconds
  // from 1601 to 1970 in the same ticks.
  return uint64_t(since1970 / 100) + 116444736000000000ULL;
}

// A field descriptor (length, maximum length, offset) and its payload.
void putField(std::string& head, std::string& payload, size_t payloadBase, std::string_view v) {
  putLE16(head, uint16_t(v.size()));
  putLE16(head, uint16_t(v.size()));
  // The offset must be taken before the append. With a base of 88, a first field of 24 bytes gets
  // offset 88 and the next one 112.
  putLE32(head, uint32_t(payloadBase + payload.size()));
  payload.append(v);
}

// Checks the 8-byte descriptor and then the range it names before reading either. The result
// points into msg and is valid only as long as msg is.
Result<std::string_view> fieldAt(std::string_view msg, size_t at) {
  if (msg.size() < at + 8) return Fail("ntlm: message too short");
  uint16_t len = le16(msg, at);
  uint32_t off = le32(msg, at + 4);
  if (size_t(off) + len > msg.size()) return Fail("ntlm: field outside the message");
  return msg.substr(off, len);
}

// The server's AV pairs with MsvAvFlags carrying "MIC present" and one
// MsvAvEOL at the end; the timestamp found, if any.
Result<std::pair<std::string, std::optional<uint64_t>>> clientAvPairs(std::string_view info) {
  std::string out;
  std::optional<uint64_t> timestamp;
  bool flagsSeen = false;
  size_t at = 0;
  while (at + 4 <= info.size()) {
    uint16_t id = le16(info, at);
    uint16_t len = le16(info, at + 2);
    if (at + 4 + len > info.size()) return Fail("ntlm: malformed target info");
    std::string_view value = info.substr(at + 4, len);
    at += 4 + size_t(len);
    // Whatever follows the end marker is dropped, and the marker itself is not copied, as the one
    // that closes the new list is written after the loop. A list without a marker is accepted too.
    if (id == kAvEOL) break;
    if (id == kAvFlags && len == 4) {
      putLE16(out, id);
      putLE16(out, 4);
      // The server's other flag bits stay set: a value of 1 goes out as 3.
      putLE32(out, le32(value, 0) | kAvFlagMicPresent);
      flagsSeen = true;
      continue;
    }
    if (id == kAvTimestamp && len == 8) {
      // The pair is only read here; it still falls through to the copy below, so the server gets
      // its own timestamp back.
      timestamp = uint64_t(le32(value, 0)) | uint64_t(le32(value, 4)) << 32;
    }
    putLE16(out, id);
    putLE16(out, len);
    out.append(value);
  }
  // Without a flags pair from the server, one is added: 06 00 04 00 02 00 00 00. The server would
  // otherwise not be told to expect a MIC.
  if (!flagsSeen) {
    putLE16(out, kAvFlags);
    putLE16(out, 4);
    putLE32(out, kAvFlagMicPresent);
  }
  putLE16(out, kAvEOL);
  putLE16(out, 0);
  return std::pair{std::move(out), timestamp};
}

// One RC4 key stream that persists across calls.
struct Stream {
  RC4_KEY key;
  explicit Stream(const Bytes16& k) { RC4_set_key(&key, int(k.size()), k.data()); }
  ~Stream() { OPENSSL_cleanse(&key, sizeof key); }
  // Works in place, and since RC4 is an XOR with the key stream, the same call encrypts and
  // decrypts. Each byte moves the stream on, so both ends must apply the same lengths in the same
  // order.
  void apply(std::string& data) {
    if (data.empty()) return;
    auto* p = reinterpret_cast<unsigned char*>(data.data());
    RC4(&key, data.size(), p, p);
  }
};

}  // namespace

Identity SplitUser(std::string_view name, std::string password) {
  Identity id;
  id.password = std::move(password);
  if (auto slash = name.find('\\'); slash != std::string_view::npos) {
    id.domain = std::string(name.substr(0, slash));
    id.user = std::string(name.substr(slash + 1));
  } else {
    id.user = std::string(name);
  }
  return id;
}

Bytes16 NTOWFv2(std::string_view password, std::string_view user, std::string_view domain) {
  std::string pw16 = EncodeUTF16LE(password);
  Bytes16 nt{};
  MD4(reinterpret_cast<const unsigned char*>(pw16.data()), pw16.size(), nt.data());
  // The UTF-16 copy is wiped here and the MD4 hash below, since the hash alone is enough to answer
  // a challenge in the password's place.
  OPENSSL_cleanse(pw16.data(), pw16.size());
  std::string who = EncodeUTF16LE(ToUpper(user) + std::string(domain));
  Bytes16 out = hmacMD5(view(nt), who);
  OPENSSL_cleanse(nt.data(), nt.size());
  return out;
}

V2Response ComputeV2Response(const Bytes16& responseKeyNT, const Bytes8& serverChallenge,
                             const Bytes8& clientChallenge, uint64_t fileTime,
                             std::string_view avPairs) {
  // Layout of the blob: these 8 bytes, the time at 8, the client challenge at 16, four zeros at
  // 24, the AV pairs from 28 on and four zeros to close.
  std::string blob("\x01\x01\0\0\0\0\0\0", 8);
  putLE64(blob, fileTime);
  blob.append(view(clientChallenge));
  blob.append(4, '\0');
  blob.append(avPairs);
  blob.append(4, '\0');

  V2Response r;
  std::string proofInput(view(serverChallenge));
  proofInput += blob;
  // The proof covers the server challenge followed by the whole blob, but only the blob is sent
  // with it: the server puts its own challenge in front when it checks.
  r.ntProofStr = hmacMD5(view(responseKeyNT), proofInput);
  r.ntChallengeResponse = std::string(view(r.ntProofStr)) + blob;
  r.sessionBaseKey = hmacMD5(view(responseKeyNT), view(r.ntProofStr));
  return r;
}

// Runs on a copy, from the start of the key stream, so applying it twice with one key gives the
// data back.
std::string RC4Once(const Bytes16& key, std::string_view data) {
  Stream s(key);
  std::string out(data);
  s.apply(out);
  return out;
}

namespace {
Bytes16 derivedKey(const Bytes16& sessionKey, std::string_view magic) {
  std::string in(view(sessionKey));
  in.append(magic);
  // The constant is hashed with its closing zero byte, which a string_view made from a literal
  // leaves out.
  in.push_back('\0');
  return md5(in);
}
}  // namespace

// Separate keys for each direction keep the two RC4 streams from ever starting on the same key
// stream.
Bytes16 SealKey(const Bytes16& k, bool clientToServer) {
  return derivedKey(k, clientToServer ? "session key to client-to-server sealing key magic constant"
                                      : "session key to server-to-client sealing key magic constant");
}

Bytes16 SignKey(const Bytes16& k, bool clientToServer) {
  return derivedKey(k, clientToServer ? "session key to client-to-server signing key magic constant"
                                      : "session key to server-to-client signing key magic constant");
}

// The caller must keep the exact bytes it sent, because Authenticate takes them into the MIC.
std::string NegotiateMessage() {
  std::string m(kSignature);
  putLE32(m, 1);
  putLE32(m, kNegotiateFlags);
  m.append(16, '\0');  // domain and workstation fields, both empty
  m.append(reinterpret_cast<const char*>(kVersion), sizeof kVersion);
  return m;
}

Result<Challenge> ParseChallenge(std::string_view msg) {
  // 48 bytes cover the fixed reads below: flags at 20, the server challenge at 24 to 31 and the
  // target info descriptor at 40 to 47.
  if (msg.size() < 48 || msg.substr(0, 8) != kSignature || le32(msg, 8) != 2) {
    return Fail("ntlm: not a CHALLENGE message");
  }
  Challenge c;
  c.flags = le32(msg, 20);
  std::memcpy(c.serverChallenge.data(), msg.data() + 24, 8);
  WASSIGN(auto info, fieldAt(msg, 40));
  c.targetInfo = std::string(info);
  return c;
}

Result<Authenticated> Authenticate(const Identity& id, std::string_view negotiate,
                                   std::string_view challengeMsg, const Fixed& fixed) {
  WASSIGN(Challenge chal, ParseChallenge(challengeMsg));
  // Without sealing, key exchange and extended session security there is no
  // encrypted transport; nothing is ever sent unsealed instead.
  const uint32_t needed = kFlagSeal | kFlagSign | kFlagKeyExch | kFlagExtendedSessionSecurity;
  if ((chal.flags & needed) != needed) {
    return Fail("invalid content type: the server does not offer NTLM message sealing");
  }
  WASSIGN(auto pairs, clientAvPairs(chal.targetInfo));
  auto& [avPairs, serverTime] = pairs;

  Bytes8 clientChallenge = fixed.clientChallenge ? *fixed.clientChallenge : randomBytes<8>();
  // A fixed time wins, then the server's timestamp, then the local clock, so the clock of this
  // machine counts only when the server sent no time.
  uint64_t time = fixed.fileTime ? *fixed.fileTime : serverTime ? *serverTime : fileTimeNow();
  Bytes16 keyNT = NTOWFv2(id.password, id.user, id.domain);
  V2Response v2 = ComputeV2Response(keyNT, chal.serverChallenge, clientChallenge, time, avPairs);

  std::string lm;
  // With a timestamp from the server the LM response is 24 zeros. Otherwise it is an LMv2
  // response: a 16-byte HMAC over both challenges, then the 8-byte client challenge.
  if (serverTime) {
    lm.assign(24, '\0');
  } else {
    std::string in(view(chal.serverChallenge));
    in.append(view(clientChallenge));
    lm = std::string(view(hmacMD5(view(keyNT), in))) + std::string(view(clientChallenge));
  }
  OPENSSL_cleanse(keyNT.data(), keyNT.size());

  // The session's keys come from this random value, not from the password directly. It travels
  // under sessionBaseKey, which the server can derive from the proof and its own knowledge of the
  // account.
  Bytes16 exported = fixed.exportedSessionKey ? *fixed.exportedSessionKey : randomBytes<16>();
  std::string encryptedKey = RC4Once(v2.sessionBaseKey, view(exported));
  // Only flags that both sides named are confirmed; the four required ones are among them after
  // the check above.
  uint32_t flags = kNegotiateFlags & chal.flags;

  std::string head(kSignature);
  putLE32(head, 3);
  std::string payload;
  // The order of these calls fixes the descriptor offsets: LM at 12, NT at 20, domain at 28, user
  // at 36, an empty workstation at 44 and the encrypted key at 52.
  putField(head, payload, kAuthHeaderSize, lm);
  putField(head, payload, kAuthHeaderSize, v2.ntChallengeResponse);
  putField(head, payload, kAuthHeaderSize, EncodeUTF16LE(id.domain));
  putField(head, payload, kAuthHeaderSize, EncodeUTF16LE(id.user));
  putField(head, payload, kAuthHeaderSize, "");
  putField(head, payload, kAuthHeaderSize, encryptedKey);
  putLE32(head, flags);
  head.append(reinterpret_cast<const char*>(kVersion), sizeof kVersion);
  head.append(16, '\0');  // the MIC, filled in below
  std::string msg = head + payload;

  std::string all(negotiate);
  all.append(challengeMsg);
  all.append(msg);
  // The MIC is taken over all three messages while its own 16 bytes are still zero; it must be
  // written last, as a later change to msg would make it wrong.
  Bytes16 mic = hmacMD5(view(exported), all);
  std::memcpy(msg.data() + kMicOffset, mic.data(), mic.size());
  return Authenticated{std::move(msg), exported};
}

// Holds the client's view: what it sends uses the client-to-server keys, what it receives the
// server-to-client ones. The two directions share no state, so each counts its messages
// separately.
struct Session::Impl {
  Bytes16 sendSign, recvSign;
  Stream sendSeal, recvSeal;
  uint32_t sendSeq = 0, recvSeq = 0;

  explicit Impl(const Bytes16& k)
      : sendSign(SignKey(k, true)),
        recvSign(SignKey(k, false)),
        sendSeal(SealKey(k, true)),
        recvSeal(SealKey(k, false)) {}
  ~Impl() {
    OPENSSL_cleanse(sendSign.data(), sendSign.size());
    OPENSSL_cleanse(recvSign.data(), recvSign.size());
  }

  // Version, the RC4-encrypted first 8 bytes of the HMAC, the sequence
  // number. The checksum is encrypted on the same stream as the message,
  // after it.
  static std::string signature(const Bytes16& signKey, Stream& seal, uint32_t seq,
                               std::string_view plain) {
    // The sequence number goes into the HMAC ahead of the plain text, so a repeated message does
    // not get the same checksum.
    std::string in;
    putLE32(in, seq);
    in.append(plain);
    Bytes16 mac = hmacMD5(view(signKey), in);
    std::string checksum(reinterpret_cast<const char*>(mac.data()), 8);
    seal.apply(checksum);
    std::string sig;
    putLE32(sig, 1);
    sig += checksum;
    putLE32(sig, seq);
    return sig;
  }
};

Session::Session(const Bytes16& k) : impl_(std::make_unique<Impl>(k)) {}
// These members are defined here because unique_ptr needs the complete Impl to delete it. A
// moved-from Session has no Impl left and must not seal or unseal.
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

Session::Sealed Session::Seal(std::string_view plain) {
  Sealed out;
  out.data = std::string(plain);
  impl_->sendSeal.apply(out.data);
  // The data must be encrypted before this call, since the checksum takes the next 8 bytes of the
  // same stream. An 18-byte message uses stream bytes 0 to 17, its checksum 18 to 25.
  out.signature = Impl::signature(impl_->sendSign, impl_->sendSeal, impl_->sendSeq++, plain);
  return out;
}

// Decrypts first, as the signature covers the plain text, and returns that text only when the
// signature matches. A mismatch has still used up key stream and a sequence number; a signature of
// the wrong length has used neither.
Result<std::string> Session::Unseal(std::string_view signature, std::string_view sealed) {
  if (signature.size() != 16) return Fail("ntlm: signature of the wrong length");
  std::string plain(sealed);
  impl_->recvSeal.apply(plain);
  std::string want = Impl::signature(impl_->recvSign, impl_->recvSeal, impl_->recvSeq++, plain);
  if (CRYPTO_memcmp(want.data(), signature.data(), 16) != 0) {
    return Fail("ntlm: the reply's signature does not match");
  }
  return plain;
}

}  // namespace wendrel::remote::ntlm
