// Byte-for-byte comparison of two files.
#pragma once

#include "platform/file_system.h"

namespace corvane {

// True only when both files can be read and have the same length and the same bytes. Files of
// different lengths are never opened; the contents are compared in 1 MiB chunks and the
// comparison stops at the first difference. Any failure to read metadata, open or read gives
// false. Blocking.
bool files_identical(const platform::Path& first, const platform::Path& second);

}  // namespace corvane
