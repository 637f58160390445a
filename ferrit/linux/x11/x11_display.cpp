// The X11 display: the clipboard as the CLIPBOARD selection, reached through xcb. This is
// the only file of the product that sees X.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "ferrit/linux/displays.h"
#include "ferrit/linux/linux_process.h"
#include "ferrit/text/text_encoding.h"

namespace ferrit {
namespace {

// A property is read this many 32-bit units at a time (1 MiB): some servers wrap the byte
// count of much larger replies and return nothing, and each piece must arrive within one wait
// of its first bytes, which a link of a few hundred kB/s still does.
constexpr std::uint32_t kPieceUnits = 1u << 18;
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

// ---- The user's authority file ----------------------------------------------------------
// Read here rather than through libXau, which reads without bound: a real authority file holds
// a few entries of some hundred bytes each, and only a regular file is one.

// Read no further into an authority file: past this, no entry is looked for.
constexpr std::size_t kMostAuthorityBytes = 64 * 1024;
// The families of an entry's address, as the authority file numbers them.
constexpr std::uint16_t kFamilyInternet = XCB_FAMILY_INTERNET;
constexpr std::uint16_t kFamilyInternet6 = XCB_FAMILY_INTERNET_6;
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;

// One counted string of an authority entry.
struct Counted {
  const unsigned char* bytes = nullptr;
  std::uint16_t length = 0;
  bool is(const void* wanted, std::size_t wanted_length) const {
    return length == wanted_length && (length == 0 || std::memcmp(bytes, wanted, length) == 0);
  }
};

// Where an entry's fields are read from: each number is 16 bits, most significant byte first.
struct AuthorityReader {
  const unsigned char* bytes;
  std::size_t length;
  std::size_t at = 0;
  bool number(std::uint16_t* value) {
    if (length - at < 2) return false;
    *value = static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
    at += 2;
    return true;
  }
  bool counted(Counted* field) {
    if (!number(&field->length) || length - at < field->length) return false;
    field->bytes = bytes + at;
    at += field->length;
    return true;
  }
};

// The server being connected to, as authority entries name it.
struct ServerAddress {
  std::uint16_t family = kFamilyLocal;
  const void* address = nullptr;
  std::size_t address_length = 0;
  char number[16] = {};
};

// The first MIT-MAGIC-COOKIE-1 entry for `server` in the authority file's `bytes`, matched as
// libXau matches it; false when there is none, and an entry cut off at the end is none.
bool find_cookie_in(const unsigned char* bytes, std::size_t length, const ServerAddress& server, Counted* name,
                    Counted* data) {
  AuthorityReader reader{bytes, length};
  for (;;) {
    std::uint16_t family = 0;
    Counted address, number;
    if (!reader.number(&family) || !reader.counted(&address) || !reader.counted(&number) ||
        !reader.counted(name) || !reader.counted(data)) {
      return false;
    }
    bool host = family == kFamilyWild || (family == server.family && address.is(server.address, server.address_length));
    bool display = number.length == 0 || number.is(server.number, std::strlen(server.number));
    if (host && display && name->is(kCookieProtocol, sizeof kCookieProtocol - 1)) return true;
  }
}

// The path of the user's authority file, in `path`; false when there is none.
bool authority_path(EnvironmentLookup environment, char* path, std::size_t size) {
  const char* named = environment("XAUTHORITY");
  if (named != nullptr) return std::snprintf(path, size, "%s", named) < static_cast<int>(size);
  const char* home = environment("HOME");
  return home != nullptr && std::snprintf(path, size, "%s/.Xauthority", home) < static_cast<int>(size);
}

// Reads the start of the user's authority file into `bytes`, giving how much was read; 0 when
// it is no regular file. Opened without waiting, so that a FIFO cannot hold the run, and read
// while the alarm guards the connection, so that a file that stalls ends with it.
std::size_t read_authority(EnvironmentLookup environment, unsigned char* bytes, std::size_t size) {
  char path[4096];
  if (!authority_path(environment, path, sizeof path)) return 0;
  int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) return 0;
  struct stat status {};
  std::size_t done = 0;
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
    while (done < size) {
      ssize_t got = ::read(descriptor, bytes + done, size - done);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
  }
  (void)::close(descriptor);
  return done;
}

// The server on `descriptor`, named as libxcb names it to find its cookie; false for a kind of
// socket that has none.
bool address_of_server(int descriptor, int display, struct sockaddr_storage* peer, char* host_name,
                       ServerAddress* server) {
  socklen_t size = sizeof *peer;
  if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(peer), &size) != 0) return false;
  server->family = kFamilyLocal;
  if (peer->ss_family == AF_INET6) {
    auto* internet6 = reinterpret_cast<const sockaddr_in6*>(peer);
    const unsigned char* address = reinterpret_cast<const unsigned char*>(&internet6->sin6_addr);
    server->address = address;
    server->address_length = sizeof internet6->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&internet6->sin6_addr)) {
      server->address = address + 12;
      server->address_length = 4;
      in_addr_t mapped;
      std::memcpy(&mapped, address + 12, sizeof mapped);
      if (mapped != htonl(INADDR_LOOPBACK)) server->family = kFamilyInternet;
    } else if (!IN6_IS_ADDR_LOOPBACK(&internet6->sin6_addr)) {
      server->family = kFamilyInternet6;
    }
  } else if (peer->ss_family == AF_INET) {
    auto* internet = reinterpret_cast<const sockaddr_in*>(peer);
    server->address = &internet->sin_addr;
    server->address_length = sizeof internet->sin_addr;
    if (internet->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) server->family = kFamilyInternet;
  } else if (peer->ss_family != AF_UNIX) {
    return false;
  }
  if (server->family == kFamilyLocal) {
    if (::gethostname(host_name, kHostNameBytes - 1) != 0) return false;
    server->address = host_name;
    server->address_length = std::strlen(host_name);
  }
  std::snprintf(server->number, sizeof server->number, "%d", display);
  return true;
}

