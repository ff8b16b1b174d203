/*
 * Checks the initiator against known bytes first and then against a running acceptor. With
 * challenges, keys and times fixed, the proofs, derived keys, seals and the assembled AUTHENTICATE
 * message can be compared exactly. The NtlmInterop tests leave those values random and hand the
 * messages to the acceptor from testing/winrm, in the order NEGOTIATE, CHALLENGE, AUTHENTICATE.
 * After a successful sign-in, a Session made from the exported key trades sealed messages with
 * that acceptor.
 */
#include "centre/remote/ntlm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/unicode.h"
#include "testing/winrm/gss_acceptor.h"

namespace wendrel::remote::ntlm {
namespace {

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}
template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
  return hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

// Written out again because the le32 of the implementation has internal linkage and cannot be
// reached from here.
uint32_t le32(std::string_view s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
         uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

// Identifier and length, both little-endian, then the value. avPair(0, "") gives four zero bytes,
// the pair that ends a list.
std::string avPair(uint16_t id, std::string_view value) {
  std::string s;
  s.push_back(char(id & 0xFF));
  s.push_back(char(id >> 8));
  s.push_back(char(value.size() & 0xFF));
  s.push_back(char(value.size() >> 8));
  return s + std::string(value);
}

// The published NTLMv2 example: User "User", Domain "Domain", Password
// "Password", server challenge 0123456789abcdef, client challenge aa x 8,
// random session key 55 x 16, time 0, AV pairs Domain and Server.
const Bytes8 kServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
Bytes8 filled8(uint8_t v) {
  Bytes8 b;
  b.fill(v);
  return b;
}
Bytes16 filled16(uint8_t v) {
  Bytes16 b;
  b.fill(v);
  return b;
}
// The order, 2 before 1, is part of the vector: the pairs go into the blob as they are, so
// swapping them would change the proof.
std::string vectorAvPairs() {
  return avPair(2, EncodeUTF16LE("Domain")) + avPair(1, EncodeUTF16LE("Server")) + avPair(0, "");
}

TEST(NtlmVectors, KeysAndResponse) {
  Bytes16 keyNT = NTOWFv2("Password", "User", "Domain");
  EXPECT_EQ(hex(keyNT), "0c868a403bfd7a93a3001ef22ef02e3f");

  V2Response r = ComputeV2Response(keyNT, kServerChallenge, filled8(0xaa), 0, vectorAvPairs());
  EXPECT_EQ(hex(r.ntProofStr), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(hex(r.sessionBaseKey), "8de40ccadbc14a82f15cb0ad0de95ca3");
  // The blob follows the proof: 01 01, six zeros, time, client challenge.
  EXPECT_EQ(hex(r.ntChallengeResponse.substr(16, 24)),
            "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa");

  Bytes16 exported = filled16(0x55);
  EXPECT_EQ(hex(RC4Once(r.sessionBaseKey,
                        std::string_view(reinterpret_cast<const char*>(exported.data()), 16))),
            "c5dad2544fc9799094ce1ce90bc9d03e");
  EXPECT_EQ(hex(SealKey(exported, true)), "59f600973cc4960a25480a7c196e4c58");
  EXPECT_EQ(hex(SignKey(exported, true)), "4786d300db1af1e1f82e3d40277e4703");
}

TEST(NtlmVectors, SealAndSign) {
  Session s(filled16(0x55));
  auto sealed = s.Seal(EncodeUTF16LE("Plaintext"));
  EXPECT_EQ(hex(sealed.data), "54e50165bf1936dc996020c1811b0f06fb5f");
  // Reads as version 1, the 8 encrypted checksum bytes and sequence number 0.
  EXPECT_EQ(hex(sealed.signature), "010000007fb38ec5c55d497600000000");
  // The RC4 stream continues: the same text again seals differently and
  // carries sequence number 1.
  auto again = s.Seal(EncodeUTF16LE("Plaintext"));
  EXPECT_NE(again.data, sealed.data);
  EXPECT_EQ(hex(again.signature.substr(12)), "01000000");
}

TEST(NtlmVectors, UserNames) {
  struct Case {
    std::string name, domain, user;
  };
  // The second case shows that only the first backslash splits; the third that a name with @ stays
  // whole and leaves the domain empty.
  const Case cases[] = {
      {"TESTDOM\\alice", "TESTDOM", "alice"},
      {"a\\b\\c", "a", "b\\c"},
      {"svc-wendrel@corp.example.com", "", "svc-wendrel@corp.example.com"},
      {"alice", "", "alice"},
  };
  for (const auto& c : cases) {
    Identity id = SplitUser(c.name, "pw");
    EXPECT_EQ(id.domain, c.domain) << c.name;
    EXPECT_EQ(id.user, c.user) << c.name;
    EXPECT_EQ(id.password, "pw");
  }
  // The domain keeps its case; only the user is upper-cased.
  EXPECT_NE(hex(NTOWFv2("Password", "User", "DOMAIN")), hex(NTOWFv2("Password", "User", "Domain")));
  EXPECT_EQ(hex(NTOWFv2("Password", "user", "Domain")), hex(NTOWFv2("Password", "USER", "Domain")));
}

// A CHALLENGE message carrying the vector's challenge and the given pairs.
std::string challengeMessage(uint32_t flags, const std::string& info) {
  std::string m("NTLMSSP\0", 8);
  auto le32put = [&m](uint32_t v) {
    for (int i = 0; i < 4; i++) m.push_back(char((v >> (8 * i)) & 0xFF));
  };
  le32put(2);
  m.append("\0\0\0\0\x38\0\0\0", 8);  // empty target name at 56
  le32put(flags);
  m.append(reinterpret_cast<const char*>(kServerChallenge.data()), 8);
  m.append(8, '\0');
  m.push_back(char(info.size()));
  m.push_back(0);
  m.push_back(char(info.size()));
  m.push_back(0);
  le32put(56);
  m.append(8, '\0');  // version
  return m + info;
}

TEST(NtlmVectors, AuthenticateMessage) {
  const std::string info = avPair(2, EncodeUTF16LE("Domain")) + avPair(7, std::string(8, '\x11')) +
                           avPair(0, "");
  const std::string neg = NegotiateMessage();
  EXPECT_EQ(le32(neg, 12), kNegotiateFlags);
  const std::string chal = challengeMessage(kNegotiateFlags, info);
  // The time is left unset on purpose: with a value here, the server's timestamp would not be used
  // and the checks on it below would fail.
  Fixed fixed{filled8(0xaa), filled16(0x55), std::nullopt};
  auto auth = Authenticate(SplitUser("Domain\\User", "Password"), neg, chal, fixed);
  ASSERT_TRUE(auth.has_value()) << auth.error().message();
  const std::string& m = auth->message;
  EXPECT_EQ(testing::winrm::PresentedUser(m), "Domain\\User");

  // With the server's timestamp the LM response is 24 zeros.
  auto field = [&m](size_t at) {
    // Reads the length and offset from the descriptor at the given position in the header, then
    // cuts that range out of the message.
    size_t len = uint8_t(m[at]) | size_t(uint8_t(m[at + 1])) << 8;
    return m.substr(le32(m, at + 4), len);
  };
  EXPECT_EQ(field(12), std::string(24, '\0'));
  std::string nt = field(20);
  // The blob's time is the server's, and its pairs carry MsvAvFlags with the
  // MIC bit and one EOL at the end.
  EXPECT_EQ(nt.substr(24, 8), std::string(8, '\x11'));
  // The pairs start after the 16-byte proof and 28 bytes of blob header, at 44. Taking off the
  // blob's four closing zeros as well leaves size - 48.
  std::string pairs = nt.substr(44, nt.size() - 48);
  // The server sent no flags pair, so the added one comes after the copied pairs, and the end
  // marker moves behind it.
  EXPECT_EQ(pairs, info.substr(0, info.size() - 4) + avPair(6, std::string("\x02\0\0\0", 4)) +
                       avPair(0, ""));

  // The MIC covers all three messages with its own field zeroed.
  std::string zeroed = m;
  // The MIC was computed before it was written in, so its field has to be zero again to reach the
  // same value.
  zeroed.replace(72, 16, std::string(16, '\0'));
  std::string all = neg + chal + zeroed;
  unsigned char mic[16];
  unsigned int micLen = 0;
  HMAC(EVP_md5(), std::string(16, '\x55').data(), 16,
       reinterpret_cast<const unsigned char*>(all.data()), all.size(), mic, &micLen);
  EXPECT_EQ(m.substr(72, 16), std::string(reinterpret_cast<const char*>(mic), 16));

  // The session key travels RC4-encrypted under the session base key of
  // this very response.
  V2Response v2 = ComputeV2Response(NTOWFv2("Password", "User", "Domain"), kServerChallenge,
                                    filled8(0xaa), 0x1111111111111111ULL, pairs);
  // Computing the response again from the pairs found in the message, and from the timestamp's
  // eight 0x11 bytes as a number, must lead to the same proof.
  EXPECT_EQ(hex(nt.substr(0, 16)), hex(v2.ntProofStr));
  // The encrypted key has the sixth descriptor: 12 + 5 * 8 = 52.
  EXPECT_EQ(field(52), RC4Once(v2.sessionBaseKey, std::string(16, '\x55')));
}

TEST(NtlmVectors, RefusesChallengeWithoutSealing) {
  const std::string info = avPair(0, "");
  // Only the sealing bit is taken away; one missing bit out of the four required is enough for a
  // refusal.
  auto auth = Authenticate(SplitUser("u", "p"), NegotiateMessage(),
                           challengeMessage(kNegotiateFlags & ~kFlagSeal, info));
  ASSERT_FALSE(auth.has_value());
  EXPECT_NE(auth.error().message().find("invalid content type"), std::string::npos);
  // Seven bytes fall short of the 48 a challenge needs at least; "garbage" below fails in the same
  // check, before any flags are looked at.
  EXPECT_FALSE(ParseChallenge("NTLMSSP").has_value());
  EXPECT_FALSE(Authenticate(SplitUser("u", "p"), NegotiateMessage(), "garbage").has_value());
}

class NtlmInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "ntlm-users-" + std::to_string(::getpid());
    // The temporary stream closes at the end of this statement, so the account is on disk before
    // the path is handed over. The process id in the name keeps test processes running at the same
    // time apart.
    std::ofstream(path_) << "TESTDOM:alice:S3cret!\n";
    testing::winrm::SetUserFile(path_);
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_F(NtlmInterop, SignsInAndExchangesSealedMessages) {
  testing::winrm::Acceptor acc;
  const std::string neg = NegotiateMessage();
  auto chal = acc.Step(neg);
  ASSERT_TRUE(chal.has_value()) << chal.error().message();
  ASSERT_FALSE(acc.Complete());
  auto auth = Authenticate(SplitUser("TESTDOM\\alice", "S3cret!"), neg, *chal);
  ASSERT_TRUE(auth.has_value()) << auth.error().message();
  auto done = acc.Step(auth->message);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  ASSERT_TRUE(acc.Complete());

  Session s(auth->exportedSessionKey);
  for (int i = 0; i < 3; i++) {
    // The messages are 9, 109 and 209 bytes long, so the streams must stay in step over different
    // lengths as well as over several messages.
    std::string up = "request " + std::to_string(i) + std::string(size_t(i) * 100, 'x');
    auto sealed = s.Seal(up);
    // Requests and replies alternate, yet both carry number i, because each direction has its own
    // counter.
    EXPECT_EQ(le32(sealed.signature, 12), uint32_t(i));
    // The acceptor takes signature and data as one string, signature first; Wrap returns the same
    // form, which is why it is cut at 16 below.
    auto plain = acc.Unwrap(sealed.signature + sealed.data);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(*plain, up);

    std::string down = "reply " + std::to_string(i);
    auto wrapped = acc.Wrap(down);
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
    ASSERT_EQ(wrapped->size(), down.size() + 16);
    EXPECT_EQ(le32(*wrapped, 12), uint32_t(i));
    auto got = s.Unseal(wrapped->substr(0, 16), wrapped->substr(16));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, down);
  }
  // A tampered reply fails its signature.
  auto wrapped = acc.Wrap("tampered");
  ASSERT_TRUE(wrapped.has_value());
  (*wrapped)[20] ^= 1;
  // Byte 20 is the fifth sealed byte after the 16 of the signature. RC4 passes the flipped bit
  // straight through, so "tampered" decrypts to "tampdred" and the HMAC no longer agrees.
  EXPECT_FALSE(s.Unseal(wrapped->substr(0, 16), wrapped->substr(16)).has_value());
}

TEST_F(NtlmInterop, WrongPasswordFailsAtAccept) {
  testing::winrm::Acceptor acc;
  const std::string neg = NegotiateMessage();
  auto chal = acc.Step(neg);
  ASSERT_TRUE(chal.has_value()) << chal.error().message();
  auto auth = Authenticate(SplitUser("TESTDOM\\alice", "wrong"), neg, *chal);
  // Building the message succeeds with any password, as nothing on this side can tell that it is
  // wrong. Only the acceptor, which knows the account, can refuse the proof.
  ASSERT_TRUE(auth.has_value());
  EXPECT_FALSE(acc.Step(auth->message).has_value());
  EXPECT_FALSE(acc.Complete());
}

}  // namespace
}  // namespace wendrel::remote::ntlm
