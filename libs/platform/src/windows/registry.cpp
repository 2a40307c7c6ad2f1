// The registry: RegCreateKeyExW / RegOpenKeyExW with the view's KEY_WOW64_* flag, RegGetValueW
// (types as stored, REG_EXPAND_SZ not expanded), RegSetValueExW, RegEnumKeyExW / RegEnumValueW,
// RegDeleteKeyExW and RegDeleteTreeW. Texts are UTF-16 in the registry and UTF-8 here.
#include "platform/registry.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "file_faults_check.h"
#include "registry_paths.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {

// Opens, reads, changes and deletes registry keys and values through key objects that hold one
// opened HKEY by shared_ptr, so it is closed when the last holder goes. A path is split and
// rejoined, matched against the fault table, turned into UTF-16 and only then given to the system.
// Subkeys are opened relative to the parent's HKEY and take over its view, while the full path
// from the root is carried along for the fault checks. Values pass through value_from on reading
// and data_of on writing, and these two must agree on the byte layout of each type.
struct RegistryKey::Handle {
  explicit Handle(HKEY opened, REGSAM key_view) : key(opened), view(key_view) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { ::RegCloseKey(key); }
  HKEY key;
  REGSAM view;
};

namespace {

using detail::check_value_name;
using detail::join_path;
using detail::split_path;

// Keys are opened for reading and changing them; where changing is refused, for reading alone.
constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE | DELETE;

HKEY root_key(RegistryRoot root) {
  return root == RegistryRoot::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// Any other view gives 0, which leaves the choice of view to the system's default for this
// process.
REGSAM view_flag(RegistryView view) {
  switch (view) {
    case RegistryView::view_64:
      return KEY_WOW64_64KEY;
    case RegistryView::view_32:
      return KEY_WOW64_32KEY;
    default:
      return 0;
  }
}

// What the fault table matches: "hklm\\<path>" in lower case.
std::string fault_text(RegistryRoot root, std::string_view path) {
  std::string text = root == RegistryRoot::local_machine ? "hklm" : "hkcu";
  // An empty path gives just "hklm" or "hkcu", with no trailing backslash; "Software\App" under
  // the local machine gives "hklm\software\app".
  if (!path.empty()) text += "\\" + std::string(path);
  // Only ASCII letters are folded, so the bytes of multi-byte UTF-8 characters stay as they are.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// An empty result means go on; callers return a present error before they touch the registry.
// Plain access is checked as FileOp::open, creating or changing as FileOp::rename, and deleting
// keys as FileOp::remove.
std::optional<Error> fault(FileOp op, RegistryRoot root, std::string_view path) {
  return detail::injected_file_fault(op, fault_text(root, path));
}

// Registry functions return their error code instead of setting the thread's last error, so the
// status itself has to be converted.
Error status_error(LSTATUS status) {
  return win32::win32_error(static_cast<unsigned long>(status));
}

// Refuses an embedded NUL as well as text that does not convert. The results are passed on as C
// strings, so "ab", NUL, "cd" would otherwise silently act on "ab".
Result<std::wstring> wide_name(std::string_view name) {
  auto wide = win32::to_wide(name);
  if (!wide || wide->find(L'\0') != std::wstring::npos) return make_os_error(os_error::kInvalidParameter);
  return std::move(*wide);
}

// The caller owns the returned HKEY and must wrap it in a Handle to have it closed.
Result<HKEY> open_key(HKEY parent, const std::wstring& path, REGSAM view) {
  HKEY key = nullptr;
  LSTATUS status = ::RegOpenKeyExW(parent, path.c_str(), 0, kReadWrite | view, &key);
  // Only a refusal of access leads to the second try. A key opened this way reads normally, but
  // later changes through it fail with the system's own error.
  if (status == ERROR_ACCESS_DENIED) status = ::RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ | view, &key);
  if (status != ERROR_SUCCESS) return status_error(status);
  return key;
}

// RegCreateKeyExW opens the key if it has appeared in the meantime, so losing a race with another
// creator is no error. There is no read-only second try here.
Result<HKEY> create_key(HKEY parent, const std::wstring& path, REGSAM view) {
  HKEY key = nullptr;
  const LSTATUS status = ::RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           kReadWrite | view, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status_error(status);
  return key;
}

// Texts of a REG_SZ or REG_EXPAND_SZ: up to the first NUL.
Result<std::string> text_of(const wchar_t* data, std::size_t units) {
  const std::wstring_view text(data, units);
  // When there is no NUL, find returns npos and substr keeps the whole text, so data stored
  // without a terminator is still read in full.
  auto utf8 = win32::to_utf8(text.substr(0, text.find(L'\0')));
  if (!utf8) return make_os_error(os_error::kInvalidData);
  return std::move(*utf8);
}

// Builds the typed value from the raw bytes; only the member that fits the type is filled. Text
// that is not valid UTF-16 fails the whole read.
Result<RegistryValue> value_from(DWORD type, const std::vector<unsigned char>& data) {
  RegistryValue value;
  value.type = static_cast<RegistryType>(type);
  const auto* units = reinterpret_cast<const wchar_t*>(data.data());
  // Whole units only: 5 bytes count as 2 units and the odd byte is ignored.
  const std::size_t unit_count = data.size() / sizeof(wchar_t);
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      CORVANE_TRY(value.text, text_of(units, unit_count));
      break;
    }
    case REG_MULTI_SZ: {
      // Strings each ended by a NUL, the list by an empty one.
      std::size_t start = 0;
      // For the units a, NUL, b, NUL, NUL the loop takes "a" from 0 to 1, moves start to 2, takes
      // "b" from 2 to 3, then stops at start 4 on the empty string. The bounds tests also end it
      // when the closing NULs are missing.
      while (start < unit_count && units[start] != L'\0') {
        std::size_t end = start;
        while (end < unit_count && units[end] != L'\0') ++end;
        CORVANE_TRY(std::string entry, text_of(units + start, end - start));
        value.strings.push_back(std::move(entry));
        start = end + 1;
      }
      break;
    }
    case REG_DWORD: {
      std::uint32_t number = 0;
      // The copy is capped at the size of the number, so longer data is cut and shorter data
      // leaves the upper bytes zero: the bytes 34 12 alone read as 0x1234.
      std::memcpy(&number, data.data(), std::min(data.size(), sizeof number));
      value.number = number;
      break;
    }
    case REG_QWORD: {
      std::uint64_t number = 0;
      std::memcpy(&number, data.data(), std::min(data.size(), sizeof number));
      value.number = number;
      break;
    }
    // Binary data and all types not handled above are kept as raw bytes; together with the stored
    // type number, data_of can write them back unchanged.
    default:
      value.bytes.assign(reinterpret_cast<const char*>(data.data()), data.size());
      break;
  }
  return value;
}

