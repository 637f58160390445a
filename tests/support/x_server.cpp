/*
 * Launches Xvfb as a child process and learns its display number through a pipe. start() forks,
 * tells the child which descriptor to write to, and reads until a whole line has come; pid_ and
 * display_ are set after that, so a failed start leaves both as they were. stop() ends the process
 * that start() recorded.
 */
#include "x_server.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"

namespace testsupport {
namespace {

// Xvfb writes its display number once it is ready; it starts well within this.
constexpr int kStartMilliseconds = 20000;

}  // namespace

bool PrivateXServer::start(const std::vector<std::string>& extra_arguments) {
  std::string xvfb = find_program("Xvfb");
  if (xvfb.empty()) return false;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  // The empty third entry is a slot for the descriptor number, filled in by the child; extra
  // arguments go at the end so that index 2 stays right.
  std::vector<std::string> arguments = {"Xvfb", "-displayfd", "", "-nolisten", "tcp", "-noreset", "-screen", "0",
                                        "320x240x24"};
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  pid_t child = ::fork();
  if (child == 0) {
    // Without close-on-exec, for Xvfb to write to, and above the standard descriptors.
    int descriptor = ::fcntl(ready[1], F_DUPFD, STDERR_FILENO + 1);
    int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (descriptor < 0 ||
        !place_descriptors({{nothing, STDIN_FILENO}, {nothing, STDOUT_FILENO}, {nothing, STDERR_FILENO}})) {
      ::_exit(126);
    }
    arguments[2] = std::to_string(descriptor);
    std::vector<char*> vector;
    for (std::string& argument : arguments) vector.push_back(argument.data());
    vector.push_back(nullptr);
    ::execv(xvfb.c_str(), vector.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  std::string number;
  pollfd watched{ready[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos) {
    int got_ready = ::poll(&watched, 1, kStartMilliseconds);
    if (got_ready < 0 && errno == EINTR) continue;
    char buffer[32];
    ssize_t got = got_ready > 0 ? ::read(ready[0], buffer, sizeof buffer) : 0;
    // A timed-out poll counts as 0 bytes, like the end of the pipe when the child dies early;
    // either way the newline is missing below.
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    stop_background(child, SIGKILL);
    return false;
  }
  pid_ = child;
  // "3\n" becomes ":3".
  display_ = std::string(1, ':').append(number, 0, number.find('\n'));
  return true;
}

void PrivateXServer::stop() {
  stop_background(pid_, SIGTERM);
  pid_ = -1;
}

}  // namespace testsupport
