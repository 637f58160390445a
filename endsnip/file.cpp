/*
 * Compares two snapshots of a file's state for exact equality.
 */
#include "file.h"

namespace endsnip {

// Differences in `kind` or `steps_per_second` alone go unnoticed.
bool same_file_state(const FileState& before, const FileState& now) {
  return before.volume == now.volume && before.identity == now.identity && before.size == now.size &&
         before.modified == now.modified && before.changed == now.changed;
}

}  // namespace endsnip
