// Passing a descriptor over a local socket, as a compositor and a caller's helper do.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace testsupport {

// Sends the `length` bytes over `socket` with `passed` on their first byte (none for -1), with
// sendmsg's `flags`; what sendmsg gives.
ssize_t send_with_descriptor(int socket, const void* bytes, std::size_t length, int passed, int flags);

}  // namespace testsupport
