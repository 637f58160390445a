// The X11 display: the clipboard as the CLIPBOARD selection, reached through xcb. This is
// the only file of the product that sees X.
#include <X11/Xauth.h>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "displays.h"
#include "linux_process.h"

namespace ferrit {
namespace {

// A property is read this many 32-bit units at a time (4 MiB): some servers wrap the byte
// count of much larger replies and return nothing.
constexpr std::uint32_t kPieceUnits = 1u << 20;
// The property on our window that owners write the clipboard's data into is this, followed by
// the window's id.
constexpr char kTransferPropertyPrefix[] = "FERRIT_SELECTION_";
// Once the text has stopped, an INCR transfer is followed to its end as far as its owner
// announced, or, with no announcement, this far: past it, no text that a length word could
// count is being sent.
constexpr std::uint64_t kMostFollowedBytes = 1ull << 32;
// The bit of an event's type that says a client, not the server, sent it.
constexpr std::uint8_t kSentByClient = 0x80;

// An event carries the low 16 bits of the last request the server had read when it sent it:
// true when that is `request` or a later one, so that the event cannot answer an earlier one.
bool sent_since(std::uint16_t sequence, unsigned int request) {
  return static_cast<std::int16_t>(sequence - static_cast<std::uint16_t>(request)) >= 0;
}

// ---- Opening the connection --------------------------------------------------------------
// The socket is opened here rather than by xcb_connect, in the same way, so that every step
// has a deadline: the connect, and the setup exchange, which the alarm ends.

constexpr char kUnixSocketBase[] = "/tmp/.X11-unix/X";
constexpr unsigned int kTcpPortBase = 6000;
// libxcb gives unix sockets at least this much room for requests.
constexpr int kUnixSendBufferBytes = 64 * 1024;
// A listener whose backlog is full is tried again after this pause, until the deadline.
constexpr int kBusyRetryMilliseconds = 10;
// The authorization protocol sent, when the user's authority file has an entry for the server.
constexpr char kCookieProtocol[] = "MIT-MAGIC-COOKIE-1";
// Host names are at most this long, with their NUL.
constexpr int kHostNameBytes = 256;

bool is_named(const char* value, std::size_t length, const char* name) {
  return std::strlen(name) == length && std::memcmp(value, name, length) == 0;
}

// The protocol in front of a display name ("tcp/host:0"), as libxcb reads it.
struct Protocol {
  const char* name = nullptr;  // null when none is given
  std::size_t length = 0;
  bool is(const char* wanted) const { return name != nullptr && is_named(name, length, wanted); }
};

Protocol protocol_of(const char* display_name) {
  Protocol protocol;
  const char* slash = std::strrchr(display_name, '/');
  if (slash != nullptr) {
    protocol.name = display_name;
    protocol.length = static_cast<std::size_t>(slash - display_name);
  }
  return protocol;
}

// Connects a non-blocking `descriptor` by `deadline`: 0, or -1 with errno.
int connect_before(int descriptor, const sockaddr* address, socklen_t length, std::int64_t deadline) {
  for (;;) {
    if (::connect(descriptor, address, length) == 0) return 0;
    if (errno == EAGAIN) {
      if (now_milliseconds() >= deadline) {
        errno = ETIMEDOUT;
        return -1;
      }
      (void)::poll(nullptr, 0, kBusyRetryMilliseconds);
      continue;
    }
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    int ready = poll_until(descriptor, POLLOUT, deadline);
    if (ready <= 0) {
      if (ready == 0) errno = ETIMEDOUT;
      return -1;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    if (error != 0) {
      errno = error;
      return -1;
    }
    return 0;
  }
}

int close_keeping_errno(int descriptor) {
  int saved = errno;
  (void)::close(descriptor);
  errno = saved;
  return -1;
}

// A unix socket connected to `path`, in the abstract namespace when `abstract`; -1 with errno.
int open_unix(const char* path, bool abstract, std::int64_t deadline) {
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::size_t length = std::strlen(path);
  std::size_t skip = abstract ? 1 : 0;
  if (length + skip + 1 > sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path + skip, path, length);
  // An abstract name is exactly as long as given; a path ends at its NUL.
  socklen_t size = abstract ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + length)
                            : static_cast<socklen_t>(sizeof address);
  int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return -1;
  int send_buffer = 0;
  socklen_t option_size = sizeof send_buffer;
  if (!abstract && ::getsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &send_buffer, &option_size) == 0 &&
      send_buffer < kUnixSendBufferBytes) {
    // Only speed depends on it.
    (void)::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &kUnixSendBufferBytes, sizeof kUnixSendBufferBytes);
  }
  if (connect_before(descriptor, reinterpret_cast<const sockaddr*>(&address), size, deadline) != 0) {
    return close_keeping_errno(descriptor);
  }
  return descriptor;
}

