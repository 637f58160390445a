// Linux calls that the platform and every display system share: the clock that all waits are
// measured on, the waits on a descriptor, and the run's alarm, which ends every wait that a
// library would otherwise keep up without a time limit.
#pragma once

#include <cstdint>

#include "protocol.h"

namespace ferrit {

using protocol::kWaitMilliseconds;

// Milliseconds on the monotonic clock, the clock of every deadline; 0 if it cannot be read.
std::int64_t now_milliseconds();

// Waits up to `milliseconds` in all for `descriptor` to become readable, resuming after
// signals: poll's result, above 0 when it is readable, 0 on time-out, below 0 with errno on
// failure. A hang-up or an error on the descriptor counts as readable.
int wait_readable(int descriptor, int milliseconds);

// The same for room to write.
int wait_writable(int descriptor, int milliseconds);

// ---- The run's alarm ---------------------------------------------------------------------
// One timer on the monotonic clock. When it rings it shuts down the guarded connection, so
// that a library blocked on it (connecting, writing, reading) returns with an error, and it
// rings again every little while after, so that a call blocked elsewhere is interrupted too.
// A process still running well after the run's bound, before its reply was written, is stuck
// in a call that no signal ends (a name lookup) and ends there with status 1.

// Arms the alarm for the run's bound; false when the process cannot have one.
bool start_run_alarm(std::int64_t run_deadline);
// The run's bound given to `start_run_alarm`, or 0 before it.
std::int64_t run_deadline();
// Makes the alarm ring at `deadline`, or at the run's bound if that comes first, for a phase
// in which a library waits without a limit of its own; `alarm_at(run_deadline())` ends it,
// and 0 stops the alarm.
bool alarm_at(std::int64_t deadline);
// The connection the alarm shuts down when it rings; -1 for none.
void guard_connection(int descriptor);
// Tells the alarm that the reply has been written: the run's outcome is settled, and the
// alarm no longer ends the process.
void note_reply_written();

}  // namespace ferrit
