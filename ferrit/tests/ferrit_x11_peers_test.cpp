// ferrit against X11 owners of odd habits that xclip and xsel read all the same, owners whose
// answers are not text, and the one encoding the caller gets: UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "process.h"

namespace {

using namespace ferrittest;

// Four bytes that are not valid UTF-8, since 0xE9 opens a sequence nothing completes. Converted
// from ISO 8859-1 they become the five bytes of kCafeUtf8, so the two constants tell a converted
// answer from one passed through.
const std::string kCafeLatin1 = "caf\xE9";
const std::string kCafeUtf8 = "caf\xC3\xA9";

// What a peer that reads the clipboard prints of it, or why it cannot be run here.
RunResult peer_read(const std::vector<std::string>& arguments) {
  // The first argument is both the name looked up and the argv[0] the peer gets.
  std::string path = testsupport::find_program(arguments[0]);
  RunOptions options;
  options.environment = x11_only();
  options.timeout_seconds = kBoundSeconds;
  return testsupport::run_program(path, arguments, options);
}

const std::vector<std::string> kXclipRead = {"xclip", "-selection", "clipboard", "-o"};
const std::vector<std::string> kXselRead = {"xsel", "--clipboard", "--output"};

// Reads the X11 clipboard with a block of the given size. The room counts the closing NUL, so a
// text of n bytes needs n + 1.
DirectRun read_with_room(std::size_t room, const char* ferrit = kShippedFerrit) {
  return run_directly(x11_only(), room, ferrit);
}

TEST(FerritX11Peers, ReadsWhatXclipAndXselReadFromOwnersOfOddHabits) {
  struct PeerCase {
    std::string name;
    std::string mode;
    std::string text;
    bool xclip_reads;  // whether this xclip reads it too (xsel reads each)
  };
  const PeerCase cases[] = {
      {"an owner that refuses TARGETS but serves UTF8_STRING", "no-targets", "no list", true},
      {"an owner that sends TARGETS by INCR", "targets-by-incr", "listed by INCR", true},
      {"a notification that names the type written", "names-type", "named STRING", true},
      {"UTF8_STRING answered as atoms, STRING served properly", "wrong-utf8", "proper", false},
  };
  for (const PeerCase& row : cases) {
    SCOPED_TRACE(row.name);
    Owner owner(kX11, {CLIPBOARD_OWNER_PATH, row.mode, row.text});
    RunResult result = run_caller(x11_only());
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_EQ(result.output, row.text);
    // The peers read from the same owner right after ferrit. A mismatch here means the row's own
    // premise does not hold on this machine, whatever ferrit did.
    RunResult xsel = peer_read(kXselRead);
    EXPECT_EQ(xsel.output, row.text) << "xsel reads it otherwise";
    if (row.xclip_reads) {
      RunResult xclip = peer_read(kXclipRead);
      EXPECT_EQ(xclip.output, row.text) << "xclip reads it otherwise";
    }
    // The owner has served two or three readers by now and must have outlived them all.
    EXPECT_TRUE(owner.running());
  }
}

TEST(FerritX11Peers, RefusesAnswersWhoseTypeIsNoText) {
  const std::string types[] = {"ATOM", "INTEGER", "image/png"};
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "typed", type, "abc"});
    // "abc" is plain ASCII and 4096 bytes are ample, so only the type the owner names can be the
    // ground for refusal.
    expect_clean_failure(read_with_room(4096));
  }
}

