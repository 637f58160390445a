#include "ferrit/linux/linux_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

TEST(RunAlarm, WaitsWhileItsEndIsHeldAndEndsTheProcessOnceItIsReleased) {
  int survived[2];
  ASSERT_EQ(::pipe(survived), 0);
  int status = status_of_child([&] {
    int ends[2];
    if (::pipe(ends) != 0) return kChildFailed;
    std::int64_t started = now_milliseconds();
    hold_alarm_exit(true);
    if (!start_run_alarm(started + 100)) return kChildFailed;
    // Well past the bound and the time at which a stuck process is ended.
    (void)read_retrying(ends[0], 100 + 2 * protocol::kStuckMilliseconds);
    if (::write(survived[1], "s", 1) != 1) return kChildFailed;
    hold_alarm_exit(false);
    (void)read_retrying(ends[0], 6000);
    return kChildPassed;
  });
  ::close(survived[1]);
  char byte = 0;
  EXPECT_EQ(::read(survived[0], &byte, 1), 1) << "the process was ended while its end was held";
  ::close(survived[0]);
  EXPECT_EQ(status, 1);
}

TEST(RunAlarm, GivesAProcessContinuedPastItsBoundTheTimeToEndItsRun) {
  // Stopped before its bound and continued well after the time at which a stuck process is
  // ended: it is not stuck, and goes on for a while (to give the caller's object back), then is
  // ended as a stuck one if it does not end by itself.
  int survived[2];
  ASSERT_EQ(::pipe(survived), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int ends[2];
    if (::pipe(ends) != 0 || !start_run_alarm(now_milliseconds() + 100)) ::_exit(kChildFailed);
    ::kill(::getpid(), SIGSTOP);
    (void)read_retrying(ends[0], 20);
    if (::write(survived[1], "s", 1) != 1) ::_exit(kChildFailed);
    (void)read_retrying(ends[0], 6000 + 2 * protocol::kStuckMilliseconds);
    ::_exit(kChildPassed);
  }
  ::close(survived[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  ::usleep(static_cast<useconds_t>(200 + 2 * protocol::kStuckMilliseconds) * 1000);
  ::kill(child, SIGCONT);
  char byte = 0;
  EXPECT_EQ(::read(survived[0], &byte, 1), 1) << "the process was ended as soon as it went on";
  ::close(survived[0]);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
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

TEST(RunAlarm, EndsAGuardedCallThatBlocksButNoConnectionBetweenCalls) {
  enum class After { blocked_read, pause_then_echo };
  struct GuardCase {
    std::string name;
    std::int64_t run_bound;  // milliseconds from the start
    std::vector<std::int64_t> calls;  // each guarded call's deadline; all but the last return at once
    After after;             // what the last call does
    bool shut_down;
    std::int64_t least_milliseconds;  // the read ends no sooner
  };
  const GuardCase cases[] = {
      {"a call that blocks past its deadline", 10000, {200}, After::blocked_read, true, 150},
      {"a ring after the call has returned", 10000, {100}, After::pause_then_echo, false, 0},
      {"the run's bound between calls", 200, {60000}, After::pause_then_echo, true, 0},
      {"a later deadline than the timer's", 10000, {100, 1000}, After::blocked_read, true, 800},
  };
  for (const GuardCase& row : cases) {
    SCOPED_TRACE(row.name);
    int status = status_of_child([&] {
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return kChildFailed;
      std::int64_t started = now_milliseconds();
      if (!start_run_alarm(started + row.run_bound)) return kChildFailed;
      guard_connection(ends[0]);
      for (std::size_t call = 0; call < row.calls.size(); ++call) {
        if (!guard_call(started + row.calls[call])) return kChildFailed;
        if (call + 1 < row.calls.size()) end_guarded_call();
      }
      ssize_t got = 0;
      if (row.after == After::blocked_read) {
        got = read_retrying(ends[0], 8000);
      } else {
        end_guarded_call();
        // Long enough for the timer to have rung, and for the run's bound to have come.
        (void)poll_until(-1, 0, started + 500);
        // To a socket shut down this fails, and the read finds the end of the file.
        (void)::send(ends[1], "x", 1, MSG_NOSIGNAL);
        got = read_retrying(ends[0], 8000);
      }
      // End of file: the socket was shut down; a byte: it was left open.
      bool ended_as_told = row.shut_down ? got == 0 : got == 1;
      return ended_as_told && now_milliseconds() - started >= row.least_milliseconds ? kChildPassed : kChildFailed;
    });
    EXPECT_EQ(status, kChildPassed);
  }
}

TEST(WriteAll, WritesEveryByteWhereItIsToldOrSaysWhyNot) {
  // A reader that has gone must give an error, not end the test program.
  struct sigaction ignored {}, previous {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &previous), 0);
  enum class Target { file_at_offset, pipe, pipe_without_reader, full_pipe, read_only_file };
  struct WriteCase {
    std::string name;
    Target target;
    int error;
    std::string expected;  // what the file or pipe holds afterwards
  };
  const WriteCase cases[] = {
      {"a file, at an offset after its own bytes", Target::file_at_offset, 0, std::string("zz") + "abc"},
      {"a pipe", Target::pipe, 0, "abc"},
      {"a pipe whose reader has gone", Target::pipe_without_reader, EPIPE, ""},
      {"a full pipe nobody empties", Target::full_pipe, ETIMEDOUT, ""},
      {"a file open for reading only", Target::read_only_file, EBADF, "zz"},
  };
  constexpr int kWaitMilliseconds = 200;
  const unsigned char text[] = {'a', 'b', 'c'};
  for (const WriteCase& row : cases) {
    SCOPED_TRACE(row.name);
    int ends[2] = {-1, -1};
    int descriptor = -1;
    int reader = -1;
    std::int64_t offset = -1;
    if (row.target == Target::file_at_offset || row.target == Target::read_only_file) {
      ends[0] = ::memfd_create("write-all", MFD_CLOEXEC);
      ASSERT_EQ(::pwrite(ends[0], "zz", 2, 0), 2);
      offset = 2;
      descriptor = row.target == Target::file_at_offset
                       ? ends[0]
                       : ::open(("/proc/self/fd/" + std::to_string(ends[0])).c_str(), O_RDONLY | O_CLOEXEC);
      reader = ends[0];
    } else {
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
      descriptor = ends[1];
      reader = ends[0];
      if (row.target == Target::full_pipe) {
        const std::string page(4096, 'f');
        while (::write(ends[1], page.data(), page.size()) > 0) {
        }
        while (::write(ends[1], page.data(), 1) > 0) {
        }
      }
      if (row.target == Target::pipe_without_reader) {
        ::close(ends[0]);
        ends[0] = reader = -1;
      }
    }
    std::int64_t started = now_milliseconds();
    EXPECT_EQ(write_all(descriptor, text, sizeof text, offset, started + kWaitMilliseconds), row.error);
    EXPECT_LT(now_milliseconds() - started, 10 * kWaitMilliseconds);
    if (row.target == Target::full_pipe) {
      EXPECT_GE(now_milliseconds() - started, kWaitMilliseconds - 10);
    } else if (reader >= 0) {
      std::string held(8, '\0');
      ssize_t got = offset >= 0 ? ::pread(reader, held.data(), held.size(), 0) : ::read(reader, held.data(), held.size());
      EXPECT_EQ(got < 0 ? std::string() : held.substr(0, static_cast<std::size_t>(got)), row.expected);
    }
    if (descriptor != ends[0] && descriptor != ends[1]) ::close(descriptor);
    for (int end : ends) {
      if (end >= 0) ::close(end);
    }
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
}

}  // namespace
}  // namespace ferrit
