// Linux calls that the platform and every display system share: the clock that all waits are
// measured on, the waits on a descriptor, and the run's alarm, which ends every wait that a
// library would otherwise keep up without a time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>

#include "ferrit/protocol.h"

namespace ferrit {

using protocol::kWaitMilliseconds;

// Milliseconds on the monotonic clock, the clock of every deadline; 0 if it cannot be read.
std::int64_t now_milliseconds();

// Milliseconds left until `deadline`, 0 once it has passed.
int milliseconds_until(std::int64_t deadline);

// Waits until `descriptor` has one of `events` (poll's) or `deadline` comes, resuming after
// signals with the time that is left, so that the run's alarm, which rings again and again once
// its time has come, cannot keep a wait going: poll's result, above 0 when ready, 0 on time-out,
// below 0 with errno on failure. `*returned`, when given, gets the events that came; a hang-up
// or an error on the descriptor counts as ready.
int poll_until(int descriptor, short events, std::int64_t deadline, short* returned = nullptr);
// The same for `count` descriptors at once, each entry's revents set as poll sets them.
int poll_until(pollfd* watched, int count, std::int64_t deadline);

// Writes all `length` bytes to `descriptor`: at `offset` of its file, or where its file stands
// when `offset` is below 0. Each write waits for room until `deadline`, so that a pipe nobody
// reads gives a failure then, not a hang; the descriptor's flags, which it may share with
// another process, are left as they are. 0, or the errno of the failure (ETIMEDOUT for the
// deadline, EIO for a write that took nothing).
int write_all(int descriptor, const unsigned char* bytes, std::size_t length, std::int64_t offset,
              std::int64_t deadline);

// ---- The run's alarm ---------------------------------------------------------------------
// One timer on the monotonic clock. When it rings it shuts down the guarded connection, so
// that a library blocked on it (connecting, writing, reading) returns with an error, and it
// rings again every little while after, so that a call blocked elsewhere is interrupted too.
// A process still running well after the run's bound, before its reply was written, is stuck
// in a call that no signal ends and ends there with status 1; time it spent stopped does not
// count, so that a process continued past its bound ends its run as it would.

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
// Guards one call into a library that may wait on the guarded connection without a limit of
// its own, such as a read of a reply it has begun: if the call is still going at `deadline`
// (or the run's bound), the alarm shuts the connection down. Between such calls a ring does
// nothing before the run's bound, so that the timer is set again only when it would ring past
// `deadline` or well before it; false when it cannot be set.
bool guard_call(std::int64_t deadline);
// The call that guard_call guarded has returned.
void end_guarded_call();
// Tells the alarm that the reply has been written: the run's outcome is settled, and the
// alarm no longer ends the process.
void note_reply_written();
// While held, the alarm does not end the process whatever the time: a part of the run that
// must not be cut off half way (the caller's object given back) is under way, and bounds itself.
void hold_alarm_exit(bool held);

}  // namespace ferrit
