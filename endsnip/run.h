// One run of ENDSNIP on a file, given a file layer: the trim and, when asked for, the
// prepend, on one hold of the file from its first open to its last close. A rewrite that an
// earlier run left unfinished is finished first, and is then all the run does.
#pragma once

#include <cstddef>

#include "file.h"

namespace endsnip {

// The rewrite's step: small enough to stay in cache, large enough that the system calls cost
// nothing beside the copies. Tests run with smaller steps.
inline constexpr std::size_t kBlockLength = 1u << 20;

// The run's status: 0, or -1 after the failing operation wrote its message.
int run_on_file(FileLayer& files, const char* name, bool prepend, std::size_t block_length = kBlockLength);

}  // namespace endsnip
