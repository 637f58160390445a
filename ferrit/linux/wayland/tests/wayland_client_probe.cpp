// Reads the Wayland clipboard's text with ferrit's own wire client, as the tests' witness of
// what that client does against a real compositor: the text on standard output, the
// data-control protocol it bound ("ext" or "wlr") on standard error, and status 0; status 1
// when it could not read.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ferrit/linux/linux_process.h"
#include "ferrit/linux/wayland/wayland_client.h"

namespace {

// Each exchange with the compositor and each wait for the owner's bytes gets this long.
constexpr std::int64_t kWaitMilliseconds = 3000;

int read_clipboard() {
  sockaddr_un address;
  if (!ferrit::compositor_address(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_RUNTIME_DIR"), &address)) return 1;
  static ferrit::WaylandClient client;
  auto until = [] { return ferrit::now_milliseconds() + kWaitMilliseconds; };
  ferrit::wire::Session& session = client.session();
  if (!client.connect(address, until()) || !ferrit::wire::request_registry(&session) || !client.round_trip(until()) ||
      !ferrit::wire::request_device(&session) || !client.round_trip(until()) || !ferrit::wire::hold_current(&session)) {
    return 1;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return 1;
  bool sent = client.send_receive(ends[1], until());
  ::close(ends[1]);
  if (!sent || !client.round_trip(until())) return 1;
  char buffer[65536];
  for (;;) {
    if (ferrit::poll_until(ends[0], POLLIN, until()) <= 0) return 1;
    ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 1;
    if (got == 0) break;
    if (std::fwrite(buffer, 1, static_cast<std::size_t>(got), stdout) != static_cast<std::size_t>(got)) return 1;
  }
  ::close(ends[0]);
  ferrit::wire::release_held(&session);
  ferrit::wire::request_release(&session);
  std::fputs(session.family == ferrit::wire::Family::ext ? "ext" : "wlr", stderr);
  client.disconnect();
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main() { return read_clipboard(); }
