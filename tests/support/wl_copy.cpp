#include "wl_copy.h"

#include <csignal>

#include "process.h"

namespace testsupport {
namespace {

// `wl-copy --clear` answers within well under a second; a loaded machine gets this long.
constexpr double kClearSeconds = 10;
// The owner removes its folder and ends within this time of losing the clipboard.
constexpr double kCleanUpSeconds = 2;
// An owner that took the clipboard only after a clear is cleared again, this many times in all,
// before it is killed (which leaves its folder behind).
constexpr int kClearTries = 5;

}  // namespace

void stop_wl_copy(int pid, const std::vector<std::string>& environment) {
  if (pid <= 0) return;
  // A wl-copy paused by its test must run again to see that it has lost the clipboard.
  ::kill(pid, SIGCONT);
  std::string wl_copy = find_program("wl-copy");
  RunOptions options;
  options.environment = environment;
  options.timeout_seconds = kClearSeconds;
  for (int tries = 0; tries < kClearTries && !wl_copy.empty(); ++tries) {
    (void)run_program(wl_copy, {"wl-copy", "--clear"}, options);
    if (ended_within(pid, kCleanUpSeconds)) return;
  }
  stop_background(pid, SIGTERM);
}

}  // namespace testsupport