// A TCP socket connected to `host` at `port`, trying each of its addresses in turn; -1.
int open_tcp(const char* host, const Protocol& protocol, unsigned short port, std::int64_t deadline) {
  if (protocol.name != nullptr && !protocol.is("tcp") && !protocol.is("inet") && !protocol.is("inet6")) return -1;
  if (*host == '\0') host = "localhost";
  struct addrinfo hints {};
  hints.ai_flags = AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An IPv6 address may stand in brackets.
  char bare[kHostNameBytes];
  std::size_t length = std::strlen(host);
  if (host[0] == '[' && length >= 2 && host[length - 1] == ']' && length - 2 < sizeof bare) {
    std::memcpy(bare, host + 1, length - 2);
    bare[length - 2] = '\0';
    host = bare;
    hints.ai_flags |= AI_NUMERICHOST;
    hints.ai_family = AF_INET6;
  }
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned int>(port));
  struct addrinfo* results = nullptr;
  if (::getaddrinfo(host, service, &hints, &results) != 0) return -1;
  int descriptor = -1;
  for (struct addrinfo* address = results; address != nullptr && descriptor < 0; address = address->ai_next) {
    descriptor = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
    if (descriptor < 0) continue;
    if (connect_before(descriptor, address->ai_addr, address->ai_addrlen, deadline) != 0) {
      descriptor = close_keeping_errno(descriptor);
      continue;
    }
    int on = 1;
    // Requests and their replies are small: only speed depends on it.
    (void)::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ::freeaddrinfo(results);
  return descriptor;
}

// The server's socket as libxcb finds it: TCP for a host name, else the unix socket of the
// display, in the abstract namespace first, then as a file, then TCP on this host.
int open_display_socket(const char* display_name, const char* host, int display, std::int64_t deadline) {
  Protocol protocol = protocol_of(display_name);
  unsigned short port = static_cast<unsigned short>(kTcpPortBase + static_cast<unsigned int>(display));
  bool unix_host = *host == '\0' || std::strcmp(host, "unix") == 0;
  if (!protocol.is("unix") && !unix_host) return open_tcp(host, protocol, port, deadline);
  if (protocol.name != nullptr && !protocol.is("unix")) return -1;
  char path[sizeof kUnixSocketBase + 16];
  std::snprintf(path, sizeof path, "%s%d", kUnixSocketBase, display);
  int descriptor = open_unix(path, true, deadline);
  if (descriptor >= 0 || (errno != ENOENT && errno != ECONNREFUSED)) return descriptor;
  descriptor = open_unix(path, false, deadline);
  if (descriptor < 0 && protocol.name == nullptr && *host == '\0') descriptor = open_tcp(host, protocol, port, deadline);
  return descriptor;
}

