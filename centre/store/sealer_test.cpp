/*
 * Tests the base64 decoder, the key checks of NewSealer, and Seal with Open. Keys are built from
 * counting bytes, so each run uses the same ones. Since nonces are random, sealed bytes are never
 * compared with fixed values: the tests use round trips, sizes and exact refusal texts.
 */
#include "centre/store/sealer.h"

#include "base/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wendrel::store {
namespace {

// Standard base64 of n bytes 0, 1, 2, …; the encoder is OpenSSL's, the
// decoder under test is ours.
std::string keyOf(size_t n, unsigned char first = 0) {
  std::string raw(n, '\0');
  // The cast wraps past 0xFF: 32 bytes from 0xF8 run to 0xFF and go on from 0x00 to 0x17.
  for (size_t i = 0; i < n; ++i) raw[i] = static_cast<char>(first + i);
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes. For 32 bytes that is 4 * 11 + 1 = 45, and the resize below drops the NUL to leave 44.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// A refused key is recorded as a failure and gives null, so callers assert the pointer before
// using it.
std::shared_ptr<Sealer> mustSealer(const std::string& key) {
  auto s = NewSealer(key);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

TEST(Sealer, KeyLengths) {
  struct Case {
    size_t bytes;
    std::string want;  // empty: accepted
  };
  // The zero-byte case is empty text, which decodes without error, so the length check refuses it
  // and not the decoder.
  const std::vector<Case> cases = {
      {32, ""},
      {16, "secret key must be 32 bytes (got 16)"},
      {24, "secret key must be 32 bytes (got 24)"},
      {33, "secret key must be 32 bytes (got 33)"},
      {0, "secret key must be 32 bytes (got 0)"},
  };
  for (const auto& c : cases) {
    const std::string key = keyOf(c.bytes);
    auto s = NewSealer(key);
    if (c.want.empty()) {
      EXPECT_EQ(key.size(), 44u);
      EXPECT_TRUE(s.has_value()) << key << ": " << (s ? "" : s.error().message());
    } else {
      ASSERT_FALSE(s.has_value()) << key;
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

TEST(Sealer, KeyTextsRefusedByTheDecoder) {
  const std::string good = keyOf(32, 0xF8);  // 0xF8… gives "+" and "/" characters
  ASSERT_NE(good.find_first_of("+/"), std::string::npos) << good;
  std::string urlSafe = good;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = good;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // 32 bytes leave two over after ten groups of three, so the text ends in one "="; this confirms
  // there was padding to strip.
  ASSERT_NE(unpadded, good);

  // Besides the wrong alphabet and the lost padding, these put "=" in front, a character after the
  // padding, one "=" too many, and characters outside base64.
  for (const std::string& key : {urlSafe, unpadded, std::string("=") + good, good + "A", good + "=",
                                 std::string("not base64!")}) {
    auto s = NewSealer(key);
    ASSERT_FALSE(s.has_value()) << key;
    EXPECT_EQ(s.error().message().rfind("decode secret key: ", 0), 0u) << s.error().message();
  }
}

TEST(Sealer, KeyTextWithLineBreaks) {
  const std::string good = keyOf(32);
  // The breaks after characters 10 and 30 fall inside groups of four, so the decoder must carry a
  // part-filled group across them.
  const std::string broken =
      good.substr(0, 10) + "\r\n" + good.substr(10, 20) + "\n" + good.substr(30) + "\n";
  auto a = mustSealer(good);
  auto b = mustSealer(broken);
  ASSERT_TRUE(a && b);
  // The same key: a blob of one opens under the other.
  auto blob = a->Seal("hello");
  ASSERT_TRUE(blob.has_value());
  auto plain = b->Open(*blob);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, "hello");
}

TEST(Sealer, Base64Decoder) {
  // An optional keeps "decodes to nothing", the right answer for empty text, apart from a refusal.
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zg=\n=", "f"},
      {"Zg==\n", "f"},
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm9v YmFy", std::nullopt},
      {"Zm-v", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeStdBase64(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in;
    }
  }
}

TEST(Sealer, SealAndOpen) {
  auto s = mustSealer(keyOf(32));
  ASSERT_TRUE(s);
  // The empty text gives a blob of just 28 bytes, and the run of zero bytes shows that lengths are
  // used and not terminators.
  for (const std::string& plain :
       {std::string(), std::string("{\"password\":\"x\"}"), std::string(1000, '\0')}) {
    auto blob = s->Seal(plain);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->size(), plain.size() + 28);
    auto back = s->Open(*blob);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Sealer, EachSealDrawsAFreshNonce) {
  auto s = mustSealer(keyOf(32));
  ASSERT_TRUE(s);
  auto a = s->Seal("same text");
  auto b = s->Seal("same text");
  ASSERT_TRUE(a && b);
  // GCM is deterministic, so the same key, nonce and text would give identical blobs; the next
  // line compares the nonces themselves.
  EXPECT_NE(*a, *b);
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
  EXPECT_EQ(s->Open(*a).value_or(""), "same text");
  EXPECT_EQ(s->Open(*b).value_or(""), "same text");
}

TEST(Sealer, OpenRefusals) {
  auto s = mustSealer(keyOf(32));
  // Bytes 1 to 32 in place of 0 to 31: a valid key, but a different one.
  auto other = mustSealer(keyOf(32, 1));
  ASSERT_TRUE(s && other);
  auto blob = s->Seal("secret data");
  ASSERT_TRUE(blob.has_value());

  for (size_t n = 0; n < 12; ++n) {
    auto r = s->Open(blob->substr(0, n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().message(), "sealed blob too short") << n;
  }
  std::vector<std::string> unauthentic;
  // Long enough for a nonce but short of nonce plus tag, so these get the authentication text and
  // not the "too short" one.
  for (size_t n = 12; n < 28; ++n) unauthentic.push_back(blob->substr(0, n));
  // Flips one bit in each byte in turn. The blob is 11 + 28 = 39 bytes, so this covers the nonce
  // (0 to 11), the ciphertext (12 to 22) and the tag (23 to 38).
  for (size_t i = 0; i < blob->size(); ++i) {
    std::string changed = *blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    unauthentic.push_back(changed);
  }
  for (const auto& b : unauthentic) {
    auto r = s->Open(b);
    ASSERT_FALSE(r.has_value()) << b.size();
    EXPECT_EQ(r.error().message(), "cipher: message authentication failed");
  }
  auto r = other->Open(*blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cipher: message authentication failed");
}

TEST(Sealer, ConcurrentUse) {
  auto s = mustSealer(keyOf(32));
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  // One slot per thread, sized before any thread starts, so the counters need no lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the sealer and the counters are
    // shared by reference and outlive the threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each text is unique to its thread and round, so data mixed up between concurrent calls
        // would show as a mismatch.
        const std::string plain = "thread " + std::to_string(t) + " item " + std::to_string(i);
        auto blob = s->Seal(plain);
        if (!blob || s->Open(*blob).value_or("") != plain) ++failures[static_cast<size_t>(t)];
      }
    });
  }
  // The counters are read only after all threads have been joined.
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace wendrel::store
