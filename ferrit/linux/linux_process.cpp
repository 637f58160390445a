#include "ferrit/linux/linux_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <limits>
#include <poll.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ferrit {
namespace {

// Once rung, the alarm rings again this often, so that a call entered just after it is
// interrupted as well.
constexpr std::int64_t kRepeatMilliseconds = 50;
using protocol::kStuckMilliseconds;
// A process is stuck once it has handled this many rings past the run's bound, one every
// little while as it runs: one that was stopped past its bound (a job stopped from its terminal)
// and then continued has handled one, and ends its run as it would, giving the object back.
constexpr int kStuckRings = static_cast<int>(kStuckMilliseconds / kRepeatMilliseconds);
static_assert(kStuckRings > 1);
// The status of a run ended by the alarm: a failure, as every other.
constexpr int kStuckStatus = 1;
constexpr int kAlarmSignal = SIGALRM;

// A guarded call's time may end this much before a full wait, so that the calls of one burst
// share one setting of the timer; a reply's piece that needs nearly all of a wait to arrive is
// rare enough that this costs nothing.
constexpr std::int64_t kCallSlackMilliseconds = 50;

// What the alarm's handler reads and writes; each is a single word that it can use at any
// moment.
volatile std::sig_atomic_t g_guarded = -1;
volatile std::sig_atomic_t g_reply_written = 0;
volatile std::sig_atomic_t g_exit_held = 0;
volatile std::sig_atomic_t g_rings_past_bound = 0;
// Whether the timer was set for guarded calls, and whether one is under way.
volatile std::sig_atomic_t g_call_mode = 0;
volatile std::sig_atomic_t g_in_call = 0;
std::atomic<std::int64_t> g_stuck_at{0};
std::atomic<std::int64_t> g_rings_at{0};  // the time the timer was last set for
std::atomic<std::int64_t> g_run_deadline{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

timer_t g_timer{};
bool g_timer_made = false;

struct timespec as_timespec(std::int64_t milliseconds) {
  struct timespec time {};
  time.tv_sec = static_cast<time_t>(milliseconds / 1000);
  time.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  return time;
}

// Sets the timer to ring at `deadline` and every little while after, 0 stopping it, for guarded
// calls when `for_calls`. Both are noted first, so that a ring of the setting this replaces,
// handled late, is known as one.
bool set_timer(std::int64_t deadline, bool for_calls) {
  struct itimerspec when {};
  g_rings_at.store(deadline, std::memory_order_relaxed);
  g_call_mode = for_calls ? 1 : 0;
  if (deadline != 0) {
    // A time already past rings at once; a zero time would stop the timer instead.
    when.it_value = as_timespec(std::max<std::int64_t>(deadline, 1));
    when.it_interval = as_timespec(kRepeatMilliseconds);
  }
  return ::timer_settime(g_timer, TIMER_ABSTIME, &when, nullptr) == 0;
}

// Only calls that are safe in a signal handler: shutdown, clock_gettime, timer_settime and
// _exit.
void ring(int /*signal_number*/) {
  int saved = errno;
  std::int64_t now = now_milliseconds();
  std::int64_t run_end = g_run_deadline.load(std::memory_order_relaxed);
  bool run_over = run_end != 0 && now >= run_end;
  if (run_over && g_rings_past_bound < kStuckRings) g_rings_past_bound = g_rings_past_bound + 1;
  std::int64_t stuck_at = g_stuck_at.load(std::memory_order_relaxed);
  if (g_reply_written == 0 && g_exit_held == 0 && stuck_at != 0 && now >= stuck_at &&
      g_rings_past_bound >= kStuckRings) {
    ::_exit(kStuckStatus);
  }
  // A ring of a setting that has since been replaced, or stopped, ends nothing.
  std::int64_t rings_at = g_rings_at.load(std::memory_order_relaxed);
  if ((rings_at != 0 && now >= rings_at) || run_over) {
    int guarded = g_guarded;
    if (g_call_mode == 0 || g_in_call != 0 || run_over) {
      if (guarded >= 0) (void)::shutdown(guarded, SHUT_RDWR);
    } else {
      // Set for a guarded call that has returned: quiet until the next call or the run's bound.
      (void)set_timer(run_end, false);
    }
  }
  errno = saved;
}

// Bounded by the run's bound, once there is one.
std::int64_t within_run(std::int64_t deadline) {
  std::int64_t run_end = g_run_deadline.load(std::memory_order_relaxed);
  return deadline != 0 && run_end != 0 ? std::min(deadline, run_end) : deadline;
}

// Installs the handler without SA_RESTART, so that a blocked call returns with EINTR, and
// makes sure the signal reaches us whatever mask the caller handed down.
bool make_timer() {
  if (g_timer_made) return true;
  struct sigaction action {};
  action.sa_handler = ring;
  if (::sigemptyset(&action.sa_mask) != 0 || ::sigaction(kAlarmSignal, &action, nullptr) != 0) return false;
  sigset_t alarm_only;
  if (::sigemptyset(&alarm_only) != 0 || ::sigaddset(&alarm_only, kAlarmSignal) != 0 ||
      ::sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr) != 0) {
    return false;
  }
  struct sigevent notify {};
  notify.sigev_notify = SIGEV_SIGNAL;
  notify.sigev_signo = kAlarmSignal;
  if (::timer_create(CLOCK_MONOTONIC, &notify, &g_timer) != 0) return false;
  g_timer_made = true;
  return true;
}

}  // namespace

