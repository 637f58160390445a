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
// The status of a run ended by the alarm: a failure, as every other.
constexpr int kStuckStatus = 1;
constexpr int kAlarmSignal = SIGALRM;

// What the alarm's handler reads; each is a single word that it can read at any moment.
volatile std::sig_atomic_t g_guarded = -1;
volatile std::sig_atomic_t g_reply_written = 0;
std::atomic<std::int64_t> g_stuck_at{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t g_run_deadline = 0;
timer_t g_timer{};
bool g_timer_made = false;

// Only calls that are safe in a signal handler: shutdown, clock_gettime and _exit.
void ring(int /*signal_number*/) {
  int saved = errno;
  int guarded = g_guarded;
  if (guarded >= 0) (void)::shutdown(guarded, SHUT_RDWR);
  std::int64_t stuck_at = g_stuck_at.load(std::memory_order_relaxed);
  if (g_reply_written == 0 && stuck_at != 0 && now_milliseconds() >= stuck_at) ::_exit(kStuckStatus);
  errno = saved;
}

struct timespec as_timespec(std::int64_t milliseconds) {
  struct timespec time {};
  time.tv_sec = static_cast<time_t>(milliseconds / 1000);
  time.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  return time;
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
  int ready;
  do ready = ::poll(&watched, 1, milliseconds_until(deadline)); while (ready < 0 && errno == EINTR);
  if (returned != nullptr) *returned = ready > 0 ? watched.revents : 0;
  return ready;
}

int write_all(int descriptor, const unsigned char* bytes, std::size_t length, std::int64_t offset,
              std::int64_t deadline) {
  std::size_t done = 0;
  while (done < length) {
    int ready = poll_until(descriptor, POLLOUT, deadline);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    // Another writer may have taken the room since: the alarm then interrupts the write.
    ssize_t written = offset < 0 ? ::write(descriptor, bytes + done, length - done)
                                 : ::pwrite(descriptor, bytes + done, length - done,
                                            static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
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
  g_run_deadline = deadline;
  g_stuck_at.store(deadline + kStuckMilliseconds, std::memory_order_relaxed);
  return alarm_at(deadline);
}

std::int64_t run_deadline() { return g_run_deadline; }

bool alarm_at(std::int64_t deadline) {
  if (!make_timer()) return false;
  struct itimerspec when {};
  if (deadline != 0) {
    if (g_run_deadline != 0) deadline = std::min(deadline, g_run_deadline);
    // A time already past rings at once; a zero time would stop the timer instead.
    when.it_value = as_timespec(std::max<std::int64_t>(deadline, 1));
    when.it_interval = as_timespec(kRepeatMilliseconds);
  }
  return ::timer_settime(g_timer, TIMER_ABSTIME, &when, nullptr) == 0;
}

void guard_connection(int descriptor) { g_guarded = descriptor; }

void note_reply_written() { g_reply_written = 1; }

}  // namespace ferrit
