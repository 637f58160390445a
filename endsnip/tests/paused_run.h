// A -p run of the pausing test build (paused_endsnip.cpp), stopped right before one call of its
// file layer, so that a test can act on the file at exactly that step and then let the run go
// on, signal it or kill it.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace endsnip_testing {

// A run reaches its pause, and any run its end, well within this on a loaded machine.
inline constexpr double kPausedStepSeconds = 60;

struct Pause {
  explicit Pause(std::string call) : before(std::move(call)) {}

  std::string before;                   // the call to stop before, such as "read_at:3" or "write_at:2:torn"
  long long block_length = 0;           // the rewrite's step; 0: the program's own
  std::function<void()> in_child;       // limits, user, as for any run
  std::string binary = ENDSNIP_PAUSED_PATH;
  std::vector<std::string> environment;  // more NAME=value entries
};

class PausedRun {
 public:
  // Starts -p on `file` and waits for the pause: true once the run stopped there, false when
  // it ended first (the pause lies beyond its last call), with its result in `ended()`.
  bool stop_at(const std::string& file, const Pause& pause) {
    testsupport::RunOptions options;
    options.environment = pause.environment;
    options.environment.push_back("ENDSNIP_PAUSE_BEFORE=" + pause.before);
    if (pause.block_length > 0) options.environment.push_back("ENDSNIP_BLOCK_LENGTH=" + std::to_string(pause.block_length));
    options.in_child = pause.in_child;
    EXPECT_TRUE(program_.start(pause.binary, {pause.binary, file, "-p"}, options));
    if (program_.wait_until_stopped(kPausedStepSeconds)) return true;
    ended_ = program_.finish(kPausedStepSeconds);
    return false;
  }
  bool stop_at(const std::string& file, const std::string& before) { return stop_at(file, Pause{before}); }

  void send(int signal_number) { program_.send(signal_number); }
  // Lets the run go on to its end.
  testsupport::RunResult resume_to_end() {
    program_.resume();
    return program_.finish(kPausedStepSeconds);
  }
  // Kills the stopped run, as SIGKILL or a crash would end it there.
  void kill() {
    program_.send(SIGKILL);
    testsupport::RunResult killed = program_.finish(kPausedStepSeconds);
    EXPECT_EQ(killed.signal, SIGKILL);
  }
  bool has_ended() { return program_.has_ended(); }
  const testsupport::RunResult& ended() const { return ended_; }

 private:
  testsupport::WatchedProgram program_;
  testsupport::RunResult ended_;
};

}  // namespace endsnip_testing
