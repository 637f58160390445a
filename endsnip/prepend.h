// The prepend's own parts of a run: the measure of the whole content before any change, then,
// in the change window, the record of the rewrite, the growth and the rewrite itself as CR LF
// followed by the content, less a final 0x1A, with a CR put in front of every bare LF.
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
  std::int64_t length = 0;   // the bytes that stay: the trimmed file less a final 0x1A
  std::int64_t bare = 0;     // the bare LFs among them
  WorkArea area;
  BlockSums sums;            // where a change can only be seen by the bytes
  Progress record;
  bool recording = false;    // the file carries the record of this rewrite
};

// Reads the whole content of the held file, `trimmed` bytes of it, before any byte changes:
// its bare LFs, whether it ends in 0x1A, and where times are coarse, a checksum of each block,
// read twice. Outcome::done when the change may begin.
Outcome measure_content(FileLayer& files, FileHandle file, const FileState& looked_at, std::int64_t trimmed,
                        std::size_t block_length, Prepend* prepend);

// The first change: the record of the rewrite, where the file can carry one.
void record_rewrite(FileLayer& files, FileHandle file, Prepend* prepend);

// After the cut: the growth to the new length (with the slots where there is a record), the
// rewrite and the close. Called with interruptions held off.
Outcome grow_and_rewrite(FileLayer& files, FileHandle file, Prepend* prepend);

// A change that could not go on after the record: the record goes.
void drop_record(FileLayer& files, FileHandle file, Prepend* prepend);

void release_prepend(Prepend* prepend);

}  // namespace endsnip
