#include "rewrite.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "checksum.h"
#include "line_ends.h"

namespace endsnip {
namespace {

// The kernel copies fastest between addresses that agree modulo a cache line, and block offsets
// in the file are multiples of it.
constexpr std::size_t kAlignment = 64;
// The aligned operator new, not aligned_alloc, which the Windows C runtime lacks.
constexpr std::align_val_t kWorkAreaAlignment{kAlignment};

constexpr unsigned char kLead[kLeadLength] = {kCarriageReturn, kLineFeed};
constexpr auto kLeadBytes = static_cast<std::int64_t>(kLeadLength);

// Rounds of moving bytes that another process appends behind the slots: a writer that keeps
// appending cannot hold the run for ever; what it appended then stays behind the slots, with
// the record, for the next run.
constexpr int kTailRounds = 8;

std::uint64_t as_unsigned(std::int64_t length) { return static_cast<std::uint64_t>(length); }
std::int64_t align_up(std::int64_t at) { return (at + kPieceLength - 1) / kPieceLength * kPieceLength; }

// Puts the size back after a failed growth, unless the file has grown past what this run
// added: then the bytes beyond are someone else's.
void put_back_size(FileLayer& files, FileHandle file, std::int64_t size, std::int64_t added_until) {
  FileState now;
  if (files.query_state(file, &now) == 0 && now.size <= added_until) files.set_size(file, size);
}

// How many bytes lead up to the last nonzero one: 0 for all zeros, which one pass that the
// compiler vectorizes tells first.
std::size_t bytes_up_to_last_nonzero(const unsigned char* bytes, std::size_t length) {
  unsigned char any = 0;
  for (std::size_t i = 0; i < length; ++i) any |= bytes[i];
  if (any == 0) return 0;
  while (bytes[length - 1] == 0) --length;
  return length;
}

// The new tail reads as zeros unless a writer that ignores the lock appended between the last
// look and the growth: then the file goes back to the end of its bytes, and the run stops.
Growth check_new_tail(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size,
                      std::int64_t new_length) {
  std::int64_t foreign_end = size;
  for (std::int64_t at = size; at < new_length;) {
    std::size_t want = as_count(std::min<std::int64_t>(new_length - at, as_length(area.block)));
    if (files.read_at(file, area.content(), want, at) != as_length(want)) {
      put_back_size(files, file, size, new_length);
      return Growth::read_failed;
    }
    std::size_t kept = bytes_up_to_last_nonzero(area.content(), want);
    if (kept > 0) foreign_end = at + as_length(kept);
    at += as_length(want);
  }
  if (foreign_end == size) return Growth::done;
  put_back_size(files, file, foreign_end, new_length);
  return Growth::changed;
}

// A sync where it reaches a disk; 0, or -1.
int barrier(Rewriter& r, Sync what = Sync::bytes) {
  return !r.syncing || r.files.sync_file(r.file, what) == 0 ? 0 : -1;
}

int store(Rewriter& r, const Progress& next) {
  // Off the stack: a run may be started with a small stack limit.
  static unsigned char bytes[kLargestRecordLength];
  std::size_t length = encode_record(next, bytes);
  if (r.files.write_record(r.file, bytes, length) != 0) return -1;
  r.record = next;
  return 0;
}

std::int64_t content_length(const Rewriter& r) { return r.record.content_length; }

// Where the new bytes of content done_from on begin.
std::int64_t done_begin(const Rewriter& r) { return ::endsnip::done_begin(r.done_from, r.bare_in_front, r.record.content_length); }

// The record of where the rewrite stands, with no step under way.
void stand(const Rewriter& r, Progress* next) {
  *next = r.record;
  next->phase = Phase::rewriting;
  next->done_from = r.done_from;
  next->bare_in_front = r.bare_in_front;
  next->done_checksum = r.done_checksum;
  next->pending_checksum = checksum_without_end(r.record.content_checksum, r.suffix_checksum,
                                                as_unsigned(content_length(r) - r.done_from));
  next->step = StepUnderWay{};
  next->step.start = r.done_from;
  next->step.bare_in_front = r.bare_in_front;
  next->kept_here = 0;
}

// Reads content [from, to) into the work area, the byte in front of it too; `after_return`
// says whether that byte is a CR.
Rewrite read_content(Rewriter& r, std::int64_t from, std::int64_t to, bool* after_return) {
  bool has_front = from > 0;
  unsigned char* into = has_front ? r.area.content() - 1 : r.area.content();
  auto count = as_count(to - from) + (has_front ? 1 : 0);
  std::int64_t got = r.files.read_at(r.file, into, count, from - (has_front ? 1 : 0));
  if (got < 0) return Rewrite::read_failed;
  // A file that ends early has been cut by a writer that ignores the lock.
  if (got != as_length(count)) return Rewrite::changed;
  *after_return = has_front && r.area.content()[-1] == kCarriageReturn;
  return Rewrite::done;
}

// The new bytes of `length` content bytes at `content`, the lead in front of content 0, into
// the work area's translation; gives their length.
std::size_t translate_into(Rewriter& r, std::int64_t from, const unsigned char* content, std::size_t length,
                           bool after_return) {
  unsigned char* out = r.area.translated();
  std::size_t lead = 0;
  if (from == 0) {
    std::memcpy(out, kLead, kLeadLength);
    lead = kLeadLength;
  }
  return lead + translate_block(content, length, after_return, out + lead);
}

// The rewrite now stands at `start`: content [start, done_from), with `bare` bare LFs, is
// rewritten, its checksum `content_checksum`, its new bytes `output_checksum`.
void stand_at(Rewriter& r, std::int64_t start, std::int64_t bare, std::uint32_t content_checksum,
              std::uint32_t output_checksum) {
  r.suffix_checksum =
      checksum_join(content_checksum, r.suffix_checksum, as_unsigned(content_length(r) - r.done_from));
  r.done_checksum = checksum_join(output_checksum, r.done_checksum, as_unsigned(r.record.new_length - done_begin(r)));
  r.done_from = start;
  r.bare_in_front -= bare;
}

// Bare LFs in content [from, to) of the file; -1 when it cannot be read as it was measured.
std::int64_t count_bare_in(Rewriter& r, std::int64_t from, std::int64_t to) {
  bool after_return = false;
  if (read_content(r, from, to, &after_return) != Rewrite::done) return -1;
  return static_cast<std::int64_t>(count_bare_line_feeds(r.area.content(), as_count(to - from), after_return));
}

// A step whose new bytes land behind its own content: it keeps nothing, and the record moves
// on first only where the new bytes would cover content it still relies on.
Rewrite plain_step(Rewriter& r) {
  const std::int64_t end = r.done_from;
  const std::int64_t shift = kLeadBytes + r.bare_in_front;
  const auto block = as_length(r.area.block);
  std::int64_t length = std::min<std::int64_t>({block, shift, end - 1});
  // Where a block of the measure ends here and fits the step, the step is that block, so that
  // its content's checksum is the measure's.
  const std::int64_t block_start = (end - 1) / block * block;
  bool measured_block = block_start > 0 && end - block_start <= length &&
                        (end % block == 0 || end == content_length(r)) && block_start / block < r.sums.count;
  if (measured_block) length = end - block_start;
  bool after_return = false;
  Rewrite read = read_content(r, end - length, end, &after_return);
  if (read != Rewrite::done) return read;
  const unsigned char* content = r.area.content();
  std::size_t produced = translate_block(content, as_count(length), after_return, r.area.translated());
  std::int64_t bare = as_length(produced) - length;
  if (length + bare > shift) {
    measured_block = false;
    // Fewer bytes, so that the new ones land behind them.
    std::int64_t fewer = shift - bare >= 1 ? shift - bare : shift / 2;
    content += length - fewer;
    after_return = content[-1] == kCarriageReturn;
    length = fewer;
    produced = translate_block(content, as_count(length), after_return, r.area.translated());
    bare = as_length(produced) - length;
  }
  // More bare LFs than were counted: someone who ignores the lock wrote them.
  if (bare > r.bare_in_front) return Rewrite::changed;
  const std::int64_t start = end - length;
  const std::int64_t write_to = new_offset(start, r.bare_in_front - bare);
  if (write_to < r.relied_from) {
    Progress next;
    stand(r, &next);
    Rewrite advanced = advance_record(r, next);
    if (advanced != Rewrite::done) return advanced;
    r.relied_from = end;
  }
  if (r.files.write_at(r.file, r.area.translated(), produced, write_to) != 0) return Rewrite::write_failed;
  const std::uint32_t content_checksum =
      measured_block ? r.sums.blocks[start / block].checksum : checksum_of(content, as_count(length));
  stand_at(r, start, bare, content_checksum, checksum_of(r.area.translated(), produced));
  return Rewrite::done;
}

// The room of the slot the record on the disk does not name; 0 where there is none.
std::size_t slot_room(const Rewriter& r) {
  const bool free = r.record.slots == 2 || (r.record.slots == 1 && r.next_slot == 0);
  return free ? as_count(r.record.slot_length) : 0;
}

// Stores what a step keeps, in the record where it fits, else in the slot the record on the
// disk does not name, and then the record of the step.
Rewrite record_step(Rewriter& r, const StepPlace& place, const StepKeeper& keeper) {
  const std::size_t kept = keeper.kept_length();
  const std::size_t entries = keeper.table_entries();
  for (std::size_t i = 0; i < entries; ++i) encode_entry(r.area.entries[i], r.area.kept + kept + i * kTableEntryLength);
  const std::size_t stream = kept + entries * kTableEntryLength;
  Progress next;
  stand(r, &next);
  next.step.start = place.start;
  next.step.bare_in_front = place.bare_in_front;
  next.step.head_checksum = keeper.head_checksum();
  next.step.kept_checksum = checksum_of(r.area.kept, stream);
  next.step.kept_length = as_length(kept);
  next.step.table_entries = as_length(entries);
  next.step.old_end = place.old_end;
  std::uint32_t suffix =
      checksum_join(keeper.content_checksum(), r.suffix_checksum, as_unsigned(content_length(r) - place.end));
  next.pending_checksum = checksum_without_end(r.record.content_checksum, suffix,
                                               as_unsigned(content_length(r) - place.start));
  Rewrite advanced = Rewrite::record_failed;
  if (stream <= kLargestKeptInRecord) {
    next.step.kept_in = KeptIn::record;
    std::memcpy(next.kept, r.area.kept, stream);
    next.kept_here = stream;
    advanced = advance_record(r, next);
  }
  // A record too large for the attribute's room keeps the bytes in a slot instead.
  if (advanced != Rewrite::done && stream <= slot_room(r)) {
    std::int64_t slot = r.next_slot;
    if (r.files.write_at(r.file, r.area.kept, stream, slot_offset(r.record, slot)) != 0) return Rewrite::record_failed;
    next.step.kept_in = slot == 0 ? KeptIn::first_slot : KeptIn::second_slot;
    next.kept_here = 0;
    advanced = advance_record(r, next);
    if (advanced == Rewrite::done) r.next_slot = 1 - slot;
  }
  if (advanced == Rewrite::done) r.relied_from = place.output_begin;
  return advanced;
}

// A step small enough to be read once: content [end - length, end), halved until what it
// keeps fits `capacity`, or where the record cannot take it, until it fits the record.
Rewrite one_pass_step(Rewriter& r, std::int64_t length, std::size_t capacity) {
  const std::int64_t end = r.done_from;
  for (;;) {
    const std::int64_t start = end - length;
    bool after_return = false;
    Rewrite read = read_content(r, start, end, &after_return);
    if (read != Rewrite::done) return read;
    std::size_t produced = translate_into(r, start, r.area.content(), as_count(length), after_return);
    std::int64_t bare = as_length(produced) - length - (start == 0 ? kLeadBytes : 0);
    if (bare > r.bare_in_front) return Rewrite::changed;
    StepPlace place = place_step(start, end, r.bare_in_front - bare, bare);
    StepKeeper keeper(place, r.area.kept, capacity, r.area.entries, r.area.entry_room);
    keeper.feed(start, r.area.content(), as_count(length), after_return, r.area.translated(), produced);
    keeper.finish();
    if (keeper.fits() && keeper.kept_length() + keeper.table_entries() * kTableEntryLength <= capacity) {
      Rewrite recorded = record_step(r, place, keeper);
      if (recorded == Rewrite::record_failed && slot_room(r) == 0 && length > 1) {
        length /= 2;
        continue;
      }
      if (recorded != Rewrite::done) return recorded;
      // One write: a kill ends it between pages, whole pieces written or not.
      if (r.files.write_at(r.file, r.area.translated(), produced, place.output_begin) != 0) return Rewrite::write_failed;
      stand_at(r, start, bare, keeper.content_checksum(), keeper.output_checksum());
      return Rewrite::done;
    }
    if (length == 1) return Rewrite::write_failed;
    length /= 2;
  }
}

// A step of many blocks from a block's start: read once to keep what it must, once more to
// write its new bytes, from the end down, each write ending on a piece's edge, so that a kill
// leaves every piece written whole or not at all.
Rewrite two_pass_step(Rewriter& r, std::int64_t start, std::int64_t bare_in_front, std::size_t capacity) {
  const std::int64_t end = r.done_from;
  const auto block = as_length(r.area.block);
  const StepPlace place = place_step(start, end, bare_in_front, r.bare_in_front - bare_in_front);
  StepKeeper keeper(place, r.area.kept, capacity, r.area.entries, r.area.entry_room);
  for (std::int64_t at = start; at < end;) {
    std::int64_t to = std::min(end, at + block);
    bool after_return = false;
    Rewrite read = read_content(r, at, to, &after_return);
    if (read != Rewrite::done) return read;
    std::size_t produced = translate_into(r, at, r.area.content(), as_count(to - at), after_return);
    keeper.feed(at, r.area.content(), as_count(to - at), after_return, r.area.translated(), produced);
    at = to;
  }
  keeper.finish();
  if (!keeper.fits() || keeper.kept_length() + keeper.table_entries() * kTableEntryLength > capacity) {
    // Other bytes than were measured.
    return Rewrite::changed;
  }
  Rewrite recorded = record_step(r, place, keeper);
  if (recorded != Rewrite::done) return recorded;
  std::int64_t output_top = place.output_end;
  std::size_t carried = 0;
  for (std::int64_t to = end; to > start;) {
    std::int64_t at = std::max(start, (to - 1) / block * block);
    bool after_return = false;
    Rewrite read = read_content(r, at, to, &after_return);
    if (read != Rewrite::done) return read;
    std::size_t produced = translate_into(r, at, r.area.content(), as_count(to - at), after_return);
    std::int64_t output_bottom = output_top - as_length(produced);
    if (output_bottom < place.output_begin) return Rewrite::changed;
    std::memcpy(r.area.translated() + produced, r.area.carried(), carried);
    // What is not written yet: this block's new bytes and those carried over from above.
    const std::int64_t pending_end = output_top + as_length(carried);
    std::int64_t write_from = at == start ? output_bottom : std::min(align_up(output_bottom), pending_end);
    std::size_t skip = as_count(write_from - output_bottom);
    if (write_from < pending_end &&
        r.files.write_at(r.file, r.area.translated() + skip, as_count(pending_end - write_from), write_from) != 0) {
      return Rewrite::write_failed;
    }
    // Less than a piece is carried down: the bytes in front of the lowest edge written.
    std::memmove(r.area.carried(), r.area.translated(), skip);
    carried = skip;
    output_top = output_bottom;
    to = at;
  }
  if (output_top != place.output_begin) return Rewrite::changed;
  stand_at(r, start, r.bare_in_front - bare_in_front, keeper.content_checksum(), keeper.output_checksum());
  return Rewrite::done;
}

// A step whose new bytes cover its own content: as many blocks as the step's limit and the
// room for what it keeps allow, or one block or less.
Rewrite keeping_step(Rewriter& r) {
  const std::size_t capacity = std::max(slot_room(r), kLargestKeptInRecord);
  const auto block = as_length(r.area.block);
  const std::int64_t end = r.done_from;
  const std::int64_t limit = r.syncing ? r.settings.largest_step : block;
  const std::int64_t top_block = (end - 1) / block * block;
  if (limit > block && top_block > 0) {
    // At most a piece's worth of bytes is kept per piece, and less where the content moves less.
    const std::int64_t per_piece =
        std::min(kPieceLength, kLeadBytes + r.bare_in_front) + as_length(kTableEntryLength);
    std::int64_t top_bare = end == content_length(r) ? r.sums.blocks[top_block / block].bare
                                                     : count_bare_in(r, top_block, end);
    if (top_bare < 0 || top_bare > r.bare_in_front) return Rewrite::changed;
    std::int64_t start = top_block;
    std::int64_t bare_at_start = r.bare_in_front - top_bare;
    while (start > 0) {
      std::int64_t lower = start - block;
      std::int64_t bare_at_lower = bare_at_start - r.sums.blocks[lower / block].bare;
      std::int64_t output = (end - lower) + (r.bare_in_front - bare_at_lower) + (lower == 0 ? kLeadBytes : 0);
      std::int64_t pieces = output / kPieceLength + 2;
      if (end - lower > limit || pieces * per_piece > as_length(capacity) || bare_at_lower < 0) break;
      start = lower;
      bare_at_start = bare_at_lower;
    }
    if (start < top_block) return two_pass_step(r, start, bare_at_start, capacity);
  }
  return one_pass_step(r, std::min({block, end, limit}), capacity);
}

// A block that is not as measured may still be taken as it is now, if it has as many bare LFs:
// the new content then holds the other writer's bytes, as if they had come before the run.
bool block_fits(const Rewriter& r, std::int64_t start, const unsigned char* bytes, std::size_t count,
                std::int64_t added) {
  if (!r.sums.checked) return true;
  std::int64_t index = start / as_length(r.area.block);
  if (index >= r.sums.count) return false;
  const BlockSum& measured = r.sums.blocks[index];
  return checksum_of(bytes, count) == measured.checksum || added == measured.bare;
}

// Without a record: every block from the content's end down, written behind where it stood.
Rewrite rewrite_without_record(Rewriter& r) {
  const auto block = as_length(r.area.block);
  while (r.done_from > 0) {
    const std::int64_t end = r.done_from;
    // Blocks start at multiples of the block length, so every read after the first is aligned.
    const std::int64_t start = (end - 1) / block * block;
    bool after_return = false;
    Rewrite read = read_content(r, start, end, &after_return);
    if (read != Rewrite::done) return read;
    std::size_t count = as_count(end - start);
    std::size_t produced = translate_block(r.area.content(), count, after_return, r.area.translated());
    std::int64_t added = as_length(produced) - as_length(count);
    // More bare LFs than were counted: someone who ignores the lock wrote them.
    if (added > r.bare_in_front || !block_fits(r, start, r.area.content(), count, added)) return Rewrite::changed;
    std::int64_t write_to = new_offset(start, r.bare_in_front - added);
    if (r.files.write_at(r.file, r.area.translated(), produced, write_to) != 0) return Rewrite::write_failed;
    r.done_from = start;
    r.bare_in_front -= added;
  }
  // Fewer bare LFs than were counted: the new content would not meet the lead.
  if (r.bare_in_front != 0) return Rewrite::changed;
  if (r.files.write_at(r.file, kLead, kLeadLength, 0) != 0) return Rewrite::write_failed;
  return Rewrite::done;
}

// The checksum of the file's bytes [from, to); false when they cannot be read whole.
bool checksum_of_file(Rewriter& r, std::int64_t from, std::int64_t to, std::uint32_t* checksum) {
  *checksum = kEmptyChecksum;
  for (std::int64_t at = from; at < to;) {
    std::size_t want = as_count(std::min<std::int64_t>(to - at, as_length(r.area.block)));
    if (r.files.read_at(r.file, r.area.content(), want, at) != as_length(want)) return false;
    *checksum = checksum_extend(*checksum, r.area.content(), want);
    at += as_length(want);
  }
  return true;
}

// Copies the file's bytes [from, from + length) down to `to`, which lies in front of them and
// does not overlap them; gives their checksum.
bool move_down(Rewriter& r, std::int64_t from, std::int64_t to, std::int64_t length, std::uint32_t* checksum) {
  *checksum = kEmptyChecksum;
  for (std::int64_t done = 0; done < length;) {
    std::size_t piece = as_count(std::min<std::int64_t>(length - done, as_length(r.area.block)));
    if (r.files.read_at(r.file, r.area.content(), piece, from + done) != as_length(piece)) return false;
    if (r.files.write_at(r.file, r.area.content(), piece, to + done) != 0) return false;
    *checksum = checksum_extend(*checksum, r.area.content(), piece);
    done += as_length(piece);
  }
  return true;
}

// The written record for `appended` bytes behind the slots, `moved` of them moved down: the
// checksums of those still to move and of the stretch the cut will remove, as it stands and
// as a cut that did not reach the disk may leave it, its first page's part from the new end
// on zeroed by the kernel.
bool describe_appended(Rewriter& r, std::int64_t appended, std::int64_t moved, Progress* next) {
  const std::int64_t working = working_length(r.record);
  const std::int64_t cut_from = r.record.new_length + appended;
  const std::int64_t cut_to = working + appended;
  const std::int64_t zeroed_to = cut_from % kPieceLength == 0 ? cut_from : std::min(cut_to, align_up(cut_from));
  std::uint32_t first = kEmptyChecksum;
  std::uint32_t rest = kEmptyChecksum;
  next->appended_length = appended;
  next->appended_moved = moved;
  if (!checksum_of_file(r, working + moved, working + appended, &next->appended_checksum) ||
      !checksum_of_file(r, cut_from, zeroed_to, &first) || !checksum_of_file(r, zeroed_to, cut_to, &rest)) {
    return false;
  }
  const auto rest_length = as_unsigned(cut_to - zeroed_to);
  next->cut_checksum = checksum_join(first, rest, rest_length);
  next->cut_torn_checksum = checksum_join(checksum_of_zeros(as_unsigned(zeroed_to - cut_from)), rest, rest_length);
  return true;
}

// Loads what the step under way kept, from the record or its slot, whole as the record says:
// the kept bytes, the table, and where each piece's kept bytes begin.
bool load_kept(Rewriter& r, const StepPlace& place) {
  const StepUnderWay& step = r.record.step;
  const auto kept = as_count(step.kept_length);
  const auto entries = as_count(step.table_entries);
  if (entries > r.area.entry_room || as_length(entries) != piece_count(place)) return false;
  const std::size_t stream = kept + entries * kTableEntryLength;
  if (step.kept_in == KeptIn::record) {
    if (stream != r.record.kept_here || stream > r.area.kept_room) return false;
    std::memcpy(r.area.kept, r.record.kept, stream);
  } else {
    std::int64_t slot = step.kept_in == KeptIn::first_slot ? 0 : 1;
    if (stream > r.area.kept_room || r.files.read_at(r.file, r.area.kept, stream, slot_offset(r.record, slot)) !=
                                         as_length(stream)) {
      return false;
    }
  }
  if (checksum_of(r.area.kept, stream) != step.kept_checksum) return false;
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    r.area.entries[i] = decode_entry(r.area.kept + kept + i * kTableEntryLength);
    r.area.kept_at[i] = offset;
    offset += r.area.entries[i].kept;
  }
  return offset == as_length(kept);
}

// The place of the step the record has under way.
StepPlace step_place(const Rewriter& r) {
  const StepUnderWay& step = r.record.step;
  StepPlace place =
      place_step(step.start, r.record.done_from, step.bare_in_front, r.record.bare_in_front - step.bare_in_front);
  place.old_end = step.old_end;
  return place;
}

// Each old piece of a torn step's output, from the last down, made anew from the content in
// place and the kept bytes; `verify_step` found what each piece holds.
Rewrite finish_torn_step(Rewriter& r, const StepPlace& place) {
  // The content a piece is made from, and what is made: off the stack, a piece each.
  static unsigned char in_place[kPieceLength + 1];
  static unsigned char source[kPieceLength + 1];
  static unsigned char made[kPieceLength];
  const std::int64_t first = first_piece(place);
  const std::int64_t pieces = piece_count(place);
  for (std::int64_t i = pieces - 1; i >= 0; --i) {
    if (r.area.states[i] != PieceState::old) continue;
    const PieceEntry& entry = r.area.entries[i];
    PieceSource needed = piece_source(place, first + i, entry);
    std::int64_t length = needed.to - needed.from;
    if (r.files.read_at(r.file, in_place, as_count(length), needed.from) != length) return Rewrite::changed;
    gather_source(place, needed, r.area.entries, r.area.kept_at, r.area.states, in_place, r.area.kept, source);
    if (!rebuild_piece(place, first + i, entry, source, made)) return Rewrite::changed;
    PieceSpan span = piece_span(place, first + i);
    if (r.files.write_at(r.file, made, as_count(span.output_to - span.output_from), span.output_from) != 0) {
      return Rewrite::write_failed;
    }
  }
  return Rewrite::done;
}

}  // namespace

