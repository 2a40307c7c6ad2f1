// Version resources of program files (GetFileVersionInfoSizeW, GetFileVersionInfoW,
// VerQueryValueW with the root block "\").
//
// The resource is a VS_VERSIONINFO block: wLength, wValueLength and wType (16 bits each, little
// endian), the key "VS_VERSION_INFO" in UTF-16 with its NUL, padding to a 32-bit boundary, then
// the value, a VS_FIXEDFILEINFO of 52 bytes (signature 0xFEEF04BD, structure version, file
// version most and least significant double words, product version most and least significant
// double words, and seven more double words).
//
// Windows: the image's RT_VERSION resource. GetFileVersionInfoSizeW asks for more than the block
// (room the system keeps for itself); the block itself is at the start of what
// GetFileVersionInfoW copies. attach_version_resource() writes it with BeginUpdateResourceW /
// UpdateResourceW / EndUpdateResourceW (language neutral, replacing the version resources the
// image had), so the file must be a program image; a file that is none has no version resource
// and takes none.
//
// Stand-in: an image file carries its resource at its end, followed by the resource's length
// (32 bits, little endian) and the eight bytes "CVVERRES". attach_version_resource() writes that
// trailer (the resource compiler's part); an image without it has no version resource. Any file
// takes one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace corvane::platform {

inline constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
inline constexpr std::size_t kFixedFileInfoSize = 52;

// The size a buffer needs for the file's version resource (at least the block's length); 0 when
// the file has none (on Windows also when it is no program image). Errors: the file's.
Result<std::uint32_t> file_version_info_size(const std::filesystem::path& path);

// Copies the version resource into `buffer` (at most buffer.size() bytes of it).
Status read_file_version_info(const std::filesystem::path& path, std::span<char> buffer);

// The root block's value ("\"): the bytes of the fixed file information as the resource holds
// them, or nothing when the resource has no value or it does not lie inside the buffer. The
// caller checks its size and signature.
std::optional<std::span<const char>> query_version_root_block(std::span<const char> resource);

// Builds a version resource whose fixed file information carries these versions (major, minor,
// build, revision each), with the given signature.
struct FixedVersion {
  std::uint16_t major = 0, minor = 0, build = 0, revision = 0;
};
std::string make_version_resource(FixedVersion product, FixedVersion file,
                                  std::uint32_t signature = kFixedFileInfoSignature);

// Gives the image this version resource in place of the one it had (the stand-in appends a new
// trailer and keeps the old one hidden behind it).
Status attach_version_resource(const std::filesystem::path& path, const std::string& resource);

}  // namespace corvane::platform