TEST(FerritX11Peers, AsksForAnotherTargetWhenUtf8StringIsNoTextAndWaitsOnceForAnOwnerThatIgnoresIt) {
  struct AnswerCase {
    std::string name;
    std::vector<std::string> owner;  // the clipboard_owner's mode and arguments
    bool handed_over;
    std::string text;
  };
  // Each owner serves "proper" as STRING.
  const AnswerCase cases[] = {
      {"UTF8_STRING in format 16", {"formatted", "16", "proper"}, true, "proper"},
      {"UTF8_STRING in format 32", {"formatted", "32", "proper"}, true, "proper"},
      {"an empty UTF8_STRING, which xclip and xsel read as empty too", {"empty-utf8", "proper"}, true, ""},
      // ferrit asks for UTF8_STRING first, as xclip and xsel do, which wait for it without end.
      {"UTF8_STRING never answered by an owner that lists STRING alone", {"ignores-utf8", "proper"}, false, ""},
  };
  for (const AnswerCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments = {CLIPBOARD_OWNER_PATH};
    arguments.insert(arguments.end(), row.owner.begin(), row.owner.end());
    Owner owner(kX11, arguments);
    if (!row.handed_over) {
      DirectRun run = read_with_room(4096, kShortFerrit);
      expect_clean_failure(run);
      // One wait for the owner's answer, not the run's bound.
      EXPECT_GE(run.result.seconds, kShortWaitSeconds);
      EXPECT_LT(run.result.seconds, kShortRunSeconds);
      continue;
    }
    DirectRun run = read_with_room(4096);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.word, word_of(static_cast<std::uint32_t>(row.text.size() + 1)));
    EXPECT_EQ(run.block.substr(0, row.text.size() + 1), row.text + std::string(1, '\0'));
    EXPECT_TRUE(owner.running());
  }
}

TEST(FerritX11Peers, HandsOverUtf8WhereTheTypeTellsTheEncoding) {
  struct EncodingCase {
    std::string name;
    std::vector<std::string> owner;  // the clipboard_owner's mode and arguments
    bool handed_over;
    std::string text;
  };
  // STRING is taken as UTF-8 only if the whole of it is valid; otherwise each byte counts as ISO
  // 8859-1. In the third row the stray 0xE9 spoils the valid pair before it, so C3 A9 E9 becomes
  // C3 83, C2 A9, C3 A9. Types that pass as they come are not checked at all: a lone 0xE9 stays as
  // it is. The literal "caf\x9B" "1]" is split because the hex escape would otherwise take in the
  // 1.
  const EncodingCase cases[] = {
      {"STRING in ISO 8859-1", {"string", kCafeLatin1}, true, kCafeUtf8},
      {"STRING that is valid UTF-8", {"string", kCafeUtf8}, true, kCafeUtf8},
      {"STRING that is UTF-8 but for one byte", {"string", kCafeUtf8 + "\xE9"}, true, "caf\xC3\x83\xC2\xA9\xC3\xA9"},
      {"STRING cut off inside a UTF-8 sequence", {"string", "caf\xC3"}, true, "caf\xC3\x83"},
      {"STRING of control bytes above 0x7F", {"string", "\x80\x9F"}, true, "\xC2\x80\xC2\x9F"},
      {"STRING ends at its first NUL", {"string", kCafeLatin1 + std::string(1, '\0') + "\xE9tail"}, true, kCafeUtf8},
      {"COMPOUND_TEXT of plain ASCII", {"compound", "plain words"}, true, "plain words"},
      {"COMPOUND_TEXT in its initial ISO 8859-1", {"compound", kCafeLatin1}, true, kCafeUtf8},
      {"COMPOUND_TEXT with an escape sequence", {"compound", "\x1B-Acaf\xE9"}, false, ""},
      {"COMPOUND_TEXT with a control sequence", {"compound", "caf\x9B" "1]"}, false, ""},
      {"text/plain passes as it comes", {"typed", "text/plain", kCafeLatin1}, true, kCafeLatin1},
      {"text/plain;charset=utf-8 passes as it comes", {"typed", "text/plain;charset=utf-8", kCafeUtf8}, true, kCafeUtf8},
      {"UTF8_STRING passes as it comes", {"typed", "UTF8_STRING", kCafeLatin1}, true, kCafeLatin1},
  };
  for (const EncodingCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments = {CLIPBOARD_OWNER_PATH};
    arguments.insert(arguments.end(), row.owner.begin(), row.owner.end());
    Owner owner(kX11, arguments);
    DirectRun run = read_with_room(4096);
    if (!row.handed_over) {
      // The last argument of a row is the text its owner serves, so the check gets the bytes as
      // sent.
      expect_clean_failure(run, row.owner.back());
      continue;
    }
    EXPECT_EQ(run.result.exit_code, 0);
    // The word counts the NUL: the five bytes of kCafeUtf8 give 6.
    EXPECT_EQ(run.word, word_of(static_cast<std::uint32_t>(row.text.size() + 1)));
    // The block can be longer than the text, so only the text and its NUL are compared.
    EXPECT_EQ(run.block.substr(0, row.text.size() + 1), row.text + std::string(1, '\0'));
  }
}

