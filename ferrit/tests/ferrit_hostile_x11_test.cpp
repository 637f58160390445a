// ferrit against peers that misbehave: X servers that stall, lie about their setup or refuse
// the connection; owners that flood, trickle or are read by several runs at once; callers
// that hand over descriptors that are closed, shared, standard or full.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "harness.h"
#include "shared_objects.h"

namespace {

using namespace ferrittest;
// How long a fake server may take to report its display.
constexpr int kStartMilliseconds = 10000;
// A cookie for the servers that want one.
constexpr const char* kCookie = "00112233445566778899aabbccddeeff";

// The project's own misbehaving X server, on a display number of its own choosing.
class FakeServer {
 public:
  explicit FakeServer(const std::string& mode) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    testsupport::BackgroundOptions options;
    options.in_child = [&] {
      // Descriptor 3 is where it reports, and it must survive the exec.
      if (!testsupport::place_descriptors({{ready[1], 3}})) ::_exit(126);
    };
    pid_ = testsupport::start_background(FAKE_X_SERVER_PATH, {"fake_x_server", mode}, options);
    ::close(ready[1]);
    std::string number;
    pollfd watched{ready[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&watched, 1, kStartMilliseconds) > 0) {
      char buffer[16];
      ssize_t got = ::read(ready[0], buffer, sizeof buffer);
      if (got <= 0) break;
      number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ready[0]);
    EXPECT_NE(number.find('\n'), std::string::npos) << "the fake server did not start";
    display_ = std::string(1, ':').append(number, 0, number.find('\n'));
  }
  ~FakeServer() { testsupport::stop_background(pid_, SIGTERM); }
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

// An X server of its own for a test that needs other options than the shared one.
class SecondServer {
 public:
  // The result is kept rather than asserted, since a constructor cannot end the test; callers
  // assert `started()` before they use the display.
  explicit SecondServer(const std::vector<std::string>& arguments) { started_ = server_.start(arguments); }
  ~SecondServer() {
    // A test may leave the server stopped by SIGSTOP, and a stopped process does not act on
    // SIGTERM until it is continued. The check on the pid matters as well: `kill` with 0 or -1
    // would signal a whole group of processes.
    if (server_.pid() > 0) ::kill(server_.pid(), SIGCONT);
    server_.stop();
  }
  bool started() const { return started_; }
  testsupport::PrivateXServer& server() { return server_; }

