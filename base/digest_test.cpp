/*
 * Checks the two digest functions: the HMAC against published answers, spelled in hexadecimal by
 * HexEncode from base/id.h, and the comparison on its verdicts, not on its timing.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include "base/id.h"

namespace wendrel {
namespace {

TEST(Digest, HMACSHA256KnownAnswers) {
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(HexEncode(HMACSHA256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A shared prefix is not enough: the sizes, 3 and 4, must match first.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", ""));
}

}  // namespace
}  // namespace wendrel
