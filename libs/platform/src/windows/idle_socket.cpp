#include "platform/idle_socket.h"

#include <winsock2.h>

namespace corvane::platform {

bool idle_socket_is_quiet(std::uintptr_t native) noexcept {
  WSAPOLLFD watched{};
  watched.fd = static_cast<SOCKET>(native);
  watched.events = POLLRDNORM;
  // POLLRDNORM: bytes or the end of the stream (a graceful close reads as zero bytes);
  // POLLERR, POLLHUP and POLLNVAL come unasked.
  return ::WSAPoll(&watched, 1, 0) == 0;
}

}  // namespace corvane::platform
