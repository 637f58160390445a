/*
 * Runs programs through fork and execve in three ways: to completion with output read from pipes,
 * in the background by pid alone, or watched through an object that keeps the output in memory
 * files. Each way builds its argument and environment arrays before the fork, so that the child
 * has only to place descriptors, run the caller's hook and exec. An exit status can be collected
 * once: ended_within, stop_background and finish take it, while has_ended and wait_until_stopped
 * look without taking it.
 */
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {
namespace {

std::vector<std::string> child_environment(const RunOptions& options) {
  std::vector<std::string> entries;
  if (!options.clear_environment) {
    for (char** at = environ; *at != nullptr; ++at) entries.emplace_back(*at);
  }
  for (const std::string& added : options.environment) {
    // The name keeps its '=', so adding PATH=/x drops PATH=/bin but leaves PATHS=1 alone. Of two
    // additions with one name the later wins.
    std::string name = added.substr(0, added.find('=') + 1);
    std::erase_if(entries, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    entries.push_back(added);
  }
  return entries;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the exec. execve
// finds the end of the array by the closing null.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// The status of a child that could not put its descriptors in place, so never started.
constexpr int kNotPlacedStatus = 126;
// Placements a child makes at once, at most.
constexpr std::size_t kMostPlacements = 8;

}  // namespace

bool place_descriptors(std::initializer_list<Placement> placements) {
  if (placements.size() > kMostPlacements) return false;
  // For targets 1 and 2 this becomes 3, so each copy gets number 3 or higher and no dup2 below can
  // overwrite a copy that still waits to be placed.
  int above = 0;
  for (const Placement& placement : placements) above = std::max(above, placement.to + 1);
  int fresh[kMostPlacements];
  std::size_t count = 0;
  for (const Placement& placement : placements) {
    // A negative `from`, as a failed open gives, fails here, before any target number has been
    // touched.
    fresh[count] = ::fcntl(placement.from, F_DUPFD_CLOEXEC, above);
    if (fresh[count] < 0) return false;
    ++count;
  }
  // One failed dup2 does not end the loop, so the remaining copies are still closed.
  bool placed = true;
  std::size_t index = 0;
  for (const Placement& placement : placements) {
    // From a fresh number, so the copy is a new descriptor, open across the exec.
    if (::dup2(fresh[index], placement.to) < 0) placed = false;
    (void)::close(fresh[index]);
    ++index;
  }
  return placed;
}

RunResult run_program(const std::string& path, const std::vector<std::string>& arguments,
                      const RunOptions& options) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec drops the pipes' original numbers at the exec, leaving the program only its
  // standard output and error. When a pipe cannot be made the result keeps its defaults, with
  // exit_code -1.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  std::vector<std::string> argument_copy = arguments;
  std::vector<std::string> environment = child_environment(options);
  std::vector<char*> argv = pointers(argument_copy);
  std::vector<char*> envp = pointers(environment);
  auto started = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    if (!place_descriptors({{out_pipe[1], STDOUT_FILENO}, {err_pipe[1], STDERR_FILENO}})) ::_exit(kNotPlacedStatus);
    ::signal(SIGPIPE, SIG_DFL);
    // The hook runs with the streams already in place, so what it writes to them is captured too.
    if (options.in_child) options.in_child();
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends have to be closed by now: while one stayed open, read would never
  // report the end of its stream.
  pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.error};
  int open_streams = 2;
  auto deadline = started + std::chrono::duration<double>(options.timeout_seconds);
  // Runs until both streams have ended, not until the child exits, so a descendant that still
  // holds one keeps the loop going up to the deadline.
  while (open_streams > 0) {
    // Worked out anew each turn, since a poll may return early. The cast rounds down, so 0.9 ms
    // left counts as time run out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(child, SIGKILL);
      break;
    }
    int ready = ::poll(streams, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without POLLIN also leads to a read, which then gives 0 and closes the stream.
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[65536];
      ssize_t got = ::read(streams[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(streams[i].fd);
        // poll ignores an entry with a negative descriptor, so the other stream can be waited for
        // alone.
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  // A timeout or a failed poll leaves the loop with streams still open.
  for (pollfd& stream : streams) {
    if (stream.fd >= 0) ::close(stream.fd);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 gives this one child's resource usage along with its status; Linux counts ru_maxrss in
  // kilobytes.
  while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peak_kilobytes = usage.ru_maxrss;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A child killed at the deadline has no exit status: exit_code stays -1 and signal becomes 9.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

int start_background(const std::string& path, const std::vector<std::string>& arguments,
                     const BackgroundOptions& options) {
  RunOptions run_options;
  run_options.environment = options.environment;
  run_options.clear_environment = options.clear_environment;
  std::vector<std::string> argument_copy = arguments;
  std::vector<std::string> environment = child_environment(run_options);
  std::vector<char*> argv = pointers(argument_copy);
  std::vector<char*> envp = pointers(environment);
  pid_t child = ::fork();
  if (child == 0) {
    int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // An input path that cannot be opened gives -1, which place_descriptors refuses, so the child
    // ends with status 126 before the exec.
    int input = options.input_path.empty() ? nothing : ::open(options.input_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!place_descriptors({{input, STDIN_FILENO}, {nothing, STDOUT_FILENO}, {nothing, STDERR_FILENO}})) {
      ::_exit(kNotPlacedStatus);
    }
    ::signal(SIGPIPE, SIG_DFL);
    if (options.in_child) options.in_child();
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return child;
}

void stop_background(int pid, int signal_number, double grace_seconds) {
  // kill takes 0 and negative numbers as process groups or as every process it may signal, so a
  // failed start's -1 must not get that far.
  if (pid <= 0) return;
  ::kill(pid, signal_number);
  // True means the child has been waited for and its pid may be reused, so SIGKILL is sent only in
  // the other case.
  if (!ended_within(pid, grace_seconds)) {
    int status = 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

bool ended_within(int pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  // Only 0 means still running. An error ends the loop as well, so a pid that was already waited
  // for counts as ended.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(2000);
  }
  return true;
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string directories = path == nullptr ? "/usr/bin:/bin" : path;
  std::size_t from = 0;
  // For "/a:/b", of size 5, the parts start at 0 and 3; then `from` becomes 6 and the loop ends.
  // The first executable match wins.
  while (from <= directories.size()) {
    std::size_t to = directories.find(':', from);
    if (to == std::string::npos) to = directories.size();
    std::string candidate = directories.substr(from, to - from) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return {};
}

}  // namespace testsupport

namespace testsupport {
namespace {

// How often a watched program is looked at while the test waits for it.
constexpr useconds_t kWatchIntervalMicroseconds = 1000;

// Reads by explicit offset because the program's duplicated descriptor shares its file offset with
// this one, which its writes leave past the data.
std::string read_whole(int descriptor) {
  std::string bytes;
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    ssize_t got = ::pread(descriptor, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  return bytes;
}

}  // namespace

WatchedProgram::~WatchedProgram() {
  // finish sets pid_ to -1, so a program already collected is not signalled again.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (output_ >= 0) ::close(output_);
  if (error_ >= 0) ::close(error_);
}

bool WatchedProgram::start(const std::string& path, const std::vector<std::string>& arguments,
                           const RunOptions& options) {
  // Memory files take output without a reader, so the program cannot block on a full pipe while
  // the test leaves it stopped or unread.
  output_ = ::memfd_create("watched-output", MFD_CLOEXEC);
  error_ = ::memfd_create("watched-error", MFD_CLOEXEC);
  if (output_ < 0 || error_ < 0) return false;
  std::vector<std::string> argument_copy = arguments;
  std::vector<std::string> environment = child_environment(options);
  std::vector<char*> argv = pointers(argument_copy);
  std::vector<char*> envp = pointers(environment);
  pid_ = ::fork();
  if (pid_ == 0) {
    int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!place_descriptors({{nothing, STDIN_FILENO}, {output_, STDOUT_FILENO}, {error_, STDERR_FILENO}})) {
      ::_exit(kNotPlacedStatus);
    }
    ::signal(SIGPIPE, SIG_DFL);
    if (options.in_child) options.in_child();
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid_ > 0;
}

bool WatchedProgram::wait_until_stopped(double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info {};
    // WNOWAIT leaves the report in place: a stop for resume to consume, an exit for finish to
    // collect.
    int result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) return false;
    // `info` starts zeroed, so si_pid matches only when there is a report. An exit matches too and
    // gives false without waiting out the time.
    if (info.si_pid == pid_) return info.si_code == CLD_STOPPED;
    ::usleep(kWatchIntervalMicroseconds);
  }
  return false;
}

bool WatchedProgram::has_ended() {
  siginfo_t info {};
  int result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  // An interrupted call counts as not ended yet; any other failure, such as having no such child,
  // counts as ended.
  return result < 0 ? errno != EINTR : info.si_pid == pid_;
}

void WatchedProgram::send(int signal_number) { ::kill(pid_, signal_number); }

void WatchedProgram::resume() {
  // Consumes the stop report, so that the next wait sees what happens after it.
  siginfo_t info {};
  ::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG);
  ::kill(pid_, SIGCONT);
}

RunResult WatchedProgram::finish(double timeout_seconds) {
  RunResult result;
  auto started = std::chrono::steady_clock::now();
  auto deadline = started + std::chrono::duration<double>(timeout_seconds);
  int status = 0;
  for (;;) {
    pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) break;
    if (ended < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(kWatchIntervalMicroseconds);
  }
  // The pid has been given up, so the destructor must not signal or wait for it.
  pid_ = -1;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.output = read_whole(output_);
  result.error = read_whole(error_);
  return result;
}

}  // namespace testsupport
