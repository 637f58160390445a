// Runs a program while sending it one signal over and over, as a caller or a user might, and
// ends with its status: for ferrit's tests of signals from outside.
//   signal_flood SIGNAL MICROSECONDS PROGRAM [ARGUMENT...]
// The program starts with the signal ignored, which it may change; it is sent the signal every
// MICROSECONDS until it ends. The status is the program's, or 128 plus the signal that ended it.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kUsageStatus = 2;
constexpr int kStartFailedStatus = 127;
constexpr int kSignalledBase = 128;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return kUsageStatus;
  int signal_number = std::atoi(argv[1]);
  useconds_t pause = static_cast<useconds_t>(std::atol(argv[2]));
  // Ignored from before the fork, so that the signal cannot end the program until it sets a
  // handler of its own.
  if (::signal(signal_number, SIG_IGN) == SIG_ERR) return kStartFailedStatus;
  pid_t child = ::fork();
  if (child < 0) return kStartFailedStatus;
  if (child == 0) {
    ::execv(argv[3], argv + 3);
    ::_exit(kStartFailedStatus);
  }
  int status = 0;
  for (;;) {
    // The child cannot be reaped, and its number cannot pass to another process, before this.
    pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) return kStartFailedStatus;
    (void)::kill(child, signal_number);
    (void)::usleep(pause);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kSignalledBase + WTERMSIG(status);
}
