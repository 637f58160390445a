// FERRIT's platform on Linux: an exit list run at the process's ordinary exit, the caller's
// memfd as the shared object, inherited descriptors as handles, and the X11 CLIPBOARD
// selection as the clipboard.
#pragma once

#include "platform.h"

namespace ferrit {

// The one platform object of the process; it lives until after the exit list has run.
Platform& linux_x11_platform();

}  // namespace ferrit
