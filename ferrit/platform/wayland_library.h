// libwayland-client, loaded when the Wayland display is first tried rather than at start.
#pragma once

namespace ferrit {

// Loads the library and finds every call of it that ferrit makes; false when it is not
// installed or lacks one of them. Until it has succeeded no libwayland call may be made.
bool load_wayland_library();

}  // namespace ferrit
