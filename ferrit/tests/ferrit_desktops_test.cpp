// ferrit on the desktops Debian ships, each started by the test: sway without Xwayland and with
// it, KWin and mutter, with the owners a user has there (wl-copy, a GTK 3 and a Qt 5 program on
// Wayland or X11, xclip), read through the Wayland clipboard where the desktop offers
// data-control and through Xwayland where it does not.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "files.h"
#include "harness.h"
#include "process.h"
#include "wayland_compositor.h"
#include "wl_copy.h"

namespace {

using namespace ferrittest;
using testsupport::Desktop;
using testsupport::PrivateCompositor;

// A toolkit program starts within a second or two; a loaded machine gets this long to put its
// text on the clipboard.
constexpr auto kOwnerLimit = std::chrono::seconds(60);
constexpr auto kOwnerPoll = std::chrono::milliseconds(20);
// The toolkits' owners run on the Python that Debian's python3-gi and python3-pyqt5 serve.
constexpr const char* kPython = "/usr/bin/python3";
// Room enough for the largest text here.
constexpr const char* kRoom = "--room=64M";

// Where a reader sees a clipboard's owner: on the Wayland clipboard (data-control), or on the
// X11 one of the desktop's Xwayland.
enum class Seen { wayland, x11 };

// An owner as a user runs it on a desktop.
struct OwnerKind {
  std::string name;
  std::vector<std::string> (*command)(const std::string& path);
  std::vector<std::string> environment;  // what picks its display system
  bool reads_file_on_input;              // the text comes on its standard input
  // Ended by taking the clipboard from it, so that it removes its copy of the text (wl-copy).
  bool ended_by_clearing;
};

std::vector<std::string> wl_copy_command(const std::string&) {
  // The type is named, so that a wl-copy that guesses types from the bytes still offers text.
  return {testsupport::find_program("wl-copy"), "--foreground", "--type", "text/plain;charset=utf-8"};
}
std::vector<std::string> gtk_command(const std::string& path) { return {kPython, GTK_OWNER_PATH, path}; }
std::vector<std::string> qt_command(const std::string& path) { return {kPython, QT_OWNER_PATH, path}; }
std::vector<std::string> xclip_command(const std::string& path) {
  return {testsupport::find_program("xclip"), "-selection", "clipboard", "-quiet", "-i", path};
}
std::vector<std::string> silent_wayland_command(const std::string&) { return {WAYLAND_OWNER_PATH, "silent"}; }
std::vector<std::string> silent_x11_command(const std::string&) { return {CLIPBOARD_OWNER_PATH, "targets-only"}; }

const OwnerKind kWlCopy = {"wl-copy", wl_copy_command, {}, true, true};
const OwnerKind kGtkWayland = {"GTK 3 on Wayland", gtk_command, {"GDK_BACKEND=wayland"}, false, false};
const OwnerKind kQtWayland = {"Qt 5 on Wayland", qt_command, {"QT_QPA_PLATFORM=wayland"}, false, false};
const OwnerKind kGtkX11 = {"GTK 3 on X11", gtk_command, {"GDK_BACKEND=x11"}, false, false};
const OwnerKind kQtX11 = {"Qt 5 on X11", qt_command, {"QT_QPA_PLATFORM=xcb"}, false, false};
const OwnerKind kXclip = {"xclip", xclip_command, {}, false, false};
const OwnerKind kSilentWayland = {"a Wayland owner that never writes", silent_wayland_command, {}, false, false};
const OwnerKind kSilentX11 = {"an X11 owner that never sends its text", silent_x11_command, {}, false, false};

// `arguments` with the tests' own programs among them where the desktop's user may run them.
std::vector<std::string> reachable_arguments(const PrivateCompositor& desktop, std::vector<std::string> arguments) {
  for (std::string& argument : arguments) {
    for (const char* own : {GTK_OWNER_PATH, QT_OWNER_PATH, WAYLAND_OWNER_PATH, CLIPBOARD_OWNER_PATH}) {
      if (argument == own) argument = desktop.reachable(argument);
    }
  }
  return arguments;
}

// What every client of the desktop sees: its displays and a home of its user's, with nothing of
// the test's own environment (no accessibility bus, which the toolkits would look for).
std::vector<std::string> client_environment(const PrivateCompositor& desktop, bool with_x11 = true) {
  std::vector<std::string> entries = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + desktop.home(),
                                      "NO_AT_BRIDGE=1"};
  for (const std::string& entry : desktop.environment()) {
    bool x11_entry = entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("XAUTHORITY=", 0) == 0;
    if (with_x11 || !x11_entry) entries.push_back(entry);
  }
  return entries;
}