unsigned char* WorkArea::content() const { return bytes + kAlignment; }

namespace {

// Room for `count` objects of an aggregate, which the storage holds as soon as it is written.
template <typename Aggregate>
Aggregate* uninitialized(std::size_t count) {
  return static_cast<Aggregate*>(::operator new[](count * sizeof(Aggregate), std::nothrow));
}

}  // namespace

bool allocate_area(WorkArea* area, std::size_t block, std::size_t kept_room) {
  area->block = block;
  // The block and its front byte, its translation and a piece carried over, a carried piece.
  std::size_t length = kAlignment + 3 * block + 2 * as_count(kPieceLength);
  area->bytes = static_cast<unsigned char*>(::operator new(length, kWorkAreaAlignment, std::nothrow));
  if (area->bytes == nullptr) return false;
  if (kept_room == 0) return true;
  area->kept_room = kept_room;
  // As many entries as the room could hold, and two for the pieces at either end.
  area->entry_room = kept_room / kTableEntryLength + 2;
  // Left as the system gives them: a step fills in what it uses, and a small file's run
  // touches no more of the room than its one step needs.
  area->kept = new (std::nothrow) unsigned char[kept_room];
  area->entries = uninitialized<PieceEntry>(area->entry_room);
  area->states = new (std::nothrow) PieceState[area->entry_room];
  area->kept_at = new (std::nothrow) std::int64_t[area->entry_room];
  return area->kept != nullptr && area->entries != nullptr && area->states != nullptr && area->kept_at != nullptr;
}

