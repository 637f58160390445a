/*
 * Starts one X server for the whole test program and gives the tests three things: clipboard
 * owners, runs through the example caller, and direct runs whose descriptors are set up by hand.
 * Global test setup fills the server pointer and the display variables before the tests start. A
 * test then usually puts an owner in place and runs ferrit. The direct run builds its shared
 * object and reply pipe first, lets the child place them at fixed numbers, and afterwards reads
 * back from its own copies what the child left there.
 */
#include "x11_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace x11test {
namespace {

// Null until SetUp and deleted in TearDown, so x_server() may be called only between the two, not
// from static initialisers.
testsupport::PrivateXServer* g_server = nullptr;

class XServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_server = new testsupport::PrivateXServer;
    // A fatal failure returns from SetUp here, which leaves DISPLAY as it was.
    ASSERT_TRUE(g_server->start()) << "Xvfb could not be started";
    ::setenv("DISPLAY", g_server->display().c_str(), 1);
    // A Wayland session around the tests would otherwise be chosen over this server.
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    g_server->stop();
    delete g_server;
  }
};

// Registered during static initialisation, so it is in place before the tests run; googletest owns
// the object and deletes it.
const ::testing::Environment* const kXServer = ::testing::AddGlobalTestEnvironment(new XServerEnvironment);

