// Reading and writing little-endian fields.

#include "base/binary_fields.h"

#include <algorithm>

#include "base/text.h"

namespace korvo::base {

namespace {

// Converts integers and fixed-width text to and from little-endian bytes held in strings, whatever
// the host's byte order. The readers run check_field before they touch the data through byte_at,
// which checks nothing itself. Signed 32-bit values pass through the unsigned routines, and the
// write functions wrap the append ones, which add to the caller's buffer.
void check_field(std::string_view data, std::size_t offset, std::size_t length) {
  if (!in_bounds(data.size(), offset, length))
    failf("a %zu-byte field at offset %zu lies outside the %zu bytes of data", length, offset, data.size());
}

// Without the unsigned cast, a byte of 0x80 or more could be sign-extended and spoil the OR in the
// wider readers.
std::uint8_t byte_at(std::string_view data, std::size_t i) { return static_cast<std::uint8_t>(data[i]); }

}  // namespace

std::uint8_t read_u8(std::string_view data, std::size_t offset) {
  check_field(data, offset, 1);
  return byte_at(data, offset);
}

std::uint16_t read_u16(std::string_view data, std::size_t offset) {
  check_field(data, offset, 2);
  return static_cast<std::uint16_t>(byte_at(data, offset) | (byte_at(data, offset + 1) << 8));
}

std::uint32_t read_u32_full(std::string_view data, std::size_t offset) {
  check_field(data, offset, 4);
  // Each byte is widened before its shift, so a high top byte never lands in an int's sign bit.
  // Bytes 78 56 34 12 give 0x12345678.
  return static_cast<std::uint32_t>(byte_at(data, offset)) | (static_cast<std::uint32_t>(byte_at(data, offset + 1)) << 8) |
         (static_cast<std::uint32_t>(byte_at(data, offset + 2)) << 16) |
         (static_cast<std::uint32_t>(byte_at(data, offset + 3)) << 24);
}

std::int32_t read_i32(std::string_view data, std::size_t offset) {
  return static_cast<std::int32_t>(read_u32_full(data, offset));
}

void append_u16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void append_i32(std::string& out, std::int32_t value) { append_u32(out, static_cast<std::uint32_t>(value)); }

std::string write_u16(std::uint16_t value) {
  std::string out;
  append_u16(out, value);
  return out;
}

std::string write_i32(std::int32_t value) {
  std::string out;
  append_i32(out, value);
  return out;
}

std::string write_u32_full(std::uint32_t value) {
  std::string out;
  append_u32(out, value);
  return out;
}

// Gives exactly n bytes: "ABC" with n = 8 gains five NULs, while text of n bytes or more is cut
// and has no terminator.
std::string pad_name(std::string_view text, std::size_t n) {
  std::string out(text.substr(0, std::min(text.size(), n)));
  out.resize(n, '\0');
  return out;
}

// All n bytes must be in bounds even when a NUL ends the text sooner.
std::string fixed_string(std::string_view data, std::size_t offset, std::size_t n) {
  check_field(data, offset, n);
  std::string_view field = data.substr(offset, n);
  std::size_t nul = field.find('\0');
  if (nul != std::string_view::npos) field = field.substr(0, nul);
  return std::string(field);
}

}  // namespace korvo::base
