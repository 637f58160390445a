#include "ferrit/linux/wayland/wayland_client.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ferrit/linux/linux_process.h"

namespace ferrit {
namespace {

// A compositor whose queue of waiting connections is full takes new ones as it accepts; we
// try again after this pause.
constexpr int kConnectRetryMilliseconds = 5;
// The most descriptors one read can bring; libwayland passes at most this many per send.
constexpr int kMostDescriptors = 28;

void pause_milliseconds(int milliseconds) {
  struct timespec pause {0, static_cast<long>(milliseconds) * 1000000};
  (void)::nanosleep(&pause, nullptr);  // an early wake only shortens a retry pause
}

// Closes every descriptor that came with a read: no event we take carries one, and a
// descriptor kept open would outlive the run in no one's hands.
void close_passed(msghdr* message) {
  for (cmsghdr* control = CMSG_FIRSTHDR(message); control != nullptr; control = CMSG_NXTHDR(message, control)) {
    if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(control);
    for (std::size_t index = 0; index < count; ++index) {
      int descriptor;
      std::memcpy(&descriptor, data + index * sizeof descriptor, sizeof descriptor);
      (void)::close(descriptor);  // ours alone: nothing else can have its number
    }
  }
}

}  // namespace

bool compositor_address(const char* display, const char* runtime_directory, sockaddr_un* address) {
  if (display == nullptr || display[0] == '\0') return false;
  const char* directory = "";
  const char* separator = "";
  if (display[0] != '/') {
    if (runtime_directory == nullptr || runtime_directory[0] != '/') return false;
    directory = runtime_directory;
    separator = "/";
  }
  std::size_t directory_length = std::strlen(directory);
  std::size_t separator_length = std::strlen(separator);
  std::size_t name_length = std::strlen(display);
  if (directory_length + separator_length + name_length >= sizeof address->sun_path) return false;
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, directory, directory_length);
  std::memcpy(address->sun_path + directory_length, separator, separator_length);
  std::memcpy(address->sun_path + directory_length + separator_length, display, name_length);
  return true;
}

bool WaylandClient::connect(const sockaddr_un& address, std::int64_t until) {
  disconnect();
  int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return false;
  // Never a blocking connect: a compositor whose queue stays full cannot hold us past `until`.
  for (;;) {
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    bool again = errno == EAGAIN || errno == EINTR;
    if (!again || now_milliseconds() + kConnectRetryMilliseconds > until) {
      (void)::close(descriptor);
      return false;
    }
    pause_milliseconds(kConnectRetryMilliseconds);
  }
  socket_ = descriptor;
  // The socket the alarm shuts down when it rings: no call on it outlives the run's bound.
  guard_connection(socket_);
  wire::start_session(&session_);
  received_length_ = 0;
  return true;
}

bool WaylandClient::send_queued(int passed, std::int64_t until) {
  std::size_t sent = 0;
  std::size_t queued = session_.out_length;
  bool failed = false;
  while (sent < queued && !failed) {
    iovec bytes{session_.out + sent, queued - sent};
    msghdr message{};
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    if (passed >= 0) {
      // The descriptor goes with the first byte of its request, as the compositor expects.
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
    }
    ssize_t written = ::sendmsg(socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) {
      sent += static_cast<std::size_t>(written);
      passed = -1;
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    // The compositor reads as it can; a full socket is waited on, within the bound.
    if (written < 0 && errno == EAGAIN && poll_until(socket_, POLLOUT, until) > 0) continue;
    failed = true;
  }
  std::memmove(session_.out, session_.out + sent, queued - sent);
  session_.out_length = queued - sent;
  if (failed) session_.failed = true;
  return !failed;
}

bool WaylandClient::receive_some(bool* none) {
  *none = false;
  iovec bytes{received_ + received_length_, sizeof received_ - received_length_};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMostDescriptors)];
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do got = ::recvmsg(socket_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); while (got < 0 && errno == EINTR);
  if (got < 0 && errno == EAGAIN) {
    *none = true;
    return true;
  }
  if (got > 0) close_passed(&message);
  if (got <= 0) {
    session_.failed = true;
    return false;
  }
  received_length_ += static_cast<std::size_t>(got);
  return true;
}

bool WaylandClient::take_received(std::int64_t until) {
  for (;;) {
    int used = 0;
    std::size_t taken = wire::take_messages(&session_, received_, received_length_, 0, &used);
    std::memmove(received_, received_ + taken, received_length_ - taken);
    received_length_ -= taken;
    if (session_.failed) return false;
    wire::Header header;
    // A whole message left means that the requests' queue is full: send, then take on.
    if (wire::read_header(received_, received_length_, &header) != wire::Frame::whole) return true;
    if (!send_queued(-1, until)) return false;
  }
}

bool WaylandClient::round_trip(std::int64_t until) {
  if (!healthy() || !wire::request_sync(&session_)) return false;
  return await_callback(until);
}

bool WaylandClient::await_callback(std::int64_t until) {
  for (;;) {
    if (!send_queued(-1, until)) return false;
    if (session_.callback_done) return true;
    if (milliseconds_until(until) == 0 || poll_until(socket_, POLLIN, until) <= 0) return false;
    bool none = false;
    if (!receive_some(&none) || !take_received(until)) return false;
  }
}

bool WaylandClient::take_arrived(std::int64_t until) {
  if (!healthy() || !send_queued(-1, until)) return false;
  for (;;) {
    bool none = false;
    if (!receive_some(&none)) return false;
    if (none) return send_queued(-1, until);
    if (!take_received(until)) return false;
    if (now_milliseconds() >= until) return send_queued(-1, until);
  }
}

bool WaylandClient::take_some(std::int64_t until) {
  bool none = false;
  return healthy() && send_queued(-1, until) && receive_some(&none) && take_received(until) &&
         send_queued(-1, until);
}

bool WaylandClient::send_receive(int write_end, std::int64_t until) {
  if (!healthy() || write_end < 0 || !send_queued(-1, until)) return false;
  if (!wire::request_receive(&session_) || !wire::request_sync(&session_)) return false;
  return send_queued(write_end, until);
}

bool WaylandClient::finish_round_trip(std::int64_t until) {
  return take_arrived(until) && (session_.callback_done || await_callback(until));
}

void WaylandClient::disconnect() {
  if (socket_ < 0) return;
  if (session_.out_length > 0) (void)send_queued(-1, now_milliseconds());  // freed with the connection anyway
  // Before the socket is closed, so that the alarm cannot shut down whatever gets its number.
  guard_connection(-1);
  (void)::close(socket_);
  socket_ = -1;
  received_length_ = 0;
  // Nothing of the compositor's outlives the connection.
  wire::start_session(&session_);
}

}  // namespace ferrit
