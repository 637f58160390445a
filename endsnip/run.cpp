// The order of a run: open and look; finish a rewrite an earlier run left unfinished, which is
// then all the run does; measure the trailing run; with -p, measure the whole content; then
// one change window: the cut, the growth and the rewrite.
#include "run.h"

#include "messages.h"
#include "outcome.h"
#include "output.h"
#include "prepend.h"
#include "recovery.h"
#include "trim.h"

namespace endsnip {
namespace {

// A prepend refused before its first change: the trim's cut stands, then the prepend's message.
int refuse_after_trim(FileLayer& files, const char* name, FileHandle file, std::int64_t run, Outcome outcome) {
  if (run > 0 && cut_trailing_run(files, file, run) < 0) return -1;
  return report(outcome, name);
}

// The change window of a -p, with interruptions held off: the room and the record, the cut,
// the growth and the rewrite. Where the room is not there, nothing has changed.
Outcome change_file(FileLayer& files, FileHandle file, Prepend* prepend) {
  Outcome begun = begin_rewrite(files, file, prepend);
  if (begun != Outcome::done) return begun;
  if (cut_to(files, file, prepend->looked_at, prepend->grown_from) != 0) {
    drop_record(files, file, prepend);
    return Outcome::cut_failed;
  }
  return grow_and_rewrite(files, file, prepend);
}

// The trim and the prepend as one change of the open file: everything is measured first (the
// trailing run, the content, its bare LFs, the room), then the run is cut and the file is
// rewritten. A prepend refused before its first change follows a trim that stands.
int trim_and_prepend(FileLayer& files, const char* name, FileHandle file, std::int64_t run,
                     const RewriteSettings& settings) {
  // What the text-mode open for update asks: a stored file, open for update, locked for writing.
  if (files.hold_for_change(file) != 0) return run > 0 ? fail(kTrimReopenFailed) : fail(kPrependOpenFailed, name);
  FileState looked_at;
  if (files.query_state(file, &looked_at) != 0) return fail(run > 0 ? kTrimReopenFailed : kPrependSizeUnknown);
  // Off the stack: it holds a record.
  static Prepend prepend;
  prepend = Prepend{};
  Outcome measured =
      measure_content(files, file, looked_at, trimmed_size(files, file, looked_at, run), settings, &prepend);
  if (measured != Outcome::done) {
    release_prepend(&prepend);
    return refuse_after_trim(files, name, file, run, measured);
  }
  files.defer_interruptions();
  Outcome outcome = change_file(files, file, &prepend);
  // Interruptions wait for the change, never for a message.
  files.allow_interruptions();
  release_prepend(&prepend);
  // No room for the new length: nothing changed, and the trim's cut stands.
  if (outcome == Outcome::no_space) return refuse_after_trim(files, name, file, run, outcome);
  return report(outcome, name);
}

}  // namespace

int run_on_file(FileLayer& files, const char* name, bool prepend, const RewriteSettings& settings) {
  FileHandle file = kNoFile;
  FileState state;
  bool known = false;
  if (open_for_run(files, name, &file, &state, &known) != 0) return -1;
  switch (known ? finish_interrupted_rewrite(files, name, file, state, settings) : Recovery::none) {
    case Recovery::none: break;
    case Recovery::finished: return 0;
    case Recovery::failed: return -1;
    // The record went without a byte of the rewrite moved: the file is as the other process
    // left it, and is looked at again.
    case Recovery::dropped: known = files.query_state(file, &state) == 0; break;
  }
  std::int64_t run = measure_trailing_run(files, file, state, known);
  if (!prepend) return trim_and_close(files, file, run);
  return trim_and_prepend(files, name, file, run, settings);
}

}  // namespace endsnip
