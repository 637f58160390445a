// What a run leaves in the caller's object, on each display system: after a failure, its size
// and every byte as the caller left them, whatever ferrit had written into it on the way (only
// when the length word itself cannot be written does the text block stay); and an object that
// the caller cuts, opens for appending or makes of huge pages gets its text or a clean failure,
// never a signal, and never a size of ferrit's making.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sys/mman.h>
#include <sys/resource.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "harness.h"
#include "loop_mount.h"
#include "shared_objects.h"

namespace {

using namespace ferrittest;

// How long a test waits for ferrit to reach a point of its run: well past any run's bound.
constexpr double kProgressSeconds = 40;
// A text that a cut can fall in the middle of, the room it is offered, where the test waits for
// ferrit to have got to, and what the caller cuts its object to there.
constexpr std::size_t kLongText = 24 << 20;
constexpr std::size_t kLongRoom = 32 << 20;
constexpr std::size_t kCutAfter = 8 << 20;
constexpr std::size_t kCutTo = 1 << 20;
// A text of ISO 8859-1 that takes twice its bytes once converted.
constexpr std::size_t kLatin1Text = 8 << 20;

// The program that measures a run's peak resident set, and the most ferrit may reach, whatever
// the text's size and whatever it keeps of the caller's bytes: those go to a memfd of its own.
constexpr const char* kTimePath = "/usr/bin/time";
constexpr long kMostPeakKilobytes = 8 << 10;

enum class ReplyEnd {
  pipe,         // the write end of a fresh pipe that the test reads
  read_end,     // the read end instead, which no write can go to
  reader_gone,  // the write end of a pipe whose reader has closed it
  full_pipe,    // the write end of a pipe the test filled and never reads
};

// ferrit running in the background with the test's `object` as its shared object and a pipe's
// end as its reply handle, for a test that acts on the object while it runs.
class ObjectRun {
 public:
  // `limit`, when given, runs in ferrit's process before it starts, after its descriptors are
  // placed: a resource limit of the caller's, say.
  ObjectRun(int object, const std::vector<std::string>& environment, const char* ferrit = kShippedFerrit,
            ReplyEnd reply = ReplyEnd::pipe, const std::string& peak_file = {},
            const std::function<void()>& limit = {}) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    reader_ = ends[0];
    writer_ = ends[1];
    if (reply == ReplyEnd::full_pipe) filler_ = fill_pipe(writer_);
    if (reply == ReplyEnd::reader_gone) {
      ::close(reader_);
      reader_ = -1;
    }
    int given = reply == ReplyEnd::read_end ? ends[0] : ends[1];
    testsupport::RunOptions options;
    options.environment = environment;
    options.in_child = [object, given, limit] {
      if (!testsupport::place_descriptors({{object, kSharedNumber}, {given, kReplyNumber}})) ::_exit(kNotPlacedStatus);
      if (limit) limit();
    };
    if (peak_file.empty()) {
      EXPECT_TRUE(program_.start(ferrit, {"ferrit", kDirectArgument}, options));
    } else {
      // Its peak resident set, in KiB, as /usr/bin/time sees it.
      EXPECT_TRUE(
          program_.start(kTimePath, {kTimePath, "-f", "%M", "-o", peak_file, ferrit, kDirectArgument}, options));
    }
    // The word's end of file comes when ferrit's copy of the write end goes.
    ::close(writer_);
    writer_ = -1;
  }
  ~ObjectRun() {
    if (reader_ >= 0) ::close(reader_);
  }
  ObjectRun(const ObjectRun&) = delete;
  ObjectRun& operator=(const ObjectRun&) = delete;

  int pid() const { return program_.pid(); }
  bool has_ended() { return program_.has_ended(); }

  // Waits for ferrit's end and reads what it wrote to the pipe.
  RunResult finish() {
    RunResult result = program_.finish(kProgressSeconds + kMarginSeconds);
    if (reader_ >= 0) {
      ::fcntl(reader_, F_SETFL, ::fcntl(reader_, F_GETFL) | O_NONBLOCK);
      char buffer[4096];
      ssize_t got;
      while ((got = ::read(reader_, buffer, sizeof buffer)) > 0) word_.append(buffer, static_cast<std::size_t>(got));
      word_ = word_.substr(std::min(filler_, word_.size()));
    }
    return result;
  }
  // What ferrit wrote to the pipe, after the bytes the test filled it with.
  const std::string& word() const { return word_; }

 private:
  testsupport::WatchedProgram program_;
  int reader_ = -1;
  int writer_ = -1;
  std::size_t filler_ = 0;
  std::string word_;
};

// A run that failed: status 1 by its own exit, no word, nothing printed, in time.
void expect_failure(const RunResult& result, const std::string& word) {
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.signal, 0) << "ferrit died of a signal";
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(word, "");
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.error, "");
}