// The bytes RegSetValueExW stores for `value`.
Result<std::vector<unsigned char>> data_of(const RegistryValue& value) {
  std::vector<unsigned char> data;
  // Going through wide_name means a text with an embedded NUL is refused, not stored cut short.
  const auto append_text = [&data](std::string_view text) -> Status {
    CORVANE_TRY(const std::wstring wide, wide_name(text));
    const auto* bytes = reinterpret_cast<const unsigned char*>(wide.c_str());
    // c_str() guarantees the terminator behind the last unit, so reading size() + 1 units is
    // valid; "ab" adds 6 bytes.
    data.insert(data.end(), bytes, bytes + (wide.size() + 1) * sizeof(wchar_t));  // with its NUL
    return {};
  };
  switch (value.type) {
    case RegistryType::string:
    case RegistryType::expand_string:
      CORVANE_TRY_STATUS(append_text(value.text));
      break;
    case RegistryType::multi_string:
      for (const std::string& entry : value.strings) CORVANE_TRY_STATUS(append_text(entry));
      data.insert(data.end(), sizeof(wchar_t), 0);  // the empty string that ends the list
      break;
    case RegistryType::dword: {
      // Refused because the cast below would drop the upper half: 0x100000001 would be stored as
      // 1.
      if (value.number > 0xFFFFFFFFull) return make_os_error(os_error::kInvalidParameter);
      const auto number = static_cast<std::uint32_t>(value.number);
      const auto* bytes = reinterpret_cast<const unsigned char*>(&number);
      data.assign(bytes, bytes + sizeof number);
      break;
    }
    case RegistryType::qword: {
      const std::uint64_t number = value.number;
      const auto* bytes = reinterpret_cast<const unsigned char*>(&number);
      data.assign(bytes, bytes + sizeof number);
      break;
    }
    default:
      data.assign(value.bytes.begin(), value.bytes.end());
      break;
  }
  return data;
}

// Orders names by ASCII letters without case, so "alpha" comes before "Beta", although plain byte
// order would put the capital first.
bool less_ignoring_case(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) < lower(y);
  });
}

}  // namespace

