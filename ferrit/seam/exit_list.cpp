#include "ferrit/seam/exit_list.h"

#include <algorithm>
#include <cstdlib>

namespace ferrit {
namespace {

// Routines the list holds; FERRIT registers one.
constexpr int kMostExitRoutines = 8;
constexpr ULONG kActionMask = 0xFF;

struct ExitEntry {
  ExitRoutine routine;
  ULONG invocation_order;
  bool done;
};

ExitEntry g_exit_list[kMostExitRoutines];
int g_exit_count = 0;
bool g_exit_list_hooked = false;

ExitEntry* find_exit_entry(ExitRoutine routine) {
  for (int index = 0; index < g_exit_count; ++index) {
    if (g_exit_list[index].routine == routine) return &g_exit_list[index];
  }
  return nullptr;
}

}  // namespace

APIRET exit_list_request(ULONG order_code, ExitRoutine routine) {
  ULONG action = order_code & kActionMask;
  if (routine == nullptr) return ERROR_INVALID_PARAMETER;
  ExitEntry* entry = find_exit_entry(routine);
  if (action == EXLST_ADD) {
    if (entry != nullptr || g_exit_count == kMostExitRoutines) return ERROR_INVALID_PARAMETER;
    if (!g_exit_list_hooked) {
      if (std::atexit(run_exit_list) != 0) return ERROR_NOT_ENOUGH_MEMORY;
      g_exit_list_hooked = true;
    }
    g_exit_list[g_exit_count++] = ExitEntry{routine, (order_code >> 8) & kActionMask, false};
    return NO_ERROR;
  }
  if (entry == nullptr) return ERROR_INVALID_PARAMETER;
  if (action == EXLST_EXIT) {
    entry->done = true;
    return NO_ERROR;
  }
  if (action == EXLST_REMOVE) {
    *entry = g_exit_list[--g_exit_count];
    return NO_ERROR;
  }
  return ERROR_INVALID_PARAMETER;
}

void run_exit_list() {
  std::stable_sort(g_exit_list, g_exit_list + g_exit_count,
                   [](const ExitEntry& a, const ExitEntry& b) { return a.invocation_order < b.invocation_order; });
  for (int index = 0; index < g_exit_count; ++index) {
    if (!g_exit_list[index].done) g_exit_list[index].routine(TC_EXIT);
  }
  g_exit_count = 0;
}

}  // namespace ferrit
