// ferrit end to end on each display system it speaks: one suite of handoff cases run against a
// private Xvfb (xclip and our own X owners) and a private headless sway (wl-copy and our own
// Wayland owners); then what only Wayland has, and the rule that picks the display.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "fake_compositor_process.h"
#include "files.h"
#include "harness.h"

namespace {

using namespace ferrittest;
using waylandtest::FakeCompositor;

// The program that measures a run's peak resident set.
constexpr const char* kTimePath = "/usr/bin/time";
// What the Wayland owner that dies writes before it goes.
constexpr std::size_t kWrittenBeforeDying = 64 << 10;
using testsupport::kSanitizedBuild;
// ferrit's own peak resident set, whatever the text's size: the text passes through a small
// buffer on its way into the caller's object. A sanitized ferrit is held to the room of the
// endless case and its shadow instead.
constexpr long kMostPeakKilobytes = 8 << 10;
constexpr long kMostSanitizedPeakKilobytes = (4 << 10) + (24 << 10);
// ferrit-call's default room, and an address-space limit well below it.
constexpr std::size_t kDefaultRoom = 256 << 20;
constexpr rlim_t kAddressSpaceLimit = 128 << 20;

// ferrit run under /usr/bin/time, which writes its peak resident set to `peak_file` in KiB: a
// child forked by this large test process would count the pages it shared with it.
DirectRun run_measured(const std::vector<std::string>& environment, std::size_t room, const std::string& peak_file) {
  DirectOptions options;
  options.environment = environment;
  options.room = room;
  options.prefix = {kTimePath, "-f", "%M", "-o", peak_file};
  return run_directly(options);
}

// The peak resident set in KiB that /usr/bin/time wrote to `path`; it puts a line on the
// status before its own when the status is not 0.
long peak_of(const std::string& path) {
  std::string measured = testsupport::read_file(path);
  measured.erase(measured.find_last_not_of('\n') + 1);
  return std::atol(measured.substr(measured.rfind('\n') + 1).c_str());
}

// ---- The suite, once per display system ------------------------------------------------------

class Handoff : public ::testing::TestWithParam<const DisplayKind*> {
 protected:
  void SetUp() override {
    std::string missing = display().missing();
    if (!missing.empty()) GTEST_SKIP() << display().name << ": " << missing;
  }
  const DisplayKind& display() const { return *GetParam(); }
  std::vector<std::string> environment() const { return display().environment(); }
};

TEST_P(Handoff, HandsOverTheOwnersTextByteForByte) {
  struct TextCase {
    std::string name;
    std::string text;
    std::string expected;
  };
  const TextCase cases[] = {
      {"plain", "abc", "abc"},
      {"empty", "", ""},
      {"CR LF and UTF-8 unchanged", "line one\r\nline two\r\n\xE2\x82\xAC \xC3\xA9\x7F",
       "line one\r\nline two\r\n\xE2\x82\xAC \xC3\xA9\x7F"},
      {"up to a NUL in the middle", std::string("before\0after", 12), "before"},
      {"lone LF and CR", "a\nb\rc", "a\nb\rc"},
  };
  testsupport::ScratchDirectory scratch;
  for (const TextCase& row : cases) {
    SCOPED_TRACE(row.name);
    testsupport::write_file(scratch.file("text"), row.text);
    Owner owner(display(), display().text_owner(scratch.file("text")));
    RunResult result = run_caller(environment());
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_EQ(result.output, row.expected);
  }
}

TEST_P(Handoff, HandsOverA50MegabyteText) {
  testsupport::ScratchDirectory scratch;
  std::string text = sample_text(50'000'000);
  testsupport::write_file(scratch.file("text"), text);
  Owner owner(display(), display().text_owner(scratch.file("text")));
  RunResult result = run_caller(environment());
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.output.size(), text.size());
  EXPECT_TRUE(result.output == text);
}

TEST_P(Handoff, WritesTheBlockThenTheWordAndNothingElse) {
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "abc");
  Owner owner(display(), display().text_owner(scratch.file("text")));
  DirectRun run = run_directly(environment(), 8);
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.word, word_of(4));
  EXPECT_EQ(run.block, std::string("abc\0\0\0\0\0", 8));
  EXPECT_EQ(run.result.output, "");
  EXPECT_EQ(run.result.error, "");
}