void release_area(WorkArea* area) {
  if (area->bytes != nullptr) ::operator delete(area->bytes, kWorkAreaAlignment);
  delete[] area->kept;
  ::operator delete[](area->entries, std::nothrow);
  delete[] area->states;
  delete[] area->kept_at;
  *area = WorkArea{};
}

bool allocate_sums(BlockSums* sums, std::int64_t content_length, std::size_t block) {
  sums->count = content_length > 0 ? (content_length - 1) / as_length(block) + 1 : 0;
  // One block more, for a final 0x1A alone in a block of its own.
  sums->blocks = new (std::nothrow) BlockSum[as_count(sums->count) + 1];
  return sums->blocks != nullptr;
}

void release_sums(BlockSums* sums) {
  delete[] sums->blocks;
  *sums = BlockSums{};
}

Outcome outcome_of(Rewrite rewrite) {
  switch (rewrite) {
    case Rewrite::done: return Outcome::done;
    case Rewrite::read_failed: return Outcome::read_failed;
    case Rewrite::write_failed:
    case Rewrite::changed:
    case Rewrite::record_failed: return Outcome::write_failed;
  }
  return Outcome::write_failed;
}

Outcome outcome_of(Growth growth) {
  switch (growth) {
    case Growth::done: return Outcome::done;
    case Growth::no_space: return Outcome::no_space;
    case Growth::read_failed: return Outcome::read_failed;
    case Growth::changed: return Outcome::refused;
  }
  return Outcome::refused;
}

