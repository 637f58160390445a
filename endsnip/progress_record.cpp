/*
 * Turns a Progress into a flat run of bytes and back, and derives from its lengths the file
 * offsets the rewrite works with. encode_record lays out 64-bit fields, then the kept bytes, then
 * a checksum over both. decode_record goes back in stages: size, magic and check, then the lengths
 * that bound the copy of the kept bytes, and last consistent(), which holds the numbers against
 * each other. The caller's Progress is written only when every stage has passed.
 */
#include "progress_record.h"

#include <cstring>

#include "checksum.h"
#include "line_ends.h"

namespace endsnip {
namespace {

// "ENDSNIP" and the record's version, as the first field.
constexpr std::uint64_t kMagic = 0x02504E49534E4445ull;
constexpr std::size_t kField = 8;
// decode_record reads fields by number, so a field added or moved must change there too. The
// largest record is 30 * 8 + 640 + 4 = 884 bytes, within kLargestRecordLength's 888; one more
// field would go past it.
constexpr std::size_t kFields = 30;
// Far beyond any file, and far enough from the integers' end for the sums below.
constexpr std::int64_t kLargestLength = std::int64_t{1} << 60;

// Low byte first, by shifts, so the stored bytes do not depend on the machine's byte order.
void put_field(unsigned char* bytes, std::size_t field, std::uint64_t value) {
  for (std::size_t i = 0; i < kField; ++i) bytes[field * kField + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get_field(const unsigned char* bytes, std::size_t field) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kField; ++i) value |= static_cast<std::uint64_t>(bytes[field * kField + i]) << (8 * i);
  return value;
}

// Negative values survive the trip through u and s, so a negative length comes back negative and
// fails its range check.
std::uint64_t u(std::int64_t value) { return static_cast<std::uint64_t>(value); }
std::int64_t s(std::uint64_t value) { return static_cast<std::int64_t>(value); }
std::uint64_t pair(std::uint32_t low, std::uint32_t high) { return static_cast<std::uint64_t>(high) << 32 | low; }
std::uint32_t low_of(std::uint64_t value) { return static_cast<std::uint32_t>(value); }
std::uint32_t high_of(std::uint64_t value) { return static_cast<std::uint32_t>(value >> 32); }

bool in_range(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

// Runs last in consistent(), once the lengths are bounded and unknown kept_in values refused; the
// sums and the slot choice here rely on that.
bool consistent_step(const Progress& p) {
  const StepUnderWay& step = p.step;
  // With no step, start and bare_in_front must equal the record's own position, so ending a step
  // means moving them along, not just clearing kept_in.
  if (step.kept_in == KeptIn::nowhere) {
    return step.start == p.done_from && step.bare_in_front == p.bare_in_front && step.kept_length == 0 &&
           step.table_entries == 0 && p.kept_here == 0 && step.old_end == 0;
  }
  if (!in_range(step.old_end, p.done_from, p.new_length + p.slots * p.slot_length)) return false;
  if (p.phase != Phase::rewriting) return false;
  // A step has content, but for the lead of an empty content.
  const bool lead_alone = step.start == 0 && p.done_from == 0 && p.content_length == 0;
  // A step covers at least one byte. With empty content the range would be 0 to -1, so only
  // lead_alone lets that step through.
  if ((!in_range(step.start, 0, p.done_from - 1) && !lead_alone) || !in_range(step.bare_in_front, 0, p.bare_in_front)) {
    return false;
  }
  // The step cannot hold more bare LFs than bytes. With done_from 150, start 100 and 60 bare LFs
  // in front of 150, at least 10 must stand in front of 100.
  if (step.bare_in_front + (p.done_from - step.start) < p.bare_in_front) return false;
  if (!in_range(step.kept_length, 0, kLargestLength) || !in_range(step.table_entries, 1, kLargestLength)) return false;
  if (step.kept_in == KeptIn::record) return p.kept_here > 0;
  std::int64_t slot = step.kept_in == KeptIn::first_slot ? 0 : 1;
  return p.kept_here == 0 && slot < p.slots;
}

bool consistent(const Progress& p) {
  if (!in_range(p.content_length, 0, kLargestLength) || !in_range(p.original_size, 0, kLargestLength)) return false;
  if (!in_range(p.trimmed_size, p.content_length, p.content_length + 1) || p.original_size < p.trimmed_size) {
    return false;
  }
  if (!in_range(p.bare, 0, p.content_length)) return false;
  if (p.new_length != static_cast<std::int64_t>(prepended_length(u(p.content_length), u(p.bare)))) return false;
  // With content and bare at most 2^60, new_length is at most 2^61 + 2, and two slots of 2^60
  // bring the working length to 2^62 + 2, which still fits the signed type.
  if (!in_range(p.slots, 0, 2) || !in_range(p.slot_length, 0, kLargestLength) || (p.slots > 0) != (p.slot_length > 0)) {
    return false;
  }
  // decode_record casts the raw field to Phase as it is, so a number that is no phase is turned
  // away here.
  if (p.phase != Phase::rewriting && p.phase != Phase::written) return false;
  if (!in_range(p.done_from, 0, p.content_length) || !in_range(p.bare_in_front, 0, p.bare)) return false;
  // Every bare LF behind done_from lies in the bytes there.
  if (p.bare - p.bare_in_front > p.content_length - p.done_from) return false;
  if (p.phase == Phase::written && (p.done_from != 0 || !p.grown)) return false;
  // Steps are done only in a grown file.
  if (p.done_from < p.content_length && !p.grown) return false;
  if (!in_range(p.appended_length, 0, kLargestLength) || !in_range(p.appended_moved, 0, p.appended_length)) return false;
  if (p.phase != Phase::written && p.appended_length != 0) return false;
  // Must come before consistent_step, which takes a kept_in it does not recognise for the second
  // slot.
  if (p.kept_here > kLargestKeptInRecord || p.step.kept_in > KeptIn::second_slot) return false;
  return consistent_step(p);
}

}  // namespace

std::int64_t working_length(const Progress& progress) {
  return progress.new_length + progress.slots * progress.slot_length;
}

std::int64_t slot_offset(const Progress& progress, std::int64_t slot) {
  return progress.new_length + slot * progress.slot_length;
}

// Content moves up by the two bytes of the lead and a CR for each bare LF in front of it: content
// 10 behind 3 bare LFs lands at 2 + 10 + 3 = 15.
std::int64_t new_offset(std::int64_t content_at, std::int64_t bare_in_front) {
  return static_cast<std::int64_t>(kLeadLength) + content_at + bare_in_front;
}

std::int64_t output_begin(std::int64_t content_at, std::int64_t bare_in_front) {
  return content_at == 0 ? 0 : new_offset(content_at, bare_in_front);
}

// The equality also holds for empty content at done_from 0: the result is then 2, the new end, so
// the lead does not yet count as done.
std::int64_t done_begin(std::int64_t done_from, std::int64_t bare_in_front, std::int64_t content_length) {
  return done_from == content_length ? new_offset(done_from, bare_in_front) : output_begin(done_from, bare_in_front);
}

// While a step is under way, content from its start to done_from may be partly overwritten, so it
// is left out.
std::int64_t pending_end(const Progress& progress) {
  return has_step(progress) ? progress.step.start : progress.done_from;
}

bool has_step(const Progress& progress) { return progress.step.kept_in != KeptIn::nowhere; }

// The caller provides room for kLargestRecordLength bytes and a kept_here of at most
// kLargestKeptInRecord.
std::size_t encode_record(const Progress& p, unsigned char* bytes) {
  const std::uint64_t fields[kFields] = {
      kMagic,
      p.identity.inode,
      p.identity.generation,
      u(p.identity.born),
      p.identity.volume,
      u(p.original_size),
      u(p.trimmed_size),
      u(p.content_length),
      u(p.bare),
      u(p.new_length),
      u(p.slot_length),
      u(p.slots),
      pair(p.content_checksum, p.trailing_checksum),
      static_cast<std::uint64_t>(p.phase),
      u(p.done_from),
      u(p.bare_in_front),
      pair(p.pending_checksum, p.done_checksum),
      u(p.step.start),
      u(p.step.bare_in_front),
      pair(p.step.head_checksum, p.step.kept_checksum),
      u(p.step.kept_length),
      u(p.step.table_entries),
      static_cast<std::uint64_t>(p.step.kept_in),
      pair(p.appended_checksum, p.cut_checksum),
      u(p.appended_length),
      u(p.appended_moved),
      p.cut_torn_checksum,
      u(p.step.old_end),
      p.grown ? 1u : 0u,
      p.kept_here,
  };
  for (std::size_t field = 0; field < kFields; ++field) put_field(bytes, field, fields[field]);
  std::size_t length = kFields * kField;
  std::memcpy(bytes + length, p.kept, p.kept_here);
  length += p.kept_here;
  // The check covers every byte before it; a record is whole only with it.
  std::uint32_t check = checksum_of(bytes, length);
  for (std::size_t i = 0; i < 4; ++i) bytes[length + i] = static_cast<unsigned char>(check >> (8 * i));
  return length + 4;
}

bool decode_record(const unsigned char* bytes, std::size_t length, Progress* progress) {
  if (length < kFields * kField + 4 || length > kLargestRecordLength || get_field(bytes, 0) != kMagic) return false;
  std::uint32_t check = 0;
  for (std::size_t i = 0; i < 4; ++i) check |= static_cast<std::uint32_t>(bytes[length - 4 + i]) << (8 * i);
  if (check != checksum_of(bytes, length - 4)) return false;
  std::uint64_t kept_here = get_field(bytes, 29);
  // Both fields go into narrower members below; a larger value is refused rather than cut down to
  // fit.
  if (get_field(bytes, 26) > 0xFFFFFFFFu || get_field(bytes, 28) > 1) return false;
  // kept_here is bounded before it is added, so the sum cannot wrap. The length must then match
  // exactly: 100 kept bytes need 240 + 100 + 4 = 344.
  if (kept_here > kLargestKeptInRecord || kFields * kField + kept_here + 4 != length) return false;
  Progress p;
  p.identity.inode = get_field(bytes, 1);
  p.identity.generation = get_field(bytes, 2);
  p.identity.born = s(get_field(bytes, 3));
  p.identity.volume = get_field(bytes, 4);
  p.original_size = s(get_field(bytes, 5));
  p.trimmed_size = s(get_field(bytes, 6));
  p.content_length = s(get_field(bytes, 7));
  p.bare = s(get_field(bytes, 8));
  p.new_length = s(get_field(bytes, 9));
  p.slot_length = s(get_field(bytes, 10));
  p.slots = s(get_field(bytes, 11));
  p.content_checksum = low_of(get_field(bytes, 12));
  p.trailing_checksum = high_of(get_field(bytes, 12));
  p.phase = static_cast<Phase>(get_field(bytes, 13));
  p.done_from = s(get_field(bytes, 14));
  p.bare_in_front = s(get_field(bytes, 15));
  p.pending_checksum = low_of(get_field(bytes, 16));
  p.done_checksum = high_of(get_field(bytes, 16));
  p.step.start = s(get_field(bytes, 17));
  p.step.bare_in_front = s(get_field(bytes, 18));
  p.step.head_checksum = low_of(get_field(bytes, 19));
  p.step.kept_checksum = high_of(get_field(bytes, 19));
  p.step.kept_length = s(get_field(bytes, 20));
  p.step.table_entries = s(get_field(bytes, 21));
  p.step.kept_in = static_cast<KeptIn>(get_field(bytes, 22));
  p.appended_checksum = low_of(get_field(bytes, 23));
  p.cut_checksum = high_of(get_field(bytes, 23));
  p.appended_length = s(get_field(bytes, 24));
  p.appended_moved = s(get_field(bytes, 25));
  p.cut_torn_checksum = static_cast<std::uint32_t>(get_field(bytes, 26));
  p.step.old_end = s(get_field(bytes, 27));
  p.grown = get_field(bytes, 28) == 1;
  p.kept_here = static_cast<std::size_t>(kept_here);
  std::memcpy(p.kept, bytes + kFields * kField, p.kept_here);
  if (!consistent(p)) return false;
  *progress = p;
  return true;
}

}  // namespace endsnip
