// The exit list on Linux: routines that run once from the process's ordinary exit, after
// `main` has returned, in ascending invocation order.
#pragma once

#include "ferrit/seam/platform.h"

namespace ferrit {

// Carries out one `DosExitList` request: `EXLST_ADD` with the invocation order in the order
// code's second byte, `EXLST_REMOVE`, or `EXLST_EXIT` from a running routine.
APIRET exit_list_request(ULONG order_code, ExitRoutine routine);

// Runs every routine not yet done, then empties the list; the ordinary exit calls it.
void run_exit_list();

}  // namespace ferrit
