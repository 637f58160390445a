// Any bytes as the user's authority file and as the hosts file, read in pieces of any size:
// the authority search finds the same entry as a plain reading of the whole file does (the
// first whose fields match, none when it is cut off), and the hosts search gives the same
// addresses however the file is cut, never more than it keeps.
//
// Input: a byte whose value is the size of the pieces the file is read in (0: all at once),
// then the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ferrit/linux/x11/x11_authority.h"
#include "ferrit/linux/x11/x11_host_names.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

constexpr char kHost[] = "host";
constexpr char kNumber[] = "0";
constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";

// The first matching entry's cookie in the whole file, read the plain way; false for none.
bool reference_cookie(const unsigned char* bytes, std::size_t length, const ferrit::ServerAddress& server,
                      const unsigned char** cookie, std::size_t* cookie_length) {
  std::size_t at = 0;
  auto number = [&](std::size_t* value) {
    if (length - at < 2) return false;
    *value = static_cast<std::size_t>(bytes[at] << 8 | bytes[at + 1]);
    at += 2;
    return true;
  };
  auto field = [&](const unsigned char** start, std::size_t* size) {
    if (!number(size) || length - at < *size) return false;
    *start = bytes + at;
    at += *size;
    return true;
  };
  for (;;) {
    std::size_t family = 0, address_length = 0, number_length = 0, name_length = 0;
    const unsigned char *address = nullptr, *display = nullptr, *name = nullptr;
    if (!number(&family) || !field(&address, &address_length) || !field(&display, &number_length) ||
        !field(&name, &name_length) || !field(cookie, cookie_length)) {
      return false;
    }
    bool host = family == ferrit::kFamilyWild ||
                (family == server.family && address_length == server.address_length &&
                 std::memcmp(address, server.address, address_length) == 0);
    bool shown = number_length == 0 ||
                 (number_length == server.number_length && std::memcmp(display, server.number, number_length) == 0);
    bool named = name_length == sizeof kCookieName - 1 && std::memcmp(name, kCookieName, name_length) == 0;
    if (host && shown && named) return true;
  }
}

void check_authority(const unsigned char* bytes, std::size_t length, std::size_t piece) {
  ferrit::ServerAddress server;
  server.family = ferrit::kFamilyLocal;
  server.address = reinterpret_cast<const unsigned char*>(kHost);
  server.address_length = sizeof kHost - 1;
  server.number = kNumber;
  server.number_length = sizeof kNumber - 1;
  auto scan = std::make_unique<ferrit::AuthorityScan>();
  ferrit::start_authority_scan(scan.get(), server);
  for (std::size_t at = 0; at < length; at += piece) {
    ferrit::scan_authority(scan.get(), bytes + at, piece < length - at ? piece : length - at);
  }
  const unsigned char* cookie = nullptr;
  std::size_t cookie_length = 0;
  bool found = reference_cookie(bytes, length, server, &cookie, &cookie_length);
  if (scan->found != found) fail();
  if (found && (scan->cookie_length != cookie_length || std::memcmp(scan->cookie, cookie, cookie_length) != 0)) fail();
}

ferrit::HostAddresses hosts_of(const unsigned char* bytes, std::size_t length, std::size_t piece) {
  ferrit::HostsScan scan;
  ferrit::start_hosts_scan(&scan, kHost);
  for (std::size_t at = 0; at < length; at += piece) {
    ferrit::scan_hosts(&scan, bytes + at, piece < length - at ? piece : length - at);
  }
  ferrit::end_hosts_scan(&scan);
  return scan.found;
}

void check_hosts(const unsigned char* bytes, std::size_t length, std::size_t piece) {
  ferrit::HostAddresses whole = hosts_of(bytes, length, length == 0 ? 1 : length);
  ferrit::HostAddresses pieces = hosts_of(bytes, length, piece);
  if (whole.count < 0 || whole.count > ferrit::kMostHostAddresses || pieces.count != whole.count) fail();
  for (int index = 0; index < whole.count; ++index) {
    const ferrit::HostAddress& a = whole.address[index];
    const ferrit::HostAddress& b = pieces.address[index];
    if (a.family != b.family || std::memcmp(a.bytes, b.bytes, sizeof a.bytes) != 0) fail();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t length = size - 1;
  std::size_t piece = data[0] == 0 ? (length == 0 ? 1 : length) : data[0];
  check_authority(data + 1, length, piece);
  check_hosts(data + 1, length, piece);
  return 0;
}