 private:
  testsupport::PrivateXServer server_;
  bool started_ = false;
};

// Writes an authority file that holds `kCookie` for `display`, as xauth writes it.
bool write_cookie(const std::string& path, const std::string& display) {
  // A missing xauth and an xauth that fails both give false, so the tests that need a cookie fail
  // at their ASSERT rather than run without one. The "." in the arguments is xauth's short form
  // for MIT-MAGIC-COOKIE-1.
  std::string xauth = testsupport::find_program("xauth");
  if (xauth.empty()) return false;
  RunResult added = testsupport::run_program(xauth, {"xauth", "-q", "-f", path, "add", display, ".", kCookie});
  return added.exit_code == 0;
}

// Options for a direct run on the test's own X server.
DirectOptions on_x11() {
  DirectOptions options;
  options.environment = x11_only();
  return options;
}

// Each row starts its own server, points the short-bounded ferrit at it and expects a clean
// failure. The rows differ in where the server lets the client down: before the setup, inside its
// data, or after it.
TEST(FerritX11Hostile, GivesUpOnServersThatStallOrLieAboutTheirSetup) {
  struct ServerCase {
    std::string name;
    std::string mode;    // of the fake server; empty: the real Xvfb, stopped
    std::string screen;  // appended to the display name
  };
  const ServerCase cases[] = {
      {"accepts and never answers", "silent", ""},
      {"answers the setup, then nothing: one wait, not one per reply", "setup-then-silent", ""},
      {"a vendor string past the bytes sent", "vendor-past-end", ""},
      {"screens past the bytes sent", "screens-past-end", ""},
      {"depths past the bytes sent, on the way to screen 1", "depths-past-end", ".1"},
      {"a screen the server does not have", "setup-then-silent", ".3"},
      {"Xvfb stopped by SIGSTOP", "", ""},
  };
  for (const ServerCase& row : cases) {
    SCOPED_TRACE(row.name);
    // Both owners live until the end of the row, so the server is still there, silent or stopped,
    // for the whole run. Destroying one earlier would turn a stall into a closed connection, which
    // is a different case.
    std::unique_ptr<FakeServer> fake;
    std::unique_ptr<SecondServer> stopped;
    std::string display;
    if (!row.mode.empty()) {
      fake = std::make_unique<FakeServer>(row.mode);
      display = fake->display();
    } else {
      // Started with no extra arguments and stopped only once it is known to be up. The kernel can
      // still accept connections for a stopped process, so the client connects and then gets no
      // answer.
      stopped = std::make_unique<SecondServer>(std::vector<std::string>{});
      ASSERT_TRUE(stopped->started());
      ::kill(stopped->server().pid(), SIGSTOP);
      display = stopped->server().display();
    }
    DirectOptions options;
    // The screen goes straight after the number: display ":5" with ".1" gives "DISPLAY=:5.1", and
    // an empty screen leaves the name as it is.
    options.environment = {"DISPLAY=" + display + row.screen};
    options.ferrit = kShortFerrit;
    // The harness waits well beyond the bound, so that ferrit has to end by its own limit and not
    // by the harness stopping it.
    options.timeout = 3 * kBoundSeconds;
    expect_clean_failure(run_directly(options));
  }
}

TEST(FerritX11Hostile, NeverLetsARefusalReachTheCallersHandles) {
  testsupport::ScratchDirectory scratch;
  ASSERT_TRUE(write_cookie(scratch.file("server-cookies"), ":0"));
  SecondServer secure({"-auth", scratch.file("server-cookies")});
  ASSERT_TRUE(secure.started());
  FakeServer refusing("refuse");
  struct RefusalCase {
    std::string name;
    std::string display;
  };
  const RefusalCase cases[] = {
      {"Xvfb that wants a cookie, given none", secure.server().display()},
      {"a refusal whose reason claims more than was sent", refusing.display()},
  };
  for (const RefusalCase& row : cases) {
    SCOPED_TRACE(row.name);
    // The X library writes a refusal's reason to descriptor 2: here it is the reply pipe.
    DirectOptions options;
    options.reply_number = 2;
    options.arguments = {"ferrit", "10;0;2;0"};
    options.environment = {"DISPLAY=" + row.display, "XAUTHORITY=" + scratch.file("no-cookies")};
    // Whatever the X library wrote to descriptor 2 would stand in the word.
    expect_clean_failure(run_directly(options));
  }
}

TEST(FerritX11Hostile, ConnectsWithTheUsersCookieByEachFormOfTheDisplayName) {
  testsupport::ScratchDirectory scratch;
  // Two files are needed because of the order: the server reads its own before it has a number,
  // and the client's can be written only once that number is known.
  ASSERT_TRUE(write_cookie(scratch.file("server-cookies"), ":0"));
  SecondServer secure({"-auth", scratch.file("server-cookies"), "-listen", "tcp"});
  ASSERT_TRUE(secure.started());
  std::string display = secure.server().display();
  std::string number = display.substr(1);
  ASSERT_TRUE(write_cookie(scratch.file("cookies"), display));
  const std::vector<std::string> environment = {"DISPLAY=" + display, "XAUTHORITY=" + scratch.file("cookies")};
  testsupport::write_file(scratch.file("text"), "behind a cookie");
  testsupport::BackgroundOptions owner_options;
  owner_options.environment = environment;
  // The owner is a client of the same server and so needs the cookie too. With -quiet xclip stays
  // in the foreground, which keeps `owner` the pid of the process that serves the text and the one
  // to stop at the end.
  int owner = testsupport::start_background(testsupport::find_program("xclip"),
                                            {"xclip", "-selection", "clipboard", "-quiet", "-i", scratch.file("text")},
                                            owner_options);
  // Without this wait the first run could come before xclip has taken the clipboard and fail for a
  // reason that has nothing to do with the display name.
  ASSERT_EQ(wait_clipboard(kX11, "wait-owner", environment), 0);
  const std::string names[] = {display, "unix" + display, "unix/" + display, display + ".0", "127.0.0.1" + display,
                               "localhost" + display, "tcp/localhost" + display};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    DirectOptions options;
    options.environment = {"DISPLAY=" + name, "XAUTHORITY=" + scratch.file("cookies")};
    DirectRun run = run_directly(options);
    EXPECT_EQ(run.result.exit_code, 0);
    // The text has 15 characters and the length counts the closing NUL, hence 16.
    EXPECT_EQ(run.word, word_of(16));
    EXPECT_EQ(run.block.substr(0, 16), std::string("behind a cookie\0", 16));
  }
  testsupport::stop_background(owner, SIGTERM);
}

TEST(FerritX11Hostile, ChecksBothHandlesBeforeConnectingToAnything) {
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "abc");
  Owner owner(kX11, xclip_owner(scratch.file("text")));
  struct HandleCase {
    std::string name;
    Reply reply;
    std::string argument;
    std::vector<int> closed;
  };
  const HandleCase cases[] = {
      // The X connection would take the lowest free number, and with it the length word.
      {"reply number not open, and the lowest free one", Reply::pipe, "10;0;3;0", {3}},
      {"reply number 0, closed", Reply::pipe, "10;0;0;0", {0}},
      {"the shared object's number twice", Reply::same_as_shared, "10;0;10;0", {}},
      {"a duplicate of the shared object", Reply::duplicate_of_shared, kDirectArgument, {}},
      {"the shared object opened again for writing", Reply::reopened_shared, kDirectArgument, {}},
      {"the pipe's read end", Reply::read_end, kDirectArgument, {}},
  };
  for (const HandleCase& row : cases) {
    SCOPED_TRACE(row.name);
    DirectOptions options = on_x11();
    options.reply = row.reply;
    options.arguments = {"ferrit", row.argument};
    options.closed = row.closed;
    expect_clean_failure(run_directly(options));
  }
  // The server, and the owner, are as they were.
  RunResult after = run_caller(x11_only());
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(after.output, "abc");
}

