/*
 * Stores registry keys as folders on disk, with a file named "key" in each that holds the key's
 * own name and its values as lines of text. A lookup splits the path and walk goes down one folder
 * per part; the resulting RegistryKey remembers the folder, and value calls read the key file
 * afresh. Writers take the hive's lock before they change anything, while plain reads take none. A
 * key exists if its key file does, whatever folders are there; the hive folders at the top are
 * exempt from that test.
 */
#include "platform/registry.h"

#include <algorithm>

#include "linux/object_namespace.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "registry_paths.h"

namespace corvane::platform {
namespace {

using detail::check_value_name;
using detail::join_path;
using detail::split_path;

constexpr std::uint64_t kMaxKeyFileBytes = 64 * 1024 * 1024;
constexpr std::chrono::milliseconds kHiveLockTimeout{10000};
constexpr const char* kKeyFile = "key";

Path hive_dir(RegistryRoot root) {
  if (root == RegistryRoot::local_machine) return system32_dir() / "config" / "registry" / "HKLM";
  return user_profile_dir() / ".registry" / "HKCU";
}

// The key file: its own name and its values, in order.
struct KeyFile {
  // Holds the spelling used when the key was created. Folder names are folded to one case, so
  // subkey_names has to take the name from here.
  std::string name;
  std::vector<std::pair<std::string, RegistryValue>> values;

  // The iterator points into values, so adding or erasing a value makes it invalid.
  auto find(std::string_view value_name) {
    return std::find_if(values.begin(), values.end(),
                        [&](const auto& v) { return object_namespace::ascii_iequals(v.first, value_name); });
  }
};

// Hex keeps spaces, newlines and zero bytes in names and data from clashing with the file's
// separators: "A b" becomes x412062.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "x";  // never empty, so fields always split
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// Starts at index 1 to pass over the leading x. For "x4162" the pairs give 4*16+1 = 65 and 6*16+2
// = 98, so the result is "Ab". The digits must be in the lowercase form that hex writes.
std::string unhex(std::string_view text) {
  std::string out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 1; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  }
  return out;
}

std::string value_data(const RegistryValue& value) {
  switch (value.type) {
    case RegistryType::string:
    case RegistryType::expand_string:
      return value.text;
    case RegistryType::multi_string: {
      std::string joined;
      // A zero byte ends each string, so {"a", "bc"} takes five bytes. An empty list gives no
      // bytes and a list of one empty string gives one, which lets value_from tell them apart.
      for (const auto& s : value.strings) joined += s + '\0';
      return joined;
    }
    case RegistryType::dword:
    case RegistryType::qword:
      return std::to_string(value.number);
    default:
      return value.bytes;
  }
}

RegistryValue value_from(RegistryType type, const std::string& data) {
  RegistryValue value;
  value.type = type;
  switch (type) {
    case RegistryType::string:
    case RegistryType::expand_string:
      value.text = data;
      break;
    case RegistryType::multi_string: {
      std::size_t start = 0;
      while (start < data.size()) {
        const auto end = data.find('\0', start);
        value.strings.push_back(data.substr(start, end - start));
        start = end == std::string::npos ? data.size() : end + 1;
      }
      break;
    }
    case RegistryType::dword:
    case RegistryType::qword:
      value.number = std::strtoull(data.c_str(), nullptr, 10);
      break;
    default:
      value.bytes = data;
      break;
  }
  return value;
}

// A key "A" with the string value "v" set to "hi" becomes the line "name x41" and the line "value
// x76 <type number> x6869". The type is stored as the enum's number, so renumbering RegistryType
// would change the meaning of files already written.
std::string encode(const KeyFile& key) {
  std::string out = "name " + hex(key.name) + "\n";
  for (const auto& [name, value] : key.values) {
    out += "value " + hex(name) + " " + std::to_string(static_cast<std::uint32_t>(value.type)) + " " +
           hex(value_data(value)) + "\n";
  }
  return out;
}

KeyFile decode(std::string_view text) {
  KeyFile key;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::vector<std::string> fields;
    // This split yields no field for nothing after the last space. The x that hex puts first is
    // what keeps a value with empty data at four fields.
    for (std::size_t start = 0; start < line.size();) {
      const auto space = line.find(' ', start);
      fields.push_back(line.substr(start, space - start));
      start = space == std::string::npos ? line.size() : space + 1;
    }
    // Lines with another first word or field count are passed over, so an empty file decodes to a
    // key with no name and no values.
    if (fields.size() == 2 && fields[0] == "name") key.name = unhex(fields[1]);
    if (fields.size() == 4 && fields[0] == "value") {
      const auto type = static_cast<RegistryType>(std::strtoul(fields[2].c_str(), nullptr, 10));
      key.values.emplace_back(unhex(fields[1]), value_from(type, unhex(fields[3])));
    }
  }
  return key;
}

bool is_missing(const Error& error) {
  return error.is_os(os_error::kFileNotFound) || error.is_os(os_error::kPathNotFound) ||
         error.is_os(os_error::kDirectoryName);
}

