// The fake VA-vozez installer and main program (see CMakeLists.txt).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files/app_data_dir.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/version_resource.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// The installer gives its copy this name, and main compares its own file name with it to know that
// it runs as the installed program.
constexpr std::string_view kMainProgram = "corvane-harness-desktop.exe";
constexpr std::string_view kInstallerOptionsVariable = "FAKE_VA_VOZEZ_INSTALLER";
// A hanging installer is ended by its caller; this bounds it if nobody does.
constexpr auto kLongestHang = std::chrono::seconds(120);
constexpr std::string_view kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\va-vozez";
constexpr std::string_view kWebProfile =
    R"({"name":"dsh-profile-web","private":true,"dsh":{"profile":{"bundles":["@ridavero-ai/dsh-base","@ridavero-ai/dsh-web-app"]}}})";

// Does nothing when the log variable is unset, and a failed append is ignored, so logging never
// changes the exit code.
void log_line(const std::string& line) {
  if (auto log = platform::get_env("FAKE_VA_VOZEZ_LOG")) (void)platform::append_file(*log, line + "\n");
}

// The code 70 differs from the 64 for wrong installer arguments, so a caller can tell a failed
// step from a refusal.
int fail(const std::string& what) {
  std::fprintf(stderr, "fake_va_vozez: %s\n", what.c_str());
  return 70;
}

// Reads the leading digits: "3-beta" gives 3, and text without any gives 0.
std::uint16_t number(std::string_view text) {
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return static_cast<std::uint16_t>(value);
}

// Fills the parts from the left and stops when the dots run out: "1.2.3" sets major 1, minor 2 and
// build 3 and leaves the revision at its default. A fifth part is ignored.
platform::FixedVersion parse_version(std::string_view text) {
  platform::FixedVersion version;
  std::uint16_t* parts[] = {&version.major, &version.minor, &version.build, &version.revision};
  for (auto* part : parts) {
    const auto dot = text.find('.');
    *part = number(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return version;
}

// Separates the options that steer the fake from the arguments a real installer would get. With
// "--version 2.1.0 /S" the version is 2.1.0 and rest holds just "/S".
int run_installer(const std::vector<std::string>& args) {
  std::string version = "1.0.0";
  int exit_code = 0;
  bool install_program = true;
  bool hang = false;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--version" && i + 1 < args.size()) {
      version = args[++i];
    } else if (args[i] == "--exit" && i + 1 < args.size()) {
      exit_code = std::stoi(args[++i]);
    } else if (args[i] == "--no-program") {
      install_program = false;
    } else if (args[i] == "--hang") {
      hang = true;
    } else {
      // A "--version" or "--exit" at the very end has no value and lands here too, so the run is
      // then refused with 64.
      rest.push_back(args[i]);
    }
  }
  if (hang) {
    // Until its caller ends it; bounded should nobody do so.
    std::this_thread::sleep_for(kLongestHang);
    return 0;
  }
  std::string line = "installer";
  for (const auto& arg : rest) line += " " + arg;
  // Logged before the check, so a refused call shows up as well; a hanging one has left by now and
  // logs nothing.
  log_line(line);
  if (rest != std::vector<std::string>{"/S"}) return 64;  // the real installer would ask questions
  // With "--no-program" and no exit code this reports success although nothing was installed.
  if (exit_code != 0 || !install_program) return exit_code;

  auto local = platform::get_env("LOCALAPPDATA");
  if (!local) return fail("LOCALAPPDATA not set");
  const fs::path folder = platform::host_path(*local) / "Programs" / "VA-vozez";
  const fs::path program = folder / std::string(kMainProgram);
  auto self = platform::current_executable_path();
  if (!self) return fail("no own path");
  if (auto s = platform::create_dir_all(folder); !s) return fail(s.error().message());
  std::error_code error;
  // The fake installs itself, and overwriting lets a second run act as an upgrade.
  fs::copy_file(*self, program, fs::copy_options::overwrite_existing, error);
  if (error) return fail(error.message());
  const auto product = parse_version(version);
  // Has to follow the copy, which would replace the program together with its version.
  if (auto s = platform::attach_version_resource(program, platform::make_version_resource(product, product));
      !s) {
    return fail(s.error().message());
  }
  // Comes last, so a failure in an earlier step writes no uninstall entry.
  auto key = platform::RegistryKey::create(platform::RegistryRoot::current_user, kUninstall);
  if (!key) return fail(key.error().message());
  (void)key->set_value("DisplayName", platform::RegistryValue::string_value("va-vozez"));
  (void)key->set_value("DisplayVersion", platform::RegistryValue::string_value(version));
  (void)key->set_value("InstallLocation", platform::RegistryValue::string_value(folder.string()));
  (void)key->set_value("DisplayIcon",
                       platform::RegistryValue::string_value("\"" + program.string() + "\",0"));
  return 0;
}

int run_main_program() {
  auto app_data = read_env_dir("APPDATA");
  if (!app_data) return fail(app_data.error().message());
  const fs::path web = *app_data / "ai.corvane.harness" / "harness" / "profiles" / "web";
  // An existing profile is left alone, so changes made to it survive the next start.
  if (!platform::path_exists(web / "package.json")) {
    if (auto s = platform::create_dir_all(web); !s) return fail(s.error().message());
    if (auto s = platform::write_file(web / "package.json", kWebProfile); !s)
      return fail(s.error().message());
  }
  // Logged once the profile exists, so whoever waits for this line can rely on package.json being
  // there.
  log_line("started");
  return 0;
}

// The options of a run as the downloaded installer, from FAKE_VA_VOZEZ_INSTALLER (split at spaces).
std::optional<std::vector<std::string>> installer_options() {
  // Unset gives nothing, while text of spaces alone gives an empty list, which main still takes as
  // a run as the installer.
  auto text = platform::get_env(kInstallerOptionsVariable);
  if (!text) return std::nullopt;
  std::vector<std::string> options;
  std::size_t at = 0;
  while (at < text->size()) {
    // The minimum ends the last option at the end of the text, and the check below skips empty
    // pieces: "--exit  3" with two spaces gives "--exit" and "3".
    const std::size_t end = std::min(text->find(' ', at), text->size());
    if (end > at) options.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all = platform::program_arguments(argc, argv);
  std::vector<std::string> args(all.begin() + 1, all.end());
  if (!args.empty() && args.front() == "installer") {
    args.erase(args.begin());
    return run_installer(args);
  }
  auto self = platform::current_executable_path();
  // Tested before the variable, so the installed program still runs as itself when it inherits the
  // installer's environment.
  if (self && self->filename() == kMainProgram) return run_main_program();
  if (auto options = installer_options()) {
    // The caller's arguments go behind the options from the variable: "--exit 3" and "/S" become
    // "--exit", "3", "/S".
    options->insert(options->end(), args.begin(), args.end());
    return run_installer(*options);
  }
  return fail("run as 'installer', as " + std::string(kMainProgram) + " or with " +
              std::string(kInstallerOptionsVariable) + " set");
}