TEST(FerritX11Hostile, UsesHandlesOnTheStandardDescriptorsAndPrintsNothingThere) {
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "abc");
  Owner owner(kX11, xclip_owner(scratch.file("text")));
  struct StandardCase {
    std::string name;
    int shared_number;
    int reply_number;
    std::vector<int> closed;
  };
  // With 0 to 2 closed, the next descriptors opened get those very numbers, so a message meant for
  // standard error could land in the X connection. In the other rows it would land in the reply
  // pipe or the shared object.
  const StandardCase cases[] = {
      {"reply on descriptor 2", kSharedNumber, 2, {}},
      {"reply on descriptor 1", kSharedNumber, 1, {}},
      {"shared object on 0, reply on 2", 0, 2, {}},
      {"shared object on 2, reply on 1", 2, 1, {}},
      {"descriptors 0 to 2 closed", kSharedNumber, kReplyNumber, {0, 1, 2}},
  };
  for (const StandardCase& row : cases) {
    SCOPED_TRACE(row.name);
    DirectOptions options = on_x11();
    options.shared_number = row.shared_number;
    options.reply_number = row.reply_number;
    // Built from the same two numbers as the options, so that both sides agree: shared object on 2
    // and reply on 1 gives "2;0;1;0".
    options.arguments = {"ferrit", std::to_string(row.shared_number) + ";0;" + std::to_string(row.reply_number) + ";0"};
    options.closed = row.closed;
    DirectRun run = run_directly(options);
    EXPECT_EQ(run.result.exit_code, 0);
    // "abc" and its NUL make 4. The word is compared whole, so any stray output on the reply
    // descriptor would show up here.
    EXPECT_EQ(run.word, word_of(4));
    EXPECT_EQ(run.block.substr(0, 4), std::string("abc\0", 4));
  }
}

TEST(FerritX11Hostile, BoundsTheWriteOfTheLengthWordAndLeavesThePipesFlags) {
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "abc");
  Owner owner(kX11, xclip_owner(scratch.file("text")));
  struct PipeCase {
    std::string name;
    Reply reply;
    double drain_after_seconds;
    bool handed_over;
  };
  // The third row empties the pipe after a third of the short wait, which leaves ferrit time to
  // finish its write. Without that row, a ferrit that gave up at once on a full pipe would pass.
  const PipeCase cases[] = {
      {"a full pipe nobody reads", Reply::full_pipe, 0, false},
      {"a full non-blocking pipe nobody reads", Reply::full_nonblocking_pipe, 0, false},
      {"a full pipe the caller empties soon", Reply::full_pipe, kShortWaitSeconds / 3, true},
  };
  for (const PipeCase& row : cases) {
    SCOPED_TRACE(row.name);
    DirectOptions options = on_x11();
    options.ferrit = kShortFerrit;
    options.reply = row.reply;
    options.drain_after_seconds = row.drain_after_seconds;
    DirectRun run = run_directly(options);
    EXPECT_FALSE(run.result.timed_out);
    // Both ways of ending must stay within the bound: a blocking write to a pipe nobody reads
    // would otherwise last forever.
    EXPECT_LT(run.result.seconds, kBoundSeconds);
    EXPECT_EQ(run.result.exit_code, row.handed_over ? 0 : 1);
    EXPECT_EQ(run.word, row.handed_over ? word_of(4) : "");
    // Must come before the mask below: a negative value such as -1 has every bit set and would
    // look like a non-blocking pipe.
    ASSERT_GE(run.reply_flags, 0);
    // The non-blocking flag belongs to the open pipe end and is shared by every process that holds
    // it. If ferrit changed it to bound its own write, the caller's later writes would behave
    // differently.
    EXPECT_EQ((run.reply_flags & O_NONBLOCK) != 0, row.reply == Reply::full_nonblocking_pipe);
  }
}

TEST(FerritX11Hostile, KeepsTheOwnersAnswerThroughAFloodOfOtherEvents) {
  // This owner surrounds its answer with other events, and the answer must still be picked out and
  // delivered. Repeating the run varies how the two interleave.
  Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "noisy"});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunResult result = run_caller(x11_only());
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_EQ(result.output, "noisy text");
  }
}

// xclip or xsel owning `length` bytes of sample text, given through a file of its own.
struct PeerOwner {
  PeerOwner(const std::string& name, std::size_t length) : text(sample_text(length)) {
    testsupport::write_file(scratch.file("text"), text);
    owner = std::make_unique<Owner>(kX11, name == "xclip" ? xclip_owner(scratch.file("text"))
                                                          : xsel_owner(scratch.file("text")));
  }
  testsupport::ScratchDirectory scratch;
  std::string text;
  std::unique_ptr<Owner> owner;
};

