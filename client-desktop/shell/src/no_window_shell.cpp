// Builds without the GUI libraries have no windowed shell; callers fall back to the headless one.
#include "shell/shell.h"

namespace corvane::shell {

std::unique_ptr<Shell> make_window_shell() {
  return nullptr;
}

}  // namespace corvane::shell
