/*
 * Takes one file through open, resume, measure and then trim or prepend, where each step passes on
 * the same open handle and the last one closes it.
 */
#include "run.h"

#include "prepend.h"
#include "trim.h"

namespace endsnip {

int run_on_file(FileLayer& files, const char* name, bool prepend, std::size_t block_length) {
  FileHandle file = kNoFile;
  FileState state;
  bool known = false;
  if (open_for_run(files, name, &file, &state, &known) != 0) return -1;
  int finished = known ? finish_interrupted_rewrite(files, name, file, state) : 0;
  // A finished rewrite (1) becomes status 0.
  if (finished != 0) return finished > 0 ? 0 : -1;
  std::int64_t run = measure_trailing_run(files, file, state, known);
  if (!prepend) return trim_and_close(files, file, run);
  return trim_and_prepend(files, name, file, run, block_length);
}

}  // namespace endsnip