// A waiter that has learnt, as the desktop's own clients do, who owns the clipboard where
// `seen`, and then waits until another one takes it: a desktop may keep an owner's offer, or
// serve its text itself, after the owner has gone.
class ChangeWatcher {
 public:
  ChangeWatcher(const PrivateCompositor& desktop, Seen seen) {
    std::string waiter = desktop.reachable(seen == Seen::wayland ? WAYLAND_OWNER_PATH : CLIPBOARD_OWNER_PATH);
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0) return;
    testsupport::BackgroundOptions options;
    options.clear_environment = true;
    options.environment = client_environment(desktop);
    options.in_child = [&said] {
      if (!testsupport::place_descriptors({{said[1], STDOUT_FILENO}})) ::_exit(126);
      testsupport::become_desktop_user();
    };
    pid_ = testsupport::start_background(waiter, {waiter, "wait-change"}, options);
    ::close(said[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + kOwnerLimit;
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd watched{said[0], POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kOwnerPoll).count())) <= 0) continue;
      char bytes[16];
      ssize_t got = ::read(said[0], bytes, sizeof bytes);
      if (got <= 0) break;
      line.append(bytes, static_cast<std::size_t>(got));
    }
    ::close(said[0]);
    ready_ = line == "ready\n";
  }
  ~ChangeWatcher() {
    if (pid_ > 0) testsupport::stop_background(pid_, SIGKILL);
  }
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Waits, within the waiter's own bound, until another owner has taken the clipboard.
  bool changed() {
    if (!ready_ || pid_ <= 0) return false;
    int status = 0;
    pid_t ended;
    do ended = ::waitpid(pid_, &status, 0); while (ended < 0 && errno == EINTR);
    pid_ = -1;
    return ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int pid_ = -1;
  bool ready_ = false;
};

// One owner for one case, as the desktop's user, ended by its pid when the case ends.
class DesktopOwner {
 public:
  DesktopOwner(const PrivateCompositor& desktop, const OwnerKind& kind, const std::string& path, Seen seen)
      : desktop_(desktop), ended_by_clearing_(kind.ended_by_clearing) {
    ChangeWatcher watcher(desktop, seen);
    std::vector<std::string> arguments = reachable_arguments(desktop, kind.command(path));
    testsupport::BackgroundOptions options;
    options.clear_environment = true;
    options.environment = client_environment(desktop);
    options.environment.insert(options.environment.end(), kind.environment.begin(), kind.environment.end());
    if (kind.reads_file_on_input) options.input_path = path;
    options.in_child = testsupport::become_desktop_user;
    pid_ = testsupport::start_background(arguments[0], arguments, options);
    // A toolkit takes the clipboard once its window has the focus, some time after it starts.
    ready_ = pid_ > 0 && watcher.changed();
  }
  ~DesktopOwner() {
    if (ended_by_clearing_) {
      testsupport::stop_wl_copy(pid_, client_environment(desktop_));
    } else {
      testsupport::stop_background(pid_, SIGTERM);
    }
  }
  DesktopOwner(const DesktopOwner&) = delete;
  DesktopOwner& operator=(const DesktopOwner&) = delete;
  // True once the reader can see the owner's offer.
  bool ready() const { return ready_; }

 private:
  const PrivateCompositor& desktop_;
  bool ended_by_clearing_;
  int pid_ = -1;
  bool ready_ = false;
};

// ferrit-call on the desktop, as its user: DISPLAY as the desktop sets it, or unset.
RunResult read_clipboard(const PrivateCompositor& desktop, bool with_x11 = true, const char* ferrit = kShippedFerrit) {
  RunOptions options;
  options.clear_environment = true;
  options.environment = client_environment(desktop, with_x11);
  options.in_child = testsupport::become_desktop_user;
  return testsupport::run_program(desktop.reachable(FERRIT_CALL_PATH),
                                  {"ferrit-call", "--ferrit", desktop.reachable(ferrit), kRoom}, options);
}

// The texts of each case: a line, a megabyte and 20 MiB, their line ends all CR LF (GTK puts a
// CR before every bare LF of a text/plain answer, as that type asks).
struct Size {
  std::string name;
  std::size_t bytes;
};
const Size kSizes[] = {{"a line", 60}, {"1 MB", 1'000'000}, {"20 MiB", 20 << 20}};

// ferrit-call handed over `text` exactly, and in time.
void expect_text(const RunResult& result, const std::string& text) {
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.output.size(), text.size());
  EXPECT_TRUE(result.output == text) << "the text differs";
  EXPECT_EQ(result.error, "");
  EXPECT_LT(result.seconds, kBoundSeconds);
}

class FerritDesktops : public ::testing::Test {
 protected:
  // Starts `desktop`, or says why it cannot run here.
  bool start(Desktop desktop) {
    if (desktop_.start(desktop)) return true;
    why_ = desktop_.why();
    return false;
  }

  // Each owner with each size of text up to `largest` bytes: ferrit-call hands over every byte.
  void expect_each_text(const std::vector<const OwnerKind*>& owners, Seen seen,
                        std::size_t largest = std::numeric_limits<std::size_t>::max()) {
    for (const OwnerKind* owner : owners) {
      for (const Size& size : kSizes) {
        if (size.bytes > largest) continue;
        SCOPED_TRACE(owner->name + ", " + size.name);
        std::string text = sample_text(size.bytes);
        std::string path = scratch_.file("text");
        testsupport::write_file(path, text);
        DesktopOwner holding(desktop_, *owner, path, seen);
        ASSERT_TRUE(holding.ready()) << owner->name << " did not take the clipboard";
        expect_text(read_clipboard(desktop_), text);
      }
    }
  }

