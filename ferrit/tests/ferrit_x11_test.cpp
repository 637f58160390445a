// ferrit and its example caller against a private Xvfb, with real clipboard owners (xclip,
// xsel) and owners of our own that misbehave.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "process.h"
#include "x11_fixture.h"

namespace {

using namespace x11test;

TEST(FerritX11, HandsOverWhatXclipOwnsByteForByte) {
  struct TextCase {
    std::string name;
    std::string text;
    std::string expected;
  };
  const TextCase cases[] = {
      {"plain", "abc", "abc"},
      {"empty", "", ""},
      {"CR LF and UTF-8 unchanged", "line one\r\nline two\r\n\xE2\x82\xAC \xC3\xA9\x7F", "line one\r\nline two\r\n\xE2\x82\xAC \xC3\xA9\x7F"},
      {"up to a NUL in the middle", std::string("before\0after", 12), "before"},
      {"lone LF and CR", "a\nb\rc", "a\nb\rc"},
  };
  testsupport::ScratchDirectory scratch;
  for (const TextCase& row : cases) {
    SCOPED_TRACE(row.name);
    testsupport::write_file(scratch.file("text"), row.text);
    Owner owner = xclip_owner(scratch.file("text"));
    RunResult result = run_caller();
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_EQ(result.output, row.expected);
  }
}

TEST(FerritX11, HandsOverTheStringThatXselOwns) {
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "from xsel\r\n\xC3\xA9");
  Owner owner({"xsel", "--clipboard", "--input", "--nodetach"}, scratch.file("text"));
  RunResult result = run_caller();
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.output, "from xsel\r\n\xC3\xA9");
}

TEST(FerritX11, HandsOverA50MegabyteTextThroughIncr) {
  testsupport::ScratchDirectory scratch;
  std::string text = sample_text(50'000'000);
  testsupport::write_file(scratch.file("text"), text);
  Owner owner = xclip_owner(scratch.file("text"));
  RunResult result = run_caller();
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.output.size(), text.size());
  EXPECT_TRUE(result.output == text);
}

TEST(FerritX11, FallsBackToStringWhenTheOwnerRefusesUtf8) {
  Owner owner({CLIPBOARD_OWNER_PATH, "refuses-utf8"});
  RunResult result = run_caller();
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.output, "latin");
}

TEST(FerritX11, TakesATextThatJustFitsAndRefusesOneByteMore) {
  struct FitCase {
    std::string name;
    std::size_t length;
  };
  const FitCase cases[] = {{"small, in one property", 1000}, {"large, through INCR", 3'000'000}};
  testsupport::ScratchDirectory scratch;
  for (const FitCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::string text = sample_text(row.length);
    testsupport::write_file(scratch.file("text"), text);
    Owner owner = xclip_owner(scratch.file("text"));
    RunResult fits = run_caller({"--room", std::to_string(row.length + 1)});
    EXPECT_EQ(fits.exit_code, 0) << fits.error;
    EXPECT_TRUE(fits.output == text);
    // The NUL needs its byte too: a room of exactly the text's length is one byte short.
    DirectRun short_by_one = run_directly(Shared::memory, row.length, false);
    EXPECT_EQ(short_by_one.result.exit_code, 1);
    EXPECT_EQ(short_by_one.word, "");
    EXPECT_TRUE(testsupport::holds_only_a_start_of(short_by_one.block, text));
  }
}

TEST(FerritX11, WritesTheBlockThenTheWordAndNothingElse) {
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "abc");
  Owner owner = xclip_owner(scratch.file("text"));
  DirectRun run = run_directly(Shared::memory, 8, false);
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.word, word_of(4));
  EXPECT_EQ(run.block, std::string("abc\0\0\0\0\0", 8));
  EXPECT_EQ(run.result.output, "");
  EXPECT_EQ(run.result.error, "");
}

TEST(FerritX11, FailsWithStatus1AndNoWordWhenTheHandoffCannotBeMade) {
  struct HandoffCase {
    std::string name;
    Shared shared;
    bool reader_closed;
    std::vector<std::string> arguments;
  };
  const HandoffCase cases[] = {
      {"read-only shared descriptor", Shared::read_only_memory, false, {"ferrit", kDirectArgument}},
      {"shared descriptor is a pipe", Shared::pipe, false, {"ferrit", kDirectArgument}},
      {"shared descriptor is /dev/null", Shared::null_device, false, {"ferrit", kDirectArgument}},
      {"shared descriptor not open", Shared::memory, false, {"ferrit", "12;0;11;0"}},
      {"reply descriptor not open", Shared::memory, false, {"ferrit", "10;0;13;0"}},
      {"reply pipe closed by the caller", Shared::memory, true, {"ferrit", kDirectArgument}},
      {"no argument", Shared::memory, false, {"ferrit"}},
      {"two arguments", Shared::memory, false, {"ferrit", kDirectArgument, kDirectArgument}},
      {"argument not accepted", Shared::memory, false, {"ferrit", "10;0;11"}},
  };
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "abc");
  Owner owner = xclip_owner(scratch.file("text"));
  for (const HandoffCase& row : cases) {
    SCOPED_TRACE(row.name);
    DirectRun run = run_directly(row.shared, 4096, row.reader_closed, row.arguments);
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_EQ(run.result.signal, 0);
    EXPECT_EQ(run.word, "");
    EXPECT_EQ(run.result.output, "");
    EXPECT_EQ(run.result.error, "");
  }
}

