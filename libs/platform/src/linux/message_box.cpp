// The stand-in's message boxes: each box is recorded for the simulated machine's user and the
// call returns at once, as if the person had pressed OK.
#include "platform/message_box.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "base/utf8.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/os_error.h"

namespace corvane::platform {

Status show_message_box(const MessageBoxContent& box, std::chrono::milliseconds /*timeout*/) {
  for (const std::string* text : {&box.title, &box.text}) {
    if (!is_valid_utf8(*text) || text->find('\0') != std::string::npos) {
      return make_os_error(os_error::kInvalidParameter);
    }
  }
  static std::atomic<unsigned> shown{0};
  const auto folder = user_profile_dir() / ".desktop" / "message-boxes";
  CORVANE_TRY_STATUS(create_dir_all(folder));
  const std::string name = std::to_string(::getpid()) + "-" + std::to_string(++shown) + ".box";
  AtomicWriteOptions options;
  options.flush = false;
  return replace_file_atomically(folder / name, box.title + '\0' + box.text, options);
}

}  // namespace corvane::platform
