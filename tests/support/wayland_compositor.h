// Private Wayland desktops for tests: the compositors Debian ships (sway without Xwayland and
// with it, KWin, mutter), each headless in a runtime directory of its own, started and stopped
// by the tests themselves. They refuse to run as root, and the Xwayland they start lets in only
// their own user's clients, so a root test runs them, and each client of their X server, as the
// unprivileged user nobody; root clients can still reach the Wayland socket.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files.h"

namespace testsupport {

enum class Desktop { sway, sway_xwayland, kwin, mutter };

// What a desktop gives its clients.
struct DesktopTraits {
  Desktop desktop;
  const char* name;
  bool data_control;  // a data-control protocol, through which a client with no window reads
  bool xwayland;      // an X server for X11 clients, bridged to the Wayland clipboard
  bool keyboard;      // a seat with a keyboard: toolkit windows can set the Wayland clipboard
};

const DesktopTraits& traits_of(Desktop desktop);
// Every desktop, for tests that run on each.
const std::vector<Desktop>& every_desktop();

// Makes the calling process the desktops' user: nobody when the tests run as root, the tests'
// own user otherwise. For a child's setup before it runs a client of a desktop's X server; a
// child that cannot change its user ends at once with status 126.
void become_desktop_user();

class PrivateCompositor {
 public:
  PrivateCompositor() = default;
  PrivateCompositor(const PrivateCompositor&) = delete;
  PrivateCompositor& operator=(const PrivateCompositor&) = delete;
  ~PrivateCompositor() { stop(); }

  // Starts the desktop and waits until its Wayland socket, and its X server where it has one,
  // serve clients; false (with `why()` saying why) when it cannot.
  bool start(Desktop desktop = Desktop::sway);
  // Ends the desktop and everything it started, and removes what it left.
  void stop();
  // The values a client needs, for XDG_RUNTIME_DIR, WAYLAND_DISPLAY, DISPLAY and XAUTHORITY
  // (the last two empty without Xwayland, and XAUTHORITY where the X server asks for no key).
  const std::string& runtime_directory() const { return runtime_directory_; }
  const std::string& display() const { return display_; }
  const std::string& x_display() const { return x_display_; }
  const std::string& x_authority() const { return x_authority_; }
  // All of them as NAME=value entries for a child's environment.
  std::vector<std::string> environment() const;
  // A directory of the desktop's user, removed with the desktop: a HOME or TMPDIR for clients.
  const std::string& home() const { return home_; }
  const std::string& why() const { return why_; }
  // The compositor's own process (sway's, KWin's, or dbus-run-session's around mutter), for
  // tests that pause it.
  int pid() const { return pid_; }
  // `program` (one of the tests' own: a build's binary or a script of the tree) where the
  // desktop's user may run it: a copy beside the desktop when the tests run as root, since the
  // tree may lie in a folder that only root may enter (a fresh clone in a mode-700 folder);
  // empty when it cannot be copied.
  std::string reachable(const std::string& program) const;

 private:
  bool launch(const DesktopTraits& traits);
  bool wait_until_serving(const DesktopTraits& traits);
  bool read_report();
  std::string log_tail() const;
  void remove_leftover_x_sockets();

  int pid_ = -1;
  std::unique_ptr<ScratchDirectory> scratch_;
  std::string runtime_directory_;
  std::string display_;
  std::string x_display_;
  std::string x_authority_;
  std::vector<std::string> x_numbers_;  // each X display the desktop made, as its number
  std::string home_;
  std::string why_;
  mutable std::vector<std::pair<std::string, std::string>> copies_;  // each program and its copy
};

}  // namespace testsupport