int fill_tail(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size, std::int64_t new_length) {
  // The new length first, so that an interruption leaves one of the sizes a record names.
  if (files.set_size(file, new_length) != 0) return -1;
  std::memset(area.translated(), 0, area.translated_length());
  for (std::int64_t at = size; at < new_length;) {
    std::size_t piece = as_count(std::min<std::int64_t>(new_length - at, as_length(area.translated_length())));
    if (files.write_at(file, area.translated(), piece, at) != 0) {
      put_back_size(files, file, size, new_length);
      return -1;
    }
    at += as_length(piece);
  }
  return 0;
}

Growth grow_file(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size, std::int64_t new_length,
                 Space space) {
  if (space == Space::none) return Growth::no_space;
  // Bytes appended meanwhile by a writer that ignores the lock stay where they are.
  FileState now;
  if (files.query_state(file, &now) != 0 || now.size != size) return Growth::changed;
  if (space == Space::by_writing) {
    if (fill_tail(files, file, area, size, new_length) != 0) return Growth::no_space;
  } else if (files.set_size(file, new_length) != 0) {
    put_back_size(files, file, size, new_length);
    return Growth::no_space;
  }
  return check_new_tail(files, file, area, size, new_length);
}

void stand_at_record(Rewriter& r) {
  r.done_from = r.record.done_from;
  r.bare_in_front = r.record.bare_in_front;
  r.done_checksum = r.record.done_checksum;
  r.suffix_checksum = checksum_without_start(r.record.content_checksum, r.record.pending_checksum,
                                             as_unsigned(content_length(r) - pending_end(r.record)));
  r.relied_from = has_step(r.record) ? output_begin(r.record.step.start, r.record.step.bare_in_front)
                                     : r.record.done_from;
  r.next_slot = r.record.step.kept_in == KeptIn::first_slot ? 1 : 0;
}

