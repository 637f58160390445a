/*
 * Drives run_server against a RecordingPlatform and compares the recorded calls, the shared object
 * and the reply with exact expectations. A run only registers its clean-up; the clean-up calls
 * appear once end_process runs the exit list, so a test must call that after the run and before it
 * compares the whole list. One handoff argument serves every run that is meant to get past
 * argument checking.
 */
#include "ferrit/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferrit/tests/recording_platform.h"

namespace ferrit {
namespace {

using Names = std::vector<std::string>;

// The handoff argument used throughout: shared object 18 * 65536 + 0, reply handle 12.
constexpr const char* kArgument = "0;18;12;0";
constexpr ULONG kSharedObject = 18u * 65536;
constexpr ULONG kReplyHandle = 12;

// The failure table takes prefixes of this list by count, so a call added or moved here shifts the
// counts in its rows.
const Names kRunCalls = {"DosQueryMem",     "DosQueryHType",   "DosExitList",
                         "WinInitialize",   "WinCreateMsgQueue",
                         "WinQueryClipbrdFmtInfo", "WinOpenClipbrd", "WinQueryClipbrdData",
                         "DosGetSharedMem", "DosSetMem",       "copy_text_block", "DosWrite"};
// The closing DosExitList is the exit routine reporting that it is done (EXLST_EXIT), not a second
// registration.
const Names kFullCleanUp = {"WinCloseClipbrd", "WinDestroyMsgQueue", "WinTerminate", "DosExitList"};

// The count comes from the vector's size and no null pointer follows the last argument. An empty
// vector gives a count of 0, and data() may then be null.
int run_with(RecordingPlatform& platform, const std::vector<const char*>& arguments) {
  return run_server(platform, static_cast<int>(arguments.size()), arguments.data());
}

// Takes the first list by value, so the shared constants stay unchanged.
Names concatenated(Names first, const Names& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The exact list is the run's contract with every platform: the order of the calls (the
// handles checked before anything connects, the word written while the clipboard is open, the
// clean-up in the reverse order) and the values each is passed (the order code 0x9F01, the
// commit of L bytes with 0x410, the one 4-byte write). Each platform relies on that order.
TEST(RunServer, CallsEveryOperationInOrderWithItsValues) {
  RecordingPlatform platform;
  platform.set_text("abc");
  ASSERT_EQ(run_with(platform, {"ferrit", kArgument}), 0);
  EXPECT_TRUE(platform.open_at_reply());
  platform.end_process();

  const ULONG hab = RecordingPlatform::kAnchorBlock;
  const std::vector<RecordedCall> expected = {
      {"DosQueryMem", {kSharedObject}},
      {"DosQueryHType", {kReplyHandle}},
      {"DosExitList", {0x9F01}},
      {"WinInitialize", {0}},
      {"WinCreateMsgQueue", {hab, 0}},
      {"WinQueryClipbrdFmtInfo", {hab, CF_TEXT, 0}},
      {"WinOpenClipbrd", {hab}},
      {"WinQueryClipbrdData", {hab, CF_TEXT, kSharedObject}},
      {"DosGetSharedMem", {kSharedObject, 3}},
      {"DosSetMem", {kSharedObject, 4, 0x410}},
      {"copy_text_block", {kSharedObject, 4}},
      {"DosWrite", {kReplyHandle, 4}},
      {"WinCloseClipbrd", {hab}},
      {"WinDestroyMsgQueue", {RecordingPlatform::kMessageQueue}},
      {"WinTerminate", {hab}},
      {"DosExitList", {EXLST_EXIT}},
  };
  // Only numeric arguments are recorded, so pointers are not compared here; the two checks below
  // cover the bytes they led to.
  EXPECT_EQ(platform.calls(), expected);
  EXPECT_EQ(platform.shared_object(), (std::vector<unsigned char>{0x61, 0x62, 0x63, 0x00}));
  // "abc" and its NUL make 4 bytes, sent as a 32-bit word with the low byte first.
  EXPECT_EQ(platform.reply(), (std::vector<unsigned char>{0x04, 0x00, 0x00, 0x00}));
}

// The word is the block's length with the NUL counted, low byte first. Empty text gives 1, and 300
// characters give 301 = 0x012D, sent as 2D 01 00 00, which shows that more than the lowest byte is
// filled in.
TEST(RunServer, HandsOverTextsByteForByte) {
  struct TextCase {
    std::string name;
    std::string text;
    std::vector<unsigned char> block;
    std::vector<unsigned char> word;
  };
  const TextCase cases[] = {
      {"empty", "", {0x00}, {0x01, 0, 0, 0}},
      {"CR LF kept", "a\r\nb", {'a', 0x0D, 0x0A, 'b', 0}, {0x05, 0, 0, 0}},
      {"UTF-8 kept", "\xC3\xA9", {0xC3, 0xA9, 0}, {0x03, 0, 0, 0}},
      {"up to the first NUL", std::string("ab\0cd", 5), {'a', 'b', 0}, {0x03, 0, 0, 0}},
      {"length over one byte", std::string(300, 'x'), {}, {0x2D, 0x01, 0, 0}},
  };
  for (const TextCase& row : cases) {
    SCOPED_TRACE(row.name);
    RecordingPlatform platform;
    platform.set_text(row.text);
    ASSERT_EQ(run_with(platform, {"ferrit", kArgument}), 0);
    // An empty block in a row means "do not compare"; the 300-character row checks the word alone.
    // Empty text still expects a block of one NUL, so it is compared.
    if (!row.block.empty()) {
      EXPECT_EQ(platform.shared_object(), row.block);
    }
    EXPECT_EQ(platform.reply(), row.word);
  }
}

// end_process is called here too: an empty call list afterwards shows that no exit routine had
// been registered either.
TEST(RunServer, RefusesArgumentsBeforeAnyPlatformCall) {
  struct ArgumentCase {
    std::string name;
    std::vector<const char*> arguments;
  };
  const ArgumentCase cases[] = {
      {"no argument", {"ferrit"}},
      {"two arguments", {"ferrit", kArgument, kArgument}},
      {"no argument vector at all", {}},
      {"three fields", {"ferrit", "0;18;12"}},
      {"empty argument", {"ferrit", ""}},
  };
  for (const ArgumentCase& row : cases) {
    SCOPED_TRACE(row.name);
    RecordingPlatform platform;
    EXPECT_EQ(run_with(platform, row.arguments), 1);
    platform.end_process();
    EXPECT_TRUE(platform.calls().empty());
  }
}

// Fails each operation of the run in turn. The failing call is still recorded, so it ends the
// run's part of the list, and the clean-up must undo only the steps that succeeded before it. When
// WinOpenClipbrd fails, for example, the queue and the anchor block are released but
// WinCloseClipbrd must not appear.
TEST(RunServer, EachFailingStepEndsWith1AndReleasesExactlyWhatWasAcquired) {
  struct FailureCase {
    std::string failing;
    Names run;       // the run's calls, the failing one last
    Names clean_up;  // what the exit list then does
  };
  // The count includes the failing call: run_up_to(3) ends with DosExitList. A registration that
  // fails leaves the exit list empty, which is why the first three rows expect no clean-up.
  auto run_up_to = [](std::size_t count) { return Names(kRunCalls.begin(), kRunCalls.begin() + count); };
  const FailureCase cases[] = {
      // A handle that is not usable ends the run before it registers or connects anything.
      {"DosQueryMem", run_up_to(1), {}},
      {"DosQueryHType", run_up_to(2), {}},
      {"DosExitList", run_up_to(3), {}},
      {"WinInitialize", run_up_to(4), {"DosExitList"}},
      {"WinCreateMsgQueue", run_up_to(5), {"WinTerminate", "DosExitList"}},
      {"WinQueryClipbrdFmtInfo", run_up_to(6), {"WinDestroyMsgQueue", "WinTerminate", "DosExitList"}},
      {"WinOpenClipbrd", run_up_to(7), {"WinDestroyMsgQueue", "WinTerminate", "DosExitList"}},
      {"WinQueryClipbrdData", run_up_to(8), kFullCleanUp},
      {"DosGetSharedMem", run_up_to(9), kFullCleanUp},
      {"DosSetMem", run_up_to(10), kFullCleanUp},
      {"copy_text_block", run_up_to(11), kFullCleanUp},
      {"DosWrite", run_up_to(12), kFullCleanUp},
  };
  for (const FailureCase& row : cases) {
    SCOPED_TRACE(row.failing);
    RecordingPlatform platform;
    platform.set_text("abc");
    platform.fail(row.failing);
    EXPECT_EQ(run_with(platform, {"ferrit", kArgument}), 1);
    platform.end_process();
    EXPECT_EQ(platform.call_names(), concatenated(row.run, row.clean_up));
    // Nothing reaches the caller's object before the commit, and no length word after a failure.
    if (row.failing != "DosWrite") {
      EXPECT_TRUE(platform.shared_object().empty());
    } else {
      // The write is the last step, so the text is already in the object when it fails.
      EXPECT_EQ(platform.shared_object(), (std::vector<unsigned char>{'a', 'b', 'c', 0}));
    }
    EXPECT_TRUE(platform.reply().empty());
  }
}

// The first run acquires everything and its exit list is never run, so nothing gets released. If
// run_server carried that state over, the second run, which fails at WinInitialize, would show
// extra release calls such as WinCloseClipbrd on its own platform.
TEST(RunServer, StartsEachRunWithNothingAcquired) {
  RecordingPlatform first;
  first.set_text("abc");
  ASSERT_EQ(run_with(first, {"ferrit", kArgument}), 0);
  RecordingPlatform second;
  second.fail("WinInitialize");
  EXPECT_EQ(run_with(second, {"ferrit", kArgument}), 1);
  second.end_process();
  EXPECT_EQ(second.call_names(),
            (Names{"DosQueryMem", "DosQueryHType", "DosExitList", "WinInitialize", "DosExitList"}));
}

}  // namespace
}  // namespace ferrit
