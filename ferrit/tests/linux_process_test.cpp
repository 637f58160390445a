#include "platform/linux_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ferrit {
namespace {

// The alarm is the whole process's: each case runs in a child of its own, which reports
// through its exit status.
constexpr int kChildPassed = 0;
constexpr int kChildFailed = 99;
// A child still running after this long has hung; it is killed and the case fails.
constexpr int kChildLimitMilliseconds = 20000;

int status_of_child(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  std::int64_t deadline = now_milliseconds() + kChildLimitMilliseconds;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (now_milliseconds() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    ::usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A read that retries after signals, as libraries do, until it gets something or `limit`
// milliseconds have passed.
ssize_t read_retrying(int descriptor, std::int64_t limit) {
  std::int64_t deadline = now_milliseconds() + limit;
  char byte;
  ssize_t got;
  do got = ::read(descriptor, &byte, 1); while (got < 0 && errno == EINTR && now_milliseconds() < deadline);
  return got;
}

TEST(RunAlarm, ShutsDownTheGuardedConnectionUnderABlockedRead) {
  int status = status_of_child([] {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return kChildFailed;
    std::int64_t started = now_milliseconds();
    if (!start_run_alarm(started + 10000) || !alarm_at(started + 200)) return kChildFailed;
    guard_connection(ends[0]);
    ssize_t got = read_retrying(ends[0], 8000);
    // End of file: the socket was shut down, not read from, and not before the alarm.
    return got == 0 && now_milliseconds() - started >= 150 ? kChildPassed : kChildFailed;
  });
  EXPECT_EQ(status, kChildPassed);
}

TEST(RunAlarm, EndsAProcessStuckPastTheRunsBoundUnlessItsReplyIsWritten) {
  struct StuckCase {
    std::string name;
    bool reply_written;
    int status;
  };
  const StuckCase cases[] = {
      {"stuck before the reply: ended with status 1", false, 1},
      {"stuck after the reply: left to end by itself", true, kChildPassed},
  };
  for (const StuckCase& row : cases) {
    SCOPED_TRACE(row.name);
    int status = status_of_child([&] {
      int ends[2];
      if (::pipe(ends) != 0) return kChildFailed;
      if (row.reply_written) note_reply_written();
      if (!start_run_alarm(now_milliseconds() + 100)) return kChildFailed;
      // Nothing shuts a pipe down: only the end of the process stops this.
      (void)read_retrying(ends[0], 6000);
      return kChildPassed;
    });
    EXPECT_EQ(status, row.status);
  }
}

TEST(RunAlarm, LeavesAWaitItsWholeTimeThoughItInterruptsIt) {
  int status = status_of_child([] {
    int ends[2];
    if (::pipe(ends) != 0) return kChildFailed;
    std::int64_t started = now_milliseconds();
    // Rings from now on, every little while; a written reply keeps the process from being ended.
    note_reply_written();
    if (!start_run_alarm(started + 1)) return kChildFailed;
    int ready = poll_until(ends[0], POLLIN, started + 600);
    return ready == 0 && now_milliseconds() - started >= 550 ? kChildPassed : kChildFailed;
  });
  EXPECT_EQ(status, kChildPassed);
}

TEST(RunAlarm, NeverRingsLaterThanTheRunsBound) {
  int status = status_of_child([] {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return kChildFailed;
    std::int64_t started = now_milliseconds();
    if (!start_run_alarm(started + 200) || !alarm_at(started + 60000)) return kChildFailed;
    guard_connection(ends[0]);
    ssize_t got = read_retrying(ends[0], 1500);
    return got == 0 ? kChildPassed : kChildFailed;
  });
  EXPECT_EQ(status, kChildPassed);
}

}  // namespace
}  // namespace ferrit
