// One run of ENDSNIP on a file, given a file layer: the trim and, when asked for, the
// prepend, on one hold of the file from its first open to its last close. A rewrite that an
// earlier run left unfinished is finished first, and is then all the run does.
#pragma once

#include "file.h"
#include "rewrite.h"

namespace endsnip {

// The run's status: 0, or -1 after the failing operation wrote its message. Tests run with
// smaller blocks and steps than the program.
int run_on_file(FileLayer& files, const char* name, bool prepend, const RewriteSettings& settings = {});

}  // namespace endsnip