// A run through ferrit-call that printed `text` whole.
void expect_whole_text(const RunResult& whole, const std::string& text) {
  EXPECT_EQ(whole.exit_code, 0) << whole.error;
  EXPECT_EQ(whole.output.size(), text.size());
  EXPECT_TRUE(whole.output == text);
}

TEST(FerritX11Hostile, RunsAtTheSameTimeEachGetTheWholeText) {
  constexpr int kRounds = 8;
  constexpr int kRunsAtOnce = 3;
  PeerOwner peer("xsel", 405'000);
  std::vector<std::string> environment = x11_only();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::future<RunResult>> runs;
    for (int run = 0; run < kRunsAtOnce; ++run) {
      runs.push_back(std::async(std::launch::async, [&environment] { return run_caller(environment); }));
    }
    // Each has the whole text: never a part of it with status 0.
    for (std::future<RunResult>& run : runs) expect_whole_text(run.get(), peer.text);
  }
  EXPECT_TRUE(peer.owner->running());
}

TEST(FerritX11Hostile, LeavesOwnersServingAfterATextThatDidNotFit) {
  constexpr int kRounds = 5;
  struct AbandonCase {
    std::string owner;
    std::size_t length;
    std::size_t room;  // too small for the text
  };
  // xclip died of about half such runs once: it wrote its next chunk to a window that had gone.
  const AbandonCase cases[] = {{"xclip", 16'000'000, 1 << 20}, {"xsel", 405'000, 1 << 10}};
  for (const AbandonCase& row : cases) {
    SCOPED_TRACE(row.owner);
    PeerOwner peer(row.owner, row.length);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      RunResult abandoned = run_caller(x11_only(), {"--room", std::to_string(row.room)});
      EXPECT_EQ(abandoned.exit_code, 1);
      EXPECT_EQ(abandoned.output, "");
      ASSERT_TRUE(peer.owner->running()) << row.owner << " died of the abandoned transfer";
      expect_whole_text(run_caller(x11_only()), peer.text);
    }
  }
}

TEST(FerritX11Hostile, LeavesOwnersServingWhenTheCallerGaveNoRoomAtAll) {
  constexpr int kRounds = 3;
  struct NoRoomCase {
    std::string owner;
    std::size_t length;  // enough for a transfer by INCR
  };
  // Its first answer has come before the room is known to be none: its transfer is followed to
  // the end all the same, or the owner waits for it and serves no one after.
  const NoRoomCase cases[] = {{"xclip", 16'000'000}, {"xsel", 405'000}};
  for (const NoRoomCase& row : cases) {
    SCOPED_TRACE(row.owner);
    PeerOwner peer(row.owner, row.length);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      DirectOptions options = on_x11();
      options.room = 0;
      DirectRun abandoned = run_directly(options);
      expect_clean_failure(abandoned);
      ASSERT_TRUE(peer.owner->running()) << row.owner << " died of the abandoned transfer";
      expect_whole_text(run_caller(x11_only(), {}, kBoundSeconds), peer.text);
    }
  }
}

// True when strace can trace a program here.
bool strace_works() {
  // Finding the program is not enough, as tracing may be forbidden, for instance in a container.
  // So it traces /bin/true, whose status strace passes on when tracing works.
  std::string strace = testsupport::find_program("strace");
  if (strace.empty()) return false;
  return testsupport::run_program(strace, {"strace", "-qq", "-o", "/dev/null", "/bin/true"}).exit_code == 0;
}

TEST(FerritX11Hostile, SeesEveryChunkThatArrivedWithAReply) {
  constexpr std::size_t kIncrBytes = 16'000'000;
  constexpr int kIncrRuns = 8;
  constexpr int kXselRuns = 16;
  constexpr int kTracedRuns = 3;
  bool traced = strace_works();
  const std::vector<std::string> strace = {"strace", "-qq", "-o", "/dev/null"};
  // A sanitized build's leak check traces the process itself, which it cannot under strace.
  const std::vector<std::string> kTracedEnvironment = {"ASAN_OPTIONS=detect_leaks=0"};
  {
    // The inner scope ends this owner before xsel takes the clipboard for the second half, so the
    // two never compete for it.
    Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "incr", std::to_string(kIncrBytes)});
    std::string text = pattern_text(kIncrBytes);
    // Runs 0 to 7 are plain and 8 to 10 are traced. Tracing halts the process around its system
    // calls, which shifts the timing and gives further chunks time to arrive together with a
    // reply.
    for (int run = 0; run < kIncrRuns + kTracedRuns; ++run) {
      bool under_strace = run >= kIncrRuns;
      if (under_strace && !traced) break;
      SCOPED_TRACE((under_strace ? "traced run " : "run ") + std::to_string(run));
      DirectOptions options = on_x11();
      // Exactly the text and its NUL, with no byte to spare: a chunk counted twice would not fit.
      options.room = kIncrBytes + 1;
      if (under_strace) {
        options.prefix = strace;
        // Added to the X11 settings instead of replacing them, since the run still needs its
        // display.
        options.environment = joined(options.environment, kTracedEnvironment);
      }
      DirectRun direct = run_directly(options);
      EXPECT_EQ(direct.result.exit_code, 0);
      // The word carries the full length, 16,000,001, while just the first 64 bytes are compared
      // below. A missed chunk would therefore show in the length or as a run that fails.
      EXPECT_EQ(direct.word, word_of(static_cast<std::uint32_t>(kIncrBytes + 1)));
      EXPECT_EQ(direct.block, text.substr(0, 64));
    }
  }
  testsupport::ScratchDirectory scratch;
  std::string text = sample_text(405'000);
  testsupport::write_file(scratch.file("text"), text);
  Owner owner(kX11, xsel_owner(scratch.file("text")));
  // The same scheme with another owner and shorter text: runs 0 to 15 plain, 16 to 18 traced.
  for (int run = 0; run < kXselRuns + kTracedRuns; ++run) {
    bool under_strace = run >= kXselRuns;
    if (under_strace && !traced) break;
    SCOPED_TRACE((under_strace ? "traced run " : "run ") + std::to_string(run));
    DirectOptions options = on_x11();
    options.room = text.size() + 1;
    if (under_strace) {
      options.prefix = strace;
      options.environment = joined(options.environment, kTracedEnvironment);
    }
    DirectRun direct = run_directly(options);
    EXPECT_EQ(direct.result.exit_code, 0);
    EXPECT_EQ(direct.word, word_of(static_cast<std::uint32_t>(text.size() + 1)));
    EXPECT_EQ(direct.block, text.substr(0, 64));
  }
  // Placed at the end so that the plain runs have been checked by now. Skipping does not hide a
  // failure already recorded.
  if (!traced) GTEST_SKIP() << "strace cannot trace here: the traced runs were left out";
}

TEST(FerritX11Hostile, EndsAtTheRunsBoundWhileAnOwnerKeepsTrickling) {
  // Each chunk comes well within the wait for it; only the run's bound ends the transfer.
  Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "slow-incr", trickle_pause(kShortWaitSeconds)});
  DirectOptions options = on_x11();
  options.ferrit = kShortFerrit;
  options.room = 8 << 20;
  options.timeout = 3 * kShortRunSeconds + kMarginSeconds;
  expect_ended_at_the_run_bound(run_directly(options), kShortRunSeconds, 'x');
}

}  // namespace

