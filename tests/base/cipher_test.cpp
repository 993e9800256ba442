#include "base/cipher.h"

#include <gtest/gtest.h>

namespace korvo::base {
namespace {

std::string encipher(std::string_view plain) {
  // Enciphering is the same XOR: build the input by deciphering the plain text.
  std::string marked = std::string("\xff\xff", 2) + std::string(plain);
  std::string key_applied = decipher(marked);
  return std::string("\xff\xff", 2) + key_applied;
}

TEST(Xor, RecognisesTheMarker) {
  EXPECT_FALSE(is_enciphered(std::string("\xff\xff", 2)));
  EXPECT_TRUE(is_enciphered(std::string("\xff\xff\x01", 3)));
  EXPECT_FALSE(is_enciphered(std::string("\xff\x00\x01", 3)));
  EXPECT_FALSE(is_enciphered("IDS"));
}

TEST(Xor, DeciphersWithTheRepeatingKey) {
  EXPECT_EQ(decipher(std::string("\xff\xff\x88", 3)), std::string("\0", 1));
  std::string plain(130, 'A');
  std::string data = encipher(plain);
  ASSERT_EQ(data.size(), 132u);
  EXPECT_EQ(decipher(data), plain);
  // Output byte 64 uses key byte 0 again.
  EXPECT_EQ(static_cast<unsigned char>(data[2 + 64]), static_cast<unsigned char>('A' ^ 0x88));
  EXPECT_EQ(static_cast<unsigned char>(data[2 + 63]), static_cast<unsigned char>('A' ^ 0xca));
}

}  // namespace
}  // namespace korvo::base
