// wl-copy as a test's owner of the Wayland clipboard. It keeps its copy of the text in a folder
// of its own in /tmp, whatever TMPDIR says, and removes it only when it loses the clipboard: a
// wl-copy stopped by a signal leaves the text there.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Makes the wl-copy `pid` (a program started in the background), which serves the compositor
// that `environment` names, let go of the clipboard, so that it removes its folder and ends,
// and waits for its end; one that does not end in time is stopped with a signal.
void stop_wl_copy(int pid, const std::vector<std::string>& environment);

}  // namespace testsupport
