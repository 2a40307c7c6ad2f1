#include "platform/file_view.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "file_faults_check.h"
#include "platform/os_error.h"

namespace corvane::platform {

FileView& FileView::operator=(FileView&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void FileView::unmap() noexcept {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

Result<FileView> FileView::map(File& file) {
  if (!file.is_open()) return make_os_error(os_error::kInvalidHandle);
  if (auto e = detail::injected_file_fault(FileOp::read, file.path().string())) return *e;
  struct stat st {};
  if (::fstat(file.native_handle(), &st) != 0) return last_os_error();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return FileView();
  if (size > std::numeric_limits<std::size_t>::max()) return make_os_error(os_error::kNotEnoughMemory);
  // Populated at once: one call maps every page, where touching them one by one would take a
  // fault per page.
  void* at = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED | MAP_POPULATE,
                    file.native_handle(), 0);
  if (at == MAP_FAILED) return last_os_error();
  (void)::madvise(at, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  return FileView(static_cast<const std::uint8_t*>(at), static_cast<std::size_t>(size));
}

}  // namespace corvane::platform
