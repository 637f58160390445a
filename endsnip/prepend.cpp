#include "prepend.h"

#include <algorithm>
#include <new>

#include "checksum.h"
#include "line_ends.h"

namespace endsnip {
namespace {

enum class Measure { done, read_failed, changed };

// Whole-second times cannot show a write within the second of the last look.
bool has_coarse_times(const FileState& state) {
  return state.modified % state.steps_per_second == 0 && state.changed % state.steps_per_second == 0;
}

// Reads the whole file once, before any byte of it changes, and counts its bare LFs; with
// `sums`, also a checksum and the bare LFs of every block of the content.
Measure read_content(FileLayer& files, FileHandle file, Prepend* prepend, BlockSums* sums) {
  const WorkArea& area = prepend->area;
  const std::int64_t size = prepend->trimmed;
  bool after_return = false;
  unsigned char last = 0;
  std::size_t last_want = 0;
  prepend->bare = 0;
  std::int64_t index = 0;
  for (std::int64_t at = 0; at < size; ++index) {
    std::size_t want = as_count(std::min<std::int64_t>(size - at, as_length(area.block)));
    std::int64_t got = files.read_at(file, area.content(), want, at);
    if (got < 0) return Measure::read_failed;
    // A file that ends early has been cut by a writer that ignores the lock.
    if (got != as_length(want)) return Measure::changed;
    auto bare = static_cast<std::int64_t>(count_bare_line_feeds(area.content(), want, after_return));
    prepend->bare += bare;
    if (sums != nullptr) sums->blocks[index] = {block_checksum(area.content(), want), bare};
    last = area.content()[want - 1];
    last_want = want;
    after_return = last == kCarriageReturn;
    at += as_length(want);
  }
  // The final 0x1A is no LF, so the count stands; it goes with the rewrite, not before.
  bool drops_control_z = size > 0 && last == kControlZ;
  prepend->length = drops_control_z ? size - 1 : size;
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
Measure verify_content(FileLayer& files, FileHandle file, const Prepend& prepend) {
  const WorkArea& area = prepend.area;
  const BlockSums& sums = prepend.sums;
  for (std::int64_t index = 0; index < sums.count; ++index) {
    std::int64_t at = index * as_length(area.block);
    std::size_t want = as_count(std::min<std::int64_t>(prepend.length - at, as_length(area.block)));
    std::int64_t got = files.read_at(file, area.content(), want, at);
    if (got < 0) return Measure::read_failed;
    if (got != as_length(want) || block_checksum(area.content(), want) != sums.blocks[index].checksum) {
      return Measure::changed;
    }
  }
  return Measure::done;
}

Outcome outcome_of(Measure measure) {
  switch (measure) {
    case Measure::done: return Outcome::done;
    case Measure::read_failed: return Outcome::read_failed;
    case Measure::changed: return Outcome::refused;
  }
  return Outcome::refused;
}

}  // namespace

Outcome measure_content(FileLayer& files, FileHandle file, const FileState& looked_at, std::int64_t trimmed,
                        std::size_t block_length, Prepend* prepend) {
  prepend->looked_at = looked_at;
  prepend->trimmed = trimmed;
  if (!allocate_area(&prepend->area, block_length)) return Outcome::no_memory;
  BlockSums* sums = nullptr;
  if (has_coarse_times(looked_at) && trimmed > 0) {
    prepend->sums.blocks = new (std::nothrow) BlockSum[as_count((trimmed - 1) / as_length(block_length) + 1)];
    if (prepend->sums.blocks == nullptr) return Outcome::no_memory;
    sums = &prepend->sums;
  }
  Outcome measured = outcome_of(read_content(files, file, prepend, sums));
  if (measured == Outcome::done && sums != nullptr) measured = outcome_of(verify_content(files, file, *prepend));
  if (measured != Outcome::done) return measured;
  // A writer that ignores the lock may have written while the file was read: then the run
  // refuses, as if the file had been held by another process at the open.
  FileState now;
  if (files.query_state(file, &now) != 0 || !same_file_state(looked_at, now)) return Outcome::refused;
  return Outcome::done;
}

void record_rewrite(FileLayer& files, FileHandle file, Prepend* prepend) {
  Progress& record = prepend->record;
  record.identity = prepend->looked_at.identity;
  record.original_size = prepend->looked_at.size;
  record.content_length = prepend->length;
  record.bare = prepend->bare;
  record.new_length = static_cast<std::int64_t>(
      prepended_length(static_cast<std::uint64_t>(prepend->length), static_cast<std::uint64_t>(prepend->bare)));
  record.block_length = as_length(prepend->area.block);
  record.intact_end = prepend->length;
  record.bare_in_front = prepend->bare;
  record.slot_checksum = ends_checksum(files, file, prepend->area, prepend->length);
  Rewriter rewriter{files, file, prepend->area, record, false, nullptr};
  // Where the file can carry no record, the rewrite runs without one.
  prepend->recording = store(rewriter, record) == 0;
}

void drop_record(FileLayer& files, FileHandle file, Prepend* prepend) {
  if (prepend->recording) files.remove_record(file);
  prepend->recording = false;
}

Outcome grow_and_rewrite(FileLayer& files, FileHandle file, Prepend* prepend) {
  const WorkArea& area = prepend->area;
  Progress& record = prepend->record;
  Growth growth = Growth::no_space;
  if (prepend->recording) {
    growth = grow_file(files, file, area, prepend->trimmed, working_length(record));
    // Without room for the slots, the rewrite runs as where no record can be kept.
    if (growth != Growth::done) drop_record(files, file, prepend);
  }
  if (!prepend->recording && growth == Growth::no_space) {
    growth = grow_file(files, file, area, prepend->trimmed, record.new_length);
  }
  if (growth != Growth::done) return outcome_of(growth);
  const BlockSums* sums = prepend->sums.blocks != nullptr ? &prepend->sums : nullptr;
  Rewriter rewriter{files, file, area, record, prepend->recording, sums};
  rewriter.slots = rewriter.recording;
  std::int64_t length_now = rewriter.slots ? working_length(record) : record.new_length;
  Rewrite rewrite = rewrite_backwards(rewriter, prepend->length, prepend->bare);
  if (rewrite == Rewrite::changed && rewriter.recording) files.remove_record(file);
  if (rewrite != Rewrite::done) return outcome_of(rewrite);
  return finish_file(rewriter, length_now);
}

void release_prepend(Prepend* prepend) {
  release_sums(&prepend->sums);
  release_area(&prepend->area);
}

}  // namespace endsnip
