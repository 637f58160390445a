// Running a real program from a test: its arguments, status and both output streams.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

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
  std::function<void()> in_child;        // runs in the child before exec, after its streams are set
};

// Starts the program and gives its pid, or -1.
int start_background(const std::string& path, const std::vector<std::string>& arguments,
                     const BackgroundOptions& options = {});

// Sends `signal_number` to a program started in the background and waits for it to end; a
// program still there after `grace_seconds` is killed.
void stop_background(int pid, int signal_number = 15, double grace_seconds = 5);

// Finds a program on PATH; empty when there is none.
std::string find_program(const std::string& name);

}  // namespace testsupport
