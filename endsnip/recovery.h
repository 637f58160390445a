// The recovery of a rewrite that an earlier run left unfinished: the record on the file, held
// against the file as it is now, byte for byte where the finish relies on them, before any
// byte moves, and the rest of the rewrite from where the record says.
#pragma once

#include "file.h"
#include "rewrite.h"

namespace endsnip {

enum class Recovery {
  none,      // no record: the run goes on as on any file
  finished,  // the rewrite is finished (or was), the file closed: the run is done
  dropped,   // the record did not hold for the file as it is, nothing of the rewrite had moved:
             // it is gone, and the run goes on as on any file, looking at it again
  failed,    // the message is written, the record left for the next run
};

// Finishes the rewrite an earlier run left unfinished, when the open file carries a record of
// it that holds for this file as `state` shows it.
Recovery finish_interrupted_rewrite(FileLayer& files, const char* name, FileHandle file, const FileState& state,
                                    const RewriteSettings& settings);

}  // namespace endsnip