// The caller chooses what a missing key file means: kKeyDeleted when it already holds the key,
// kFileNotFound when it is looking at a child.
Result<KeyFile> read_key(const Path& folder, int missing_error) {
  auto text = read_file_bounded(folder / kKeyFile, kMaxKeyFileBytes);
  if (!text) {
    if (is_missing(text.error())) return make_os_error(missing_error);
    return std::move(text).error();
  }
  return decode(*text);
}

// get_value and the listing methods read without the lock, so the file must be swapped as a whole;
// writing in place could show them half a key.
Status write_key(const Path& folder, const KeyFile& key) {
  AtomicWriteOptions options;
  options.mode = 0644;
  return replace_file_atomically(folder / kKeyFile, encode(key), options);
}

// The hive folder has to exist before a lock file can be placed in it. Callers keep the returned
// object in a named variable until their change is done. One lock serves a whole root, so writers
// to unrelated keys of the same root also wait for each other.
Result<object_namespace::FileLock> lock_hive(RegistryRoot root) {
  const Path hive = hive_dir(root);
  CORVANE_TRY_STATUS(create_dir_all(hive, 0755));
  return object_namespace::FileLock::acquire((hive / ".lock").string(), kHiveLockTimeout, os_error::kTimeout);
}

// Folder of the key `parts` below `folder`, optionally creating missing keys (lock held).
Result<Path> walk(Path folder, const std::vector<std::string>& parts, bool create) {
  for (const auto& part : parts) {
    // Folding case sends "Software" and "SOFTWARE" to the same folder.
    folder /= object_namespace::component(part, /*fold_case=*/true);
    // A folder without a key file counts as a missing key. With parts A, B and C and only A
    // present, create makes B and then C, while a plain lookup stops at B. With no parts the
    // starting folder comes back unchecked.
    if (path_exists(folder / kKeyFile)) continue;
    if (!create) return make_os_error(os_error::kFileNotFound);
    CORVANE_TRY_STATUS(create_dir_all(folder, 0755));
    CORVANE_TRY_STATUS(write_key(folder, KeyFile{part, {}}));
  }
  return folder;
}

}  // namespace

// Holds a path, not an open file, so a key deleted elsewhere is noticed at the next use, when its
// key file is missing.
struct RegistryKey::Handle {
  Path folder;
};

Result<RegistryKey> RegistryKey::open(RegistryRoot root, std::string_view path, RegistryView view) {
  CORVANE_TRY(auto parts, split_path(path));
  // The 32-bit view of the machine root has its own branch under Software: Software\Foo becomes
  // Software\WOW6432Node\Foo, and Software alone becomes Software\WOW6432Node. A path that already
  // names the branch is left as it is, so it is not inserted twice.
  if (view == RegistryView::view_32 && root == RegistryRoot::local_machine && !parts.empty() &&
      object_namespace::ascii_iequals(parts[0], "Software") &&
      (parts.size() < 2 || !object_namespace::ascii_iequals(parts[1], "WOW6432Node"))) {
    parts.insert(parts.begin() + 1, "WOW6432Node");
  }
  CORVANE_TRY(Path folder, walk(hive_dir(root), parts, false));
  return RegistryKey(root, join_path("", parts), std::make_shared<const Handle>(Handle{folder}));
}

Result<RegistryKey> RegistryKey::create(RegistryRoot root, std::string_view path, RegistryView view) {
  // An existing key is returned without taking the lock. Only kFileNotFound leads on to creation;
  // if another process makes the key before the lock is held, walk finds it and keeps it.
  if (auto existing = open(root, path, view); existing || !existing.error().is_os(os_error::kFileNotFound)) {
    return existing;
  }
  CORVANE_TRY(auto lock, lock_hive(root));
  CORVANE_TRY(auto parts, split_path(path));
  // This redirection must match the one in open, or the attempt above would look for one key and
  // walk would create another.
  if (view == RegistryView::view_32 && root == RegistryRoot::local_machine && !parts.empty() &&
      object_namespace::ascii_iequals(parts[0], "Software") &&
      (parts.size() < 2 || !object_namespace::ascii_iequals(parts[1], "WOW6432Node"))) {
    parts.insert(parts.begin() + 1, "WOW6432Node");
  }
  CORVANE_TRY(Path folder, walk(hive_dir(root), parts, true));
  return RegistryKey(root, join_path("", parts), std::make_shared<const Handle>(Handle{folder}));
}

Result<RegistryKey> RegistryKey::open_subkey(std::string_view path) const {
  CORVANE_TRY(auto parts, split_path(path));
  // The hive folder is exempt because walk writes key files only for the parts below it.
  if (!handle_->folder.empty() && handle_->folder != hive_dir(root_) &&
      !path_exists(handle_->folder / kKeyFile)) {
    return make_os_error(os_error::kKeyDeleted);
  }
  CORVANE_TRY(Path folder, walk(handle_->folder, parts, false));
  return RegistryKey(root_, join_path(path_, parts), std::make_shared<const Handle>(Handle{folder}));
}