// Waits until ferrit has written into `object` at `offset`, where the caller had left `left`;
// false when the run ends or the time runs out first.
bool wait_for_progress(int object, std::size_t offset, char left, ObjectRun& run) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kProgressSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string byte = bytes_of(object, offset, 1);
    if (byte.size() == 1 && byte[0] != left) return true;
    if (run.has_ended()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// True when `pid` sits in a wait for its descriptors to become ready.
bool is_waiting(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Waits until ferrit has taken everything that came and waits for more, so that what the test
// does next falls between two of its pieces, not inside one.
void wait_until_waiting(int pid) {
  constexpr int kSteadyLooks = 20;
  if (!std::ifstream("/proc/" + std::to_string(pid) + "/syscall")) {
    // Where a process's system call cannot be seen, a pause long past any one piece stands in.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int steady = 0;
  while (steady < kSteadyLooks && std::chrono::steady_clock::now() < deadline) {
    steady = is_waiting(pid) ? steady + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(steady, kSteadyLooks) << "ferrit did not settle into a wait";
}

// ---- Owners of each display ------------------------------------------------------------------

struct PromiseDisplay {
  const DisplayKind* kind;
  // An owner of `length` bytes of the 'a' to 'z' pattern, written in pieces that a pause can
  // fall between; `file` is where it may keep them.
  std::vector<std::string> (*pattern_owner)(std::size_t length, const std::string& file);
  // An owner of `length` bytes of 0xE9 as STRING, which ferrit takes as ISO 8859-1, written in
  // pieces.
  std::vector<std::string> (*latin1_owner)(std::size_t length, const std::string& file);
  // An owner that writes a little now and then for as long as it is read.
  std::vector<std::string> (*trickling_owner)();
};

const PromiseDisplay kPromiseX11 = {
    &kX11,
    [](std::size_t length, const std::string&) -> std::vector<std::string> {
      return {CLIPBOARD_OWNER_PATH, "incr", std::to_string(length)};
    },
    [](std::size_t length, const std::string&) -> std::vector<std::string> {
      return {CLIPBOARD_OWNER_PATH, "incr-latin1", std::to_string(length)};
    },
    []() -> std::vector<std::string> {
      return {CLIPBOARD_OWNER_PATH, "slow-incr", trickle_pause(kShortWaitSeconds)};
    },
};

const PromiseDisplay kPromiseWayland = {
    &kWayland,
    [](std::size_t length, const std::string& file) -> std::vector<std::string> {
      testsupport::write_file(file, pattern_text(length));
      return {WAYLAND_OWNER_PATH, "text", file};
    },
    [](std::size_t length, const std::string& file) -> std::vector<std::string> {
      testsupport::write_file(file, std::string(length, '\xE9'));
      return {WAYLAND_OWNER_PATH, "typed", "STRING", file};
    },
    []() -> std::vector<std::string> {
      return {WAYLAND_OWNER_PATH, "trickle", trickle_pause(kShortWaitSeconds)};
    },
};

struct KindCase {
  std::string name;
  ObjectKind kind;
};
const KindCase kObjectKinds[] = {
    {"a fresh memfd", ObjectKind::fresh},
    {"a reused object full of the caller's bytes", ObjectKind::filled},
    {"an object of the caller's bytes and holes", ObjectKind::patchy},
};

class Promise : public ::testing::TestWithParam<const PromiseDisplay*> {
 protected:
  void SetUp() override {
    std::string missing = display().missing();
    if (!missing.empty()) GTEST_SKIP() << display().name << ": " << missing;
  }
  const DisplayKind& display() const { return *GetParam()->kind; }
  const PromiseDisplay& owners() const { return *GetParam(); }
  std::vector<std::string> environment() const { return display().environment(); }

  // Runs ferrit against each kind of object while `owner` serves, and checks that every failed
  // run leaves the object exactly as it was.
  void expect_each_object_left_as_it_was(const std::vector<std::string>& owner, std::size_t room,
                                         const char* ferrit = kShippedFerrit) {
    Owner serving(display(), owner);
    for (const KindCase& row : kObjectKinds) {
      SCOPED_TRACE(row.name);
      Descriptor object(caller_object(row.kind, room));
      ASSERT_GE(object.get(), 0);
      ObjectSnapshot before = snapshot_of(object.get());
      ObjectRun run(object.get(), environment(), ferrit);
      expect_failure(run.finish(), run.word());
      // A memfd is given back every page that ferrit filled.
      expect_as_left(object.get(), before, true);
    }
  }
};

// ---- After a failed run, the object as the caller left it ------------------------------------

TEST_P(Promise, LeavesTheObjectAsItWasWhenTheTextIsOneByteTooLarge) {
  struct SizeCase {
    std::string name;
    std::size_t length;
  };
  const SizeCase cases[] = {{"small", 100'000}, {"several pieces", 3'000'000}};
  testsupport::ScratchDirectory scratch;
  for (const SizeCase& row : cases) {
    SCOPED_TRACE(row.name);
    testsupport::write_file(scratch.file("text"), sample_text(row.length));
    // The NUL needs its byte too: a room of the text's length is one byte short.
    expect_each_object_left_as_it_was(display().text_owner(scratch.file("text")), row.length);
  }
}

TEST_P(Promise, LeavesTheObjectAsItWasWhenTheOwnerDiesMidTransfer) {
  // A Wayland pipe closed by a dying owner looks like the end of its text, which is handed over.
  if (!display().end_is_marked) GTEST_SKIP() << "on " << display().name << " an owner's end is its text's end";
  expect_each_object_left_as_it_was(display().misbehaving_owner(Misbehaviour::dies_mid_transfer), 8 << 20,
                                    kShortFerrit);
}

TEST_P(Promise, LeavesTheObjectAsItWasWhenTheOwnerWritesWithoutEnd) {
  expect_each_object_left_as_it_was(display().misbehaving_owner(Misbehaviour::endless), 4 << 20);
}

TEST_P(Promise, LeavesTheObjectAsItWasWhenTheOwnerTricklesPastTheRunsBound) {
  expect_each_object_left_as_it_was(owners().trickling_owner(), 1 << 20, kShortFerrit);
}

TEST_P(Promise, LeavesTheObjectAsItWasWhenTheOwnerNeverWrites) {
  expect_each_object_left_as_it_was(display().misbehaving_owner(Misbehaviour::never_writes), 4096, kShortFerrit);
}

TEST_P(Promise, LeavesTheObjectAsItWasWhenALatin1TextCannotFitOnceConverted) {
  // It fits as it comes, but each of its bytes takes two in UTF-8: in pieces, the first of them
  // have gone into the object by the time the rest cannot fit.
  constexpr std::size_t kLength = 1 << 20;
  testsupport::ScratchDirectory scratch;
  expect_each_object_left_as_it_was(owners().latin1_owner(kLength, scratch.file("text")), kLength + 1);
}

TEST_P(Promise, LeavesTheObjectAsItWasWhenTheTransferStopsHalfway) {
  struct StopCase {
    std::string name;
    bool x_server;  // the X server stops, rather than the owner
  };
  std::vector<StopCase> cases = {{"the owner stops", false}};
  if (display().end_is_marked) cases.push_back({"the X server stops", true});
  testsupport::ScratchDirectory scratch;
  for (const StopCase& stop : cases) {
    for (const KindCase& row : kObjectKinds) {
      SCOPED_TRACE(stop.name + ", " + row.name);
      Owner owner(display(), owners().pattern_owner(kLongText, scratch.file("text")));
      Descriptor object(caller_object(row.kind, kLongRoom));
      ASSERT_GE(object.get(), 0);
      ObjectSnapshot before = snapshot_of(object.get());
      ObjectRun run(object.get(), environment(), kShortFerrit);
      int stopped = stop.x_server ? x_server().pid() : owner.pid();
      ASSERT_TRUE(wait_for_progress(object.get(), kCutAfter, before.bytes[kCutAfter], run));
      ::kill(stopped, SIGSTOP);
      RunResult result = run.finish();
      ::kill(stopped, SIGCONT);
      expect_failure(result, run.word());
      expect_as_left(object.get(), before, true);
    }
  }
}

TEST_P(Promise, LeavesTheObjectAsItWasWhenFerritIsStoppedPastItsBoundMidText) {
  // A job stopped from its terminal (Ctrl-Z), or held in a debugger, and continued once the
  // run's bound and the time it is given to end are over: the run fails as any other that
  // outlasts its bound, and gives the object back first.
  constexpr double kStoppedSeconds = kShortRunSeconds + 1;
  testsupport::ScratchDirectory scratch;
  for (const KindCase& row : kObjectKinds) {
    SCOPED_TRACE(row.name);
    Owner owner(display(), owners().pattern_owner(kLongText, scratch.file("text")));
    Descriptor object(caller_object(row.kind, kLongRoom));
    ASSERT_GE(object.get(), 0);
    ObjectSnapshot before = snapshot_of(object.get());
    ObjectRun run(object.get(), environment(), kShortFerrit);
    // On a loaded machine the bound may end the run before the text has come this far: the run
    // must then have failed as cleanly.
    if (wait_for_progress(object.get(), kCutAfter, before.bytes[kCutAfter], run)) {
      // The owner first, so that the text cannot be whole before ferrit stops.
      ::kill(owner.pid(), SIGSTOP);
      ::kill(run.pid(), SIGSTOP);
      std::this_thread::sleep_for(std::chrono::duration<double>(kStoppedSeconds));
      ::kill(run.pid(), SIGCONT);
    }
    RunResult result = run.finish();
    ::kill(owner.pid(), SIGCONT);
    expect_failure(result, run.word());
    expect_as_left(object.get(), before, true);
  }
}

TEST_P(Promise, LeavesTheObjectAsItWasWhenItsBoundEndsTheRunMidConversion) {
  // ferrit has the whole ISO 8859-1 text and is turning it into UTF-8 in the object when its
  // bound comes, and it gets the processor only now and then after it (a loaded machine): the
  // run fails, and what the conversion wrote is given back before the run is taken for stuck.
  constexpr std::size_t kLength = 48 << 20;
  constexpr auto kRunning = std::chrono::milliseconds(10);
  constexpr auto kStopped = std::chrono::milliseconds(40);
  testsupport::ScratchDirectory scratch;
  Owner owner(display(), owners().latin1_owner(kLength, scratch.file("text")));
  for (ObjectKind kind : {ObjectKind::fresh, ObjectKind::filled}) {
    SCOPED_TRACE(kind == ObjectKind::fresh ? "a fresh memfd" : "a reused object");
    Descriptor object(caller_object(kind, 2 * kLength + 1));
    ASSERT_GE(object.get(), 0);
    ObjectSnapshot before = snapshot_of(object.get());
    ObjectRun run(object.get(), environment(), kShortFerrit);
    // The conversion writes from the end backwards. On a loaded machine the bound may end the
    // run before it gets there: the run must then have failed as cleanly.
    if (wait_for_progress(object.get(), 2 * kLength - 1, before.bytes[2 * kLength - 1], run)) {
      ::kill(run.pid(), SIGSTOP);
      std::this_thread::sleep_for(std::chrono::duration<double>(kShortRunSeconds + 0.5));
      auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kProgressSeconds);
      while (!run.has_ended() && std::chrono::steady_clock::now() < deadline) {
        ::kill(run.pid(), SIGCONT);
        std::this_thread::sleep_for(kRunning);
        ::kill(run.pid(), SIGSTOP);
        std::this_thread::sleep_for(kStopped);
      }
      // An ended run waits to be collected, so its number is still its own.
      ::kill(run.pid(), SIGCONT);
    }
    RunResult result = run.finish();
    // A loaded machine may also have let the conversion end before ferrit stopped.
    if (result.exit_code == 0) {
      EXPECT_EQ(run.word(), word_of(static_cast<std::uint32_t>(2 * kLength + 1)));
      std::string converted;
      for (std::size_t at = 0; at < kLength; ++at) converted += "\xC3\xA9";
      expect_block_then_as_left(object.get(), converted + std::string(1, '\0'), before);
      continue;
    }
    expect_failure(result, run.word());
    expect_as_left(object.get(), before, true);
  }
}

TEST_P(Promise, StaysSmallWhileItKeepsAndGivesBackAReusedObject) {
  if (::access(kTimePath, X_OK) != 0) GTEST_SKIP() << kTimePath << " (Debian: time) is not installed";
  constexpr std::size_t kLength = 50'000'000;
  struct SizeCase {
    std::string name;
    std::size_t room;
    bool fits;  // otherwise one byte too large: every byte it wrote over is given back
  };
  const SizeCase cases[] = {{"handed over", 64 << 20, true}, {"one byte too large", kLength, false}};
  testsupport::ScratchDirectory scratch;
  const std::string text = sample_text(kLength);
  testsupport::write_file(scratch.file("text"), text);
  Owner owner(display(), display().text_owner(scratch.file("text")));
  for (const SizeCase& row : cases) {
    SCOPED_TRACE(row.name);
    Descriptor object(caller_object(ObjectKind::filled, row.room));
    ASSERT_GE(object.get(), 0);
    ObjectSnapshot before = snapshot_of(object.get());
    ObjectRun run(object.get(), environment(), kShippedFerrit, ReplyEnd::pipe, scratch.file("peak"));
    RunResult result = run.finish();
    if (row.fits) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(run.word(), word_of(kLength + 1));
      expect_block_then_as_left(object.get(), text + std::string(1, '\0'), before);
    } else {
      expect_failure(result, run.word());
      expect_as_left(object.get(), before, true);
    }
    std::string measured = testsupport::read_file(scratch.file("peak"));
    measured.erase(measured.find_last_not_of('\n') + 1);
    long peak_kilobytes = std::atol(measured.substr(measured.rfind('\n') + 1).c_str());
    EXPECT_GT(peak_kilobytes, 0);
    // A sanitized ferrit's resident set says nothing of ferrit's own.
    if (!testsupport::kSanitizedBuild) {
      EXPECT_LT(peak_kilobytes, kMostPeakKilobytes);
    }
  }
}

TEST_P(Promise, LeavesTheObjectAsItWasWhenTheReplyHandleCannotTakeTheWord) {
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "abc");
  Owner owner(display(), display().text_owner(scratch.file("text")));
  for (const KindCase& row : kObjectKinds) {
    SCOPED_TRACE(row.name);
    Descriptor object(caller_object(row.kind, 4096));
    ObjectSnapshot before = snapshot_of(object.get());
    ObjectRun run(object.get(), environment(), kShippedFerrit, ReplyEnd::read_end);
    expect_failure(run.finish(), run.word());
    expect_as_left(object.get(), before, true);
  }
}

TEST_P(Promise, KeepsTheTextBlockAndNothingElseWhenOnlyTheLengthWordFails) {
  struct ReplyCase {
    std::string name;
    ReplyEnd reply;
  };
  const ReplyCase cases[] = {{"the reader has gone", ReplyEnd::reader_gone},
                             {"the pipe stays full", ReplyEnd::full_pipe}};
  testsupport::ScratchDirectory scratch;
  const std::string text = sample_text(300'000);
  testsupport::write_file(scratch.file("text"), text);
  Owner owner(display(), display().text_owner(scratch.file("text")));
  for (const ReplyCase& reply : cases) {
    for (const KindCase& row : kObjectKinds) {
      SCOPED_TRACE(reply.name + ", " + row.name);
      Descriptor object(caller_object(row.kind, 1 << 20));
      ObjectSnapshot before = snapshot_of(object.get());
      ObjectRun run(object.get(), environment(), kShortFerrit, reply.reply);
      expect_failure(run.finish(), run.word());
      // The text block is in place when the word is written; nothing else of ferrit's is.
      expect_block_then_as_left(object.get(), text + std::string(1, '\0'), before);
    }
  }
}

// ---- An object the caller cuts, appends to, or makes of huge pages ----------------------------

// How many runs the owner may be paused too late in before a cut test gives up.
constexpr int kMostCutAttempts = 10;

// How a run with a cut went: its result and word, and whether the owner stood paused with part
// of its text of `text_bytes` unwritten, so that the cut came mid-text.
struct CutRun {
  RunResult result;
  std::string word;
  bool cut_mid_text = false;
};

// Runs ferrit with `given` (a descriptor on the caller's `object`) while the owner of
// `owner_arguments` serves its text of `text_bytes`, and cuts the object to `cut_to` once
// ferrit has written past `cut_after`, in a pause of the owner's. A watcher that a loaded
// machine holds back may pause the owner only once it has written all of its text: the object
// is then not cut, and the run shows nothing.
CutRun run_cut(const DisplayKind& display, const std::vector<std::string>& owner_arguments, std::size_t text_bytes,
               int object, int given, const ObjectSnapshot& before, std::size_t cut_after, std::size_t cut_to) {
  CutRun cut;
  Owner owner(display, owner_arguments);
  long long written_before = written_bytes(owner.pid());
  ObjectRun run(given, display.environment());
  EXPECT_TRUE(wait_for_progress(object, cut_after, before.bytes[cut_after], run));
  ::kill(owner.pid(), SIGSTOP);
  cut.cut_mid_text = written_before >= 0 && wait_until_stopped(owner.pid()) &&
                     written_bytes(owner.pid()) - written_before < static_cast<long long>(text_bytes);
  if (cut.cut_mid_text) {
    wait_until_waiting(run.pid());
    EXPECT_EQ(::ftruncate(object, static_cast<off_t>(cut_to)), 0);
  }
  ::kill(owner.pid(), SIGCONT);
  cut.result = run.finish();
  cut.word = run.word();
  return cut;
}

TEST_P(Promise, FailsWithoutASignalWhenTheCallerCutsItsObjectMidText) {
  struct CutCase {
    std::string name;
    bool appending;  // the descriptor ferrit gets writes only at the object's end
  };
  const CutCase cases[] = {{"a plain descriptor", false}, {"a descriptor opened for appending", true}};
  testsupport::ScratchDirectory scratch;
  for (const CutCase& cut : cases) {
    for (ObjectKind kind : {ObjectKind::fresh, ObjectKind::filled}) {
      SCOPED_TRACE(cut.name + (kind == ObjectKind::fresh ? ", a fresh memfd" : ", a reused object"));
      bool cut_mid_text = false;
      for (int attempt = 0; !cut_mid_text && attempt < kMostCutAttempts; ++attempt) {
        Descriptor object(caller_object(kind, kLongRoom));
        Descriptor appending(cut.appending ? appending_descriptor(object.get()) : -1);
        ASSERT_GE(object.get(), 0);
        ObjectSnapshot before = snapshot_of(object.get());
        CutRun run = run_cut(display(), owners().pattern_owner(kLongText, scratch.file("text")), kLongText,
                             object.get(), cut.appending ? appending.get() : object.get(), before, kCutAfter, kCutTo);
        cut_mid_text = run.cut_mid_text;
        if (!cut_mid_text) continue;
        expect_failure(run.result, run.word);
        // What the caller cut stays cut; below the cut, its bytes are back.
        before.size = kCutTo;
        before.bytes.resize(kCutTo);
        expect_as_left(object.get(), before, false);
      }
      EXPECT_TRUE(cut_mid_text) << "the owner was never paused before it had written its whole text";
    }
  }
}

TEST_P(Promise, NeverGrowsAnObjectCutBelowWhatTheConvertedTextNeeds) {
  testsupport::ScratchDirectory scratch;
  // The ISO 8859-1 text fits the cut object as it comes, but not once converted in place.
  constexpr std::size_t kCutToMidConversion = kLatin1Text + kLatin1Text / 2;
  for (ObjectKind kind : {ObjectKind::fresh, ObjectKind::filled}) {
    SCOPED_TRACE(kind == ObjectKind::fresh ? "a fresh memfd" : "a reused object");
    bool cut_mid_text = false;
    for (int attempt = 0; !cut_mid_text && attempt < kMostCutAttempts; ++attempt) {
      Descriptor object(caller_object(kind, 2 * kLatin1Text + 1));
      ASSERT_GE(object.get(), 0);
      ObjectSnapshot before = snapshot_of(object.get());
      CutRun run = run_cut(display(), owners().latin1_owner(kLatin1Text, scratch.file("text")), kLatin1Text,
                           object.get(), object.get(), before, kLatin1Text / 2, kCutToMidConversion);
      cut_mid_text = run.cut_mid_text;
      if (!cut_mid_text) continue;
      expect_failure(run.result, run.word);
      before.size = kCutToMidConversion;
      before.bytes.resize(kCutToMidConversion);
      expect_as_left(object.get(), before, false);
    }
    EXPECT_TRUE(cut_mid_text) << "the owner was never paused before it had written its whole text";
  }
}

TEST_P(Promise, FailsWithoutASignalWhenTheObjectsFileSystemFillsMidText) {
  struct FullCase {
    std::string name;
    int flags;
  };
  const FullCase cases[] = {{"a plain descriptor", 0}, {"a descriptor opened for appending", O_APPEND}};
  constexpr std::size_t kFileSystemBytes = 8 << 20;
  testsupport::ScratchDirectory scratch;
  Owner owner(display(), owners().pattern_owner(kLongText, scratch.file("text")));
  for (const FullCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::string why;
    Descriptor object(file_on_small_tmpfs(kFileSystemBytes, kLongRoom, row.flags, &why));
    if (object.get() < 0) GTEST_SKIP() << why;
    ObjectSnapshot before = snapshot_of(object.get());
    ObjectRun run(object.get(), environment());
    expect_failure(run.finish(), run.word());
    // Every page ferrit filled is given back to the file system.
    expect_as_left(object.get(), before, true);
  }
}

TEST_P(Promise, GivesBackAReusedFileOnANearlyFullDiskOrHandsTheTextOver) {
  // Where each overwritten block is written anew (btrfs), the caller's bytes can be put back
  // only while the disk has room for them: a text that would take that room fails first.
  // Where blocks are overwritten in place, a reused file takes a text however full the disk is.
  struct DiskCase {
    std::string name;
    std::vector<std::string> mkfs;
    int megabytes;
    std::size_t length;
    long long free_bytes;  // left free on the disk before the run
    bool fits;
  };
  constexpr long long kMegabyte = 1 << 20;
  const DiskCase cases[] = {
      {"btrfs, a text that would fill it", {"mkfs.btrfs", "-q", "-f"}, 300, kLongText, 8 * kMegabyte, false},
      {"btrfs, a text with room to spare", {"mkfs.btrfs", "-q", "-f"}, 300, 2 << 20, 16 * kMegabyte, true},
      {"ext4", {"mkfs.ext4", "-q", "-F", "-m", "0"}, 64, kLongText, 2 * kMegabyte, true},
      {"XFS", {"mkfs.xfs", "-q", "-f"}, 300, kLongText, 2 * kMegabyte, true},
  };
  for (const DiskCase& row : cases) {
    SCOPED_TRACE(row.name);
    testsupport::ScratchDirectory scratch;
    testsupport::LoopMount disk;
    std::string why = disk.mount(scratch.path(), row.mkfs, row.megabytes);
    if (!why.empty()) GTEST_SKIP() << why;
    Owner owner(display(), owners().pattern_owner(row.length, scratch.file("text")));
    Descriptor object(::open((disk.path() + "/object").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(object.get(), 0);
    ASSERT_EQ(::ftruncate(object.get(), kLongRoom), 0);
    ASSERT_TRUE(fill_object(object.get(), ObjectKind::filled, kLongRoom));
    ASSERT_EQ(::fsync(object.get()), 0);
    ASSERT_TRUE(fill_disk_leaving(disk.path() + "/filler", row.free_bytes));
    ObjectSnapshot before = snapshot_of(object.get());
    ObjectRun run(object.get(), environment());
    RunResult result = run.finish();
    if (row.fits) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(run.word(), word_of(static_cast<std::uint32_t>(row.length + 1)));
      expect_block_then_as_left(object.get(), pattern_text(row.length) + std::string(1, '\0'), before);
    } else {
      expect_failure(result, run.word());
      expect_as_left(object.get(), before, false);
    }
  }
}

TEST_P(Promise, HandsOverTheTextThroughTheObjectsOwnHugePages) {
  constexpr std::size_t kObjectPages = 8;
  HugePages pages(kObjectPages);
  if (!pages.missing().empty()) GTEST_SKIP() << pages.missing();
  const std::size_t room = kObjectPages * pages.page_bytes();
  struct HugeCase {
    std::string name;
    ObjectKind kind;
    std::size_t length;
    bool fits;
  };
  const HugeCase cases[] = {
      {"a fresh object", ObjectKind::fresh, 4 << 20, true},
      {"a reused object", ObjectKind::filled, 4 << 20, true},
      {"a reused object, a text one byte too large", ObjectKind::filled, room, false},
      // Every huge page the text took goes back to the pool.
      {"a fresh object, a text one byte too large", ObjectKind::fresh, room, false},
  };
  testsupport::ScratchDirectory scratch;
  for (const HugeCase& row : cases) {
    SCOPED_TRACE(row.name);
    Owner owner(display(), owners().pattern_owner(row.length, scratch.file("text")));
    Descriptor object(huge_page_object(room));
    ASSERT_GE(object.get(), 0);
    ASSERT_TRUE(fill_object(object.get(), row.kind, room));
    ObjectSnapshot before = snapshot_of(object.get());
    ObjectRun run(object.get(), environment());
    RunResult result = run.finish();
    EXPECT_EQ(result.signal, 0);
    if (!row.fits) {
      expect_failure(result, run.word());
      expect_as_left(object.get(), before, true);
      continue;
    }
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(run.word(), word_of(static_cast<std::uint32_t>(row.length + 1)));
    expect_block_then_as_left(object.get(), pattern_text(row.length) + std::string(1, '\0'), before);
  }
}

TEST_P(Promise, LeavesAHugePageObjectAsItWasWhenThePoolRunsOutMidText) {
  // The object is sized for more huge pages than are free: the text takes those that are, and
  // the next piece finds none. Every page it took goes back.
  constexpr long kFreePages = 2;
  constexpr std::size_t kObjectPages = 8;
  HugePages pages(kFreePages);
  if (!pages.missing().empty()) GTEST_SKIP() << pages.missing();
  if (pages.free_pages() != kFreePages) GTEST_SKIP() << "the system holds other huge pages free than the test made";
  const std::size_t room = kObjectPages * pages.page_bytes();
  const std::size_t length = (kFreePages + 1) * pages.page_bytes();
  testsupport::ScratchDirectory scratch;
  Owner owner(display(), owners().pattern_owner(length, scratch.file("text")));
  Descriptor object(huge_page_object(room));
  ASSERT_GE(object.get(), 0);
  ObjectSnapshot before = snapshot_of(object.get());
  ObjectRun run(object.get(), environment());
  expect_failure(run.finish(), run.word());
  expect_as_left(object.get(), before, true);
}

// ---- Objects of every kind, and the caller's limits --------------------------------------------

// A memfd of `room` bytes, full of the caller's bytes when `filled`, under `seals`; -1 when it
// cannot be made.
int sealed_object(std::size_t room, bool filled, unsigned seals) {
  int object = ::memfd_create("ferrit-test-sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (object < 0 || ::ftruncate(object, static_cast<off_t>(room)) != 0 ||
      (filled && !fill_object(object, ObjectKind::filled, room)) || ::fcntl(object, F_ADD_SEALS, seals) != 0) {
    if (object >= 0) ::close(object);
    return -1;
  }
  return object;
}

// Another descriptor on a fresh memfd of `room` bytes, opened with `flags`.
int reopened_object(std::size_t room, int flags) {
  Descriptor object(caller_object(ObjectKind::fresh, room));
  return object.get() < 0 ? -1 : ::open(("/proc/self/fd/" + std::to_string(object.get())).c_str(), flags | O_CLOEXEC);
}

// A file of `room` bytes with no name in `directory`, opened for reading and writing with `flags`.
int unnamed_file(const char* directory, std::size_t room, int flags) {
  int file = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC | flags, 0600);
  if (file >= 0 && ::ftruncate(file, static_cast<off_t>(room)) != 0) {
    ::close(file);
    return -1;
  }
  return file;
}

// An object's size, blocks and first bytes: all that a run may change of one too large to read.
ObjectSnapshot start_of(int object) {
  constexpr std::size_t kLooked = 2 << 20;
  ObjectSnapshot snapshot;
  struct stat status {};
  if (::fstat(object, &status) != 0) return snapshot;
  snapshot.size = status.st_size;
  snapshot.blocks = status.st_blocks;
  snapshot.bytes = bytes_of(object, 0, kLooked);
  return snapshot;
}

TEST_P(Promise, HandsOverIntoEachKindOfObjectOrLeavesItAsItWas) {
  constexpr std::size_t kRoom = 1 << 20;
  constexpr std::size_t kPageBytes = 4096;
  constexpr unsigned kEverySeal = F_SEAL_WRITE | F_SEAL_FUTURE_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  constexpr std::uint64_t kLongerThanAWordTells = 5ull << 30;
  struct ObjectCase {
    std::string name;
    std::function<int()> make;
    bool taken;  // the text block goes in; otherwise the run fails and nothing changes
  };
  testsupport::ScratchDirectory scratch;
  const ObjectCase cases[] = {
      {"a memfd sealed against writes", [&] { return sealed_object(kRoom, true, F_SEAL_WRITE); }, false},
      {"a memfd sealed against later writes", [&] { return sealed_object(kRoom, true, F_SEAL_FUTURE_WRITE); }, false},
      {"a memfd sealed against growing", [&] { return sealed_object(kRoom, true, F_SEAL_GROW); }, true},
      {"a memfd sealed against shrinking", [&] { return sealed_object(kRoom, true, F_SEAL_SHRINK); }, true},
      {"a fresh memfd sealed against both", [&] { return sealed_object(kRoom, false, F_SEAL_GROW | F_SEAL_SHRINK); },
       true},
      {"a memfd under every seal", [&] { return sealed_object(kRoom, true, kEverySeal); }, false},
      {"an object of no bytes", [] { return caller_object(ObjectKind::fresh, 0); }, false},
      {"an object of one byte", [] { return caller_object(ObjectKind::fresh, 1); }, false},
      {"a memfd opened for reading only", [&] { return reopened_object(kRoom, O_RDONLY); }, false},
      {"a memfd opened for writing only", [&] { return reopened_object(kRoom, O_WRONLY); }, false},
      {"a path descriptor of a memfd", [&] { return reopened_object(kRoom, O_PATH); }, false},
      {"a directory", [] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }, false},
      {"/dev/zero", [] { return ::open("/dev/zero", O_RDWR | O_CLOEXEC); }, false},
      {"a file in /dev/shm", [&] { return unnamed_file("/dev/shm", kRoom, 0); }, true},
      {"a file beside the test's opened for appending",
       [&] { return unnamed_file(scratch.path().c_str(), kRoom, O_APPEND); }, true},
      {"a sparse memfd of 4 GiB", [] { return caller_object(ObjectKind::fresh, std::size_t{4} << 30); }, true},
      {"a sparse memfd longer than the length word can tell",
       [=] { return caller_object(ObjectKind::fresh, kLongerThanAWordTells); }, true},
  };
  const std::string text = sample_text(300'000);
  testsupport::write_file(scratch.file("text"), text);
  Owner owner(display(), display().text_owner(scratch.file("text")));
  for (const ObjectCase& row : cases) {
    SCOPED_TRACE(row.name);
    Descriptor object(row.make());
    ASSERT_GE(object.get(), 0);
    ObjectSnapshot before = start_of(object.get());
    ObjectRun run(object.get(), environment());
    RunResult result = run.finish();
    ObjectSnapshot after = start_of(object.get());
    EXPECT_EQ(after.size, before.size);
    if (!row.taken) {
      expect_failure(result, run.word());
      EXPECT_TRUE(after.bytes == before.bytes) << "the object changed";
      EXPECT_EQ(after.blocks, before.blocks);
      continue;
    }
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(run.word(), word_of(static_cast<std::uint32_t>(text.size() + 1)));
    std::string block = text + std::string(1, '\0');
    EXPECT_TRUE(after.bytes == block + before.bytes.substr(block.size())) << "the object holds more than the block";
    // However large, the object holds no more than its own blocks and the text's.
    EXPECT_LE(after.blocks * 512, before.blocks * 512 + static_cast<std::int64_t>(block.size() + kPageBytes));
  }
}

TEST_P(Promise, EndsWholeOrCleanUnderTheCallersLimits) {
  // A limit of the caller's that ferrit inherits stops it part way: too few descriptors for the
  // copy of what the text writes over (on X11, whose one socket leaves none; on Wayland the
  // connection's pipe needs them first), a file-size limit below the text. The run is then
  // whole or clean, never in between.
  struct LimitCase {
    std::string name;
    int resource;
    rlim_t value;
  };
  const LimitCase limits[] = {
      {"descriptors for the connection alone", RLIMIT_NOFILE, 4},
      {"a file-size limit below the text", RLIMIT_FSIZE, 4 << 20},
  };
  enum class Layout { fresh, hole_then_bytes, filled };
  struct LayoutCase {
    std::string name;
    Layout layout;
  };
  const LayoutCase layouts[] = {{"a fresh memfd", Layout::fresh},
                                {"a hole, then the caller's bytes", Layout::hole_then_bytes},
                                {"a reused object", Layout::filled}};
  testsupport::ScratchDirectory scratch;
  Owner owner(display(), owners().pattern_owner(kLongText, scratch.file("text")));
  for (const LimitCase& limit : limits) {
    // A sanitized ferrit loads its run time, which needs descriptors of its own.
    if (limit.resource == RLIMIT_NOFILE && testsupport::kSanitizedBuild) continue;
    for (const LayoutCase& layout : layouts) {
      SCOPED_TRACE(limit.name + ", " + layout.name);
      Descriptor object(caller_object(layout.layout == Layout::filled ? ObjectKind::filled : ObjectKind::fresh,
                                      kLongRoom));
      ASSERT_GE(object.get(), 0);
      if (layout.layout == Layout::hole_then_bytes) {
        const std::string bytes(kLongRoom / 2, kMarker);
        ASSERT_EQ(::pwrite(object.get(), bytes.data(), bytes.size(), kLongRoom / 2),
                  static_cast<ssize_t>(bytes.size()));
      }
      ObjectSnapshot before = snapshot_of(object.get());
      int resource = limit.resource;
      rlim_t value = limit.value;
      ObjectRun run(object.get(), environment(), kShippedFerrit, ReplyEnd::pipe, {}, [resource, value] {
        struct rlimit bound {value, value};
        if (::setrlimit(resource, &bound) != 0) ::_exit(kNotPlacedStatus);
      });
      RunResult result = run.finish();
      if (result.exit_code == 0) {
        EXPECT_EQ(run.word(), word_of(static_cast<std::uint32_t>(kLongText + 1)));
        expect_block_then_as_left(object.get(), pattern_text(kLongText) + std::string(1, '\0'), before);
      } else {
        expect_failure(result, run.word());
        expect_as_left(object.get(), before, true);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OnEachDisplay, Promise, ::testing::Values(&kPromiseX11, &kPromiseWayland),
                         [](const ::testing::TestParamInfo<const PromiseDisplay*>& shown) {
                           return shown.param->kind->name;
                         });

}  // namespace
