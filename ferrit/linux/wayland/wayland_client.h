// The connection to a Wayland compositor, for the wire protocol's session: a stream socket,
// made and used without ever blocking, each wait bounded by a deadline (milliseconds on the
// monotonic clock) and the socket guarded by the run's alarm. No library is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/un.h>

#include "ferrit/linux/wayland/wayland_wire.h"

namespace ferrit {

// The compositor's socket as `display` (WAYLAND_DISPLAY) names it: an absolute path, or a
// name in `runtime_directory` (XDG_RUNTIME_DIR), which must then be absolute. False when
// either is missing or the path cannot be a socket address.
bool compositor_address(const char* display, const char* runtime_directory, sockaddr_un* address);

class WaylandClient {
 public:
  WaylandClient() = default;
  WaylandClient(const WaylandClient&) = delete;
  WaylandClient& operator=(const WaylandClient&) = delete;
  ~WaylandClient() { disconnect(); }

  // Connects and starts a fresh session; false when no compositor takes the connection by
  // `until`.
  bool connect(const sockaddr_un& address, std::int64_t until);
  bool connected() const { return socket_ >= 0; }

  wire::Session& session() { return session_; }
  // True while connected and the compositor has said nothing fatal.
  bool healthy() const { return socket_ >= 0 && !session_.failed; }

  // Sends what is queued and takes events until the compositor has handled it all; false when
  // `until` comes first or the connection fails.
  bool round_trip(std::int64_t until);
  // Sends what is queued and takes the events that have arrived, without waiting for more;
  // events that keep coming are taken only until `until`.
  bool take_arrived(std::int64_t until);
  // The same for one read's worth of events at most, so that a flood of them cannot keep the
  // caller from whatever else it waits on.
  bool take_some(std::int64_t until);
  // Sends what is queued, then the request for the held offer's text with `write_end`
  // passed along and a round trip's request after it, so that the text can be read while the
  // compositor answers; the caller keeps its copy of `write_end` and closes it.
  bool send_receive(int write_end, std::int64_t until);
  // Takes the events that have arrived, then waits for the rest of the answer to the last
  // round trip's request when it has not come; false when `until` comes first or the
  // connection fails.
  bool finish_round_trip(std::int64_t until);
  // The compositor's socket, to be watched beside another descriptor; -1 when not connected.
  int socket() const { return socket_; }
  // Sends what is queued, as far as the socket takes it now, closes the connection and
  // forgets the session.
  void disconnect();

 private:
  // The bytes queued, with `passed` (or no descriptor, for -1) on the first of them.
  bool send_queued(int passed, std::int64_t until);
  // One read of what has arrived; false on end of file or failure, `*none` when nothing was
  // there.
  bool receive_some(bool* none);
  // Takes the whole messages received, sending requests meanwhile when they fill the queue.
  bool take_received(std::int64_t until);
  // Sends what is queued and takes events until the round trip's callback is done.
  bool await_callback(std::int64_t until);

  // Room for two messages of the largest size, and a read's worth beyond them.
  static constexpr std::size_t kReceiveBytes = 16384;

  // The buffers come last, so that the state a run always touches shares their first pages.
  int socket_ = -1;
  std::size_t received_length_ = 0;
  wire::Session session_;
  unsigned char received_[kReceiveBytes];
};

}  // namespace ferrit
