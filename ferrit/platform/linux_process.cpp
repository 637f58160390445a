#include "linux_process.h"

#include <cerrno>
#include <ctime>
#include <poll.h>

namespace ferrit {

std::int64_t now_milliseconds() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int wait_readable(int descriptor, int milliseconds) {
  struct pollfd watched {descriptor, POLLIN, 0};
  int ready;
  do ready = ::poll(&watched, 1, milliseconds); while (ready < 0 && errno == EINTR);
  return ready;
}

}  // namespace ferrit
