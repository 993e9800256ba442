#pragma once
// Little-endian fields of binary files. The readers check bounds and raise a
// Failure when the field is not wholly inside the data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace korvo::base {

std::uint8_t read_u8(std::string_view data, std::size_t offset);
std::uint16_t read_u16(std::string_view data, std::size_t offset);
std::int32_t read_i32(std::string_view data, std::size_t offset);
std::uint32_t read_u32_full(std::string_view data, std::size_t offset);
std::string write_u16(std::uint16_t value);
std::string write_i32(std::int32_t value);
std::string write_u32_full(std::uint32_t value);
void append_u16(std::string& out, std::uint16_t value);
void append_i32(std::string& out, std::int32_t value);
void append_u32(std::string& out, std::uint32_t value);
std::string pad_name(std::string_view text, std::size_t n);
std::string fixed_string(std::string_view data, std::size_t offset, std::size_t n);
// Unchecked little-endian fields, for tables whose whole range was checked
// against the data first (the hot loops of the archive and string readers).
inline std::uint16_t u16_at(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline std::uint32_t u32_at(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
// True when [offset, offset + length) lies inside a buffer of `size` bytes.
inline bool in_bounds(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

}  // namespace korvo::base