  // An owner that never answers costs ferrit one wait, then status 1 with nothing printed.
  void expect_bounded(const OwnerKind& owner, Seen seen) {
    SCOPED_TRACE(owner.name);
    DesktopOwner holding(desktop_, owner, scratch_.file("none"), seen);
    ASSERT_TRUE(holding.ready()) << owner.name << " did not take the clipboard";
    RunResult result = read_clipboard(desktop_, true, kShortFerrit);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_LT(result.seconds, kShortRunSeconds + kMarginSeconds);
  }

  PrivateCompositor desktop_;
  std::string why_;
  testsupport::ScratchDirectory scratch_;
};

TEST_F(FerritDesktops, SwayHandsOverWlCopysText) {
  if (!start(Desktop::sway)) GTEST_SKIP() << why_;
  expect_each_text({&kWlCopy}, Seen::wayland);
  expect_bounded(kSilentWayland, Seen::wayland);
}

TEST_F(FerritDesktops, SwayWithXwaylandHandsOverWaylandAndX11OwnersText) {
  if (!start(Desktop::sway_xwayland)) GTEST_SKIP() << why_;
  // Its seat has no keyboard, so only owners that need none, and X11 windows, take the clipboard.
  expect_each_text({&kWlCopy, &kGtkX11, &kQtX11}, Seen::wayland);
  expect_bounded(kSilentWayland, Seen::wayland);
  // It has no window, so it owns only the X11 clipboard, which is read.
  expect_bounded(kSilentX11, Seen::x11);
}

TEST_F(FerritDesktops, KwinHandsOverEachOwnersText) {
  if (!start(Desktop::kwin)) GTEST_SKIP() << why_;
  expect_each_text({&kWlCopy, &kGtkWayland, &kQtWayland, &kGtkX11, &kQtX11}, Seen::wayland);
  expect_bounded(kSilentWayland, Seen::wayland);
  // It has no window, so it owns only the X11 clipboard, which is read.
  expect_bounded(kSilentX11, Seen::x11);
}

TEST_F(FerritDesktops, MutterHandsOverX11OwnersTextThroughXwayland) {
  if (!start(Desktop::mutter)) GTEST_SKIP() << why_;
  // mutter offers no data-control, and its headless seat no keyboard: X11 owners, read over X11.
  expect_each_text({&kGtkX11, &kQtX11}, Seen::x11);
  // mutter's clipboard manager starts reading each new owner's text at once and leaves a long
  // one unfinished, and xclip serves one reader at a time: behind it, nobody (xclip -o
  // included) gets a 20 MiB text from xclip there.
  expect_each_text({&kXclip}, Seen::x11, 1'000'000);
  expect_bounded(kSilentX11, Seen::x11);
}

}  // namespace

namespace {

TEST_F(FerritDesktops, SwayWithXwaylandHandsOverALongTextOfAnX11OwnerWholeEveryTime) {
  if (!start(Desktop::sway_xwayland)) GTEST_SKIP() << why_;
  // sway's bridge writes each piece of an X11 owner's transfer into the reader's pipe without
  // waiting, and closes the pipe, as if at the end, when it finds it full: the Wayland
  // protocol carries no length that would show the text cut short.
  constexpr int kRuns = 20;
  std::string text = sample_text(20 << 20);
  std::string path = scratch_.file("text");
  testsupport::write_file(path, text);
  DesktopOwner owner(desktop_, kGtkX11, path, Seen::wayland);
  ASSERT_TRUE(owner.ready()) << kGtkX11.name << " did not take the clipboard";
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    expect_text(read_clipboard(desktop_), text);
  }
}

// xclip has no window, so no compositor takes its text to the Wayland clipboard, which stays
// empty: the text is read over X11 where DISPLAY is set, and there is none without it.
void expect_unbridged_owner_read(const PrivateCompositor& desktop, testsupport::ScratchDirectory& scratch) {
  std::string text = sample_text(100'000);
  std::string path = scratch.file("text");
  testsupport::write_file(path, text);
  DesktopOwner owner(desktop, kXclip, path, Seen::x11);
  ASSERT_TRUE(owner.ready()) << kXclip.name << " did not take the clipboard";
  expect_text(read_clipboard(desktop), text);
  RunResult without_x11 = read_clipboard(desktop, false);
  EXPECT_EQ(without_x11.exit_code, 1);
  EXPECT_EQ(without_x11.output, "");
}

TEST_F(FerritDesktops, SwayWithXwaylandHandsOverAnX11OwnersTextThatNeverReachedTheWaylandClipboard) {
  if (!start(Desktop::sway_xwayland)) GTEST_SKIP() << why_;
  expect_unbridged_owner_read(desktop_, scratch_);
}

TEST_F(FerritDesktops, KwinHandsOverAnX11OwnersTextThatNeverReachedTheWaylandClipboard) {
  if (!start(Desktop::kwin)) GTEST_SKIP() << why_;
  expect_unbridged_owner_read(desktop_, scratch_);
}

}  // namespace
