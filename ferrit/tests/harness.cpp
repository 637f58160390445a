#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "files.h"
#include "wayland_compositor.h"
#include "wl_copy.h"

namespace ferrittest {

const char* const kShippedFerrit = FERRIT_PATH;
#ifdef FERRIT_SHORT_BOUNDS_PATH
const char* const kShortFerrit = FERRIT_SHORT_BOUNDS_PATH;
#else
const char* const kShortFerrit = FERRIT_PATH;
#endif

namespace {

// How long a stopped process may take to stand still, on a loaded machine.
constexpr int kStopWaitMilliseconds = 10000;

// ---- The servers, each started once, at its first use ----------------------------------

struct XServerState {
  std::unique_ptr<testsupport::PrivateXServer> server;
  std::string missing;
};

struct CompositorState {
  std::unique_ptr<testsupport::PrivateCompositor> compositor;
  std::string missing;
};

XServerState& x_state() {
  static XServerState state = [] {
    XServerState started;
    started.server = std::make_unique<testsupport::PrivateXServer>();
#ifdef CLIPBOARD_OWNER_PATH
    if (!started.server->start()) started.missing = "Xvfb could not be started";
#else
    started.missing = "this build has no X11 display";
#endif
    return started;
  }();
  return state;
}

CompositorState& compositor_state() {
  static CompositorState state = [] {
    CompositorState started;
#ifdef WAYLAND_OWNER_PATH
    started.compositor = std::make_unique<testsupport::PrivateCompositor>();
    if (!started.compositor->start()) started.missing = started.compositor->why();
#else
    started.missing = "this build has no Wayland display";
#endif
    return started;
  }();
  return state;
}

// Set by the accessors and read at teardown: calling x_state() or compositor_state() there without
// them would start a server only to stop it.
bool g_x_started = false;
bool g_compositor_started = false;

// Keeps the session around the tests out of them, and stops whatever servers they started.
class DisplayServers : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("WAYLAND_SOCKET");
  }
  void TearDown() override {
    if (g_x_started) x_state().server->stop();
    if (g_compositor_started && compositor_state().compositor) compositor_state().compositor->stop();
  }
};

const ::testing::Environment* const kServers = ::testing::AddGlobalTestEnvironment(new DisplayServers);

// Each display's own owner, which also waits on its clipboard; none where the build lacks it.
#ifdef CLIPBOARD_OWNER_PATH
constexpr const char* kX11Waiter = CLIPBOARD_OWNER_PATH;
#else
constexpr const char* kX11Waiter = "";
#endif
#ifdef WAYLAND_OWNER_PATH
constexpr const char* kWaylandWaiter = WAYLAND_OWNER_PATH;
#else
constexpr const char* kWaylandWaiter = "";
#endif

std::vector<std::string> x11_misbehaving_owner(Misbehaviour misbehaviour) {
  const char* modes[] = {"png", "targets-only", "die-mid-incr", "flood"};
  return {kX11Waiter, modes[static_cast<int>(misbehaviour)]};
}

std::vector<std::string> wayland_misbehaving_owner(Misbehaviour misbehaviour) {
  const char* modes[] = {"png", "silent", "die-mid-transfer", "flood"};
  return {kWaylandWaiter, modes[static_cast<int>(misbehaviour)]};
}

