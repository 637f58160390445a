#pragma once

namespace endsnip {

// Rewrites the named file in place as CR LF followed by its content, less a final 0x1A, with
// a CR put in front of every bare LF; 0, or -1 after its message has been written.
int prepend_line_end(const char* name);

}  // namespace endsnip
