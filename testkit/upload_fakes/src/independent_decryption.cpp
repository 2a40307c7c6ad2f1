/*
 * Writes an upload's object, manifest and key to a folder and has outside programs verify them.
 * Elsewhere than on Windows it runs the embedded Python script, compares the plaintext with the
 * expected content and then compares its b3sum digest. On Windows it only leaves the inputs, the
 * script and the expected results in the folder for a later check. An empty string means success
 * throughout, and the first failure ends the check.
 */
#include "testkit/independent_decryption.h"

#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace corvane::testkit {
namespace {

// Unwraps the data key with the wrapping key, then opens each part with the nonce from the
// manifest and the associated data rebuilt from its fields; writes plain.bin.
constexpr char kDecryptScript[] = R"PY(
import json, sys
import nacl.bindings as b
folder, wrap_prefix, part_prefix = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
m = json.load(open(folder + "/manifest.json", encoding="utf-8"))
wrapping_key = bytes.fromhex(open(folder + "/wrapping_key.hex").read().strip())
w = m["key_material"]["wrapped_data_key"]
data_key = b.crypto_aead_xchacha20poly1305_ietf_decrypt(
    bytes.fromhex(w["ciphertext_hex"]), wrap_prefix + m["file_id"].encode(), bytes.fromhex(w["nonce_hex"]), wrapping_key)
blob = open(folder + "/object.bin", "rb").read()
offset = 0
with open(folder + "/plain.bin", "wb") as out:
    for p in m["parts"]:
        ct = blob[offset:offset + p["ciphertext_len"]]
        offset += p["ciphertext_len"]
        aad = part_prefix + "{}:{}:{}:{}".format(m["file_id"], m["object_key"], p["part_number"], p["plaintext_len"]).encode()
        out.write(b.crypto_aead_xchacha20poly1305_ietf_decrypt(ct, aad, bytes.fromhex(p["nonce_hex"]), data_key))
assert offset == len(blob)
)PY";

// Stops at the first file that cannot be written and leaves the earlier ones in place. The
// pointers need to be valid only during the call.
std::string write_files(const std::filesystem::path& folder,
                        std::initializer_list<std::pair<const char*, const std::string*>> files) {
  if (auto made = platform::create_dir_all(folder); !made)
    return "cannot create " + folder.string() + ": " + made.error().message();
  for (const auto& [name, bytes] : files) {
    if (auto written = platform::write_file(folder / name, *bytes); !written)
      return std::string("cannot write ") + name + ": " + written.error().message();
  }
  return {};
}

#ifndef _WIN32
// Inside single quotes the shell treats all else literally, so a single quote has to close the
// string, follow escaped, and open it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}
#endif

}  // namespace

std::string check_upload_independently(const std::filesystem::path& work, const std::string& name,
                                       const UploadToDecrypt& upload) {
  const std::string script = kDecryptScript;
  // One prefix per line, the wrapped key's first, in the order the script takes them as arguments.
  const std::string prefixes = upload.wrap_aad_prefix + "\n" + upload.part_aad_prefix + "\n";
#ifdef _WIN32
  (void)work;
  const auto host_dir = platform::get_env_non_blank("CORVANE_HOST_CHECK_DIR");
  if (!host_dir) return "CORVANE_HOST_CHECK_DIR names no folder for the independent check";
  // What an earlier run left under this name is removed before writing, so old results do not mix
  // with the new inputs.
  const auto folder = platform::utf8_path(*host_dir) / platform::utf8_path(name);
  (void)platform::remove_tree(folder);
  // An empty result here says only that the files were written, not that the object decrypts.
  return write_files(folder, {{"object.bin", &upload.object},
                              {"manifest.json", &upload.manifest},
                              {"wrapping_key.hex", &upload.wrapping_key_hex},
                              {"decrypt.py", &script},
                              {"aad_prefixes.txt", &prefixes},
                              {"expected.bin", &upload.expected_content},
                              {"expected_hash.txt", &upload.expected_plaintext_hash}});
#else
  const auto folder = work / platform::utf8_path(name);
  if (auto written = write_files(folder, {{"object.bin", &upload.object},
                                          {"manifest.json", &upload.manifest},
                                          {"wrapping_key.hex", &upload.wrapping_key_hex},
                                          {"decrypt.py", &script}});
      !written.empty())
    return written;
  // The arguments follow the script's sys.argv order: folder, wrap prefix, part prefix. Each is
  // quoted because the command goes through a shell.
  const std::string decrypt = "/usr/bin/python3 " + shell_quoted((folder / "decrypt.py").string()) + " " +
                              shell_quoted(folder.string()) + " " + shell_quoted(upload.wrap_aad_prefix) +
                              " " + shell_quoted(upload.part_aad_prefix);
  // A failed authentication, or object bytes left over after the last part, raises an exception in
  // the script and so gives a nonzero exit status.
  if (std::system(decrypt.c_str()) != 0) return "python3-nacl decryption failed (is python3-nacl installed?)";
  const auto plain = folder / "plain.bin";
  // The limit allows one byte more than expected, so that a longer plaintext is not cut down to a
  // match: for 10 expected bytes it is 11.
  if (platform::read_file_bounded(plain, upload.expected_content.size() + 1).value_or("") !=
      upload.expected_content)
    return "the decrypted content differs from the uploaded file";
  const auto digest_file = folder / "plain.b3";
  const std::string hash =
      "b3sum --no-names " + shell_quoted(plain.string()) + " > " + shell_quoted(digest_file.string());
  if (std::system(hash.c_str()) != 0) return "b3sum failed";
  // b3sum ends its output with a newline, which must go before the digest is compared.
  std::string digest = platform::read_file_bounded(digest_file, 4096).value_or("");
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  if (digest != upload.expected_plaintext_hash)
    return "b3sum gives " + digest + ", the upload recorded " + upload.expected_plaintext_hash;
  return {};
#endif
}

}  // namespace corvane::testkit
