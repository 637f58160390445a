#include "ferrit/linux/x11/x11_authority.h"

#include <algorithm>
#include <cstring>

namespace ferrit {
namespace {

// The authorization sent to the server, the only one looked for.
constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";
constexpr std::size_t kCookieNameLength = sizeof kCookieName - 1;

// An entry's parts in the file's order: the family, then the count and the bytes of each of
// its four fields.
enum Part {
  kFamilyPart,
  kAddressCount, kAddressBytes,
  kNumberCount, kNumberBytes,
  kNameCount, kNameBytes,
  kDataCount, kDataBytes,
  kPartCount
};

bool is_count(int part) { return part == kFamilyPart || part % 2 == 1; }

// What the bytes of one field must be for the entry to match.
struct Wanted {
  bool any = true;  // any bytes will do
  const void* bytes = nullptr;
  std::size_t length = 0;
};

// What the field whose bytes are `part` must hold, given the entry's family and the field's
// count as read.
Wanted wanted_in(const AuthorityScan& scan, int part) {
  switch (part) {
    case kAddressBytes:
      return Wanted{scan.family == kFamilyWild, scan.server.address, scan.server.address_length};
    case kNumberBytes:
      return Wanted{scan.field_length == 0, scan.server.number, scan.server.number_length};
    case kNameBytes:
      return Wanted{false, kCookieName, kCookieNameLength};
    default:
      return Wanted{};
  }
}

// Takes a field's count, which says how many bytes its part holds.
void take_count(AuthorityScan* scan) {
  if (scan->part == kFamilyPart) {
    scan->family = scan->number;
    scan->matches = scan->family == kFamilyWild || scan->family == scan->server.family;
    return;
  }
  scan->field_length = scan->number;
  Wanted wanted = wanted_in(*scan, scan->part + 1);
  if (!wanted.any && wanted.length != scan->field_length) scan->matches = false;
}

// Moves on to the next part; after the last one, the entry is the one looked for when it
// still matches.
void next_part(AuthorityScan* scan) {
  scan->part_at = 0;
  scan->number = 0;
  if (scan->part == kDataBytes) {
    if (scan->matches) {
      scan->found = true;
      scan->cookie_length = scan->field_length;
    }
    scan->part = kFamilyPart;
    scan->matches = true;
    return;
  }
  ++scan->part;
}

}  // namespace

void start_authority_scan(AuthorityScan* scan, const ServerAddress& server) {
  scan->server = server;
  scan->found = false;
  scan->cookie_length = 0;
  scan->part = kFamilyPart;
  scan->part_at = 0;
  scan->number = 0;
  scan->family = 0;
  scan->field_length = 0;
  scan->matches = true;
}

void scan_authority(AuthorityScan* scan, const unsigned char* bytes, std::size_t length) {
  std::size_t at = 0;
  while (at < length && !scan->found) {
    if (is_count(scan->part)) {
      scan->number = static_cast<std::uint16_t>(scan->number << 8 | bytes[at++]);
      if (++scan->part_at < 2) continue;
      take_count(scan);
      next_part(scan);
      if (scan->field_length == 0 && !is_count(scan->part)) next_part(scan);
      continue;
    }
    std::size_t count = std::min<std::size_t>(length - at, scan->field_length - scan->part_at);
    if (scan->matches) {
      Wanted wanted = wanted_in(*scan, scan->part);
      if (!wanted.any &&
          std::memcmp(static_cast<const unsigned char*>(wanted.bytes) + scan->part_at, bytes + at, count) != 0) {
        scan->matches = false;
      }
      if (scan->part == kDataBytes) std::memcpy(scan->cookie + scan->part_at, bytes + at, count);
    }
    at += count;
    scan->part_at += count;
    if (scan->part_at == scan->field_length) next_part(scan);
  }
}

}  // namespace ferrit