// ---- A server that stops inside a reply, a setup of tiny requests, the authority file -------

namespace {

// A run that stops inside a reply ends within a wait of the last byte: well before the run's
// bound, which a run blocked in the middle of a packet would wait out.
constexpr double kWithinAWaitSeconds = kShortRunSeconds * 0.7;
// A reply larger than the socket holds, so that the server is inside it while it is read, and
// within the largest request Xvfb takes, so that the owner can write it at once.
constexpr std::size_t kLargeReplyBytes = 8 << 20;
// The bytes a stalling link forwards from the server before it stops.
constexpr std::size_t kForwardedBytes = 1 << 20;
// The display numbers the stalling link may listen on, as TCP ports from 6000 on.
constexpr int kFirstLinkDisplay = 700;
// Displays 700 to 799 are ports 6700 to 6799, which gives a hundred tries when some are taken.
constexpr int kLastLinkDisplay = 799;
// How often the stopping watcher looks at what the server has written.
constexpr auto kWatchPause = std::chrono::microseconds(50);

// How many runs the server may be stopped too late in before the test gives up.
constexpr int kMostStopAttempts = 10;

// A TCP link of the test's own to a server's port that forwards both ways until it has passed
// `kForwardedBytes` from the server on, then stalls, holding both ends open, as a stalled
// forwarded connection does.
class StallingLink {
 public:
  // Takes the first port that can be bound and then starts the worker. The thread comes last
  // because it reads the listener and the stop pipe without a lock, so both must be in place by
  // then.
  explicit StallingLink(int server_port) : server_port_(server_port) {
    for (int display = kFirstLinkDisplay; display <= kLastLinkDisplay && listener_ < 0; ++display) {
      int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + display));
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 4) == 0) {
        listener_ = listener;
        display_ = "127.0.0.1:" + std::to_string(display);
      } else {
        ::close(listener);
      }
    }
    // Not fatal in a constructor. The worker then polls a negative descriptor, which `poll`
    // ignores, and waits for the stop pipe alone, so the destructor still ends it.
    EXPECT_GE(listener_, 0) << "no port for the link";
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    worker_ = std::thread([this] { forward(); });
  }
  // One byte is enough: the worker never reads it, so the pipe stays readable and ends whichever
  // poll the worker is in or comes to next.
  ~StallingLink() {
    (void)::write(stop_[1], "x", 1);
    // Joined before anything is closed, since the worker may still be polling these descriptors
    // and a closed number could be reused for something else.
    worker_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
    if (listener_ >= 0) ::close(listener_);
  }
  const std::string& display() const { return display_; }

 private:
  // Serves a single connection: it accepts one client, connects to the server on its behalf and
  // copies until an end closes, a transfer fails or the stop pipe is written.
  void forward() {
    pollfd accepting[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(accepting, 2, -1) <= 0 || (accepting[1].revents & POLLIN) != 0) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server_port_));
    if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::size_t from_server = 0;
      char buffer[4096];
      for (;;) {
        // Once the limit is reached, neither side is asked for input any more. Unread bytes pile
        // up in the sockets, and both peers see a connection that is open but silent.
        bool stalled = from_server >= kForwardedBytes;
        pollfd watched[3] = {{client, static_cast<short>(stalled ? 0 : POLLIN), 0},
                             {server, static_cast<short>(stalled ? 0 : POLLIN), 0},
                             {stop_[0], POLLIN, 0}};
        if (::poll(watched, 3, -1) <= 0 || (watched[2].revents & POLLIN) != 0) break;
        if ((watched[0].revents & POLLIN) != 0) {
          ssize_t got = ::read(client, buffer, sizeof buffer);
          // The sockets block, so a short count from `send` means trouble and ends the link.
          // MSG_NOSIGNAL turns a vanished peer into an error; otherwise SIGPIPE would kill the
          // test program.
          if (got <= 0 || ::send(server, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
        }
        if ((watched[1].revents & POLLIN) != 0) {
          // Capped so that the total lands exactly on 1,048,576: after 1,048,000 bytes it asks for
          // 576, not 4,096. It cannot be zero, because the server is watched for input only below
          // the limit.
          std::size_t wanted = std::min(sizeof buffer, kForwardedBytes - from_server);
          ssize_t got = ::read(server, buffer, wanted);
          if (got <= 0 || ::send(client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
          from_server += static_cast<std::size_t>(got);
        }
      }
    }
    // Reached only after the loop has ended, so a stalled link keeps both connections open until
    // the destructor asks it to stop.
    if (client >= 0) ::close(client);
    ::close(server);
  }

  int server_port_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::string display_;
  std::thread worker_;
};

TEST(FerritX11Hostile, EndsWithinAWaitWhenTheServerStopsInsideAReply) {
  {
    SCOPED_TRACE("a fake server that sends half a reply");
    FakeServer half("half-reply");
    DirectOptions options;
    options.environment = {"DISPLAY=" + half.display()};
    options.ferrit = kShortFerrit;
    DirectRun run = run_directly(options);
    expect_clean_failure(run);
    EXPECT_LT(run.result.seconds, kWithinAWaitSeconds);
  }
  SecondServer server({"-listen", "tcp"});
  ASSERT_TRUE(server.started());
  const std::vector<std::string> on_second = {"DISPLAY=" + server.server().display()};
  Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "big", std::to_string(kLargeReplyBytes)}, on_second);
  {
    SCOPED_TRACE("the same server and text, read whole when nothing stops");
    DirectOptions options;
    options.environment = on_second;
    options.ferrit = kShortFerrit;
    options.room = kLargeReplyBytes + 1;
    DirectRun run = run_directly(options);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.word, word_of(static_cast<std::uint32_t>(kLargeReplyBytes + 1)));
    EXPECT_EQ(run.block, pattern_text(64));
  }
  {
    SCOPED_TRACE("a TCP link that stalls after 1 MiB");
    StallingLink link(6000 + std::stoi(server.server().display().substr(1)));
    DirectOptions options;
    options.environment = {"DISPLAY=" + link.display()};
    options.ferrit = kShortFerrit;
    options.room = kLargeReplyBytes + 1;
    DirectRun run = run_directly(options);
    expect_clean_failure(run, pattern_text(64));
    EXPECT_LT(run.result.seconds, kWithinAWaitSeconds);
  }
  {
    SCOPED_TRACE("Xvfb stopped by SIGSTOP while it sends the text");
    DirectOptions options;
    options.environment = on_second;
    options.ferrit = kShortFerrit;
    options.room = kLargeReplyBytes + 1;
    int pid = server.server().pid();
    // A watcher that a loaded machine holds back may stop the server only once it has sent all
    // of the text, or not before the run has read it: such a run shows nothing and is tried again.
    bool stopped_inside = false;
    for (int attempt = 0; !stopped_inside && attempt < kMostStopAttempts; ++attempt) {
      long long before = written_bytes(pid);
      ASSERT_GE(before, 0);
      std::future<DirectRun> running = std::async(std::launch::async, [&] { return run_directly(options); });
      // Stopped once it has sent more of the text than a socket holds.
      while (running.wait_for(kWatchPause) != std::future_status::ready) {
        if (written_bytes(pid) - before > static_cast<long long>(kForwardedBytes)) {
          ::kill(pid, SIGSTOP);
          // What it had written once it stood still tells whether part of the text was left.
          stopped_inside = wait_until_stopped(pid) &&
                           written_bytes(pid) - before < static_cast<long long>(kLargeReplyBytes);
          break;
        }
      }
      DirectRun run = running.get();
      ::kill(pid, SIGCONT);
      if (!stopped_inside) continue;
      expect_clean_failure(run, pattern_text(64));
      EXPECT_LT(run.result.seconds, kWithinAWaitSeconds);
    }
    EXPECT_TRUE(stopped_inside) << "the server was never stopped before it had sent the whole text";
  }
}

