// Running a real program from a test: its arguments, status and both output streams.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

// True in a build with AddressSanitizer, whose runtime reserves terabytes of shadow memory and
// keeps what it frees in quarantine: no program of such a build starts under an address-space
// limit, and its resident set says nothing of the program's own.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

struct RunResult {
  int exit_code = -1;    // the exit status, or -1 when the program did not exit normally
  int signal = 0;        // the signal that ended it, if one did
  bool timed_out = false;
  std::string output;    // standard output, byte for byte
  std::string error;     // standard error, byte for byte
  double seconds = 0;    // wall time from start to end
  long peak_kilobytes = 0;  // the largest resident set the program reached
};

struct RunOptions {
  std::function<void()> in_child;  // runs in the child before exec: limits, descriptors, user
  double timeout_seconds = 60;     // after this the child is killed and `timed_out` set
  bool clear_environment = false;  // start with no environment at all
  std::vector<std::string> environment;  // NAME=value entries added (or replacing) for the child
};

// Starts `path` with `arguments` as its whole argument vector (argument 0 included).
RunResult run_program(const std::string& path, const std::vector<std::string>& arguments,
                      const RunOptions& options = {});

// A program left running in the background: its standard streams go to /dev/null, or its
// standard input comes from `input_path` when one is given.
struct BackgroundOptions {
  std::string input_path;
  std::vector<std::string> environment;  // NAME=value entries added for the child
  bool clear_environment = false;        // start with no environment but those entries
  std::function<void()> in_child;        // runs in the child before exec, after its streams are set
};

// Starts the program and gives its pid, or -1.
int start_background(const std::string& path, const std::vector<std::string>& arguments,
                     const BackgroundOptions& options = {});

// Sends `signal_number` to a program started in the background and waits for it to end; a
// program still there after `grace_seconds` is killed.
void stop_background(int pid, int signal_number = 15, double grace_seconds = 5);

// Waits up to `seconds` for a program started in the background to end by itself: true when it
// has, and it is waited for; false while it still runs.
bool ended_within(int pid, double seconds);

// A program run in the background and watched by the test: it may stop itself on the way
// (SIGSTOP), be sent signals, and is waited for at the end with its output collected.
class WatchedProgram {
 public:
  WatchedProgram() = default;
  WatchedProgram(const WatchedProgram&) = delete;
  WatchedProgram& operator=(const WatchedProgram&) = delete;
  // Kills and waits for a program that is still there.
  ~WatchedProgram();

  // Starts `path` with `arguments` (argument 0 included) and `options.in_child`,
  // `options.environment`; false when it cannot be started.
  bool start(const std::string& path, const std::vector<std::string>& arguments, const RunOptions& options = {});
  // Waits until the program has stopped itself; false when it ended or the time ran out.
  bool wait_until_stopped(double timeout_seconds);
  // True once the program has ended (it is not waited for yet).
  bool has_ended();
  void send(int signal_number);
  void resume();
  // Waits for the end, killing the program after `timeout_seconds`, and gives its status and
  // both outputs.
  RunResult finish(double timeout_seconds = 60);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int output_ = -1;
  int error_ = -1;
};

// A descriptor to be put on another number in a child about to start a program.
struct Placement {
  int from;
  int to;
};

// Puts each `from` on its `to`, open across the exec whatever the numbers are now: a dup2 onto
// the number a descriptor has already does nothing and leaves its close-on-exec flag set, and
// one placement's `to` may be another's `from`. So each is first copied to a fresh number above
// every `to`. For a child between fork and exec (no allocation); false when a copy failed.
bool place_descriptors(std::initializer_list<Placement> placements);

// Finds a program on PATH; empty when there is none.
std::string find_program(const std::string& name);

}  // namespace testsupport
