// BLAKE3 against the reference program, Debian's b3sum, over inputs around every block and chunk
// boundary and a corpus of files. b3sum runs through the shell, so these tests are built where
// the shell and b3sum are (not for Windows, where the published vectors of blake3_test.cpp and
// the agreement of every instruction set with them are the check).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/blake3.h"
#include "base/hex.h"
#include "platform/testing/temp_folder.h"

namespace corvane {
namespace {

std::string hex_of(const Blake3Digest& d) {
  return to_hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Every instruction set this processor can run, the portable code first.
std::vector<Blake3Backend> runnable_backends() {
  std::vector<Blake3Backend> backends;
  for (auto b : {Blake3Backend::Portable, Blake3Backend::Sse41, Blake3Backend::Avx2, Blake3Backend::Avx512}) {
    if (blake3_backend_supported(b)) backends.push_back(b);
  }
  return backends;
}

// Runs Debian's b3sum on a file and returns its hex digest; `key` switches to --keyed.
std::string b3sum_of(const std::filesystem::path& file, const std::string* key) {
  const auto out = file.string() + ".b3";
  std::string cmd;
  if (key) {
    const auto key_file = file.string() + ".key";
    std::ofstream(key_file, std::ios::binary) << *key;
    cmd = "b3sum --no-names --keyed '" + file.string() + "' < '" + key_file + "' > '" + out + "'";
  } else {
    cmd = "b3sum --no-names '" + file.string() + "' > '" + out + "'";
  }
  if (std::system(cmd.c_str()) != 0) return "b3sum failed: " + cmd;
  std::ifstream in(out);
  std::string digest;
  in >> digest;
  return digest;
}

// Runs b3sum once over many files and returns one digest per file, in order.
std::vector<std::string> b3sum_of_all(const std::vector<std::filesystem::path>& files,
                                      const std::string* key) {
  const auto out = files.front().parent_path() / "digests.b3";
  std::string cmd = "b3sum --no-names";
  if (key) cmd += " --keyed";
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  if (key) {
    const auto key_file = files.front().parent_path() / "key";
    std::ofstream(key_file, std::ios::binary) << *key;
    cmd += " < '" + key_file.string() + "'";
  }
  cmd += " > '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {"b3sum failed: " + cmd};
  std::ifstream in(out);
  std::vector<std::string> digests;
  for (std::string d; in >> d;) digests.push_back(d);
  return digests;
}

// Lengths on both sides of every block boundary of a chunk and of chunk counts around the
// subtree sizes the hasher uses (powers of two up to and past its largest subtree).
std::vector<std::size_t> boundary_lengths() {
  std::vector<std::size_t> lengths;
  for (std::size_t block = 0; block <= 16; ++block) {
    for (std::size_t len : {64 * block - 1, 64 * block, 64 * block + 1}) {
      if (len <= 1024 + 1 && len != static_cast<std::size_t>(-1)) lengths.push_back(len);
    }
  }
  for (std::size_t chunks : {2u,  3u,  4u,  5u,   7u,   8u,   9u,   15u,  16u,  17u,  31u,  32u,  33u,
                             63u, 64u, 65u, 127u, 128u, 129u, 255u, 256u, 257u, 511u, 512u, 513u, 1025u}) {
    for (std::size_t extra : {0u, 1u, 63u, 64u, 65u}) lengths.push_back(chunks * 1024 + extra);
    lengths.push_back(chunks * 1024 - 1);
  }
  return lengths;
}

// Hashes `input` as stretches that start at each of `cuts` (ascending, the first 0), the pieces
// of all stretches hashed on up to four threads, last piece first, before the hasher takes them.
// With `ends` later, the stretches are planned over a buffer that holds other bytes and the input
// is written into it only after that, as when a stretch is planned before its bytes are encrypted.
// With `plain_from`, the bytes from there on are not stretched but given to the hasher as plain
// updates of growing sizes after the stretches, so that they start wherever the stretches ended.
std::string hash_in_stretches(Blake3Hasher hasher, std::span<const std::uint8_t> input,
                              const std::vector<std::size_t>& cuts, std::size_t piece_bytes,
                              Blake3Stretch::Ends ends = Blake3Stretch::Ends::now,
                              std::size_t plain_from = SIZE_MAX) {
  const std::span<const std::uint8_t> plain_rest = input.subspan(std::min(plain_from, input.size()));
  input = input.first(input.size() - plain_rest.size());
  std::vector<std::uint8_t> written_later(ends == Blake3Stretch::Ends::later ? input.size() : 0, 0xA5);
  const std::span<const std::uint8_t> planned = ends == Blake3Stretch::Ends::later ? written_later : input;
  std::vector<Blake3Stretch> stretches;
  for (std::size_t i = 0; i < cuts.size() && cuts[i] <= input.size(); ++i) {
    const std::size_t end = i + 1 < cuts.size() ? std::min(cuts[i + 1], input.size()) : input.size();
    stretches.emplace_back(hasher, planned.subspan(cuts[i], end - cuts[i]), cuts[i], piece_bytes, ends);
  }
  if (ends == Blake3Stretch::Ends::later) std::copy(input.begin(), input.end(), written_later.begin());
  std::vector<std::pair<Blake3Stretch*, std::size_t>> work;
  for (auto& stretch : stretches) {
    for (std::size_t p = 0; p < stretch.piece_count(); ++p) work.emplace_back(&stretch, p);
  }
  std::reverse(work.begin(), work.end());
  const std::size_t thread_count = std::min<std::size_t>(4, work.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < thread_count; ++t) {
    threads.emplace_back([&work, t, thread_count] {
      for (std::size_t w = t; w < work.size(); w += thread_count) work[w].first->hash_piece(work[w].second);
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& stretch : stretches) {
    // Not taken while its ends are still to be copied.
    if (ends == Blake3Stretch::Ends::later && hasher.update(stretch))
      return "stretch at " + std::to_string(stretch.offset()) + " taken before its ends";
    stretch.take_ends();
    if (!hasher.update(stretch)) return "stretch at " + std::to_string(stretch.offset()) + " refused";
  }
  for (std::size_t off = 0, step = 1000; off < plain_rest.size(); off += step, step *= 3) {
    hasher.update(plain_rest.subspan(off, std::min(step, plain_rest.size() - off)));
  }
  return hasher.finalize_hex();
}

TEST(Blake3Test, EveryBackendAgreesWithB3sumAroundBlockAndChunkBoundaries) {
  const platform::testing::TempFolder folder;
  const std::string key = "fedcba9876543210FEDCBA9876543210";
  const auto key_span =
      std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(key.data()), 32);
  const auto lengths = boundary_lengths();
  std::vector<std::vector<std::uint8_t>> inputs;
  std::vector<std::filesystem::path> files;
  std::uint32_t seed = 777;
  for (const std::size_t len : lengths) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
    files.push_back(folder.path() / ("input_" + std::to_string(len)));
    std::ofstream(files.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(len));
    inputs.push_back(std::move(data));
  }
  const auto plain = b3sum_of_all(files, nullptr);
  const auto keyed = b3sum_of_all(files, &key);
  ASSERT_EQ(plain.size(), lengths.size()) << plain.front();
  ASSERT_EQ(keyed.size(), lengths.size()) << keyed.front();

  for (const auto backend : runnable_backends()) {
    SCOPED_TRACE(blake3_backend_name(backend));
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      SCOPED_TRACE(lengths[i]);
      const std::span<const std::uint8_t> input(inputs[i]);
      Blake3Hasher once(backend);
      once.update(input);
      EXPECT_EQ(once.finalize_hex(), plain[i]);
      // Pieces that start off a chunk boundary and then run whole subtrees.
      Blake3Hasher keyed_pieces = Blake3Hasher::keyed(key_span, backend);
      for (std::size_t off = 0, step = 1000; off < input.size(); off += step, step *= 3) {
        keyed_pieces.update(input.subspan(off, std::min(step, input.size() - off)));
      }
      EXPECT_EQ(keyed_pieces.finalize_hex(), keyed[i]);
      // Hashed on threads in stretches: cut off chunk boundaries, at them (4096 to 8192: a stretch
      // of whole chunks with more after it), and every 64 KiB + 16 bytes (as encrypted parts with
      // their tags follow one another), in pieces of 1, 4 and 64 KiB; keyed in one stretch, in
      // pieces up to 1 MiB (larger than the hasher's own subtrees).
      std::vector<std::size_t> cuts = {0, 1, 1023, 1024, 3000, 4096, 8192};
      for (std::size_t at = 4096 + 65552; at < input.size(); at += 65552) cuts.push_back(at);
      for (const std::size_t piece_bytes : {1024u, 4096u, 65536u}) {
        SCOPED_TRACE(piece_bytes);
        EXPECT_EQ(hash_in_stretches(Blake3Hasher(backend), input, cuts, piece_bytes), plain[i]);
        EXPECT_EQ(
            hash_in_stretches(Blake3Hasher(backend), input, cuts, piece_bytes, Blake3Stretch::Ends::later),
            plain[i]);
        EXPECT_EQ(hash_in_stretches(Blake3Hasher::keyed(key_span, backend), input, {0}, piece_bytes * 16),
                  keyed[i]);
        // Plain updates after stretches that end off and on a chunk boundary, and past the first
        // 512 chunks, so that the hasher's own chunk window no longer starts at its boundary.
        for (const std::size_t plain_from :
             {std::size_t{5000}, std::size_t{8192}, std::size_t{512 * 1024 + 100}}) {
          SCOPED_TRACE(plain_from);
          EXPECT_EQ(hash_in_stretches(Blake3Hasher(backend), input, cuts, piece_bytes,
                                      Blake3Stretch::Ends::now, plain_from),
                    plain[i]);
        }
      }
    }
  }
}

TEST(Blake3Test, AgreesWithB3sumOnCorpus) {
  // A folder of its own: concurrent runs of this suite (both build presets) must not share files.
  const platform::testing::TempFolder folder;
  const std::filesystem::path dir = folder.path();
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  std::uint32_t seed = 12345;
  for (std::size_t len : {0u, 1u, 64u, 1023u, 1024u, 1025u, 2047u, 2048u, 2049u, 5000u, 65536u, 65537u,
                          1000000u, 3u * 1024u * 1024u + 7u}) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
    const auto file = dir / ("input_" + std::to_string(len));
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(len));
    EXPECT_EQ(hex_of(blake3(data)), b3sum_of(file, nullptr));
    Blake3Hasher keyed = Blake3Hasher::keyed(
        std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(key.data()), 32));
    keyed.update(data);
    EXPECT_EQ(keyed.finalize_hex(), b3sum_of(file, &key));
  }
}

}  // namespace
}  // namespace corvane
