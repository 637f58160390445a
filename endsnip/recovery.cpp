#include "recovery.h"

#include <algorithm>

#include "checksum.h"
#include "line_ends.h"
#include "messages.h"
#include "output.h"
#include "prepend.h"
#include "progress_record.h"

namespace endsnip {
namespace {

// A copy made with its attributes (cp -a, rsync -X, tar --xattrs) is another inode, or on
// another file system another life of one: the generation and the birth time tell.
bool same_file(const FileIdentity& identity, const FileState& state) {
  if (identity.inode != state.identity || identity.generation != state.generation || identity.born != state.born) {
    return false;
  }
  // Without either, the file system's own number is all that tells.
  return identity.generation != 0 || identity.born != 0 || identity.volume == state.volume;
}

enum class Found { none, ours, foreign };

Found find_record(FileLayer& files, FileHandle file, const FileState& state, Progress* record) {
  static unsigned char bytes[kLargestRecordLength + 1];
  std::int64_t length = files.read_record(file, bytes, sizeof bytes);
  if (length <= 0) return Found::none;
  if (!decode_record(bytes, as_count(length), record) || !same_file(record->identity, state)) return Found::foreign;
  return Found::ours;
}

// The checksum of the file's bytes [from, to); false when they cannot be read whole.
bool checksum_of_range(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t from, std::int64_t to,
                       std::uint32_t* checksum) {
  *checksum = kEmptyChecksum;
  for (std::int64_t at = from; at < to;) {
    std::size_t want = as_count(std::min<std::int64_t>(to - at, as_length(area.block)));
    if (files.read_at(file, area.content(), want, at) != as_length(want)) return false;
    *checksum = checksum_extend(*checksum, area.content(), want);
    at += as_length(want);
  }
  return true;
}

// Content [0, end) as the file holds it: true when its checksum and its bare LFs are the
// record's, with every block's bare LFs and checksum noted for the steps still to come.
bool pending_holds(FileLayer& files, FileHandle file, Prepend* prepend, std::int64_t end, std::uint32_t checksum,
                   std::int64_t bare) {
  const WorkArea& area = prepend->area;
  const auto block = as_length(area.block);
  std::uint32_t found = kEmptyChecksum;
  std::int64_t found_bare = 0;
  bool after_return = false;
  for (std::int64_t at = 0, index = 0; at < end; ++index) {
    std::size_t want = as_count(std::min(end, at + block) - at);
    if (files.read_at(file, area.content(), want, at) != as_length(want)) return false;
    auto block_bare = static_cast<std::uint32_t>(count_bare_line_feeds(area.content(), want, after_return));
    BlockSum& sum = prepend->sums.blocks[index];
    sum.bare = block_bare;
    sum.checksum = checksum_of(area.content(), want);
    found_bare += block_bare;
    found = checksum_join(found, sum.checksum, want);
    after_return = area.content()[want - 1] == kCarriageReturn;
    at += as_length(want);
  }
  return found == checksum && found_bare == bare;
}

enum class Verdict {
  finish,      // every byte the finish relies on is there, the file grown
  unrecorded,  // the same, but the growth is not recorded yet
  ungrown,     // every byte is there, the file not yet cut or grown
  begun,      // grown, with a step under way: to be held against the step's record
  untouched,  // nothing of the rewrite has moved, and the file is not as measured
  changed,    // the rewrite has begun, and the file is not as the record says
};

Recovery refuse(const char* name) {
  fail(kPrependOpenFailed, name);
  return Recovery::failed;
}

// Whether every byte of the file's [from, to) is one that `fits` allows.
template <typename Fits>
bool every_byte(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t from, std::int64_t to, Fits fits) {
  for (std::int64_t at = from; at < to;) {
    std::size_t want = as_count(std::min<std::int64_t>(to - at, as_length(area.block)));
    if (files.read_at(file, area.content(), want, at) != as_length(want)) return false;
    for (std::size_t i = 0; i < want; ++i) {
      if (!fits(area.content()[i])) return false;
    }
    at += as_length(want);
  }
  return true;
}

// Whether the bytes [from, to) are all line ends or zeros: a trailing run that a cut which
// did not reach the disk may have zeroed in part.
bool line_ends_or_zeros(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t from, std::int64_t to) {
  return every_byte(files, file, area, from, to, [](unsigned char byte) { return is_line_end(byte) || byte == 0; });
}

bool only_zeros(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t from, std::int64_t to) {
  return every_byte(files, file, area, from, to, [](unsigned char byte) { return byte == 0; });
}

// Before the first step: the file as it was or cut, with the content as measured and, before
// the cut, the bytes behind it (or what a cut that did not reach the disk left of them); or
// grown, with the content as measured where no step is under way.
Verdict check_untouched(FileLayer& files, FileHandle file, Prepend* prepend, const FileState& state) {
  const Progress& record = prepend->record;
  const bool content_holds =
      pending_holds(files, file, prepend, record.content_length, record.content_checksum, record.bare);
  unsigned char last = kControlZ;
  const bool control_z_holds = record.trimmed_size == record.content_length ||
                               (files.read_at(file, &last, 1, record.content_length) == 1 && last == kControlZ);
  const std::int64_t original = record.original_size;
  const std::int64_t working = working_length(record);
  // As it was, with the bytes behind the content as measured (or, at its size, what a cut that
  // did not reach the disk left of them), perhaps with bytes appended.
  std::uint32_t trailing = kEmptyChecksum;
  const bool as_it_was =
      content_holds && control_z_holds && state.size >= original &&
      ((checksum_of_range(files, file, prepend->area, record.content_length, original, &trailing) &&
        trailing == record.trailing_checksum) ||
       (state.size == original && line_ends_or_zeros(files, file, prepend->area, record.trimmed_size, original)));
  if (as_it_was && state.size == original) return Verdict::ungrown;
  if (content_holds && control_z_holds && state.size == record.trimmed_size) return Verdict::ungrown;
  // Where the growth cuts, a file as it was with bytes behind it was appended to by another
  // program before the growth.
  if (!record.grown && working < original && as_it_was) return Verdict::untouched;
  if (state.size < working) return Verdict::untouched;
  // Grown: a step recorded before the growth may have written its first pieces; its table
  // tells a file that grew from one another program appended to.
  if (has_step(record)) return Verdict::begun;
  if (!content_holds) return Verdict::untouched;
  if (record.grown || working < original) return record.grown ? Verdict::finish : Verdict::unrecorded;
  // Before the record of the growth, no byte behind the old size has been written but the
  // growth's zeros: anything else there was appended by another program.
  return only_zeros(files, file, prepend->area, original, working) ? Verdict::unrecorded : Verdict::untouched;
}

// Mid-rewrite: the file at its working length or longer, the content still to be rewritten
// and the new bytes already done as the record says, and a step under way torn in whole
// pieces only.
Verdict check_begun(FileLayer& files, FileHandle file, Prepend* prepend, const FileState& state, Rewriter& rewriter) {
  const Progress& record = prepend->record;
  const bool step = has_step(record);
  const std::int64_t bare = step ? record.step.bare_in_front : record.bare_in_front;
  if (state.size < working_length(record)) return Verdict::changed;
  if (!pending_holds(files, file, prepend, pending_end(record), record.pending_checksum, bare)) return Verdict::changed;
  std::uint32_t done = kEmptyChecksum;
  std::int64_t done_from = done_begin(record.done_from, record.bare_in_front, record.content_length);
  if (!checksum_of_range(files, file, prepend->area, done_from, record.new_length, &done) ||
      done != record.done_checksum) {
    return Verdict::changed;
  }
  if (!step) return Verdict::finish;
  std::uint32_t head = kEmptyChecksum;
  // The step's content in front of its output, which the output leaves alone.
  std::int64_t head_end = std::min(output_begin(record.step.start, record.step.bare_in_front), record.done_from);
  if (!checksum_of_range(files, file, prepend->area, record.step.start, head_end, &head) ||
      head != record.step.head_checksum) {
    return Verdict::changed;
  }
  bool any_written = false;
  if (verify_step(rewriter, &any_written) == Rewrite::done) return Verdict::finish;
  // A step recorded before the growth whose output reached no piece: nothing has moved, and
  // the pieces hold what another program wrote there, appended to the file before it grew.
  // The first changed piece ends the look, so only the content as measured tells that none of
  // the pieces behind it was written.
  std::uint32_t content = kEmptyChecksum;
  if (!record.grown && !any_written &&
      checksum_of_range(files, file, prepend->area, 0, record.content_length, &content) &&
      content == record.content_checksum) {
    return Verdict::untouched;
  }
  return Verdict::changed;
}

// Whether the bytes behind the trimmed size up to the new end hold nothing but the trailing
// run as measured (or what a cut left of it) and the growth's zeros: a step that had not begun
// wrote none there, so any other byte is another program's.
bool only_growth(FileLayer& files, FileHandle file, const WorkArea& area, const Progress& record) {
  const std::int64_t old_end = std::clamp(record.original_size, record.trimmed_size, record.new_length);
  return line_ends_or_zeros(files, file, area, record.trimmed_size, old_end) &&
         only_zeros(files, file, area, old_end, std::max(old_end, record.new_length));
}

// The record and what the run added go, the file stays as the other process left it.
Recovery drop(FileLayer& files, FileHandle file, const Prepend& prepend, const FileState& state) {
  const Progress& record = prepend.record;
  // The slots go where they are all that stands behind the content: nothing was appended, and
  // nothing written over the growth.
  if (state.size == working_length(record) && working_length(record) > record.trimmed_size &&
      only_growth(files, file, prepend.area, record)) {
    files.set_size(file, record.trimmed_size);
  }
  files.remove_record(file);
  return Recovery::dropped;
}

// The rewrite from the record on, with interruptions held off.
Outcome go_on(FileLayer& files, FileHandle file, Prepend* prepend, Rewriter& rewriter, const FileState& state,
              Verdict verdict) {
  Progress& record = prepend->record;
  if (verdict == Verdict::ungrown) {
    // Killed before the growth: the growth (which cuts where the working length is shorter) is
    // made again, from the size the file has.
    const std::int64_t working = working_length(record);
    prepend->grown_from = state.size;
    prepend->space = files.reserve_space(file, std::min(state.size, working), working);
    if (prepend->space == Space::none) return Outcome::no_space;
    return grow_and_rewrite(files, file, prepend);
  }
  stand_at_record(rewriter);
  // A growth found on the disk without its record: the record first, before any byte moves.
  Rewrite rewrite = verdict == Verdict::unrecorded ? record_growth(rewriter) : Rewrite::done;
  if (rewrite == Rewrite::done && has_step(record)) rewrite = complete_step(rewriter, false);
  if (rewrite == Rewrite::done) rewrite = rewrite_steps(rewriter);
  if (rewrite != Rewrite::done) return outcome_of(rewrite);
  return finish_rewrite(rewriter);
}

// Once written: the new content whole, and the slots cut off unless that is done.
Recovery finish_written(FileLayer& files, const char* name, FileHandle file, Prepend* prepend, const FileState& state,
                        Rewriter& rewriter) {
  const Progress& record = prepend->record;
  const std::int64_t working = working_length(record);
  const std::int64_t appended = record.appended_length;
  std::uint32_t found = kEmptyChecksum;
  bool whole = checksum_of_range(files, file, prepend->area, 0, record.new_length, &found) &&
               found == record.done_checksum;
  bool slots_stand = false;
  if (record.appended_moved < appended) {
    slots_stand = state.size >= working + appended &&
                  checksum_of_range(files, file, prepend->area, working + record.appended_moved, working + appended,
                                    &found) &&
                  found == record.appended_checksum;
    // The last stretch is recorded only by the cut: where the slots are gone, its bytes must
    // stand behind the new content, and then only the record was left.
    const bool moved_and_cut =
        !slots_stand && state.size >= record.new_length + appended &&
        checksum_of_range(files, file, prepend->area, record.new_length + record.appended_moved,
                          record.new_length + appended, &found) &&
        found == record.appended_checksum;
    if (!slots_stand && !moved_and_cut) return refuse(name);
  } else {
    // A cut that did not reach the disk may have zeroed the stretch's first page behind the
    // new end.
    slots_stand = state.size >= working + appended &&
                  checksum_of_range(files, file, prepend->area, record.new_length + appended, working + appended,
                                    &found) &&
                  (found == record.cut_checksum || found == record.cut_torn_checksum);
  }
  if (!slots_stand) {
    if (state.size < record.new_length + appended) return refuse(name);
    // The cut is done: only the record was left. Where the file changed since, it is the
    // other process's to keep.
    files.remove_record(file);
    if (!whole) return Recovery::dropped;
    if (files.close_file(file) == 0) return Recovery::finished;
    fail(kPrependCloseFailed);
    return Recovery::failed;
  }
  if (!whole) return refuse(name);
  files.defer_interruptions();
  stand_at_record(rewriter);
  Rewrite cut = cut_slots(rewriter);
  Outcome outcome = cut != Rewrite::done ? outcome_of(cut)
                                         : files.close_file(file) == 0 ? Outcome::done : Outcome::close_failed;
  files.allow_interruptions();
  return report(outcome, name) == 0 ? Recovery::finished : Recovery::failed;
}

Recovery recover(FileLayer& files, const char* name, FileHandle file, Prepend* prepend, const FileState& state) {
  Progress& record = prepend->record;
  Rewriter rewriter{files, file, prepend->area, record, prepend->settings, prepend->sums};
  rewriter.recording = true;
  rewriter.syncing = prepend->syncing;
  rewriter.guarded = prepend->guarded;
  if (record.phase == Phase::written) return finish_written(files, name, file, prepend, state, rewriter);
  // Before the first step is done, the sizes tell whether the file grew; before it grew, no
  // step's output can have reached it.
  Verdict verdict = record.done_from == record.content_length ? check_untouched(files, file, prepend, state)
                                                              : Verdict::begun;
  if (verdict == Verdict::begun) verdict = check_begun(files, file, prepend, state, rewriter);
  if (verdict == Verdict::untouched) return drop(files, file, *prepend, state);
  // Changed since: nothing is lost yet, and the record stays for whoever restores the bytes.
  if (verdict == Verdict::changed) return refuse(name);
  files.defer_interruptions();
  Outcome outcome = go_on(files, file, prepend, rewriter, state, verdict);
  files.allow_interruptions();
  return report(outcome, name) == 0 ? Recovery::finished : Recovery::failed;
}

}  // namespace

Recovery finish_interrupted_rewrite(FileLayer& files, const char* name, FileHandle file, const FileState& state,
                                    const RewriteSettings& settings) {
  if (state.kind != FileKind::regular) return Recovery::none;
  static Prepend prepend;
  prepend = Prepend{};
  switch (find_record(files, file, state, &prepend.record)) {
    case Found::none: return Recovery::none;
    case Found::foreign:
      // Another file's record, copied with its attributes, or a damaged one: it says nothing
      // about these bytes.
      files.remove_record(file);
      return Recovery::none;
    case Found::ours: break;
  }
  // Whoever may write the file may finish its rewrite.
  if (files.hold_for_change(file) != 0) {
    fail(kPrependOpenFailed, name);
    return Recovery::failed;
  }
  const Progress& record = prepend.record;
  prepend.looked_at = state;
  prepend.trimmed = record.trimmed_size;
  prepend.recording = true;
  prepend.finishing = true;
  prepend.syncing = !state.in_memory;
  // Whoever finishes keeps the record up to date; a run that holds writers off also waits for
  // them to be held off still when it cuts the slots.
  prepend.guarded = files.writers_held_off(file);
  prepend.settings = settings;
  std::size_t kept_room = std::max(as_count(record.slot_length), kLargestKeptInRecord);
  Recovery result = Recovery::failed;
  if (!allocate_area(&prepend.area, settings.block_length, kept_room) ||
      !allocate_sums(&prepend.sums, record.content_length, settings.block_length)) {
    fail(kPrependNoMemory);
  } else {
    result = recover(files, name, file, &prepend, state);
  }
  release_prepend(&prepend);
  return result;
}

}  // namespace endsnip
