/*
 * Checks the BLAKE3 hasher against published digests and against itself. The vectors run on every
 * backend the processor supports, plain and keyed, in one update and in uneven pieces. The other
 * tests cover the choice of the default backend, hashing on after a finalize, and the conditions
 * under which a hasher takes a stretch that was hashed apart from it. These last two compare with
 * the one-shot blake3() over the same bytes.
 */
#include "base/blake3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// 251 shares no factor with the 64-byte block or the 1024-byte chunk, so neighbouring blocks and
// chunks differ and mixing them up would change the digest.
std::vector<std::uint8_t> pattern_input(std::size_t len) {
  std::vector<std::uint8_t> data(len);
  for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  return data;
}

constexpr char kVectorKey[] = "whats the Elvish word for friend";

// The key is the 32 characters of the text. The array also holds a terminating zero, which the
// explicit length leaves out.
std::span<const std::uint8_t, 32> vector_key() {
  return std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(kVectorKey), 32);
}

// An input length with the digests expected for it, each as 64 lower-case hex digits.
struct Vector {
  std::size_t len;
  const char* hash;
  const char* keyed_hash;
};

// The published BLAKE3 test vectors (input byte i is i mod 251; key above), first 32 bytes.
const Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
     "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
     "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2",
     "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df191770"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
     "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969",
     "befc660aea2f1718884cd8deb9902811d332f4fc4a38cf7c7300d597a081bfc0"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995",
     "00df940cd36bb9fa7cbbc3556744e0dbc8191401afe70520ba292ee3ca80abbc"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833",
     "2c493e48e9b9bf31e0553a22b23503c0a3388f035cece68eb438d22fa1943e20"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff",
     "6ccf1c34753e7a044db80798ecd0782a8f76f33563accaddbfbb2e0ea4b2d024"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205",
     "3d6b6d21281d0ade5b2b016ae4034c5dec10ca7e475f90f76eac7138e9bc8f1d"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f",
     "9ac301e9e39e45e3250a7e3b3df701aa0fb6889fbd80eeecf28dbc6300fbc539"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a",
     "b42835e40e9d4a7f42ad8cc04f85a963a76e18198377ed84adddeaecacc6f3fc"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817",
     "ed9b1a922c046fdb3d423ae34e143b05ca1bf28b710432857bf738bcedbfa511"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63",
     "dc9637c8845a770b4cbf76b8daec0eebf7dc2eac11498517f08d44c8fc00d58a"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
     "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4",
     "9e9fc4eb7cf081ea7c47d1807790ed211bfec56aa25bb7037784c13c4b707b0d"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47",
     "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a419"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
     "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7"},
};

// Every instruction set this processor can run, the portable code first.
std::vector<Blake3Backend> runnable_backends() {
  std::vector<Blake3Backend> backends;
  // Keep this order from narrowest to widest: the test of the default backend takes the last entry
  // as the widest.
  for (auto b : {Blake3Backend::Portable, Blake3Backend::Sse41, Blake3Backend::Avx2, Blake3Backend::Avx512}) {
    if (blake3_backend_supported(b)) backends.push_back(b);
  }
  return backends;
}

TEST(Blake3Test, MatchesPublishedVectorsOneShotAndIncremental) {
  for (const auto backend : runnable_backends()) {
    SCOPED_TRACE(blake3_backend_name(backend));
    for (const auto& v : kVectors) {
      SCOPED_TRACE(v.len);
      const auto input = pattern_input(v.len);
      Blake3Hasher plain_once(backend);
      plain_once.update(input);
      EXPECT_EQ(plain_once.finalize_hex(), v.hash);
      Blake3Hasher keyed = Blake3Hasher::keyed(vector_key(), backend);
      keyed.update(input);
      EXPECT_EQ(keyed.finalize_hex(), v.keyed_hash);

      // Feeding the same bytes in uneven pieces gives the same digest.
      for (std::size_t step : {1u, 63u, 64u, 65u, 1000u, 1024u, 4097u, 16384u}) {
        Blake3Hasher plain(backend);
        Blake3Hasher keyed_inc = Blake3Hasher::keyed(vector_key(), backend);
        // Steps of 63, 64 and 65 end just before, on and just after a block boundary, 1024 ends on
        // chunk boundaries, and 4097 drifts one byte further off them with each piece. For the
        // empty input the loop does not run, so the digest must be right without any update.
        for (std::size_t off = 0; off < input.size(); off += step) {
          // The last piece is whatever remains: 1025 bytes in steps of 1000 give pieces of 1000
          // and 25.
          const auto piece = std::span(input).subspan(off, std::min(step, input.size() - off));
          plain.update(piece);
          keyed_inc.update(piece);
        }
        EXPECT_EQ(plain.finalize_hex(), v.hash) << "step " << step;
        EXPECT_EQ(keyed_inc.finalize_hex(), v.keyed_hash) << "step " << step;
      }
    }
  }
}

