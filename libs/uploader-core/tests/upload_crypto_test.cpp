/*
 * Tests key decoding, the cipher that wraps a data key and encrypts file parts, the keyed MAC and
 * the file fingerprint. Most expected values are recomputed here by a second route instead of
 * being stored: libsodium decrypts what the cipher produced, and BLAKE3 is fed field by field for
 * nonces and fingerprints. A change in field order, number encoding or associated data therefore
 * breaks a test. The label constants are shared with the library, so changing one moves the
 * expected values as well.
 */
#include "uploader/upload_crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "base/blake3.h"
#include "base/hex.h"
#include "uploader/crypto_labels.h"
#include "uploader/file_fingerprint.h"

namespace corvane::uploader {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  // EXPECT_ is used because ASSERT_ needs a function that returns void.
  auto raw = from_hex(hex);
  EXPECT_TRUE(raw);
  return {raw->begin(), raw->end()};
}

SecretKey32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  return SecretKey32(k);
}

TEST(UploadKeyTest, DecodesOnlySixtyFourHexDigits) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  // toupper() is undefined for negative values, which a plain char can hold, hence the detour
  // through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto a = decode_key_hex32(lower);
  auto b = decode_key_hex32(upper);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes(), b->bytes());
  EXPECT_EQ(a->bytes()[1], 0x11);

  // The first four have the wrong length: 62, 63, 65 and 66 characters. The next four have 64
  // characters but not all of them hex digits, so a length check alone would let them pass. The
  // last two are a full key behind "0x" and an empty string. All share one message.
  const std::string bad[] = {lower.substr(0, 62),
                             lower.substr(0, 63),
                             lower + "0",
                             lower + "00",
                             lower.substr(0, 63) + "g",
                             " " + lower.substr(1),
                             lower.substr(0, 63) + " ",
                             "0x" + lower.substr(2),
                             "0x" + lower,
                             ""};
  for (const auto& text : bad) {
    auto r = decode_key_hex32(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "invalid secret length: expected 32 bytes");
  }
}

TEST(UploadKeyTest, SecretKeyWipesItsSourceOnMove) {
  SecretKey32 a = key_of(7);
  SecretKey32 b = std::move(a);
  EXPECT_EQ(b.bytes()[0], 7);
  // Moving a plain byte array merely copies it, so the key would stay in the source unless the
  // move wipes it explicitly.
  for (auto byte : a.bytes()) EXPECT_EQ(byte, 0);  // NOLINT(bugprone-use-after-move)
}

TEST(UploadCipherTest, WrapsTheDataKeyRecoverablyUnderTheWrappingKey) {
  SecretKey32 data_key = key_of(0x5A);
  // Copied before the move below, which leaves data_key zeroed.
  const auto expected = data_key.bytes();
  const UploadCipher cipher("file-id", "docs/a.pdf", std::move(data_key));
  for (auto byte : data_key.bytes()) EXPECT_EQ(byte, 0);  // NOLINT(bugprone-use-after-move)
  const SecretKey32 wrapping = key_of(0x11);
  auto wrapped = cipher.wrap_data_key(wrapping);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->algorithm, "XChaCha20-Poly1305:data-key-wrap:v1");
  // Hex doubles the byte counts: a 24-byte nonce gives 48 digits, a 32-byte key plus 16-byte tag
  // gives 96, and a 16-byte seed gives 32.
  EXPECT_EQ(wrapped->nonce_hex.size(), 48u);
  EXPECT_EQ(wrapped->ciphertext_hex.size(), 96u);
  EXPECT_EQ(hex_lower(cipher.nonce_seed()).size(), 32u);

  const auto ct = bytes_of(wrapped->ciphertext_hex);
  const auto nonce = bytes_of(wrapped->nonce_hex);
  // Only the file id is bound to the wrapped key; the object key is not part of this associated
  // data.
  const std::string aad = std::string(kDataKeyWrapAadPrefix) + "file-id";
  std::array<std::uint8_t, 32> out{};
  unsigned long long out_len = 0;
  // Decryption returns 0 only if the tag verifies, so a mismatch in key, nonce, associated data or
  // ciphertext shows up here.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ct.data(), ct.size(),
                                                       reinterpret_cast<const unsigned char*>(aad.data()),
                                                       aad.size(), nonce.data(), wrapping.bytes().data()),
            0);
  EXPECT_EQ(out, expected);
  // A second wrap draws a new nonce.
  EXPECT_NE(cipher.wrap_data_key(wrapping)->nonce_hex, wrapped->nonce_hex);
}

