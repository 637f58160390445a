/*
 * Drives LinuxPlatform through its Win and Dos style calls, using test doubles for the displays
 * and the process part but real memfds, pipes and sockets for the handles. A run initializes,
 * creates a queue, queries and opens the clipboard, receives the text straight into the shared
 * object, commits a length, adds the NUL with copy_text_block and writes a length word to the
 * reply pipe. Recording doubles append to a shared Calls list, so a test can compare the exact
 * order of steps across displays and process. The environment comes from two globals that a test
 * sets before WinInitialize. What would alter the whole test program, such as replacing
 * descriptors 0 to 2 or mounting a file system, runs in a forked child.
 */
#include "ferrit/linux/linux_platform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ferrit/linux/linux_process.h"
#include "ferrit/linux/owned_process.h"

namespace ferrit {
namespace {

using Calls = std::vector<std::string>;

// A display that records each call, prefixed with its own name, and is reachable or not.
class RecordingDisplay final : public Display {
 public:
  // Several doubles may be given the same `calls`, which is how the order between two displays
  // becomes visible. The list is not owned and must outlive the display.
  RecordingDisplay(std::string name, Calls* calls, bool reachable)
      : name_(std::move(name)), calls_(calls), reachable_(reachable) {}

  // The text this display hands over, and what its receiver could hold.
  void set_text(std::string text) { text_ = std::move(text); }
  // Whether its clipboard offers text, and who it says holds the clipboard.
  void set_offered(bool offered) { offered_ = offered; }
  // Takes effect at the next holder() call; until it is set the display answers Holder::unknown.
  void set_holder(Holder holder) { holder_ = holder; }
  // The value of text.most seen by the latest receive_text, and 0 if no text was ever asked for.
  std::uint64_t most() const { return most_; }
  std::int64_t deadline() const { return deadline_; }
  // The server it was asked to connect to, and what the environment told it of XDG_RUNTIME_DIR.
  const std::string& server() const { return server_; }
  const std::string& runtime_directory() const { return runtime_directory_; }

  // The arguments are stored before the answer is given, so a display that refuses still shows
  // what it was asked. `name` must not be null, since it is assigned to a std::string.
  bool connect(const char* name, EnvironmentLookup environment, std::int64_t deadline) override {
    server_ = name;
    const char* runtime_directory = environment("XDG_RUNTIME_DIR");
    // A std::string cannot be made from null, so an unset variable is stored as an empty string.
    runtime_directory_ = runtime_directory == nullptr ? "" : runtime_directory;
    deadline_ = deadline;
    // record() stands on the left of && so that the call is listed even when the display is
    // unreachable.
    return record("connect") && reachable_;
  }
  // Succeeds whenever it is called; connect() and offers_text() are the steps a test can make this
  // display refuse.
  bool prepare_receiver() override { return record("prepare_receiver"); }
  bool offers_text() override { return record("offers_text") && offered_; }
  bool hold_offer() override { return record("hold_offer"); }
  // Makes the bridge check it was given, if any, once it has taken half its text.
  bool receive_text(TextBuffer& text) override {
    // The text goes in as two pieces with the bridge check between them, so a test can see what
    // becomes of a text that is given up half way. With the default "abc" the first piece is 1
    // byte and the second 2.
    record("receive_text");
    // Starts the buffer's text afresh, which matters when another display has already put bytes
    // into the same object.
    restart_text(&text);
    most_ = text.most;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    std::size_t half = text_.size() / 2;
    // Anything but Take::more counts as a failed receive here, including Take::enough, so texts
    // given to this double should hold no early end.
    if (take_bytes(&text, bytes, half) != Take::more) return false;
    // The entry is made just before the check runs, so calls made to the other display from inside
    // it follow "bridge_check" in the list.
    if (check_.read_elsewhere != nullptr) {
      record("bridge_check");
      // True means the text was read from the other display instead, so this one stops and reports
      // that it delivered nothing.
      if (check_.read_elsewhere(check_.context)) return false;
    }
    return take_bytes(&text, bytes + half, text_.size() - half) == Take::more;
  }
  void release_offer() override { record("release_offer"); }
  void remove_receiver() override { record("remove_receiver"); }
  void disconnect() override { record("disconnect"); }
  Holder holder() override {
    record("holder");
    return holder_;
  }
  // Not recorded, so the expected call lists leave it out; its effect shows as "bridge_check" in
  // receive_text.
  void set_bridge_check(BridgeCheck check) override { check_ = check; }

 private:
  // Returns true every time, which lets the overrides log and answer in one expression.
  bool record(const std::string& call) {
    calls_->push_back(name_ + " " + call);
    return true;
  }

  std::string name_;
  // Not owned; the test declares the list before the displays that point to it.
  Calls* calls_;
  bool reachable_;
  std::string text_ = "abc";
  bool offered_ = true;
  Holder holder_ = Holder::unknown;
  BridgeCheck check_;
  std::uint64_t most_ = 0;
  // Stays 0 until connect() is called, and a test reads that 0 as proof that the display was never
  // asked.
  std::int64_t deadline_ = 0;
  std::string server_;
  std::string runtime_directory_;
};

// What the platform does to its process, recorded in `calls` when given; each step can be
// refused. The test program's own process is never changed.
class RecordingProcess final : public OwnedProcess {
 public:
  // Without a list the steps are still answered and their deadlines kept, but no call is logged.
  explicit RecordingProcess(Calls* calls = nullptr) : calls_(calls) {}

  // These switches change the answers alone: a refused step is still recorded along with its
  // deadline.
  bool refuse_take_over = false;
  bool refuse_alarm = false;
  std::int64_t run_deadline = 0;     // what take_over was given
  std::vector<std::int64_t> alarms;  // what each alarm_at was given, in order

  // The deadline is stored before the refusal is answered, so the test can check the bound in the
  // refused case too.
  bool take_over(std::int64_t deadline) override {
    record("take_over");
    run_deadline = deadline;
    return !refuse_take_over;
  }
  // A refused alarm is added to `alarms` as well, so the list counts requests and not alarms
  // granted.
  bool alarm_at(std::int64_t deadline) override {
    record("alarm_at");
    alarms.push_back(deadline);
    return !refuse_alarm;
  }
  void note_reply_written() override { record("note_reply_written"); }
  // One method gives two different entries, so a call list shows both where the hold begins and
  // where it ends.
  void hold_alarm_exit(bool held) override { record(held ? "hold_alarm_exit" : "release_alarm_exit"); }