// The user's MIT-MAGIC-COOKIE-1 for the server on `descriptor`, chosen as libxcb chooses it,
// in `*authorization`; false when the authority file has none (the server may need none). The
// cookie points into `file`.
bool find_cookie(int descriptor, int display, EnvironmentLookup environment, unsigned char* file,
                 xcb_auth_info_t* authorization) {
  struct sockaddr_storage peer {};
  char host_name[kHostNameBytes] = {};
  ServerAddress server;
  if (!address_of_server(descriptor, display, &peer, host_name, &server)) return false;
  std::size_t length = read_authority(environment, file, kMostAuthorityBytes);
  Counted name, data;
  if (!find_cookie_in(file, length, server, &name, &data)) return false;
  // xcb takes the fields as writable, but only reads them.
  *authorization = xcb_auth_info_t{name.length, reinterpret_cast<char*>(const_cast<unsigned char*>(name.bytes)),
                                   data.length, reinterpret_cast<char*>(const_cast<unsigned char*>(data.bytes))};
  return true;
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

// The X protocol promises requests of at least this many 4-byte units; given a setup that
// allows fewer, libxcb locks itself up at the first request longer than that.
constexpr std::uint16_t kLeastRequestUnits = 4096;

// The text targets asked for, in this order of preference: UTF8_STRING, STRING, TEXT.
constexpr int kTextTargetCount = 3;

enum AtomIndex {
  kClipboard,
  kTargets,
  kUtf8String,
  kText,
  kIncr,
  kCompoundText,
  kPlainUtf8,
  kPlain,
  kTransfer,
  kAtomCount
};
// The names of all atoms but the transfer property's, which is made for each window.
constexpr const char* kAtomNames[kTransfer] = {
    "CLIPBOARD", "TARGETS", "UTF8_STRING", "TEXT", "INCR", "COMPOUND_TEXT", "text/plain;charset=utf-8", "text/plain"};
// The atoms that name a text type besides STRING, which has a number of its own.
constexpr AtomIndex kTextTypes[] = {kUtf8String, kText, kCompoundText, kPlainUtf8, kPlain};
constexpr char kStringName[] = "STRING";

// One piece of a property as the server gave it.
struct Piece {
  xcb_atom_t type;
  std::uint8_t format;
  const unsigned char* bytes;
  std::size_t length;
};

// What one answer of the owner came to: its text, a refusal or what is not text (the next
// target may still serve), or a failure that ends the reading.
enum class Answer { text, refused, failed };

// The text of one answer as it arrives, in the encoding its type names.
struct TextReceipt {
  TextBuffer* text = nullptr;
  bool incremental = false;
  xcb_atom_t type = XCB_NONE;  // the type of the text's first piece, once it has come
  bool not_text = false;  // a piece was not text, or held what cannot be handed over
};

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
  xcb_connection_t* open_connection(const char* name, EnvironmentLookup environment, std::int64_t deadline,
                                    int* screen);
  template <typename Call> int guarded(Call call);
  bool flush();
  void take_event(xcb_generic_event_t* event);
  bool answers_conversion(xcb_atom_t target) const;
  bool pump(std::int64_t deadline);
  bool answered() const { return answer_seen_; }
  bool new_value_arrived() const { return new_value_seen_ && sent_since(new_value_sequence_, deleted_at_); }
  bool wait_until(bool (X11Display::*ready)() const, std::int64_t deadline);
  template <typename Reply> Reply* wait_reply(unsigned int sequence);
  xcb_window_t owner();
  void settle_transfer(xcb_window_t transfer_owner);
  xcb_atom_t convert(xcb_atom_t target);
  template <typename Sink> bool read_property(Sink sink);
  bool drop_property(std::uint64_t* length);
  template <typename Sink> bool follow_transfer(Sink sink, std::uint64_t announced);
  bool read_targets();
  bool encoding_of(xcb_atom_t type, TextEncoding* encoding) const;
  Take take_text(TextReceipt* receipt, const Piece& piece) const;
  Answer receive_answer(xcb_atom_t target, TextBuffer* text);

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  xcb_atom_t atoms_[kAtomCount] = {};
  xcb_atom_t text_targets_[kTextTargetCount] = {};  // the text targets offered, best first
  int text_target_count_ = 0;
  unsigned int deleted_at_ = 0;    // the request that last deleted the transfer property
  unsigned int converted_at_ = 0;  // the request that last asked the owner for data
  xcb_atom_t converted_target_ = XCB_NONE;  // and what it asked for
  // The owner's first answer to the latest request, once it has come.
  bool answer_seen_ = false;
  xcb_atom_t answer_property_ = XCB_NONE;
  // The latest new value of the transfer property, told by the sequence it came with.
  bool new_value_seen_ = false;
  std::uint16_t new_value_sequence_ = 0;
  // A peer that has let one wait run out gets no second one.
  bool stalled_ = false;
  std::int64_t run_deadline_ = 0;  // every wait ends by then
  unsigned char authority_[kMostAuthorityBytes] = {};  // the start of the user's authority file
};

