// ferrit against peers that misbehave: X servers that stall, lie about their setup or refuse
// the connection; owners that flood, trickle or are read by several runs at once; callers
// that hand over descriptors that are closed, shared, standard or full.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "harness.h"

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
      if (ready[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(ready[1], 3);
      }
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
  explicit SecondServer(const std::vector<std::string>& arguments) { started_ = server_.start(arguments); }
  ~SecondServer() {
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
    std::unique_ptr<FakeServer> fake;
    std::unique_ptr<SecondServer> stopped;
    std::string display;
    if (!row.mode.empty()) {
      fake = std::make_unique<FakeServer>(row.mode);
      display = fake->display();
    } else {
      stopped = std::make_unique<SecondServer>(std::vector<std::string>{});
      ASSERT_TRUE(stopped->started());
      ::kill(stopped->server().pid(), SIGSTOP);
      display = stopped->server().display();
    }
    DirectOptions options;
    options.environment = {"DISPLAY=" + display + row.screen};
    options.ferrit = kShortFerrit;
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
    DirectRun run = run_directly(options);
    // Whatever the X library wrote to descriptor 2 would stand in the word.
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_EQ(run.result.signal, 0);
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.word, "");
    EXPECT_EQ(run.block, std::string(run.block.size(), '\0'));
  }
}

TEST(FerritX11Hostile, ConnectsWithTheUsersCookieByEachFormOfTheDisplayName) {
  testsupport::ScratchDirectory scratch;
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
  int owner = testsupport::start_background(testsupport::find_program("xclip"),
                                            {"xclip", "-selection", "clipboard", "-quiet", "-i", scratch.file("text")},
                                            owner_options);
  ASSERT_EQ(wait_clipboard(kX11, "wait-owner", environment), 0);
  const std::string names[] = {display, "unix" + display, "unix/" + display, display + ".0", "127.0.0.1" + display,
                               "localhost" + display, "tcp/localhost" + display};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    DirectOptions options;
    options.environment = {"DISPLAY=" + name, "XAUTHORITY=" + scratch.file("cookies")};
    DirectRun run = run_directly(options);
    EXPECT_EQ(run.result.exit_code, 0);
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
    DirectRun run = run_directly(options);
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_EQ(run.result.signal, 0);
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.word, "");
    EXPECT_EQ(run.block, std::string(run.block.size(), '\0'));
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
    options.arguments = {"ferrit", std::to_string(row.shared_number) + ";0;" + std::to_string(row.reply_number) + ";0"};
    options.closed = row.closed;
    DirectRun run = run_directly(options);
    EXPECT_EQ(run.result.exit_code, 0);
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
    EXPECT_LT(run.result.seconds, kBoundSeconds);
    EXPECT_EQ(run.result.exit_code, row.handed_over ? 0 : 1);
    EXPECT_EQ(run.word, row.handed_over ? word_of(4) : "");
    ASSERT_GE(run.reply_flags, 0);
    EXPECT_EQ((run.reply_flags & O_NONBLOCK) != 0, row.reply == Reply::full_nonblocking_pipe);
  }
}

TEST(FerritX11Hostile, KeepsTheOwnersAnswerThroughAFloodOfOtherEvents) {
  Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "noisy"});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunResult result = run_caller(x11_only());
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_EQ(result.output, "noisy text");
  }
}

TEST(FerritX11Hostile, RunsAtTheSameTimeEachGetTheWholeText) {
  constexpr int kRounds = 8;
  constexpr int kRunsAtOnce = 3;
  testsupport::ScratchDirectory scratch;
  std::string text = sample_text(405'000);
  testsupport::write_file(scratch.file("text"), text);
  Owner owner(kX11, xsel_owner(scratch.file("text")));
  std::vector<std::string> environment = x11_only();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::future<RunResult>> runs;
    for (int run = 0; run < kRunsAtOnce; ++run) {
      runs.push_back(std::async(std::launch::async, [&environment] { return run_caller(environment); }));
    }
    for (std::future<RunResult>& run : runs) {
      RunResult result = run.get();
      // Each either has the whole text or fails: never a part of it with status 0.
      EXPECT_EQ(result.exit_code, 0) << result.error;
      EXPECT_EQ(result.output.size(), text.size());
      EXPECT_TRUE(result.output == text);
    }
  }
  EXPECT_TRUE(owner.running());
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
    testsupport::ScratchDirectory scratch;
    std::string text = sample_text(row.length);
    testsupport::write_file(scratch.file("text"), text);
    Owner owner(kX11, row.owner == "xclip" ? xclip_owner(scratch.file("text")) : xsel_owner(scratch.file("text")));
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      RunResult abandoned = run_caller(x11_only(), {"--room", std::to_string(row.room)});
      EXPECT_EQ(abandoned.exit_code, 1);
      EXPECT_EQ(abandoned.output, "");
      ASSERT_TRUE(owner.running()) << row.owner << " died of the abandoned transfer";
      RunResult whole = run_caller(x11_only());
      EXPECT_EQ(whole.exit_code, 0) << whole.error;
      EXPECT_EQ(whole.output.size(), text.size());
      EXPECT_TRUE(whole.output == text);
    }
  }
}

// True when strace can trace a program here.
bool strace_works() {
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
    Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "incr", std::to_string(kIncrBytes)});
    std::string text = pattern_text(kIncrBytes);
    for (int run = 0; run < kIncrRuns + kTracedRuns; ++run) {
      bool under_strace = run >= kIncrRuns;
      if (under_strace && !traced) break;
      SCOPED_TRACE((under_strace ? "traced run " : "run ") + std::to_string(run));
      DirectOptions options = on_x11();
      options.room = kIncrBytes + 1;
      if (under_strace) {
        options.prefix = strace;
        options.environment = joined(options.environment, kTracedEnvironment);
      }
      DirectRun direct = run_directly(options);
      EXPECT_EQ(direct.result.exit_code, 0);
      EXPECT_EQ(direct.word, word_of(static_cast<std::uint32_t>(kIncrBytes + 1)));
      EXPECT_EQ(direct.block, text.substr(0, 64));
    }
  }
  testsupport::ScratchDirectory scratch;
  std::string text = sample_text(405'000);
  testsupport::write_file(scratch.file("text"), text);
  Owner owner(kX11, xsel_owner(scratch.file("text")));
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
  if (!traced) GTEST_SKIP() << "strace cannot trace here: the traced runs were left out";
}

TEST(FerritX11Hostile, EndsAtTheRunsBoundWhileAnOwnerKeepsTrickling) {
  // Each chunk comes well within the wait for it; only the run's bound ends the transfer.
  Owner owner(kX11, {CLIPBOARD_OWNER_PATH, "slow-incr", trickle_pause(kShortWaitSeconds)});
  DirectOptions options = on_x11();
  options.ferrit = kShortFerrit;
  options.room = 8 << 20;
  options.timeout = 3 * kShortRunSeconds + kMarginSeconds;
  DirectRun run = run_directly(options);
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_EQ(run.word, "");
  // The chunks that came before the bound may be in the object.
  EXPECT_TRUE(testsupport::holds_only_a_start_of(run.block, std::string(run.block.size(), 'x'))) << run.block;
  EXPECT_GT(run.result.seconds, kShortRunSeconds / 2);
  EXPECT_LT(run.result.seconds, kShortRunSeconds + kMarginSeconds);
}

}  // namespace
