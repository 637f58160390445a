// The connection to an X server, made as libxcb makes it but with every step bounded by a
// deadline, and with the server's setup checked whole before anything walks it.
#pragma once

#include <cstdint>
#include <xcb/xcb.h>

#include "ferrit/linux/display.h"

namespace ferrit {

struct X11Connection {
  xcb_connection_t* connection = nullptr;  // null when none was made
  xcb_window_t root = 0;  // the root window of the screen that the display's name chose
};

// Connects to the X server that `name` names, as libxcb finds it, sending the user's
// MIT-MAGIC-COOKIE-1 for it when the authority file has one; the run's alarm guards the
// connection from then on. None when the server does not answer by `deadline` (and within one
// wait), or its setup is not whole or allows shorter requests than the protocol promises.
X11Connection open_x11_connection(const char* name, EnvironmentLookup environment, std::int64_t deadline);

// Closes a connection made above; the alarm guards it no longer.
void close_x11_connection(xcb_connection_t* connection);

}  // namespace ferrit
