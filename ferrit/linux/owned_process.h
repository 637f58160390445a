// What a platform may do only to a process that it owns whole: make its standard descriptors
// harmless, arm the run's alarm, and tell the alarm that the reply is out or that it must wait.
// The ferrit program passes its own process to the platform; a program that shares its process
// with other code, such as a test, passes a part of its own.
#pragma once

#include <cstdint>

namespace ferrit {

class OwnedProcess {
 public:
  virtual ~OwnedProcess() = default;

  // Puts /dev/null on descriptors 0 to 2 and arms the run's alarm for `run_deadline`
  // (milliseconds on the monotonic clock); false when either cannot be done.
  virtual bool take_over(std::int64_t run_deadline) = 0;
  // Makes the alarm ring at `deadline`, or at the run's bound if that comes first, for a call
  // that may block without a limit of its own; `alarm_at` of the run's bound ends that.
  virtual bool alarm_at(std::int64_t deadline) = 0;
  // The reply has been written: the run's outcome is settled, and the alarm no longer ends the
  // process.
  virtual void note_reply_written() = 0;
  // While held, the alarm does not end the process either: the caller's object is being given
  // back, which an end half way would leave half done.
  virtual void hold_alarm_exit(bool held) = 0;
};

// The ferrit program's own process.
OwnedProcess& program_process();

}  // namespace ferrit
