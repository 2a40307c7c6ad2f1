// A link scheme of the current user, in the registry as Windows keeps it (the same code on both
// systems: platform/registry.h is the system's registry on Windows and the stand-in here). A
// scheme that the machine's classes already open with the program (what the per-machine package
// writes) is left to them.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/window_host.h"

namespace corvane::platform {
namespace {

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool is_scheme_name(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The open command of the scheme in `root`'s classes, or nothing.
std::optional<std::string> open_command(RegistryRoot root, std::string_view scheme) {
  auto command =
      RegistryKey::open(root, "Software\\Classes\\" + std::string(scheme) + "\\shell\\open\\command");
  if (!command) return std::nullopt;
  auto value = command->get_value("");
  if (!value) return std::nullopt;
  auto text = value->as_text();
  if (!text) return std::nullopt;
  return std::string(*text);
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Status register_url_scheme(std::string_view scheme, std::string_view description,
                           const std::filesystem::path& program) {
  if (!is_scheme_name(scheme)) {
    return Error("link scheme `" + std::string(scheme) + "` is not a scheme name");
  }
  std::string program_text = program.string();
  if (!is_absolute_path_text(program_text) || program_text.find('"') != std::string::npos) {
    return Error("the program of link scheme `" + std::string(scheme) +
                 "` must be an absolute path: " + program_text);
  }
  const std::string command_text = "\"" + program_text + "\" \"%1\"";
  // Windows reads the user's classes first: only a user without a key of the scheme is left to
  // the machine's (a user's key that opens another program is set right).
  if (auto machine = open_command(RegistryRoot::local_machine, scheme);
      machine && same_text_ignoring_case(*machine, command_text) &&
      !RegistryKey::open(RegistryRoot::current_user, "Software\\Classes\\" + std::string(scheme))) {
    return {};
  }
  const std::string context = "link scheme `" + std::string(scheme) + "` could not be registered";
  auto key = RegistryKey::create(RegistryRoot::current_user, "Software\\Classes\\" + std::string(scheme));
  if (!key) return std::move(key).error().context(context);
  CORVANE_TRY_STATUS(
      key->set_value("", RegistryValue::string_value("URL:" + std::string(description))).context(context));
  CORVANE_TRY_STATUS(key->set_value("URL Protocol", RegistryValue::string_value("")).context(context));
  auto command = key->create_subkey("shell\\open\\command");
  if (!command) return std::move(command).error().context(context);
  return command->set_value("", RegistryValue::string_value(command_text)).context(context);
}

}  // namespace corvane::platform
