// The user's authority file as libXau reads it: entries of an address family, an address, a
// display number, an authorization's name and its data, each but the family counted in 16
// bits, most significant byte first. Plain logic over bytes, fed piece by piece as the file is
// read, so that a file of any size is searched in a small buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrit {

// The families of an entry's address, as the authority file numbers them.
constexpr std::uint16_t kFamilyInternet = 0;
constexpr std::uint16_t kFamilyInternet6 = 6;
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;
// An entry's fields are counted in 16 bits, so none is longer than this.
constexpr std::size_t kMostAuthorityFieldBytes = 65535;

// The server being connected to, as authority entries name it.
struct ServerAddress {
  std::uint16_t family = kFamilyLocal;
  const unsigned char* address = nullptr;
  std::size_t address_length = 0;
  const char* number = nullptr;  // the display's number in decimal
  std::size_t number_length = 0;
};

// The search for the first MIT-MAGIC-COOKIE-1 entry for one server, matched as libXau matches
// it: an entry for any host or for the server's own address, and for any display or the
// server's own number. An entry cut off at the end of the file is none.
struct AuthorityScan {
  ServerAddress server;
  bool found = false;
  std::uint16_t cookie_length = 0;
  unsigned char cookie[kMostAuthorityFieldBytes] = {};
  // The entry under way: which of its parts (the family, then each field's count and bytes),
  // how much of that part has come, and whether the entry still matches.
  int part = 0;
  std::size_t part_at = 0;
  std::uint16_t number = 0;      // the family or the count being read
  std::uint16_t family = 0;
  std::uint16_t field_length = 0;
  bool matches = true;
};

// Starts a search for `server`'s cookie.
void start_authority_scan(AuthorityScan* scan, const ServerAddress& server);

// Reads `length` more bytes of the file, in order; the search ends at its first match, and
// bytes after it are not looked at.
void scan_authority(AuthorityScan* scan, const unsigned char* bytes, std::size_t length);

}  // namespace ferrit
