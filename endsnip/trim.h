// The trim's parts of a run: the open and first look, the measure of the trailing run from
// the file's end, and its cut.
#pragma once

#include <cstdint>

#include "file.h"

namespace endsnip {

// Counts the line-end bytes at the end of the first `size` bytes of the open file, looking at
// no more than the last `limit` of them; a read that fails or comes up short ends the count.
std::int64_t count_trailing_run(FileLayer& files, FileHandle file, std::int64_t size, std::int64_t limit);

// Opens the named file for the run and looks at it (`known` false when that failed); 0, or -1
// after its message (a directory is no file).
int open_for_run(FileLayer& files, const char* name, FileHandle* file, FileState* state, bool* known);

// The trailing run of the open file as `state` shows it: 0 for a device, a FIFO or a pseudo
// file, or when its state is not known.
std::int64_t measure_trailing_run(FileLayer& files, FileHandle file, const FileState& state, bool known);

// Cuts the run measured at the first look, or what is left of it at the end: under the write
// lock, and only while the file is still as it was just looked at. 1 after the cut, 0 when
// nothing is left to cut, -1 after its message.
int cut_trailing_run(FileLayer& files, FileHandle file, std::int64_t run);

// The size of the held file as `looked_at` shows it once the run measured at the first look,
// or what is left of it at the end, is cut: bytes a writer without a lock appended stay.
std::int64_t trimmed_size(FileLayer& files, FileHandle file, const FileState& looked_at, std::int64_t run);

// The cut of a -p, inside its change window: to `trimmed`, measured under the hold. 0, or -1
// (the change's outcome carries the message).
int cut_to(FileLayer& files, FileHandle file, const FileState& looked_at, std::int64_t trimmed);

// The trim alone: cuts the measured run and closes the file; 0, or -1 after its message.
int trim_and_close(FileLayer& files, FileHandle file, std::int64_t run);

}  // namespace endsnip
