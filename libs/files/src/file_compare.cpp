/*
 * Tells whether two files hold the same bytes, comparing their sizes first and then their contents
 * chunk by chunk. False also stands for a file that cannot be inspected, opened or read, so it is
 * no proof of a difference.
 */
#include "files/file_compare.h"

#include <cstring>
#include <vector>

namespace corvane {
namespace {

constexpr std::size_t kCompareChunkBytes = 1024 * 1024;

}  // namespace

bool files_identical(const platform::Path& first, const platform::Path& second) {
  auto first_meta = platform::file_metadata(first);
  auto second_meta = platform::file_metadata(second);
  if (!first_meta.ok() || !second_meta.ok() || first_meta->size != second_meta->size) return false;

  auto first_file = platform::File::open(first, platform::OpenOptions::for_read());
  auto second_file = platform::File::open(second, platform::OpenOptions::for_read());
  if (!first_file.ok() || !second_file.ok()) return false;

  std::vector<char> first_buffer(kCompareChunkBytes);
  std::vector<char> second_buffer(kCompareChunkBytes);
  for (;;) {
    auto first_count = first_file->read_full(first_buffer);
    if (!first_count.ok()) return false;
    auto second_count = second_file->read_full(second_buffer);
    if (!second_count.ok()) return false;
    // The sizes matched earlier, so differing counts mean that a file changed its length in the
    // meantime.
    if (*first_count != *second_count) return false;
    // Both files ended together without a mismatch. Two empty files get here on the first pass.
    if (*first_count == 0) return true;
    if (std::memcmp(first_buffer.data(), second_buffer.data(), *first_count) != 0) return false;
  }
}

}  // namespace corvane
