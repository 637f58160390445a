#include "trim.h"

#include <algorithm>
#include <cstdint>

#include "file.h"
#include "line_ends.h"
#include "messages.h"
#include "output.h"

namespace endsnip {
namespace {

// Bytes read per step of the backward scan: one read covers any ordinary trailing run.
constexpr std::size_t kScanBlock = 64 * 1024;

int fail(std::string_view message, std::string_view argument = {}) {
  write_message(message, argument);
  return -1;
}

}  // namespace

std::int64_t count_trailing_run(int descriptor, std::int64_t size, std::int64_t limit) {
  unsigned char block[kScanBlock];
  std::int64_t run = 0;
  std::int64_t end = size;
  std::int64_t stop = std::max<std::int64_t>(0, size - limit);
  while (end > stop) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(end - stop, kScanBlock));
    std::int64_t start = end - static_cast<std::int64_t>(want);
    if (read_at(descriptor, block, want, start) != static_cast<ssize_t>(want)) break;
    std::size_t counted = count_trailing_line_ends(block, want);
    run += static_cast<std::int64_t>(counted);
    if (counted < want) break;
    end = start;
  }
  return run;
}

int trim_file(const char* name) {
  OpenFile file = open_file(name, Access::read);
  if (file.descriptor < 0 || file.kind == Kind::directory) {
    if (file.descriptor >= 0) close_file(file.descriptor);
    return fail(kTrimOpenFailed, name);
  }
  // A device or a FIFO has no end to measure from: it counts as empty.
  std::int64_t size = file.kind == Kind::regular ? query_size(file.descriptor) : 0;
  std::int64_t run = size > 0 ? count_trailing_run(file.descriptor, size, size) : 0;
  close_file(file.descriptor);
  if (run == 0) return 0;

  file = open_file(name, Access::update);
  if (file.descriptor < 0) return fail(kTrimReopenFailed);
  std::int64_t size_now = query_size(file.descriptor);
  if (size_now < 0) return fail(kTrimReopenFailed);
  // The file was open to nobody between the two opens: cut only the line ends still there,
  // so that bytes written meanwhile at the end are never lost.
  std::int64_t cut = count_trailing_run(file.descriptor, size_now, run);
  if (cut == 0) {
    close_file(file.descriptor);
    return 0;
  }
  if (set_size(file.descriptor, size_now - cut) != 0) return fail(kTrimSizeFailed);
  if (close_file(file.descriptor) != 0) return fail(kTrimSizeFailed);
  return 0;
}

}  // namespace endsnip