// Fills the pipe's write end until not one byte more fits; the count of bytes put in.
std::size_t fill_pipe(int writer) {
  // Non-blocking while filling, so that a full pipe makes write fail and ends the loop instead of
  // hanging. The old flags are put back at the end.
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

std::string read_all(int reader) {
  std::string bytes;
  char buffer[4096];
  ssize_t got;
  // An interrupted read is tried again; any other error ends the loop just as end of file does,
  // with the bytes gathered so far.
  while ((got = ::read(reader, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace

testsupport::PrivateXServer& x_server() { return *g_server; }

int wait_clipboard(const char* mode, const std::vector<std::string>& environment) {
  RunOptions options;
  options.environment = environment;
  return testsupport::run_program(CLIPBOARD_OWNER_PATH, {"clipboard_owner", mode}, options).exit_code;
}

// Waiting for no owner comes first: a leftover owner would satisfy the later wait before the new
// program had taken the clipboard. `arguments` must not be empty, since its first entry names the
// program.
Owner::Owner(const std::vector<std::string>& arguments, const std::string& input_path) {
  EXPECT_EQ(wait_clipboard("wait-none"), 0) << "an earlier owner is still there";
  std::string path = arguments[0][0] == '/' ? arguments[0] : testsupport::find_program(arguments[0]);
  testsupport::BackgroundOptions options;
  options.input_path = input_path;
  pid_ = testsupport::start_background(path, arguments, options);
  EXPECT_GT(pid_, 0);
  EXPECT_EQ(wait_clipboard("wait-owner"), 0) << arguments[0] << " did not take the clipboard";
}

Owner::~Owner() {
  // A moved-from Owner holds -1, and kill with -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  // An owner paused by its test must run again to see the signal that ends it.
  ::kill(pid_, SIGCONT);
  testsupport::stop_background(pid_, SIGTERM);
  wait_clipboard("wait-none");
}

// WNOHANG gives 0 while the child lives, and a paused child counts as living. An ended one is
// reaped here, so later calls get -1 and still answer false.
bool Owner::running() const {
  int status = 0;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

Owner xclip_owner(const std::string& input_path) {
  // With -quiet xclip stays in the foreground, so the pid started is the pid that owns the
  // clipboard; --nodetach does the same for xsel below.
  return Owner({"xclip", "-selection", "clipboard", "-quiet", "-i", input_path});
}

Owner xsel_owner(const std::string& input_path) {
  return Owner({"xsel", "--clipboard", "--input", "--nodetach"}, input_path);
}

RunResult run_caller(const std::vector<std::string>& options, double timeout) {
  std::vector<std::string> arguments = {"ferrit-call", "--ferrit", FERRIT_PATH};
  arguments.insert(arguments.end(), options.begin(), options.end());
  RunOptions run_options;
  run_options.timeout_seconds = timeout;
  return testsupport::run_program(FERRIT_CALL_PATH, arguments, run_options);
}

DirectRun run_directly(const DirectOptions& options) {
  DirectRun run;
  int memory = ::memfd_create("test-shared", MFD_CLOEXEC);
  EXPECT_EQ(::ftruncate(memory, static_cast<off_t>(options.room)), 0);
  int shared = memory;
  int spare[2] = {-1, -1};
  if (options.shared == Shared::read_only_memory) {
    // Opening through /proc makes a new open file with its own read-only mode; a dup would keep
    // the memfd's read-write access.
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
  // Closed before the child starts, so that its writes find a pipe without a reader. The -1 also
  // turns off the draining and the final read.
  if (options.reader_closed) {
    ::close(reply[0]);
    reply[0] = -1;
  }
  std::thread drainer;
  if (options.drain_after_seconds > 0 && reply[0] >= 0) {
    drainer = std::thread([&, reader = reply[0]] {
      std::this_thread::sleep_for(std::chrono::duration<double>(options.drain_after_seconds));
      // Takes no more than the filler's size, so the drainer can't swallow the reply that follows
      // it. The thread changes run.filler, which is why it is joined before the word is cut out.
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
  run_options.timeout_seconds = options.timeout;
  // The originals are close-on-exec, but dup2 clears that flag on a copy made at a new number, so
  // the copies outlive an exec.
  run_options.in_child = [&] {
    ::dup2(shared, options.shared_number);
    if (options.reply != Reply::same_as_shared) ::dup2(reply_given, options.reply_number);
    for (int descriptor : options.closed) ::close(descriptor);
  };
  std::vector<std::string> arguments = options.arguments;
  std::string path = FERRIT_PATH;
  if (!options.prefix.empty()) {
    path = testsupport::find_program(options.prefix[0]);
    arguments = options.prefix;
    arguments.push_back(FERRIT_PATH);
    // Drops the caller's argv[0], as FERRIT_PATH takes its place: prefix {strace, -f} with
    // {ferrit, 10;0;11;0} gives strace -f FERRIT_PATH 10;0;11;0. `arguments` therefore needs at
    // least one entry.
    arguments.insert(arguments.end(), options.arguments.begin() + 1, options.arguments.end());
  }
  run.result = testsupport::run_program(path, arguments, run_options);
  if (drainer.joinable()) drainer.join();
  // Status flags belong to the open pipe end, not to the descriptor, so a change the child made
  // through its copy shows here.
  run.reply_flags = ::fcntl(reply[1], F_GETFL);
  ::close(reply[1]);
  // Only a reopened descriptor is closed here; the other choices are aliases that have their own
  // close.
  if (reply_given != reply[1] && reply_given != reply[0] && reply_given != memory) ::close(reply_given);
  if (reply[0] >= 0) {
    ::fcntl(reply[0], F_SETFL, ::fcntl(reply[0], F_GETFL) & ~O_NONBLOCK);
    // Reaches end of file only once no write end is open, hence the close of reply[1] before it.
    std::string bytes = read_all(reply[0]);
    // Skips filler still in the pipe: 65536 undrained bytes and a 4-byte reply leave those 4. The
    // min keeps substr from throwing when fewer bytes came back.
    run.word = bytes.substr(std::min(run.filler, bytes.size()));
    ::close(reply[0]);
  }
  std::string block(std::min<std::size_t>(options.room, 64), '\0');
  // pread at offset 0 doesn't depend on the file position, which descriptors duplicated from the
  // memfd share.
  ssize_t got = ::pread(memory, block.data(), block.size(), 0);
  if (got >= 0) run.block = block.substr(0, static_cast<std::size_t>(got));
  if (shared != memory) ::close(shared);
  if (spare[1] >= 0) ::close(spare[1]);
  ::close(memory);
  return run;
}

DirectRun run_directly(Shared shared_kind, std::size_t room, bool reader_closed, std::vector<std::string> arguments,
                       std::vector<std::string> environment) {
  // Fields not set here keep their defaults, so the reply is a fresh pipe at kReplyNumber.
  DirectOptions options;
  options.shared = shared_kind;
  options.room = room;
  options.reader_closed = reader_closed;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  return run_directly(options);
}

std::string word_of(std::uint32_t length) {
  // Lowest byte first, whatever the host's order: 300 is 0x12C and gives 2C 01 00 00.
  return std::string{static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                     static_cast<char>((length >> 16) & 0xFF), static_cast<char>(length >> 24)};
}

std::string sample_text(std::size_t length) {
  std::string text;
  text.reserve(length);
  const std::string line = "The quick brown fox \xC3\xA9 jumps over the lazy dog 0123456789\r\n";
  while (text.size() < length) text += line;
  // Cuts at a byte count, not at a character: the line has 59 bytes with the two-byte é at offsets
  // 20 and 21, so a length of 21 ends on its first byte.
  text.resize(length);
  return text;
}

std::string pattern_text(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t at = 0; at < length; ++at) text[at] = static_cast<char>('a' + at % 26);
  return text;
}

}  // namespace x11test
