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

}  // namespace testsupport
