// Little-endian fields and fixed-length texts.

#include "base/binary_fields.h"
#include "base/failure.h"

#include <gtest/gtest.h>

namespace korvo::base {
namespace {

TEST(UtilFields, LittleEndianAndFixedText) {
  // The fields lie back to back: u16 in bytes 0-1, i32 in 2-5, u32 in 6-9, ten bytes in all. Byte
  // 9 is therefore the highest byte of 0x80000001, which is 0x80.
  std::string data = write_u16(0xBEEF) + write_i32(-1) + write_u32_full(0x80000001u);
  EXPECT_EQ(read_u16(data, 0), 0xBEEF);
  EXPECT_EQ(read_i32(data, 2), -1);
  EXPECT_EQ(read_u32_full(data, 6), 0x80000001u);
  EXPECT_EQ(read_u8(data, 9), 0x80);
  EXPECT_THROW(read_u16(data, 9), Failure);
  // Adding the field's four bytes to this offset wraps round to 2, so a plain offset + 4 <= size
  // check would let it pass.
  EXPECT_THROW(read_i32(data, SIZE_MAX - 1), Failure);
  EXPECT_EQ(pad_name("ABCDEFGHIJ", 8), "ABCDEFGH");
  EXPECT_EQ(pad_name("AB", 4), std::string("AB\0\0", 4));
  EXPECT_EQ(fixed_string(std::string("AB\0CD", 5), 0, 5), "AB");
  EXPECT_EQ(fixed_string("ABCD", 1, 2), "BC");
  EXPECT_THROW(fixed_string("ABCD", 3, 2), Failure);
}

}  // namespace
}  // namespace korvo::base