TEST(FerritX11Peers, CountsTheConvertedTextAgainstTheRoom) {
  struct RoomCase {
    std::string name;
    std::size_t room;
    bool handed_over;
  };
  // "caf\xE9" becomes five bytes of UTF-8, and the block holds its NUL too.
  const RoomCase cases[] = {{"room for the bytes as sent only", 5, false}, {"room for the UTF-8", 6, true}};
  // One owner serves both rows, so the refused run must leave it able to answer the next.
  Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "string", kCafeLatin1});
  for (const RoomCase& row : cases) {
    SCOPED_TRACE(row.name);
    DirectRun run = read_with_room(row.room);
    if (!row.handed_over) {
      expect_clean_failure(run, kCafeLatin1);
      continue;
    }
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.word, word_of(6));
    // With a room of 6 the block is compared whole: five bytes of text and the NUL.
    EXPECT_EQ(run.block, kCafeUtf8 + std::string(1, '\0'));
  }
}

TEST(FerritX11Peers, FollowsAnIncrTransferThatWillNotFitOnceConvertedToItsEnd) {
  constexpr std::size_t kBytes = 300'000;
  Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "incr-latin1", std::to_string(kBytes)});
  std::string utf8;
  // Each 0xE9 turns into two bytes, so 32 pairs make the 64 bytes that a run's block shows of a
  // larger room.
  for (std::size_t index = 0; index < 32; ++index) utf8 += "\xC3\xA9";
  // The same owner serves every round, so a transfer left half done by the failing run would show
  // in the whole read after it, or in a later round.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The bytes as sent would fit; in UTF-8 they are twice as many.
    expect_clean_failure(read_with_room(kBytes + 1), std::string(kBytes, '\xE9'));
    // An assertion rather than an expectation, since no later read can succeed without the owner.
    ASSERT_TRUE(owner.running()) << "the owner died of the abandoned transfer";
    // An exact fit: 300,000 bytes become 600,000, and the NUL makes 600,001.
    DirectRun whole = read_with_room(2 * kBytes + 1);
    EXPECT_EQ(whole.result.exit_code, 0);
    EXPECT_EQ(whole.word, word_of(static_cast<std::uint32_t>(2 * kBytes + 1)));
    EXPECT_EQ(whole.block, utf8);
  }
}

// Once the INCR transfer is complete, ferrit must finish without another request to the clipboard,
// which by then belongs to an owner that stays silent.
TEST(FerritX11Peers, EndsRightAfterTheWordWhenTheClipboardChangesHandsAfterAnIncrTransfer) {
  constexpr std::size_t kBytes = 300'000;
  // The shipped program, whose wait for one answer is long enough to tell from the run.
  Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "incr-then-hand-over", std::to_string(kBytes)});
  // The room is exactly the text and its NUL, 300,001 bytes, so the read succeeds only if
  // conversion adds none.
  DirectRun run = read_with_room(kBytes + 1, kShippedFerrit);
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.word, word_of(static_cast<std::uint32_t>(kBytes + 1)));
  // Only the first 64 bytes are compared; the word vouches for the full length.
  EXPECT_EQ(run.block, pattern_text(64));
  // The new owner never answers: a run that asked it anything would have waited for it.
  EXPECT_LT(run.result.seconds, kShippedWaitSeconds / 2);
}

}  // namespace
