// ferrit end to end on each display system it speaks: one suite of handoff cases run against a
// private Xvfb (xclip and our own X owners) and a private headless sway (wl-copy and our own
// Wayland owners); then what only Wayland has, and the rule that picks the display.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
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

#include "files.h"
#include "platform/linux_platform.h"
#include "process.h"
#include "wayland_compositor.h"
#include "x_server.h"

namespace {

using testsupport::RunOptions;
using testsupport::RunResult;

// ferrit waits at most a few seconds for any one answer; a run that fails by waiting ends well
// within this.
constexpr double kBoundSeconds = 10;
// Descriptor numbers the direct runs hand to ferrit.
constexpr int kSharedNumber = 10;
constexpr int kReplyNumber = 11;
constexpr const char* kDirectArgument = "10;0;11;0";
// The program that measures a run's peak resident set.
constexpr const char* kTimePath = "/usr/bin/time";
// What the Wayland owner that dies writes before it goes.
constexpr std::size_t kWrittenBeforeDying = 64 << 10;
// ferrit's own peak resident set, whatever the text's size: the text passes through a small
// buffer on its way into the caller's object.
constexpr long kMostPeakKilobytes = 8 << 10;
// ferrit-call's default room, and an address-space limit well below it.
constexpr std::size_t kDefaultRoom = 256 << 20;
constexpr rlim_t kAddressSpaceLimit = 128 << 20;

// ---- The two display servers, started once for the whole program -------------------------

testsupport::PrivateXServer* g_x_server = nullptr;
testsupport::PrivateCompositor* g_compositor = nullptr;
std::string g_x_server_missing;   // why the X server could not be started, if it could not
std::string g_compositor_missing;

class DisplayServers : public ::testing::Environment {
 public:
  void SetUp() override {
    // The tests say which display each run sees; nothing of the session around them leaks in.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("WAYLAND_SOCKET");
    g_x_server = new testsupport::PrivateXServer;
    if (!g_x_server->start()) g_x_server_missing = "Xvfb could not be started";
    g_compositor = new testsupport::PrivateCompositor;
    if (!g_compositor->start()) g_compositor_missing = g_compositor->why();
  }
  void TearDown() override {
    g_x_server->stop();
    g_compositor->stop();
    delete g_x_server;
    delete g_compositor;
  }
};

const ::testing::Environment* const kServers = ::testing::AddGlobalTestEnvironment(new DisplayServers);

// The environment entries that make a program see only the X server, or only the compositor.
std::vector<std::string> x11_only() { return {"DISPLAY=" + g_x_server->display(), "WAYLAND_DISPLAY="}; }
std::vector<std::string> wayland_only() {
  std::vector<std::string> entries = g_compositor->environment();
  entries.push_back("DISPLAY=");
  return entries;
}
std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// ---- One display system as the suite drives it ----------------------------------------------

// Owners that misbehave, each as both display systems' own owners play it.
enum class Misbehaviour { image_only, never_writes, dies_mid_transfer, endless };

struct DisplayKind {
  std::string name;
  std::vector<std::string> (*environment)();
  const std::string* missing;  // why this display cannot be tested, if it cannot
  const char* waiter;          // the program that waits on the clipboard's owner
  std::vector<std::string> (*text_owner)(const std::string& path);
  std::vector<std::string> (*misbehaving_owner)(Misbehaviour misbehaviour);
  bool end_is_marked;  // an owner's end of the text is a message of its own, not just a close
  char endless_byte;   // what the endless owner sends, again and again
};

std::vector<std::string> xclip_owner(const std::string& path) {
  return {"xclip", "-selection", "clipboard", "-quiet", "-i", path};
}
std::vector<std::string> x11_misbehaving_owner(Misbehaviour misbehaviour) {
  const char* modes[] = {"png", "targets-only", "die-mid-incr", "flood"};
  return {CLIPBOARD_OWNER_PATH, modes[static_cast<int>(misbehaviour)]};
}
std::vector<std::string> wl_copy_owner(const std::string& path) {
  // The type is named, so that a wl-copy that guesses types from the bytes still offers text.
  return {"wl-copy", "--foreground", "--type", "text/plain;charset=utf-8", "<", path};
}
std::vector<std::string> wayland_misbehaving_owner(Misbehaviour misbehaviour) {
  const char* modes[] = {"png", "silent", "die-mid-transfer", "flood"};
  return {WAYLAND_OWNER_PATH, modes[static_cast<int>(misbehaviour)]};
}

const DisplayKind kX11 = {"X11", x11_only, &g_x_server_missing, CLIPBOARD_OWNER_PATH, xclip_owner,
                          x11_misbehaving_owner, true, 'x'};
const DisplayKind kWayland = {"Wayland", wayland_only, &g_compositor_missing, WAYLAND_OWNER_PATH, wl_copy_owner,
                              wayland_misbehaving_owner, false, 'f'};

int wait_clipboard(const DisplayKind& display, const char* mode) {
  RunOptions options;
  options.environment = display.environment();
  return testsupport::run_program(display.waiter, {display.waiter, mode}, options).exit_code;
}

// One owner of the clipboard for one test, stopped by its pid when the test ends. An argument
// "<" followed by a path makes that file the owner's standard input.
class Owner {
 public:
  Owner(const DisplayKind& display, std::vector<std::string> arguments) : display_(display) {
    EXPECT_EQ(wait_clipboard(display_, "wait-none"), 0) << "an earlier owner is still there";
    std::string input;
    auto redirect = std::find(arguments.begin(), arguments.end(), "<");
    if (redirect != arguments.end()) {
      input = *(redirect + 1);
      arguments.erase(redirect, redirect + 2);
    }
    std::string path = arguments[0][0] == '/' ? arguments[0] : testsupport::find_program(arguments[0]);
    testsupport::BackgroundOptions options;
    options.input_path = input;
    options.environment = display_.environment();
    pid_ = testsupport::start_background(path, arguments, options);
    EXPECT_GT(pid_, 0);
    EXPECT_EQ(wait_clipboard(display_, "wait-owner"), 0) << arguments[0] << " did not take the clipboard";
  }
  ~Owner() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    testsupport::stop_background(pid_, SIGTERM);
    wait_clipboard(display_, "wait-none");
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  int pid() const { return pid_; }