// A caller that spawns ferrit may hand over its descriptors under the numbers they have in its
// own process, opened close-on-exec and kept open only for the child.
TEST_P(Handoff, HandsOverThroughHandlesUnderTheNumbersTheCallerHasThem) {
  struct NumberCase {
    std::string name;
    bool shared_keeps_its_number;
    bool reply_keeps_its_number;
  };
  const NumberCase cases[] = {
      {"the shared object's number", true, false},
      {"the reply's number", false, true},
      {"both numbers", true, true},
  };
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "abc");
  Owner owner(display(), display().text_owner(scratch.file("text")));
  for (const NumberCase& row : cases) {
    SCOPED_TRACE(row.name);
    DirectOptions options;
    options.environment = environment();
    options.room = 8;
    options.shared_keeps_its_number = row.shared_keeps_its_number;
    options.reply_keeps_its_number = row.reply_keeps_its_number;
    DirectRun run = run_directly(options);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.word, word_of(4));
    EXPECT_EQ(run.block, std::string("abc\0\0\0\0\0", 8));
  }
}

TEST_P(Handoff, TakesATextThatJustFitsAndRefusesOneByteMore) {
  struct FitCase {
    std::string name;
    std::size_t length;
  };
  const FitCase cases[] = {{"small", 1000}, {"large", 3'000'000}};
  testsupport::ScratchDirectory scratch;
  for (const FitCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::string text = sample_text(row.length);
    testsupport::write_file(scratch.file("text"), text);
    Owner owner(display(), display().text_owner(scratch.file("text")));
    RunResult fits = run_caller(environment(), {"--room", std::to_string(row.length + 1)});
    EXPECT_EQ(fits.exit_code, 0) << fits.error;
    EXPECT_TRUE(fits.output == text);
    // The NUL needs its byte too: a room of exactly the text's length is one byte short.
    expect_clean_failure(run_directly(environment(), row.length), text);
  }
}

TEST_P(Handoff, FailsWithoutText) {
  struct ClipboardCase {
    std::string name;
    bool image_owner;  // otherwise nobody owns the clipboard
  };
  const ClipboardCase cases[] = {{"no owner", false}, {"an owner of an image only", true}};
  for (const ClipboardCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Owner> owner;
    if (row.image_owner) owner = std::make_unique<Owner>(display(), display().misbehaving_owner(Misbehaviour::image_only));
    expect_clean_failure(run_directly(environment(), 4096));
  }
}

TEST_P(Handoff, GivesUpOnAnOwnerThatNeverWrites) {
  Owner owner(display(), display().misbehaving_owner(Misbehaviour::never_writes));
  expect_clean_failure(run_directly(environment(), 8 << 20, kShortFerrit));
}

TEST_P(Handoff, NeverHandsOverBytesTheOwnerDidNotWriteWhenItDiesMidTransfer) {
  Owner owner(display(), display().misbehaving_owner(Misbehaviour::dies_mid_transfer));
  DirectRun run = run_directly(environment(), 8 << 20, kShortFerrit);
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_LT(run.result.seconds, kBoundSeconds);
  EXPECT_EQ(run.result.error, "");
  if (display().end_is_marked || run.result.exit_code != 0) {
    expect_clean_failure(run, std::string(run.block.size(), 'x'));
  } else {
    // A pipe closed by a dying owner looks like the end of its text: what it wrote is handed
    // over, byte for byte, and nothing else.
    EXPECT_EQ(run.word, word_of(kWrittenBeforeDying + 1));
    EXPECT_EQ(run.block, std::string(64, 'x'));
  }
}

TEST_P(Handoff, StopsReadingAnEndlessTextOnceItCannotFit) {
  if (::access(kTimePath, X_OK) != 0) GTEST_SKIP() << kTimePath << " (Debian: time) is not installed";
  constexpr std::size_t kRoom = 4 << 20;
  testsupport::ScratchDirectory scratch;
  Owner owner(display(), display().misbehaving_owner(Misbehaviour::endless));
  DirectRun run = run_measured(environment(), kRoom, scratch.file("peak"));
  expect_clean_failure(run, std::string(run.block.size(), display().endless_byte));
  // What it holds stays small, however much the owner offers.
  long peak_kilobytes = peak_of(scratch.file("peak"));
  EXPECT_GT(peak_kilobytes, 0);
  EXPECT_LT(peak_kilobytes, kSanitizedBuild ? kMostSanitizedPeakKilobytes : kMostPeakKilobytes);
}

