#pragma once
// Text resources the games store enciphered with a repeating 64-byte key.

#include <string>
#include <string_view>

namespace korvo::base {

bool is_enciphered(std::string_view data);
std::string decipher(std::string_view data);

}  // namespace korvo::base