TEST(FerritX11Hostile, RefusesASetupThatAllowsOnlyTinyRequests) {
  // This server answers the setup, but with a request limit too small to work with. The client
  // must turn it down promptly instead of sending requests and waiting for replies.
  FakeServer tiny("tiny-requests");
  DirectOptions options;
  options.environment = {"DISPLAY=" + tiny.display()};
  options.ferrit = kShortFerrit;
  DirectRun run = run_directly(options);
  expect_clean_failure(run);
  EXPECT_LT(run.result.seconds, kWithinAWaitSeconds);
}

// One authority entry as the file lays it out: 16-bit numbers and lengths, most significant
// byte first.
std::string authority_entry(std::uint16_t family, const std::string& address, const std::string& number,
                            const std::string& name, const std::string& data) {
  // Splits a value into two bytes, high one first: 256 becomes 01 00 and 18 becomes 00 12. Values
  // above 65,535 would lose their upper bits.
  auto number16 = [](std::size_t value) {
    return std::string{static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
  };
  std::string entry = number16(family);
  // The order of the fields is part of the format. Each is its length and then its bytes, so "1"
  // becomes 00 01 31 and an empty field is 00 00.
  for (const std::string& field : {address, number, name, data}) entry += number16(field.size()) + field;
  return entry;
}

TEST(FerritX11Hostile, FindsTheCookieWhereARealAuthorityFileHoldsIt) {
  constexpr std::uint16_t kWild = 0xFFFF;
  constexpr std::uint16_t kLocal = 256;
  constexpr std::size_t kAuthorityBound = 64 << 10;
  testsupport::ScratchDirectory scratch;
  ASSERT_TRUE(write_cookie(scratch.file("server-cookies"), ":0"));
  SecondServer secure({"-auth", scratch.file("server-cookies")});
  ASSERT_TRUE(secure.started());
  ASSERT_TRUE(write_cookie(scratch.file("owner-cookies"), secure.server().display()));
  const std::vector<std::string> environment = {"DISPLAY=" + secure.server().display(),
                                                "XAUTHORITY=" + scratch.file("owner-cookies")};
  testsupport::write_file(scratch.file("text"), "behind a cookie");
  Owner owner(kX11, {"xclip", "-selection", "clipboard", "-quiet", "-i", scratch.file("text")}, environment);
  std::string cookie;
  for (std::size_t at = 0; at < 32; at += 2) cookie += static_cast<char>(std::stoi(std::string(kCookie + at, 2), nullptr, 16));
  const std::string wild = authority_entry(kWild, "", "", "MIT-MAGIC-COOKIE-1", cookie);
  const std::string other_protocol = authority_entry(kWild, "", "", "XDM-AUTHORIZATION-1", std::string(16, 'x'));
  const std::string other_display = authority_entry(kWild, "", "9999", "MIT-MAGIC-COOKIE-1", std::string(16, 'x'));
  std::string filler;
  while (filler.size() < kAuthorityBound) filler += authority_entry(kLocal, "elsewhere", "1", "MIT-MAGIC-COOKIE-1", cookie);
  struct AuthorityCase {
    std::string name;
    std::string file;
    bool found;
  };
  const AuthorityCase cases[] = {
      {"an entry for any host and display", wild, true},
      {"after entries of another protocol and another display", other_protocol + other_display + wild, true},
      {"followed by an entry cut off", wild + wild.substr(0, 7), true},
      {"only an entry cut off", wild.substr(0, wild.size() - 1), false},
      {"past the first 64 KiB", filler + wild, true},
  };
  for (const AuthorityCase& row : cases) {
    SCOPED_TRACE(row.name);
    testsupport::write_file(scratch.file("cookies"), row.file);
    DirectOptions options;
    options.environment = {"DISPLAY=" + secure.server().display(), "XAUTHORITY=" + scratch.file("cookies")};
    options.ferrit = kShortFerrit;
    DirectRun run = run_directly(options);
    if (!row.found) {
      expect_clean_failure(run);
      continue;
    }
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.word, word_of(16));
    EXPECT_EQ(run.block.substr(0, 16), std::string("behind a cookie\0", 16));
  }
}

