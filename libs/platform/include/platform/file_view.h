// A read-only view of a whole open file in memory (Windows: CreateFileMappingW with PAGE_READONLY
// and MapViewOfFile with FILE_MAP_READ; here mmap with PROT_READ and MAP_SHARED). The pages come
// in as they are first read, so that threads reading parts of one view each take their own
// parts' page faults. The view keeps what the file held when it was made only as long
// as nobody writes to the file or shortens it; shortening it under the view makes a read of the
// lost pages fault, so views are for files that this process alone is reading. An empty file
// gives an empty view. Move-only; unmaps on destruction. Fault injection applies as for
// File::read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/result.h"
#include "platform/file_system.h"

namespace corvane::platform {

class FileView {
 public:
  FileView() = default;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  FileView(FileView&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  FileView& operator=(FileView&& other) noexcept {
    if (this != &other) {
      unmap();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~FileView() { unmap(); }

  // The whole of `file` (opened for reading) as it is now.
  static Result<FileView> map(File& file);

  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  FileView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void unmap() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace corvane::platform