TEST(UploadCipherTest, PartNoncesAndAssociatedData) {
  const UploadCipher cipher("F", "K", key_of(1));
  EXPECT_EQ(cipher.derive_part_nonce(1), cipher.derive_part_nonce(1));
  EXPECT_NE(cipher.derive_part_nonce(1), cipher.derive_part_nonce(2));
  // Both numbers are written in decimal, with colons between the fields.
  EXPECT_EQ(cipher.part_associated_data(12, 8388608), std::string(kPartAadPrefix) + "F:K:12:8388608");

  // The nonce is the head of BLAKE3(label, file id, object key, seed, part number big-endian).
  Blake3Hasher h;
  h.update(kPartNonceLabel);
  // File id "F" and object key "K" are hashed back to back without a separator.
  h.update("FK");
  h.update(cipher.nonce_seed());
  // Part 258 is 1 * 256 + 2, so its big-endian bytes are 0, 0, 1, 2. A part number below 256 would
  // have a single nonzero byte and show less about the order.
  const std::uint8_t number[4] = {0, 0, 1, 2};
  h.update(number);
  const auto digest = h.finalize();
  const auto nonce = cipher.derive_part_nonce(258);
  // The comparison runs over the nonce's length, so only the leading bytes of the longer digest
  // count.
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), digest.begin()));

  // Another context of the same file and key draws another seed.
  const UploadCipher other("F", "K", key_of(1));
  EXPECT_NE(other.nonce_seed(), cipher.nonce_seed());
  EXPECT_NE(other.derive_part_nonce(1), cipher.derive_part_nonce(1));
}

TEST(UploadCipherTest, EncryptsPartsThatDecryptWithTheirNonceAndAssociatedData) {
  const SecretKey32 key = key_of(9);
  // The cipher gets a copy, because the original key is needed for decrypting below.
  const UploadCipher cipher("file", "obj/key.bin", SecretKey32(key));
  // Lengths around the 64-byte cipher block and the 256 KiB slices the part is worked in.
  for (std::size_t len : {0u, 1u, 63u, 64u, 65u, 1000u, 70000u, 262143u, 262144u, 262145u, 600001u}) {
    std::vector<std::uint8_t> plain(len);
    for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    auto part = cipher.encrypt_part(3, plain);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->part_number, 3u);
    EXPECT_EQ(part->plaintext_len, len);
    EXPECT_EQ(part->ciphertext_len, len + 16);
    EXPECT_EQ(part->ciphertext.size(), len + 16);
    // The string view points into the digest returned by blake3(), which lives until the end of
    // this statement.
    EXPECT_EQ(part->plaintext_hash_hex,
              to_hex_lower(std::string_view(reinterpret_cast<const char*>(blake3(plain).data()), 32)));
    EXPECT_EQ(part->nonce_hex, hex_lower(cipher.derive_part_nonce(3)));

    const auto nonce = cipher.derive_part_nonce(3);
    // The length bound into the associated data is that of the plaintext, not of the ciphertext
    // with its 16 extra bytes.
    const std::string aad = cipher.part_associated_data(3, len);
    std::vector<std::uint8_t> back(len);
    unsigned long long back_len = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(back.data(), &back_len, nullptr,
                                                         part->ciphertext.data(), part->ciphertext.size(),
                                                         reinterpret_cast<const unsigned char*>(aad.data()),
                                                         aad.size(), nonce.data(), key.bytes().data()),
              0);
    EXPECT_EQ(back, plain);

    EXPECT_EQ(
        part->ciphertext_hash_hex,
        to_hex_lower(std::string_view(reinterpret_cast<const char*>(blake3(part->ciphertext).data()), 32)));

    // In place: the same ciphertext and values, no digests.
    std::vector<std::uint8_t> buffer(plain);
    // The caller must add room for the tag before sealing: the last 16 bytes of the buffer are not
    // plaintext. With 65 bytes of input the buffer is 81 long.
    buffer.resize(len + 16);
    auto in_place = cipher.seal_part_in_place(3, buffer);
    ASSERT_TRUE(in_place);
    EXPECT_EQ(buffer, part->ciphertext);
    EXPECT_EQ(in_place->nonce_hex, part->nonce_hex);
    EXPECT_EQ(in_place->ciphertext_len, len + 16);
    EXPECT_TRUE(in_place->ciphertext.empty());
    EXPECT_TRUE(in_place->plaintext_hash_hex.empty());
  }
}