TEST(FerritX11Hostile, TakesWhatIsNoRealAuthorityFileForNone) {
  constexpr off_t kSparseBytes = off_t{1} << 30;
  testsupport::ScratchDirectory scratch;
  testsupport::write_file(scratch.file("text"), "no cookie needed");
  int sparse = ::open(scratch.file("sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(sparse, 0);
  ASSERT_EQ(::ftruncate(sparse, kSparseBytes), 0);
  ::close(sparse);
  ASSERT_EQ(::mkfifo(scratch.file("fifo").c_str(), 0600), 0);
  Owner owner(kX11, xclip_owner(scratch.file("text")));
  // The test's server needs no cookie: each of these is as good as no authority file.
  const std::string files[] = {"/dev/zero", "/dev/urandom", scratch.file("sparse"), scratch.file("fifo"),
                               scratch.path()};
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    DirectOptions options = on_x11();
    options.environment.push_back("XAUTHORITY=" + file);
    options.ferrit = kShortFerrit;
    DirectRun run = run_directly(options);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.word, word_of(17));
    EXPECT_EQ(run.block.substr(0, 17), std::string("no cookie needed\0", 17));
    EXPECT_LT(run.result.seconds, kWithinAWaitSeconds);
  }
}

}  // namespace

// ---- Values read in several pieces -------------------------------------------------------