// The user's MIT-MAGIC-COOKIE-1 for the server on `descriptor`, chosen as libxcb chooses it,
// or null when the authority file has none (the server may need none).
Xauth* find_cookie(int descriptor, int display) {
  struct sockaddr_storage peer {};
  socklen_t size = sizeof peer;
  if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return nullptr;
  unsigned short family = FamilyLocal;
  const char* address = nullptr;
  std::size_t address_length = 0;
  if (peer.ss_family == AF_INET6) {
    auto* internet6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    address = reinterpret_cast<const char*>(&internet6->sin6_addr);
    address_length = sizeof internet6->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&internet6->sin6_addr)) {
      address += 12;
      address_length = 4;
      in_addr_t mapped;
      std::memcpy(&mapped, address, sizeof mapped);
      if (mapped != htonl(INADDR_LOOPBACK)) family = XCB_FAMILY_INTERNET;
    } else if (!IN6_IS_ADDR_LOOPBACK(&internet6->sin6_addr)) {
      family = XCB_FAMILY_INTERNET_6;
    }
  } else if (peer.ss_family == AF_INET) {
    auto* internet = reinterpret_cast<const sockaddr_in*>(&peer);
    address = reinterpret_cast<const char*>(&internet->sin_addr);
    address_length = sizeof internet->sin_addr;
    if (internet->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) family = XCB_FAMILY_INTERNET;
  } else if (peer.ss_family != AF_UNIX) {
    return nullptr;
  }
  char host_name[kHostNameBytes] = {};
  if (family == FamilyLocal) {
    if (::gethostname(host_name, sizeof host_name - 1) != 0) return nullptr;
    address = host_name;
    address_length = std::strlen(host_name);
  }
  char number[16];
  int number_length = std::snprintf(number, sizeof number, "%d", display);
  char protocol_name[] = "MIT-MAGIC-COOKIE-1";
  char* names[] = {protocol_name};
  const int name_lengths[] = {static_cast<int>(sizeof kCookieProtocol - 1)};
  return ::XauGetBestAuthByAddr(family, static_cast<unsigned short>(address_length), address,
                                static_cast<unsigned short>(number_length), number, 1, names, name_lengths);
}

// ---- The server's setup ------------------------------------------------------------------

// Sizes of the setup's fixed parts, as the X protocol lays them out.
static_assert(sizeof(xcb_setup_t) == 40 && sizeof(xcb_format_t) == 8 && sizeof(xcb_screen_t) == 40 &&
              sizeof(xcb_depth_t) == 8 && sizeof(xcb_visualtype_t) == 24);

// True when every length in the setup lies within the bytes the server sent, and `screen` is
// one of its screens: only then may xcb's iterators walk it.
bool setup_is_whole(const xcb_setup_t* setup, int screen) {
  if (setup == nullptr) return false;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(setup);
  // The length counts 4-byte units after the first 8 bytes, and libxcb read exactly that many.
  std::uint64_t total = 8 + 4 * static_cast<std::uint64_t>(setup->length);
  std::uint64_t at = sizeof(xcb_setup_t);
  if (at > total) return false;
  at += (static_cast<std::uint64_t>(setup->vendor_len) + 3) / 4 * 4;
  at += sizeof(xcb_format_t) * static_cast<std::uint64_t>(setup->pixmap_formats_len);
  for (int index = 0; index < setup->roots_len; ++index) {
    if (at + sizeof(xcb_screen_t) > total) return false;
    xcb_screen_t screen_fixed;
    std::memcpy(&screen_fixed, bytes + at, sizeof screen_fixed);
    at += sizeof(xcb_screen_t);
    for (int depth_index = 0; depth_index < screen_fixed.allowed_depths_len; ++depth_index) {
      if (at + sizeof(xcb_depth_t) > total) return false;
      xcb_depth_t depth;
      std::memcpy(&depth, bytes + at, sizeof depth);
      at += sizeof(xcb_depth_t) + sizeof(xcb_visualtype_t) * static_cast<std::uint64_t>(depth.visuals_len);
    }
  }
  return at <= total && screen >= 0 && screen < setup->roots_len;
}

// ---- The X11 clipboard -------------------------------------------------------------------

// The text targets asked for, in this order of preference: UTF8_STRING, STRING, TEXT.
constexpr int kTextTargetCount = 3;

enum AtomIndex { kClipboard, kTargets, kUtf8String, kText, kIncr, kTransfer, kAtomCount };

class X11Display final : public Display {
 public:
  bool connect(const char* name, EnvironmentLookup environment, std::int64_t deadline) override;
  bool prepare_receiver() override;
  bool offers_text() override;
  bool hold_offer() override;
  bool receive_text(TextBuffer& text) override;
  void release_offer() override;
  void remove_receiver() override;
  void disconnect() override;

