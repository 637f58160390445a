#include "prepend.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "checksum.h"
#include "line_ends.h"
#include "messages.h"
#include "output.h"
#include "progress_record.h"
#include "trim.h"

namespace endsnip {
namespace {

// The kernel copies fastest between addresses that agree modulo a cache line, and block offsets
// in the file are multiples of it.
constexpr std::size_t kAlignment = 64;
// The aligned operator new, not aligned_alloc, which the Windows C runtime lacks.
constexpr std::align_val_t kWorkAreaAlignment{kAlignment};

// One allocation for the whole operation: a block of content, the byte in front of it, and
// room for its translation, which at most doubles it.
struct WorkArea {
  unsigned char* bytes = nullptr;
  std::size_t block = 0;
  unsigned char* content() const { return bytes + kAlignment; }
  unsigned char* translated() const { return bytes + kAlignment + block; }
  std::size_t translated_length() const { return 2 * block; }
};

bool allocate_area(WorkArea* area, std::size_t block) {
  area->block = block;
  area->bytes = static_cast<unsigned char*>(::operator new(kAlignment + 3 * block, kWorkAreaAlignment, std::nothrow));
  return area->bytes != nullptr;
}

void release_area(WorkArea* area) {
  if (area->bytes != nullptr) ::operator delete(area->bytes, kWorkAreaAlignment);
  area->bytes = nullptr;
}

// What the measure pass found of one block, where timestamps are too coarse to show a change:
// the rewrite holds each block it reads again against it.
struct BlockSum {
  std::uint64_t checksum = 0;
  std::int64_t bare = 0;
};

struct BlockSums {
  BlockSum* blocks = nullptr;
  std::int64_t count = 0;
};

void release_sums(BlockSums* sums) {
  delete[] sums->blocks;
  sums->blocks = nullptr;
}

// What one read of the whole file found.
struct Content {
  std::int64_t length = 0;  // the bytes that stay: the file less a final 0x1A
  std::int64_t bare = 0;    // the bare LFs among them
};

enum class Measure { done, read_failed, changed };
enum class Growth { done, no_space, read_failed, changed };
enum class Rewrite { done, read_failed, write_failed, changed };

// How a change ends; its message is written once interruptions are allowed again.
enum class Outcome { done, cut_failed, refused, no_memory, no_space, read_failed, write_failed, close_failed };

int report(Outcome outcome, const char* name) {
  switch (outcome) {
    case Outcome::done: return 0;
    case Outcome::cut_failed: return fail(kTrimSizeFailed);
    case Outcome::refused: return fail(kPrependOpenFailed, name);
    case Outcome::no_memory: return fail(kPrependNoMemory);
    case Outcome::no_space: return fail(kPrependNoSpace);
    case Outcome::read_failed: return fail(kPrependReadFailed);
    case Outcome::write_failed: return fail(kPrependWriteFailed);
    case Outcome::close_failed: return fail(kPrependCloseFailed);
  }
  return -1;
}

std::int64_t as_length(std::size_t length) { return static_cast<std::int64_t>(length); }
std::size_t as_count(std::int64_t length) { return static_cast<std::size_t>(length); }

// Whole-second times cannot show a write within the second of the last look.
bool has_coarse_times(const FileState& state) {
  return state.modified % state.steps_per_second == 0 && state.changed % state.steps_per_second == 0;
}

// Reads the whole file once, before any byte of it changes, and counts its bare LFs; with
// `sums`, also a checksum and the bare LFs of every block of the content.
Measure measure_content(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size,
                        BlockSums* sums, Content* content) {
  bool after_return = false;
  unsigned char last = 0;
  std::size_t last_want = 0;
  content->bare = 0;
  std::int64_t index = 0;
  for (std::int64_t at = 0; at < size; ++index) {
    std::size_t want = as_count(std::min<std::int64_t>(size - at, as_length(area.block)));
    std::int64_t got = files.read_at(file, area.content(), want, at);
    if (got < 0) return Measure::read_failed;
    // A file that ends early has been cut by a writer that ignores the lock.
    if (got != as_length(want)) return Measure::changed;
    auto bare = static_cast<std::int64_t>(count_bare_line_feeds(area.content(), want, after_return));
    content->bare += bare;
    if (sums != nullptr) sums->blocks[index] = {block_checksum(area.content(), want), bare};
    last = area.content()[want - 1];
    last_want = want;
    after_return = last == kCarriageReturn;
    at += as_length(want);
  }
  // The final 0x1A is no LF, so the count stands; it goes with the rewrite, not before.
  bool drops_control_z = size > 0 && last == kControlZ;
  content->length = drops_control_z ? size - 1 : size;
  if (sums != nullptr) {
    sums->count = index;
    // The last block's checksum covers the content only, without the 0x1A.
    if (drops_control_z && last_want == 1) sums->count = index - 1;
    if (drops_control_z && last_want > 1) sums->blocks[index - 1].checksum = block_checksum(area.content(), last_want - 1);
  }
  return Measure::done;
}

// Reads the content again and holds every block against the measure pass: where times are
// whole seconds, a write during the measure shows only here, before the first change.
Measure verify_content(FileLayer& files, FileHandle file, const WorkArea& area, const Content& content,
                       const BlockSums& sums) {
  for (std::int64_t index = 0; index < sums.count; ++index) {
    std::int64_t at = index * as_length(area.block);
    std::size_t want = as_count(std::min<std::int64_t>(content.length - at, as_length(area.block)));
    std::int64_t got = files.read_at(file, area.content(), want, at);
    if (got < 0) return Measure::read_failed;
    if (got != as_length(want) || block_checksum(area.content(), want) != sums.blocks[index].checksum) {
      return Measure::changed;
    }
  }
  return Measure::done;
}

// Puts the size back after a failed growth, unless the file has grown past what this run
// added: then the bytes beyond are someone else's.
void put_back_size(FileLayer& files, FileHandle file, std::int64_t size, std::int64_t added_until) {
  FileState now;
  if (files.query_state(file, &now) == 0 && now.size <= added_until) files.set_size(file, size);
}

// Writes zeros over the new tail where the file system cannot allocate ahead.
int fill_tail(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size, std::int64_t new_length) {
  std::memset(area.translated(), 0, area.translated_length());
  for (std::int64_t at = size; at < new_length;) {
    std::size_t piece = as_count(std::min<std::int64_t>(new_length - at, as_length(area.translated_length())));
    if (files.write_at(file, area.translated(), piece, at) != 0) {
      put_back_size(files, file, size, at + as_length(piece));
      return -1;
    }
    at += as_length(piece);
  }
  return 0;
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

// The file grows to `new_length`, the new bytes zero, with room for the whole rewrite made
// sure of before.
Growth grow_file(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size, std::int64_t new_length) {
  Space space = files.reserve_space(file, size, new_length);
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

// The rewrite in steps of one block from the content's end towards its start: each block lands
// behind where it stood, so that no byte is overwritten before it has been read. With a
// record, no byte the record vouches for is overwritten either: a step that would overwrite
// its own bytes keeps them in a slot first, and the record moves on before a step would
// overwrite bytes it names as still to be read.
struct Rewriter {
  FileLayer& files;
  FileHandle file;
  const WorkArea& area;
  Progress& record;   // as stored with the file, while `recording`
  bool recording;
  const BlockSums* sums;  // where a change can only be seen by the bytes
  bool slots = false;     // the file has grown by the slots, to be cut off at the end
};

int store(Rewriter& rewriter, const Progress& next) {
  unsigned char bytes[kRecordLength];
  encode_record(next, bytes);
  if (rewriter.files.write_record(rewriter.file, bytes, kRecordLength) != 0) return -1;
  rewriter.record = next;
  return 0;
}

// Moves the record on; where it can no longer be kept (another process asks to open the file,
// the attributes are full), it goes and the rewrite runs on without one.
Rewrite advance(Rewriter& rewriter, const Progress& next) {
  if (store(rewriter, next) == 0) return Rewrite::done;
  // A record that stays would vouch for bytes the next writes overwrite.
  if (rewriter.files.remove_record(rewriter.file) != 0) return Rewrite::write_failed;
  rewriter.recording = false;
  return Rewrite::done;
}

// A block that is not as measured may still be taken as it is now, if it has as many bare LFs:
// the new content then holds the other writer's bytes, as if they had come before the run.
bool block_fits(const Rewriter& rewriter, std::int64_t start, const unsigned char* bytes, std::size_t count,
                std::int64_t added) {
  if (rewriter.sums == nullptr) return true;
  std::int64_t index = start / as_length(rewriter.area.block);
  if (index >= rewriter.sums->count) return false;
  const BlockSum& measured = rewriter.sums->blocks[index];
  return block_checksum(bytes, count) == measured.checksum || added == measured.bare;
}

// Keeps the step's bytes in the slot the record does not name, and records that.
Rewrite keep_in_slot(Rewriter& rewriter, std::int64_t start, std::size_t count, std::int64_t bare_in_front) {
  Progress next = rewriter.record;
  next.slot = rewriter.record.slot_length > 0 ? 1 - rewriter.record.slot : 0;
  if (rewriter.files.write_at(rewriter.file, rewriter.area.content(), count, slot_offset(next, next.slot)) != 0) {
    return Rewrite::write_failed;
  }
  next.intact_end = start;
  next.slot_length = as_length(count);
  next.slot_checksum = block_checksum(rewriter.area.content(), count);
  next.bare_in_front = bare_in_front;
  return advance(rewriter, next);
}

// Records that every step from `end` on is done, so that the bytes from the next write on are
// no longer needed.
Rewrite record_done_from(Rewriter& rewriter, std::int64_t end, std::int64_t bare_in_front) {
  Progress next = rewriter.record;
  next.intact_end = end;
  next.slot_length = 0;
  next.bare_in_front = bare_in_front;
  return advance(rewriter, next);
}

// Rewrites content [0, end), whose bare LFs number `bare_in_front`, in front of what is done.
Rewrite rewrite_backwards(Rewriter& rewriter, std::int64_t end, std::int64_t bare_in_front) {
  FileLayer& files = rewriter.files;
  const WorkArea& area = rewriter.area;
  const auto block = as_length(area.block);
  while (end > 0) {
    // Blocks start at multiples of the block length, so every read after the first is aligned.
    std::int64_t start = (end - 1) / block * block;
    std::size_t count = as_count(end - start);
    // Read the byte in front of the block too: it decides whether the block's first LF is bare.
    bool has_front = start > 0;
    unsigned char* read_into = has_front ? area.content() - 1 : area.content();
    std::size_t read_count = count + (has_front ? 1 : 0);
    std::int64_t got = files.read_at(rewriter.file, read_into, read_count, start - (has_front ? 1 : 0));
    if (got < 0) return Rewrite::read_failed;
    if (got != as_length(read_count)) return Rewrite::changed;
    bool after_return = has_front && area.content()[-1] == kCarriageReturn;
    std::size_t produced = translate_block(area.content(), count, after_return, area.translated());
    std::int64_t added = as_length(produced) - as_length(count);
    // More bare LFs than were counted: someone who ignores the lock wrote them.
    if (added > bare_in_front || !block_fits(rewriter, start, area.content(), count, added)) return Rewrite::changed;
    std::int64_t write_to = new_offset(start, bare_in_front - added);
    if (rewriter.recording) {
      Rewrite kept = Rewrite::done;
      if (write_to < end) {
        kept = keep_in_slot(rewriter, start, count, bare_in_front);
      } else if (rewriter.record.intact_end > write_to) {
        kept = record_done_from(rewriter, end, bare_in_front);
      }
      if (kept != Rewrite::done) return kept;
    }
    if (files.write_at(rewriter.file, area.translated(), produced, write_to) != 0) return Rewrite::write_failed;
    end = start;
    bare_in_front -= added;
  }
  // Fewer bare LFs than were counted: the new content would not meet the lead.
  if (bare_in_front != 0) return Rewrite::changed;
  if (rewriter.recording && rewriter.record.intact_end > 0) {
    if (record_done_from(rewriter, 0, 0) != Rewrite::done) return Rewrite::write_failed;
  }
  static const unsigned char lead[kLeadLength] = {kCarriageReturn, kLineFeed};
  if (files.write_at(rewriter.file, lead, kLeadLength, 0) != 0) return Rewrite::write_failed;
  return Rewrite::done;
}

// Rounds of moving bytes that others appended behind the slots: a writer that keeps appending
// cannot hold the run for ever.
constexpr int kTailRounds = 8;

// Cuts the slots off. Bytes behind them were appended by a writer that got in once the lease
// was broken: they move down behind the new content first.
int cut_slots(Rewriter& rewriter, std::int64_t size) {
  FileLayer& files = rewriter.files;
  const WorkArea& area = rewriter.area;
  std::int64_t from = working_length(rewriter.record);
  std::int64_t to = rewriter.record.new_length;
  for (int round = 0; round < kTailRounds && from < size; ++round) {
    while (from < size) {
      std::size_t piece = as_count(std::min<std::int64_t>(size - from, as_length(area.block)));
      if (files.read_at(rewriter.file, area.content(), piece, from) != as_length(piece)) return -1;
      if (files.write_at(rewriter.file, area.content(), piece, to) != 0) return -1;
      from += as_length(piece);
      to += as_length(piece);
    }
    FileState now;
    if (files.query_state(rewriter.file, &now) != 0) return -1;
    size = now.size;
  }
  return files.set_size(rewriter.file, to);
}

// After the rewrite: the record says the file is whole, the slots are cut off and the record
// goes, the file is closed.
Outcome finish_file(Rewriter& rewriter, std::int64_t length_now) {
  FileLayer& files = rewriter.files;
  // A file that is shorter now has been cut during the rewrite.
  FileState after;
  if (files.query_state(rewriter.file, &after) != 0 || after.size < length_now) return Outcome::write_failed;
  if (rewriter.slots) {
    if (rewriter.recording) {
      Progress written = rewriter.record;
      written.phase = Phase::written;
      if (advance(rewriter, written) != Rewrite::done) return Outcome::write_failed;
    }
    if (cut_slots(rewriter, after.size) != 0) return Outcome::write_failed;
    // A record left now says only that the file is whole; the next run removes it.
    if (rewriter.recording) files.remove_record(rewriter.file);
  }
  if (files.close_file(rewriter.file) != 0) return Outcome::close_failed;
  return Outcome::done;
}

Outcome outcome_of(Rewrite rewrite) {
  switch (rewrite) {
    case Rewrite::done: return Outcome::done;
    case Rewrite::read_failed: return Outcome::read_failed;
    case Rewrite::write_failed:
    case Rewrite::changed: return Outcome::write_failed;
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

// A checksum of the content's first and last blocks as the file holds them now; 0 when they
// cannot be read.
std::uint64_t ends_checksum(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t length) {
  std::size_t count = as_count(std::min<std::int64_t>(length, as_length(area.block)));
  std::uint64_t ends = 0;
  for (std::int64_t at : {std::int64_t{0}, length - as_length(count)}) {
    if (files.read_at(file, area.content(), count, at) != as_length(count)) return 0;
    // Rotated, so that the two halves do not cancel where the blocks are the same.
    ends = (ends << 1 | ends >> 63) ^ block_checksum(area.content(), count);
  }
  return ends;
}

// What the measure found, before the first change.
struct Plan {
  FileState looked_at;
  std::int64_t trimmed = 0;  // the size once the trailing run is cut
  Content content;
  const BlockSums* sums = nullptr;
};

// From the cut to the close, with interruptions held off by the caller.
Outcome change_file(FileLayer& files, FileHandle file, const WorkArea& area, const Plan& plan) {
  const Content& content = plan.content;
  Progress record;
  record.identity = plan.looked_at.identity;
  record.original_size = plan.looked_at.size;
  record.content_length = content.length;
  record.bare = content.bare;
  record.new_length = static_cast<std::int64_t>(
      prepended_length(static_cast<std::uint64_t>(content.length), static_cast<std::uint64_t>(content.bare)));
  record.block_length = as_length(area.block);
  record.intact_end = content.length;
  record.bare_in_front = content.bare;
  record.slot_checksum = ends_checksum(files, file, area, content.length);
  Rewriter rewriter{files, file, area, record, false, plan.sums};
  // Where the file can carry no record, the rewrite runs without one.
  rewriter.recording = store(rewriter, record) == 0;
  if (plan.trimmed < plan.looked_at.size && files.set_size(file, plan.trimmed) != 0) {
    if (rewriter.recording) files.remove_record(file);
    return Outcome::cut_failed;
  }
  Growth growth = Growth::no_space;
  if (rewriter.recording) {
    growth = grow_file(files, file, area, plan.trimmed, working_length(record));
    // Without room for the slots, the rewrite runs as where no record can be kept.
    if (growth != Growth::done) {
      files.remove_record(file);
      rewriter.recording = false;
    }
  }
  if (!rewriter.recording && growth == Growth::no_space) growth = grow_file(files, file, area, plan.trimmed, record.new_length);
  if (growth != Growth::done) return outcome_of(growth);
  rewriter.slots = rewriter.recording;
  std::int64_t length_now = rewriter.slots ? working_length(record) : record.new_length;
  Rewrite rewrite = rewrite_backwards(rewriter, content.length, content.bare);
  if (rewrite == Rewrite::changed && rewriter.recording) files.remove_record(file);
  if (rewrite != Rewrite::done) return outcome_of(rewrite);
  return finish_file(rewriter, length_now);
}

// A prepend refused before its first change: the trim's cut stands, then the prepend's message.
int refuse_after_trim(FileLayer& files, const char* name, FileHandle file, std::int64_t run, Outcome outcome) {
  if (run > 0 && cut_trailing_run(files, file, run) < 0) return -1;
  return report(outcome, name);
}

Outcome measure_file(FileLayer& files, FileHandle file, const WorkArea& area, BlockSums* sums, Plan* plan) {
  switch (measure_content(files, file, area, plan->trimmed, sums, &plan->content)) {
    case Measure::done: break;
    case Measure::read_failed: return Outcome::read_failed;
    case Measure::changed: return Outcome::refused;
  }
  if (sums != nullptr) {
    switch (verify_content(files, file, area, plan->content, *sums)) {
      case Measure::done: break;
      case Measure::read_failed: return Outcome::read_failed;
      case Measure::changed: return Outcome::refused;
    }
  }
  // A writer that ignores the lock may have written while the file was read: then the run
  // refuses, as if the file had been held by another process at the open.
  FileState now;
  if (files.query_state(file, &now) != 0 || !same_file_state(plan->looked_at, now)) return Outcome::refused;
  return Outcome::done;
}

int measure_and_change(FileLayer& files, const char* name, FileHandle file, std::int64_t run, const WorkArea& area,
                       Plan* plan) {
  BlockSums sums;
  if (has_coarse_times(plan->looked_at) && plan->trimmed > 0) {
    sums.blocks = new (std::nothrow) BlockSum[as_count((plan->trimmed - 1) / as_length(area.block) + 1)];
    if (sums.blocks == nullptr) return refuse_after_trim(files, name, file, run, Outcome::no_memory);
    plan->sums = &sums;
  }
  Outcome measured = measure_file(files, file, area, plan->sums != nullptr ? &sums : nullptr, plan);
  if (measured != Outcome::done) {
    release_sums(&sums);
    return refuse_after_trim(files, name, file, run, measured);
  }
  files.defer_interruptions();
  Outcome outcome = change_file(files, file, area, *plan);
  // Interruptions wait for the change, never for a message.
  files.allow_interruptions();
  release_sums(&sums);
  return report(outcome, name);
}

// A record holds for the file it was written for, at a size the rewrite can have left.
bool holds_for(const Progress& record, const FileState& state) {
  if (record.identity != state.identity) return false;
  const std::int64_t working = working_length(record);
  if (record.phase == Phase::written) return state.size == working || state.size == record.new_length;
  bool begun = record.intact_end < record.content_length || record.slot_length > 0;
  if (begun) return state.size == working;
  // Killed before the first step: anywhere between the content and the grown file.
  return state.size >= record.content_length && state.size <= std::max(record.original_size, working);
}

enum class Found { none, trusted, untrusted };

// The record on the file, when there is one that holds for it as it is now.
Found find_record(FileLayer& files, FileHandle file, const FileState& state, Progress* record) {
  unsigned char bytes[kRecordLength + 1];
  std::int64_t length = files.read_record(file, bytes, sizeof bytes);
  if (length <= 0) return Found::none;
  return decode_record(bytes, as_count(length), record) && holds_for(*record, state) ? Found::trusted
                                                                                      : Found::untrusted;
}


// The bytes the record vouches for are there: the slot it names holds its step, or, before the
// first step, the content's ends are the ones measured.
bool bytes_hold(FileLayer& files, FileHandle file, const WorkArea& area, const Progress& record) {
  // Once the new content is whole, the slots are no longer read (and may be cut off already).
  if (record.phase == Phase::written) return true;
  if (record.slot_length == 0) {
    bool begun = record.intact_end < record.content_length;
    return begun || ends_checksum(files, file, area, record.content_length) == record.slot_checksum;
  }
  std::size_t count = as_count(record.slot_length);
  if (files.read_at(file, area.content(), count, slot_offset(record, record.slot)) != record.slot_length) return false;
  return block_checksum(area.content(), count) == record.slot_checksum;
}

// Rewrites the step kept in the slot again, then everything in front of it.
Rewrite resume_rewrite(Rewriter& rewriter) {
  const Progress& record = rewriter.record;
  std::int64_t end = record.intact_end + record.slot_length;
  std::int64_t bare_in_front = record.bare_in_front;
  if (record.slot_length > 0) {
    const WorkArea& area = rewriter.area;
    std::size_t count = as_count(record.slot_length);
    if (rewriter.files.read_at(rewriter.file, area.content(), count, slot_offset(record, record.slot)) !=
        record.slot_length) {
      return Rewrite::read_failed;
    }
    bool after_return = false;
    if (record.intact_end > 0) {
      if (rewriter.files.read_at(rewriter.file, area.content() - 1, 1, record.intact_end - 1) != 1) {
        return Rewrite::read_failed;
      }
      after_return = area.content()[-1] == kCarriageReturn;
    }
    std::size_t produced = translate_block(area.content(), count, after_return, area.translated());
    std::int64_t added = as_length(produced) - record.slot_length;
    if (added > bare_in_front) return Rewrite::changed;
    std::int64_t write_to = new_offset(record.intact_end, bare_in_front - added);
    if (rewriter.files.write_at(rewriter.file, area.translated(), produced, write_to) != 0) {
      return Rewrite::write_failed;
    }
    end = record.intact_end;
    bare_in_front -= added;
  }
  return rewrite_backwards(rewriter, end, bare_in_front);
}

// From the record to the close, with interruptions held off by the caller.
Outcome finish_change(FileLayer& files, FileHandle file, const WorkArea& area, Progress& record, std::int64_t size) {
  Rewriter rewriter{files, file, area, record, true, nullptr, true};
  const std::int64_t working = working_length(record);
  if (record.phase == Phase::written) {
    if (size == working && files.set_size(file, record.new_length) != 0) return Outcome::write_failed;
    files.remove_record(file);
    if (files.close_file(file) != 0) return Outcome::close_failed;
    return Outcome::done;
  }
  if (size != working) {
    // Killed before the first step: the growth is made again.
    if (size > working && files.set_size(file, working) != 0) return Outcome::write_failed;
    if (size < working) {
      Space space = files.reserve_space(file, size, working);
      if (space == Space::none) return Outcome::no_space;
      if (space == Space::by_writing ? fill_tail(files, file, area, size, working) != 0
                                     : files.set_size(file, working) != 0) {
        return Outcome::no_space;
      }
    }
  }
  Rewrite rewrite = resume_rewrite(rewriter);
  // Bytes that no longer fit the record cannot be finished by any run: the record goes.
  if (rewrite == Rewrite::changed) files.remove_record(file);
  if (rewrite != Rewrite::done) return outcome_of(rewrite);
  return finish_file(rewriter, working);
}

}  // namespace

int trim_and_prepend(FileLayer& files, const char* name, FileHandle file, std::int64_t run, std::size_t block_length) {
  // What the text-mode open for update asks: a stored file, open for update, locked for writing.
  if (files.hold_for_change(file) != 0) return run > 0 ? fail(kTrimReopenFailed) : fail(kPrependOpenFailed, name);
  Plan plan;
  if (files.query_state(file, &plan.looked_at) != 0) return fail(run > 0 ? kTrimReopenFailed : kPrependSizeUnknown);
  // Only the line ends still at the end: bytes a writer without a lock appended stay.
  std::int64_t cut = run > 0 ? count_trailing_run(files, file, plan.looked_at.size, run) : 0;
  plan.trimmed = plan.looked_at.size - cut;
  WorkArea area;
  if (!allocate_area(&area, block_length)) return refuse_after_trim(files, name, file, run, Outcome::no_memory);
  int status = measure_and_change(files, name, file, run, area, &plan);
  release_area(&area);
  return status;
}

int finish_interrupted_rewrite(FileLayer& files, const char* name, FileHandle file, const FileState& state) {
  if (state.kind != FileKind::regular) return 0;
  Progress record;
  Found found = find_record(files, file, state, &record);
  if (found == Found::none) return 0;
  if (found == Found::untrusted) {
    // Someone else's record, or a stale one: it says nothing about these bytes.
    files.remove_record(file);
    return 0;
  }
  if (files.hold_for_change(file) != 0) return fail(kPrependOpenFailed, name);
  WorkArea area;
  if (!allocate_area(&area, as_count(record.block_length))) return fail(kPrependNoMemory);
  int status = 0;
  if (!bytes_hold(files, file, area, record)) {
    // Not the bytes the record vouches for (a file written anew since, a power loss in
    // between): the record goes, and the run treats the file as any other.
    files.remove_record(file);
  } else {
    files.defer_interruptions();
    Outcome outcome = finish_change(files, file, area, record, state.size);
    files.allow_interruptions();
    status = report(outcome, name) < 0 ? -1 : 1;
  }
  release_area(&area);
  return status;
}

}  // namespace endsnip