 private:
  const DisplayKind& display_;
  int pid_ = -1;
};

// ---- Running ferrit --------------------------------------------------------------------------

RunResult run_caller(const std::vector<std::string>& environment, const std::vector<std::string>& options = {}) {
  std::vector<std::string> arguments = {"ferrit-call", "--ferrit", FERRIT_PATH};
  arguments.insert(arguments.end(), options.begin(), options.end());
  RunOptions run_options;
  run_options.environment = environment;
  return testsupport::run_program(FERRIT_CALL_PATH, arguments, run_options);
}

// ferrit run with a memfd of `room` bytes and a reply pipe set up by the test itself.
struct DirectRun {
  RunResult result;
  std::string word;   // bytes on the reply pipe
  std::string block;  // the shared object's first bytes
};

// With `peak_file`, ferrit runs under /usr/bin/time, which writes its peak resident set there
// in KiB: a child forked by this large test process would count the pages it shared with it.
DirectRun run_directly(const std::vector<std::string>& environment, std::size_t room,
                       const std::string& peak_file = {}, const std::function<void()>& also_in_child = {}) {
  DirectRun run;
  int memory = ::memfd_create("test-shared", MFD_CLOEXEC);
  EXPECT_EQ(::ftruncate(memory, static_cast<off_t>(room)), 0);
  int reply[2];
  EXPECT_EQ(::pipe2(reply, O_CLOEXEC), 0);
  RunOptions options;
  options.environment = environment;
  options.in_child = [&] {
    ::dup2(memory, kSharedNumber);
    ::dup2(reply[1], kReplyNumber);
    if (also_in_child) also_in_child();
  };
  if (peak_file.empty()) {
    run.result = testsupport::run_program(FERRIT_PATH, {"ferrit", kDirectArgument}, options);
  } else {
    run.result = testsupport::run_program(kTimePath, {"time", "-f", "%M", "-o", peak_file, FERRIT_PATH, kDirectArgument},
                                          options);
  }
  ::close(reply[1]);
  char buffer[16];
  ssize_t got;
  while ((got = ::read(reply[0], buffer, sizeof buffer)) > 0) run.word.append(buffer, static_cast<std::size_t>(got));
  ::close(reply[0]);
  std::string block(std::min<std::size_t>(room, 64), '\0');
  got = ::pread(memory, block.data(), block.size(), 0);
  if (got >= 0) run.block = block.substr(0, static_cast<std::size_t>(got));
  ::close(memory);
  return run;
}

// The peak resident set in KiB that /usr/bin/time wrote to `path`; it puts a line on the
// status before its own when the status is not 0.
long peak_of(const std::string& path) {
  std::string measured = testsupport::read_file(path);
  measured.erase(measured.find_last_not_of('\n') + 1);
  return std::atol(measured.substr(measured.rfind('\n') + 1).c_str());
}

std::string word_of(std::uint32_t length) {
  return std::string{static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                     static_cast<char>((length >> 16) & 0xFF), static_cast<char>(length >> 24)};
}

std::string sample_text(std::size_t length) {
  std::string text;
  text.reserve(length);
  const std::string line = "The quick brown fox \xC3\xA9 jumps over the lazy dog 0123456789\r\n";
  while (text.size() < length) text += line;
  text.resize(length);
  return text;
}

// A failed run: status 1, no length word, nothing printed, and no wait past the bound. The
// text goes into the object as it arrives, so the block holds nothing or the start of what the
// owner `offered`, at its place; without the word the caller takes none of it.
void expect_clean_failure(const DirectRun& run, const std::string& offered = {}) {
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_EQ(run.word, "");
  EXPECT_TRUE(testsupport::holds_only_a_start_of(run.block, offered)) << run.block;
  EXPECT_EQ(run.result.output, "");
  EXPECT_EQ(run.result.error, "");
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_LT(run.result.seconds, kBoundSeconds);
}

// ---- The suite, once per display system ------------------------------------------------------

class Handoff : public ::testing::TestWithParam<const DisplayKind*> {
 protected:
  void SetUp() override {
    if (!display().missing->empty()) GTEST_SKIP() << display().name << ": " << *display().missing;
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
  expect_clean_failure(run_directly(environment(), 8 << 20));
}

TEST_P(Handoff, NeverHandsOverBytesTheOwnerDidNotWriteWhenItDiesMidTransfer) {
  Owner owner(display(), display().misbehaving_owner(Misbehaviour::dies_mid_transfer));
  DirectRun run = run_directly(environment(), 8 << 20);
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
  DirectRun run = run_directly(environment(), kRoom, scratch.file("peak"));
  expect_clean_failure(run, std::string(run.block.size(), display().endless_byte));
  // What it holds stays small, however much the owner offers.
  long peak_kilobytes = peak_of(scratch.file("peak"));
  EXPECT_GT(peak_kilobytes, 0);
  EXPECT_LT(peak_kilobytes, kMostPeakKilobytes);
}

TEST_P(Handoff, StaysSmallWhileHandingOverA50MegabyteText) {
  if (::access(kTimePath, X_OK) != 0) GTEST_SKIP() << kTimePath << " (Debian: time) is not installed";
  testsupport::ScratchDirectory scratch;
  std::string text = sample_text(50'000'000);
  testsupport::write_file(scratch.file("text"), text);
  Owner owner(display(), display().text_owner(scratch.file("text")));
  DirectRun run = run_directly(environment(), 64 << 20, scratch.file("peak"));
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.word, word_of(50'000'001));
  EXPECT_EQ(run.block, text.substr(0, 64));
  long peak_kilobytes = peak_of(scratch.file("peak"));
  EXPECT_GT(peak_kilobytes, 0);
  EXPECT_LT(peak_kilobytes, kMostPeakKilobytes);
}

TEST_P(Handoff, ReadsAShortTextIntoTheDefaultRoomUnderAnAddressSpaceLimit) {
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "abc");
  Owner owner(display(), display().text_owner(scratch.file("text")));
  // Below the room itself: nothing of the room's size may be reserved.
  DirectRun run = run_directly(environment(), kDefaultRoom, {}, [] {
    struct rlimit limit {kAddressSpaceLimit, kAddressSpaceLimit};
    ::setrlimit(RLIMIT_AS, &limit);
  });
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_EQ(run.word, word_of(4));
  EXPECT_EQ(run.block.substr(0, 4), std::string("abc\0", 4));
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
    rlim_t bytes = row.limit;
    DirectRun run = run_directly(environment(), 4 << 20, {}, [bytes] {
      struct rlimit limit {bytes, bytes};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    expect_clean_failure(run, text);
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

// A compositor of the tests' own that lacks something, at a path of its own.
class FakeCompositor {
 public:
  FakeCompositor(const std::string& path, const char* mode) {
    pid_ = testsupport::start_background(FAKE_COMPOSITOR_PATH, {"fake_compositor", path, mode});
    for (int tries = 0; tries < 2000 && !testsupport::file_exists(path); ++tries) ::usleep(5000);
    EXPECT_TRUE(testsupport::file_exists(path)) << "the fake compositor did not start";
  }
  ~FakeCompositor() { testsupport::stop_background(pid_, SIGTERM); }
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

 private:
  int pid_ = -1;
};

class FerritWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_compositor_missing.empty()) GTEST_SKIP() << g_compositor_missing;
  }
};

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
  constexpr double kRunBoundSeconds = ferrit::kRunBoundMilliseconds / 1000.0;
  constexpr double kMarginSeconds = 10;
  Owner owner(kWayland, {WAYLAND_OWNER_PATH, "trickle"});
  DirectRun run = run_directly(wayland_only(), 4096);
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_EQ(run.word, "");
  EXPECT_EQ(run.result.error, "");
  EXPECT_GT(run.result.seconds, kRunBoundSeconds / 2);
  EXPECT_LT(run.result.seconds, kRunBoundSeconds + kMarginSeconds);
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
    expect_clean_failure(run_directly({"WAYLAND_DISPLAY=" + path, "DISPLAY="}, 4096));
  }
}