 private:
  bool healthy() const {
    return connection_ != nullptr && !stalled_ && xcb_connection_has_error(connection_) == 0;
  }
  // When a wait for one answer ends: after the owner's time to answer, or with the run.
  std::int64_t answer_deadline() const { return std::min(now_milliseconds() + kWaitMilliseconds, run_deadline_); }
  xcb_connection_t* open_connection(const char* name, std::int64_t deadline, int* screen);
  void take_event(xcb_generic_event_t* event);
  bool pump(std::int64_t deadline);
  bool answered() const { return answer_seen_; }
  bool new_value_arrived() const { return new_value_seen_ && sent_since(new_value_sequence_, deleted_at_); }
  bool wait_until(bool (X11Display::*ready)() const, std::int64_t deadline);
  template <typename Reply> Reply* wait_reply(unsigned int sequence);
  xcb_atom_t convert(xcb_atom_t target);
  template <typename Sink> bool read_property(Sink sink);
  bool drop_property(std::uint64_t* length);
  bool receive_incrementally(TextBuffer* text, std::uint64_t announced);

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  xcb_atom_t atoms_[kAtomCount] = {};
  xcb_atom_t text_targets_[kTextTargetCount] = {};  // the text targets offered, best first
  int text_target_count_ = 0;
  unsigned int deleted_at_ = 0;    // the request that last deleted the transfer property
  unsigned int converted_at_ = 0;  // the request that last asked the owner for data
  xcb_atom_t converted_target_ = XCB_NONE;  // and what it asked for
  bool incremental_ = false;       // an INCR transfer has begun
  // The owner's first answer to the latest request, once it has come.
  bool answer_seen_ = false;
  xcb_atom_t answer_property_ = XCB_NONE;
  // The latest new value of the transfer property, told by the sequence it came with.
  bool new_value_seen_ = false;
  std::uint16_t new_value_sequence_ = 0;
  // A peer that has let one wait run out gets no second one.
  bool stalled_ = false;
  std::int64_t run_deadline_ = 0;  // every wait ends by then
};

// The connection to the display that `name` names, with its setup checked; null when there is
// none in time.
xcb_connection_t* X11Display::open_connection(const char* name, std::int64_t deadline, int* screen) {
  char* host = nullptr;
  int display = 0;
  if (xcb_parse_display(name, &host, &display, screen) == 0) return nullptr;
  std::int64_t setup_deadline = std::min(now_milliseconds() + kWaitMilliseconds, deadline);
  // libxcb waits for the setup with no time limit: the alarm shuts the socket down instead.
  int descriptor = alarm_at(setup_deadline) ? open_display_socket(name, host, display, setup_deadline) : -1;
  std::free(host);
  if (descriptor < 0) {
    (void)alarm_at(deadline);
    return nullptr;
  }
  guard_connection(descriptor);
  Xauth* cookie = find_cookie(descriptor, display);
  xcb_auth_info_t authorization{};
  if (cookie != nullptr) {
    authorization = xcb_auth_info_t{cookie->name_length, cookie->name, cookie->data_length, cookie->data};
  }
  // xcb owns the descriptor from here on, and closes it if the setup fails.
  xcb_connection_t* connection = xcb_connect_to_fd(descriptor, cookie != nullptr ? &authorization : nullptr);
  if (cookie != nullptr) ::XauDisposeAuth(cookie);
  bool connected = xcb_connection_has_error(connection) == 0 && setup_is_whole(xcb_get_setup(connection), *screen);
  if (!alarm_at(deadline)) connected = false;
  if (!connected) {
    guard_connection(-1);
    xcb_disconnect(connection);
    return nullptr;
  }
  return connection;
}

// libXau finds the authority file through the process's own environment.
bool X11Display::connect(const char* name, EnvironmentLookup /*environment*/, std::int64_t deadline) {
  run_deadline_ = deadline;
  int screen_number = 0;
  xcb_connection_t* connection = open_connection(name, deadline, &screen_number);
  if (connection == nullptr) return false;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int index = 0; index < screen_number; ++index) xcb_screen_next(&screens);
  connection_ = connection;
  root_ = screens.data->root;
  return true;
}