TEST(KeyedMacTest, DependsOnKeyAndOnLabelAndDataJoined) {
  const SecretKey32 key = key_of(3);
  const std::string mac = keyed_mac_hex(key, "label:v1", "data");
  EXPECT_EQ(mac.size(), 64u);
  // Both calls hash the same bytes, "label:v1data", because nothing marks where the label ends.
  // Labels must therefore be chosen so that label and data cannot run into each other.
  EXPECT_EQ(keyed_mac_hex(key, "label:", "v1data"), mac);
  EXPECT_NE(keyed_mac_hex(key, "label:v1", "dataX"), mac);
  EXPECT_NE(keyed_mac_hex(key_of(4), "label:v1", "data"), mac);
}

class FingerprintTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& content) {
    const auto path = std::filesystem::path(::testing::TempDir()) / ("fp_" + name);
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Rebuilds the fingerprint from its definition: label, size as eight big-endian bytes, the first
  // 4096 bytes and, for longer content only, the last 4096.
  static std::string expected(const std::string& content) {
    Blake3Hasher h;
    h.update(kFileFingerprintLabel);
    std::uint8_t size[8];
    // The top byte comes first: i = 0 shifts by 56, i = 7 by 0. A size of 20000 is 0x4E20, so the
    // last two bytes are 4E and 20.
    for (int i = 0; i < 8; ++i)
      size[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(content.size()) >> (56 - 8 * i));
    h.update(std::span<const std::uint8_t>(size, 8));
    h.update(std::string_view(content).substr(0, 4096));
    // Head and tail may overlap. At 4097 bytes they share 4095 bytes, at 8191 just one, and shared
    // bytes are hashed twice.
    if (content.size() > 4096) h.update(std::string_view(content).substr(content.size() - 4096));
    return h.finalize_hex();
  }
};

TEST_F(FingerprintTest, HashesSizeHeadAndTail) {
  std::string big(20000, 'a');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  // 4096 is the longest content without a tail and 4097 the shortest with one.
  for (std::size_t len : {0u, 1u, 4096u, 4097u, 8191u, 20000u}) {
    const std::string content = big.substr(0, len);
    auto fp = file_fingerprint(write(std::to_string(len), content));
    ASSERT_TRUE(fp) << fp.error().message();
    EXPECT_EQ(*fp, expected(content)) << len;
  }
  // Only head and tail count: a change in the middle keeps the fingerprint, appending changes it.
  std::string changed = big;
  // The head ends before offset 4096 and the tail of 20000 bytes starts at 15904, so offset 10000
  // lies in neither.
  changed[10000] ^= 1;
  EXPECT_EQ(*file_fingerprint(write("mid", changed)), *file_fingerprint(write("orig", big)));
  EXPECT_NE(*file_fingerprint(write("longer", big + "x")), *file_fingerprint(write("orig", big)));
}

TEST_F(FingerprintTest, MissingFileReportsTheSystemError) {
  auto fp = file_fingerprint(std::filesystem::path(::testing::TempDir()) / "fp_does_not_exist");
  ASSERT_FALSE(fp);
  // Code 2 means "file not found" on both Windows and POSIX systems. The folder itself must exist,
  // since Windows reports a missing folder with another code.
  EXPECT_TRUE(fp.error().is_os(2));
  EXPECT_NE(fp.error().message().find("(os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace corvane::uploader
