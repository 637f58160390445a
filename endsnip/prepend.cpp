#include "prepend.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "checksum.h"
#include "line_ends.h"
#include "step_keep.h"

namespace endsnip {
namespace {

enum class Measure { done, read_failed, changed };

constexpr unsigned char kControlZByte[1] = {kControlZ};

// Where the disk has no room for two slots of the largest size, smaller ones are tried, each
// this many times smaller, down to the smallest worth their room.
constexpr std::int64_t kSlotShrink = 4;
constexpr std::int64_t kSmallestSlot = std::int64_t{64} << 10;

// Whole-second times cannot show a write within the second of the last look.
bool has_coarse_times(const FileState& state) {
  return state.modified % state.steps_per_second == 0 && state.changed % state.steps_per_second == 0;
}

std::uint64_t as_unsigned(std::int64_t length) { return static_cast<std::uint64_t>(length); }

// The next stretch of data at or after `at`; without a way to tell holes, all is data.
void next_data(FileLayer& files, FileHandle file, std::int64_t at, std::int64_t size, std::int64_t* from,
               std::int64_t* to) {
  if (files.find_data(file, at, size, from, to) != 0) {
    *from = at;
    *to = size;
  }
}

// Reads the whole file once, before any byte of it changes: every block's bare LFs and
// checksum, the content's length and checksum. Holes read as zeros without a read.
Measure read_content(FileLayer& files, FileHandle file, Prepend* prepend) {
  const WorkArea& area = prepend->area;
  const std::int64_t size = prepend->trimmed;
  const auto block = as_length(area.block);
  std::int64_t data_from = 0;
  std::int64_t data_to = 0;
  std::uint32_t checksum = kEmptyChecksum;
  std::int64_t bare = 0;
  bool after_return = false;
  unsigned char last = 0;
  std::int64_t index = 0;
  for (std::int64_t at = 0; at < size; ++index) {
    const std::int64_t block_end = std::min(size, at + block);
    BlockSum sum;
    for (std::int64_t position = at; position < block_end;) {
      if (position >= data_to) next_data(files, file, position, size, &data_from, &data_to);
      if (position < data_from) {
        std::int64_t hole_to = std::min(data_from, block_end);
        std::uint64_t zeros = as_unsigned(hole_to - position);
        sum.checksum = checksum_join(sum.checksum, checksum_of_zeros(zeros), zeros);
        after_return = false;
        last = 0;
        position = hole_to;
        continue;
      }
      std::size_t want = as_count(std::min(data_to, block_end) - position);
      std::int64_t got = files.read_at(file, area.content(), want, position);
      if (got < 0) return Measure::read_failed;
      // A file that ends early has been cut by a writer that ignores the lock.
      if (got != as_length(want)) return Measure::changed;
      sum.bare += static_cast<std::uint32_t>(count_bare_line_feeds(area.content(), want, after_return));
      sum.checksum = checksum_extend(sum.checksum, area.content(), want);
      last = area.content()[want - 1];
      after_return = last == kCarriageReturn;
      position += as_length(want);
    }
    prepend->sums.blocks[index] = sum;
    checksum = checksum_join(checksum, sum.checksum, as_unsigned(block_end - at));
    bare += sum.bare;
    at = block_end;
  }
  Progress& plan = prepend->record;
  plan.bare = bare;
  plan.content_length = size;
  plan.content_checksum = checksum;
  prepend->sums.count = index;
  // The final 0x1A is no LF, so the count stands; it goes with the rewrite, not before.
  if (size > 0 && last == kControlZ) {
    plan.content_length = size - 1;
    const std::uint32_t control_z = checksum_of(kControlZByte, 1);
    plan.content_checksum = checksum_without_end(checksum, control_z, 1);
    BlockSum& final_block = prepend->sums.blocks[index - 1];
    final_block.checksum = checksum_without_end(final_block.checksum, control_z, 1);
    if ((size - 1) % block == 0) prepend->sums.count = index - 1;
  }
  return Measure::done;
}

// The checksum of the bytes [content_length, size) the measure found behind the content: a
// final 0x1A and the trailing run.
Measure read_trailing(FileLayer& files, FileHandle file, Prepend* prepend) {
  Progress& plan = prepend->record;
  const WorkArea& area = prepend->area;
  std::uint32_t checksum = plan.trimmed_size > plan.content_length ? checksum_of(kControlZByte, 1) : kEmptyChecksum;
  for (std::int64_t at = plan.trimmed_size; at < plan.original_size;) {
    std::size_t want = as_count(std::min<std::int64_t>(plan.original_size - at, as_length(area.block)));
    std::int64_t got = files.read_at(file, area.content(), want, at);
    if (got < 0) return Measure::read_failed;
    if (got != as_length(want)) return Measure::changed;
    checksum = checksum_extend(checksum, area.content(), want);
    at += as_length(want);
  }
  plan.trailing_checksum = checksum;
  return Measure::done;
}

// Reads the content again and holds every block against the measure pass: where times are
// whole seconds, a write during the measure shows only here, before the first change.
Measure verify_content(FileLayer& files, FileHandle file, const Prepend& prepend) {
  const WorkArea& area = prepend.area;
  const BlockSums& sums = prepend.sums;
  for (std::int64_t index = 0; index < sums.count; ++index) {
    std::int64_t at = index * as_length(area.block);
    std::size_t want = as_count(std::min<std::int64_t>(prepend.record.content_length - at, as_length(area.block)));
    std::int64_t got = files.read_at(file, area.content(), want, at);
    if (got < 0) return Measure::read_failed;
    if (got != as_length(want) || checksum_of(area.content(), want) != sums.blocks[index].checksum) {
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

// The one step of a file that fits one block: in the record where what it keeps fits there.
// Gives the length of what it keeps, or 0 where the file takes more than one step or is not
// as measured.
std::size_t plan_single_step(FileLayer& files, FileHandle file, Prepend* prepend) {
  Progress& plan = prepend->record;
  const WorkArea& area = prepend->area;
  const std::int64_t length = plan.content_length;
  if (length > as_length(area.block)) return 0;
  if (length > 0 && files.read_at(file, area.content(), as_count(length), 0) != length) return 0;
  unsigned char* output = area.translated();
  std::memcpy(output, "\r\n", kLeadLength);
  std::size_t produced = kLeadLength + translate_block(area.content(), as_count(length), false, output + kLeadLength);
  if (as_length(produced) != plan.new_length) return 0;
  StepPlace place = place_step(0, length, 0, plan.bare);
  // The step is recorded before the growth: its table knows the bytes behind the content as
  // the growth leaves them, so that a file another program appended to meanwhile is never
  // taken for one the run grew.
  place.old_end = place.output_end;
  StepKeeper keeper(place, area.kept, area.kept_room, area.entries, area.entry_room);
  keeper.feed(0, area.content(), as_count(length), false, output, produced);
  // As it was up to its old size, zeros beyond.
  unsigned char* behind = area.content() + length;
  std::memset(behind, 0, as_count(plan.new_length - length));
  const std::int64_t kept_behind = std::min(prepend->looked_at.size, plan.new_length) - length;
  if (kept_behind > 0 && files.read_at(file, behind, as_count(kept_behind), length) != kept_behind) return 0;
  keeper.feed_behind(length, behind, as_count(plan.new_length - length));
  keeper.finish();
  const std::size_t kept = keeper.kept_length();
  const std::size_t stream = kept + keeper.table_entries() * kTableEntryLength;
  if (!keeper.fits() || stream > area.kept_room || keeper.content_checksum() != plan.content_checksum) return 0;
  // Too much for the record: the run's step keeps it in a slot of its size.
  if (stream > kLargestKeptInRecord) return stream;
  for (std::size_t i = 0; i < keeper.table_entries(); ++i) {
    encode_entry(area.entries[i], plan.kept + kept + i * kTableEntryLength);
  }
  std::memcpy(plan.kept, area.kept, kept);
  plan.kept_here = stream;
  plan.pending_checksum = kEmptyChecksum;
  plan.step.start = 0;
  plan.step.bare_in_front = 0;
  plan.step.head_checksum = keeper.head_checksum();
  plan.step.kept_checksum = checksum_of(plan.kept, stream);
  plan.step.kept_length = as_length(kept);
  plan.step.table_entries = as_length(keeper.table_entries());
  plan.step.kept_in = KeptIn::record;
  plan.step.old_end = place.old_end;
  return stream;
}

// The plan without a record: the new content alone, no slots.
void plan_without_record(Prepend* prepend) {
  Progress& plan = prepend->record;
  prepend->recording = false;
  plan.slots = 0;
  plan.slot_length = 0;
  plan.step = StepUnderWay{};
  plan.step.start = plan.done_from;
  plan.step.bare_in_front = plan.bare_in_front;
  plan.kept_here = 0;
}

// Where the record or its sync fails before the first change: the record goes, and the run
// goes on without one, with room for the new content alone. Outcome::done when there is.
Outcome go_on_without_record(FileLayer& files, FileHandle file, Prepend* prepend) {
  drop_record(files, file, prepend);
  // A finish that cannot remove the record it found would leave it over the result, where it no
  // longer holds and a later run would take the file for another one: the finish waits for room.
  if (prepend->record_left && prepend->finishing) return Outcome::no_space;
  plan_without_record(prepend);
  prepend->grown_from = prepend->trimmed;
  prepend->space = files.reserve_space(file, prepend->grown_from, prepend->record.new_length);
  return prepend->space == Space::none ? Outcome::no_space : Outcome::done;
}

}  // namespace

Outcome measure_content(FileLayer& files, FileHandle file, const FileState& looked_at, std::int64_t trimmed,
                        const RewriteSettings& settings, Prepend* prepend) {
  prepend->looked_at = looked_at;
  prepend->trimmed = trimmed;
  prepend->settings = settings;
  prepend->syncing = !looked_at.in_memory;
  // A record is kept only while nobody else can write the file: bytes a writer appended
  // behind the slots would make the cut at the end unsafe.
  prepend->recording = files.writers_held_off(file);
  prepend->guarded = prepend->recording;
  std::size_t kept_room = prepend->recording ? std::max(as_count(settings.largest_slot), kLargestKeptInRecord) : 0;
  if (!allocate_area(&prepend->area, settings.block_length, kept_room)) return Outcome::no_memory;
  if (!allocate_sums(&prepend->sums, trimmed, settings.block_length)) return Outcome::no_memory;
  prepend->sums.checked = has_coarse_times(looked_at) && trimmed > 0;
  Progress& plan = prepend->record;
  plan.identity.inode = looked_at.identity;
  plan.identity.generation = looked_at.generation;
  plan.identity.born = looked_at.born;
  plan.identity.volume = looked_at.volume;
  plan.original_size = looked_at.size;
  plan.trimmed_size = trimmed;
  Outcome measured = outcome_of(read_content(files, file, prepend));
  if (measured == Outcome::done) measured = outcome_of(read_trailing(files, file, prepend));
  if (measured == Outcome::done && prepend->sums.checked) measured = outcome_of(verify_content(files, file, *prepend));
  if (measured != Outcome::done) return measured;
  plan.new_length = static_cast<std::int64_t>(
      prepended_length(static_cast<std::uint64_t>(plan.content_length), static_cast<std::uint64_t>(plan.bare)));
  plan.done_from = plan.content_length;
  plan.bare_in_front = plan.bare;
  plan.pending_checksum = plan.content_checksum;
  plan.step.start = plan.content_length;
  plan.step.bare_in_front = plan.bare;
  // A writer that ignores the lock may have written while the file was read: then the run
  // refuses, as if the file had been held by another process at the open.
  FileState now;
  if (files.query_state(file, &now) != 0 || !same_file_state(looked_at, now)) return Outcome::refused;
  return Outcome::done;
}

Outcome begin_rewrite(FileLayer& files, FileHandle file, Prepend* prepend) {
  Progress& plan = prepend->record;
  // Slots where a step's kept bytes outgrow the record: one the size of what the only step
  // keeps, or two of the largest size, made smaller while the disk has no room for them.
  std::int64_t slots = 0;
  std::int64_t slot_length = 0;
  if (prepend->recording) {
    std::size_t single = plan_single_step(files, file, prepend);
    if (single == 0) {
      slots = 2;
      slot_length = prepend->settings.largest_slot;
    } else if (single > kLargestKeptInRecord) {
      // Steps begin their slots at multiples of a cache line.
      slots = 1;
      slot_length = (as_length(single) + 63) / 64 * 64;
    }
  }
  // Off the stack: a record's bytes.
  static unsigned char bytes[kLargestRecordLength];
  for (;;) {
    plan.slots = slots;
    plan.slot_length = slot_length;
    // The record first, so that no room is reserved for slots a file without records never
    // has; it is on the disk only with the sync below, once its sizes are settled.
    if (prepend->recording && files.write_record(file, bytes, encode_record(plan, bytes)) != 0) {
      // Where the file can carry no record, or the disk has no room for it, the rewrite runs
      // without one.
      drop_record(files, file, prepend);
      plan_without_record(prepend);
      slots = slot_length = 0;
      continue;
    }
    prepend->grown_from = prepend->recording ? prepend->looked_at.size : prepend->trimmed;
    prepend->space = files.reserve_space(file, std::min(prepend->grown_from, working_length(plan)), working_length(plan));
    if (prepend->space != Space::none) break;
    if (slots == 0) {
      drop_record(files, file, prepend);
      return Outcome::no_space;
    }
    // Smaller slots make more, shorter steps; below the smallest, a step keeps only what the
    // record holds.
    slot_length /= kSlotShrink;
    if (slot_length < kSmallestSlot || slots == 1) slots = slot_length = 0;
  }
  // The record, and the content it vouches for, reach the disk before anything changes.
  if (prepend->recording && prepend->syncing && files.sync_file(file, Sync::everything) != 0) {
    return go_on_without_record(files, file, prepend);
  }
  return Outcome::done;
}

void drop_record(FileLayer& files, FileHandle file, Prepend* prepend) {
  if (prepend->recording && files.remove_record(file) != 0) prepend->record_left = true;
  prepend->recording = false;
}

namespace {

// The record that the file has grown; false where it cannot be stored.
bool record_growth_of(FileLayer& files, FileHandle file, Prepend* prepend) {
  Rewriter rewriter{files, file, prepend->area, prepend->record, prepend->settings, prepend->sums};
  rewriter.recording = true;
  rewriter.syncing = prepend->syncing;
  rewriter.guarded = prepend->guarded;
  stand_at_record(rewriter);
  return record_growth(rewriter) == Rewrite::done;
}

// The growth to the working length; where the record's slots find no room, or the new size
// and its record cannot be made to reach the disk, the rewrite goes on without the record,
// with the size put back first.
Outcome grow(FileLayer& files, FileHandle file, Prepend* prepend) {
  Progress& plan = prepend->record;
  Growth growth = grow_file(files, file, prepend->area, prepend->grown_from, working_length(plan), prepend->space);
  if (growth == Growth::done && prepend->recording) {
    // The new size reaches the disk before the first new byte; where a step is recorded, its
    // table tells the grown file, else a record says it.
    if (has_step(plan) ? !prepend->syncing || files.sync_file(file, Sync::bytes) == 0
                       : record_growth_of(files, file, prepend)) {
      return Outcome::done;
    }
    files.set_size(file, prepend->trimmed);
    growth = Growth::no_space;
  }
  // Without the record the cut comes first.
  if (growth == Growth::no_space && prepend->grown_from > prepend->trimmed && files.set_size(file, prepend->trimmed) != 0) {
    return Outcome::cut_failed;
  }
  if (growth == Growth::no_space && prepend->recording) {
    Outcome without = go_on_without_record(files, file, prepend);
    if (without != Outcome::done) return without;
    growth = grow_file(files, file, prepend->area, prepend->grown_from, plan.new_length, prepend->space);
  }
  if (growth != Growth::done) drop_record(files, file, prepend);
  return outcome_of(growth);
}

}  // namespace

Outcome grow_and_rewrite(FileLayer& files, FileHandle file, Prepend* prepend) {
  Progress& plan = prepend->record;
  if (!prepend->recording) plan_without_record(prepend);
  Outcome grown = grow(files, file, prepend);
  if (grown != Outcome::done) return grown;
  for (;;) {
    Rewriter rewriter{files, file, prepend->area, plan, prepend->settings, prepend->sums};
    rewriter.recording = prepend->recording;
    rewriter.syncing = prepend->syncing;
    rewriter.guarded = prepend->guarded;
    rewriter.record_left = prepend->record_left;
    stand_at_record(rewriter);
    Rewrite rewrite = rewriter.recording && has_step(plan) ? complete_step(rewriter, true) : Rewrite::done;
    if (rewrite == Rewrite::done) rewrite = rewrite_steps(rewriter);
    // A record or a slot that could not be stored before the first content byte changed: the
    // file goes back to its new length alone and the rewrite to its start, without a record.
    if (rewrite == Rewrite::record_failed && rewriter.done_from == plan.content_length) {
      drop_record(files, file, prepend);
      plan_without_record(prepend);
      if (files.set_size(file, plan.new_length) != 0) return Outcome::write_failed;
      continue;
    }
    if (rewrite != Rewrite::done) return outcome_of(rewrite);
    return finish_rewrite(rewriter);
  }
}

void release_prepend(Prepend* prepend) {
  release_sums(&prepend->sums);
  release_area(&prepend->area);
}

}  // namespace endsnip