// Keeps what an event tells that can still be wanted, and drops the event: our owner's answer
// to our latest request, and a new value of our transfer property. Whatever else any client
// sends costs nothing to keep.
void X11Display::take_event(xcb_generic_event_t* event) {
  std::uint8_t type = event->response_type & static_cast<std::uint8_t>(~kSentByClient);
  if (type == XCB_SELECTION_NOTIFY) {
    auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
    // An answer sent before this request belongs to an earlier one, and one for another
    // target is not an answer to it.
    if (!answer_seen_ && notify->requestor == window_ && notify->selection == atoms_[kClipboard] &&
        notify->target == converted_target_ && sent_since(notify->sequence, converted_at_)) {
      answer_seen_ = true;
      answer_property_ = notify->property;
    }
  } else if (type == XCB_PROPERTY_NOTIFY && (event->response_type & kSentByClient) == 0) {
    // Only the server makes these; one that another client sent tells nothing.
    auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (notify->window == window_ && notify->atom == atoms_[kTransfer] && notify->state == XCB_PROPERTY_NEW_VALUE) {
      new_value_seen_ = true;
      new_value_sequence_ = notify->sequence;
    }
  }
  std::free(event);
}

// Waits until the server has sent something, then takes every event that arrived; false, and
// the display given up, when nothing came by `deadline` or the connection broke.
bool X11Display::pump(std::int64_t deadline) {
  if (poll_until(xcb_get_file_descriptor(connection_), POLLIN, deadline) <= 0) {
    stalled_ = true;
    return false;
  }
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) take_event(event);
  return healthy();
}

template <typename Reply>
Reply* X11Display::wait_reply(unsigned int sequence) {
  if (!healthy() || xcb_flush(connection_) <= 0) return nullptr;
  std::int64_t deadline = answer_deadline();
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection_, sequence, &reply, &error) != 0) {
      std::free(error);
      return static_cast<Reply*>(reply);
    }
    if (!pump(deadline)) return nullptr;
  }
}

bool X11Display::wait_until(bool (X11Display::*ready)() const, std::int64_t deadline) {
  if (!healthy() || xcb_flush(connection_) <= 0) return false;
  for (;;) {
    // Waiting for a reply reads the socket, and with it events that libxcb then holds: those
    // are looked at first, since the socket may have nothing more to say.
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) take_event(event);
    if ((this->*ready)()) return true;
    if (!pump(deadline)) return false;
  }
}

bool X11Display::prepare_receiver() {
  if (!healthy()) return false;
  xcb_window_t window = xcb_generate_id(connection_);
  if (window == static_cast<xcb_window_t>(-1)) return false;
  const std::uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  // An input-only window that is never mapped: the owner needs somewhere to put the data.
  xcb_void_cookie_t created = xcb_create_window_checked(
      connection_, 0, window, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
      XCB_CW_EVENT_MASK, events);
  // No other live window has this id, so runs at the same time never share a transfer, even
  // with owners that tell transfers apart by the property alone; ids, and so the names the
  // server keeps for good, repeat from one run to the next.
  char transfer_name[sizeof kTransferPropertyPrefix + 8];
  std::snprintf(transfer_name, sizeof transfer_name, "%s%08" PRIX32, kTransferPropertyPrefix, window);
  const char* const names[kAtomCount] = {"CLIPBOARD", "TARGETS", "UTF8_STRING", "TEXT", "INCR", transfer_name};
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  for (int index = 0; index < kAtomCount; ++index) {
    cookies[index] = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(names[index])), names[index]);
  }
  bool interned = true;
  for (int index = 0; index < kAtomCount && interned; ++index) {
    xcb_intern_atom_reply_t* reply = wait_reply<xcb_intern_atom_reply_t>(cookies[index].sequence);
    interned = reply != nullptr;
    if (reply != nullptr) atoms_[index] = reply->atom;
    std::free(reply);
  }
  // The atoms' replies came after the window request, so its error, if any, is already here.
  xcb_generic_error_t* error = interned ? xcb_request_check(connection_, created) : nullptr;
  if (!interned || error != nullptr) {
    std::free(error);
    return false;
  }
  window_ = window;
  return true;
}

// Asks the clipboard's owner for `target` and waits for its answer: the property it wrote,
// or none.
xcb_atom_t X11Display::convert(xcb_atom_t target) {
  answer_seen_ = false;
  converted_target_ = target;
  converted_at_ =
      xcb_convert_selection(connection_, window_, atoms_[kClipboard], target, atoms_[kTransfer], XCB_CURRENT_TIME)
          .sequence;
  if (!wait_until(&X11Display::answered, answer_deadline())) return XCB_NONE;
  return answer_property_;
}

// One piece of a property as the server gave it.
struct Piece {
  xcb_atom_t type;
  std::uint8_t format;
  const unsigned char* bytes;
  std::size_t length;
};

