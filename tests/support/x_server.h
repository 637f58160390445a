// A private X server for tests: Xvfb on a display number of its own choosing, started and
// stopped by the tests themselves.
#pragma once

#include <string>

namespace testsupport {

class PrivateXServer {
 public:
  // Starts Xvfb and waits until it takes connections; false when it cannot.
  bool start();
  void stop();
  // The display name for DISPLAY, such as ":3".
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

}  // namespace testsupport
