// The registry: keys with typed values under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER
// (RegOpenKeyExW, RegCreateKeyExW, RegGetValueW, RegSetValueExW, RegDeleteValueW,
// RegEnumKeyExW, RegEnumValueW, RegDeleteKeyExW, RegDeleteTreeW).
//
// Windows: a RegistryKey holds the open key (copies share it); keys are opened for reading and
// writing, or for reading alone where writing is refused (then writes fail with 5). The views
// are KEY_WOW64_64KEY and KEY_WOW64_32KEY. Value texts are UTF-16 in the registry, UTF-8 here.
//
// Stand-in: a file-backed hive per root. HKEY_LOCAL_MACHINE lives in
// <System32>/config/registry/HKLM, HKEY_CURRENT_USER in <user profile>/.registry/HKCU. Every key is
// a folder (its name folded to lower case, long or odd names digested) holding a `key` file with
// the key's own name and its values, replaced atomically on every change, so a reader sees a key's
// values before or after a change, never half of one. Changes are made under one lock per hive.
// Key and value names are case-insensitive and case-preserving, as on Windows. The 32-bit view
// of HKLM\Software is HKLM\Software\WOW6432Node.
//
// Fault injection: every operation goes through the file layer, so file faults (file_faults.h)
// on the hive's paths (for example path_contains "dnspolicyconfig", key names in lower case) make
// registry calls fail with the injected error. Windows checks the same table against the key's
// path in lower case ("hklm\\system\\currentcontrolset\\...", the subkey or value named after
// it): reading a key is FileOp::open, a change FileOp::open then FileOp::rename, deleting a key
// FileOp::remove.
//
// Errors: 2 for a missing key or value, 5 for a key that has subkeys when deleting it alone, 87
// for an invalid path or name, 1018 for a key deleted while open, 222 (os_error::kBadFileType) where a caller
// asks for a type the value does not have. Blocking; run on the blocking pool in asynchronous code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"

namespace corvane::platform {

enum class RegistryRoot { local_machine, current_user };
enum class RegistryView { native, view_64, view_32 };

// Value types by their Windows numbers.
enum class RegistryType : std::uint32_t {
  none = 0,
  string = 1,         // REG_SZ
  expand_string = 2,  // REG_EXPAND_SZ
  binary = 3,         // REG_BINARY
  dword = 4,          // REG_DWORD
  multi_string = 7,   // REG_MULTI_SZ
  qword = 11,         // REG_QWORD
};

struct RegistryValue {
  RegistryType type = RegistryType::none;
  std::string text{};                  // string, expand_string (UTF-8)
  std::vector<std::string> strings{};  // multi_string
  std::uint64_t number = 0;            // dword, qword
  std::string bytes{};                 // binary

  static RegistryValue string_value(std::string text);
  static RegistryValue expand_string_value(std::string text);
  static RegistryValue multi_string_value(std::vector<std::string> strings);
  static RegistryValue dword_value(std::uint32_t number);
  static RegistryValue qword_value(std::uint64_t number);
  static RegistryValue binary_value(std::string bytes);

  // The text of a string, expand_string or multi_string value (the strings joined by line feeds);
  // error 222 for other types.
  Result<std::string> as_text() const;

  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

class RegistryKey {
 public:
  // Opens an existing key ("SOFTWARE\Microsoft\Cryptography"); error 2 when it is missing.
  static Result<RegistryKey> open(RegistryRoot root, std::string_view path,
                                  RegistryView view = RegistryView::native);
  // Opens the key, creating it and its missing parents.
  static Result<RegistryKey> create(RegistryRoot root, std::string_view path,
                                    RegistryView view = RegistryView::native);

  Result<RegistryKey> open_subkey(std::string_view path) const;
  Result<RegistryKey> create_subkey(std::string_view path) const;

  // The value ("" is the key's default value); error 2 when it is missing.
  Result<RegistryValue> get_value(std::string_view name) const;
  Status set_value(std::string_view name, const RegistryValue& value) const;
  Status delete_value(std::string_view name) const;

  // Names of the subkeys (ascending, ignoring case) and of the values (in the order they were
  // first set), as enumeration gives them.
  Result<std::vector<std::string>> subkey_names() const;
  Result<std::vector<std::string>> value_names() const;

  // Deletes a subkey without subkeys of its own (5 otherwise); error 2 when it is missing.
  Status delete_subkey(std::string_view name) const;
  // Deletes a subkey with everything below it; error 2 when it is missing.
  Status delete_subkey_tree(std::string_view path) const;

  // The key's full path below its root, as it was named ("SOFTWARE\Microsoft\Cryptography").
  const std::string& path() const { return path_; }

  // The open key: its folder here, the HKEY on Windows.
  struct Handle;

 private:
  RegistryKey(RegistryRoot root, std::string path, std::shared_ptr<const Handle> handle)
      : root_(root), path_(std::move(path)), handle_(std::move(handle)) {}
  RegistryRoot root_;
  std::string path_;
  std::shared_ptr<const Handle> handle_;
};

}  // namespace corvane::platform