TEST_P(Handoff, StaysSmallWhileHandingOverA50MegabyteText) {
  if (::access(kTimePath, X_OK) != 0) GTEST_SKIP() << kTimePath << " (Debian: time) is not installed";
  testsupport::ScratchDirectory scratch;
  std::string text = sample_text(50'000'000);
  testsupport::write_file(scratch.file("text"), text);
  Owner owner(display(), display().text_owner(scratch.file("text")));
  DirectRun run = run_measured(environment(), 64 << 20, scratch.file("peak"));
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.word, word_of(50'000'001));
  EXPECT_EQ(run.block, text.substr(0, 64));
  long peak_kilobytes = peak_of(scratch.file("peak"));
  EXPECT_GT(peak_kilobytes, 0);
  if (!kSanitizedBuild) {
    EXPECT_LT(peak_kilobytes, kMostPeakKilobytes);
  }
}

TEST_P(Handoff, ReadsAShortTextIntoTheDefaultRoomUnderAnAddressSpaceLimit) {
  if (kSanitizedBuild) GTEST_SKIP() << "a sanitized ferrit cannot start under an address-space limit";
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "abc");
  Owner owner(display(), display().text_owner(scratch.file("text")));
  // Below the room itself: nothing of the room's size may be reserved.
  DirectOptions options;
  options.environment = environment();
  options.room = kDefaultRoom;
  options.in_child = [] {
    struct rlimit limit {kAddressSpaceLimit, kAddressSpaceLimit};
    ::setrlimit(RLIMIT_AS, &limit);
  };
  DirectRun run = run_directly(options);
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_EQ(run.word, word_of(4));
  EXPECT_EQ(run.block.substr(0, 4), std::string("abc\0", 4));
}

TEST_P(Handoff, CallerReadsAShortTextWithItsDefaultRoomUnderAnAddressSpaceLimit) {
  if (kSanitizedBuild) GTEST_SKIP() << "a sanitized ferrit cannot start under an address-space limit";
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "abc");
  Owner owner(display(), display().text_owner(scratch.file("text")));
  // As `ulimit -v` sets it for the caller and, through it, for ferrit.
  RunOptions options;
  options.environment = environment();
  options.in_child = [] {
    struct rlimit limit {kAddressSpaceLimit, kAddressSpaceLimit};
    ::setrlimit(RLIMIT_AS, &limit);
  };
  RunResult result = testsupport::run_program(FERRIT_CALL_PATH, {"ferrit-call", "--ferrit", kShippedFerrit}, options);
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.output, "abc");
  EXPECT_EQ(result.error, "");
}

