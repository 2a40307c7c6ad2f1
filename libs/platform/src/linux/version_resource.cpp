/*
 * Stores a version resource at the very end of a file and reads it back. The layout is the
 * resource bytes, a four-byte length, then the magic text, so a reader starts from the file's end
 * and works backwards. Both read functions go through read_trailer, which reports length 0 when
 * there is no usable trailer.
 */
#include "platform/version_resource.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/file_read_at.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kTrailerMagic = "CVVERRES";
constexpr std::size_t kTrailerSize = 4 + kTrailerMagic.size();
// Largest resource the stand-in reads (the product's own reader stops at 1 MiB).
constexpr std::uint32_t kMaxResource = 16u * 1024 * 1024;

std::uint32_t read_u32(const char* p) {
  std::uint32_t v = 0;
  // Least significant byte first, the mirror of put_u32: bytes 10 01 00 00 (hex) give 0x110, which
  // is 272.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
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
    // A read of zero bytes means the end of the file; without this break the loop would never
    // finish.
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
  // The length must fit in front of the trailer, which keeps the start computed in
  // read_file_version_info from wrapping below zero.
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
  // For a 1000-byte file with a length of 100 the resource starts at 1000 - 12 - 100 = 888.
  const std::uint64_t start = trailer.file_size - kTrailerSize - trailer.length;
  // A shorter buffer receives only the leading part; in a longer one the rest stays untouched.
  const std::size_t wanted = std::min<std::size_t>(buffer.size(), trailer.length);
  CORVANE_TRY(auto got, read_exact_at(file, start, buffer.first(wanted)));
  if (got != wanted) return make_os_error(os_error::kHandleEof);
  return {};
}

// Appending again leaves the older resource in place, but readers then find the newest one.
Status attach_version_resource(const std::filesystem::path& path, const std::string& resource) {
  std::string trailer = resource;
  put_u32(trailer, static_cast<std::uint32_t>(resource.size()));
  trailer += kTrailerMagic;
  return append_file(path, trailer);
}

}  // namespace corvane::platform
