// One run of ENDSNIP on a file, given a file layer: the trim and, when asked for, the
// prepend, on one hold of the file from its first open to its last close.
#pragma once

#include "file.h"

namespace endsnip {

// The run's status: 0, or -1 after the failing operation wrote its message.
int run_on_file(FileLayer& files, const char* name, bool prepend);

}  // namespace endsnip
