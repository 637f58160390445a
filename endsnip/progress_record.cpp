/*
 * Turns a Progress into kRecordLength bytes and back, and does the offset arithmetic a resumed
 * rewrite depends on. encode_record lays the values out as 64-bit fields and closes them with a
 * checksum. decode_record takes them back only if the magic, the checksum and then the checks in
 * consistent hold, so a caller can use the offsets without range checks of its own. The order of
 * the fields is the stored format, so both functions must change together.
 */
#include "progress_record.h"

#include "checksum.h"
#include "line_ends.h"

namespace endsnip {
namespace {

// "ENDSNIP" and the record's version, as the first field.
constexpr std::uint64_t kMagic = 0x01504E49534E4445ull;
// Field 14, the last one; the checksum covers the 112 bytes of fields 0 to 13 in front of it.
constexpr std::size_t kCheckField = kRecordFields - 1;

// Lowest byte first, whatever the machine's order: 0x0102 in field 2 puts 02 at byte 16 and 01 at
// byte 17.
void put_field(unsigned char* bytes, std::size_t field, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) bytes[field * 8 + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get_field(const unsigned char* bytes, std::size_t field) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[field * 8 + i]) << (8 * i);
  return value;
}

std::uint64_t u(std::int64_t value) { return static_cast<std::uint64_t>(value); }
std::int64_t s(std::uint64_t value) { return static_cast<std::int64_t>(value); }

bool consistent(const Progress& p) {
  if (p.block_length < kBlockGranule || p.block_length > kLargestBlock || p.block_length % kBlockGranule != 0) return false;
  // Far beyond any file, and far enough from the integers' end for the sums below.
  constexpr std::int64_t kLargestContent = std::int64_t{1} << 60;
  // The upper bounds come before the length is computed from these values, so that sum cannot
  // overflow.
  if (p.content_length > kLargestContent || p.original_size > kLargestContent) return false;
  if (p.content_length < 0 || p.bare < 0 || p.bare > p.content_length || p.original_size < p.content_length) return false;
  if (p.new_length != static_cast<std::int64_t>(prepended_length(u(p.content_length), u(p.bare)))) return false;
  if (p.phase != Phase::rewriting && p.phase != Phase::written) return false;
  if (p.intact_end < 0 || p.slot_length < 0 || p.slot_length > p.block_length) return false;
  // Written as a subtraction because intact_end has no upper bound yet, and adding slot_length to
  // it could overflow.
  if (p.intact_end > p.content_length - p.slot_length) return false;
  if (p.slot < 0 || p.slot >= kSlots) return false;
  if (p.bare_in_front < 0 || p.bare_in_front > p.bare) return false;
  // With content of 150 bytes and a block of 64, the work done may start at 150, 128, 64 or 0.
  std::int64_t done_from = p.intact_end + p.slot_length;
  // Steps begin at multiples of the block, the first one at the content's end.
  if (done_from != p.content_length && done_from % p.block_length != 0) return false;
  if (p.slot_length > 0 && p.intact_end % p.block_length != 0) return false;
  return true;
}

}  // namespace

std::int64_t working_length(const Progress& progress) { return progress.new_length + kSlots * progress.block_length; }

std::int64_t slot_offset(const Progress& progress, std::int64_t slot) {
  return progress.new_length + slot * progress.block_length;
}

// For "A\nB" the B at content offset 2 has one bare LF in front, so it lands at 2 + 2 + 1 = 5.
std::int64_t new_offset(std::int64_t content_at, std::int64_t bare_in_front) {
  return static_cast<std::int64_t>(kLeadLength) + content_at + bare_in_front;
}

void encode_record(const Progress& p, unsigned char* bytes) {
  const std::uint64_t fields[kCheckField] = {
      kMagic,       p.identity,          u(p.original_size), u(p.content_length), u(p.bare),
      u(p.new_length), u(p.block_length), static_cast<std::uint64_t>(p.phase), u(p.intact_end),
      u(p.slot_length), u(p.slot),        p.slot_checksum,    u(p.bare_in_front), 0};
  for (std::size_t field = 0; field < kCheckField; ++field) put_field(bytes, field, fields[field]);
  put_field(bytes, kCheckField, block_checksum(bytes, kCheckField * 8));
}

// Leaves *progress untouched unless it returns true.
bool decode_record(const unsigned char* bytes, std::size_t length, Progress* progress) {
  if (length != kRecordLength || get_field(bytes, 0) != kMagic) return false;
  if (get_field(bytes, kCheckField) != block_checksum(bytes, kCheckField * 8)) return false;
  Progress p;
  p.identity = get_field(bytes, 1);
  p.original_size = s(get_field(bytes, 2));
  p.content_length = s(get_field(bytes, 3));
  p.bare = s(get_field(bytes, 4));
  p.new_length = s(get_field(bytes, 5));
  p.block_length = s(get_field(bytes, 6));
  p.phase = static_cast<Phase>(get_field(bytes, 7));
  p.intact_end = s(get_field(bytes, 8));
  p.slot_length = s(get_field(bytes, 9));
  p.slot = s(get_field(bytes, 10));
  p.slot_checksum = get_field(bytes, 11);
  p.bare_in_front = s(get_field(bytes, 12));
  // Field 13 is written as zero, so another value there marks a record of some other form.
  if (get_field(bytes, 13) != 0 || !consistent(p)) return false;
  *progress = p;
  return true;
}

}  // namespace endsnip
