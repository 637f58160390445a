// The connection to an X server, made as libxcb makes it but with every step bounded: the
// server's socket (a host by its address, localhost or the hosts file, with no name service),
// the user's cookie from the authority file, and the server's setup, checked whole before
// anything walks it.
#include "ferrit/linux/x11/x11_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ferrit/linux/linux_process.h"
#include "ferrit/linux/x11/x11_authority.h"
#include "ferrit/linux/x11/x11_host_names.h"

namespace ferrit {
namespace {

// ---- Files read while connecting -----------------------------------------------------------
// Each is read in pieces through one small buffer, so that its size costs no memory, while the
// alarm guards the connection, so that a file that stalls ends with it. It is opened without
// waiting, so that a FIFO cannot hold the run, and only a regular file is read.

// Files are read this much at a time: a real authority file in one read, a hosts file in few.
constexpr std::size_t kFilePieceBytes = 64 * 1024;
unsigned char g_file_piece[kFilePieceBytes];

enum class FileRead { read, not_read, late };

// Hands the regular file at `path`, if it holds at most `most` bytes, to `take` piece by piece
// until it ends or `take` says that it has seen enough: read; not_read when there is no such
// file or it cannot be read to its end; late when `deadline` came first.
template <typename Take>
FileRead read_file(const char* path, std::uint64_t most, std::int64_t deadline, Take take) {
  int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) return FileRead::not_read;
  struct stat status {};
  FileRead result = FileRead::not_read;
  bool regular = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                 static_cast<std::uint64_t>(status.st_size) <= most;
  for (std::uint64_t total = 0; regular;) {
    if (now_milliseconds() >= deadline) {
      result = FileRead::late;
      break;
    }
    ssize_t got = ::read(descriptor, g_file_piece, sizeof g_file_piece);
    if (got < 0 && errno == EINTR) continue;
    // A file that grows past the bound while it is read is no such file either.
    if (got < 0 || (total += static_cast<std::uint64_t>(got)) > most) break;
    if (got == 0 || !take(g_file_piece, static_cast<std::size_t>(got))) {
      result = FileRead::read;
      break;
    }
  }
  (void)::close(descriptor);
  return result;
}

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
// The host of a TCP display whose name gives none.
constexpr char kLocalhost[] = "localhost";
// Display hosts are looked up in this file alone, the way the C library's own "files" service
// reads it: any other name service would load its module into ferrit.
constexpr char kHostsFile[] = "/etc/hosts";
// Past this a hosts file is not read: the largest block lists installed as one hold a few
// hundred thousand lines.
constexpr std::uint64_t kMostHostsFileBytes = 64 << 20;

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

// The addresses of `host` in `*addresses`, found with no name service: its own when it is an
// address or localhost, else those the hosts file gives it; false for a name that is in neither,
// or when the hosts file could not be read by `deadline`.
bool host_addresses(const char* host, std::int64_t deadline, HostAddresses* addresses) {
  if (literal_host_addresses(host, addresses)) return true;
  HostsScan scan;
  start_hosts_scan(&scan, host);
  auto take = [&scan](const unsigned char* bytes, std::size_t length) {
    scan_hosts(&scan, bytes, length);
    return true;
  };
  if (read_file(kHostsFile, kMostHostsFileBytes, deadline, take) != FileRead::read) return false;
  end_hosts_scan(&scan);
  *addresses = scan.found;
  return addresses->count > 0;
}

// `address` at `port` as the socket calls take it, in `*socket_address`; its length.
socklen_t socket_address_of(const HostAddress& address, unsigned short port, struct sockaddr_storage* socket_address) {
  *socket_address = {};
  if (address.family == AF_INET6) {
    auto* internet6 = reinterpret_cast<sockaddr_in6*>(socket_address);
    internet6->sin6_family = AF_INET6;
    internet6->sin6_port = htons(port);
    std::memcpy(&internet6->sin6_addr, address.bytes, sizeof internet6->sin6_addr);
    return sizeof *internet6;
  }
  auto* internet = reinterpret_cast<sockaddr_in*>(socket_address);
  internet->sin_family = AF_INET;
  internet->sin_port = htons(port);
  std::memcpy(&internet->sin_addr, address.bytes, sizeof internet->sin_addr);
  return sizeof *internet;
}

// A TCP socket connected to `host` at `port`, trying each of its addresses in turn; -1.
int open_tcp(const char* host, const Protocol& protocol, unsigned short port, std::int64_t deadline) {
  if (protocol.name != nullptr && !protocol.is("tcp") && !protocol.is("inet") && !protocol.is("inet6")) return -1;
  if (*host == '\0') host = kLocalhost;
  HostAddresses addresses;
  if (!host_addresses(host, deadline, &addresses)) return -1;
  int descriptor = -1;
  for (int index = 0; index < addresses.count && descriptor < 0; ++index) {
    struct sockaddr_storage address {};
    socklen_t length = socket_address_of(addresses.address[index], port, &address);
    descriptor = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) continue;
    if (connect_before(descriptor, reinterpret_cast<const sockaddr*>(&address), length, deadline) != 0) {
      descriptor = close_keeping_errno(descriptor);
      continue;
    }
    int on = 1;
    // Requests and their replies are small: only speed depends on it.
    (void)::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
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

// A file larger than this is no authority file, and none of it is read.
constexpr std::uint64_t kMostAuthorityBytes = 16 << 20;

// The search of the user's authority file, which holds the cookie once it is found.
AuthorityScan g_authority;

// The path of the user's authority file, in `path`; false when there is none.
bool authority_path(EnvironmentLookup environment, char* path, std::size_t size) {
  const char* named = environment("XAUTHORITY");
  if (named != nullptr) return std::snprintf(path, size, "%s", named) < static_cast<int>(size);
  const char* home = environment("HOME");
  return home != nullptr && std::snprintf(path, size, "%s/.Xauthority", home) < static_cast<int>(size);
}

// The server on `descriptor`, named as libxcb names it to find its cookie; false for a kind of
// socket that has none.
bool address_of_server(int descriptor, int display, struct sockaddr_storage* peer, char* host_name, char* number,
                       std::size_t number_size, ServerAddress* server) {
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
    server->address = reinterpret_cast<const unsigned char*>(&internet->sin_addr);
    server->address_length = sizeof internet->sin_addr;
    if (internet->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) server->family = kFamilyInternet;
  } else if (peer->ss_family != AF_UNIX) {
    return false;
  }
  if (server->family == kFamilyLocal) {
    if (::gethostname(host_name, kHostNameBytes - 1) != 0) return false;
    server->address = reinterpret_cast<const unsigned char*>(host_name);
    server->address_length = std::strlen(host_name);
  }
  int written = std::snprintf(number, number_size, "%d", display);
  if (written < 0 || static_cast<std::size_t>(written) >= number_size) return false;
  server->number = number;
  server->number_length = static_cast<std::size_t>(written);
  return true;
}

// What the authority file tells of the server's cookie.
enum class Cookie { found, none, late };

// The user's MIT-MAGIC-COOKIE-1 for the server on `descriptor`, chosen as libxcb chooses it,
// in `*authorization`: none when the authority file has none (the server may need none), late
// when it could not be read by `deadline`. The cookie points into `g_authority`.
Cookie find_cookie(int descriptor, int display, EnvironmentLookup environment, std::int64_t deadline,
                   xcb_auth_info_t* authorization) {
  struct sockaddr_storage peer {};
  char host_name[kHostNameBytes] = {};
  char number[16] = {};
  ServerAddress server;
  if (!address_of_server(descriptor, display, &peer, host_name, number, sizeof number, &server)) return Cookie::none;
  char path[4096];
  if (!authority_path(environment, path, sizeof path)) return Cookie::none;
  start_authority_scan(&g_authority, server);
  auto take = [](const unsigned char* bytes, std::size_t length) {
    scan_authority(&g_authority, bytes, length);
    return !g_authority.found;
  };
  FileRead read = read_file(path, kMostAuthorityBytes, deadline, take);
  if (read == FileRead::late) return Cookie::late;
  if (read != FileRead::read || !g_authority.found) return Cookie::none;
  // xcb takes the fields as writable, but only reads them.
  *authorization = xcb_auth_info_t{static_cast<int>(sizeof kCookieProtocol - 1), const_cast<char*>(kCookieProtocol),
                                   g_authority.cookie_length, reinterpret_cast<char*>(g_authority.cookie)};
  return Cookie::found;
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
  Cookie cookie = find_cookie(descriptor, display, environment, setup_deadline, &authorization);
  if (cookie == Cookie::late) {
    guard_connection(-1);
    (void)::close(descriptor);
    (void)alarm_at(deadline);
    return {};
  }
  // xcb owns the descriptor from here on, and closes it if the setup fails.
  xcb_connection_t* connection = xcb_connect_to_fd(descriptor, cookie == Cookie::found ? &authorization : nullptr);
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
