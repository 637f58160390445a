// FERRIT's platform on Linux: an exit list run at the process's ordinary exit, the caller's
// memfd as the shared object and inherited descriptors as handles; the clipboard calls become
// the steps of the one display system chosen at `WinInitialize`.
#pragma once

#include <cstdint>

#include "ferrit/linux/caller_object.h"
#include "ferrit/linux/display.h"
#include "ferrit/linux/owned_process.h"
#include "ferrit/protocol.h"
#include "ferrit/seam/platform.h"
#include "ferrit/text/text_buffer.h"

namespace ferrit {

using protocol::kRunBoundMilliseconds;

// The process's own environment.
const char* process_environment(const char* name);

class LinuxPlatform final : public Platform {
 public:
  // The anchor block and message queue a run sees while a display is up.
  static constexpr HAB kAnchorBlock = 1;
  static constexpr HMQ kMessageQueue = 1;

  // Either display is null when the build has none of that kind; `environment` decides
  // which one is tried and names its server. `process` is what the platform changes of the
  // process it runs in: its standard descriptors and the run's alarm at `WinInitialize`, the
  // alarm around the length word's write.
  //
  // The run passes each call the values that the old platform's calls take (no options, the
  // default queue size, the access and commit flags); this platform has one way to do each, so
  // it reads none of them, and the format information word it gives is never read either.
  LinuxPlatform(Display* wayland, Display* x11, EnvironmentLookup environment, OwnedProcess& process);

  // Each handle that is one of descriptors 0 to 2 is moved above them here, so that nothing
  // written to those can reach it; the later calls use it under its new number.
  APIRET DosQueryMem(ULONG shared_object) override;
  APIRET DosQueryHType(ULONG handle) override;
  APIRET DosExitList(ULONG order_code, ExitRoutine routine) override;
  // Has the process make descriptors 0 to 2 harmless and arm the run's alarm, then chooses
  // the display and connects, once: Wayland when WAYLAND_DISPLAY is set and its compositor can
  // be read from, otherwise X11 when DISPLAY is set; 0 when neither is reached.
  HAB WinInitialize(ULONG options) override;
  // The display's receiver.
  HMQ WinCreateMsgQueue(HAB anchor_block, LONG queue_size) override;
  // Whether the display's clipboard offers text. A Wayland clipboard with no offer at all
  // gives way to X11 where DISPLAY is set, which serves the later calls instead: an X11
  // program that no compositor took to Wayland holds the clipboard there.
  BOOL WinQueryClipbrdFmtInfo(HAB anchor_block, ULONG format, ULONG* format_info) override;
  // Holds the display's offer of text.
  BOOL WinOpenClipbrd(HAB anchor_block) override;
  // Receives the held offer's text straight into the caller's object, piece by piece, as long
  // as it fits there with its NUL; the NUL is written by `copy_text_block`. A Wayland text that
  // has come as far as a compositor's bridge could cut it short is read over X11 instead where
  // DISPLAY is set and an X11 program owns the clipboard there. Until the NUL, what goes into
  // the object is given back as the caller left it: here when no whole text comes, and by
  // `WinCloseClipbrd` when a later step fails.
  ClipboardText WinQueryClipbrdData(HAB anchor_block, ULONG format, ULONG shared_object) override;
  APIRET DosGetSharedMem(ULONG shared_object, ULONG attributes) override;
  APIRET DosSetMem(ULONG shared_object, ULONG length, ULONG flags) override;
  // Ends the text block with its NUL; from here it stays in the object, whether the word goes
  // out or not, and nothing else of ferrit's does.
  APIRET copy_text_block(ULONG shared_object, const unsigned char* text, ULONG length) override;
  // Waits for room in the handle's pipe no longer than one wait and never past the run's bound.
  APIRET DosWrite(ULONG handle, const void* buffer, ULONG length, ULONG* written) override;
  // Release the offer, remove the receiver and disconnect: nonzero when the handle given is
  // the one this platform gave out.
  BOOL WinCloseClipbrd(HAB anchor_block) override;
  BOOL WinDestroyMsgQueue(HMQ message_queue) override;
  BOOL WinTerminate(HAB anchor_block) override;

 private:
  // A caller's handle moved to another descriptor number.
  struct MovedHandle {
    ULONG value;
    int descriptor;
  };
  // What tells two open files apart.
  struct FileIdentity {
    std::uint64_t device;
    std::uint64_t inode;
  };
  static constexpr int kStandardDescriptors = 3;

  Display* display_for(HAB anchor_block) const;
  int descriptor_of(ULONG value) const;
  int take_handle(ULONG value);
  bool prepare_x11();
  void leave_wayland_for_x11();
  static bool x11_program_owns_clipboard(void* context);
  // Gives the caller's object back as the caller left it, where the text has gone into it.
  void give_back_object();

  Display* wayland_;
  Display* x11_;
  EnvironmentLookup environment_;
  OwnedProcess& process_;
  std::int64_t run_deadline_ = 0;  // when the run must have ended, once WinInitialize has set it
  MovedHandle moved_[kStandardDescriptors] = {};
  int moved_count_ = 0;
  FileIdentity shared_object_ = {};
  bool shared_object_known_ = false;
  Display* display_ = nullptr;
  bool initialized_ = false;
  CallerObject object_ = {};
  TextBuffer text_;
  bool text_on_x11_ = false;  // the bridge check found the text better read over X11
  std::uint64_t committed_ = 0;  // bytes from the object's base that DosSetMem committed
};

// The one platform object of the process, with the displays this build has; it lives until
// after the exit list has run.
Platform& linux_platform();

}  // namespace ferrit