// The connection to the display that `name` names, with its setup checked; null when there is
// none in time.
xcb_connection_t* X11Display::open_connection(const char* name, EnvironmentLookup environment, std::int64_t deadline,
                                              int* screen) {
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
  xcb_auth_info_t authorization{};
  bool cookie = find_cookie(descriptor, display, environment, authority_, &authorization);
  // xcb owns the descriptor from here on, and closes it if the setup fails.
  xcb_connection_t* connection = xcb_connect_to_fd(descriptor, cookie ? &authorization : nullptr);
  const xcb_setup_t* setup = xcb_connection_has_error(connection) == 0 ? xcb_get_setup(connection) : nullptr;
  bool connected = setup_is_whole(setup, *screen) && setup->maximum_request_length >= kLeastRequestUnits;
  if (!alarm_at(deadline)) connected = false;
  if (!connected) {
    guard_connection(-1);
    xcb_disconnect(connection);
    return nullptr;
  }
  return connection;
}

bool X11Display::connect(const char* name, EnvironmentLookup environment, std::int64_t deadline) {
  run_deadline_ = deadline;
  int screen_number = 0;
  xcb_connection_t* connection = open_connection(name, environment, deadline, &screen_number);
  if (connection == nullptr) return false;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int index = 0; index < screen_number; ++index) xcb_screen_next(&screens);
  connection_ = connection;
  root_ = screens.data->root;
  return true;
}

