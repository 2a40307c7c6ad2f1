// Streams beyond libFuzzer's input size for the fuzz targets of the loopback servers: in the bytes
// a target sends, a run of at least kFuzzRunStretchFrom equal bytes stands for a run of 4^n bytes
// (n: the run's length; 8 bytes stand for 64 KiB, 12 for 16 MiB), up to 64 MiB in all. One of
// libFuzzer's own mutations inserts such runs anywhere, so any input the fuzzer holds, with a run
// dropped into a chunk line or a trailer section that a reader keeps whole, becomes one that never
// ends; the target's memory limit (kFuzzStreamFlags) then makes the reader's growth a
// finding. (Runs stay short while libFuzzer's length control keeps inputs small: hence 4^n.)
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/loopback_stream.h"

namespace corvane::testkit {

inline constexpr std::size_t kFuzzRunStretchFrom = 8;
inline constexpr std::uint64_t kFuzzStreamMostBytes = 64u * 1024 * 1024;
// The flags a streaming target sets for itself (LLVMFuzzerInitialize, default_fuzzer_flags):
// what any one allocation may take, in MiB (above what the servers under test hold for a
// connection, their body limits being a few KiB there and their buffers a few hundred, far below
// the 64 MiB a stream can carry); and inputs free to grow from the start, as a run needs room that
// libFuzzer's length control would give only slowly.
inline constexpr const char* kFuzzStreamFlags[] = {"-malloc_limit_mb=16", "-len_control=0"};

// `literal` sent as it is, then `bytes` with their long runs stretched.
inline std::vector<StreamPiece> stretch_runs(std::string_view literal, std::string_view bytes) {
  std::vector<StreamPiece> pieces;
  std::uint64_t total = 0;
  std::string plain(literal);
  auto flush = [&] {
    if (plain.empty()) return;
    total += plain.size();
    pieces.push_back({plain, plain.size()});
    plain.clear();
  };
  std::size_t at = 0;
  while (at < bytes.size() && total + plain.size() < kFuzzStreamMostBytes) {
    std::size_t run = 1;
    while (at + run < bytes.size() && bytes[at + run] == bytes[at]) ++run;
    if (run < kFuzzRunStretchFrom) {
      plain.append(bytes.substr(at, run));
    } else {
      flush();
      const std::uint64_t stretched = run >= 31 ? kFuzzStreamMostBytes : std::uint64_t{1} << (2 * run);
      const std::uint64_t length = std::min(stretched, kFuzzStreamMostBytes - total);
      pieces.push_back({std::string(1, bytes[at]), length});
      total += length;
    }
    at += run;
  }
  flush();
  return pieces;
}

// For LLVMFuzzerInitialize: puts kFuzzStreamFlags first among the fuzzer's flags, so that one given
// on the command line still wins (the last of a flag counts).
inline void default_fuzzer_flags(int* argc, char*** argv) {
  static std::vector<char*> arguments;
  static std::vector<std::string> kept(std::begin(kFuzzStreamFlags), std::end(kFuzzStreamFlags));
  arguments.assign(*argv, *argv + *argc);
  const auto at = arguments.begin() + (arguments.empty() ? 0 : 1);
  std::vector<char*> flags;
  for (std::string& flag : kept) flags.push_back(flag.data());
  arguments.insert(at, flags.begin(), flags.end());
  arguments.push_back(nullptr);
  *argc = static_cast<int>(arguments.size() - 1);
  *argv = arguments.data();
}

}  // namespace corvane::testkit
