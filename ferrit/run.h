// One FERRIT process: the run from the handoff argument to the length word, and the clean-up
// routine that the platform's exit list calls when the process ends.
#pragma once

#include "ferrit/seam/platform.h"

namespace ferrit {

// What the run has acquired, for the clean-up routine; all 0 until acquired.
struct ProcessValues {
  HAB anchor_block = 0;
  HMQ message_queue = 0;
  BOOL clipboard_open = 0;
};

// Exit status of a run that failed at some step.
inline constexpr int kFailureStatus = 1;
// Invocation order of the clean-up routine in the exit list, in the order code's second byte.
inline constexpr ULONG kCleanUpOrder = 0x9F;

// Runs the whole request through `platform`, which must outlive the process's exit list;
// 0 after the length word was written, 1 after any failure.
int run_server(Platform& platform, int count, const char* const* vector);

// Releases what the run acquired, in the reverse order, then marks its exit work done.
void clean_up(ULONG termination_code);

}  // namespace ferrit
