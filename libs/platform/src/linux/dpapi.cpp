/*
 * Encrypts and decrypts data with libsodium's secretbox under a random key kept in a file of the
 * user's profile. dpapi_protect creates the key on first use, while dpapi_unprotect only loads it.
 * A blob carries the key's id next to the nonce and ciphertext, so a different key can be told
 * from damaged data. Both functions initialise libsodium first and hold the key only for the call.
 */
#include "platform/dpapi.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_system.h"
#include "platform/machine.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kMagic = "CVDP";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeyIdBytes = 8;
// Magic at 0, version at 4, key id at 5, nonce at 13: 4 + 1 + 8 + 24 = 37 bytes before the MAC and
// ciphertext.
constexpr std::size_t kHeaderBytes = 4 + 1 + kKeyIdBytes + crypto_secretbox_NONCEBYTES;

Path key_path() {
  return user_profile_dir() / "AppData" / "Roaming" / "Microsoft" / "Protect" / "corvane-user.key";
}

// The key, wiped from memory when it goes.
struct UserKey {
  unsigned char bytes[crypto_secretbox_KEYBYTES];
  unsigned char id[kKeyIdBytes];
  UserKey() = default;
  // Not copyable, so no second object holds the key bytes.
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;
  ~UserKey() { sodium_memzero(bytes, sizeof(bytes)); }

  // The id is the first 8 bytes of the key's hash, which names the key in a blob without revealing
  // it. `bytes` must be filled first.
  void derive_id() {
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof(digest), bytes, sizeof(bytes), nullptr, 0);
    std::memcpy(id, digest, kKeyIdBytes);
  }
};

Status init_sodium() {
  // A repeated call returns 1, so only a negative value is a failure.
  if (sodium_init() < 0) return Error("libsodium initialisation failed");
  return {};
}

// Reads the user's key; false when it does not exist.
Result<bool> load_key(UserKey& key) {
  auto bytes = read_file_bounded(key_path(), crypto_secretbox_KEYBYTES);
  if (!bytes) {
    if (bytes.error().is_os(os_error::kFileNotFound) || bytes.error().is_os(os_error::kPathNotFound))
      return false;
    return std::move(bytes).error().context("user key");
  }
  // The read limit has already refused a longer file; this catches a shorter one.
  if (bytes->size() != crypto_secretbox_KEYBYTES) {
    sodium_memzero(bytes->data(), bytes->size());
    return make_os_error(os_error::kInvalidData).context("user key");
  }
  std::memcpy(key.bytes, bytes->data(), sizeof(key.bytes));
  sodium_memzero(bytes->data(), bytes->size());
  key.derive_id();
  return true;
}

// Loads the key or creates it. Two processes creating at once agree on one key: each writes a
// private temporary file and links it into place; the loser reads the winner's key.
Status load_or_create_key(UserKey& key) {
  CORVANE_TRY(bool found, load_key(key));
  if (found) return {};
  const Path path = key_path();
  CORVANE_TRY_STATUS(create_dir_all(path.parent_path(), 0700));
  CORVANE_TRY_STATUS(set_permissions(path.parent_path(), 0700));
  randombytes_buf(key.bytes, sizeof(key.bytes));
  // Clears what an earlier creation left behind if it ended before removing its temporary file.
  remove_stale_atomic_temps(path);
  const Path temp = path.parent_path() / atomic_temp_name(path);
  {
    CORVANE_TRY(File file, File::open(temp, OpenOptions::for_create_new(0600)));
    Status written =
        file.write_all(std::string_view(reinterpret_cast<const char*>(key.bytes), sizeof(key.bytes)));
    // Flushed before the link is made, so the final name does not appear ahead of the key's
    // content.
    if (written) written = file.flush();
    if (written) written = file.close();
    if (!written) {
      (void)remove_file(temp);
      return std::move(written).error().context("user key");
    }
  }
  // Unlike a rename, link fails with EEXIST when the key already exists. Replacing it would make
  // blobs encrypted under the first key unreadable.
  const int linked = ::link(temp.c_str(), path.c_str());
  // Saved at once, because remove_file may change errno.
  const int link_errno = errno;
  (void)remove_file(temp);
  if (linked != 0) {
    if (link_errno != EEXIST) return os_error_from_errno(link_errno).context("user key");
    // Overwrites the key generated above with the winner's, including its id.
    CORVANE_TRY(bool raced, load_key(key));
    if (!raced) return make_os_error(os_error::kFileNotFound).context("user key");
    return {};
  }
  key.derive_id();
  return {};
}

}  // namespace

Result<std::string> dpapi_protect(std::string_view data) {
  CORVANE_TRY_STATUS(init_sodium());
  UserKey key;
  CORVANE_TRY_STATUS(load_or_create_key(key));
  // Empty data is allowed and gives 37 + 16 = 53 bytes.
  std::string blob(kHeaderBytes + crypto_secretbox_MACBYTES + data.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  std::memcpy(out, kMagic.data(), kMagic.size());
  out[4] = kVersion;
  std::memcpy(out + 5, key.id, kKeyIdBytes);
  unsigned char* nonce = out + 5 + kKeyIdBytes;
  // A nonce must not repeat under one key, so each call draws a new one; equal data therefore
  // gives different blobs.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + kHeaderBytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                        nonce, key.bytes);
  return blob;
}

Result<std::string> dpapi_unprotect(std::string_view blob) {
  CORVANE_TRY_STATUS(init_sodium());
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  // The length test comes first: it makes reading in[4] valid and keeps the size subtraction below
  // from wrapping.
  if (blob.size() < kHeaderBytes + crypto_secretbox_MACBYTES || blob.substr(0, 4) != kMagic ||
      in[4] != kVersion) {
    return make_os_error(os_error::kInvalidData);
  }
  UserKey key;
  CORVANE_TRY(bool found, load_key(key));
  // A missing or different key gives kBadKeyState, whereas a malformed blob or a failed MAC check
  // gives kInvalidData.
  if (!found || std::memcmp(key.id, in + 5, kKeyIdBytes) != 0) return make_os_error(os_error::kBadKeyState);
  std::string data(blob.size() - kHeaderBytes - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(data.data()), in + kHeaderBytes,
                                 blob.size() - kHeaderBytes, in + 5 + kKeyIdBytes, key.bytes) != 0) {
    return make_os_error(os_error::kInvalidData);
  }
  return data;
}

}  // namespace corvane::platform
