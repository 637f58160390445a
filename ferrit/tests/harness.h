// What every end-to-end test of ferrit shares: the display servers of the test process (a
// private Xvfb and a private headless sway, each started at its first use and stopped when the
// program ends), the clipboard owners of each display, runs through ferrit-call, runs of ferrit
// with descriptors the test sets up itself, and the texts and words they compare.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "process.h"
#include "x_server.h"

namespace ferrittest {

using testsupport::RunOptions;
using testsupport::RunResult;

// ferrit waits a few seconds at most for any one answer; a run that fails by waiting ends well
// within this.
constexpr double kBoundSeconds = 10;
// The bounds of the shipped program: the longest wait for one answer, and the whole run.
constexpr double kShippedWaitSeconds = 3;
constexpr double kShippedRunSeconds = 30;
#ifdef FERRIT_SHORT_BOUNDS_PATH
// The same of the test build with short bounds, which the tests that wait a bound out run.
constexpr double kShortWaitSeconds = 0.3;
constexpr double kShortRunSeconds = 3;
#else
constexpr double kShortWaitSeconds = kShippedWaitSeconds;
constexpr double kShortRunSeconds = kShippedRunSeconds;
#endif
// What a loaded machine may add to a bound.
constexpr double kMarginSeconds = 10;
// An owner that trickles, for a ferrit whose wait for one answer is `wait_seconds`: a pause
// well within that wait, so that only the run's own bound ends the read.
std::string trickle_pause(double wait_seconds);
// The status of a child whose descriptors could not be put in place, where ferrit would start.
constexpr int kNotPlacedStatus = 126;
// Fills the pipe's write end until not one byte more fits; the count of bytes put in.
std::size_t fill_pipe(int writer);
// The bytes process `pid` has written so far, as the kernel counts them; -1 when unknown.
long long written_bytes(int pid);
// Waits until process `pid`, sent SIGSTOP, stands stopped; false when it does not in time.
bool wait_until_stopped(int pid);
// Descriptor numbers the direct runs hand to ferrit.
constexpr int kSharedNumber = 10;
constexpr int kReplyNumber = 11;
constexpr const char* kDirectArgument = "10;0;11;0";

// The shipped program, and the same built with a tenth of its bounds (the shipped one where the
// build has none): tests that wait a bound out run the latter.
extern const char* const kShippedFerrit;
extern const char* const kShortFerrit;

// The little-endian length word for a text block of `length` bytes.
std::string word_of(std::uint32_t length);
// Lines of mixed text, cut to `length` bytes.
std::string sample_text(std::size_t length);
// 'a' to 'z' over and over, as the clipboard_owner's incr mode sends it.
std::string pattern_text(std::size_t length);

// ---- The display servers ---------------------------------------------------------------------

// Owners that misbehave, each as both display systems' own owners play it.
enum class Misbehaviour { image_only, never_writes, dies_mid_transfer, endless };

struct DisplayKind {
  std::string name;
  std::vector<std::string> (*environment)();  // entries that make a program see this display alone
  std::string (*missing)();                   // why this display cannot be tested, empty when it can
  const char* waiter;                         // the program that waits on the clipboard's owner
  std::vector<std::string> (*text_owner)(const std::string& path);
  std::vector<std::string> (*misbehaving_owner)(Misbehaviour misbehaviour);
  bool end_is_marked;  // an owner's end of the text is a message of its own, not just a close
  char endless_byte;   // what the endless owner sends, again and again
};

extern const DisplayKind kX11;
extern const DisplayKind kWayland;

// The test process's own servers, started at the first call; their `missing` says whether
// they could be.
testsupport::PrivateXServer& x_server();
std::string x11_missing();
std::string wayland_missing();
int compositor_pid();
const std::string& compositor_runtime_directory();
const std::string& compositor_display();

// The environment entries that make a program see only the X server, or only the compositor.
std::vector<std::string> x11_only();
std::vector<std::string> wayland_only();
std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second);

// xclip and xsel owning the X11 clipboard with a file's bytes.
std::vector<std::string> xclip_owner(const std::string& path);
std::vector<std::string> xsel_owner(const std::string& path);
// wl-copy owning the Wayland clipboard with a file's bytes, typed as UTF-8 text.
std::vector<std::string> wl_copy_owner(const std::string& path);

// Waits until `display`'s clipboard has an owner (`wait-owner`) or none (`wait-none`), as
// programs that see `environment` find it; 0 when it does.
int wait_clipboard(const DisplayKind& display, const char* mode, const std::vector<std::string>& environment);

