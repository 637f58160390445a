#include "trim.h"

#include <algorithm>

#include "line_ends.h"
#include "messages.h"
#include "output.h"

namespace endsnip {
namespace {

// Bytes read per step of the backward scan: one read covers any ordinary trailing run.
constexpr std::size_t kScanBlock = 64 * 1024;

}  // namespace

std::int64_t count_trailing_run(FileLayer& files, FileHandle file, std::int64_t size, std::int64_t limit) {
  // Off the stack: a run may be started with a stack limit smaller than the block.
  static unsigned char block[kScanBlock];
  std::int64_t run = 0;
  std::int64_t end = size;
  std::int64_t stop = std::max<std::int64_t>(0, size - limit);
  while (end > stop) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(end - stop, kScanBlock));
    std::int64_t start = end - static_cast<std::int64_t>(want);
    if (files.read_at(file, block, want, start) != static_cast<std::int64_t>(want)) break;
    std::size_t counted = count_trailing_line_ends(block, want);
    run += static_cast<std::int64_t>(counted);
    if (counted < want) break;
    end = start;
  }
  return run;
}

int open_for_run(FileLayer& files, const char* name, FileHandle* file, FileState* state, bool* known) {
  *file = files.open_file(name);
  if (*file == kNoFile) return fail(kTrimOpenFailed, name);
  *known = files.query_state(*file, state) == 0;
  if (*known && state->kind == FileKind::directory) {
    files.close_file(*file);
    *file = kNoFile;
    return fail(kTrimOpenFailed, name);
  }
  return 0;
}

std::int64_t measure_trailing_run(FileLayer& files, FileHandle file, const FileState& state, bool known) {
  // A device or a FIFO has no end to measure from and counts as empty, as does a file whose
  // size cannot be read.
  std::int64_t size = known && state.kind == FileKind::regular ? state.size : 0;
  return size > 0 ? count_trailing_run(files, file, size, size) : 0;
}

int cut_trailing_run(FileLayer& files, FileHandle file, std::int64_t run) {
  if (files.hold_for_change(file) != 0) return fail(kTrimReopenFailed);
  FileState looked_at;
  if (files.query_state(file, &looked_at) != 0) return fail(kTrimReopenFailed);
  // Only the line ends still at the end: bytes a writer without a lock appended stay.
  std::int64_t cut = count_trailing_run(files, file, looked_at.size, run);
  if (cut == 0) return 0;
  FileState now;
  if (files.query_state(file, &now) != 0 || !same_file_state(looked_at, now)) return fail(kTrimSizeFailed);
  if (files.set_size(file, looked_at.size - cut) != 0) return fail(kTrimSizeFailed);
  return 1;
}

std::int64_t trimmed_size(FileLayer& files, FileHandle file, const FileState& looked_at, std::int64_t run) {
  return looked_at.size - (run > 0 ? count_trailing_run(files, file, looked_at.size, run) : 0);
}

int cut_to(FileLayer& files, FileHandle file, const FileState& looked_at, std::int64_t trimmed) {
  return trimmed < looked_at.size ? files.set_size(file, trimmed) : 0;
}

int trim_and_close(FileLayer& files, FileHandle file, std::int64_t run) {
  int cut = run > 0 ? cut_trailing_run(files, file, run) : 0;
  if (cut < 0) return cut;
  // Closing is where a file system may report that the cut did not reach the disk.
  if (files.close_file(file) != 0 && cut > 0) return fail(kTrimSizeFailed);
  return 0;
}

}  // namespace endsnip