TEST(Blake3Test, TheDefaultIsTheWidestRunnableBackend) {
  // This holds only while runnable_backends() lists the backends in ascending width. The portable
  // code has to be supported on every processor, so that the list has at least one entry.
  EXPECT_EQ(blake3_best_backend(), runnable_backends().back());
  EXPECT_TRUE(blake3_backend_supported(Blake3Backend::Portable));
}

TEST(Blake3Test, FinalizeLeavesTheHasherUsable) {
  const auto input = pattern_input(3000);
  Blake3Hasher h;
  // 1500 bytes end inside the second chunk and inside a block, so finalize runs while both are
  // partly filled. Had it changed that state, the digest after the second half would differ.
  h.update(std::span(input).first(1500));
  (void)h.finalize();
  h.update(std::span(input).subspan(1500));
  EXPECT_EQ(h.finalize(), blake3(input));
}

// Each refused stretch breaks a single condition and meets the others, so a failure here points to
// the check that is missing. The hasher already holds 5000 bytes, which is four chunks and 904
// bytes, so the stretches start inside a chunk.
TEST(Blake3Test, AStretchIsTakenOnlyWhereTheInputEndsWithEveryPieceHashedAndTheSameKey) {
  const auto input = pattern_input(20000);
  const auto key = vector_key();
  Blake3Hasher hasher;
  hasher.update(std::span(input).first(5000));
  EXPECT_EQ(hasher.input_length(), 5000u);

  // Complete and with the right key, but it starts one byte after the hasher's input ends; taking
  // it would leave out byte 5000.
  Blake3Stretch wrong_offset(hasher, std::span(input).subspan(5001), 5001, 4096);
  for (std::size_t p = 0; p < wrong_offset.piece_count(); ++p) wrong_offset.hash_piece(p);
  EXPECT_FALSE(hasher.update(wrong_offset));

  // Right offset and all pieces hashed, but planned from a keyed hasher. BLAKE3 mixes the key into
  // its compressions, so these results cannot be joined to an unkeyed hash.
  Blake3Stretch other_key(Blake3Hasher::keyed(key), std::span(input).subspan(5000), 5000, 4096);
  for (std::size_t p = 0; p < other_key.piece_count(); ++p) other_key.hash_piece(p);
  EXPECT_FALSE(hasher.update(other_key));

  Blake3Stretch rest(hasher, std::span(input).subspan(5000), 5000, 4096);
  // With a single piece the loop below would hash nothing, and the case of one piece missing among
  // finished ones would not be tested.
  ASSERT_GT(rest.piece_count(), 1u);
  // Leaves out piece 0 on purpose. Hashing the later pieces first also shows that they do not
  // depend on it.
  for (std::size_t p = 1; p < rest.piece_count(); ++p) rest.hash_piece(p);
  EXPECT_FALSE(hasher.update(rest));
  EXPECT_EQ(hasher.input_length(), 5000u);  // nothing was taken

  // The refused stretch stays usable: once its missing piece is hashed, the same object is
  // accepted.
  rest.hash_piece(0);
  EXPECT_TRUE(hasher.update(rest));
  EXPECT_EQ(hasher.input_length(), 20000u);
  // Equality with the one-shot digest also shows that the three refusals left no trace in the
  // hasher.
  EXPECT_EQ(hasher.finalize(), blake3(input));
}

}  // namespace
}  // namespace corvane