TEST(FerritX11, FailsWithStatus1WithoutTextOrDisplay) {
  struct ClipboardCase {
    std::string name;
    std::vector<std::string> owner;  // empty: nobody owns the clipboard
    std::vector<std::string> environment;
  };
  const ClipboardCase cases[] = {
      {"no owner", {}, {}},
      {"owner offers only image/png", {CLIPBOARD_OWNER_PATH, "png"}, {}},
      {"display that does not exist", {}, {"DISPLAY=:9999"}},
      {"no display at all", {}, {"DISPLAY="}},
  };
  for (const ClipboardCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Owner> owner;
    if (!row.owner.empty()) owner = std::make_unique<Owner>(row.owner);
    DirectRun run = run_directly(Shared::memory, 4096, false, {"ferrit", kDirectArgument}, row.environment);
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_EQ(run.word, "");
    EXPECT_EQ(run.block, std::string(64, '\0'));
    EXPECT_EQ(run.result.error, "");
    EXPECT_LT(run.result.seconds, kBoundSeconds);
  }
}

TEST(FerritX11, GivesUpOnOwnersThatStopAnswering) {
  struct OwnerCase {
    std::string name;
    std::vector<std::string> owner;
    bool stop_owner;  // pause it with SIGSTOP once it owns the clipboard
  };
  const OwnerCase cases[] = {
      {"never answers", {CLIPBOARD_OWNER_PATH, "silent"}, false},
      {"lists text but never sends it", {CLIPBOARD_OWNER_PATH, "targets-only"}, false},
      {"dies in the middle of INCR", {CLIPBOARD_OWNER_PATH, "die-mid-incr"}, false},
      {"xclip stopped by SIGSTOP", {"xclip", "-selection", "clipboard", "-quiet", "-i", "/dev/null"}, true},
  };
  for (const OwnerCase& row : cases) {
    SCOPED_TRACE(row.name);
    Owner owner(row.owner);
    if (row.stop_owner) ::kill(owner.pid(), SIGSTOP);
    DirectRun run = run_directly(Shared::memory, 8 << 20, false);
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_EQ(run.word, "");
    // The bytes of a chunk that came before the owner stopped may be in the object.
    EXPECT_TRUE(testsupport::holds_only_a_start_of(run.block, std::string(64, 'x'))) << run.block;
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_LT(run.result.seconds, kBoundSeconds);
  }
}

TEST(FerritCall, StopsFerritWhenTheWordIsLateAndRefusesBadOptions) {
  Owner owner({CLIPBOARD_OWNER_PATH, "silent"});
  RunResult late = run_caller({"--timeout", "0.3"});
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_EQ(late.output, "");
  EXPECT_NE(late.error.find("in time"), std::string::npos) << late.error;
  // ferrit itself would have waited for the owner several times as long.
  EXPECT_LT(late.seconds, 2.5);

  struct OptionCase {
    std::string name;
    std::vector<std::string> options;
  };
  const OptionCase cases[] = {
      {"room of zero", {"--room", "0"}},
      {"room over 32 bits", {"--room", "4294967296"}},
      {"negative room", {"--room", "-5"}},
      {"timeout not a number", {"--timeout", "soon"}},
      {"unknown option", {"--loud", "1"}},
      {"option without its value", {"--room"}},
  };
  for (const OptionCase& row : cases) {
    SCOPED_TRACE(row.name);
    RunResult refused = run_caller(row.options);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.output, "");
    EXPECT_NE(refused.error.find("usage: ferrit-call"), std::string::npos);
  }
}

TEST(FerritX11, StopsReadingAnEndlessTextOnceItCannotFit) {
  constexpr std::size_t kRoom = 4 << 20;
  Owner owner({CLIPBOARD_OWNER_PATH, "flood"});
  DirectRun run = run_directly(Shared::memory, kRoom, false);
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(run.word, "");
  EXPECT_LT(run.result.seconds, kBoundSeconds);
  // What it holds stays near the reservation, however much the owner offers.
  EXPECT_LT(run.result.peak_kilobytes, static_cast<long>((kRoom + (24 << 20)) / 1024));
}

}  // namespace

namespace {

TEST(FerritBinary, CarriesItsModuleDescriptionWhereReadelfShowsIt) {
  std::string readelf = testsupport::find_program("readelf");
  ASSERT_FALSE(readelf.empty());
  RunResult shown = testsupport::run_program(readelf, {"readelf", "-p", ".module_description", FERRIT_PATH});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_NE(shown.output.find("Ferrit, PM server for clipbrd"), std::string::npos) << shown.output;
}

}  // namespace