TEST_P(Handoff, FailsWithStatus1WhenTheTextPassesTheFileSizeLimit) {
  struct LimitCase {
    std::string name;
    rlim_t limit;  // ferrit's own file-size limit
  };
  // A write that crosses the limit is cut short, and the next one is refused.
  const LimitCase cases[] = {
      {"within a piece", 100'000}, {"at a piece's end", 256 << 10}, {"before the NUL", 1'000'000}};
  testsupport::ScratchDirectory scratch;
  std::string text = sample_text(1'000'000);
  testsupport::write_file(scratch.file("text"), text);
  Owner owner(display(), display().text_owner(scratch.file("text")));
  for (const LimitCase& row : cases) {
    SCOPED_TRACE(row.name);
    DirectOptions options;
    options.environment = environment();
    options.room = 4 << 20;
    options.in_child = [bytes = row.limit] {
      struct rlimit limit {bytes, bytes};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    expect_clean_failure(run_directly(options), text);
  }
}

INSTANTIATE_TEST_SUITE_P(OnEachDisplay, Handoff, ::testing::Values(&kX11, &kWayland),
                         [](const ::testing::TestParamInfo<const DisplayKind*>& shown) { return shown.param->name; });

// ---- What only Wayland has -------------------------------------------------------------------

// A listening socket of the test's own that never accepts: its queue of one is kept full by a
// connection the test makes itself, so that a further connect would block.
class SilentCompositor {
 public:
  explicit SilentCompositor(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listening_, 0), 0);
    waiting_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(waiting_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~SilentCompositor() {
    ::close(waiting_);
    ::close(listening_);
  }
  SilentCompositor(const SilentCompositor&) = delete;
  SilentCompositor& operator=(const SilentCompositor&) = delete;

 private:
  int listening_ = -1;
  int waiting_ = -1;
};

class FerritWayland : public OnDisplay<kWayland> {};

TEST_F(FerritWayland, ReadsAnOwnerThatWritesSlowlyButSteadilyToTheEnd) {
  // Its pieces come well within the wait for progress, its whole text well after one such wait.
  testsupport::ScratchDirectory scratch;
  std::string text = sample_text(100'000);
  testsupport::write_file(scratch.file("text"), text);
  Owner owner(kWayland, {WAYLAND_OWNER_PATH, "slow", scratch.file("text")});
  RunResult result = run_caller(wayland_only());
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_TRUE(result.output == text);
}

TEST_F(FerritWayland, EndsAtTheRunsBoundWhileAnOwnerKeepsTrickling) {
  // Every byte comes well within the wait for progress; only the bound of the whole run ends it.
  Owner owner(kWayland, {WAYLAND_OWNER_PATH, "trickle", trickle_pause(kShortWaitSeconds)});
  expect_ended_at_the_run_bound(run_directly(wayland_only(), 4096, kShortFerrit), kShortRunSeconds, 't');
}

TEST_F(FerritWayland, FindsTheTextTypeBehindHundredsOfOthers) {
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "after the others");
  Owner owner(kWayland, {WAYLAND_OWNER_PATH, "many-types", scratch.file("text")});
  RunResult result = run_caller(wayland_only());
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.output, "after the others");
}

TEST_F(FerritWayland, ReadsAnOwnerThatLeavesAfterServingOnce) {
  // It leaves the clipboard empty as soon as it has written: that must not spoil this read.
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "once only");
  Owner owner(kWayland, {"wl-copy", "--foreground", "--paste-once", "<", scratch.file("text")});
  RunResult result = run_caller(wayland_only());
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.output, "once only");
}

TEST_F(FerritWayland, PrintsNothingWhenLibwaylandIsAskedToTrace) {
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "quiet");
  Owner owner(kWayland, wl_copy_owner(scratch.file("text")));
  DirectRun run = run_directly(joined(wayland_only(), {"WAYLAND_DEBUG=1"}), 64);
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.word, word_of(6));
  EXPECT_EQ(run.result.output, "");
  EXPECT_EQ(run.result.error, "");
}

TEST_F(FerritWayland, EndsInTimeAndSilentlyWhenTheCompositorFails) {
  testsupport::ScratchDirectory scratch;
  std::string path = scratch.file("compositor");
  struct CompositorCase {
    std::string name;
    std::function<std::shared_ptr<void>()> start;
  };
  const CompositorCase cases[] = {
      {"never accepts and never answers", [&] { return std::make_shared<SilentCompositor>(path); }},
      {"refuses the data device with a protocol error",
       [&] { return std::make_shared<FakeCompositor>(path, "error"); }},
      {"no compositor behind the name", [] { return std::shared_ptr<void>(); }},
  };
  for (const CompositorCase& row : cases) {
    SCOPED_TRACE(row.name);
    ::unlink(path.c_str());
    std::shared_ptr<void> compositor = row.start();
    expect_clean_failure(run_directly({"WAYLAND_DISPLAY=" + path, "DISPLAY="}, 4096, kShortFerrit));
  }
}

TEST_F(FerritWayland, EndsInTimeWhenTheCompositorIsStopped) {
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "held");
  Owner owner(kWayland, wl_copy_owner(scratch.file("text")));
  ASSERT_EQ(::kill(compositor_pid(), SIGSTOP), 0);
  DirectRun run = run_directly(wayland_only(), 4096, kShortFerrit);
  ::kill(compositor_pid(), SIGCONT);
  expect_clean_failure(run);
}

// ---- The rule that picks the display ---------------------------------------------------------

