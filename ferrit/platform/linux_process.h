// Linux calls that the platform and every display system share: the clock that all waits are
// measured on, and the wait for a descriptor to become readable.
#pragma once

#include <cstdint>

namespace ferrit {

// Milliseconds on the monotonic clock, the clock of every deadline; 0 if it cannot be read.
std::int64_t now_milliseconds();

// Waits up to `milliseconds` for `descriptor` to become readable, resuming after signals:
// poll's result, above 0 when it is readable, 0 on time-out, below 0 with errno on failure.
int wait_readable(int descriptor, int milliseconds);

}  // namespace ferrit
