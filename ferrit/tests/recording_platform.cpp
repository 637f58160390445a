/*
 * Stands in for the real platform by passing each operation through record, which logs the call
 * and says whether it should succeed. A refused call returns its error value and leaves its
 * outputs alone. The successful ones share a little state: DosSetMem sets how much copy_text_block
 * may write, and DosWrite notes whether the clipboard is open at that moment. Exit routines added
 * during a run wait until end_process calls them.
 */
#include "ferrit/tests/recording_platform.h"

#include <cstring>

namespace ferrit {
namespace {

constexpr ULONG kFormatInfo = 0x0200;  // what a text format's information word holds
constexpr APIRET kRefused = ERROR_ACCESS_DENIED;

}  // namespace

// The call is logged before the failure is looked up, so a refused call still shows up in calls().
bool RecordingPlatform::record(const std::string& name, std::vector<std::uint64_t> values) {
  calls_.push_back(RecordedCall{name, std::move(values)});
  return failing_.count(name) == 0;
}

std::vector<std::string> RecordingPlatform::call_names() const {
  std::vector<std::string> names;
  for (const RecordedCall& call : calls_) names.push_back(call.name);
  return names;
}

void RecordingPlatform::end_process() {
  // Iterates over a copy, because a routine may itself call DosExitList, and growing the list
  // would invalidate the iterators.
  std::vector<ExitRoutine> routines = exit_list_;
  for (ExitRoutine routine : routines) routine(TC_EXIT);
}

APIRET RecordingPlatform::DosQueryMem(ULONG shared_object) {
  return record("DosQueryMem", {shared_object}) ? NO_ERROR : ERROR_INVALID_ADDRESS;
}

APIRET RecordingPlatform::DosQueryHType(ULONG handle) {
  return record("DosQueryHType", {handle}) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

APIRET RecordingPlatform::DosExitList(ULONG order_code, ExitRoutine routine) {
  if (!record("DosExitList", {order_code})) return kRefused;
  // Only the low byte selects the command: 0x9F01 gives 0x01, an add. Other commands, EXLST_EXIT
  // included, are just recorded and return to the routine.
  if ((order_code & 0xFF) == EXLST_ADD) exit_list_.push_back(routine);
  return NO_ERROR;
}

HAB RecordingPlatform::WinInitialize(ULONG options) {
  return record("WinInitialize", {options}) ? kAnchorBlock : 0;
}

HMQ RecordingPlatform::WinCreateMsgQueue(HAB anchor_block, LONG queue_size) {
  return record("WinCreateMsgQueue", {anchor_block, static_cast<std::uint64_t>(queue_size)}) ? kMessageQueue : 0;
}

BOOL RecordingPlatform::WinQueryClipbrdFmtInfo(HAB anchor_block, ULONG format, ULONG* format_info) {
  // The incoming value of *format_info is recorded, so the caller must set it before the call.
  if (!record("WinQueryClipbrdFmtInfo", {anchor_block, format, *format_info})) return 0;
  *format_info = kFormatInfo;
  return 1;
}

BOOL RecordingPlatform::WinOpenClipbrd(HAB anchor_block) {
  if (!record("WinOpenClipbrd", {anchor_block})) return 0;
  open_ = true;
  return 1;
}

ClipboardText RecordingPlatform::WinQueryClipbrdData(HAB anchor_block, ULONG format, ULONG shared_object) {
  if (!record("WinQueryClipbrdData", {anchor_block, format, shared_object})) return {};
  // Text ends at its first NUL: "ab\0cd" gives length 3, the NUL counted. The pointer reaches into
  // text_ and holds only until that string changes.
  return ClipboardText{reinterpret_cast<const unsigned char*>(text_.c_str()),
                       static_cast<ULONG>(std::strlen(text_.c_str()) + 1)};
}

APIRET RecordingPlatform::DosGetSharedMem(ULONG shared_object, ULONG attributes) {
  return record("DosGetSharedMem", {shared_object, attributes}) ? NO_ERROR : kRefused;
}

APIRET RecordingPlatform::DosSetMem(ULONG shared_object, ULONG length, ULONG flags) {
  if (!record("DosSetMem", {shared_object, length, flags})) return kRefused;
  // Replaces the earlier commit and does not add to it.
  committed_ = length;
  return NO_ERROR;
}

APIRET RecordingPlatform::copy_text_block(ULONG shared_object, const unsigned char* text, ULONG length) {
  if (!record("copy_text_block", {shared_object, length})) return kRefused;
  // Only committed bytes can be written, as in the caller's object.
  if (length > committed_) return ERROR_INVALID_ADDRESS;
  shared_object_.assign(text, text + length);
  return NO_ERROR;
}

APIRET RecordingPlatform::DosWrite(ULONG handle, const void* buffer, ULONG length, ULONG* written) {
  if (!record("DosWrite", {handle, length})) return ERROR_BROKEN_PIPE;
  const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
  reply_.assign(bytes, bytes + length);
  open_at_reply_ = open_;
  *written = length;
  return NO_ERROR;
}

BOOL RecordingPlatform::WinCloseClipbrd(HAB anchor_block) {
  // Cleared even when the call is told to fail.
  open_ = false;
  return record("WinCloseClipbrd", {anchor_block}) ? 1 : 0;
}

BOOL RecordingPlatform::WinDestroyMsgQueue(HMQ message_queue) {
  return record("WinDestroyMsgQueue", {message_queue}) ? 1 : 0;
}

BOOL RecordingPlatform::WinTerminate(HAB anchor_block) {
  return record("WinTerminate", {anchor_block}) ? 1 : 0;
}

}  // namespace ferrit
