// A private X server for tests: Xvfb on a display number of its own choosing, started and
// stopped by the tests themselves.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class PrivateXServer {
 public:
  // Starts Xvfb, with `extra_arguments` after its own, and waits until it takes connections;
  // false when it cannot.
  bool start(const std::vector<std::string>& extra_arguments = {});
  void stop();
  // The display name for DISPLAY, such as ":3".
  const std::string& display() const { return display_; }
  // The server's process, for tests that pause it.
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string display_;
};

}  // namespace testsupport
