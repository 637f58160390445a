// The prepend's own parts of a run: the measure of the whole content before any change, the
// plan of the rewrite (a record where the file can keep one, slots where the disk has room),
// then, in the change window, the record, the growth and the rewrite itself as CR LF followed
// by the content, less a final 0x1A, with a CR put in front of every bare LF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file.h"
#include "outcome.h"
#include "progress_record.h"
#include "rewrite.h"

namespace endsnip {

// What a prepend holds from its measure to its end.
struct Prepend {
  FileState looked_at;       // the file as measured
  std::int64_t trimmed = 0;  // its size once the trailing run is cut
  WorkArea area;
  BlockSums sums;
  Progress record;           // the plan; where `recording`, the record as on the disk
  bool recording = false;
  bool syncing = true;
  // The run began with writers held off: the cut of the slots then waits for them to be still.
  bool guarded = false;
  // The size the growth to the working length begins from: the file's own where a record is
  // kept, so that the trim's cut is never a change of its own on the disk (the growth cuts
  // where the working length is the shorter); the trimmed size without one, cut first.
  std::int64_t grown_from = 0;
  Space space = Space::none;  // what the reservation of room for the growth gave
  bool record_left = false;   // a record dropped before the first change could not be removed
  bool finishing = false;     // the run finishes a killed run's rewrite, whose record it found
  RewriteSettings settings;
};

// Reads the whole content of the held file, `trimmed` bytes of it, before any byte changes:
// its bare LFs and checksum, whether it ends in 0x1A, and where times are coarse, a checksum
// of each block, read twice. Holes are not read: they hold no LF. Outcome::done when the
// change may begin.
Outcome measure_content(FileLayer& files, FileHandle file, const FileState& looked_at, std::int64_t trimmed,
                        const RewriteSettings& settings, Prepend* prepend);

// The first part of the change window: room for the new length (and slots, where there is a
// record) made sure of, then the record, on the disk before anything changes. Nothing has
// changed when it gives other than Outcome::done.
Outcome begin_rewrite(FileLayer& files, FileHandle file, Prepend* prepend);

// After the cut: the growth to the working length, the rewrite and the close. Called with
// interruptions held off.
Outcome grow_and_rewrite(FileLayer& files, FileHandle file, Prepend* prepend);

// A change that could not go on after the record: the record goes.
void drop_record(FileLayer& files, FileHandle file, Prepend* prepend);

void release_prepend(Prepend* prepend);

}  // namespace endsnip
