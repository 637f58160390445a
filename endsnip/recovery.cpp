#include "recovery.h"

#include <algorithm>

#include "checksum.h"
#include "line_ends.h"
#include "messages.h"
#include "output.h"
#include "progress_record.h"
#include "rewrite.h"

namespace endsnip {
namespace {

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
