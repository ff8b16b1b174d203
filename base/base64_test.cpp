/*
 * Checks the base64 encoder and decoder against each other and against fixed texts. Pseudo-random
 * strings go out and back through both functions. One table then pins exact decodings with line
 * breaks in awkward places, and another pins the offset reported for malformed input.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace wendrel {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 200; ++len) {
    std::string data(len, '\0');
    for (char& c : data) c = static_cast<char>(rng() & 0xFF);
    const std::string text = EncodeStdBase64(data);
    // Each started group of three bytes takes four characters: a length of 4 gives (4 + 2) / 3 * 4
    // = 8.
    ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
    auto back = DecodeStdBase64(text);
    ASSERT_TRUE(back.has_value()) << len << ": " << back.error().message();
    EXPECT_EQ(*back, data) << len;
  }
}

TEST(Base64, KnownTextsAndLineBreaks) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy", "foobar"},  // a break between quanta
      {"Zm\n9vYmFy", "foobar"},    // a break inside a quantum
      {"Zm9vYg=\n=", "foob"},      // a break inside the padding
      {"Zm9vYg==\r\n", "foob"},    // breaks after the padding
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeStdBase64(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Four bytes leave one over after the first group, so the last quantum carries two padding
  // signs.
  EXPECT_EQ(EncodeStdBase64("foob"), "Zm9vYg==");
}

// A stray byte is reported at its own offset, not at its quantum's: "Zm9vYmF*" gives 7 although
// that quantum starts at 4. An unpadded tail has no stray byte, so "Zm9vY" gives the quantum's
// start, 4.
TEST(Base64, RefusalsNameTheOffendingByte) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zm9v*mFy", "illegal base64 data at input byte 4"},
      {"Zm9vYmF*", "illegal base64 data at input byte 7"},
      {"Zm9vYmFyZm9vYmFy-", "illegal base64 data at input byte 16"},
      {"Zm9vY", "illegal base64 data at input byte 4"},       // unpadded tail
      {"Zm9vYg=", "illegal base64 data at input byte 6"},     // half the padding
      {"Zm9vY===", "illegal base64 data at input byte 5"},    // padding after one character
      {"Zg==Zg==", "illegal base64 data at input byte 4"},    // text after the padding
      {"Zm9v YmFy", "illegal base64 data at input byte 4"},   // spaces are not skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeStdBase64(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace wendrel