std::int64_t now_milliseconds() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int milliseconds_until(std::int64_t deadline) {
  std::int64_t left = deadline - now_milliseconds();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

int poll_until(int descriptor, short events, std::int64_t deadline, short* returned) {
  struct pollfd watched {descriptor, events, 0};
  int ready = poll_until(&watched, 1, deadline);
  if (returned != nullptr) *returned = ready > 0 ? watched.revents : 0;
  return ready;
}

int poll_until(pollfd* watched, int count, std::int64_t deadline) {
  int ready;
  do {
    ready = ::poll(watched, static_cast<nfds_t>(count), milliseconds_until(deadline));
  } while (ready < 0 && errno == EINTR);
  return ready;
}

int write_all(int descriptor, const unsigned char* bytes, std::size_t length, std::int64_t offset,
              std::int64_t deadline) {
  std::size_t done = 0;
  // A positioned write goes into a file, which is always ready for one: only a stream, or a
  // file that has said it cannot take the write now, is waited on first.
  bool wait_first = offset < 0;
  while (done < length) {
    if (wait_first) {
      int ready = poll_until(descriptor, POLLOUT, deadline);
      if (ready < 0) return errno;
      if (ready == 0) return ETIMEDOUT;
    }
    // Another writer may have taken the room since: the alarm then interrupts the write.
    ssize_t written = offset < 0 ? ::write(descriptor, bytes + done, length - done)
                                 : ::pwrite(descriptor, bytes + done, length - done,
                                            static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
      wait_first = wait_first || errno == EAGAIN;
      if (now_milliseconds() >= deadline) return ETIMEDOUT;
      continue;
    }
    if (written < 0) return errno;
    if (written == 0) return EIO;
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

bool start_run_alarm(std::int64_t deadline) {
  if (!make_timer()) return false;
  g_run_deadline.store(deadline, std::memory_order_relaxed);
  g_stuck_at.store(deadline + kStuckMilliseconds, std::memory_order_relaxed);
  return alarm_at(deadline);
}

std::int64_t run_deadline() { return g_run_deadline.load(std::memory_order_relaxed); }

bool alarm_at(std::int64_t deadline) {
  if (!make_timer()) return false;
  return set_timer(within_run(deadline), false);
}

bool guard_call(std::int64_t deadline) {
  if (!make_timer()) return false;
  deadline = within_run(deadline);
  std::int64_t rings_at = g_rings_at.load(std::memory_order_relaxed);
  bool set_for_it =
      g_call_mode != 0 && rings_at != 0 && rings_at <= deadline && rings_at + kCallSlackMilliseconds >= deadline;
  if (!set_for_it && !set_timer(deadline, true)) return false;
  // Only now: a late ring of the setting replaced above must not find a call under way.
  g_in_call = 1;
  return true;
}

void end_guarded_call() { g_in_call = 0; }

void guard_connection(int descriptor) { g_guarded = descriptor; }

void note_reply_written() { g_reply_written = 1; }

void hold_alarm_exit(bool held) { g_exit_held = held ? 1 : 0; }

}  // namespace ferrit
