// What only X11 has, end to end against a private Xvfb: xsel's text, the STRING fallback, owners
// that never answer or are stopped, handles ferrit refuses, and the program's module
// description. The cases that run on both displays are in ferrit_handoff_test.cpp.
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
#include "harness.h"

namespace {

using namespace ferrittest;

class FerritX11 : public OnDisplay<kX11> {};

// A direct run on the X server with the given handles and arguments.
DirectRun run_on_x11(Shared shared, bool reader_closed, std::vector<std::string> arguments) {
  DirectOptions options;
  options.environment = x11_only();
  options.shared = shared;
  options.reader_closed = reader_closed;
  options.arguments = std::move(arguments);
  return run_directly(options);
}

TEST_F(FerritX11, HandsOverTheStringThatXselOwns) {
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "from xsel\r\n\xC3\xA9");
  Owner owner(kX11, xsel_owner(scratch.file("text")));
  RunResult result = run_caller(x11_only());
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.output, "from xsel\r\n\xC3\xA9");
}

TEST_F(FerritX11, FallsBackToStringWhenTheOwnerRefusesUtf8) {
  Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "refuses-utf8"});
  RunResult result = run_caller(x11_only());
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.output, "latin");
}

TEST_F(FerritX11, FailsWithStatus1AndNoWordWhenTheHandoffCannotBeMade) {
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
  Owner owner(kX11, xclip_owner(scratch.file("text")));
  for (const HandoffCase& row : cases) {
    SCOPED_TRACE(row.name);
    // Only a reader gone at the word's write leaves the text in the object.
    expect_clean_failure(run_on_x11(row.shared, row.reader_closed, row.arguments), "abc", row.reader_closed);
  }
}

// No owner, or one of an image only, is a case of the handoff suite on each display.
TEST(FerritX11Display, FailsWithStatus1WithoutADisplayToReach) {
  struct DisplayCase {
    std::string name;
    std::vector<std::string> environment;
  };
  const DisplayCase cases[] = {
      {"display that does not exist", {"DISPLAY=:9999"}},
      {"no display at all", {"DISPLAY="}},
  };
  for (const DisplayCase& row : cases) {
    SCOPED_TRACE(row.name);
    DirectRun run = run_directly(row.environment, 4096);
    expect_clean_failure(run);
    EXPECT_EQ(run.block, std::string(64, '\0'));
  }
}

// An owner that lists text but never sends it, and one that dies in the middle of INCR, are
// cases of the handoff suite on each display.
TEST_F(FerritX11, GivesUpOnOwnersThatStopAnswering) {
  struct OwnerCase {
    std::string name;
    std::vector<std::string> owner;
    bool stop_owner;  // pause it with SIGSTOP once it owns the clipboard
  };
  const OwnerCase cases[] = {
      {"never answers, not even for its targets", {CLIPBOARD_OWNER_PATH, "silent"}, false},
      {"xclip stopped by SIGSTOP", xclip_owner("/dev/null"), true},
  };
  for (const OwnerCase& row : cases) {
    SCOPED_TRACE(row.name);
    Owner owner(kX11, row.owner);
    if (row.stop_owner) ::kill(owner.pid(), SIGSTOP);
    DirectOptions options;
    options.environment = x11_only();
    options.room = 8 << 20;
    options.ferrit = kShortFerrit;
    DirectRun run = run_directly(options);
    expect_clean_failure(run);
    EXPECT_EQ(run.block, std::string(64, '\0'));
  }
}

TEST_F(FerritX11, CallerStopsFerritWhenTheWordIsLateAndRefusesBadOptions) {
  Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "silent"});
  RunResult late = run_caller(x11_only(), {"--timeout", "0.3"});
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
    RunResult refused = run_caller(x11_only(), row.options);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.output, "");
    EXPECT_NE(refused.error.find("usage: ferrit-call"), std::string::npos);
  }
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
