#include "platform/file_view.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "file_faults_check.h"
#include "platform/os_error.h"

namespace corvane::platform {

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
  // Not populated here: MAP_POPULATE would map every page on this one thread (about 0.08 s per
  // GiB of page-cached file), where threads hashing parts of the view fault theirs in at once.
  void* at = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, file.native_handle(), 0);
  if (at == MAP_FAILED) return last_os_error();
  return FileView(static_cast<const std::uint8_t*>(at), static_cast<std::size_t>(size));
}

}  // namespace corvane::platform