// The bytes of a property reply's value, or -1 when the reply does not hold as many as it
// claims: a server's word is checked before anything is read through it.
std::int64_t value_length(const xcb_get_property_reply_t* reply) {
  if (reply->format != 8 && reply->format != 16 && reply->format != 32) return reply->value_len == 0 ? 0 : -1;
  std::uint64_t length = static_cast<std::uint64_t>(reply->value_len) * (reply->format / 8u);
  if (length > 4 * static_cast<std::uint64_t>(reply->length)) return -1;
  return static_cast<std::int64_t>(length);
}

// Reads the whole transfer property in bounded pieces, handing each to `sink`, which says
// whether to go on; the server deletes the property once its last piece has been read.
template <typename Sink>
bool X11Display::read_property(Sink sink) {
  std::uint32_t offset = 0;
  for (;;) {
    xcb_get_property_cookie_t cookie =
        xcb_get_property(connection_, 1, window_, atoms_[kTransfer], XCB_GET_PROPERTY_TYPE_ANY, offset, kPieceUnits);
    xcb_get_property_reply_t* reply = wait_reply<xcb_get_property_reply_t>(cookie.sequence);
    if (reply == nullptr) return false;
    std::int64_t length = value_length(reply);
    bool last = reply->bytes_after == 0;
    // Every piece but the last is a whole number of units, or the next would overlap it.
    bool whole = length >= 0 && (last || (length > 0 && length % 4 == 0));
    bool going_on = reply->type != XCB_NONE && whole &&
                    sink(Piece{reply->type, reply->format, static_cast<const unsigned char*>(xcb_get_property_value(reply)),
                               static_cast<std::size_t>(length)});
    if (last) deleted_at_ = cookie.sequence;
    std::free(reply);
    if (!going_on) return false;
    if (last) return true;
    offset += static_cast<std::uint32_t>(length / 4);
  }
}

