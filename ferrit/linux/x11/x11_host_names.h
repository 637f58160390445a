// The addresses of the host that a display name names, found with no name service, so that
// nothing is ever loaded for them: a numeric address, localhost, or a name that the hosts file
// gives. Plain logic over bytes; the hosts file is fed piece by piece as it is read.
#pragma once

#include <cstddef>

namespace ferrit {

struct HostAddress {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};  // in network order, 4 of them for AF_INET
};

// A host's addresses are tried in turn, this many at most: a hosts file gives a name a few.
constexpr int kMostHostAddresses = 8;
// A numeric address is written in fewer bytes than this, its NUL included; a longer word in
// an address's place is none.
constexpr std::size_t kAddressTextBytes = 64;

struct HostAddresses {
  HostAddress address[kMostHostAddresses];
  int count = 0;
};

// The addresses that `host` stands for by itself, in `*addresses`: a numeric IPv4 or IPv6
// address (an IPv6 one in brackets or not), or localhost, which is the loopback address of
// each family. False for any other name, which only the hosts file can tell.
bool literal_host_addresses(const char* host, HostAddresses* addresses);

// The search of a hosts file for the addresses of one name: each line that gives it, as the
// address's name or an alias in any case, adds its address, in the file's order. A '#' starts
// a comment to the end of its line, and a line whose address is not numeric is passed over.
struct HostsScan {
  const char* name = nullptr;
  std::size_t name_length = 0;
  HostAddresses found;
  // The line under way: where in it the scan stands, its address as written so far, and how
  // much of the name under way agrees with the one looked for.
  int state = 0;
  char address[kAddressTextBytes] = {};
  std::size_t address_length = 0;
  bool address_too_long = false;
  std::size_t name_at = 0;
  bool name_matches = false;
};

void start_hosts_scan(HostsScan* scan, const char* name);
// Reads `length` more bytes of the file, in order.
void scan_hosts(HostsScan* scan, const unsigned char* bytes, std::size_t length);
// The file has ended: a last line without a line end counts as well.
void end_hosts_scan(HostsScan* scan);

}  // namespace ferrit