TEST(FerritPlatformRule, TakesWaylandWhenItsCompositorOffersDataControlAndX11Otherwise) {
  if (!wayland_missing().empty() || !x11_missing().empty()) GTEST_SKIP() << wayland_missing() << x11_missing();
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("x11"), "from X11");
  testsupport::write_file(scratch.file("wayland"), "from Wayland");
  Owner x11_owner(kX11, xclip_owner(scratch.file("x11")));
  Owner wayland_owner(kWayland, wl_copy_owner(scratch.file("wayland")));
  std::string fake = scratch.file("fake");
  std::string silent = scratch.file("silent");
  FakeCompositor without_data_control(fake, "no-data-control");
  SilentCompositor never_answers(silent);
  // A libwayland-client that cannot be loaded, found first through LD_LIBRARY_PATH: ferrit
  // loads nothing, so it reads Wayland all the same.
  ASSERT_EQ(::mkdir(scratch.file("library").c_str(), 0755), 0);
  testsupport::write_file(scratch.file("library/libwayland-client.so.0"), "not a library\n");
  const std::string unloadable = "LD_LIBRARY_PATH=" + scratch.file("library");
  const std::string x11 = "DISPLAY=" + x_server().display();
  const std::string runtime = "XDG_RUNTIME_DIR=" + compositor_runtime_directory();
  const std::string wayland = "WAYLAND_DISPLAY=" + compositor_display();

  struct RuleCase {
    std::string name;
    std::vector<std::string> environment;
    int status;
    std::string text;
  };
  const RuleCase cases[] = {
      {"both set", {x11, runtime, wayland}, 0, "from Wayland"},
      {"only WAYLAND_DISPLAY", {"DISPLAY=", runtime, wayland}, 0, "from Wayland"},
      {"only DISPLAY", {x11, runtime, "WAYLAND_DISPLAY="}, 0, "from X11"},
      {"WAYLAND_DISPLAY names a compositor without data-control", {x11, "WAYLAND_DISPLAY=" + fake}, 0, "from X11"},
      {"WAYLAND_DISPLAY names a compositor that never answers", {x11, "WAYLAND_DISPLAY=" + silent}, 0, "from X11"},
      {"WAYLAND_DISPLAY names nothing", {x11, "WAYLAND_DISPLAY=" + scratch.file("nothing")}, 0, "from X11"},
      {"a libwayland-client that cannot be loaded", {x11, runtime, wayland, unloadable}, 0, "from Wayland"},
      {"without data-control and without DISPLAY", {"DISPLAY=", "WAYLAND_DISPLAY=" + fake}, 1, ""},
      {"neither set", {"DISPLAY=", "WAYLAND_DISPLAY="}, 1, ""},
  };
  for (const RuleCase& row : cases) {
    SCOPED_TRACE(row.name);
    RunResult result = run_caller(row.environment, {}, 60, kShortFerrit);
    EXPECT_EQ(result.exit_code, row.status) << result.error;
    EXPECT_EQ(result.output, row.text);
    EXPECT_LT(result.seconds, kBoundSeconds);
  }
}

// ---- The shipped program's own bounds -------------------------------------------------------

// Every other case that waits a bound out runs the test build with short bounds; this one pins
// the shipped program's, both at once: 3 s for an answer (an X11 owner that never answers) and
// 30 s for the whole run (a Wayland owner that trickles).
TEST(FerritShippedBounds, WaitsThreeSecondsForAnAnswerAndThirtyForTheWholeRun) {
  if (!x11_missing().empty() || !wayland_missing().empty()) GTEST_SKIP() << x11_missing() << wayland_missing();
  Owner silent(kX11, {CLIPBOARD_OWNER_PATH, "silent"});
  Owner trickling(kWayland, {WAYLAND_OWNER_PATH, "trickle", trickle_pause(kShippedWaitSeconds)});
  std::future<DirectRun> whole_run = std::async(std::launch::async, [] { return run_directly(wayland_only(), 4096); });
  DirectRun one_wait = run_directly(x11_only(), 4096);
  expect_clean_failure(one_wait);
  EXPECT_GE(one_wait.result.seconds, kShippedWaitSeconds - 0.1);
  EXPECT_LT(one_wait.result.seconds, 2 * kShippedWaitSeconds);
  DirectRun run = whole_run.get();
  expect_ended_at_the_run_bound(run, kShippedRunSeconds, 't');
  EXPECT_GE(run.result.seconds, kShippedRunSeconds - 0.1);
}

}  // namespace