// Deletes the transfer property without receiving its value, giving its length: the owner
// is asked for its next chunk as if it had been read.
bool X11Display::drop_property(std::uint64_t* length) {
  xcb_get_property_cookie_t measured =
      xcb_get_property(connection_, 0, window_, atoms_[kTransfer], XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
  xcb_get_property_reply_t* reply = wait_reply<xcb_get_property_reply_t>(measured.sequence);
  if (reply == nullptr) return false;
  bool present = reply->type != XCB_NONE;
  std::uint32_t total = reply->bytes_after;
  std::free(reply);
  if (!present) return false;
  // Asking for what is left after the last whole unit deletes the property.
  xcb_get_property_cookie_t deleted =
      xcb_get_property(connection_, 1, window_, atoms_[kTransfer], XCB_GET_PROPERTY_TYPE_ANY, total / 4, 1);
  reply = wait_reply<xcb_get_property_reply_t>(deleted.sequence);
  if (reply == nullptr) return false;
  bool gone = reply->bytes_after == 0;
  std::free(reply);
  if (!gone) return false;
  deleted_at_ = deleted.sequence;
  *length = total;
  return true;
}

bool X11Display::offers_text() {
  if (window_ == 0 || !healthy()) return false;
  // With no owner the server itself answers at once with no property.
  if (convert(atoms_[kTargets]) == XCB_NONE) return false;
  const xcb_atom_t preferred[kTextTargetCount] = {atoms_[kUtf8String], XCB_ATOM_STRING, atoms_[kText]};
  bool offered_ranks[kTextTargetCount] = {};
  auto scan = [&](const Piece& piece) {
    // Owners label the list ATOM or, in older ones, TARGETS.
    if ((piece.type != XCB_ATOM_ATOM && piece.type != atoms_[kTargets]) || piece.format != 32) return false;
    for (std::size_t at = 0; at + sizeof(xcb_atom_t) <= piece.length; at += sizeof(xcb_atom_t)) {
      xcb_atom_t offered;
      std::memcpy(&offered, piece.bytes + at, sizeof offered);
      for (int rank = 0; rank < kTextTargetCount; ++rank) {
        if (offered == preferred[rank]) offered_ranks[rank] = true;
      }
    }
    return true;
  };
  if (!read_property(scan)) return false;
  text_target_count_ = 0;
  for (int rank = 0; rank < kTextTargetCount; ++rank) {
    if (offered_ranks[rank]) text_targets_[text_target_count_++] = preferred[rank];
  }
  return text_target_count_ > 0;
}

bool X11Display::hold_offer() {
  // The selection stays with its owner, who may change at any moment: the offer held is the
  // text targets found, asked for in turn.
  return text_target_count_ > 0 && healthy();
}

// INCR: each deletion of the property asks the owner for its next chunk, and an empty chunk
// ends the transfer. The owner announced a lower bound of the whole length: a transfer that
// ends short of it has lost bytes.
//
// Once the text is whole, or cannot fit, the rest is deleted unread to the end of the transfer
// (as far as the owner announced, when it did): an owner such as xclip, left in the middle of
// one, writes its next chunk to a window that is gone and dies of it, and the clipboard with it.
bool X11Display::receive_incrementally(TextBuffer* text, std::uint64_t announced) {
  bool dropping = false;
  bool handed_over = false;  // once dropping: whether the text was whole or did not fit
  std::uint64_t dropped = 0;
  std::uint64_t followed = announced != 0 ? announced : kMostFollowedBytes;
  for (;;) {
    if (dropping && text->seen + dropped > followed) return handed_over;
    if (!wait_until(&X11Display::new_value_arrived, answer_deadline())) return handed_over;
    if (dropping) {
      std::uint64_t length = 0;
      if (!drop_property(&length) || length == 0) return handed_over;
      dropped += length;
      continue;
    }
    std::uint64_t before = text->seen;
    Take taken = Take::more;
    auto keep = [&](const Piece& piece) {
      if (piece.format != 8 && piece.length != 0) return false;
      // The rest of a chunk after the text stopped is read to its end, which deletes it.
      if (taken == Take::more) {
        taken = take_bytes(text, piece.bytes, piece.length);
      } else {
        dropped += piece.length;
      }
      return true;
    };
    if (!read_property(keep)) return taken == Take::enough;
    if (taken != Take::more) {
      dropping = true;
      handed_over = taken == Take::enough;
    } else if (text->seen == before) {
      return text->seen >= announced;
    }
  }
}

bool X11Display::receive_text(TextBuffer& text) {
  if (text_target_count_ == 0 || !healthy()) return false;
  // An owner may refuse a target it lists: the next one offered is asked for instead.
  int target = 0;
  while (target < text_target_count_ && convert(text_targets_[target]) == XCB_NONE) ++target;
  if (target == text_target_count_) return false;
  Take taken = Take::more;
  bool incremental = false;
  std::uint32_t announced = 0;
  auto keep = [&](const Piece& piece) {
    incremental = piece.type == atoms_[kIncr];
    if (incremental) {
      // Some owners announce nothing: the lower bound is 0 then.
      if (piece.format == 32 && piece.length >= sizeof announced) std::memcpy(&announced, piece.bytes, sizeof announced);
      return true;
    }
    if (piece.format != 8 && piece.length != 0) return false;
    taken = take_bytes(&text, piece.bytes, piece.length);
    return taken == Take::more;
  };
  bool read = read_property(keep);
  if (taken != Take::enough && !read) return false;
  incremental_ = incremental;
  return !incremental || receive_incrementally(&text, announced);
}

void X11Display::release_offer() {
  if (text_target_count_ == 0 || !healthy()) return;
  // Some owners still send to our window once an INCR transfer has ended (xsel tells the end
  // with one more notification), and die if the window has gone. Asking once more and waiting
  // for the answer lets all they sent before it arrive first. The transfer property is never
  // deleted here, which would ask an owner for more just before the window goes.
  if (incremental_ && convert(atoms_[kTargets]) != XCB_NONE) (void)read_property([](const Piece&) { return true; });
}

void X11Display::remove_receiver() {
  if (!healthy() || window_ == 0) return;
  xcb_destroy_window(connection_, window_);
  window_ = 0;
  // A failed flush leaves the window to the server, which destroys it with the connection.
  (void)xcb_flush(connection_);
}

void X11Display::disconnect() {
  if (connection_ == nullptr) return;
  guard_connection(-1);
  xcb_disconnect(connection_);
  connection_ = nullptr;
}

}  // namespace

Display* x11_display() {
  static X11Display display;
  return &display;
}

}  // namespace ferrit
