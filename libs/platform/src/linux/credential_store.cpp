/*
 * Keeps each generic credential in its own file under the user's profile. Writing packs target
 * name, user name and secret into one record, encrypts it with dpapi_protect and replaces the file
 * atomically; reading reverses these steps and compares the stored name with the requested one.
 * Reading and deleting both report a missing file as kNotFound.
 */
#include "platform/credential_store.h"

#include <sodium.h>

#include <cstdint>

#include "linux/object_namespace.h"
#include "platform/dpapi.h"
#include "platform/file_system.h"
#include "platform/machine.h"

namespace corvane::platform {
namespace {

constexpr std::uint64_t kMaxRecordBytes = 256 * 1024;

Path credentials_dir() {
  return user_profile_dir() / "AppData" / "Roaming" / "Microsoft" / "Credentials";
}

// Case is folded to agree with the case-insensitive comparison in read_generic_credential, so
// spellings that differ only in ASCII case share one file.
Path credential_path(std::string_view target_name) {
  return credentials_dir() / (object_namespace::component(target_name, /*fold_case=*/true) + ".cred");
}

// Before the first write the folder may be missing as well as the file, hence the two codes.
bool is_missing(const Error& error) {
  return error.is_os(os_error::kFileNotFound) || error.is_os(os_error::kPathNotFound);
}

// Writes the length as four bytes, lowest first, then the bytes themselves: "abc" becomes 03 00 00
// 00 61 62 63. Fields may thus hold any byte without escaping.
void put_field(std::string& out, std::string_view field) {
  const auto size = static_cast<std::uint32_t>(field.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  out.append(field);
}

// Takes one field off the front of `in`; false when fewer bytes remain than the prefix needs or
// announces.
bool take_field(std::string_view& in, std::string& field) {
  if (in.size() < 4) return false;
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i)
    size |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  if (in.size() < size) return false;
  field.assign(in.substr(0, size));
  in.remove_prefix(size);
  return true;
}

}  // namespace

Status write_generic_credential(const GenericCredential& credential) {
  if (credential.target_name.empty() || credential.secret.size() > kMaxCredentialSecretBytes) {
    return make_os_error(os_error::kInvalidParameter);
  }
  std::string record;
  put_field(record, credential.target_name);
  put_field(record, credential.user_name);
  put_field(record, credential.secret);
  auto blob = dpapi_protect(record);
  // Wiped before the result is checked, so the plain secret does not stay in this buffer when
  // encryption fails either.
  sodium_memzero(record.data(), record.size());
  if (!blob) return std::move(blob).error();

  const Path dir = credentials_dir();
  CORVANE_TRY_STATUS(create_dir_all(dir, 0700));
  // Also covers a folder that already existed with other permissions.
  CORVANE_TRY_STATUS(set_permissions(dir, 0700));
  AtomicWriteOptions options;
  options.mode = 0600;
  return replace_file_atomically(credential_path(credential.target_name), *blob, options);
}

Result<GenericCredential> read_generic_credential(std::string_view target_name) {
  if (target_name.empty()) return make_os_error(os_error::kInvalidParameter);
  auto blob = read_file_bounded(credential_path(target_name), kMaxRecordBytes);
  if (!blob) {
    if (is_missing(blob.error())) return make_os_error(os_error::kNotFound);
    return std::move(blob).error();
  }
  CORVANE_TRY(std::string record, dpapi_unprotect(*blob));
  std::string_view in(record);
  GenericCredential credential;
  // Fields must be taken in the order they were written, and bytes left over after the third make
  // the record invalid.
  const bool parsed = take_field(in, credential.target_name) && take_field(in, credential.user_name) &&
                      take_field(in, credential.secret) && in.empty();
  sodium_memzero(record.data(), record.size());
  if (!parsed) return make_os_error(os_error::kInvalidData);
  // The file was found by a name derived from the target, so the name stored inside has the last
  // word.
  if (!object_namespace::ascii_iequals(credential.target_name, target_name))
    return make_os_error(os_error::kNotFound);
  return credential;
}

Status delete_generic_credential(std::string_view target_name) {
  if (target_name.empty()) return make_os_error(os_error::kInvalidParameter);
  Status removed = remove_file(credential_path(target_name));
  if (!removed && is_missing(removed.error())) return make_os_error(os_error::kNotFound);
  return removed;
}

}  // namespace corvane::platform
