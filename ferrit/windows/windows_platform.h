// FERRIT's platform on Windows: the exit list run at the process's ordinary exit, an inherited
// section handle as the shared object and an inherited pipe handle as the reply handle; the
// clipboard is the system's own, reached through a message-only window.
#pragma once

#include <cstdint>

#include "ferrit/protocol.h"
#include "ferrit/seam/platform.h"
#include "ferrit/text/text_buffer.h"

namespace ferrit {

// The longest a whole run may take from `WinInitialize` on: a process still running then is
// ended with the failure status, whatever it waits for. The same bound as on Linux.
inline constexpr std::uint32_t kWindowsRunBoundMilliseconds = protocol::kRunBoundMilliseconds;

// What the helper thread of the length word's write shares with the run; it outlives a write
// that never returns.
struct PendingWrite {
  void* handle = nullptr;
  const void* buffer = nullptr;
  std::uint32_t length = 0;
  std::uint32_t written = 0;
  std::uint32_t error = 0;  // the system's error code, 0 after a write that succeeded
};

class WindowsPlatform final : public Platform {
 public:
  // The message queue a run sees while its window is up.
  static constexpr HMQ kMessageQueue = 1;

  // The shared object must be a section that a view can be mapped of: its size is the view's.
  APIRET DosQueryMem(ULONG shared_object) override;
  // The reply handle must be open on a file, a pipe or a device, and must not be a section,
  // the shared object's own handle or another one of any section.
  APIRET DosQueryHType(ULONG handle) override;
  APIRET DosExitList(ULONG order_code, ExitRoutine routine) override;
  // Registers the window class that the message queue's window is made of.
  HAB WinInitialize(ULONG options) override;
  // Creates the message-only window that stands for the queue.
  HMQ WinCreateMsgQueue(HAB anchor_block, LONG queue_size) override;
  // True when the clipboard offers Unicode text or, failing that, text in the ANSI code page.
  BOOL WinQueryClipbrdFmtInfo(HAB anchor_block, ULONG format, ULONG* format_info) override;
  // Opens the clipboard, trying again for a bounded time while another program holds it.
  BOOL WinOpenClipbrd(HAB anchor_block) override;
  // The text as UTF-8, up to its first NUL, never more than the section can take.
  ClipboardText WinQueryClipbrdData(HAB anchor_block, ULONG format, ULONG shared_object) override;
  // Maps a view of the caller's section with write access.
  APIRET DosGetSharedMem(ULONG shared_object, ULONG attributes) override;
  // Commits `length` bytes from the view's base, within the section's size.
  APIRET DosSetMem(ULONG shared_object, ULONG length, ULONG flags) override;
  // Copies the text into the view; from here the run's bound waits for the length word.
  APIRET copy_text_block(ULONG shared_object, const unsigned char* text, ULONG length) override;
  // One WriteFile, given up when the reader leaves it blocked for too long.
  APIRET DosWrite(ULONG handle, const void* buffer, ULONG length, ULONG* written) override;
  BOOL WinCloseClipbrd(HAB anchor_block) override;
  BOOL WinDestroyMsgQueue(HMQ message_queue) override;
  BOOL WinTerminate(HAB anchor_block) override;

 private:
  bool receive_unicode_text(std::uint64_t most);
  bool receive_ansi_text(std::uint64_t most);

  HAB anchor_block_ = 0;  // the window class's atom
  void* window_ = nullptr;
  bool initialized_ = false;
  bool open_ = false;
  TextBuffer text_;
  unsigned char* received_ = nullptr;  // the text as converted, before it is copied into the view
  ULONG queried_object_ = 0;  // the shared object DosQueryMem accepted, 0 before
  ULONG mapped_object_ = 0;
  unsigned char* view_ = nullptr;
  std::uint64_t reserved_ = 0;  // the view's size: the section's, in whole pages
  std::uint64_t committed_ = 0;  // bytes from the view's base that DosSetMem committed
  PendingWrite pending_;

  // The write of the length word itself, once the watchdog has let it go out.
  APIRET write_reply(ULONG handle, const void* buffer, ULONG length, ULONG* written);
};

// The one platform object of the process; it lives until after the exit list has run.
Platform& windows_platform();

}  // namespace ferrit