Result<RegistryKey> RegistryKey::create_subkey(std::string_view path) const {
  CORVANE_TRY(auto parts, split_path(path));
  CORVANE_TRY(auto lock, lock_hive(root_));
  // Tested with the lock held, since a delete between the test and the walk would let walk build
  // folders below a key that is gone.
  if (handle_->folder != hive_dir(root_) && !path_exists(handle_->folder / kKeyFile))
    return make_os_error(os_error::kKeyDeleted);
  CORVANE_TRY(Path folder, walk(handle_->folder, parts, true));
  return RegistryKey(root_, join_path(path_, parts), std::make_shared<const Handle>(Handle{folder}));
}

Result<RegistryValue> RegistryKey::get_value(std::string_view name) const {
  CORVANE_TRY_STATUS(check_value_name(name));
  CORVANE_TRY(KeyFile key, read_key(handle_->folder, os_error::kKeyDeleted));
  auto it = key.find(name);
  // kFileNotFound says the key is there without this value; a key that is gone gives kKeyDeleted
  // above.
  if (it == key.values.end()) return make_os_error(os_error::kFileNotFound);
  return it->second;
}

Status RegistryKey::set_value(std::string_view name, const RegistryValue& value) const {
  CORVANE_TRY_STATUS(check_value_name(name));
  if (value.type == RegistryType::dword && value.number > 0xFFFFFFFFull) {
    return make_os_error(os_error::kInvalidParameter);
  }
  // The lock must come before the read. Two writers that both read first would each write back
  // their own copy, and the later one would drop the other's value.
  CORVANE_TRY(auto lock, lock_hive(root_));
  CORVANE_TRY(KeyFile key, read_key(handle_->folder, os_error::kKeyDeleted));
  if (auto it = key.find(name); it != key.values.end()) {
    // A replaced value keeps its place and its stored spelling; a new one goes to the end, which
    // is the order value_names returns.
    it->second = value;
  } else {
    key.values.emplace_back(std::string(name), value);
  }
  return write_key(handle_->folder, key);
}

Status RegistryKey::delete_value(std::string_view name) const {
  CORVANE_TRY(auto lock, lock_hive(root_));
  CORVANE_TRY(KeyFile key, read_key(handle_->folder, os_error::kKeyDeleted));
  auto it = key.find(name);
  if (it == key.values.end()) return make_os_error(os_error::kFileNotFound);
  key.values.erase(it);
  return write_key(handle_->folder, key);
}

Result<std::vector<std::string>> RegistryKey::subkey_names() const {
  if (handle_->folder != hive_dir(root_) && !path_exists(handle_->folder / kKeyFile))
    return make_os_error(os_error::kKeyDeleted);
  auto entries = list_directory(handle_->folder);
  if (!entries) {
    // The hive folder is first made by lock_hive, so a root nothing was written to lists as empty.
    if (is_missing(entries.error())) return std::vector<std::string>{};
    return std::move(entries).error();
  }
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    if (entry.type != FileType::directory) continue;
    auto key = read_key(handle_->folder / entry.name, os_error::kFileNotFound);
    if (key) names.push_back(key->name);  // a key being created or deleted right now is left out
  }
  // Sorts without regard to ASCII case, so "alpha" comes before "Beta"; plain byte order would put
  // the capital first.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      return lower(x) < lower(y);
    });
  });
  return names;
}

Result<std::vector<std::string>> RegistryKey::value_names() const {
  CORVANE_TRY(KeyFile key, read_key(handle_->folder, os_error::kKeyDeleted));
  std::vector<std::string> names;
  for (const auto& [name, value] : key.values) names.push_back(name);
  return names;
}

Status RegistryKey::delete_subkey(std::string_view name) const {
  CORVANE_TRY(auto parts, split_path(name));
  // With no parts walk would return this key's own folder, and remove_tree would then delete the
  // key itself.
  if (parts.empty()) return make_os_error(os_error::kInvalidParameter);
  CORVANE_TRY(auto lock, lock_hive(root_));
  CORVANE_TRY(Path folder, walk(handle_->folder, parts, false));
  CORVANE_TRY(auto entries, list_directory(folder));
  for (const auto& entry : entries) {
    // Only a folder with a key file counts as a subkey, so a leftover folder does not block the
    // delete.
    if (entry.type == FileType::directory && path_exists(folder / entry.name / kKeyFile)) {
      return make_os_error(os_error::kAccessDenied);
    }
  }
  return remove_tree(folder);
}

Status RegistryKey::delete_subkey_tree(std::string_view path) const {
  CORVANE_TRY(auto parts, split_path(path));
  if (parts.empty()) return make_os_error(os_error::kInvalidParameter);
  CORVANE_TRY(auto lock, lock_hive(root_));
  CORVANE_TRY(Path folder, walk(handle_->folder, parts, false));
  // Remove the key file first: from then on the key is gone for every reader.
  CORVANE_TRY_STATUS(remove_file(folder / kKeyFile));
  return remove_tree(folder);
}

}  // namespace corvane::platform