// Reads to the end of the file, so every write end must be closed first or the call waits for
// ever. An interrupted read is tried again; another error ends it with what has come so far.
std::string read_all(int reader) {
  std::string bytes;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(reader, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace

// Fills the pipe's write end until not one byte more fits; the count of bytes put in.
std::size_t fill_pipe(int writer) {
  // Non-blocking while filling, so that a full pipe makes write() fail instead of hanging the
  // test. The flags belong to the open file, which duplicates share, so they are put back at the
  // end.
  int flags = ::fcntl(writer, F_GETFL);
  ::fcntl(writer, F_SETFL, flags | O_NONBLOCK);
  std::size_t filled = 0;
  const std::string page(4096, 'f');
  // Whole pages first, then single bytes into whatever room the last page left.
  for (std::size_t size : {page.size(), std::size_t{1}}) {
    for (;;) {
      ssize_t written = ::write(writer, page.data(), size);
      if (written <= 0) break;
      filled += static_cast<std::size_t>(written);
    }
  }
  ::fcntl(writer, F_SETFL, flags);
  return filled;
}

long long written_bytes(int pid) {
  std::string io = testsupport::read_file("/proc/" + std::to_string(pid) + "/io");
  std::size_t at = io.find("wchar: ");
  return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

bool wait_until_stopped(int pid) {
  for (int waited = 0; waited < kStopWaitMilliseconds; ++waited) {
    std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state follows the program's name, which may hold any byte but ends at the last ')'.
    std::size_t name_end = stat.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

const DisplayKind kX11 = {"X11", x11_only, x11_missing, kX11Waiter, xclip_owner, x11_misbehaving_owner,
                          true, 'x'};
const DisplayKind kWayland = {"Wayland", wayland_only, wayland_missing, kWaylandWaiter, wl_copy_owner,
                              wayland_misbehaving_owner, false, 'f'};

testsupport::PrivateXServer& x_server() {
  g_x_started = true;
  return *x_state().server;
}

std::string x11_missing() {
  g_x_started = true;
  return x_state().missing;
}

std::string wayland_missing() {
  g_compositor_started = true;
  return compositor_state().missing;
}

int compositor_pid() {
  g_compositor_started = true;
  return compositor_state().compositor ? compositor_state().compositor->pid() : -1;
}

const std::string& compositor_runtime_directory() {
  static const std::string none;
  g_compositor_started = true;
  return compositor_state().compositor ? compositor_state().compositor->runtime_directory() : none;
}

const std::string& compositor_display() {
  static const std::string none;
  g_compositor_started = true;
  return compositor_state().compositor ? compositor_state().compositor->display() : none;
}

// The other display's variable is set to nothing, which the platform takes as not set, so a run
// cannot reach the wrong server.
std::vector<std::string> x11_only() { return {"DISPLAY=" + x_server().display(), "WAYLAND_DISPLAY="}; }

std::vector<std::string> wayland_only() {
  return {"XDG_RUNTIME_DIR=" + compositor_runtime_directory(), "WAYLAND_DISPLAY=" + compositor_display(),
          "DISPLAY="};
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// -quiet keeps xclip in the foreground, so the pid that Owner started stays the pid that holds the
// clipboard; --nodetach and --foreground do the same for the two below.
std::vector<std::string> xclip_owner(const std::string& path) {
  return {"xclip", "-selection", "clipboard", "-quiet", "-i", path};
}

std::vector<std::string> xsel_owner(const std::string& path) {
  return {"xsel", "--clipboard", "--input", "--nodetach", "<", path};
}

std::vector<std::string> wl_copy_owner(const std::string& path) {
  // The type is named, so that a wl-copy that guesses types from the bytes still offers text.
  return {"wl-copy", "--foreground", "--type", "text/plain;charset=utf-8", "<", path};
}

int wait_clipboard(const DisplayKind& display, const char* mode, const std::vector<std::string>& environment) {
  RunOptions options;
  options.environment = environment;
  return testsupport::run_program(display.waiter, {display.waiter, mode}, options).exit_code;
}

Owner::Owner(const DisplayKind& display, std::vector<std::string> arguments, std::vector<std::string> environment)
    : display_(display), environment_(environment.empty() ? display.environment() : std::move(environment)) {
  EXPECT_EQ(wait_clipboard(display_, "wait-none", environment_), 0) << "an earlier owner is still there";
  std::string input;
  auto redirect = std::find(arguments.begin(), arguments.end(), "<");
  if (redirect != arguments.end()) {
    input = *(redirect + 1);
    arguments.erase(redirect, redirect + 2);
  }
  std::string path = arguments[0][0] == '/' ? arguments[0] : testsupport::find_program(arguments[0]);
  wl_copy_ = path.substr(path.find_last_of('/') + 1) == "wl-copy";
  testsupport::BackgroundOptions options;
  options.input_path = input;
  options.environment = environment_;
  pid_ = testsupport::start_background(path, arguments, options);
  EXPECT_GT(pid_, 0);
  EXPECT_EQ(wait_clipboard(display_, "wait-owner", environment_), 0) << arguments[0] << " did not take the clipboard";
}

Owner::~Owner() {
  if (pid_ <= 0) return;
  if (wl_copy_) {
    testsupport::stop_wl_copy(pid_, environment_);
  } else {
    // An owner paused by its test must run again to see the signal that ends it.
    ::kill(pid_, SIGCONT);
    testsupport::stop_background(pid_, SIGTERM);
  }
  wait_clipboard(display_, "wait-none", environment_);
}

bool Owner::running() const {
  int status = 0;
  // waitpid() gives 0 while the child has not ended. A paused one still counts as running, since
  // WUNTRACED is not asked for.
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

RunResult run_caller(const std::vector<std::string>& environment, const std::vector<std::string>& options,
                     double timeout, const char* ferrit) {
  std::vector<std::string> arguments = {"ferrit-call", "--ferrit", ferrit};
  arguments.insert(arguments.end(), options.begin(), options.end());
  RunOptions run_options;
  run_options.environment = environment;
  run_options.timeout_seconds = timeout;
  return testsupport::run_program(FERRIT_CALL_PATH, arguments, run_options);
}

DirectRun run_directly(const DirectOptions& options) {
  DirectRun run;
  int memory = options.object >= 0 ? ::fcntl(options.object, F_DUPFD_CLOEXEC, 0)
                                    : ::memfd_create("test-shared", MFD_CLOEXEC);
  if (options.object < 0) {
    EXPECT_EQ(::ftruncate(memory, static_cast<off_t>(options.room)), 0);
  }
  int shared = memory;
  int spare[2] = {-1, -1};
  if (options.shared == Shared::read_only_memory) {
    shared = ::open(("/proc/self/fd/" + std::to_string(memory)).c_str(), O_RDONLY | O_CLOEXEC);
  } else if (options.shared == Shared::pipe) {
    EXPECT_EQ(::pipe2(spare, O_CLOEXEC), 0);
    shared = spare[0];
  } else if (options.shared == Shared::null_device) {
    shared = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  int reply[2];
  EXPECT_EQ(::pipe2(reply, O_CLOEXEC), 0);
  if (options.reply == Reply::full_pipe || options.reply == Reply::full_nonblocking_pipe) {
    run.filler = fill_pipe(reply[1]);
    if (options.reply == Reply::full_nonblocking_pipe) ::fcntl(reply[1], F_SETFL, ::fcntl(reply[1], F_GETFL) | O_NONBLOCK);
  }
  int reply_given = reply[1];
  if (options.reply == Reply::read_end) reply_given = reply[0];
  if (options.reply == Reply::same_as_shared || options.reply == Reply::duplicate_of_shared) reply_given = memory;
  if (options.reply == Reply::reopened_shared) {
    reply_given = ::open(("/proc/self/fd/" + std::to_string(memory)).c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (options.reader_closed) {
    ::close(reply[0]);
    reply[0] = -1;
  }
  std::thread drainer;
  if (options.drain_after_seconds > 0 && reply[0] >= 0) {
    drainer = std::thread([&, reader = reply[0]] {
      std::this_thread::sleep_for(std::chrono::duration<double>(options.drain_after_seconds));
      std::string drained(run.filler, '\0');
      std::size_t have = 0;
      while (have < drained.size()) {
        ssize_t got = ::read(reader, drained.data() + have, drained.size() - have);
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
      }
      run.filler -= have;  // what is left of it is read with the word
    });
  }
  RunOptions run_options;
  run_options.environment = options.environment;
  run_options.clear_environment = options.clear_environment;
  run_options.timeout_seconds = options.timeout;
  // Handles that keep the numbers they have here are handed over under those.
  int shared_number = options.shared_keeps_its_number ? shared : options.shared_number;
  int reply_number = options.reply_keeps_its_number ? reply_given : options.reply_number;
  std::vector<std::string> ferrit_arguments = options.arguments;
  if (options.shared_keeps_its_number || options.reply_keeps_its_number) {
    ferrit_arguments = {"ferrit", std::to_string(shared_number) + ";0;" + std::to_string(reply_number) + ";0"};
  }
  run_options.in_child = [&] {
    bool placed = options.reply == Reply::same_as_shared
                      ? testsupport::place_descriptors({{shared, shared_number}})
                      : testsupport::place_descriptors({{shared, shared_number}, {reply_given, reply_number}});
    if (!placed) ::_exit(kNotPlacedStatus);
    for (int descriptor : options.closed) ::close(descriptor);
    if (options.in_child) options.in_child();
  };
  std::vector<std::string> arguments = ferrit_arguments;
  std::string path = options.ferrit;
  if (!options.prefix.empty()) {
    path = options.prefix[0][0] == '/' ? options.prefix[0] : testsupport::find_program(options.prefix[0]);
    arguments = options.prefix;
    arguments.push_back(options.ferrit);
    arguments.insert(arguments.end(), ferrit_arguments.begin() + 1, ferrit_arguments.end());
  }
  run.result = testsupport::run_program(path, arguments, run_options);
  if (drainer.joinable()) drainer.join();
  run.reply_flags = ::fcntl(reply[1], F_GETFL);
  ::close(reply[1]);
  if (reply_given != reply[1] && reply_given != reply[0] && reply_given != memory) ::close(reply_given);
  if (reply[0] >= 0) {
    ::fcntl(reply[0], F_SETFL, ::fcntl(reply[0], F_GETFL) & ~O_NONBLOCK);
    std::string bytes = read_all(reply[0]);
    run.word = bytes.substr(std::min(run.filler, bytes.size()));
    ::close(reply[0]);
  }
  std::string block(std::min<std::size_t>(options.room, 64), '\0');
  ssize_t got = ::pread(memory, block.data(), block.size(), 0);
  if (got >= 0) run.block = block.substr(0, static_cast<std::size_t>(got));
  if (shared != memory) ::close(shared);
  if (spare[1] >= 0) ::close(spare[1]);
  ::close(memory);
  return run;
}

DirectRun run_directly(const std::vector<std::string>& environment, std::size_t room, const char* ferrit) {
  DirectOptions options;
  options.environment = environment;
  options.room = room;
  options.ferrit = ferrit;
  return run_directly(options);
}

void expect_clean_failure(const DirectRun& run, const std::string& offered, bool word_failed) {
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_EQ(run.word, "");
  // The fresh memfd of a direct run: zeros, as the caller left it, after the text block if any.
  std::string block = word_failed ? offered + '\0' : std::string();
  block = block.substr(0, run.block.size());
  EXPECT_EQ(run.block.substr(0, block.size()), block) << "the text block is not in the object";
  EXPECT_EQ(run.block.find_first_not_of('\0', block.size()), std::string::npos)
      << (testsupport::holds_only_a_start_of(run.block, offered) ? "the start of the owner's text" : "other bytes")
      << " left in the object: " << run.block;
  EXPECT_EQ(run.result.output, "");
  EXPECT_EQ(run.result.error, "");
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_LT(run.result.seconds, kBoundSeconds);
}

void expect_ended_at_the_run_bound(const DirectRun& run, double run_seconds, char sent) {
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_EQ(run.word, "");
  EXPECT_TRUE(testsupport::holds_only_a_start_of(run.block, std::string(run.block.size(), sent))) << run.block;
  EXPECT_EQ(run.result.output, "");
  EXPECT_EQ(run.result.error, "");
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_GT(run.result.seconds, run_seconds / 2);
  EXPECT_LT(run.result.seconds, run_seconds + kMarginSeconds);
}

// Length 4 gives the bytes 04 00 00 00, and 0x01020304 gives 04 03 02 01. The top byte needs no
// mask, as the shift leaves 8 bits.
std::string word_of(std::uint32_t length) {
  return std::string{static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                     static_cast<char>((length >> 16) & 0xFF), static_cast<char>(length >> 24)};
}

std::string sample_text(std::size_t length) {
  std::string text;
  text.reserve(length);
  const std::string line = "The quick brown fox \xC3\xA9 jumps over the lazy dog 0123456789\r\n";
  while (text.size() < length) text += line;
  // A line is 59 bytes long and the cut heeds no character: a length of 21 ends on the first byte
  // of the two-byte letter.
  text.resize(length);
  return text;
}

std::string trickle_pause(double wait_seconds) {
  // A sixth of the wait, in whole milliseconds: 3 seconds give "500".
  return std::to_string(static_cast<long>(wait_seconds * 1000 / 6));
}

std::string pattern_text(std::size_t length) {
  std::string text(length, '\0');
  // Length 28 gives a to z and then ab.
  for (std::size_t at = 0; at < length; ++at) text[at] = static_cast<char>('a' + at % 26);
  return text;
}

}  // namespace ferrittest