Rewrite record_growth(Rewriter& r) {
  Progress grown;
  stand(r, &grown);
  grown.grown = true;
  return advance_record(r, grown);
}

Rewrite advance_record(Rewriter& r, const Progress& next) {
  // The bytes the record vouches for first, then the record, before any byte it no longer
  // vouches for changes.
  if (barrier(r) != 0 || store(r, next) != 0 || barrier(r, Sync::everything) != 0) return Rewrite::record_failed;
  return Rewrite::done;
}

Rewrite rewrite_steps(Rewriter& r) {
  if (!r.recording) return rewrite_without_record(r);
  std::int64_t without_keep = r.syncing ? r.settings.shift_without_keep : kPieceLength;
  // With no slot, a step keeps no more than a record holds.
  if (r.record.slots == 0) without_keep = std::min(without_keep, kPieceLength);
  while (r.done_from > 0) {
    const std::int64_t shift = kLeadBytes + r.bare_in_front;
    Rewrite step = r.done_from > shift && shift >= without_keep ? plain_step(r) : keeping_step(r);
    if (step != Rewrite::done) return step;
  }
  // Fewer bare LFs than were counted: the new content would not meet the lead.
  return r.bare_in_front == 0 ? Rewrite::done : Rewrite::changed;
}

Rewrite verify_step(Rewriter& r, bool* any_written) {
  const StepPlace place = step_place(r);
  *any_written = false;
  if (!load_kept(r, place)) return Rewrite::changed;
  // A piece as it is found: off the stack.
  static unsigned char found[kPieceLength];
  const std::int64_t first = first_piece(place);
  const std::int64_t pieces = piece_count(place);
  for (std::int64_t i = 0; i < pieces; ++i) {
    PieceSpan span = piece_span(place, first + i);
    std::int64_t from = std::min(span.output_from, span.content_from);
    std::int64_t to = std::max(span.output_to, span.content_to);
    if (r.files.read_at(r.file, found, as_count(to - from), from) != to - from) return Rewrite::changed;
    std::uint32_t output_now = checksum_of(found + (span.output_from - from), as_count(span.output_to - span.output_from));
    std::uint32_t content_now =
        checksum_of(found + (span.content_from - from), as_count(span.content_to - span.content_from));
    r.area.states[i] = classify_piece(r.area.entries[i], output_now, span.content_to > span.content_from, content_now);
    if (r.area.states[i] == PieceState::changed) return Rewrite::changed;
    if (r.area.states[i] == PieceState::written) *any_written = true;
  }
  return Rewrite::done;
}