Result<RegistryKey> RegistryKey::open(RegistryRoot root, std::string_view path, RegistryView view) {
  CORVANE_TRY(const auto parts, split_path(path));
  const std::string joined = join_path("", parts);
  if (auto e = fault(FileOp::open, root, joined)) return *e;
  CORVANE_TRY(const std::wstring wide, wide_name(joined));
  CORVANE_TRY(HKEY key, open_key(root_key(root), wide, view_flag(view)));
  return RegistryKey(root, joined, std::make_shared<const Handle>(key, view_flag(view)));
}

Result<RegistryKey> RegistryKey::create(RegistryRoot root, std::string_view path, RegistryView view) {
  CORVANE_TRY(const auto parts, split_path(path));
  const std::string joined = join_path("", parts);
  if (auto e = fault(FileOp::open, root, joined)) return *e;
  CORVANE_TRY(const std::wstring wide, wide_name(joined));
  // Opening comes first so that an existing key that grants only reading is still returned through
  // open_key's second try. Any failure to open, not just a missing key, leads on to creation,
  // whose error is then the one reported.
  if (auto existing = open_key(root_key(root), wide, view_flag(view)); existing) {
    return RegistryKey(root, joined, std::make_shared<const Handle>(*existing, view_flag(view)));
  }
  // Checked only once creation is needed, so a fault on changes does not affect a key that already
  // opens.
  if (auto e = fault(FileOp::rename, root, joined)) return *e;
  CORVANE_TRY(HKEY key, create_key(root_key(root), wide, view_flag(view)));
  return RegistryKey(root, joined, std::make_shared<const Handle>(key, view_flag(view)));
}

Result<RegistryKey> RegistryKey::open_subkey(std::string_view path) const {
  CORVANE_TRY(const auto parts, split_path(path));
  const std::string joined = join_path(path_, parts);
  if (auto e = fault(FileOp::open, root_, joined)) return *e;
  // The system gets the path relative to this key's handle, while joined, the full path from the
  // root, serves the fault check and the new object.
  CORVANE_TRY(const std::wstring wide, wide_name(join_path("", parts)));
  CORVANE_TRY(HKEY key, open_key(handle_->key, wide, handle_->view));
  return RegistryKey(root_, joined, std::make_shared<const Handle>(key, handle_->view));
}

Result<RegistryKey> RegistryKey::create_subkey(std::string_view path) const {
  CORVANE_TRY(const auto parts, split_path(path));
  const std::string joined = join_path(path_, parts);
  if (auto e = fault(FileOp::open, root_, joined)) return *e;
  CORVANE_TRY(const std::wstring wide, wide_name(join_path("", parts)));
  if (auto existing = open_key(handle_->key, wide, handle_->view); existing) {
    return RegistryKey(root_, joined, std::make_shared<const Handle>(*existing, handle_->view));
  }
  if (auto e = fault(FileOp::rename, root_, joined)) return *e;
  CORVANE_TRY(HKEY key, create_key(handle_->key, wide, handle_->view));
  return RegistryKey(root_, joined, std::make_shared<const Handle>(key, handle_->view));
}

// Asks for the size with no buffer first, then reads, and repeats while the value outgrows the
// buffer. A 4-byte value gives size 4, a buffer of 8 bytes, and a second call that reports 4
// again, to which the buffer is trimmed.
Result<RegistryValue> RegistryKey::get_value(std::string_view name) const {
  CORVANE_TRY_STATUS(check_value_name(name));
  if (auto e = fault(FileOp::open, root_, path_)) return *e;
  CORVANE_TRY(const std::wstring wide, wide_name(name));
  constexpr DWORD kFlags = RRF_RT_ANY | RRF_NOEXPAND;
  std::vector<unsigned char> data;
  DWORD type = REG_NONE;
  // A value another process keeps growing is not chased for ever.
  for (int attempt = 0;; ++attempt) {
    // The first attempt only measures, so up to seven real reads are made before giving up.
    if (attempt == 8) return status_error(ERROR_MORE_DATA);
    DWORD size = static_cast<DWORD>(data.size());
    const LSTATUS status = ::RegGetValueW(handle_->key, nullptr, wide.c_str(), kFlags, &type,
                                          data.empty() ? nullptr : data.data(), &size);
    if (status == ERROR_SUCCESS && !data.empty()) {
      // Drops the spare room, which would otherwise show up as extra zero bytes in a binary value.
      data.resize(size);
      break;
    }
    if (status == ERROR_SUCCESS && size == 0) break;  // an empty value
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return status_error(status);
    // The size asked for (or a value that grew meanwhile): room for it and its terminators.
    data.resize(size + 2 * sizeof(wchar_t));
  }
  return value_from(type, data);
}

