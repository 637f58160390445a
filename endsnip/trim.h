#pragma once

namespace endsnip {

// Cuts the trailing run of CR and LF bytes off the named file in place; 0, or -1 after its
// message has been written.
int trim_file(const char* name);

}  // namespace endsnip