Rewrite complete_step(Rewriter& r, bool fresh) {
  const StepPlace place = step_place(r);
  const std::int64_t output_length = place.output_end - place.output_begin;
  std::uint32_t output_checksum = kEmptyChecksum;
  if (fresh) {
    // Nothing of it is written yet: one read, one write. Such a step fits one block.
    if (place.end - place.start > as_length(r.area.block)) return Rewrite::changed;
    bool after_return = false;
    Rewrite read = read_content(r, place.start, place.end, &after_return);
    if (read != Rewrite::done) return read;
    std::size_t produced =
        translate_into(r, place.start, r.area.content(), as_count(place.end - place.start), after_return);
    if (as_length(produced) != output_length) return Rewrite::changed;
    if (r.files.write_at(r.file, r.area.translated(), produced, place.output_begin) != 0) return Rewrite::write_failed;
    output_checksum = checksum_of(r.area.translated(), produced);
  } else {
    Rewrite torn = finish_torn_step(r, place);
    if (torn != Rewrite::done) return torn;
    if (!checksum_of_file(r, place.output_begin, place.output_end, &output_checksum)) return Rewrite::read_failed;
  }
  r.done_checksum = checksum_join(output_checksum, r.done_checksum, as_unsigned(r.record.new_length - place.output_end));
  r.done_from = place.start;
  r.bare_in_front = place.bare_in_front;
  return Rewrite::done;
}

