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

}  // namespace

unsigned char* WorkArea::content() const { return bytes + kAlignment; }

bool allocate_area(WorkArea* area, std::size_t block) {
  area->block = block;
  area->bytes = static_cast<unsigned char*>(::operator new(kAlignment + 3 * block, kWorkAreaAlignment, std::nothrow));
  return area->bytes != nullptr;
}

void release_area(WorkArea* area) {
  if (area->bytes != nullptr) ::operator delete(area->bytes, kWorkAreaAlignment);
  area->bytes = nullptr;
}

void release_sums(BlockSums* sums) {
  delete[] sums->blocks;
  sums->blocks = nullptr;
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

int store(Rewriter& rewriter, const Progress& next) {
  unsigned char bytes[kRecordLength];
  encode_record(next, bytes);
  if (rewriter.files.write_record(rewriter.file, bytes, kRecordLength) != 0) return -1;
  rewriter.record = next;
  return 0;
}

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

}  // namespace endsnip
