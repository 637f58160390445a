// The narrow layer through which FERRIT reaches the system: the operations its run and its
// clean-up routine call, under their own names and in the order the run calls them.
#pragma once

#include <cstdint>

namespace ferrit {

using ULONG = std::uint32_t;
using LONG = std::int32_t;
using APIRET = ULONG;  // 0 for success, an error code otherwise
using BOOL = ULONG;    // nonzero for true
using HAB = ULONG;     // anchor block: the run's connection to the clipboard's system
using HMQ = ULONG;     // message queue: what the system needs to deliver clipboard data

// The clipboard's text as the platform has received it.
struct ClipboardText {
  // The text and its NUL, to be copied into the shared object; null where the platform has
  // written it into the object already as it arrived.
  const unsigned char* bytes = nullptr;
  ULONG length = 0;  // L: the text's bytes before its first NUL, plus one; 0 when none came
};

// A routine in the exit list, called with the termination code when the process ends.
using ExitRoutine = void (*)(ULONG termination_code);

// Order codes of `DosExitList`: the low byte says what to do, the next byte the invocation order.
inline constexpr ULONG EXLST_ADD = 1;
inline constexpr ULONG EXLST_REMOVE = 2;
inline constexpr ULONG EXLST_EXIT = 3;
// Termination code passed to exit routines for an ordinary end of the process.
inline constexpr ULONG TC_EXIT = 0;

// The clipboard's text format.
inline constexpr ULONG CF_TEXT = 1;

// Attributes and requests of the shared memory calls.
inline constexpr ULONG PAG_READ = 0x1;
inline constexpr ULONG PAG_WRITE = 0x2;
inline constexpr ULONG PAG_COMMIT = 0x10;
inline constexpr ULONG PAG_DEFAULT = 0x400;

// Error codes the Linux layer gives.
inline constexpr APIRET NO_ERROR = 0;
inline constexpr APIRET ERROR_ACCESS_DENIED = 5;
inline constexpr APIRET ERROR_INVALID_HANDLE = 6;
inline constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr APIRET ERROR_WRITE_FAULT = 29;
inline constexpr APIRET ERROR_INVALID_PARAMETER = 87;
inline constexpr APIRET ERROR_BROKEN_PIPE = 109;
inline constexpr APIRET ERROR_INVALID_ADDRESS = 487;

class Platform {
 public:
  virtual ~Platform() = default;

  // Tells whether `shared_object` names a shared object that this process can reach; fails for
  // anything else. The run asks only for this verdict, so the old call's size and attributes
  // are left out.
  virtual APIRET DosQueryMem(ULONG shared_object) = 0;
  // Tells whether an inherited handle can take the length word; fails for a handle that is not
  // open, one that cannot be written, and one that names the same file as the shared object
  // queried before. Again only the verdict: what kind of handle it is matters to nobody.
  virtual APIRET DosQueryHType(ULONG handle) = 0;
  // Adds, removes or marks done a routine of the exit list, which the platform runs once
  // when the process ends, in ascending invocation order.
  virtual APIRET DosExitList(ULONG order_code, ExitRoutine routine) = 0;
  // Connects to the clipboard's system; 0 when it cannot be reached.
  virtual HAB WinInitialize(ULONG options) = 0;
  // Creates what receives clipboard data; 0 on failure.
  virtual HMQ WinCreateMsgQueue(HAB anchor_block, LONG queue_size) = 0;
  // Nonzero when the clipboard holds data in `format`; fills `format_info`.
  virtual BOOL WinQueryClipbrdFmtInfo(HAB anchor_block, ULONG format, ULONG* format_info) = 0;
  // Nonzero when the clipboard is now open for this process.
  virtual BOOL WinOpenClipbrd(HAB anchor_block) = 0;
  // The clipboard's text, readable while the clipboard is open, with its length L found as
  // it passed; a length of 0 when there is none. `shared_object` names the caller's object:
  // its size bounds how much text is worth receiving, so that an owner offering more cannot
  // make the process grow past it, and on Linux the text goes into it as it arrives.
  virtual ClipboardText WinQueryClipbrdData(HAB anchor_block, ULONG format, ULONG shared_object) = 0;
  // Gets access to the caller's shared object with the attributes asked for.
  virtual APIRET DosGetSharedMem(ULONG shared_object, ULONG attributes) = 0;
  // Commits `length` bytes from the object's base, so that the copy that follows cannot run
  // out of room.
  virtual APIRET DosSetMem(ULONG shared_object, ULONG length, ULONG flags) = 0;
  // Copies the text block straight into the committed bytes at the object's base. The old
  // platform did this with a plain store into the shared memory; here it is the platform's own
  // step, so that Linux, whose text is in the object already but for its NUL, ends it here.
  virtual APIRET copy_text_block(ULONG shared_object, const unsigned char* text, ULONG length) = 0;
  // One write request to an inherited handle.
  virtual APIRET DosWrite(ULONG handle, const void* buffer, ULONG length, ULONG* written) = 0;
  virtual BOOL WinCloseClipbrd(HAB anchor_block) = 0;
  virtual BOOL WinDestroyMsgQueue(HMQ message_queue) = 0;
  virtual BOOL WinTerminate(HAB anchor_block) = 0;
};

}  // namespace ferrit