Rewrite cut_slots(Rewriter& r) {
  const std::int64_t new_length = r.record.new_length;
  const std::int64_t working = working_length(r.record);
  const std::int64_t stretch = working - new_length;
  FileState now;
  if (r.files.query_state(r.file, &now) != 0 || now.size < working) return Rewrite::write_failed;
  if (r.record.phase != Phase::written) {
    Progress written;
    stand(r, &written);
    written.phase = Phase::written;
    written.done_from = 0;
    written.bare_in_front = 0;
    written.pending_checksum = kEmptyChecksum;
    written.step.start = 0;
    written.step.bare_in_front = 0;
    if (!describe_appended(r, now.size - working, 0, &written)) return Rewrite::read_failed;
    Rewrite advanced = advance_record(r, written);
    if (advanced != Rewrite::done) return advanced;
  }
  for (int round = 0;; ++round) {
    // Bytes appended behind the slots move down behind the new content, a stretch at a time so
    // that no copy overwrites bytes still to be copied; the record follows each stretch.
    while (r.record.appended_moved < r.record.appended_length) {
      std::int64_t moved = r.record.appended_moved;
      std::int64_t length = std::min(stretch, r.record.appended_length - moved);
      std::uint32_t checksum = 0;
      if (!move_down(r, working + moved, new_length + moved, length, &checksum)) return Rewrite::write_failed;
      if (moved + length == r.record.appended_length) break;
      Progress next = r.record;
      next.appended_moved = moved + length;
      next.appended_checksum = checksum_without_start(r.record.appended_checksum, checksum,
                                                      as_unsigned(r.record.appended_length - moved - length));
      Rewrite advanced = advance_record(r, next);
      if (advanced != Rewrite::done) return advanced;
    }
    if (r.files.query_state(r.file, &now) != 0 || now.size < working + r.record.appended_length) {
      return Rewrite::write_failed;
    }
    if (now.size == working + r.record.appended_length) break;
    // More came meanwhile: recorded before their place behind the new content is written.
    if (round + 1 == kTailRounds) return Rewrite::write_failed;
    Progress next = r.record;
    if (!describe_appended(r, now.size - working, r.record.appended_length, &next)) return Rewrite::read_failed;
    Rewrite advanced = advance_record(r, next);
    if (advanced != Rewrite::done) return advanced;
  }
  // A writer that got in once the lease-break time ran out may append at any moment: the cut
  // would take its bytes. The record stays, and the next run moves them down and cuts.
  if (r.guarded && !r.files.writers_held_off(r.file)) return Rewrite::write_failed;
  if (r.files.set_size(r.file, new_length + r.record.appended_length) != 0 || barrier(r) != 0) {
    return Rewrite::write_failed;
  }
  return r.files.remove_record(r.file) == 0 ? Rewrite::done : Rewrite::write_failed;
}

Outcome finish_rewrite(Rewriter& r) {
  // A file that is shorter now has been cut during the rewrite.
  FileState after;
  std::int64_t length_now = r.recording ? working_length(r.record) : r.record.new_length;
  if (r.files.query_state(r.file, &after) != 0 || after.size < length_now) return Outcome::write_failed;
  if (r.recording && r.record.slots > 0) {
    Rewrite cut = cut_slots(r);
    if (cut != Rewrite::done) return outcome_of(cut);
  } else {
    // A run that ends with status 0 has its bytes on the disk.
    if (barrier(r) != 0) return Outcome::write_failed;
    if (r.recording && r.files.remove_record(r.file) != 0) return Outcome::write_failed;
    // A record from before the first change that could not go then no longer holds for the
    // file; it goes now where it can.
    if (r.record_left) r.files.remove_record(r.file);
  }
  if (r.files.close_file(r.file) != 0) return Outcome::close_failed;
  return Outcome::done;
}

}  // namespace endsnip
