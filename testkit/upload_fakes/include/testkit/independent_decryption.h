// The independent check of an encrypted upload: the stored object is decrypted with python3-nacl
// (libsodium's Python binding) from its manifest and the wrapping key alone, apart from the
// uploader's own code, and Debian's b3sum hashes what comes out.
//
// Here the check runs at once. Windows has neither program, and wine gives a Linux program that a
// Windows program starts no process handle: there the upload's folder is left in
// CORVANE_HOST_CHECK_DIR/<name>, and `host_decryption_check` (beside this header's folder, run by
// the CTest test that corvane_host_check adds) checks it on the host after the test program.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::testkit {

struct UploadToDecrypt {
  std::string object;            // the stored object's bytes
  std::string manifest;          // the stored manifest's text
  std::string wrapping_key_hex;  // the key the gateway's upload settings named
  // The associated-data prefixes of the wrapped data key and of each part.
  std::string wrap_aad_prefix;
  std::string part_aad_prefix;
  std::string expected_content;
  std::string expected_plaintext_hash;  // BLAKE3, hexadecimal
};

// Empty when the object decrypts to the expected content and b3sum gives the expected hash (on
// Windows: once the folder is left for the host); otherwise what failed. `work` is a folder of
// the test's own; `name` names the check among the test program's others.
std::string check_upload_independently(const std::filesystem::path& work, const std::string& name,
                                       const UploadToDecrypt& upload);

}  // namespace corvane::testkit
