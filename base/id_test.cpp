/*
 * Checks the length and alphabet of IDs, the size of random buffers and the hexadecimal spelling.
 */
#include "base/id.h"

#include <gtest/gtest.h>

#include <set>

namespace wendrel {
namespace {

TEST(ID, NewIDIsThirtyTwoLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewID();
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_EQ(id->size(), 32u);
    for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    seen.insert(*id);
  }
  // 200 distinct entries mean no ID came twice; with 128 random bits a repeat by chance is
  // practically impossible.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ID, RandomBytes) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{32}, size_t{4096}}) {
    auto b = RandomBytes(n);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), n);
  }
  // 4 KiB of random bytes are never all zero (the buffer starts zeroed).
  auto big = RandomBytes(4096);
  ASSERT_TRUE(big);
  EXPECT_NE(big->find_first_not_of('\0'), std::string::npos);
}

TEST(ID, HexEncode) {
  EXPECT_EQ(HexEncode(""), "");
  // The length is given because the first byte is zero, which would end a C string.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

}  // namespace
}  // namespace wendrel
