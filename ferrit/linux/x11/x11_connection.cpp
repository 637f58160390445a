// The connection to an X server, made as libxcb makes it but with every step bounded: the
// server's socket, the user's cookie from the authority file, and the server's setup, checked
// whole before anything walks it.
#include "ferrit/linux/x11/x11_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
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

#include "ferrit/linux/linux_process.h"

namespace ferrit {
namespace {

// ---- The server's socket -----------------------------------------------------------------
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

// The X protocol promises requests of at least this many 4-byte units; given a setup that
// allows fewer, libxcb locks itself up at the first request longer than that.
constexpr std::uint16_t kLeastRequestUnits = 4096;

// The start of the user's authority file, where the cookie sent to the server is found.
unsigned char g_authority[kMostAuthorityBytes];

}  // namespace

X11Connection open_x11_connection(const char* name, EnvironmentLookup environment, std::int64_t deadline) {
  char* host = nullptr;
  int display = 0;
  int screen = 0;
  if (xcb_parse_display(name, &host, &display, &screen) == 0) return {};
  std::int64_t setup_deadline = std::min(now_milliseconds() + kWaitMilliseconds, deadline);
  // libxcb waits for the setup with no time limit: the alarm shuts the socket down instead.
  int descriptor = alarm_at(setup_deadline) ? open_display_socket(name, host, display, setup_deadline) : -1;
  std::free(host);
  if (descriptor < 0) {
    (void)alarm_at(deadline);
    return {};
  }
  guard_connection(descriptor);
  xcb_auth_info_t authorization{};
  bool cookie = find_cookie(descriptor, display, environment, g_authority, &authorization);
  // xcb owns the descriptor from here on, and closes it if the setup fails.
  xcb_connection_t* connection = xcb_connect_to_fd(descriptor, cookie ? &authorization : nullptr);
  const xcb_setup_t* setup = xcb_connection_has_error(connection) == 0 ? xcb_get_setup(connection) : nullptr;
  bool connected = setup_is_whole(setup, screen) && setup->maximum_request_length >= kLeastRequestUnits;
  if (!alarm_at(deadline)) connected = false;
  if (!connected) {
    close_x11_connection(connection);
    return {};
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int index = 0; index < screen; ++index) xcb_screen_next(&screens);
  return X11Connection{connection, screens.data->root};
}

void close_x11_connection(xcb_connection_t* connection) {
  guard_connection(-1);
  xcb_disconnect(connection);
}

}  // namespace ferrit