 private:
  // The "process " prefix keeps these entries apart from a display's when both write to one list.
  void record(const std::string& call) {
    if (calls_ != nullptr) calls_->push_back("process " + call);
  }
  Calls* calls_;
};

// A process part for the tests that do not watch it.
OwnedProcess& left_alone() {
  // One instance serves the whole test program. It has no list and refuses nothing, and the
  // deadlines it gathers from many tests are not read.
  static RecordingProcess process;
  return process;
}

// The environment the platform under test sees: null for a variable that is not set.
const char* g_wayland_display = nullptr;
// These values outlast a test, so one that gives the platform a display sets both before
// WinInitialize rather than rely on what an earlier test left.
const char* g_display = nullptr;

// The answer for XDG_RUNTIME_DIR is fixed, so a test can tell that a display was given this lookup
// and not the real environment.
const char* test_environment(const char* name) {
  if (std::strcmp(name, "WAYLAND_DISPLAY") == 0) return g_wayland_display;
  if (std::strcmp(name, "DISPLAY") == 0) return g_display;
  if (std::strcmp(name, "XDG_RUNTIME_DIR") == 0) return "/run/test-runtime";
  return nullptr;
}

// Keeps the pointers without copying the text, so the strings must live as long as the platform
// may look them up; the tests pass literals.
void set_environment(const char* wayland_display, const char* display) {
  g_wayland_display = wayland_display;
  g_display = display;
}

// Each row builds a platform with its own mix of variables, built-in displays and reachable
// displays, then checks which displays were asked and which one serves the next call. Wayland is
// tried first and X11 is the fallback, while an empty variable counts as unset.
TEST(LinuxPlatform, ChoosesWaylandWhenItCanBeReadThenX11ThenNothing) {
  struct ChoiceCase {
    std::string name;
    const char* wayland_display;  // null: not set
    const char* display;
    bool wayland_built_in;
    bool wayland_reachable;  // its compositor answers and offers data-control
    bool x11_built_in;
    bool x11_reachable;
    std::string chosen;  // empty: none, status 1
    Calls connected;     // the displays asked to connect, in order
  };
  // In the second row Wayland is asked, answers no, and X11 follows, giving two connects. In the
  // fourth Wayland is not built in, so WAYLAND_DISPLAY is passed over and X11 is the first one
  // asked.
  const ChoiceCase cases[] = {
      {"both set", "wayland-1", ":0", true, true, true, true, "wayland", {"wayland connect"}},
      {"both set, no data-control", "wayland-1", ":0", true, false, true, true, "x11",
       {"wayland connect", "x11 connect"}},
      {"both set, neither reached", "wayland-1", ":0", true, false, true, false, "",
       {"wayland connect", "x11 connect"}},
      {"both set, Wayland not built in", "wayland-1", ":0", false, true, true, true, "x11", {"x11 connect"}},
      {"both set, X11 not built in", "wayland-1", ":0", true, true, false, true, "wayland",
       {"wayland connect"}},
      {"only WAYLAND_DISPLAY", "wayland-1", nullptr, true, true, true, true, "wayland", {"wayland connect"}},
      {"only WAYLAND_DISPLAY, no data-control", "wayland-1", nullptr, true, false, true, true, "",
       {"wayland connect"}},
      {"only DISPLAY", nullptr, ":0", true, true, true, true, "x11", {"x11 connect"}},
      {"only DISPLAY, X11 not built in", nullptr, ":0", true, true, false, true, "", {}},
      {"only DISPLAY, not reached", nullptr, ":0", true, true, true, false, "", {"x11 connect"}},
      {"WAYLAND_DISPLAY empty", "", ":0", true, true, true, true, "x11", {"x11 connect"}},
      {"DISPLAY empty", nullptr, "", true, true, true, true, "", {}},
      {"neither set", nullptr, nullptr, true, true, true, true, "", {}},
  };
  for (const ChoiceCase& row : cases) {
    SCOPED_TRACE(row.name);
    Calls calls;
    RecordingDisplay wayland("wayland", &calls, row.wayland_reachable);
    RecordingDisplay x11("x11", &calls, row.x11_reachable);
    set_environment(row.wayland_display, row.display);
    // A null display pointer is how the platform is told that a display is not built in.
    LinuxPlatform platform(row.wayland_built_in ? &wayland : nullptr, row.x11_built_in ? &x11 : nullptr,
                           test_environment, left_alone());
    HAB anchor_block = platform.WinInitialize(0);
    // Compared before the queue is created, so the list holds connects alone.
    EXPECT_EQ(calls, row.connected);
    if (row.chosen.empty()) {
      EXPECT_EQ(anchor_block, 0u);
      // The zero anchor block is passed on deliberately: the next call must refuse it without
      // reaching a display.
      EXPECT_EQ(platform.WinCreateMsgQueue(anchor_block, 0), 0u);
      EXPECT_EQ(calls, row.connected) << "a display was asked after none was chosen";
      continue;
    }
    EXPECT_NE(anchor_block, 0u);
    // Every later call goes to the chosen display alone.
    EXPECT_NE(platform.WinCreateMsgQueue(anchor_block, 0), 0u);
    // back() on an empty list is undefined, so the test ends here if nothing was recorded.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), row.chosen + " prepare_receiver");
    // The display connects to the server that the variable which chose it names.
    const RecordingDisplay& chosen = row.chosen == "wayland" ? wayland : x11;
    // The chosen display's variable is non-null in these rows, so a string is compared with a
    // string.
    EXPECT_EQ(chosen.server(), row.chosen == "wayland" ? row.wayland_display : row.display);
    EXPECT_EQ(chosen.runtime_directory(), "/run/test-runtime");
  }
}

// Both displays are reachable, so the missing "x11 connect" shows that the search stops at the
// first success. A second WinInitialize gives 0 and reaches no display.
TEST(LinuxPlatform, ChoosesOnceAndGivesTheDisplayTheBoundOfTheWholeRun) {
  Calls calls;
  RecordingDisplay wayland("wayland", &calls, true);
  RecordingDisplay x11("x11", &calls, true);
  set_environment("wayland-1", ":0");
  LinuxPlatform platform(&wayland, &x11, test_environment, left_alone());
  // The platform reads the clock somewhere between `before` and `after`, so its deadline must lie
  // between those two times plus the run's bound. An exact comparison would depend on timing.
  std::int64_t before = now_milliseconds();
  EXPECT_NE(platform.WinInitialize(0), 0u);
  std::int64_t after = now_milliseconds();
  EXPECT_GE(wayland.deadline(), before + kRunBoundMilliseconds);
  EXPECT_LE(wayland.deadline(), after + kRunBoundMilliseconds);
  EXPECT_EQ(platform.WinInitialize(0), 0u);
  EXPECT_EQ(calls, (Calls{"wayland connect"}));
}

// Follows one shared call list through initialization and a reply write, with one refusal or
// failure in each row after the first. A refused take-over must stop the run before a display is
// asked, and a refused alarm must stop the word from going out.
TEST(LinuxPlatform, TakesOverTheProcessBeforeAnyDisplayAndGuardsTheLengthWordsWrite) {
  struct ProcessCase {
    std::string name;
    bool refuse_take_over;
    bool refuse_alarm;
    bool reader_gone;       // the reply pipe's reader has closed its end
    HAB anchor_block;       // what WinInitialize gives
    APIRET write_result;    // what DosWrite gives, when it is called at all
    Calls calls;            // the process's and the display's calls, in order
  };
  // A granted write asks for two alarms, one for the wait and one to go back to the run's bound,
  // and then notes the reply. When the reader is gone both alarms are still set but no reply is
  // noted; when the first alarm is refused there is no second.
  const ProcessCase cases[] = {
      {"all granted", false, false, false, LinuxPlatform::kAnchorBlock, NO_ERROR,
       {"process take_over", "x11 connect", "process alarm_at", "process alarm_at", "process note_reply_written"}},
      {"take-over refused", true, false, false, 0, NO_ERROR, {"process take_over"}},
      {"alarm refused", false, true, false, LinuxPlatform::kAnchorBlock, ERROR_WRITE_FAULT,
       {"process take_over", "x11 connect", "process alarm_at"}},
      {"reader gone", false, false, true, LinuxPlatform::kAnchorBlock, ERROR_BROKEN_PIPE,
       {"process take_over", "x11 connect", "process alarm_at", "process alarm_at"}},
  };
  // A reader that has gone must give an error, not end the test program.
  struct sigaction ignored {}, previous {};
  ignored.sa_handler = SIG_IGN;
  // The earlier handling of SIGPIPE is saved so that the end of the test can put it back.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &previous), 0);
  for (const ProcessCase& row : cases) {
    SCOPED_TRACE(row.name);
    Calls calls;
    RecordingDisplay x11("x11", &calls, true);
    RecordingProcess process(&calls);
    process.refuse_take_over = row.refuse_take_over;
    process.refuse_alarm = row.refuse_alarm;
    // DISPLAY alone is set, so that X11 is the display asked in each row whose take-over is
    // granted.
    set_environment(nullptr, ":0");
    LinuxPlatform platform(nullptr, &x11, test_environment, process);
    std::int64_t before = now_milliseconds();
    EXPECT_EQ(platform.WinInitialize(0), row.anchor_block);
    // A row whose take-over is refused has no anchor block, so it goes straight to the comparison
    // of calls.
    if (row.anchor_block != 0) {
      // The process is taken over for the same bound that the display is given.
      EXPECT_EQ(process.run_deadline, x11.deadline());
      int pipe_ends[2];
      ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
      // The alarm-refused row leaves the pipe empty with its write end still open, where a
      // blocking read would hang. Non-blocking, the read gives -1 at once.
      ASSERT_EQ(::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK), 0);
      // Closed before the write, so that the write meets a pipe without a reader.
      if (row.reader_gone) ::close(pipe_ends[0]);
      const unsigned char word[4] = {4, 0, 0, 0};
      ULONG written = 0;
      std::int64_t write_started = now_milliseconds();
      EXPECT_EQ(platform.DosWrite(static_cast<ULONG>(pipe_ends[1]), word, sizeof word, &written), row.write_result);
      // The alarm rings once a wait has passed without room, then goes back to the run's bound.
      ASSERT_FALSE(process.alarms.empty());
      // The alarm was computed after write_started and before the clock read on the next line, so
      // both ends of the range are known without a tolerance.
      EXPECT_GE(process.alarms[0], write_started + kWaitMilliseconds);
      EXPECT_LE(process.alarms[0], now_milliseconds() + kWaitMilliseconds);
      // The alarm-refused row records one alarm, so the second is looked at only when it exists.
      if (process.alarms.size() > 1) {
        EXPECT_EQ(process.alarms[1], process.run_deadline);
      }
      if (!row.reader_gone) {
        // One byte larger than the word, so a write of more than 4 bytes would show in the count.
        unsigned char back[5] = {};
        int got = static_cast<int>(::read(pipe_ends[0], back, sizeof back));
        EXPECT_EQ(got, row.write_result == NO_ERROR ? 4 : -1) << "the word goes out only under the alarm";
        ::close(pipe_ends[0]);
      }
      ::close(pipe_ends[1]);
    }
    // Outside the block above, because the refused take-over was also given its deadline.
    EXPECT_GE(process.run_deadline, before + kRunBoundMilliseconds);
    EXPECT_EQ(calls, row.calls);
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
}

// A shared object of `size` bytes, as a caller makes it.
int shared_object_of(off_t size) {
  int descriptor = ::memfd_create("ferrit-test", MFD_CLOEXEC);
  if (descriptor >= 0 && ::ftruncate(descriptor, size) != 0) {
    ::close(descriptor);
    // The descriptor is closed first, so a failed resize leaks nothing.
    return -1;
  }
  return descriptor;
}

// The first `count` bytes of the object open on `descriptor`.
std::string object_bytes(int descriptor, std::size_t count) {
  // pread starts at offset 0 and leaves the file position alone. The result is shorter than
  // `count` when the object ends sooner, and empty on an error, so a comparison with the full
  // expected string fails in both cases.
  std::string bytes(count, '\0');
  ssize_t got = ::pread(descriptor, bytes.data(), count, 0);
  return got < 0 ? std::string() : bytes.substr(0, static_cast<std::size_t>(got));
}

// Walks one whole clipboard session on a single display and mixes in calls with a wrong format or
// handle. Those must be refused without reaching the display, which the call list at the end
// confirms by naming each step once.
TEST(LinuxPlatform, TurnsTheClipboardCallsIntoTheDisplaysStepsInOrderAndHandsOverTheReceivedText) {
  Calls calls;
  RecordingDisplay x11("x11", &calls, true);
  set_environment(nullptr, ":0");
  LinuxPlatform platform(nullptr, &x11, test_environment, left_alone());
  int shared = shared_object_of(4096);
  ASSERT_GE(shared, 0);
  // The caller's own bytes, to show where the text and its NUL land.
  ASSERT_EQ(::pwrite(shared, "\xA5\xA5\xA5\xA5\xA5", 5, 0), 5);

  HAB anchor_block = platform.WinInitialize(0);
  ASSERT_EQ(anchor_block, LinuxPlatform::kAnchorBlock);
  HMQ message_queue = platform.WinCreateMsgQueue(anchor_block, 0);
  ASSERT_EQ(message_queue, LinuxPlatform::kMessageQueue);
  ULONG format_info = 0;
  // A format other than CF_TEXT is answered without asking the display, so "offers_text" appears
  // once although the question is put twice.
  EXPECT_EQ(platform.WinQueryClipbrdFmtInfo(anchor_block, CF_TEXT + 1, &format_info), 0u);
  EXPECT_NE(platform.WinQueryClipbrdFmtInfo(anchor_block, CF_TEXT, &format_info), 0u);
  EXPECT_NE(format_info, 0u);
  EXPECT_NE(platform.WinOpenClipbrd(anchor_block), 0u);
  // Refused before the object is touched, and no "receive_text" is recorded for it.
  EXPECT_EQ(platform.WinQueryClipbrdData(anchor_block, CF_TEXT + 1, static_cast<ULONG>(shared)).length, 0u);
  ClipboardText text = platform.WinQueryClipbrdData(anchor_block, CF_TEXT, static_cast<ULONG>(shared));
  // The text is in the object already, as it arrived; its NUL comes with the copy step.
  EXPECT_EQ(text.bytes, nullptr);
  // Three bytes of "abc" and one for the NUL, which is counted though not yet written.
  EXPECT_EQ(text.length, 4u);
  // The object's 4096 bytes less one kept for the NUL.
  EXPECT_EQ(x11.most(), 4095u);
  // The fourth byte is still the caller's 0xA5, which shows that the NUL has not been written at
  // this point.
  EXPECT_EQ(object_bytes(shared, 4), "abc\xA5");
  ASSERT_EQ(platform.DosGetSharedMem(static_cast<ULONG>(shared), PAG_READ | PAG_WRITE), NO_ERROR);
  // Commits the 4 bytes received; the copy step below must match that length.
  ASSERT_EQ(platform.DosSetMem(static_cast<ULONG>(shared), text.length, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
  // Only the length received ends the text.
  EXPECT_EQ(platform.copy_text_block(static_cast<ULONG>(shared), nullptr, 3), ERROR_INVALID_ADDRESS);
  // A null source means that the text is in the object already, so this call completes the block
  // with its NUL.
  ASSERT_EQ(platform.copy_text_block(static_cast<ULONG>(shared), nullptr, text.length), NO_ERROR);
  // The explicit length keeps the NUL inside the expected string. The fifth byte stays 0xA5, so
  // nothing was written past the block.
  EXPECT_EQ(object_bytes(shared, 5), std::string("abc\0\xA5", 5));
  EXPECT_NE(platform.WinCloseClipbrd(anchor_block), 0u);
  // A queue handle that was not given out is refused, and the real one still works afterwards.
  EXPECT_EQ(platform.WinDestroyMsgQueue(message_queue + 1), 0u);
  EXPECT_NE(platform.WinDestroyMsgQueue(message_queue), 0u);
  EXPECT_EQ(platform.WinTerminate(anchor_block + 1), 0u);
  EXPECT_NE(platform.WinTerminate(anchor_block), 0u);
  const Calls expected = {"x11 connect",         "x11 prepare_receiver", "x11 offers_text",
                          "x11 hold_offer",      "x11 receive_text",     "x11 release_offer",
                          "x11 remove_receiver", "x11 disconnect"};
  EXPECT_EQ(calls, expected);
  ::close(shared);
}

// Wayland is reachable in each row and so is chosen first. When it offers no text, its holder()
// answer decides: with nobody holding the clipboard X11 is tried, while an offer of something else
// keeps Wayland and gives no text.
TEST(LinuxPlatform, GivesAWaylandClipboardWithNoOfferAtAllOverToX11) {
  struct EmptyCase {
    std::string name;
    bool wayland_offers;
    Holder wayland_holder;
    const char* display;  // DISPLAY, null when unset
    bool x11_reachable;
    bool offered;
    Calls calls;  // from the question on
  };
  // X11 is connected and has its receiver before Wayland is let go. Should X11 not be reached,
  // Wayland has therefore not been given up, as the third row's shorter list shows.
  const Calls kHandedOver = {"wayland offers_text", "wayland holder",       "x11 connect",
                             "x11 prepare_receiver", "wayland release_offer", "wayland remove_receiver",
                             "wayland disconnect",   "x11 offers_text"};
  const EmptyCase cases[] = {
      {"no offer at all, DISPLAY set", false, Holder::nobody, ":0", true, true, kHandedOver},
      {"no offer at all, DISPLAY unset", false, Holder::nobody, nullptr, true, false,
       {"wayland offers_text", "wayland holder"}},
      {"no offer at all, X11 not reached", false, Holder::nobody, ":0", false, false,
       {"wayland offers_text", "wayland holder", "x11 connect"}},
      {"an offer of no text", false, Holder::unknown, ":0", true, false, {"wayland offers_text", "wayland holder"}},
      {"an offer of text", true, Holder::unknown, ":0", true, true, {"wayland offers_text"}},
  };
  for (const EmptyCase& row : cases) {
    SCOPED_TRACE(row.name);
    Calls calls;
    RecordingDisplay wayland("wayland", &calls, true);
    RecordingDisplay x11("x11", &calls, row.x11_reachable);
    wayland.set_offered(row.wayland_offers);
    wayland.set_holder(row.wayland_holder);
    set_environment("wayland-1", row.display);
    LinuxPlatform platform(&wayland, &x11, test_environment, left_alone());
    HAB anchor_block = platform.WinInitialize(0);
    ASSERT_NE(platform.WinCreateMsgQueue(anchor_block, 0), 0u);
    // Drops the Wayland connect and prepare_receiver entries, so the rows list what the format
    // question alone sets off.
    calls.clear();
    ULONG format_info = 0;
    EXPECT_EQ(platform.WinQueryClipbrdFmtInfo(anchor_block, CF_TEXT, &format_info) != 0, row.offered);
    EXPECT_EQ(calls, row.calls);
    // Without text there is nothing to open, so the row ends here.
    if (!row.offered) continue;
    // Every later call goes to the display that offered the text, once in the run's bound.
    calls.clear();
    EXPECT_NE(platform.WinOpenClipbrd(anchor_block), 0u);
    EXPECT_NE(platform.WinCloseClipbrd(anchor_block), 0u);
    std::string chosen = row.wayland_offers ? "wayland" : "x11";
    EXPECT_EQ(calls, (Calls{chosen + " hold_offer", chosen + " release_offer"}));
    // An equal deadline shows that the move to X11 does not start a new time bound. The 0 means
    // that X11 was never connected.
    EXPECT_EQ(x11.deadline(), row.wayland_offers ? 0 : wayland.deadline());
  }
}

// The Wayland double runs the bridge check after half its text. The platform then connects X11 and
// asks who holds its clipboard: a client of X11's own has the text read over X11, and other
// answers let the Wayland receive go on to its end.
TEST(LinuxPlatform, ReadsALongWaylandTextOverX11WhereAnX11ProgramOwnsTheClipboard) {
  struct BridgeCase {
    std::string name;
    const char* display;  // DISPLAY, null when unset
    bool x11_reachable;
    Holder x11_holder;
    std::string text;  // what is handed over
    Calls calls;       // from the receive on
  };
  const Calls kX11Asked = {"wayland receive_text", "wayland bridge_check", "x11 connect", "x11 prepare_receiver",
                           "x11 holder"};
  // Takes the first list by value, so the shared opening steps stay unchanged for the other rows.
  auto then = [](Calls calls, const Calls& more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  };
  // When X11 takes over, Wayland is released and X11 goes through offer, hold and receive itself.
  // When it does not, X11 is put away again, unless it was never reached. With DISPLAY unset no
  // check function is supplied, so "bridge_check" is absent.
  const BridgeCase cases[] = {
      {"an X11 program owns it", ":0", true, Holder::own_client, "from x11",
       then(kX11Asked, {"wayland release_offer", "wayland remove_receiver", "wayland disconnect", "x11 offers_text",
                        "x11 hold_offer", "x11 receive_text"})},
      {"the compositor owns it", ":0", true, Holder::bridge, "from wayland",
       then(kX11Asked, {"x11 remove_receiver", "x11 disconnect"})},
      {"nobody owns it", ":0", true, Holder::nobody, "from wayland",
       then(kX11Asked, {"x11 remove_receiver", "x11 disconnect"})},
      {"X11 not reached", ":0", false, Holder::own_client, "from wayland",
       {"wayland receive_text", "wayland bridge_check", "x11 connect"}},
      {"DISPLAY unset", nullptr, true, Holder::own_client, "from wayland", {"wayland receive_text"}},
  };
  for (const BridgeCase& row : cases) {
    SCOPED_TRACE(row.name);
    Calls calls;
    RecordingDisplay wayland("wayland", &calls, true);
    RecordingDisplay x11("x11", &calls, row.x11_reachable);
    wayland.set_text("from wayland");
    x11.set_text("from x11");
    x11.set_holder(row.x11_holder);
    set_environment("wayland-1", row.display);
    LinuxPlatform platform(&wayland, &x11, test_environment, left_alone());
    int shared = shared_object_of(4096);
    ASSERT_GE(shared, 0);
    HAB anchor_block = platform.WinInitialize(0);
    ASSERT_NE(platform.WinCreateMsgQueue(anchor_block, 0), 0u);
    ULONG format_info = 0;
    ASSERT_NE(platform.WinQueryClipbrdFmtInfo(anchor_block, CF_TEXT, &format_info), 0u);
    ASSERT_NE(platform.WinOpenClipbrd(anchor_block), 0u);
    // Leaves out the connect, queue and offer steps, so the list begins with the receive.
    calls.clear();
    ClipboardText text = platform.WinQueryClipbrdData(anchor_block, CF_TEXT, static_cast<ULONG>(shared));
    EXPECT_EQ(calls, row.calls);
    // "from x11" gives 8 + 1 = 9 and "from wayland" gives 12 + 1 = 13, with the extra byte for the
    // NUL.
    EXPECT_EQ(text.length, row.text.size() + 1);
    ASSERT_EQ(platform.DosSetMem(static_cast<ULONG>(shared), text.length, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    ASSERT_EQ(platform.copy_text_block(static_cast<ULONG>(shared), nullptr, text.length), NO_ERROR);
    // In the first row the six bytes "from w" were taken before the check ran; the final text must
    // be X11's from the first byte on.
    EXPECT_EQ(object_bytes(shared, row.text.size() + 1), row.text + std::string(1, '\0'));
    ::close(shared);
  }
}

// The display may deliver at most the object's size less one byte for the NUL. An object with no
// room for even the NUL, or a handle that is not a shared object, must be refused before the
// display is asked for text.
TEST(LinuxPlatform, SizesTheReceiverByTheCallersReservation) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // dup followed by close yields a number that was valid a moment ago, so the test need not guess
  // a free one.
  int unused = ::dup(pipe_ends[0]);
  ASSERT_GE(unused, 0);
  ::close(unused);  // a number that names no open file
  struct ReservationCase {
    std::string name;
    int descriptor;  // -1: make a shared object of `size` bytes
    off_t size;
    std::string text;
    bool handed_over;
    bool display_asked;
    std::uint64_t most;
  };
  // A size of 4 leaves 3 bytes, which "abc" fills exactly. A size of 3 leaves 2, so the receive
  // starts and then fails. A size of 1 leaves 0, which an empty text still fits, giving a length
  // of 1 for its NUL.
  const ReservationCase cases[] = {
      {"room to spare", -1, 4096, "abc", true, true, 4095},
      {"the text and its NUL just fit", -1, 4, "abc", true, true, 3},
      {"one byte over", -1, 3, "abc", false, true, 2},
      {"room for the NUL alone", -1, 1, "", true, true, 0},
      {"no room at all", -1, 0, "", false, false, 0},
      {"a pipe, not a shared object", pipe_ends[0], 0, "abc", false, false, 0},
      {"a number that is not open", unused, 0, "abc", false, false, 0},
  };
  for (const ReservationCase& row : cases) {
    SCOPED_TRACE(row.name);
    Calls calls;
    RecordingDisplay x11("x11", &calls, true);
    x11.set_text(row.text);
    set_environment(nullptr, ":0");
    LinuxPlatform platform(nullptr, &x11, test_environment, left_alone());
    int descriptor = row.descriptor >= 0 ? row.descriptor : shared_object_of(row.size);
    ASSERT_GE(descriptor, 0);
    HAB anchor_block = platform.WinInitialize(0);
    // Called without a queue or an open clipboard, so the call list can hold just the connect and
    // the receive.
    ClipboardText text = platform.WinQueryClipbrdData(anchor_block, CF_TEXT, static_cast<ULONG>(descriptor));
    EXPECT_EQ(text.length != 0, row.handed_over);
    if (text.length != 0) {
      EXPECT_EQ(text.length, row.text.size() + 1);
      EXPECT_EQ(object_bytes(descriptor, row.text.size()), row.text);
    }
    // Two calls mean connect and receive_text; one means that the handle was refused before the
    // display was asked.
    EXPECT_EQ(calls.size() == 2, row.display_asked);
    if (row.display_asked) {
      EXPECT_EQ(x11.most(), row.most);
    }
    // Closing the object made for this row also frees its number, so `unused` names no open file
    // again when the last row runs. The pipe's end is shared by the test and is closed after the
    // loop.
    if (row.descriptor < 0) ::close(descriptor);
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// Tries DosGetSharedMem on one good object and several unfit handles, then checks that the
// committed length limits what the copy step may write.
TEST(LinuxPlatform, GivesAccessOnlyToASharedObjectOpenForReadingAndWriting) {
  int shared = shared_object_of(4096);
  ASSERT_GE(shared, 0);
  std::string path = "/proc/self/fd/" + std::to_string(shared);
  // Opening the /proc entry makes a new open file description on the same memfd with its own
  // access mode; a dup would have kept reading and writing.
  int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  // A socket is open for reading and writing, but it is no shared object.
  int socket_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_ends), 0);
  int unused = ::dup(shared);
  ASSERT_GE(unused, 0);
  ::close(unused);  // a number that names no open file
  struct AccessCase {
    std::string name;
    ULONG shared_object;
    APIRET result;
  };
  // A real object with too little access gives ERROR_ACCESS_DENIED, while a handle that is no
  // shared object gives ERROR_INVALID_ADDRESS. The value 0x80000000 does not fit a positive int,
  // so it can name no descriptor.
  const AccessCase cases[] = {
      {"read and write", static_cast<ULONG>(shared), NO_ERROR},
      {"read only", static_cast<ULONG>(read_only), ERROR_ACCESS_DENIED},
      {"a socket", static_cast<ULONG>(socket_ends[0]), ERROR_INVALID_ADDRESS},
      {"a number that is not open", static_cast<ULONG>(unused), ERROR_INVALID_ADDRESS},
      {"beyond any descriptor number", 0x80000000u, ERROR_INVALID_ADDRESS},
  };
  // No display is needed: the memory calls work without WinInitialize.
  LinuxPlatform platform(nullptr, nullptr, test_environment, left_alone());
  for (const AccessCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform.DosGetSharedMem(row.shared_object, PAG_READ | PAG_WRITE), row.result);
  }
  // One byte more than the object's 4096 cannot be committed; the 4 committed next are well inside
  // it.
  EXPECT_EQ(platform.DosSetMem(static_cast<ULONG>(shared), 4097, PAG_COMMIT | PAG_DEFAULT), ERROR_INVALID_ADDRESS);
  ASSERT_EQ(platform.DosSetMem(static_cast<ULONG>(shared), 4, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
  // Nothing past the committed bytes is written.
  EXPECT_EQ(platform.copy_text_block(static_cast<ULONG>(shared), reinterpret_cast<const unsigned char*>("abcd"), 5),
            ERROR_INVALID_ADDRESS);
  // The fourth byte is the literal's own NUL, so the copy fills the committed length exactly.
  ASSERT_EQ(platform.copy_text_block(static_cast<ULONG>(shared), reinterpret_cast<const unsigned char*>("abc"), 4),
            NO_ERROR);
  char back[4] = {};
  ASSERT_EQ(::pread(shared, back, sizeof back, 0), 4);
  EXPECT_STREQ(back, "abc");
  // `unused` is left out because it was closed when it was made.
  for (int descriptor : {shared, read_only, socket_ends[0], socket_ends[1]}) ::close(descriptor);
}

// Copies a block from the caller's memory, without a received text, and checks the bytes, the rest
// of the object and its size.
TEST(LinuxPlatform, CopiesTheTextBlockToTheObjectsBaseAndNowhereElse) {
  struct ObjectCase {
    std::string name;
    bool appending;  // a descriptor whose writes would all land at the end
    std::string before;  // the caller's bytes at the base beforehand
  };
  // On Linux, pwrite on a descriptor with O_APPEND writes at the end whatever offset it is given,
  // so the third row needs another way to reach the base.
  const ObjectCase cases[] = {
      {"a fresh object", false, ""},
      {"an object with the caller's own bytes", false, "zzzzzzzzzz"},
      {"a descriptor opened for appending", true, "zzzzzzzzzz"},
  };
  // The length is explicit because the block ends in a NUL. The carriage return and line feed must
  // arrive unchanged.
  const std::string text("a\r\nb\0", 5);
  constexpr off_t kReservation = 1 << 20;
  for (const ObjectCase& row : cases) {
    SCOPED_TRACE(row.name);
    int shared = shared_object_of(kReservation);
    ASSERT_GE(shared, 0);
    // Done before O_APPEND is set, since after that these bytes would land at the end of the
    // object.
    ASSERT_EQ(::pwrite(shared, row.before.data(), row.before.size(), 0), static_cast<ssize_t>(row.before.size()));
    if (row.appending) {
      // The current flags are read first and kept, because F_SETFL replaces the whole set of
      // status flags.
      ASSERT_EQ(::fcntl(shared, F_SETFL, ::fcntl(shared, F_GETFL) | O_APPEND), 0);
    }
    LinuxPlatform platform(nullptr, nullptr, test_environment, left_alone());
    ASSERT_EQ(platform.DosGetSharedMem(static_cast<ULONG>(shared), PAG_READ | PAG_WRITE), NO_ERROR);
    ASSERT_EQ(platform.DosSetMem(static_cast<ULONG>(shared), 5, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    ASSERT_EQ(platform.copy_text_block(static_cast<ULONG>(shared), reinterpret_cast<const unsigned char*>(text.data()),
                                       5),
              NO_ERROR);
    // Ten z's less the five overwritten leave five after the text; a fresh object has nothing more
    // to compare.
    std::string expected = text + (row.before.size() > 5 ? row.before.substr(5) : std::string());
    // Filled with 0xFF so that a byte the read did not deliver cannot match by chance.
    std::string back(expected.size(), '\xFF');
    ASSERT_EQ(::pread(shared, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, expected);
    struct stat status {};
    ASSERT_EQ(::fstat(shared, &status), 0);
    // An appended write would have made the object longer, so an unchanged size rules one out.
    EXPECT_EQ(status.st_size, kReservation);
    ::close(shared);
  }
}

// A display that receives as Wayland does: into the place the buffer lends, loan after loan.
class LendingDisplay final : public Display {
 public:
  // Accepts every step before the receive, so a test that uses it depends on the text buffer and
  // the object alone.
  explicit LendingDisplay(std::string text) : text_(std::move(text)) {}
  bool connect(const char*, EnvironmentLookup, std::int64_t) override { return true; }
  bool prepare_receiver() override { return true; }
  bool offers_text() override { return true; }
  bool hold_offer() override { return true; }
  // Asks for room, copies at most that much into it and reports how much was filled, until the
  // text is used up. `done` counts the bytes already handed over.
  bool receive_text(TextBuffer& text) override {
    std::size_t done = 0;
    while (done < text_.size()) {
      unsigned char* at = nullptr;
      std::size_t room = free_room(&text, &at);
      std::size_t next = std::min(room, text_.size() - done);
      // With room, the bytes are copied first and keep_received then counts them, in that order
      // because of the comma operator. Without room, the rest goes to take_bytes, whose answer
      // tells whether the text is refused or already complete.
      Take taken = next != 0 ? (std::memcpy(at, text_.data() + done, next), keep_received(&text, next))
                             : take_bytes(&text, reinterpret_cast<const unsigned char*>(text_.data() + done),
                                          text_.size() - done);
      if (taken == Take::refused) return false;
      // Take::enough ends the receive as a success although text is left over. After a pass
      // without room the whole remainder has been offered, so there is nothing to loop for.
      if (taken == Take::enough || next == 0) return true;
      done += next;
    }
    return true;
  }
  void release_offer() override {}
  void remove_receiver() override {}
  void disconnect() override {}

 private:
  std::string text_;
};

// Sends a text far larger than one loan, followed by a NUL and more bytes. The object must end up
// with the text in its place, one NUL after it and nothing of the tail.
TEST(LinuxPlatform, StreamsTheTextIntoTheObjectAtItsPlaceAndEndsItWithItsNulLast) {
  struct StreamCase {
    std::string name;
    bool appending;  // a descriptor whose writes would all land at the end
  };
  const StreamCase cases[] = {{"through the descriptor", false}, {"opened for appending", true}};
  // Longer than the staging buffer several times over, with bytes after its NUL.
  std::string text(700'000, 'a');
  // A marker every 4099 bytes, from 'b' to 'x', makes a piece written at the wrong place visible.
  // Position 0 gets 'b' and position 4099 gets 'g', as 4099 % 23 is 5.
  for (std::size_t at = 0; at < text.size(); at += 4099) text[at] = static_cast<char>('b' + at % 23);
  // Five bytes follow the text: a NUL and "tail". The explicit length keeps the leading NUL from
  // cutting the string short.
  const std::string offered = text + std::string("\0tail", 5);
  constexpr off_t kReservation = 1 << 20;
  for (const StreamCase& row : cases) {
    SCOPED_TRACE(row.name);
    int shared = shared_object_of(kReservation);
    ASSERT_GE(shared, 0);
    // Marks offset 700,000, where the NUL will go, before O_APPEND could send the write elsewhere.
    ASSERT_EQ(::pwrite(shared, "\xA5", 1, static_cast<off_t>(text.size())), 1);
    if (row.appending) {
      ASSERT_EQ(::fcntl(shared, F_SETFL, ::fcntl(shared, F_GETFL) | O_APPEND), 0);
    }
    LendingDisplay display(offered);
    set_environment(nullptr, ":0");
    LinuxPlatform platform(nullptr, &display, test_environment, left_alone());
    HAB anchor_block = platform.WinInitialize(0);
    ASSERT_NE(anchor_block, 0u);
    ClipboardText received = platform.WinQueryClipbrdData(anchor_block, CF_TEXT, static_cast<ULONG>(shared));
    // 700,001: the text up to the first NUL plus that NUL, without the tail.
    ASSERT_EQ(received.length, text.size() + 1);
    // Every byte is in place before the NUL, which waits for the copy step.
    EXPECT_TRUE(object_bytes(shared, text.size() + 1) == text + "\xA5");
    ASSERT_EQ(platform.DosGetSharedMem(static_cast<ULONG>(shared), PAG_READ | PAG_WRITE), NO_ERROR);
    ASSERT_EQ(platform.DosSetMem(static_cast<ULONG>(shared), received.length, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    ASSERT_EQ(platform.copy_text_block(static_cast<ULONG>(shared), nullptr, received.length), NO_ERROR);
    std::string back = object_bytes(shared, text.size() + 6);
    // Six zeros are the NUL and five bytes of untouched object, where "tail" would show had it
    // been written. Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
    EXPECT_TRUE(back == text + std::string(6, '\0'));
    struct stat status {};
    ASSERT_EQ(::fstat(shared, &status), 0);
    EXPECT_EQ(status.st_size, kReservation);
    ::close(shared);
  }
}

// Each row lets one step of a handoff fail and then closes the clipboard. Before the word is asked
// for, a failure must leave the caller's own bytes in the object; from the write on, the finished
// block stays whatever the write returns.
TEST(LinuxPlatform, GivesTheObjectBackAfterAFailedStepAndKeepsTheTextOnceItsBlockIsWhole) {
  enum class Step { receive, set_mem, copy, write, none };  // the step that fails
  struct StepCase {
    std::string name;
    std::size_t offered;  // the text's bytes
    Step failing;
    std::size_t cut_to;   // the object's size from just before the failing step on; 0: as it was
    Calls process;        // the process's calls from the text on, in order
  };
  constexpr std::size_t kReservation = 1 << 20;
  // The alarm's exit is held while the object is given back and released afterwards, so both
  // entries must appear as a pair.
  const Calls kGivenBack = {"process hold_alarm_exit", "process release_alarm_exit"};
  // A text as long as the object lacks one byte for its NUL. A cut to 500,000 is below the 700,001
  // to be committed. A cut to 700,000 keeps the text but removes the offset where the NUL belongs.
  const StepCase cases[] = {
      {"a text longer than the room", kReservation, Step::receive, 0, kGivenBack},
      {"an object cut below the text block", 700'000, Step::set_mem, 500'000, kGivenBack},
      {"an object cut below the NUL", 700'000, Step::copy, 700'000, kGivenBack},
      {"a length word nobody reads", 700'000, Step::write, 0, {"process alarm_at", "process alarm_at"}},
      {"a whole handoff", 700'000, Step::none, 0,
       {"process alarm_at", "process alarm_at", "process note_reply_written"}},
  };
  struct sigaction ignored {}, previous {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &previous), 0);
  for (const StepCase& row : cases) {
    SCOPED_TRACE(row.name);
    int shared = shared_object_of(kReservation);
    ASSERT_GE(shared, 0);
    // A caller that reuses its object: its own bytes everywhere.
    const std::string left(kReservation, '#');
    // A fill that differs from the text's 't' and from zero makes both leftover text and wiped
    // bytes visible.
    ASSERT_EQ(::pwrite(shared, left.data(), left.size(), 0), static_cast<ssize_t>(left.size()));
    const std::string text(row.offered, 't');
    LendingDisplay display(text);
    Calls calls;
    RecordingProcess process(&calls);
    set_environment(nullptr, ":0");
    LinuxPlatform platform(nullptr, &display, test_environment, process);
    HAB anchor_block = platform.WinInitialize(0);
    ASSERT_NE(anchor_block, 0u);
    // Drops the take-over from WinInitialize, so the row lists what happens from the text on.
    calls.clear();
    // Plays a caller who shrinks its object between two calls. It acts just before the row's
    // failing step and does nothing at the others.
    auto cut_before = [&](Step step) {
      if (row.failing == step && row.cut_to != 0) {
        ASSERT_EQ(::ftruncate(shared, static_cast<off_t>(row.cut_to)), 0);
      }
    };
    ClipboardText received = platform.WinQueryClipbrdData(anchor_block, CF_TEXT, static_cast<ULONG>(shared));
    bool failed = received.length == 0;
    EXPECT_EQ(failed, row.failing == Step::receive);
    cut_before(Step::set_mem);
    if (!failed) {
      // || stops at the first failure, so no length is committed on an object to which access was
      // refused.
      failed = platform.DosGetSharedMem(static_cast<ULONG>(shared), PAG_READ | PAG_WRITE) != NO_ERROR ||
               platform.DosSetMem(static_cast<ULONG>(shared), received.length, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR;
      EXPECT_EQ(failed, row.failing == Step::set_mem);
    }
    cut_before(Step::copy);
    if (!failed) {
      // Reached when the commit went through, so in the copy row the shrunken object is first
      // noticed here.
      failed = platform.copy_text_block(static_cast<ULONG>(shared), nullptr, received.length) != NO_ERROR;
      EXPECT_EQ(failed, row.failing == Step::copy);
    }
    if (!failed) {
      int pipe_ends[2];
      ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
      // The word then meets a pipe without a reader, which DosWrite must report as an error.
      if (row.failing == Step::write) ::close(pipe_ends[0]);
      const unsigned char word[4] = {};
      ULONG written = 0;
      failed = platform.DosWrite(static_cast<ULONG>(pipe_ends[1]), word, sizeof word, &written) != NO_ERROR;
      EXPECT_EQ(failed, row.failing == Step::write);
      // The write row closed this end already; closing it twice could hit a number reused in the
      // meantime.
      if (row.failing != Step::write) ::close(pipe_ends[0]);
      ::close(pipe_ends[1]);
    }
    // The clean-up closes the clipboard, whatever step ended the run.
    EXPECT_NE(platform.WinCloseClipbrd(anchor_block), 0u);
    EXPECT_EQ(calls, row.process);
    struct stat status {};
    ASSERT_EQ(::fstat(shared, &status), 0);
    // An object the caller has cut must keep its new size; giving it back must not make it grow
    // again.
    std::size_t size = row.cut_to != 0 ? row.cut_to : kReservation;
    EXPECT_EQ(status.st_size, static_cast<off_t>(size));
    std::string expected = left.substr(0, size);
    // Once the word is asked for, the text block stays, whatever its write gives.
    if (row.failing == Step::write || row.failing == Step::none) expected.replace(0, text.size() + 1, text + '\0');
    // object_bytes stops at the end of the object, so in the cut rows both strings are as long as
    // the shortened object.
    EXPECT_TRUE(object_bytes(shared, kReservation) == expected);
    ::close(shared);
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
}

// A display whose owner answers one type with a text it then breaks off (a piece of another type,
// say), and the next type with another: the first answer's bytes went into the object too.
class SecondAnswerDisplay final : public Display {
 public:
  // A test makes `first` longer than `second`, so that bytes of the broken-off answer lie beyond
  // the end of the final text.
  SecondAnswerDisplay(std::string first, std::string second) : first_(std::move(first)), second_(std::move(second)) {}
  bool connect(const char*, EnvironmentLookup, std::int64_t) override { return true; }
  bool prepare_receiver() override { return true; }
  bool offers_text() override { return true; }
  bool hold_offer() override { return true; }
  bool receive_text(TextBuffer& text) override {
    if (take_bytes(&text, reinterpret_cast<const unsigned char*>(first_.data()), first_.size()) != Take::more) {
      return false;
    }
    // Takes the text back to its beginning, so the length counts the second answer alone.
    restart_text(&text);
    return take_bytes(&text, reinterpret_cast<const unsigned char*>(second_.data()), second_.size()) == Take::more;
  }
  void release_offer() override {}
  void remove_receiver() override {}
  void disconnect() override {}

 private:
  std::string first_;
  std::string second_;
};

// The first answer fills 700,000 bytes and the second 300,000. After the copy step the bytes from
// offset 300,001 on must be the caller's '#' again, although the first answer had overwritten
// them.
TEST(LinuxPlatform, LeavesNothingOfAnEarlierAnswerPastTheTextBlock) {
  constexpr off_t kReservation = 1 << 20;
  int shared = shared_object_of(kReservation);
  ASSERT_GE(shared, 0);
  const std::string left(kReservation, '#');
  ASSERT_EQ(::pwrite(shared, left.data(), left.size(), 0), static_cast<ssize_t>(left.size()));
  const std::string second(300'000, 's');
  SecondAnswerDisplay display(std::string(700'000, 'f'), second);
  set_environment(nullptr, ":0");
  LinuxPlatform platform(nullptr, &display, test_environment, left_alone());
  HAB anchor_block = platform.WinInitialize(0);
  ASSERT_NE(anchor_block, 0u);
  ClipboardText received = platform.WinQueryClipbrdData(anchor_block, CF_TEXT, static_cast<ULONG>(shared));
  // Only the second answer counts: 300,000 bytes and the NUL.
  ASSERT_EQ(received.length, second.size() + 1);
  ASSERT_EQ(platform.DosGetSharedMem(static_cast<ULONG>(shared), PAG_READ | PAG_WRITE), NO_ERROR);
  ASSERT_EQ(platform.DosSetMem(static_cast<ULONG>(shared), received.length, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
  ASSERT_EQ(platform.copy_text_block(static_cast<ULONG>(shared), nullptr, received.length), NO_ERROR);
  // The text block, and after it the caller's bytes: the first answer's are gone before the word.
  std::string expected = left;
  expected.replace(0, second.size() + 1, second + '\0');
  // Checked before the clipboard is closed, so the earlier answer must be gone by the end of the
  // copy step and not just after the clean-up.
  EXPECT_TRUE(object_bytes(shared, kReservation) == expected);
  EXPECT_NE(platform.WinCloseClipbrd(anchor_block), 0u);
  ::close(shared);
}

// A write seal makes the kernel refuse both write calls and new shared writable mappings, so each
// way into the object meets its own error. The platform must then report a length of 0.
TEST(LinuxPlatform, HandsOverNothingWhenTheObjectRefusesTheText) {
  struct RefusalCase {
    std::string name;
    bool appending;  // written through a mapping
  };
  const RefusalCase cases[] = {{"through the descriptor", false}, {"through a mapping", true}};
  for (const RefusalCase& row : cases) {
    SCOPED_TRACE(row.name);
    // A memfd made without MFD_ALLOW_SEALING accepts no further seals, so shared_object_of cannot
    // be used here.
    int shared = ::memfd_create("ferrit-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(shared, 0);
    ASSERT_EQ(::ftruncate(shared, 4096), 0);
    // The caller's object, sealed against every write: open for both, yet no byte goes in.
    ASSERT_EQ(::fcntl(shared, F_ADD_SEALS, F_SEAL_WRITE), 0);
    if (row.appending) {
      ASSERT_EQ(::fcntl(shared, F_SETFL, ::fcntl(shared, F_GETFL) | O_APPEND), 0);
    }
    LendingDisplay display("abc");
    set_environment(nullptr, ":0");
    LinuxPlatform platform(nullptr, &display, test_environment, left_alone());
    HAB anchor_block = platform.WinInitialize(0);
    ASSERT_NE(anchor_block, 0u);
    EXPECT_EQ(platform.WinQueryClipbrdData(anchor_block, CF_TEXT, static_cast<ULONG>(shared)).length, 0u);
    // The zeros from ftruncate are still there, so none of "abc" reached the object.
    EXPECT_EQ(object_bytes(shared, 4), std::string(4, '\0'));
    ::close(shared);
  }
}

// Uses one pipe through its life: with a reader, after the reader has gone, and after the write
// end is closed too. Each state must give its own result code.
TEST(LinuxPlatform, WritesTheLengthWordOnceAndReportsWhyItCouldNot) {
  // A reader that has gone must give an error, not end the test program.
  struct sigaction ignored {}, previous {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &previous), 0);
  LinuxPlatform platform(nullptr, nullptr, test_environment, left_alone());
  const unsigned char word[4] = {4, 0, 0, 0};
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ULONG written = 0;
  EXPECT_EQ(platform.DosWrite(static_cast<ULONG>(pipe_ends[1]), word, sizeof word, &written), NO_ERROR);
  EXPECT_EQ(written, 4u);
  // Has room for a fifth byte, so a word written twice would be noticed.
  unsigned char back[5] = {};
  EXPECT_EQ(::read(pipe_ends[0], back, sizeof back), 4);
  EXPECT_EQ(std::memcmp(back, word, 4), 0);
  ::close(pipe_ends[0]);
  EXPECT_EQ(platform.DosWrite(static_cast<ULONG>(pipe_ends[1]), word, sizeof word, &written), ERROR_BROKEN_PIPE);
  ::close(pipe_ends[1]);
  // The number was valid until the close just above, and now names no open file.
  EXPECT_EQ(platform.DosWrite(static_cast<ULONG>(pipe_ends[1]), word, sizeof word, &written), ERROR_INVALID_HANDLE);
  // Too large for a descriptor number, so it must be refused and not be narrowed to some other
  // value.
  EXPECT_EQ(platform.DosWrite(0x80000000u, word, sizeof word, &written), ERROR_INVALID_HANDLE);
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
}

// DosQueryMem is asked here for the kind of handle alone, on a fresh platform for each row.
TEST(LinuxPlatform, QueriesTheSharedObjectAndRefusesWhatIsNone) {
  int shared = shared_object_of(4096);
  ASSERT_GE(shared, 0);
  int read_only = ::open(("/proc/self/fd/" + std::to_string(shared)).c_str(), O_RDONLY | O_CLOEXEC);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  // Made after the other descriptors, so none of them can take over the number once it is closed.
  int unused = ::dup(shared);
  ::close(unused);  // a number that names no open file
  struct ObjectCase {
    std::string name;
    ULONG shared_object;
    APIRET result;
  };
  // A read-only object passes here: access is refused later, by DosGetSharedMem.
  const ObjectCase cases[] = {
      {"read and write", static_cast<ULONG>(shared), NO_ERROR},
      {"read only", static_cast<ULONG>(read_only), NO_ERROR},
      {"a pipe", static_cast<ULONG>(pipe_ends[0]), ERROR_INVALID_ADDRESS},
      {"a number that is not open", static_cast<ULONG>(unused), ERROR_INVALID_ADDRESS},
      {"beyond any descriptor number", 0x80000000u, ERROR_INVALID_ADDRESS},
  };
  for (const ObjectCase& row : cases) {
    SCOPED_TRACE(row.name);
    // A platform of its own keeps a handle remembered from one row from affecting the next.
    LinuxPlatform platform(nullptr, nullptr, test_environment, left_alone());
    EXPECT_EQ(platform.DosQueryMem(row.shared_object), row.result);
  }
  for (int descriptor : {shared, read_only, pipe_ends[0], pipe_ends[1]}) ::close(descriptor);
}

// The reply handle must be writable and must not lead to the shared object by whatever route, or
// the length word would overwrite the text. The rows try the object's own number, a duplicate and
// a separate opening.
TEST(LinuxPlatform, TakesOnlyAReplyHandleThatIsOpenForWritingOnAnotherFile) {
  int shared = shared_object_of(4096);
  ASSERT_GE(shared, 0);
  std::string shared_path = "/proc/self/fd/" + std::to_string(shared);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  int duplicate = ::dup(shared);
  int reopened = ::open(shared_path.c_str(), O_WRONLY | O_CLOEXEC);
  // Also a memfd, so its acceptance shows that the file's identity is compared and not its kind.
  int other_file = shared_object_of(16);
  int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // An O_PATH descriptor names a file but can be neither read nor written, so it counts as an
  // invalid handle and not as one with too little access.
  int path_only = ::open("/dev/null", O_PATH | O_CLOEXEC);
  int socket_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_ends), 0);
  int unused = ::dup(shared);
  ::close(unused);
  struct HandleCase {
    std::string name;
    int handle;
    APIRET result;
  };
  const HandleCase cases[] = {
      {"a pipe's write end", pipe_ends[1], NO_ERROR},
      {"a socket", socket_ends[0], NO_ERROR},
      {"another file", other_file, NO_ERROR},
      {"a device", null_device, NO_ERROR},
      {"a pipe's read end", pipe_ends[0], ERROR_ACCESS_DENIED},
      {"the shared object's own number", shared, ERROR_ACCESS_DENIED},
      {"a duplicate of the shared object", duplicate, ERROR_ACCESS_DENIED},
      {"the shared object opened again for writing", reopened, ERROR_ACCESS_DENIED},
      {"a descriptor for the path alone", path_only, ERROR_INVALID_HANDLE},
      {"a number that is not open", unused, ERROR_INVALID_HANDLE},
  };
  for (const HandleCase& row : cases) {
    SCOPED_TRACE(row.name);
    // A handle that could not be opened during setup is -1 and would make a row pass or fail for
    // the wrong reason.
    ASSERT_GE(row.handle, 0);
    LinuxPlatform platform(nullptr, nullptr, test_environment, left_alone());
    // Comes first because it tells the platform which shared object the reply handle is compared
    // with.
    ASSERT_EQ(platform.DosQueryMem(static_cast<ULONG>(shared)), NO_ERROR);
    EXPECT_EQ(platform.DosQueryHType(static_cast<ULONG>(row.handle)), row.result);
  }
  for (int descriptor : {shared, pipe_ends[0], pipe_ends[1], duplicate, reopened, other_file, null_device, path_only,
                         socket_ends[0], socket_ends[1]}) {
    ::close(descriptor);
  }
}

// Runs `body` in a child process, for what changes the whole process; its exit status.
int status_of_child(const std::function<int()>& body) {
  pid_t child = ::fork();
  // _exit skips the exit handlers and stream buffers inherited from the parent, which would
  // otherwise run or be written twice.
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit status; -1 cannot be mistaken for one of the codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when `descriptor` is open on /dev/null.
bool is_null_device(int descriptor) {
  struct stat open_file {}, null_device {};
  return ::fstat(descriptor, &open_file) == 0 && ::stat("/dev/null", &null_device) == 0 &&
         open_file.st_rdev == null_device.st_rdev && S_ISCHR(open_file.st_mode);
}

TEST(LinuxPlatform, MovesHandlesOffTheStandardDescriptorsAndPutsDevNullThere) {
  constexpr int kPassed = 0;
  // The text block is written through the descriptor, or through a mapping where the descriptor
  // was opened for appending: both must reach the caller's object under its new number.
  for (bool appending : {false, true}) {
    SCOPED_TRACE(appending ? "through a mapping" : "through the descriptor");
    // Descriptors 0 to 2 are replaced here, which would cut the test program off from its own
    // output. Each return code names the step that failed.
    int status = status_of_child([appending] {
      int shared = shared_object_of(4096);
      int pipe_ends[2];
      if (shared < 0 || ::pipe(pipe_ends) != 0) return 10;
      if (appending && ::fcntl(shared, F_SETFL, ::fcntl(shared, F_GETFL) | O_APPEND) != 0) return 10;
      // The shared object on descriptor 0, the reply on 2, and 1 closed.
      if (::dup2(shared, 0) != 0 || ::dup2(pipe_ends[1], 2) != 2) return 11;
      ::close(1);
      // A child of its own, which the platform may change as the program's own process.
      LinuxPlatform platform(nullptr, nullptr, test_environment, program_process());
      // Both handles are announced under the caller's numbers before WinInitialize, which moves
      // them away and fills the standard descriptors.
      if (platform.DosQueryMem(0) != NO_ERROR) return 12;
      if (platform.DosQueryHType(2) != NO_ERROR) return 13;
      // No display is built in here, so none is reached; descriptors 0 to 2 are seen to first.
      if (platform.WinInitialize(0) != 0) return 14;
      if (!is_null_device(0) || !is_null_device(1) || !is_null_device(2)) return 15;
      // The caller goes on using 0 although /dev/null is open there now, so the platform must map
      // the old number to the moved descriptor.
      if (platform.DosGetSharedMem(0, PAG_READ | PAG_WRITE) != NO_ERROR) return 16;
      if (platform.DosSetMem(0, 4, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR) return 17;
      if (platform.copy_text_block(0, reinterpret_cast<const unsigned char*>("abc"), 4) != NO_ERROR) return 18;
      const unsigned char word[4] = {4, 0, 0, 0};
      ULONG written = 0;
      // As with 0, the old number 2 must lead to the pipe and not to /dev/null, where the word
      // would vanish while the write succeeds.
      if (platform.DosWrite(2, word, sizeof word, &written) != NO_ERROR) return 19;
      char back[4] = {};
      // Reads through the child's first descriptor for the object, which does not depend on the
      // platform's mapping.
      if (::pread(shared, back, sizeof back, 0) != 4 || std::strcmp(back, "abc") != 0) return 20;
      // The object keeps the size the caller gave it.
      struct stat object {};
      if (::fstat(shared, &object) != 0 || object.st_size != 4096) return 21;
      unsigned char got[5] = {};
      if (::read(pipe_ends[0], got, sizeof got) != 4 || std::memcmp(got, word, 4) != 0) return 22;
      return kPassed;
    });
    EXPECT_EQ(status, kPassed);
  }
}

// Fills a pipe that nobody reads and measures how long DosWrite tries. The process double grants
// an alarm but never rings one, so the return must come from the write's own time limit.
TEST(LinuxPlatform, GivesUpOnAFullReplyPipeAfterOneWaitAndLeavesItsFlags) {
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking pipe" : "blocking pipe");
    int pipe_ends[2];
    // Made non-blocking at first so that the filling loops end with an error and do not hang.
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string page(4096, 'f');
    // Whole pages go in until one no longer fits, then single bytes fill what is left, so not even
    // the 4-byte word finds room.
    while (::write(pipe_ends[1], page.data(), page.size()) > 0) {
    }
    while (::write(pipe_ends[1], page.data(), 1) > 0) {
    }
    int flags = nonblocking ? O_NONBLOCK : 0;
    // Sets the mode under test: 0 turns O_NONBLOCK off again and makes the pipe blocking.
    ASSERT_EQ(::fcntl(pipe_ends[1], F_SETFL, flags), 0);
    LinuxPlatform platform(nullptr, nullptr, test_environment, left_alone());
    const unsigned char word[4] = {4, 0, 0, 0};
    ULONG written = 0;
    std::int64_t started = now_milliseconds();
    EXPECT_EQ(platform.DosWrite(static_cast<ULONG>(pipe_ends[1]), word, sizeof word, &written), ERROR_WRITE_FAULT);
    std::int64_t took = now_milliseconds() - started;
    // Allows 100 milliseconds less than one wait for clock granularity, and up to four waits for a
    // slow machine.
    EXPECT_GE(took, kWaitMilliseconds - 100);
    EXPECT_LT(took, 4 * kWaitMilliseconds);
    // Status flags belong to the open file description, which others may share, so a mode changed
    // for the write would affect them as well.
    EXPECT_EQ(::fcntl(pipe_ends[1], F_GETFL) & O_NONBLOCK, flags);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
  }
}

// Covers a write that fails after part of the text went in. The caller must get an object that
// reads as before and takes no more space than before.
TEST(LinuxPlatform, LeavesNothingInTheObjectWhenItsFileSystemFillsUpMidText) {
  constexpr int kPassed = 0;
  // Distinct from the step codes, so the parent can tell a system that allows no mount from a
  // failed check.
  constexpr int kCannotMount = 77;
  // A file system of 64 KiB under an object that claims a megabyte: the text outgrows it.
  int status = status_of_child([] {
    // An array and not a pointer to a literal, because mkdtemp writes the real name over the X's.
    char directory[] = "/tmp/ferrit-full-XXXXXX";
    if (::mkdtemp(directory) == nullptr) return 10;
    // A mount of this process's own, gone with it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("ferrit-test", directory, "tmpfs", 0, "size=64k") != 0) {
      ::rmdir(directory);
      // Reached when the private mount namespace or the tmpfs is refused, as it commonly is
      // without the needed privileges.
      return kCannotMount;
    }
    // A function of its own, so that each early return still leads to the unmount and the removal
    // of the directory below.
    auto run = [&directory] {
      std::string path = std::string(directory) + "/object";
      int shared = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // ftruncate makes a sparse file: it claims 1,048,576 bytes but takes no blocks, so the small
      // file system accepts it.
      if (shared < 0 || ::ftruncate(shared, 1 << 20) != 0) return 11;
      // 300,000 bytes fit the object's size but not the 65,536 bytes of the file system, so space
      // runs out in the middle of the text.
      LendingDisplay display(std::string(300'000, 't'));
      set_environment(nullptr, ":0");
      LinuxPlatform platform(nullptr, &display, test_environment, left_alone());
      HAB anchor_block = platform.WinInitialize(0);
      if (anchor_block == 0) return 12;
      if (platform.WinQueryClipbrdData(anchor_block, CF_TEXT, static_cast<ULONG>(shared)).length != 0) return 13;
      // What went in before the file system was full is gone again, and its room with it.
      struct stat object {};
      if (object_bytes(shared, 1 << 20) != std::string(1 << 20, '\0')) return 14;
      // Zero blocks show that the space was released and not merely overwritten with zeros, while
      // the size is still the caller's.
      if (::fstat(shared, &object) != 0 || object.st_blocks != 0 || object.st_size != 1 << 20) return 15;
      ::close(shared);
      return kPassed;
    };
    // An early return can leave the object open, so the unmount that follows detaches the file
    // system instead of failing as busy.
    int result = run();
    ::umount2(directory, MNT_DETACH);
    ::rmdir(directory);
    return result;
  });
  // GTEST_SKIP also leaves the test, so the comparison below is reached when the mount worked or
  // another step failed.
  if (status == kCannotMount) GTEST_SKIP() << "no tmpfs of the test's own can be mounted here";
  EXPECT_EQ(status, kPassed);
}

}  // namespace
}  // namespace ferrit
