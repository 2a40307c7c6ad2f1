#include "platform/version_resource.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "platform/file_read_at.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kTrailerMagic = "CVVERRES";
constexpr std::size_t kTrailerSize = 4 + kTrailerMagic.size();
constexpr std::u16string_view kVersionInfoKey = u"VS_VERSION_INFO";
// Largest resource the stand-in reads (the product's own reader stops at 1 MiB).
constexpr std::uint32_t kMaxResource = 16u * 1024 * 1024;

std::uint32_t read_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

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
  const std::size_t header = 6 + (kVersionInfoKey.size() + 1) * 2;
  return (header + 3) / 4 * 4;
}

struct Trailer {
  std::uint64_t file_size = 0;
  std::uint32_t length = 0;
};

// Reads exactly buffer.size() bytes at `offset` (fewer only at the end of the file).
Result<std::size_t> read_exact_at(File& file, std::uint64_t offset, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    CORVANE_TRY(auto got, read_at(file, offset + done, buffer.subspan(done)));
    if (got == 0) break;
    done += got;
  }
  return done;
}

Result<Trailer> read_trailer(File& file) {
  CORVANE_TRY(auto meta, file.metadata());
  Trailer trailer{meta.size, 0};
  if (meta.size < kTrailerSize) return trailer;
  std::array<char, kTrailerSize> tail{};
  CORVANE_TRY(auto got, read_exact_at(file, meta.size - kTrailerSize, tail));
  if (got != tail.size() || std::string_view(tail.data() + 4, kTrailerMagic.size()) != kTrailerMagic) {
    return trailer;
  }
  const std::uint32_t length = read_u32(tail.data());
  if (length == 0 || length > kMaxResource || length > meta.size - kTrailerSize) return trailer;
  trailer.length = length;
  return trailer;
}

}  // namespace

Result<std::uint32_t> file_version_info_size(const std::filesystem::path& path) {
  CORVANE_TRY(auto file, File::open(path, OpenOptions::for_read()));
  CORVANE_TRY(auto trailer, read_trailer(file));
  return trailer.length;
}

Status read_file_version_info(const std::filesystem::path& path, std::span<char> buffer) {
  CORVANE_TRY(auto file, File::open(path, OpenOptions::for_read()));
  CORVANE_TRY(auto trailer, read_trailer(file));
  // 1813: the resource type is not in the image file.
  if (trailer.length == 0) return make_os_error(1813);
  const std::uint64_t start = trailer.file_size - kTrailerSize - trailer.length;
  const std::size_t wanted = std::min<std::size_t>(buffer.size(), trailer.length);
  CORVANE_TRY(auto got, read_exact_at(file, start, buffer.first(wanted)));
  if (got != wanted) return make_os_error(os_error::kHandleEof);
  return {};
}

std::optional<std::span<const char>> query_version_root_block(std::span<const char> resource) {
  if (resource.size() < 6) return std::nullopt;
  const std::size_t length = std::min<std::size_t>(read_u16(resource.data()), resource.size());
  const std::size_t value_length = read_u16(resource.data() + 2);
  const std::size_t offset = value_offset();
  if (value_length == 0 || offset > length || value_length > length - offset) return std::nullopt;
  return resource.subspan(offset, value_length);
}

std::string make_version_resource(FixedVersion product, FixedVersion file, std::uint32_t signature) {
  std::string value;
  put_u32(value, signature);
  put_u32(value, 0x00010000);  // structure version 1.0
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
  block.resize(value_offset(), '\0');
  block += value;
  const auto total = static_cast<std::uint16_t>(block.size());
  block[0] = static_cast<char>(total & 0xff);
  block[1] = static_cast<char>(total >> 8);
  return block;
}

Status attach_version_resource(const std::filesystem::path& path, const std::string& resource) {
  std::string trailer = resource;
  put_u32(trailer, static_cast<std::uint32_t>(resource.size()));
  trailer += kTrailerMagic;
  return append_file(path, trailer);
}

}  // namespace corvane::platform
