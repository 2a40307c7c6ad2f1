// Tests only: a simulated machine that a test shares with the services it starts.
//
// The stand-in's service manager starts a service with its starter's environment, so here each
// test gets a machine root and a pipe namespace of its own (a TempFolder and a
// ScopedObjectNamespace), as other tests do.
//
// The system's manager (Windows) gives a service the system environment as it was when the
// manager started (HKLM\System\CurrentControlSet\Control\Session Manager\Environment), never its
// starter's. There the test takes the machine root named in that environment, empties it before
// and after, and takes the pipe namespace named there (none: the default one), so that its
// services see the same machine. scripts/wine-run names a root of the program's run there for the
// test programs that ask for one (CORVANE_WINE_SERVICE_MACHINE=1); on a Windows test machine, set
// CORVANE_MACHINE_ROOT in the system environment and restart before running them. Without such a
// root the test gets a machine of its own as here, which its services do not see (the machine's
// real folders and system tools never stand in).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/named_pipe.h"
#include "platform/testing/scoped_env.h"

#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"

#ifdef _WIN32
#include "platform/registry.h"
#endif

namespace corvane::platform::testing {

#ifdef _WIN32
inline constexpr std::string_view kSystemEnvironmentKey =
    "System\\CurrentControlSet\\Control\\Session Manager\\Environment";

// A variable of the system environment, as the registry holds it now.
inline std::optional<std::string> system_environment_value(std::string_view name) {
  auto key = RegistryKey::open(RegistryRoot::local_machine, kSystemEnvironmentKey);
  if (!key) return std::nullopt;
  auto value = key->get_value(name);
  if (!value) return std::nullopt;
  auto text = value->as_text();
  if (!text || text->empty()) return std::nullopt;
  return *text;
}
#endif

class ServiceMachine {
 public:
  ServiceMachine() {
#ifdef _WIN32
    if (const auto root = system_environment_value(kMachineRootVariable)) {
      path_ = Path(std::u8string(root->begin(), root->end()));
      shared_ = true;
      env_.set(std::string(kMachineRootVariable), *root);
      env_.set(std::string(kPipeNamespaceVariable), system_environment_value(kPipeNamespaceVariable));
      empty();
      return;
    }
#endif
    folder_.emplace();
    namespace_.emplace();
    path_ = folder_->path();
  }
  ServiceMachine(const ServiceMachine&) = delete;
  ServiceMachine& operator=(const ServiceMachine&) = delete;
  ~ServiceMachine() {
    if (shared_) empty();
  }

  const Path& path() const {
    return path_;
  }
  // `name` is UTF-8 text.
  Path operator/(std::string_view name) const {
    return path_ / Path(std::u8string(name.begin(), name.end()));
  }

 private:
  // The root stays (the services' environment names it); what a test left in it goes.
  void empty() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) (void)remove_tree(entry.path());
  }
  ScopedEnv env_;
  std::optional<TempFolder> folder_;
  std::optional<ScopedObjectNamespace> namespace_;
  Path path_;
  bool shared_ = false;
};

}  // namespace corvane::platform::testing
