// FileMetadata from what stat reports (file_system.cpp, folder_handle.cpp).
#pragma once

#include <sys/stat.h>

#include <chrono>

#include "platform/file_system.h"

namespace corvane::platform::detail {

// S_ISLNK can match only when the mode comes from a call that does not follow links, such as
// lstat; stat reports the target's type. Devices, sockets and FIFOs become other.
inline FileType file_type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

inline FileMetadata metadata_of(const struct stat& st) {
  FileMetadata m;
  m.type = file_type_of(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  // Keeps the permission, setuid, setgid and sticky bits and drops the type bits: 0100644 becomes
  // 0644.
  m.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  m.owner_id = static_cast<std::uint32_t>(st.st_uid);
  m.modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return m;
}

}  // namespace corvane::platform::detail
