#include "platform/machine.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "platform/environment.h"
#include "platform/file_system.h"

namespace corvane::platform {

namespace {

using std::filesystem::path;

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

bool has_drive_prefix(std::string_view text) {
  return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// Splits on both separators, dropping empty components.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

path join(path base, std::string_view rest) {
  for (std::string_view part : components(rest)) base /= std::string(part);
  return base;
}

// The text with a verbatim prefix ("\\?\" in either separator form) removed.
std::string_view strip_verbatim(std::string_view text) {
  if (text.size() >= 4 && is_separator(text[0]) && is_separator(text[1]) && text[2] == '?' &&
      is_separator(text[3])) {
    return text.substr(4);
  }
  return text;
}

bool starts_with_unc_word(std::string_view text) {
  return text.size() >= 4 && std::toupper(static_cast<unsigned char>(text[0])) == 'U' &&
         std::toupper(static_cast<unsigned char>(text[1])) == 'N' &&
         std::toupper(static_cast<unsigned char>(text[2])) == 'C' && is_separator(text[3]);
}

path mapped_env_dir(std::string_view variable, path fallback) {
  if (auto value = get_env_non_blank(variable); value && is_absolute_path_text(*value)) {
    return host_path(*value);
  }
  return fallback;
}

std::string host_account_name() {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_name != nullptr && result->pw_name[0] != '\0') {
    return result->pw_name;
  }
  return {};
}

}  // namespace

path machine_root() {
  if (auto root = get_env_non_blank(kMachineRootVariable)) return path(*root);
  if (auto home = get_env_non_blank("HOME"); home && !home->empty() && (*home)[0] == '/') {
    return path(*home) / ".corvane-machine";
  }
  return path("/var/tmp") / ("corvane-machine-" + std::to_string(::getuid()));
}

std::string current_user_name() {
  if (auto name = get_env_non_blank("USERNAME")) return *name;
  std::string account = host_account_name();
  return account.empty() ? "user" : account;
}

std::string computer_name() {
  if (auto name = get_env_non_blank("COMPUTERNAME")) return *name;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "CORVANE-PC";
}

path program_data_dir() {
  return mapped_env_dir("ProgramData", machine_root() / "ProgramData");
}

path windows_dir() {
  return mapped_env_dir("SystemRoot", machine_root() / "Windows");
}

path system32_dir() {
  return windows_dir() / "System32";
}

path user_profile_dir() {
  return mapped_env_dir("USERPROFILE", machine_root() / "Users" / current_user_name());
}

path default_roaming_app_data_dir() {
  return user_profile_dir() / "AppData" / "Roaming";
}

path default_local_app_data_dir() {
  return user_profile_dir() / "AppData" / "Local";
}

path temp_dir() {
  for (std::string_view variable : {"TMP", "TEMP"}) {
    if (auto value = get_env_non_blank(variable); value && is_absolute_path_text(*value)) {
      return host_path(*value);
    }
  }
  return mapped_env_dir("LOCALAPPDATA", default_local_app_data_dir()) / "Temp";
}

Status ensure_machine_layout() {
  for (const path& folder : {program_data_dir(), system32_dir(), default_roaming_app_data_dir(),
                             default_local_app_data_dir(), temp_dir()}) {
    if (auto status = create_dir_all(folder, 0755); !status) {
      return std::move(status).error().context("create " + folder.string());
    }
  }
  return {};
}

void apply_machine_environment_defaults() {
  auto set_default = [](std::string_view variable, const std::string& value) {
    if (!get_env(variable)) set_env(variable, value);
  };
  // Order matters: later defaults read the earlier variables.
  set_default("USERNAME", current_user_name());
  set_default("COMPUTERNAME", computer_name());
  set_default("USERPROFILE", user_profile_dir().string());
  set_default("APPDATA", default_roaming_app_data_dir().string());
  set_default("LOCALAPPDATA", default_local_app_data_dir().string());
  set_default("ProgramData", program_data_dir().string());
  set_default("SystemRoot", windows_dir().string());
  set_default("TEMP", temp_dir().string());
}

bool is_unc_path_text(std::string_view text) {
  if (text.size() >= 4 && is_separator(text[0]) && is_separator(text[1]) && text[2] == '?' &&
      is_separator(text[3])) {
    return starts_with_unc_word(text.substr(4));
  }
  return text.size() >= 3 && is_separator(text[0]) && is_separator(text[1]) && !is_separator(text[2]);
}

bool is_absolute_path_text(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == '/') return true;
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) return true;
  return text.size() >= 3 && has_drive_prefix(text) && is_separator(text[2]);
}

path host_path(std::string_view text) {
  if (is_unc_path_text(text)) {
    std::string_view rest = strip_verbatim(text);
    if (rest.size() != text.size()) rest.remove_prefix(3);  // "UNC"
    return join(machine_root() / "UNC", rest);
  }
  text = strip_verbatim(text);
  if (has_drive_prefix(text)) {
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    const path base = drive == 'C' ? machine_root() : machine_root() / "Volumes" / std::string(1, drive);
    return join(base, text.substr(2));
  }
  if (!text.empty() && text[0] == '/') return path(std::string(text));
  return join(path(), text);
}

}  // namespace corvane::platform
