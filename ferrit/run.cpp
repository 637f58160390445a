#include "ferrit/run.h"

#include "ferrit/handoff.h"

namespace ferrit {
namespace {

// The process-wide state the clean-up routine reads; the run is its only writer.
Platform* g_platform = nullptr;
ProcessValues g_values;

constexpr int kArgumentCount = 2;  // the program's name and the handoff argument

}  // namespace

int run_server(Platform& platform, int count, const char* const* vector) {
  g_platform = &platform;
  g_values = ProcessValues{};
  if (count != kArgumentCount) return kFailureStatus;
  HandoffFields fields = read_handoff_argument(vector[1]);
  if (fields.count != kFieldCount) return kFailureStatus;
  // Both handles are checked before anything else is opened, which could take their numbers.
  Handoff handoff = compose(fields);
  if (platform.DosQueryMem(handoff.shared_object) != NO_ERROR) return kFailureStatus;
  if (platform.DosQueryHType(handoff.reply_handle) != NO_ERROR) return kFailureStatus;
  // Registered before the first acquisition, so the failure returns below are covered; the order
  // fills the second byte: 0x9F << 8 is 0x9F00.
  if (platform.DosExitList(EXLST_ADD | (kCleanUpOrder << 8), clean_up) != NO_ERROR) return kFailureStatus;

  g_values.anchor_block = platform.WinInitialize(0);
  if (g_values.anchor_block == 0) return kFailureStatus;
  g_values.message_queue = platform.WinCreateMsgQueue(g_values.anchor_block, 0);
  if (g_values.message_queue == 0) return kFailureStatus;
  ULONG format_info = 0;
  if (platform.WinQueryClipbrdFmtInfo(g_values.anchor_block, CF_TEXT, &format_info) == 0) return kFailureStatus;
  g_values.clipboard_open = platform.WinOpenClipbrd(g_values.anchor_block);
  if (g_values.clipboard_open == 0) return kFailureStatus;

  ClipboardText text = platform.WinQueryClipbrdData(g_values.anchor_block, CF_TEXT, handoff.shared_object);
  // Zero length counts as failure, so hand_over_text is not called with it.
  if (text.length == 0) return kFailureStatus;
  return hand_over_text(platform, handoff, text);
}

void clean_up(ULONG /*termination_code*/) {
  if (g_platform == nullptr) return;
  // The run may have stopped between any two steps: after WinCreateMsgQueue returned 0, only
  // WinTerminate is called before the final DosExitList.
  if (g_values.clipboard_open != 0) g_platform->WinCloseClipbrd(g_values.anchor_block);
  if (g_values.message_queue != 0) g_platform->WinDestroyMsgQueue(g_values.message_queue);
  if (g_values.anchor_block != 0) g_platform->WinTerminate(g_values.anchor_block);
  g_platform->DosExitList(EXLST_EXIT, clean_up);
}

}  // namespace ferrit
