#include "ferrit/linux/x11/x11_host_names.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ferrit {
namespace {

constexpr char kLocalhost[] = "localhost";

// Where a hosts line's scan stands.
enum State { kAddress, kGap, kName, kComment };

unsigned char lower_case(unsigned char byte) { return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte; }

bool same_name(const char* name, const char* wanted) {
  std::size_t length = std::strlen(wanted);
  if (std::strlen(name) != length) return false;
  for (std::size_t at = 0; at < length; ++at) {
    if (lower_case(static_cast<unsigned char>(name[at])) != static_cast<unsigned char>(wanted[at])) return false;
  }
  return true;
}

bool is_blank(unsigned char byte) { return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\v' || byte == '\f'; }

// Adds an address unless it is there already or there is no room left.
void add(HostAddresses* addresses, int family, const void* bytes, std::size_t length) {
  for (int index = 0; index < addresses->count; ++index) {
    const HostAddress& known = addresses->address[index];
    if (known.family == family && std::memcmp(known.bytes, bytes, length) == 0) return;
  }
  if (addresses->count == kMostHostAddresses) return;
  HostAddress& added = addresses->address[addresses->count++];
  added.family = family;
  std::memcpy(added.bytes, bytes, length);
}

// Adds the numeric address written in `text`, IPv6 or IPv4; false when it is neither.
bool add_numeric(HostAddresses* addresses, const char* text, bool ipv6_only) {
  struct in6_addr internet6 {};
  if (::inet_pton(AF_INET6, text, &internet6) == 1) {
    add(addresses, AF_INET6, &internet6, sizeof internet6);
    return true;
  }
  struct in_addr internet {};
  if (ipv6_only || ::inet_pton(AF_INET, text, &internet) != 1) return false;
  add(addresses, AF_INET, &internet, sizeof internet);
  return true;
}

// A name has ended: the line's address is one of the name's when the two agree.
void end_name(HostsScan* scan) {
  if (!scan->name_matches || scan->name_at != scan->name_length || scan->address_too_long) return;
  scan->address[scan->address_length] = '\0';
  (void)add_numeric(&scan->found, scan->address, false);
}

// One more byte of the name under way, which agrees with the one looked for as long as each
// of its bytes does, in any case.
void take_name_byte(HostsScan* scan, unsigned char byte) {
  if (scan->name_at >= scan->name_length ||
      lower_case(byte) != lower_case(static_cast<unsigned char>(scan->name[scan->name_at]))) {
    scan->name_matches = false;
  }
  ++scan->name_at;
}

void start_line(HostsScan* scan) {
  scan->state = kAddress;
  scan->address_length = 0;
  scan->address_too_long = false;
}

}  // namespace

bool literal_host_addresses(const char* host, HostAddresses* addresses) {
  *addresses = HostAddresses{};
  std::size_t length = std::strlen(host);
  if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
    char bare[kAddressTextBytes];
    if (length - 2 >= sizeof bare) return false;
    std::memcpy(bare, host + 1, length - 2);
    bare[length - 2] = '\0';
    return add_numeric(addresses, bare, true);
  }
  if (add_numeric(addresses, host, false)) return true;
  if (!same_name(host, kLocalhost)) return false;
  struct in_addr loopback {};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  add(addresses, AF_INET, &loopback, sizeof loopback);
  add(addresses, AF_INET6, &in6addr_loopback, sizeof in6addr_loopback);
  return true;
}

void start_hosts_scan(HostsScan* scan, const char* name) {
  *scan = HostsScan{};
  scan->name = name;
  scan->name_length = std::strlen(name);
  start_line(scan);
}

void scan_hosts(HostsScan* scan, const unsigned char* bytes, std::size_t length) {
  for (std::size_t at = 0; at < length; ++at) {
    unsigned char byte = bytes[at];
    if (byte == '\n') {
      if (scan->state == kName) end_name(scan);
      start_line(scan);
      continue;
    }
    switch (scan->state) {
      case kAddress:
        if (byte == '#') {
          scan->state = kComment;
        } else if (is_blank(byte)) {
          if (scan->address_length > 0) scan->state = kGap;
        } else if (scan->address_length + 1 < sizeof scan->address) {
          scan->address[scan->address_length++] = static_cast<char>(byte);
        } else {
          scan->address_too_long = true;
        }
        break;
      case kGap:
        if (byte == '#') {
          scan->state = kComment;
        } else if (!is_blank(byte)) {
          scan->state = kName;
          scan->name_at = 0;
          scan->name_matches = true;
          take_name_byte(scan, byte);
        }
        break;
      case kName:
        if (byte == '#' || is_blank(byte)) {
          end_name(scan);
          scan->state = byte == '#' ? kComment : kGap;
        } else {
          take_name_byte(scan, byte);
        }
        break;
      default:
        break;
    }
  }
}

void end_hosts_scan(HostsScan* scan) {
  if (scan->state == kName) end_name(scan);
  start_line(scan);
}

}  // namespace ferrit
