// The display systems this build has, each the one object of its kind in the process. A
// display is built in when its development files were found, which defines its FERRIT_HAVE_*.
#pragma once

#include "ferrit/linux/display.h"

namespace ferrit {

#ifdef FERRIT_HAVE_WAYLAND
// The Wayland clipboard, through the compositor's data-control protocol.
Display* wayland_display();
#endif

#ifdef FERRIT_HAVE_X11
// The X11 CLIPBOARD selection, through xcb.
Display* x11_display();
#endif

}  // namespace ferrit