namespace {

TEST(FerritX11Hostile, ReadsAnIncrTransferWhoseChunksTakeSeveralPiecesEach) {
  constexpr int kRounds = 12;
  constexpr std::size_t kBytes = 20'000'000;
  // Every other chunk is read in several pieces, and the tiny one after it is written as soon as
  // the last piece is read, so that its news often comes with that piece: it tells of the next
  // chunk, not of a change to the one just read.
  Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "big-incr", std::to_string(kBytes)});
  const std::string text = pattern_text(kBytes);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunResult result = run_caller(x11_only(), {}, kBoundSeconds);
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_EQ(result.output.size(), text.size());
    EXPECT_TRUE(result.output == text);
  }
}

TEST(FerritX11Hostile, NeverMixesTwoValuesOfAnAnswerWrittenAgainWhileItIsRead) {
  constexpr int kRounds = 3;
  // Read in several pieces, so that the owner writes its answer again between them.
  constexpr std::size_t kBytes = (3 << 20) + 1000;
  constexpr std::size_t kRoom = 4 << 20;
  Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "rewrites", std::to_string(kBytes)});
  const std::string first(kBytes, 'a');
  const std::string second(kBytes, 'b');
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A caller's reused object, full of its own bytes, which a failed run gives back as it was.
    Descriptor object(caller_object(ObjectKind::filled, kRoom));
    ASSERT_GE(object.get(), 0);
    ObjectSnapshot before = snapshot_of(object.get());
    DirectOptions options = on_x11();
    options.object = object.get();
    DirectRun run = run_directly(options);
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.output, "");
    EXPECT_EQ(run.result.error, "");
    if (run.result.exit_code != 0) {
      EXPECT_EQ(run.result.exit_code, 1);
      EXPECT_EQ(run.word, "");
      expect_as_left(object.get(), before, true);
      continue;
    }
    // One value whole, as it stood at one moment, or nothing.
    EXPECT_EQ(run.word, word_of(static_cast<std::uint32_t>(kBytes + 1)));
    std::string text = bytes_of(object.get(), 0, kBytes);
    EXPECT_TRUE(text == first || text == second)
        << "the first 'a' at " << text.find('a') << " and the first 'b' at " << text.find('b');
  }
  EXPECT_TRUE(owner.running());
}

}  // namespace

// ---- Signals from outside ------------------------------------------------------------------

namespace {

// ferrit's alarm is SIGALRM: one sent from outside this often neither ends a run nor any of its
// waits, and cuts none of them short.
constexpr const char* kOutsideAlarm = "14";
constexpr const char* kAlarmPauseMicroseconds = "100";

TEST(FerritX11Hostile, GoesOnThroughAFloodOfAlarmSignalsFromOutside) {
  testsupport::ScratchDirectory scratch;
  {
    SCOPED_TRACE("xsel's text, sent by INCR");
    std::string text = sample_text(405'000);
    testsupport::write_file(scratch.file("text"), text);
    Owner owner(kX11, xsel_owner(scratch.file("text")));
    DirectOptions options = on_x11();
    options.prefix = {SIGNAL_FLOOD_PATH, kOutsideAlarm, kAlarmPauseMicroseconds};
    options.room = text.size() + 1;
    DirectRun run = run_directly(options);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.word, word_of(static_cast<std::uint32_t>(text.size() + 1)));
    EXPECT_EQ(run.block, text.substr(0, 64));
    EXPECT_EQ(run.result.output, "");
    EXPECT_EQ(run.result.error, "");
    SCOPED_TRACE("the same text one byte too large for a caller's reused object: given back whole");
    Descriptor object(caller_object(ObjectKind::filled, text.size()));
    ASSERT_GE(object.get(), 0);
    ObjectSnapshot before = snapshot_of(object.get());
    options.object = object.get();
    DirectRun too_large = run_directly(options);
    EXPECT_EQ(too_large.result.exit_code, 1);
    EXPECT_EQ(too_large.word, "");
    expect_as_left(object.get(), before, true);
    EXPECT_TRUE(owner.running());
  }
  {
    SCOPED_TRACE("an owner that never answers: the wait for it whole, then status 1");
    Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "silent"});
    DirectOptions options = on_x11();
    options.prefix = {SIGNAL_FLOOD_PATH, kOutsideAlarm, kAlarmPauseMicroseconds};
    options.ferrit = kShortFerrit;
    DirectRun run = run_directly(options);
    expect_clean_failure(run);
    EXPECT_GE(run.result.seconds, kShortWaitSeconds);
  }
}

}  // namespace
