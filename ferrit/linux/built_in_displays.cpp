// The process's Linux platform, given the displays this build has and the program's own
// process.
#include "ferrit/linux/displays.h"
#include "ferrit/linux/linux_platform.h"
#include "ferrit/linux/owned_process.h"

namespace ferrit {

Platform& linux_platform() {
#ifdef FERRIT_HAVE_WAYLAND
  Display* wayland = wayland_display();
#else
  Display* wayland = nullptr;
#endif
#ifdef FERRIT_HAVE_X11
  Display* x11 = x11_display();
#else
  Display* x11 = nullptr;
#endif
  static LinuxPlatform platform(wayland, x11, process_environment, program_process());
  return platform;
}

}  // namespace ferrit