// Makes one call into libxcb that may read or write: libxcb reads a packet it has begun to its
// end, and writes a request whole, waiting on the socket with no time limit. The alarm, set for
// one wait from now, shuts the socket down if the server stops within it, and the call returns
// with the connection broken.
template <typename Call>
int X11Display::guarded(Call call) {
  if (!alarm_at(answer_deadline())) {
    stalled_ = true;
    return 0;
  }
  int result = call();
  if (!alarm_at(run_deadline())) stalled_ = true;
  return result;
}

bool X11Display::flush() {
  return healthy() && guarded([this] { return xcb_flush(connection_); }) > 0 && healthy();
}

bool X11Display::encoding_of(xcb_atom_t type, TextEncoding* encoding) const {
  if (type == XCB_ATOM_STRING) return encoding_of_type(kStringName, sizeof kStringName - 1, encoding);
  for (AtomIndex index : kTextTypes) {
    if (type == atoms_[index]) return encoding_of_type(kAtomNames[index], std::strlen(kAtomNames[index]), encoding);
  }
  return false;
}

// An answer sent before the latest request belongs to an earlier one; one for another target
// is no answer to it, except that some owners name the text type they wrote instead of the
// text target asked for.
bool X11Display::answers_conversion(xcb_atom_t target) const {
  TextEncoding encoding;
  return target == converted_target_ || (converted_target_ != atoms_[kTargets] && encoding_of(target, &encoding));
}

// Keeps what an event tells that can still be wanted, and drops the event: our owner's answer
// to our latest request, and a new value of our transfer property. Whatever else any client
// sends costs nothing to keep.
void X11Display::take_event(xcb_generic_event_t* event) {
  std::uint8_t type = event->response_type & static_cast<std::uint8_t>(~kSentByClient);
  if (type == XCB_SELECTION_NOTIFY) {
    auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
    if (!answer_seen_ && notify->requestor == window_ && notify->selection == atoms_[kClipboard] &&
        answers_conversion(notify->target) && sent_since(notify->sequence, converted_at_)) {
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
  (void)guarded([this] {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) take_event(event);
    return 0;
  });
  return healthy();
}

template <typename Reply>
Reply* X11Display::wait_reply(unsigned int sequence) {
  if (!flush()) return nullptr;
  std::int64_t deadline = answer_deadline();
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (guarded([&] { return xcb_poll_for_reply(connection_, sequence, &reply, &error); }) != 0) {
      std::free(error);
      return static_cast<Reply*>(reply);
    }
    if (!healthy() || !pump(deadline)) return nullptr;
  }
}

bool X11Display::wait_until(bool (X11Display::*ready)() const, std::int64_t deadline) {
  if (!flush()) return false;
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
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  for (int index = 0; index < kAtomCount; ++index) {
    const char* name = index == kTransfer ? transfer_name : kAtomNames[index];
    cookies[index] = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  }
  bool interned = true;
  for (int index = 0; index < kAtomCount && interned; ++index) {
    xcb_intern_atom_reply_t* reply = wait_reply<xcb_intern_atom_reply_t>(cookies[index].sequence);
    interned = reply != nullptr;
    if (reply != nullptr) atoms_[index] = reply->atom;
    std::free(reply);
  }
  if (!interned) return false;
  // The atoms' replies came after the window request, so its error, if any, is already here.
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  int known = guarded([&] { return xcb_poll_for_reply(connection_, created.sequence, &reply, &error); });
  bool made = known != 0 && error == nullptr && healthy();
  std::free(reply);
  std::free(error);
  if (!made) return false;
  window_ = window;
  return true;
}

// The window that owns the clipboard, or none.
xcb_window_t X11Display::owner() {
  xcb_get_selection_owner_cookie_t cookie = xcb_get_selection_owner(connection_, atoms_[kClipboard]);
  xcb_get_selection_owner_reply_t* reply = wait_reply<xcb_get_selection_owner_reply_t>(cookie.sequence);
  xcb_window_t owner = reply != nullptr ? reply->owner : XCB_NONE;
  std::free(reply);
  return owner;
}

