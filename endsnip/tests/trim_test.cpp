/*
 * Runs count_trailing_run on real files, each written anew and opened read-only, with sizes and
 * limits that also stand for a file changed since it was measured.
 */
#include "trim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "file_linux.h"
#include "files.h"

namespace endsnip {
namespace {

TEST(CountTrailingRun, CountsOnlyLineEndsThatAreStillAtTheEnd) {
  struct RunCase {
    std::string name;
    std::string content;
    std::int64_t limit;
    std::int64_t expected;
  };
  // Longer than the scan's block of 65536 bytes. With limit 70001 the first read counts 65536 and
  // the second, of 4465 bytes, counts 4464 and stops at the "a"; with limit 65537 the second read
  // is a single byte.
  const std::string long_run(70000, '\n');
  const RunCase cases[] = {
      {"the run as measured", "abc\r\n", 2, 2},
      {"text appended since", "abc\r\nxyz", 2, 0},
      {"one line end appended since", "abc\r\n\n", 2, 2},
      {"part of the run cut since", "abc\r", 2, 1},
      {"limit beyond the file", "\n\r\n", 10, 3},
      {"no limit left", "abc\n", 0, 0},
      {"empty file", "", 5, 0},
      {"a run across scan blocks", "a" + long_run, 70001, 70000},
      {"a run cut at its limit", "a" + long_run, 65537, 65537},
  };
  testsupport::ScratchDirectory scratch;
  LinuxFileLayer files;
  for (const RunCase& row : cases) {
    SCOPED_TRACE(row.name);
    testsupport::write_file(scratch.file("file"), row.content);
    int descriptor = ::open(scratch.file("file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(count_trailing_run(files, descriptor, static_cast<std::int64_t>(row.content.size()), row.limit), row.expected);
    ::close(descriptor);
  }
}

}  // namespace
}  // namespace endsnip
