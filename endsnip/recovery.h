// The recovery of a rewrite that an earlier run left unfinished: the record on the file, held
// against the file as it is now, and the rest of the rewrite from where the record says.
#pragma once

#include "file.h"

namespace endsnip {

// Finishes the rewrite an earlier run left unfinished, when the open file carries a record of
// it that holds for this file as `state` shows it; a record that does not is removed. 1 after
// finishing it (the file closed), 0 when there was none to finish, -1 after the message.
int finish_interrupted_rewrite(FileLayer& files, const char* name, FileHandle file, const FileState& state);

}  // namespace endsnip
