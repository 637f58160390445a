#pragma once

#include "file.h"

namespace endsnip {

// Rewrites the file in place as CR LF followed by its content, less a final 0x1A, with a CR
// put in front of every bare LF; 0, or -1 after its message has been written. `file` is the
// run's handle from the trim (kNoFile when there is none); it is closed on success.
int prepend_line_end(FileLayer& files, const char* name, FileHandle file);

}  // namespace endsnip
