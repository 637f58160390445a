// ferrit against the clipboard owners of desktop programs over X11, GTK 3 and Qt 5 under the
// test's Xvfb: their text whole at every size, and each left serving the next reader after a
// run that could not take its text.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "files.h"
#include "harness.h"
#include "process.h"
#include "shared_objects.h"

namespace {

using namespace ferrittest;

// The Debian packages of the toolkits' bindings are built for this python, not for another that
// may come first on PATH.
constexpr const char* kSystemPython = "/usr/bin/python3";
// Past the largest request Xvfb takes, so that the toolkits send it by INCR.
constexpr std::size_t kIncrBytes = 20'000'000;
// Room for the short text but not for the long one, and none at all.
constexpr std::size_t kSmallRoom = 1 << 10;

// A toolkit owner's own places, so that it writes nothing outside the test's scratch folder.
std::vector<std::string> toolkit_environment(const testsupport::ScratchDirectory& scratch) {
  std::string runtime = scratch.file("runtime");
  ::mkdir(runtime.c_str(), 0700);
  return joined(x11_only(), {"HOME=" + scratch.path(), "XDG_RUNTIME_DIR=" + runtime,
                             "XDG_CACHE_HOME=" + scratch.file("cache"), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                             "QT_QPA_PLATFORM=xcb"});
}

// True when the toolkit's python bindings load here.
bool toolkit_loads(const std::string& toolkit) {
  RunOptions options;
  options.timeout_seconds = kBoundSeconds;
  return testsupport::run_program(kSystemPython, {kSystemPython, TOOLKIT_OWNER_PATH, toolkit}, options).exit_code == 0;
}

RunResult xclip_read(const std::vector<std::string>& environment) {
  RunOptions options;
  options.environment = environment;
  options.timeout_seconds = kBoundSeconds;
  return testsupport::run_program(testsupport::find_program("xclip"), {"xclip", "-selection", "clipboard", "-o"},
                                  options);
}

TEST(FerritX11Toolkits, ReadsGtkAndQtOwnersWholeAndLeavesThemServing) {
  std::string missing = x11_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  struct TextCase {
    std::string name;
    std::string text;
  };
  const TextCase texts[] = {
      {"a line of UTF-8 with CR LF", "desktop text \xC3\xA9\r\nand more"},
      {"a text sent by INCR", sample_text(kIncrBytes)},
  };
  std::vector<std::string> skipped;
  for (const std::string toolkit : {"gtk", "qt"}) {
    SCOPED_TRACE(toolkit);
    if (!toolkit_loads(toolkit)) {
      skipped.push_back(toolkit);
      continue;
    }
    for (const TextCase& row : texts) {
      SCOPED_TRACE(row.name);
      testsupport::ScratchDirectory scratch;
      testsupport::write_file(scratch.file("text"), row.text);
      std::vector<std::string> environment = toolkit_environment(scratch);
      Owner owner(kX11, {kSystemPython, TOOLKIT_OWNER_PATH, toolkit, scratch.file("text")}, environment);
      RunResult whole = run_caller(environment);
      EXPECT_EQ(whole.exit_code, 0) << whole.error;
      EXPECT_EQ(whole.output.size(), row.text.size());
      EXPECT_TRUE(whole.output == row.text);
      // A text too large for a caller's reused object, and no room at all: the owner serves the
      // next reader, and the object is given back as the caller left it.
      Descriptor object(caller_object(ObjectKind::filled, kSmallRoom));
      ASSERT_GE(object.get(), 0);
      ObjectSnapshot before = snapshot_of(object.get());
      DirectOptions too_large;
      too_large.environment = environment;
      too_large.object = object.get();
      DirectRun small = run_directly(too_large);
      if (row.text.size() < kSmallRoom) {
        EXPECT_EQ(small.result.exit_code, 0);
        expect_block_then_as_left(object.get(), row.text + std::string(1, '\0'), before);
      } else {
        EXPECT_EQ(small.result.exit_code, 1);
        EXPECT_EQ(small.word, "");
        expect_as_left(object.get(), before, true);
      }
      DirectOptions no_room;
      no_room.environment = environment;
      no_room.room = 0;
      expect_clean_failure(run_directly(no_room));
      ASSERT_TRUE(owner.running()) << toolkit << " died of a run that failed";
      RunResult again = run_caller(environment);
      EXPECT_EQ(again.exit_code, 0) << again.error;
      EXPECT_TRUE(again.output == row.text);
      RunResult xclip = xclip_read(environment);
      EXPECT_EQ(xclip.exit_code, 0);
      EXPECT_TRUE(xclip.output == row.text) << "xclip reads it otherwise";
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "python3-gi with GTK 3, or python3-pyqt5, is missing: " << skipped.front();
}

}  // namespace
