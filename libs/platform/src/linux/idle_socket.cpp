#include "platform/idle_socket.h"

#include <poll.h>

namespace corvane::platform {

bool idle_socket_is_quiet(std::uintptr_t native) noexcept {
  pollfd watched{};
  watched.fd = static_cast<int>(native);
  watched.events = POLLIN;
  // POLLIN: bytes or the end of the stream; POLLERR, POLLHUP and POLLNVAL come unasked.
  return ::poll(&watched, 1, 0) == 0;
}

}  // namespace corvane::platform