Status RegistryKey::set_value(std::string_view name, const RegistryValue& value) const {
  CORVANE_TRY_STATUS(check_value_name(name));
  // The value is converted before anything else happens, so one that cannot be stored leaves the
  // registry untouched.
  CORVANE_TRY(const std::vector<unsigned char> data, data_of(value));
  if (auto e = fault(FileOp::open, root_, path_)) return *e;
  if (auto e = fault(FileOp::rename, root_, path_)) return *e;
  CORVANE_TRY(const std::wstring wide, wide_name(name));
  const LSTATUS status = ::RegSetValueExW(handle_->key, wide.c_str(), 0, static_cast<DWORD>(value.type),
                                          data.data(), static_cast<DWORD>(data.size()));
  if (status != ERROR_SUCCESS) return status_error(status);
  return {};
}

Status RegistryKey::delete_value(std::string_view name) const {
  CORVANE_TRY_STATUS(check_value_name(name));
  if (auto e = fault(FileOp::open, root_, path_)) return *e;
  if (auto e = fault(FileOp::rename, root_, path_)) return *e;
  CORVANE_TRY(const std::wstring wide, wide_name(name));
  const LSTATUS status = ::RegDeleteValueW(handle_->key, wide.c_str());
  if (status != ERROR_SUCCESS) return status_error(status);
  return {};
}

Result<std::vector<std::string>> RegistryKey::subkey_names() const {
  if (auto e = fault(FileOp::open, root_, path_)) return *e;
  std::vector<std::string> names;
  std::wstring name(detail::kMaxKeyNameLength + 1, L'\0');
  for (DWORD index = 0;; ++index) {
    // Has to be set again on each round: the call takes the room including the terminator and
    // overwrites it with the name's length without it.
    DWORD length = static_cast<DWORD>(name.size());
    const LSTATUS status =
        ::RegEnumKeyExW(handle_->key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return status_error(status);
    names.push_back(win32::to_utf8_lossy(std::wstring_view(name.data(), length)));
  }
  // Sorting makes the result independent of the order in which the system lists the keys.
  std::sort(names.begin(), names.end(), less_ignoring_case);
  return names;
}

// Names come back in the system's enumeration order, unlike those of subkey_names, which are
// sorted.
Result<std::vector<std::string>> RegistryKey::value_names() const {
  if (auto e = fault(FileOp::open, root_, path_)) return *e;
  std::vector<std::string> names;
  std::wstring name(detail::kMaxValueNameLength + 1, L'\0');
  for (DWORD index = 0;; ++index) {
    // Reset for each call, since the previous one left the length of its own name here.
    DWORD length = static_cast<DWORD>(name.size());
    const LSTATUS status =
        ::RegEnumValueW(handle_->key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return status_error(status);
    names.push_back(win32::to_utf8_lossy(std::wstring_view(name.data(), length)));
  }
  return names;
}

Status RegistryKey::delete_subkey(std::string_view name) const {
  CORVANE_TRY(const auto parts, split_path(name));
  // Without parts the path would name this key itself, not a subkey. With several parts only the
  // last key is deleted, not those on the way to it.
  if (parts.empty()) return make_os_error(os_error::kInvalidParameter);
  if (auto e = fault(FileOp::remove, root_, join_path(path_, parts))) return *e;
  CORVANE_TRY(const std::wstring wide, wide_name(join_path("", parts)));
  // A key with subkeys of its own is refused with 5.
  const LSTATUS status = ::RegDeleteKeyExW(handle_->key, wide.c_str(), handle_->view, 0);
  if (status != ERROR_SUCCESS) return status_error(status);
  return {};
}

// Unlike delete_subkey, this also takes a key that has subkeys, removing everything below it. The
// fault check sees only the top path, not each key removed.
Status RegistryKey::delete_subkey_tree(std::string_view path) const {
  CORVANE_TRY(const auto parts, split_path(path));
  if (parts.empty()) return make_os_error(os_error::kInvalidParameter);
  if (auto e = fault(FileOp::remove, root_, join_path(path_, parts))) return *e;
  CORVANE_TRY(const std::wstring wide, wide_name(join_path("", parts)));
  const LSTATUS status = ::RegDeleteTreeW(handle_->key, wide.c_str());
  if (status != ERROR_SUCCESS) return status_error(status);
  return {};
}

}  // namespace corvane::platform