// One owner of a display's clipboard for one test, stopped when the test ends, whether it passed
// or not (wl-copy by taking the clipboard from it, so that it removes its copy of the text). An
// argument "<" followed by a path makes that file the owner's standard input. `environment`,
// when given, is what the owner sees instead of the display's own entries.
class Owner {
 public:
  Owner(const DisplayKind& display, std::vector<std::string> arguments, std::vector<std::string> environment = {});
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  int pid() const { return pid_; }
  // True while the owner has not ended.
  bool running() const;

 private:
  const DisplayKind& display_;
  std::vector<std::string> environment_;
  int pid_ = -1;
  bool wl_copy_ = false;  // wl-copy, which must be made to let go so that it cleans up after itself
};

// A test of one display system, skipped with the reason where the test process cannot start its
// server.
template <const DisplayKind& kDisplay>
class OnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = kDisplay.missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
};

// ---- Running ferrit ----------------------------------------------------------------------------

// ferrit-call run with `environment`, starting `ferrit`.
RunResult run_caller(const std::vector<std::string>& environment, const std::vector<std::string>& options = {},
                     double timeout = 60, const char* ferrit = kShippedFerrit);

enum class Shared { memory, read_only_memory, pipe, null_device };

// What the test hands ferrit as the reply handle.
enum class Reply {
  pipe,                   // the write end of a fresh pipe
  full_pipe,              // the same, filled up so that no byte more fits
  full_nonblocking_pipe,  // filled up, and non-blocking for the caller and ferrit alike
  read_end,               // the read end of the pipe
  same_as_shared,         // the shared object's own descriptor number
  duplicate_of_shared,    // another descriptor on the shared object's open file
  reopened_shared,        // the shared object opened once more, for writing
};

struct DirectOptions {
  std::vector<std::string> environment;  // what ferrit sees besides the test's own environment
  bool clear_environment = false;        // ferrit sees `environment` alone
  const char* ferrit = kShippedFerrit;
  Shared shared = Shared::memory;
  std::size_t room = 4096;
  // A shared object of the test's own (see shared_objects.h), handed over in place of a fresh
  // memfd of `room` bytes; the test keeps it, and looks at it afterwards.
  int object = -1;
  Reply reply = Reply::pipe;
  bool reader_closed = false;
  int shared_number = kSharedNumber;
  int reply_number = kReplyNumber;
  // Either handle handed over under the number it has in the test's own process, as a caller
  // that spawns ferrit with its own descriptors does; the argument then names those numbers.
  bool shared_keeps_its_number = false;
  bool reply_keeps_its_number = false;
  std::vector<std::string> arguments = {"ferrit", kDirectArgument};
  // Programs that ferrit runs under, such as strace or time, in front of its own path.
  std::vector<std::string> prefix;
  // Descriptors closed in ferrit's process before it starts.
  std::vector<int> closed;
  // When above 0, a full pipe is emptied this long after ferrit starts.
  double drain_after_seconds = 0;
  // Runs in ferrit's process before it starts, after its descriptors are set: limits, say.
  std::function<void()> in_child;
  double timeout = 60;
};

// ferrit run with descriptors set up by the test itself, and what came back through them.
struct DirectRun {
  RunResult result;
  std::string word;        // bytes on the reply pipe, after any the test put there
  std::string block;       // the shared object's first bytes
  int reply_flags = -1;    // the reply pipe's status flags as the caller sees them afterwards
  std::size_t filler = 0;  // bytes the test put into the pipe to fill it
};

DirectRun run_directly(const DirectOptions& options);
// The common case: a memfd of `room` bytes and a fresh reply pipe, for a program that sees
// `environment`.
DirectRun run_directly(const std::vector<std::string>& environment, std::size_t room,
                       const char* ferrit = kShippedFerrit);

// A failed run: status 1, no length word, nothing printed, and no wait past the bound; and the
// object as the caller left it, with nothing in it of what the owner `offered` or of anything
// else, although the text goes into the object as it arrives. Only where the length word's own
// write failed (`word_failed`) does it hold the text block: `offered` and its NUL.
void expect_clean_failure(const DirectRun& run, const std::string& offered = {}, bool word_failed = false);
// A run ended by its bound of `run_seconds` while an owner trickles `sent` again and again: a
// failed run as above, near the bound.
void expect_ended_at_the_run_bound(const DirectRun& run, double run_seconds, char sent);

}  // namespace ferrittest
