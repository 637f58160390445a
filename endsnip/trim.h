#pragma once

#include <cstdint>

#include "file.h"

namespace endsnip {

// Counts the line-end bytes at the end of the first `size` bytes of the open file, looking at
// no more than the last `limit` of them; a read that fails or comes up short ends the count.
std::int64_t count_trailing_run(FileLayer& files, FileHandle file, std::int64_t size, std::int64_t limit);

// Cuts the trailing run of CR and LF bytes off the named file in place; 0, or -1 after its
// message has been written. With `held` the file stays open and held for the operation that
// follows, which closes it; without, it is closed before a successful return.
int trim_file(FileLayer& files, const char* name, FileHandle* held);

}  // namespace endsnip
