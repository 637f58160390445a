/*
 * Pairs each ending with its message text; `fail` writes that to standard output and supplies the
 * -1 returned here.
 */
#include "outcome.h"

#include "messages.h"
#include "output.h"

namespace endsnip {

int report(Outcome outcome, const char* name) {
  switch (outcome) {
    case Outcome::done: return 0;
    case Outcome::cut_failed: return fail(kTrimSizeFailed);
    // Also reached when the file changed while `measure_content` read it, not just at an open.
    case Outcome::refused: return fail(kPrependOpenFailed, name);
    case Outcome::no_memory: return fail(kPrependNoMemory);
    case Outcome::no_space: return fail(kPrependNoSpace);
    case Outcome::read_failed: return fail(kPrependReadFailed);
    case Outcome::write_failed: return fail(kPrependWriteFailed);
    case Outcome::close_failed: return fail(kPrependCloseFailed);
  }
  // Reached only by a value outside the enumerators, which fails without a message.
  return -1;
}

}  // namespace endsnip
