#include "run.h"

#include "prepend.h"
#include "trim.h"

namespace endsnip {

int run_on_file(FileLayer& files, const char* name, bool prepend) {
  FileHandle held = kNoFile;
  int status = trim_file(files, name, prepend ? &held : nullptr);
  if (status < 0 || !prepend) return status;
  return prepend_line_end(files, name, held);
}

}  // namespace endsnip
