// The VS_VERSIONINFO block's layout, the same on every system.
#include <algorithm>
#include <string_view>

#include "platform/version_resource.h"

namespace corvane::platform {
namespace {

// The view's size is 15, without the terminating NUL that the stored key has, so the layout code
// adds it.
constexpr std::u16string_view kVersionInfoKey = u"VS_VERSION_INFO";

// The bytes go through unsigned char, since a negative char would set all the high bits: 0xBD 0x04
// reads as 0x04BD.
std::uint16_t read_u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    (static_cast<unsigned char>(p[1]) << 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// Offset of the value inside the VS_VERSIONINFO block.
std::size_t value_offset() {
  // Three 16-bit fields take 6 bytes and the key with its NUL 32. The sum of 38 is rounded up to a
  // multiple of 4, so the value starts at 40.
  const std::size_t header = 6 + (kVersionInfoKey.size() + 1) * 2;
  return (header + 3) / 4 * 4;
}

}  // namespace

std::optional<std::span<const char>> query_version_root_block(std::span<const char> resource) {
  if (resource.size() < 6) return std::nullopt;
  // Capped at the bytes at hand, so a block that claims more than it has is not read past its end.
  const std::size_t length = std::min<std::size_t>(read_u16(resource.data()), resource.size());
  const std::size_t value_length = read_u16(resource.data() + 2);
  const std::size_t offset = value_offset();
  // The offset is compared first, because length - offset would wrap around for a shorter block.
  if (value_length == 0 || offset > length || value_length > length - offset) return std::nullopt;
  return resource.subspan(offset, value_length);
}

std::string make_version_resource(FixedVersion product, FixedVersion file, std::uint32_t signature) {
  std::string value;
  put_u32(value, signature);
  put_u32(value, 0x00010000);  // structure version 1.0
  // The first number of each pair takes the high half: 2.5 becomes 0x00020005.
  put_u32(value, (std::uint32_t{file.major} << 16) | file.minor);
  put_u32(value, (std::uint32_t{file.build} << 16) | file.revision);
  put_u32(value, (std::uint32_t{product.major} << 16) | product.minor);
  put_u32(value, (std::uint32_t{product.build} << 16) | product.revision);
  for (int i = 0; i < 7; ++i) put_u32(value, 0);  // flags mask, flags, OS, type, subtype, date
  std::string block;
  put_u16(block, 0);  // wLength, filled below
  put_u16(block, static_cast<std::uint16_t>(value.size()));
  put_u16(block, 0);  // binary value
  for (char16_t c : kVersionInfoKey) put_u16(block, static_cast<std::uint16_t>(c));
  put_u16(block, 0);
  // Pads from 38 to 40 bytes, where query_version_root_block expects the value.
  block.resize(value_offset(), '\0');
  block += value;
  // The 40 bytes so far and 13 values of 4 bytes make 92, which now replaces the 0 written first.
  const auto total = static_cast<std::uint16_t>(block.size());
  block[0] = static_cast<char>(total & 0xff);
  block[1] = static_cast<char>(total >> 8);
  return block;
}

}  // namespace corvane::platform