TEST_F(FerritWayland, EndsInTimeWhenTheCompositorIsStopped) {
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "held");
  Owner owner(kWayland, wl_copy_owner(scratch.file("text")));
  ASSERT_EQ(::kill(g_compositor->pid(), SIGSTOP), 0);
  DirectRun run = run_directly(wayland_only(), 4096);
  ::kill(g_compositor->pid(), SIGCONT);
  expect_clean_failure(run);
}

// ---- The rule that picks the display ---------------------------------------------------------

TEST(FerritPlatformRule, TakesWaylandWhenItsCompositorOffersDataControlAndX11Otherwise) {
  if (!g_compositor_missing.empty() || !g_x_server_missing.empty()) {
    GTEST_SKIP() << g_compositor_missing << g_x_server_missing;
  }
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("x11"), "from X11");
  testsupport::write_file(scratch.file("wayland"), "from Wayland");
  Owner x11_owner(kX11, xclip_owner(scratch.file("x11")));
  Owner wayland_owner(kWayland, wl_copy_owner(scratch.file("wayland")));
  std::string fake = scratch.file("fake");
  std::string silent = scratch.file("silent");
  FakeCompositor without_data_control(fake, "no-data-control");
  SilentCompositor never_answers(silent);
  // A libwayland-client that cannot be loaded, found first through LD_LIBRARY_PATH.
  ASSERT_EQ(::mkdir(scratch.file("library").c_str(), 0755), 0);
  testsupport::write_file(scratch.file("library/libwayland-client.so.0"), "not a library\n");
  const std::string unloadable = "LD_LIBRARY_PATH=" + scratch.file("library");
  const std::string x11 = "DISPLAY=" + g_x_server->display();
  const std::string runtime = "XDG_RUNTIME_DIR=" + g_compositor->runtime_directory();
  const std::string wayland = "WAYLAND_DISPLAY=" + g_compositor->display();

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
      {"libwayland-client cannot be loaded", {x11, runtime, wayland, unloadable}, 0, "from X11"},
      {"without data-control and without DISPLAY", {"DISPLAY=", "WAYLAND_DISPLAY=" + fake}, 1, ""},
      {"neither set", {"DISPLAY=", "WAYLAND_DISPLAY="}, 1, ""},
  };
  for (const RuleCase& row : cases) {
    SCOPED_TRACE(row.name);
    RunResult result = run_caller(row.environment);
    EXPECT_EQ(result.exit_code, row.status) << result.error;
    EXPECT_EQ(result.output, row.text);
    EXPECT_LT(result.seconds, kBoundSeconds);
  }
}

}  // namespace
