#pragma once

#include <cstddef>
#include <cstdint>

#include "file.h"

namespace endsnip {

// The trim and the prepend as one change of the open file: everything is measured first (the
// trailing run, the content, its bare LFs, the room), then the run is cut and the file is
// rewritten in place as CR LF followed by its content, less a final 0x1A, with a CR put in
// front of every bare LF, with interruptions held off. A prepend refused before its first
// change follows a trim that stands. 0 (the file closed), or -1 after the message.
//
// Where the file can carry a progress record, the rewrite keeps one, so that a run killed in
// the middle leaves a file the next run finishes.
int trim_and_prepend(FileLayer& files, const char* name, FileHandle file, std::int64_t run, std::size_t block_length);

// Finishes the rewrite an earlier run left unfinished, when the open file carries a record of
// it that holds for this file as `state` shows it; a record that does not is removed. 1 after
// finishing it (the file closed), 0 when there was none to finish, -1 after the message.
int finish_interrupted_rewrite(FileLayer& files, const char* name, FileHandle file, const FileState& state);

}  // namespace endsnip
