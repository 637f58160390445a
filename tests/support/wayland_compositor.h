// A private Wayland compositor for tests: a headless sway in a runtime directory of its own,
// started and stopped by the tests themselves. sway refuses to run as root, so a root test
// starts it as the unprivileged user nobody; root clients can still reach its socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "files.h"

namespace testsupport {

class PrivateCompositor {
 public:
  // Starts sway and waits until it serves clients; false (with `why()` saying why) when it
  // cannot.
  bool start();
  void stop();
  // The values a client needs, for XDG_RUNTIME_DIR and WAYLAND_DISPLAY.
  const std::string& runtime_directory() const { return runtime_directory_; }
  const std::string& display() const { return display_; }
  // Both as NAME=value entries for a child's environment.
  std::vector<std::string> environment() const;
  const std::string& why() const { return why_; }
  // sway's own process, for tests that pause it.
  int pid() const { return pid_; }

 private:
  bool serves();

  int pid_ = -1;
  std::unique_ptr<ScratchDirectory> scratch_;
  std::string runtime_directory_;
  std::string display_;
  std::string why_;
};

}  // namespace testsupport