// Some owners still send to our window once an INCR transfer has ended (xsel tells the end
// to itself with the deletion of the last, empty chunk), and die if the window has gone by
// then. Asking the same owner once more, and waiting for its answer, lets all it sent before
// arrive first; this comes before the length word, so that nothing waits on an owner after
// it, and only while `transfer_owner` still owns the clipboard: a new owner knows nothing of
// the transfer, and may never answer.
void X11Display::settle_transfer(xcb_window_t transfer_owner) {
  if (!healthy() || transfer_owner == XCB_NONE || owner() != transfer_owner) return;
  // Its answer is left unread: the text is whole whatever it says, or whether it comes.
  (void)convert(atoms_[kTargets]);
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

// INCR: each deletion of the property asks the owner for its next chunk, and an empty chunk
// ends the transfer. Each chunk goes to `sink` until it says that it has enough or can take no
// more; the owner announced a lower bound of the whole length, and a transfer that ends short
// of it has lost bytes. True when the transfer ended whole or the sink had enough.
//
// Once the sink has stopped, the rest is deleted unread to the end of the transfer (as far as
// the owner announced, when it did): an owner such as xclip, left in the middle of one, writes
// its next chunk to a window that is gone and dies of it, and the clipboard with it.
template <typename Sink>
bool X11Display::follow_transfer(Sink sink, std::uint64_t announced) {
  bool dropping = false;
  bool handed_over = false;  // once dropping: whether the sink had enough
  std::uint64_t received = 0;
  std::uint64_t followed = announced != 0 ? announced : kMostFollowedBytes;
  for (;;) {
    if (dropping && received > followed) return handed_over;
    if (!wait_until(&X11Display::new_value_arrived, answer_deadline())) return handed_over;
    if (dropping) {
      std::uint64_t length = 0;
      if (!drop_property(&length) || length == 0) return handed_over;
      received += length;
      continue;
    }
    std::uint64_t before = received;
    Take taken = Take::more;
    auto keep = [&](const Piece& piece) {
      received += piece.length;
      // The rest of a chunk after the sink stopped is read to its end, which deletes it.
      if (taken == Take::more) taken = sink(piece);
      return true;
    };
    if (!read_property(keep)) return taken == Take::enough;
    if (taken != Take::more) {
      dropping = true;
      handed_over = taken == Take::enough;
    } else if (received == before) {
      return received >= announced;
    }
  }
}

// Reads the owner's list of targets, by INCR too, and keeps the text targets among them; false
// when the answer is no list.
bool X11Display::read_targets() {
  const xcb_atom_t preferred[kTextTargetCount] = {atoms_[kUtf8String], XCB_ATOM_STRING, atoms_[kText]};
  bool offered_ranks[kTextTargetCount] = {};
  bool incremental = false;
  std::uint32_t announced = 0;
  auto scan = [&](const Piece& piece) {
    // Owners label the list ATOM or, in older ones, TARGETS; an INCR transfer ends with an
    // empty chunk of any type.
    bool list = (piece.type == XCB_ATOM_ATOM || piece.type == atoms_[kTargets]) && piece.format == 32;
    if (!list) return incremental && piece.length == 0 ? Take::more : Take::refused;
    for (std::size_t at = 0; at + sizeof(xcb_atom_t) <= piece.length; at += sizeof(xcb_atom_t)) {
      xcb_atom_t offered;
      std::memcpy(&offered, piece.bytes + at, sizeof offered);
      for (int rank = 0; rank < kTextTargetCount; ++rank) {
        if (offered == preferred[rank]) offered_ranks[rank] = true;
      }
    }
    return Take::more;
  };
  auto keep = [&](const Piece& piece) {
    if (piece.type != atoms_[kIncr]) return scan(piece) == Take::more;
    incremental = true;
    // Some owners announce nothing: the lower bound is 0 then.
    if (piece.format == 32 && piece.length >= sizeof announced) std::memcpy(&announced, piece.bytes, sizeof announced);
    return true;
  };
  if (!read_property(keep)) return false;
  if (incremental && !follow_transfer(scan, announced)) return false;
  text_target_count_ = 0;
  for (int rank = 0; rank < kTextTargetCount; ++rank) {
    if (offered_ranks[rank]) text_targets_[text_target_count_++] = preferred[rank];
  }
  return true;
}

bool X11Display::offers_text() {
  if (window_ == 0 || !healthy()) return false;
  // With no owner the server itself answers at once with no property.
  bool listed = convert(atoms_[kTargets]) != XCB_NONE && read_targets();
  if (!healthy()) return false;
  if (!listed) {
    // An owner that lists no targets may still serve text: each text target is asked for.
    if (owner() == XCB_NONE) return false;
    const xcb_atom_t every[kTextTargetCount] = {atoms_[kUtf8String], XCB_ATOM_STRING, atoms_[kText]};
    std::copy(every, every + kTextTargetCount, text_targets_);
    text_target_count_ = kTextTargetCount;
  }
  return text_target_count_ > 0;
}

bool X11Display::hold_offer() {
  // The selection stays with its owner, who may change at any moment: the offer held is the
  // text targets found, asked for in turn.
  return text_target_count_ > 0 && healthy();
}

// Keeps one piece of an answer's text, as long as it is text of one type in bytes, and stops as
// soon as the text, in UTF-8, cannot fit.
Take X11Display::take_text(TextReceipt* receipt, const Piece& piece) const {
  // An INCR transfer ends with an empty chunk, of whatever type.
  if (receipt->incremental && piece.length == 0) return Take::more;
  if (receipt->type == XCB_NONE) {
    TextEncoding encoding;
    if (piece.format != 8 || !encoding_of(piece.type, &encoding)) {
      receipt->not_text = true;
      return Take::refused;
    }
    expect_encoding(receipt->text, encoding);
    receipt->type = piece.type;
  } else if (piece.type != receipt->type || piece.format != 8) {
    receipt->not_text = true;
    return Take::refused;
  }
  Take taken = take_bytes(receipt->text, piece.bytes, piece.length);
  if (receipt->text->scan.refused) {
    receipt->not_text = true;
    return Take::refused;
  }
  return taken;
}

// Asks the owner for `target` and receives its answer into `text`.
Answer X11Display::receive_answer(xcb_atom_t target, TextBuffer* text) {
  if (convert(target) == XCB_NONE) return healthy() ? Answer::refused : Answer::failed;
  TextReceipt receipt;
  receipt.text = text;
  Take taken = Take::more;
  bool incremental = false;
  std::uint32_t announced = 0;
  auto keep = [&](const Piece& piece) {
    if (piece.type == atoms_[kIncr]) {
      incremental = true;
      // Some owners announce nothing: the lower bound is 0 then.
      if (piece.format == 32 && piece.length >= sizeof announced) std::memcpy(&announced, piece.bytes, sizeof announced);
      return true;
    }
    taken = take_text(&receipt, piece);
    return taken == Take::more;
  };
  bool read = read_property(keep);
  bool whole = taken == Take::enough || read;
  if (incremental && whole) {
    receipt.incremental = true;
    xcb_window_t transfer_owner = owner();
    whole = follow_transfer([&](const Piece& piece) { return take_text(&receipt, piece); }, announced);
    settle_transfer(transfer_owner);
  }
  if (receipt.not_text) return healthy() ? Answer::refused : Answer::failed;
  return whole && convert_latin1(text) ? Answer::text : Answer::failed;
}

bool X11Display::receive_text(TextBuffer& text) {
  if (text_target_count_ == 0 || !healthy()) return false;
  // An owner may refuse a target it lists, or answer it with what is not text: the next one
  // offered is asked for instead.
  for (int target = 0; target < text_target_count_ && healthy(); ++target) {
    restart_text(&text);
    Answer answer = receive_answer(text_targets_[target], &text);
    if (answer != Answer::refused) return answer == Answer::text;
  }
  return false;
}

// The selection stays with its owner: there is nothing to give back, and nothing may wait on
// an owner once the length word is out (an INCR transfer was settled before it).
void X11Display::release_offer() {}

// The server destroys the window with the connection, which disconnect closes: a request to
// destroy it first would only give a server that has stopped reading something to wait on.
void X11Display::remove_receiver() { window_ = 0; }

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
