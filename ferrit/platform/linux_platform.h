// FERRIT's platform on Linux: an exit list run at the process's ordinary exit, the caller's
// memfd as the shared object and inherited descriptors as handles; the clipboard calls go to
// the one display system chosen at `WinInitialize`.
#pragma once

#include <cstdint>

#include "display.h"
#include "platform.h"
#include "text_buffer.h"

namespace ferrit {

// The longest a whole run may take from `WinInitialize` on: every display wait ends by then.
inline constexpr std::int64_t kRunBoundMilliseconds = 60000;

// Gives an environment variable's value, or null when it is not set.
using EnvironmentLookup = const char* (*)(const char* name);

// The process's own environment.
const char* process_environment(const char* name);

class LinuxPlatform final : public Platform {
 public:
  // The anchor block and message queue a run sees while a display is up.
  static constexpr HAB kAnchorBlock = 1;
  static constexpr HMQ kMessageQueue = 1;

  // Either display is null when the build has none of that kind; `environment` decides
  // which one is tried.
  LinuxPlatform(Display* wayland, Display* x11, EnvironmentLookup environment);

  APIRET DosExitList(ULONG order_code, ExitRoutine routine) override;
  // Chooses the display, once: Wayland when WAYLAND_DISPLAY is set and its compositor can be
  // read from, otherwise X11 when DISPLAY is set; 0 when neither is reached.
  HAB WinInitialize(ULONG options) override;
  HMQ WinCreateMsgQueue(HAB anchor_block, LONG queue_size) override;
  BOOL WinQueryClipbrdFmtInfo(HAB anchor_block, ULONG format, ULONG* format_info) override;
  BOOL WinOpenClipbrd(HAB anchor_block) override;
  const unsigned char* WinQueryClipbrdData(HAB anchor_block, ULONG format, ULONG shared_object) override;
  APIRET DosGetSharedMem(ULONG shared_object, ULONG attributes) override;
  APIRET DosSetMem(ULONG shared_object, ULONG length, ULONG flags) override;
  APIRET copy_text_block(ULONG shared_object, const unsigned char* text, ULONG length) override;
  APIRET DosWrite(ULONG handle, const void* buffer, ULONG length, ULONG* written) override;
  BOOL WinCloseClipbrd(HAB anchor_block) override;
  BOOL WinDestroyMsgQueue(HMQ message_queue) override;
  BOOL WinTerminate(HAB anchor_block) override;


 private:
  Display* display_for(HAB anchor_block) const;

  Display* wayland_;
  Display* x11_;
  EnvironmentLookup environment_;
  Display* display_ = nullptr;
  bool initialized_ = false;
  TextBuffer text_;
  std::uint64_t committed_ = 0;      // bytes from the object's base that DosSetMem committed
  unsigned char* mapped_ = nullptr;  // the object's mapping, where it was committed through one
};

// The one platform object of the process, with the displays this build has; it lives until
// after the exit list has run.
Platform& linux_platform();

}  // namespace ferrit
