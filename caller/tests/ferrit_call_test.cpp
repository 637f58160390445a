// ferrit-call as its users meet it: its options, its answers on standard output, and the
// messages it gives when no text comes, run end to end against a private Xvfb with xclip.
// The README's Python caller is run the same way.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "loop_mount.h"
#include "process.h"
#include "shared_objects.h"
#include "x_server.h"

namespace {

using testsupport::RunOptions;
using testsupport::RunResult;

// Every run here ends within a few seconds; this only keeps a broken build from hanging.
constexpr double kRunSeconds = 60;
// How long an owner may take to take the clipboard or to let it go.
constexpr int kOwnerWaitMilliseconds = 20000;
// The pause between two looks at the clipboard. A wait counts only these pauses, so 20000 / 20
// allows 1000 looks, and the time each look takes comes on top.
constexpr int kPollMilliseconds = 20;

// Compared byte for byte in two places: as the start of the --help answer and as the second line
// of a refusal.
const std::string kUsageLine =
    "usage: ferrit-call [--room=BYTES] [--timeout=SECONDS] [--ferrit=PATH] [--help] [--version]\n";

// ferrit-call with nothing of the test's environment but what the row gives it.
RunResult run_caller(const std::vector<std::string>& options, const std::vector<std::string>& environment = {},
                     const std::function<void()>& in_child = {}) {
  // Index 0 is the program's own name, as in any argv; the row's options start at index 1.
  std::vector<std::string> arguments = {"ferrit-call"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  RunOptions run_options;
  // A DISPLAY or WAYLAND_DISPLAY of whoever runs the tests could otherwise reach ferrit-call, and
  // the rows that expect no display could then read a real clipboard.
  run_options.clear_environment = true;
  run_options.environment = environment;
  run_options.timeout_seconds = kRunSeconds;
  // Tests use this hook to redirect standard output or to lower a resource limit, changes that
  // must touch the child and not the test process.
  run_options.in_child = in_child;
  return testsupport::run_program(FERRIT_CALL_PATH, arguments, run_options);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// In a child: `descriptor` becomes standard output, or the child ends.
void put_on_output(int descriptor) {
  if (descriptor < 0 || !testsupport::place_descriptors({{descriptor, STDOUT_FILENO}})) ::_exit(126);
}

// Runs in the child: the test's output becomes standard output.
std::function<void()> onto_output(int descriptor) {
  return [descriptor] { put_on_output(descriptor); };
}

// Runs in the child: the device at `path`, opened with `flags`, becomes standard output.
std::function<void()> onto_device(const char* path, int flags) {
  return [path, flags] { put_on_output(::open(path, flags | O_CLOEXEC)); };
}

// ferrit prints nothing: every line of standard error is ferrit-call's own.
void expect_only_caller_lines(const std::string& error) {
  // Walks the text line by line. A last piece without a line feed is checked as well, an empty
  // text passes, and a blank line fails because it has neither prefix.
  std::size_t start = 0;
  while (start < error.size()) {
    std::size_t end = error.find('\n', start);
    std::string line = error.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // `rfind` with position 0 can match only at the very start, so it works as a prefix test. Two
    // leading blanks mark the lines that continue a message, such as the list of causes.
    EXPECT_TRUE(line.rfind("ferrit-call: ", 0) == 0 || line.rfind("  ", 0) == 0) << "a line not of ferrit-call: " << line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

TEST(FerritCallOptions, AnswersHelpOnStandardOutputWithStatus0) {
  // `--he` is an abbreviation that must still be understood. The last two rows fix the order: a
  // good option before --help changes nothing, and an unknown one after it is not refused.
  const std::vector<std::vector<std::string>> rows = {
      {"--help"}, {"-h"}, {"--he"}, {"--room=4096", "--help"}, {"--help", "--loud"},
  };
  for (const std::vector<std::string>& row : rows) {
    SCOPED_TRACE(row[0] + (row.size() > 1 ? " " + row[1] : ""));
    RunResult run = run_caller(row);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output.rfind(kUsageLine, 0), 0u) << run.output;
    EXPECT_TRUE(contains(run.output, "--room=BYTES")) << run.output;
    EXPECT_TRUE(contains(run.output, "--timeout=SECONDS")) << run.output;
    EXPECT_EQ(run.error, "");
  }
}

TEST(FerritCallOptions, TellsTheProjectVersion) {
  for (const std::string option : {"--version", "--vers"}) {
    SCOPED_TRACE(option);
    RunResult run = run_caller({option});
    EXPECT_EQ(run.exit_code, 0);
    // Compares the first line with its line feed. Were there none, `find` would give npos, npos +
    // 1 wraps to 0, and the empty string would fail the comparison.
    EXPECT_EQ(run.output.substr(0, run.output.find('\n') + 1), "ferrit-call (endsnip and ferrit) " PACKAGE_VERSION "\n");
    EXPECT_TRUE(contains(run.output, "the endsnip and ferrit authors")) << run.output;
    EXPECT_EQ(run.error, "");
  }
}

TEST(FerritCallOptions, FailsWhenItsAnswerCannotBeWritten) {
  for (const std::string option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    RunResult run = run_caller({option}, {}, onto_device("/dev/full", O_WRONLY));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(contains(run.error, "ferrit-call: cannot write to standard output")) << run.error;
  }
}

TEST(FerritCallOptions, RefusesBadOptionsWithStatus2AndSaysWhich) {
  struct OptionCase {
    std::string name;
    std::vector<std::string> options;
    std::string message;
  };
  const OptionCase cases[] = {
      {"room of zero", {"--room=0"}, "ferrit-call: bad value for --room: '0' (from 1 to 4294967295 bytes)\n"},
      {"room of zero, separate", {"--room", "0"},
       "ferrit-call: bad value for --room: '0' (from 1 to 4294967295 bytes)\n"},
      {"empty room", {"--room="}, "ferrit-call: bad value for --room: ''\n"},
      {"room over 32 bits", {"--room=4294967296"},
       "ferrit-call: bad value for --room: '4294967296' (from 1 to 4294967295 bytes)\n"},
      {"room over 64 bits", {"--room=18446744073709551616"},
       "ferrit-call: bad value for --room: '18446744073709551616' (from 1 to 4294967295 bytes)\n"},
      {"negative room", {"--room=-5"}, "ferrit-call: bad value for --room: '-5'\n"},
      {"room with a blank", {"--room= 5"}, "ferrit-call: bad value for --room: ' 5'\n"},
      {"room with a sign", {"--room=+5"}, "ferrit-call: bad value for --room: '+5'\n"},
      {"room with a blank after it", {"--room=5 "}, "ferrit-call: bad value for --room: '5 '\n"},
      {"room with a tab after it", {"--room=5\t"}, "ferrit-call: bad value for --room: '5\t'\n"},
      {"room in full-width digits", {"--room=\xEF\xBC\x91\xEF\xBC\x92"},
       "ferrit-call: bad value for --room: '\xEF\xBC\x91\xEF\xBC\x92'\n"},
      {"room in hexadecimal", {"--room=0x10"}, "ferrit-call: bad value for --room: '0x10'\n"},
      {"room with a unit it does not know", {"--room=4KB"}, "ferrit-call: bad value for --room: '4KB'\n"},
      {"room with a unit before the number", {"--room=K4"}, "ferrit-call: bad value for --room: 'K4'\n"},
      {"room with a unit alone", {"--room=M"}, "ferrit-call: bad value for --room: 'M'\n"},
      {"room of zero units", {"--room=0K"}, "ferrit-call: bad value for --room: '0K' (from 1 to 4294967295 bytes)\n"},
      {"room in units over 32 bits", {"--room=4G"},
       "ferrit-call: bad value for --room: '4G' (from 1 to 4294967295 bytes)\n"},
      {"room in units far over 32 bits", {"--room=17179869184G"},
       "ferrit-call: bad value for --room: '17179869184G' (from 1 to 4294967295 bytes)\n"},
      {"timeout not a number", {"--timeout=soon"}, "ferrit-call: bad value for --timeout: 'soon'\n"},
      {"timeout in hexadecimal", {"--timeout=0x10"}, "ferrit-call: bad value for --timeout: '0x10'\n"},
      {"timeout in hexadecimal with an exponent", {"--timeout=0x1p4"},
       "ferrit-call: bad value for --timeout: '0x1p4'\n"},
      {"timeout of a point alone", {"--timeout=."}, "ferrit-call: bad value for --timeout: '.'\n"},
      {"timeout with two points", {"--timeout=1.2.3"}, "ferrit-call: bad value for --timeout: '1.2.3'\n"},
      {"timeout with an exponent but no digits", {"--timeout=1e"}, "ferrit-call: bad value for --timeout: '1e'\n"},
      {"timeout with a unit", {"--timeout=5s"}, "ferrit-call: bad value for --timeout: '5s'\n"},
      {"timeout with a blank before it", {"--timeout= 1"}, "ferrit-call: bad value for --timeout: ' 1'\n"},
      {"timeout with a line end after it", {"--timeout=1\n"}, "ferrit-call: bad value for --timeout: '1\n'\n"},
      {"timeout in Arabic-Indic digits", {"--timeout=\xD9\xA3"}, "ferrit-call: bad value for --timeout: '\xD9\xA3'\n"},
      {"negative zero timeout", {"--timeout=-0"}, "ferrit-call: bad value for --timeout: '-0'\n"},
      {"timeout of zero", {"--timeout", "0"},
       "ferrit-call: bad value for --timeout: '0' (from 0.001 to 1000000 seconds)\n"},
      {"endless timeout", {"--timeout=inf"}, "ferrit-call: bad value for --timeout: 'inf'\n"},
      {"timeout not a value", {"--timeout=nan"}, "ferrit-call: bad value for --timeout: 'nan'\n"},
      {"timeout beyond the bound", {"--timeout=1e9"},
       "ferrit-call: bad value for --timeout: '1e9' (from 0.001 to 1000000 seconds)\n"},
      {"timeout of 2^32 milliseconds", {"--timeout=4294967.296"},
       "ferrit-call: bad value for --timeout: '4294967.296' (from 0.001 to 1000000 seconds)\n"},
      {"timeout under half a millisecond", {"--timeout=1e-4"},
       "ferrit-call: bad value for --timeout: '1e-4' (from 0.001 to 1000000 seconds)\n"},
      {"negative timeout", {"--timeout=-1"}, "ferrit-call: bad value for --timeout: '-1'\n"},
      {"empty ferrit", {"--ferrit="}, "ferrit-call: bad value for --ferrit: ''\n"},
      {"unknown option", {"--loud", "1"}, "ferrit-call: unrecognised option: --loud\n"},
      {"an option with three dashes", {"---room=5"}, "ferrit-call: unrecognised option: ---room=5\n"},
      {"an option in capitals", {"--ROOM=5"}, "ferrit-call: unrecognised option: --ROOM=5\n"},
      {"a name that is empty", {"--=5"}, "ferrit-call: unrecognised option: --=5\n"},
      {"unknown short option", {"-x"}, "ferrit-call: unrecognised option: -x\n"},
      {"help with a value", {"--help=yes"}, "ferrit-call: option takes no value: --help=yes\n"},
      {"version with a value", {"--version=1"}, "ferrit-call: option takes no value: --version=1\n"},
      {"option without its value", {"--room"}, "ferrit-call: option needs a value: --room\n"},
      {"an argument", {"extra"}, "ferrit-call: takes no arguments, but was given 'extra'\n"},
      {"an argument after --", {"--", "--room=5"}, "ferrit-call: takes no arguments, but was given '--room=5'\n"},
  };
  for (const OptionCase& row : cases) {
    SCOPED_TRACE(row.name);
    RunResult refused = run_caller(row.options);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.error, row.message + kUsageLine + "Try 'ferrit-call --help' for more information.\n");
  }
}

// A ferrit of the test's own: hands over "hi" through the handoff argument's object and pipe,
// then ends as FERRIT_END says (an exit status, or "killed").
constexpr char kHandingOverFerrit[] =
    "#!/bin/sh\n"
    "IFS=';'; set -- $1\n"
    "printf 'hi\\000' 1<> /proc/self/fd/$(($2 * 65536 + $1))\n"
    "printf '\\003\\000\\000\\000' > /proc/self/fd/$(($4 * 65536 + $3))\n"
    "if [ \"$FERRIT_END\" = killed ]; then kill -KILL $$; fi\n"
    "exit \"$FERRIT_END\"\n";

TEST(FerritCallStatus, IsOneWhenFerritEndsBadlyAfterHandingOver) {
  testsupport::ScratchDirectory scratch;
  std::string ferrit = scratch.file("ferrit");
  testsupport::write_file(ferrit, kHandingOverFerrit);
  ASSERT_EQ(::chmod(ferrit.c_str(), 0755), 0);
  struct EndCase {
    std::string end;
    int status;
  };
  const EndCase cases[] = {{"0", 0}, {"1", 1}, {"2", 1}, {"3", 1}, {"126", 1}, {"255", 1}, {"killed", 1}};
  for (const EndCase& row : cases) {
    SCOPED_TRACE("ferrit ends with " + row.end);
    RunResult run = run_caller({"--ferrit=" + ferrit}, {"FERRIT_END=" + row.end, "PATH=/usr/bin:/bin"});
    EXPECT_EQ(run.exit_code, row.status) << run.error;
    EXPECT_EQ(run.output, "hi");
    EXPECT_EQ(run.error, "");
  }
}

// One private X server for the runs that read a clipboard.
// What a program traced by strace gets in its environment: a sanitized build's leak check
// traces the process itself, which it cannot under strace.
const char kTracedLeakCheck[] = "ASAN_OPTIONS=detect_leaks=0";

class FerritCallX : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the suite's first test, so all its tests share one server
  // and one clipboard.
  static void SetUpTestSuite() {
    server_ = new testsupport::PrivateXServer;
    if (!server_->start()) {
      // The null pointer left here is what `SetUp` looks for: without a server each test is
      // skipped, not failed.
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) server_->stop();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // `TearDown` runs even after a skip. `owner_` is still -1 then, so `release` returns before
    // anything uses the null server.
    if (server_ == nullptr) GTEST_SKIP() << "Xvfb could not be started";
    if (testsupport::find_program("xclip").empty()) GTEST_SKIP() << "xclip is not installed";
  }
  void TearDown() override { release(); }

  // Needs a running server; `SetUp` sees to that before a test body starts.
  static std::string display_variable() { return "DISPLAY=" + server_->display(); }

  // Starts ferrit-call with --room=`room` and `output` as standard output under strace, which
  // injects `injection` into its calls of `call`.
  static bool start_traced(testsupport::WatchedProgram* program, int output, const std::string& call,
                           const std::string& injection, const std::string& room) {
    return program->start(testsupport::find_program("strace"),
                          {"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                           "inject=" + call + ":" + injection, FERRIT_CALL_PATH, "--room=" + room},
                          on_display(onto_output(output), {kTracedLeakCheck}));
  }

  // Options for a ferrit-call the test starts in the background: nothing of the test's
  // environment but the display and `more`, and `in_child`.
  static RunOptions on_display(std::function<void()> in_child, const std::vector<std::string>& more = {}) {
    RunOptions options;
    options.clear_environment = true;
    options.environment = {display_variable()};
    options.environment.insert(options.environment.end(), more.begin(), more.end());
    options.in_child = std::move(in_child);
    return options;
  }

  // Whether the clipboard has an owner that answers, as xclip itself sees it.
  static bool owned() {
    // TARGETS asks the owner which formats it offers, so an owner of image/png answers as well as
    // one of text.
    RunOptions options;
    options.environment = {display_variable()};
    options.timeout_seconds = kRunSeconds;
    return testsupport::run_program(testsupport::find_program("xclip"),
                                    {"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}, options)
               .exit_code == 0;
  }

  static bool wait_until_owned(bool wanted) {
    // Looks first and sleeps afterwards, so a state already reached costs no pause.
    for (int waited = 0; waited < kOwnerWaitMilliseconds; waited += kPollMilliseconds) {
      if (owned() == wanted) return true;
      ::usleep(kPollMilliseconds * 1000);
    }
    return false;
  }

  // xclip owns the clipboard with `bytes` as the given target until the test ends.
  void own(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    // xclip reads the bytes from this file, so CR LF and the bytes of an image need no quoting.
    // The same file is written anew at each call within a test.
    std::string input = scratch_.file("clipboard");
    testsupport::write_file(input, bytes);
    testsupport::BackgroundOptions options;
    options.environment = {display_variable()};
    // `-quiet` keeps xclip in the foreground. Without it xclip forks and its first process ends,
    // and `owner_` would no longer name the process that holds the clipboard.
    owner_ = testsupport::start_background(
        testsupport::find_program("xclip"),
        {"xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i", input}, options);
    ASSERT_GT(owner_, 0);
    // An owner left from an earlier row would satisfy this wait at once, so tests that call `own`
    // in a loop call `release` between the rows.
    ASSERT_TRUE(wait_until_owned(true)) << "xclip did not take the clipboard";
  }

  void release() {
    // Makes a second call harmless: a test may release its owner itself, and `TearDown` calls this
    // again.
    if (owner_ <= 0) return;
    // A paused owner must run again to see the signal that ends it.
    ::kill(owner_, SIGCONT);
    testsupport::stop_background(owner_, SIGTERM);
    owner_ = -1;
    // Returning before the clipboard is free would let the old owner answer in the next row or
    // test, and the rows about an empty clipboard depend on there being none.
    EXPECT_TRUE(wait_until_owned(false)) << "the clipboard kept an owner";
  }

  static testsupport::PrivateXServer* server_;
  // GoogleTest builds a new fixture object for each test, so this directory and `owner_` belong to
  // one test, while the static server outlives them.
  testsupport::ScratchDirectory scratch_;
  // The process id of the xclip that `own` started, or -1 when there is none to stop.
  int owner_ = -1;
};

testsupport::PrivateXServer* FerritCallX::server_ = nullptr;

TEST_F(FerritCallX, TakesEachOptionWithAnEqualsSignOrAsTheNextArgument) {
  const std::string text = "two lines\r\nand \xC3\xBC and a tab\t";
  own(text);
  const std::string just_fits = std::to_string(text.size() + 1);  // the text and its NUL
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"--room=4096"},
      {"--room", "4096"},
      {"--ro=4096"},
      {"--room=" + just_fits},
      {"--timeout=30"},
      {"--timeout", "30"},
      {"--timeout=.5e2"},
      {"--timeout=2.5E+1"},
      {"--timeout=30."},
      {"--ferrit=" FERRIT_PATH},
      {"--ferrit", FERRIT_PATH, "--room", just_fits, "--timeout=30"},
  };
  for (const std::vector<std::string>& row : rows) {
    std::string name;
    for (const std::string& option : row) name += option + " ";
    SCOPED_TRACE(name);
    RunResult run = run_caller(row, {display_variable()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, text);
    EXPECT_EQ(run.error, "");
  }
}

TEST_F(FerritCallX, CountsTheRoomInKibibytesMebibytesAndGibibytes) {
  // With its NUL this text takes 2001 bytes: 2K (2048) holds it, 1K (1024) does not, and the rows
  // 2000 and 2001 lie on either side of the limit.
  const std::string text(2000, 'k');
  own(text);
  struct RoomCase {
    std::string room;
    bool fits;
    // Read only when the text does not fit, so rows that fit may leave it empty.
    std::string bytes;  // the room in bytes, as the message names it
  };
  const RoomCase cases[] = {
      {"2K", true, "2048"}, {"2k", true, "2048"},  {"1K", false, "1024"},
      {"1M", true, ""},     {"1m", true, ""},      {"1G", true, ""},
      {"3g", true, ""},     {"2000", false, "2000"}, {"2001", true, ""},
  };
  for (const RoomCase& row : cases) {
    SCOPED_TRACE(row.room);
    RunResult run = run_caller({"--room=" + row.room}, {display_variable()});
    EXPECT_EQ(run.exit_code, row.fits ? 0 : 1);
    // A room that is too small must give no output at all, not the part of the text that would
    // fit.
    EXPECT_EQ(run.output, row.fits ? text : "");
    if (row.fits) {
      EXPECT_EQ(run.error, "");
    } else {
      EXPECT_TRUE(contains(run.error, "longer than --room allows (" + row.bytes + " bytes)")) << run.error;
    }
  }
}

// Standard output made by the test: a descriptor it keeps, so that it sees the offset that
// ferrit-call leaves, and the bytes it holds afterwards.
struct Output {
  int descriptor = -1;
  std::string path;  // empty for a memfd
};

std::string bytes_of(const Output& output) {
  if (!output.path.empty()) {
    ::chmod(output.path.c_str(), 0600);
    return testsupport::read_file(output.path);
  }
  std::string bytes;
  char buffer[65536];
  for (off_t offset = 0;;) {
    ssize_t got = ::pread(output.descriptor, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return bytes;
}

off_t offset_of(const Output& output) { return ::lseek(output.descriptor, 0, SEEK_CUR); }

off_t size_of(int descriptor) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 ? status.st_size : -1;
}


Output open_file(const std::string& path, int flags, const std::string& before = "", off_t offset = 0,
                 mode_t mode = 0600) {
  if (!before.empty()) testsupport::write_file(path, before);
  ::chmod(path.c_str(), 0600);
  Output output{::open(path.c_str(), flags | O_CLOEXEC, 0600), path};
  if (output.descriptor >= 0 && offset != 0) ::lseek(output.descriptor, offset, SEEK_SET);
  ::chmod(path.c_str(), mode);
  return output;
}

Output memfd_sealed(int seals) {
  Output output{::memfd_create("test-output", MFD_CLOEXEC | MFD_ALLOW_SEALING), ""};
  if (output.descriptor >= 0 && seals != 0) ::fcntl(output.descriptor, F_ADD_SEALS, seals);
  return output;
}

TEST_F(FerritCallX, PrintsTheTextIntoEveryKindOfStandardOutput) {
  // An empty file takes the text where it stands; every other output gets it copied.
  const std::string text = std::string(300000, 'y') + "\r\nend";
  own(text);
  const std::string old(400000, 'o');
  struct OutputCase {
    std::string name;
    std::function<Output(const std::string& path)> make;
    std::string bytes;  // what the output holds afterwards
    off_t offset = -1;  // where its offset stands afterwards, if not at its end
  };
  const OutputCase cases[] = {
      {"a new file", [](const std::string& path) { return open_file(path, O_WRONLY | O_CREAT | O_TRUNC); }, text},
      {"a new file opened for reading and writing",
       [](const std::string& path) { return open_file(path, O_RDWR | O_CREAT | O_TRUNC); }, text},
      {"an empty file opened for appending",
       [](const std::string& path) { return open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND); }, text},
      {"a file with bytes, appended to",
       [&old](const std::string& path) { return open_file(path, O_WRONLY | O_APPEND, old); }, old + text},
      {"a file with bytes, written over",
       [&old](const std::string& path) { return open_file(path, O_WRONLY, old); }, text + old.substr(text.size()),
       static_cast<off_t>(text.size())},
      {"an empty file at an offset",
       [](const std::string& path) { return open_file(path, O_WRONLY | O_CREAT | O_TRUNC, "", 5); },
       std::string(5, '\0') + text},
      {"an empty file this user may only write",
       [](const std::string& path) { return open_file(path, O_WRONLY | O_CREAT | O_TRUNC, "", 0, 0200); }, text},
      {"a memfd", [](const std::string&) { return memfd_sealed(0); }, text},
      {"a memfd sealed against shrinking", [](const std::string&) { return memfd_sealed(F_SEAL_SHRINK); }, text},
  };
  for (const OutputCase& row : cases) {
    SCOPED_TRACE(row.name);
    Output output = row.make(scratch_.file("output"));
    ASSERT_GE(output.descriptor, 0);
    RunResult run = run_caller({}, {display_variable()}, onto_output(output.descriptor));
    EXPECT_EQ(run.exit_code, 0) << run.error;
    EXPECT_EQ(run.error, "");
    std::string printed = bytes_of(output);
    EXPECT_TRUE(printed == row.bytes) << "printed " << printed.size() << " bytes, not " << row.bytes.size();
    EXPECT_EQ(offset_of(output), row.offset >= 0 ? row.offset : static_cast<off_t>(printed.size()))
        << "the offset is not behind the text";
    ::close(output.descriptor);
    if (!output.path.empty()) ::unlink(output.path.c_str());
  }
  RunResult piped = run_caller({}, {display_variable()});
  EXPECT_EQ(piped.exit_code, 0) << piped.error;
  EXPECT_TRUE(piped.output == text) << "printed " << piped.output.size() << " bytes into a pipe";
}

TEST_F(FerritCallX, FailsWithStatus1WhenItCannotWriteTheText) {
  const std::string text = "a text with nowhere to go";
  own(text);
  struct FailureCase {
    std::string name;
    std::function<void()> in_child;
    std::string error;  // all of standard error
  };
  const FailureCase cases[] = {
      {"standard output closed", [] { ::close(STDOUT_FILENO); },
       "ferrit-call: cannot write the text: Bad file descriptor\n"},
      {"standard output and standard error closed",
       [] {
         ::close(STDOUT_FILENO);
         ::close(STDERR_FILENO);
       },
       ""},
      {"standard output on /dev/full", onto_device("/dev/full", O_WRONLY),
       "ferrit-call: cannot write the text: No space left on device\n"},
      {"standard output opened for reading only", onto_device("/dev/null", O_RDONLY),
       "ferrit-call: cannot write the text: Bad file descriptor\n"},
  };
  for (const FailureCase& row : cases) {
    SCOPED_TRACE(row.name);
    RunResult run = run_caller({}, {display_variable()}, row.in_child);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.error, row.error);
  }
  // A memfd that may not grow is not written either; nothing of the text lands in it.
  for (int seals : {F_SEAL_GROW, F_SEAL_WRITE, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_WRITE}) {
    SCOPED_TRACE("a memfd with seals " + std::to_string(seals));
    Output output = memfd_sealed(seals);
    ASSERT_GE(output.descriptor, 0);
    RunResult run = run_caller({}, {display_variable()}, onto_output(output.descriptor));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.error, "ferrit-call: cannot write the text: Operation not permitted\n");
    EXPECT_EQ(size_of(output.descriptor), 0);
    ::close(output.descriptor);
  }
  // With standard input closed the text still goes to standard output, and nowhere else.
  RunResult without_input = run_caller({}, {display_variable()}, [] { ::close(STDIN_FILENO); });
  EXPECT_EQ(without_input.exit_code, 0) << without_input.error;
  EXPECT_EQ(without_input.output, text);
}

TEST_F(FerritCallX, LeavesAHugePageFileAsStandardOutputEmpty) {
  // A huge-page file takes no write and cannot be cut to a text's length: it is never the
  // shared object, so a room of whole pages does not stay behind in it.
  ferrittest::HugePages pages(1);
  if (!pages.missing().empty()) GTEST_SKIP() << pages.missing();
  own("a text for a huge page");
  Output output{::memfd_create("test-output", MFD_CLOEXEC | MFD_HUGETLB), ""};
  ASSERT_GE(output.descriptor, 0);
  RunResult run = run_caller({"--room=" + std::to_string(pages.page_bytes())}, {display_variable()},
                             onto_output(output.descriptor));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error, "ferrit-call: cannot write the text: Invalid argument\n");
  EXPECT_EQ(size_of(output.descriptor), 0);
  EXPECT_EQ(offset_of(output), 0);
  ::close(output.descriptor);
}

TEST_F(FerritCallX, PutsItsOutputFileBackBeforeItsMessageGoesThere) {
  // Standard output and standard error on one open file, as 2>&1 makes them: after a failure
  // the file holds the message alone, and after a success the text alone.
  own("a text of 29 bytes, NUL aside");
  struct SharedCase {
    std::string room;
    int status;
    std::string starts;  // how the file begins afterwards
  };
  const SharedCase cases[] = {
      {"29", 1, "ferrit-call: ferrit handed over no text. Possible causes:\n"},
      {"30", 0, "a text of 29 bytes, NUL aside"},
  };
  for (const SharedCase& row : cases) {
    SCOPED_TRACE("--room=" + row.room);
    std::string path = scratch_.file("output");
    Output output = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(output.descriptor, 0);
    RunResult run = run_caller({"--room=" + row.room}, {display_variable()}, [&output] {
      if (!testsupport::place_descriptors({{output.descriptor, STDOUT_FILENO}, {output.descriptor, STDERR_FILENO}})) {
        ::_exit(126);
      }
    });
    EXPECT_EQ(run.exit_code, row.status);
    std::string bytes = bytes_of(output);
    EXPECT_EQ(bytes.rfind(row.starts, 0), 0u) << bytes;
    if (row.status == 0) {
      EXPECT_EQ(bytes, row.starts);
    } else {
      EXPECT_TRUE(contains(bytes, "longer than --room allows (29 bytes)")) << bytes;
      EXPECT_FALSE(contains(bytes, std::string(1, '\0'))) << "the file holds the room's zeros";
    }
    EXPECT_EQ(offset_of(output), static_cast<off_t>(bytes.size()));
    ::close(output.descriptor);
    ::unlink(path.c_str());
  }
}

TEST_F(FerritCallX, PrintsTheTextToATerminal) {
  const std::string text = "to a terminal\tas it is";
  own(text);
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  std::string name = ::ptsname(terminal);
  RunResult run = run_caller({}, {display_variable()}, [&name] {
    int side = ::open(name.c_str(), O_RDWR | O_NOCTTY);
    struct termios raw {};
    if (side < 0 || ::tcgetattr(side, &raw) != 0) ::_exit(126);
    // Raw, so that the bytes arrive as they were written.
    ::cfmakeraw(&raw);
    if (::tcsetattr(side, TCSANOW, &raw) != 0) ::_exit(126);
    put_on_output(side);
  });
  EXPECT_EQ(run.exit_code, 0) << run.error;
  std::string printed;
  char buffer[256];
  while (::poll(std::array<pollfd, 1>{{{terminal, POLLIN, 0}}}.data(), 1, 200) > 0) {
    ssize_t got = ::read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(terminal);
  EXPECT_EQ(printed, text);
}

TEST_F(FerritCallX, PrintsTheTextIntoASocketAndAFifo) {
  // Outputs that take no offset: the text goes in as it is, whole, once.
  const std::string text = std::string(10000, 'q') + "\r\n";
  own(text);
  std::string fifo = scratch_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct StreamCase {
    std::string name;
    std::function<bool(int* reading, int* writing)> make;
  };
  const StreamCase cases[] = {
      {"a stream socket",
       [](int* reading, int* writing) {
         int ends[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
         *reading = ends[0];
         *writing = ends[1];
         return true;
       }},
      {"a FIFO",
       [&fifo](int* reading, int* writing) {
         *reading = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         *writing = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
         return *reading >= 0 && *writing >= 0;
       }},
  };
  for (const StreamCase& row : cases) {
    SCOPED_TRACE(row.name);
    int reading = -1;
    int writing = -1;
    ASSERT_TRUE(row.make(&reading, &writing));
    RunResult run = run_caller({}, {display_variable()}, onto_output(writing));
    ::close(writing);
    EXPECT_EQ(run.exit_code, 0) << run.error;
    std::string printed;
    char buffer[65536];
    for (;;) {
      ssize_t got = ::read(reading, buffer, sizeof buffer);
      if (got <= 0) break;
      printed.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(reading);
    EXPECT_TRUE(printed == text) << "printed " << printed.size() << " bytes";
  }
}

TEST_F(FerritCallX, WaitsForANonBlockingPipeToTakeTheWholeText) {
  // Another program may leave the pipe it shares non-blocking: a full pipe is waited for, as a
  // blocking one would be, and never ends the text part way.
  const std::string text = std::string(200000, 'n') + "\r\nend";
  own(text);
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  constexpr int kPipeBytes = 4096;
  ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  testsupport::WatchedProgram caller;
  RunOptions options = on_display(onto_output(ends[1]));
  ASSERT_TRUE(caller.start(FERRIT_CALL_PATH, {"ferrit-call"}, options));
  ::close(ends[1]);
  // Nothing is read until the pipe is full, so that ferrit-call meets it full.
  constexpr int kFillWaitMilliseconds = 20000;
  int waiting = 0;
  for (; waiting < kFillWaitMilliseconds; ++waiting) {
    int queued = 0;
    if (::ioctl(ends[0], FIONREAD, &queued) == 0 && queued >= kPipeBytes) break;
    ::usleep(1000);
  }
  EXPECT_LT(waiting, kFillWaitMilliseconds) << "the pipe never filled";
  std::string printed;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  RunResult run = caller.finish(kRunSeconds);
  EXPECT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(printed == text) << "printed " << printed.size() << " bytes of " << text.size();
}

// How long ferrit-call may take to grow its output file to the room.
constexpr int kGrowthWaitMilliseconds = 20000;

bool wait_for_size(int descriptor, off_t size) {
  for (int waited = 0; waited < kGrowthWaitMilliseconds; ++waited) {
    if (size_of(descriptor) == size) return true;
    ::usleep(1000);
  }
  return false;
}


// True when strace can trace a program here (a container may forbid it).
bool strace_works() {
  std::string strace = testsupport::find_program("strace");
  return !strace.empty() &&
         testsupport::run_program(strace, {"strace", "-qq", "-o", "/dev/null", "/bin/true"}).exit_code == 0;
}

// The one child of `parent`, or -1 while it has none.
pid_t only_child_of(pid_t parent) {
  std::string path = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  std::string children = testsupport::file_exists(path) ? testsupport::read_file(path) : "";
  return children.empty() ? -1 : static_cast<pid_t>(std::atol(children.c_str()));
}

// True once `pid` stands in the system call `number`, as its /proc/PID/syscall tells.
bool stands_in_call(pid_t pid, long number) {
  std::string call = testsupport::read_file("/proc/" + std::to_string(pid) + "/syscall");
  return call.rfind(std::to_string(number) + " ", 0) == 0;
}

TEST_F(FerritCallX, TakesTurnsWithAnotherFerritCallAtTheSameOutputFile) {
  // Two ferrit-calls with one standard output: the second may find the file empty before the
  // first has grown it, and grow it only after the first has cut it to its text. They take
  // turns, so that the file holds both texts, one after the other, and neither writes over
  // the other's.
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace a program here";
  const std::string text = "a text that both of them print\n";
  own(text);
  std::string path = scratch_.file("output");
  Output output = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(output.descriptor, 0);
  // The first stops for a second at its first ftruncate, the growth of the file to the room.
  testsupport::WatchedProgram first;
  ASSERT_TRUE(start_traced(&first, output.descriptor, "ftruncate", "delay_enter=1000000:when=1", "1M"));
  bool held = false;
  for (int waited = 0; !held && waited < kGrowthWaitMilliseconds; ++waited) {
    pid_t caller = only_child_of(first.pid());
    held = caller > 0 && stands_in_call(caller, SYS_ftruncate);
    if (!held) ::usleep(1000);
  }
  ASSERT_TRUE(held) << "the first ferrit-call never came to its growth of the file";
  RunResult second = run_caller({"--room=1M"}, {display_variable()}, onto_output(output.descriptor));
  RunResult first_run = first.finish(kRunSeconds);
  EXPECT_EQ(first_run.exit_code, 0) << first_run.error;
  EXPECT_EQ(second.exit_code, 0) << second.error;
  EXPECT_EQ(first_run.error + second.error, "");
  EXPECT_EQ(bytes_of(output), text + text);
  EXPECT_EQ(offset_of(output), static_cast<off_t>(2 * text.size()));
  ::close(output.descriptor);
}

TEST_F(FerritCallX, KeepsWhatOthersWriteIntoItsOutputFileMeanwhile) {
  const std::string text = "the clipboard's text\r\n";
  constexpr off_t kRoom = 1 << 20;
  struct WriterCase {
    std::string name;
    std::string room;
    std::string through_output;  // written through ferrit-call's own standard output
    std::string appended;        // appended to the file by another open of it
    bool shortened;              // the file is cut to nothing by another open of it
    int status;
    std::string bytes;  // what the file holds afterwards
    std::string error;
  };
  // Whether ferrit had measured the room before the cut decides which message says so.
  const std::string changed = "another program changed standard output's file while ferrit wrote into it; it is "
                              "left as it is\n";
  const WriterCase cases[] = {
      {"appended by another program", "1M", "", "appended\n", false, 0, text + "appended\n", ""},
      {"written through the same output", "1M", "shared\n", "", false, 0, text + "shared\n", ""},
      {"both", "1M", "shared\n", "appended\n", false, 0, text + "shared\nappended\n", ""},
      {"both, and no text comes", "1M", "shared\n", "appended\n", false, 1, "shared\nappended\n", ""},
      // Bytes behind the room that ferrit may have counted to it and written over.
      {"both, and the text does not fit", "1M", "shared\n", "appended\n", false, 1, "", changed},
      {"shortened by another program", "1M", "", "", true, 1, "", changed},
  };
  for (const WriterCase& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.name == "both, and no text comes") {
      own("\x89PNG\r\n\x1A\n", "image/png");
    } else {
      own(row.name == "both, and the text does not fit" ? std::string(kRoom, 'x') : text);
    }
    ::kill(owner_, SIGSTOP);
    std::string path = scratch_.file("output");
    Output output = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(output.descriptor, 0);
    testsupport::WatchedProgram caller;
    RunOptions options = on_display(onto_output(output.descriptor));
    ASSERT_TRUE(caller.start(FERRIT_CALL_PATH, {"ferrit-call", "--room=" + row.room}, options));
    ASSERT_TRUE(wait_for_size(output.descriptor, kRoom)) << "the output never grew to the room";
    if (!row.through_output.empty()) {
      EXPECT_EQ(::write(output.descriptor, row.through_output.data(), row.through_output.size()),
                static_cast<ssize_t>(row.through_output.size()));
    }
    if (!row.appended.empty() || row.shortened) {
      int other = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (row.shortened ? O_TRUNC : O_APPEND));
      ASSERT_GE(other, 0);
      EXPECT_EQ(::write(other, row.appended.data(), row.appended.size()), static_cast<ssize_t>(row.appended.size()));
      ::close(other);
    }
    ::kill(owner_, SIGCONT);
    RunResult run = caller.finish(kRunSeconds);
    release();
    EXPECT_EQ(run.exit_code, row.status) << run.error;
    if (!row.error.empty()) {
      EXPECT_TRUE(contains(run.error, row.error)) << run.error;
    } else {
      EXPECT_EQ(bytes_of(output), row.bytes);
      EXPECT_EQ(offset_of(output), static_cast<off_t>(row.bytes.size())) << "the offset is not at the end";
    }
    ::close(output.descriptor);
    ::unlink(path.c_str());
  }
}

TEST_F(FerritCallX, GoesOnWithoutItsTurnPastAProcesssOwnLockOnItsOutputFile) {
  // A program that locks its log and runs ferrit-call into it holds a lock that would never
  // come free while ferrit-call waits: it prints at once, without its turn.
  const std::string text = "into a locked file\n";
  own(text);
  std::string path = scratch_.file("output");
  Output output = open_file(path, O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_GE(output.descriptor, 0);
  for (off_t part : {off_t{0}, off_t{1}}) {
    SCOPED_TRACE(part == 0 ? "a lock on all of the file" : "a lock on its first byte, where it writes");
    ASSERT_EQ(::ftruncate(output.descriptor, 0), 0);
    ASSERT_EQ(::lseek(output.descriptor, 0, SEEK_SET), 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = part;
    ASSERT_EQ(::fcntl(output.descriptor, F_SETLK, &lock), 0);
    testsupport::WatchedProgram caller;
    RunOptions options = on_display(onto_output(output.descriptor));
    ASSERT_TRUE(caller.start(FERRIT_CALL_PATH, {"ferrit-call"}, options));
    bool ended = false;
    for (int waited = 0; !ended && waited < kOwnerWaitMilliseconds; waited += kPollMilliseconds) {
      ended = caller.has_ended();
      if (!ended) ::usleep(kPollMilliseconds * 1000);
    }
    EXPECT_TRUE(ended) << "ferrit-call waited for the lock";
    RunResult run = caller.finish(kRunSeconds);
    lock.l_type = F_UNLCK;
    ::fcntl(output.descriptor, F_SETLK, &lock);
    EXPECT_EQ(run.exit_code, 0) << run.error;
    EXPECT_EQ(bytes_of(output), text);
  }
  ::close(output.descriptor);
}

// The records a test's appender writes: 16 bytes each, numbered from 0.
std::string record(long number) {
  std::string digits = std::to_string(number);
  return std::string(15 - digits.size(), '0') + digits + "\n";
}

// Appends a record to `path` at once, and another each time a program reads the file, until
// it is killed; its pid, or -1.
pid_t start_appender(const std::string& path) {
  int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, path.c_str(), IN_ACCESS) < 0) return -1;
  pid_t appender = ::fork();
  if (appender != 0) {
    ::close(watch);
    return appender;
  }
  int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  char events[4096];
  for (long number = 0; file >= 0; ++number) {
    std::string bytes = record(number);
    if (::write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
    if (::read(watch, events, sizeof events) <= 0) break;
  }
  ::_exit(1);
}

TEST_F(FerritCallX, PutsBackWhatAProgramThatKeepsAppendingWrote) {
  // A program that appends to the output file faster than its bytes can be moved behind the
  // text: after a few rounds they are put back where it wrote them, each byte once and in its
  // order, behind the text and the room's zeros, and the run fails.
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace a program here";
  const std::string text = "the clipboard's text\n";
  constexpr off_t kRoom = 64 << 10;
  own(text);
  ::kill(owner_, SIGSTOP);
  std::string path = scratch_.file("output");
  Output output = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(output.descriptor, 0);
  // Each piece that ferrit-call moves stays a while between its read and its write, and the
  // appender, woken by the read, writes one more record meanwhile.
  testsupport::WatchedProgram caller;
  ASSERT_TRUE(start_traced(&caller, output.descriptor, "pread64", "delay_exit=100000", "64K"));
  ASSERT_TRUE(wait_for_size(output.descriptor, kRoom)) << "the output never grew to the room";
  pid_t appender = start_appender(path);
  ASSERT_GT(appender, 0);
  ::kill(owner_, SIGCONT);
  RunResult run = caller.finish(kRunSeconds);
  ::kill(appender, SIGKILL);
  ::waitpid(appender, nullptr, 0);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error,
            "ferrit-call: cannot write the text: another program kept appending to standard output's file faster "
            "than its bytes could be moved; they are left behind the room's zeros\n");
  std::string bytes = bytes_of(output);
  ASSERT_GE(bytes.size(), static_cast<std::size_t>(kRoom));
  EXPECT_TRUE(bytes.substr(0, kRoom) == text + std::string(kRoom - text.size(), '\0'))
      << "the file does not start with the text and the room's zeros";
  std::string appended = bytes.substr(kRoom);
  std::string expected;
  for (long number = 0; expected.size() < appended.size(); ++number) expected += record(number);
  EXPECT_TRUE(appended == expected) << "the appender's " << appended.size() / 16 << " records are not each there once, in order";
  ::close(output.descriptor);
}

// The most bytes of another program's that ferrit-call moves behind its text in one run.
constexpr off_t kMostMovedBytes = 64 << 20;

// True when the file holds `pattern` over and over from `offset` to its end, a whole number
// of times; read a piece at a time, as the file may be far larger than the test's memory.
bool repeats_to_end(int descriptor, off_t offset, const std::string& pattern) {
  std::string piece;
  for (std::size_t count = 0; count < (1 << 20) / pattern.size(); ++count) piece += pattern;
  std::string buffer(piece.size(), '\0');
  for (;;) {
    ssize_t got = ::pread(descriptor, buffer.data(), buffer.size(), offset);
    if (got < 0) return false;
    if (got == 0) return true;
    if (static_cast<std::size_t>(got) % pattern.size() != 0 ||
        buffer.compare(0, static_cast<std::size_t>(got), piece, 0, static_cast<std::size_t>(got)) != 0) {
      return false;
    }
    offset += got;
  }
}

TEST_F(FerritCallX, StopsFollowingAnAppenderThatNeverStops) {
  // `yes >> file` while ferrit writes: its bytes come faster than they can be moved behind the
  // text, so they would be followed without end. Past the bound they stay where it wrote
  // them, behind the text and the room's zeros, every one of them, and the run fails at once.
  const std::string text = "the clipboard's text\n";
  constexpr off_t kRoom = 64 << 10;
  // The appender may write no more than this, so that the disk never fills whatever the build.
  constexpr rlim_t kAppenderLimit = kRoom + 4 * kMostMovedBytes;
  own(text);
  ::kill(owner_, SIGSTOP);
  std::string path = scratch_.file("output");
  Output output = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(output.descriptor, 0);
  testsupport::WatchedProgram caller;
  RunOptions options = on_display(onto_output(output.descriptor));
  ASSERT_TRUE(caller.start(FERRIT_CALL_PATH, {"ferrit-call", "--room=64K"}, options));
  ASSERT_TRUE(wait_for_size(output.descriptor, kRoom)) << "the output never grew to the room";
  testsupport::WatchedProgram appender;
  RunOptions appending;
  appending.in_child = [&path] {
    int file = ::open(path.c_str(), O_WRONLY | O_APPEND);
    struct rlimit limit {kAppenderLimit, kAppenderLimit};
    // At the limit its write fails and it ends, rather than being ended by the signal.
    if (file < 0 || !testsupport::place_descriptors({{file, STDOUT_FILENO}}) ||
        ::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
      ::_exit(126);
    }
  };
  ASSERT_TRUE(appender.start(testsupport::find_program("yes"), {"yes"}, appending));
  // More than the bound waits behind the room before ferrit hands its text over.
  bool grown = false;
  for (int waited = 0; !grown && waited < kGrowthWaitMilliseconds; ++waited) {
    grown = size_of(output.descriptor) > kRoom + kMostMovedBytes;
    if (!grown) ::usleep(1000);
  }
  ::kill(owner_, SIGCONT);
  RunResult run = caller.finish(kRunSeconds);
  appender.send(SIGTERM);
  appender.finish(kRunSeconds);
  ASSERT_TRUE(grown) << "the appender never wrote past the bound";
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error,
            "ferrit-call: cannot write the text: another program kept appending to standard output's file faster "
            "than its bytes could be moved; they are left behind the room's zeros\n");
  int reading = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(output.descriptor);
  ::unlink(path.c_str());
  ASSERT_GE(reading, 0);
  std::string start(kRoom, '\0');
  EXPECT_EQ(::pread(reading, start.data(), start.size(), 0), kRoom);
  EXPECT_TRUE(start == text + std::string(kRoom - text.size(), '\0'))
      << "the file does not start with the text and the room's zeros";
  EXPECT_GT(size_of(reading), kRoom + kMostMovedBytes);
  EXPECT_TRUE(repeats_to_end(reading, kRoom, "y\n")) << "the appender's bytes are not all there, in order";
  ::close(reading);
}

TEST_F(FerritCallX, ASignalThatEndsItLeavesItsOutputFileEmpty) {
  own("a text that never comes");
  ::kill(owner_, SIGSTOP);
  // Every signal that ends a program by default and that another program may send it.
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGVTALRM, SIGPROF,
                     SIGIO, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX}) {
    SCOPED_TRACE(strsignal(number));
    std::string path = scratch_.file("output");
    Output output = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(output.descriptor, 0);
    testsupport::WatchedProgram caller;
    RunOptions options = on_display([&output] {
      put_on_output(output.descriptor);
      // No core file from SIGQUIT.
      struct rlimit none {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
    });
    ASSERT_TRUE(caller.start(FERRIT_CALL_PATH, {"ferrit-call", "--room=1M"}, options));
    ASSERT_TRUE(wait_for_size(output.descriptor, 1 << 20)) << "the output never grew to the room";
    caller.send(number);
    RunResult run = caller.finish(kRunSeconds);
    EXPECT_EQ(run.signal, number) << "status " << run.exit_code << ": " << run.error;
    EXPECT_EQ(size_of(output.descriptor), 0);
    EXPECT_EQ(run.error, "");
    ::close(output.descriptor);
    ::unlink(path.c_str());
  }
}

TEST_F(FerritCallX, ASignalTheCallerIgnoresOrBlocksLeavesTheRunAlone) {
  // nohup, or a shell's background job, starts it with SIGHUP or SIGINT ignored; another caller
  // may block a signal: such a signal, sent while the output file is grown, ends nothing.
  const std::string text = "a text that comes all the same\n";
  own(text);
  struct KeptCase {
    std::string name;
    int number;
    bool blocked;  // else ignored
  };
  const KeptCase cases[] = {
      {"SIGINT ignored", SIGINT, false},
      {"SIGHUP ignored", SIGHUP, false},
      {"SIGTERM blocked", SIGTERM, true},
      {"a real-time signal blocked", SIGRTMIN, true},
  };
  for (const KeptCase& row : cases) {
    SCOPED_TRACE(row.name);
    ::kill(owner_, SIGSTOP);
    std::string path = scratch_.file("output");
    Output output = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(output.descriptor, 0);
    testsupport::WatchedProgram caller;
    RunOptions options = on_display([&output, &row] {
      put_on_output(output.descriptor);
      if (row.blocked) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, row.number);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
      } else {
        ::signal(row.number, SIG_IGN);
      }
    });
    ASSERT_TRUE(caller.start(FERRIT_CALL_PATH, {"ferrit-call", "--room=1M"}, options));
    ASSERT_TRUE(wait_for_size(output.descriptor, 1 << 20)) << "the output never grew to the room";
    caller.send(row.number);
    ::kill(owner_, SIGCONT);
    RunResult run = caller.finish(kRunSeconds);
    EXPECT_EQ(run.exit_code, 0) << "signal " << run.signal << ": " << run.error;
    EXPECT_EQ(bytes_of(output), text);
    ::close(output.descriptor);
    ::unlink(path.c_str());
  }
}

TEST_F(FerritCallX, OnAFullFileSystemFailsAndLeavesItsOutputFileEmpty) {
  testsupport::LoopMount file_system;
  std::string why = file_system.mount(scratch_.path(), {"mkfs.ext4", "-q", "-F"}, 16);
  if (!why.empty()) GTEST_SKIP() << why;
  // Everything that an ordinary writer may take is taken; the text needs more.
  std::string filler = file_system.path() + "/filler";
  int filling = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(filling, 0);
  const std::string block(1 << 16, 'f');
  while (::write(filling, block.data(), block.size()) > 0) {
  }
  ::fsync(filling);
  ::close(filling);
  const std::string text(4 << 20, 't');
  own(text);
  struct FullCase {
    std::string name;
    int flags;
    std::string error;  // a line of standard error
  };
  const FullCase cases[] = {
      {"a new file", O_WRONLY | O_CREAT | O_TRUNC,
       "  - standard output's file could not take the text (a full file system or a quota, say);\n"},
      {"a new file opened for appending", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
       "ferrit-call: cannot write the text: No space left on device\n"},
  };
  for (const FullCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::string path = file_system.path() + "/output";
    Output output = open_file(path, row.flags);
    ASSERT_GE(output.descriptor, 0);
    RunResult run = run_caller({}, {display_variable()}, onto_output(output.descriptor));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(contains(run.error, row.error)) << run.error;
    if (!(row.flags & O_APPEND)) {
      EXPECT_EQ(size_of(output.descriptor), 0) << "the file holds what could be written";
    }
    ::close(output.descriptor);
    ::unlink(path.c_str());
  }
}

TEST_F(FerritCallX, TakesATextThatASmallTmpfsHoldsThoughTheRoomIsLarger) {
  // The room is a hole, which a tmpfs far smaller than it grows to; the text must fit.
  constexpr std::size_t kFileSystemBytes = 1 << 20;
  struct TmpfsCase {
    std::string name;
    std::string text;
    int status;
  };
  const TmpfsCase cases[] = {
      {"a text that fits", std::string(100000, 's') + "\r\n", 0},
      {"a text that does not", std::string(2 * kFileSystemBytes, 'b'), 1},
  };
  for (const TmpfsCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::string why;
    Output output{ferrittest::file_on_small_tmpfs(kFileSystemBytes, 0, 0, &why), ""};
    if (output.descriptor < 0) GTEST_SKIP() << why;
    own(row.text);
    RunResult run = run_caller({}, {display_variable()}, onto_output(output.descriptor));
    release();
    EXPECT_EQ(run.exit_code, row.status) << run.error;
    EXPECT_TRUE(bytes_of(output) == (row.status == 0 ? row.text : "")) << "the file holds " << size_of(output.descriptor)
                                                                        << " bytes";
    EXPECT_EQ(offset_of(output), row.status == 0 ? static_cast<off_t>(row.text.size()) : 0);
    ::close(output.descriptor);
  }
}

TEST_F(FerritCallX, TakesTheLargestRoomOnAFileSystemOfSmallBlocks) {
  // ext2 with blocks of 1 KiB and no large-file feature maps a file of 4 GiB through indirect
  // blocks alone: the room grows, and is cut back, as on any other.
  testsupport::LoopMount file_system;
  std::string why = file_system.mount(scratch_.path(), {"mkfs.ext2", "-q", "-F", "-b", "1024", "-O", "^large_file"}, 16);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string text = "on small blocks\n";
  own(text);
  std::string path = file_system.path() + "/output";
  Output output = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(output.descriptor, 0);
  RunResult run = run_caller({"--room=4294967295"}, {display_variable()}, onto_output(output.descriptor));
  EXPECT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(bytes_of(output), text);
  EXPECT_EQ(offset_of(output), static_cast<off_t>(text.size()));
  ::close(output.descriptor);
  ::unlink(path.c_str());
}

TEST_F(FerritCallX, PrintsALongTextThroughAMappingUnderAnAddressSpaceLimit) {
  if (testsupport::kSanitizedBuild) GTEST_SKIP() << "a sanitized program cannot start under an address-space limit";
  // Far below the text: the mapping that writes it to a file opened for appending is a window.
  constexpr rlim_t kAddressSpaceLimit = 64 << 20;
  const std::string text(80'000'000, 'y');
  own(text);
  std::string path = scratch_.file("output");
  RunResult run = run_caller({}, {display_variable()}, [&path] {
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    put_on_output(descriptor);
    struct rlimit limit {kAddressSpaceLimit, kAddressSpaceLimit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
  });
  EXPECT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(run.error, "");
  std::string printed = testsupport::read_file(path);
  EXPECT_TRUE(printed == text) << "printed " << printed.size() << " bytes";
}

TEST_F(FerritCallX, TakesATextWithinTheFileSizeLimit) {
  // A file-size limit far below the room binds the shared object too: a text within it is
  // printed as any writer would print it, and a longer one is refused with the limit named.
  constexpr rlim_t kFileSizeLimit = 64 << 10;
  struct LimitCase {
    std::string name;
    std::string text;
    bool into_file;
    int status;
  };
  const LimitCase cases[] = {
      {"a short text into a pipe", "short\r\n", false, 0},
      {"a short text into a file", "short\r\n", true, 0},
      {"a text that just fits", std::string(kFileSizeLimit - 1, 'f'), true, 0},
      {"a longer text into a pipe", std::string(kFileSizeLimit, 'l'), false, 1},
      {"a longer text into a file", std::string(kFileSizeLimit, 'l'), true, 1},
  };
  for (const LimitCase& row : cases) {
    SCOPED_TRACE(row.name);
    own(row.text);
    std::string path = scratch_.file("output");
    Output output = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(output.descriptor, 0);
    RunResult run = run_caller({}, {display_variable()}, [&row, &output] {
      if (row.into_file) put_on_output(output.descriptor);
      struct rlimit limit {kFileSizeLimit, kFileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    });
    release();
    EXPECT_EQ(run.exit_code, row.status) << run.error;
    EXPECT_EQ(row.into_file ? bytes_of(output) : run.output, row.status == 0 ? row.text : "");
    if (row.status == 0) {
      EXPECT_EQ(run.error, "");
    } else {
      EXPECT_TRUE(contains(run.error, "  - the text, with its NUL, is longer than the file-size limit (ulimit -f) allows "
                                      "(65536 bytes);\n"))
          << run.error;
    }
    ::close(output.descriptor);
    ::unlink(path.c_str());
  }
}

TEST_F(FerritCallX, SaysWhatCanHaveGoneWrongWhenNoTextCame) {
  struct FailureCase {
    std::string name;
    std::string owned_text;  // empty: nobody owns the clipboard
    // Used only when `owned_text` is not empty, since otherwise `own` is not called.
    std::string target;
    std::string room;
    std::vector<std::string> environment;  // empty: the private display
    bool display_set;                      // whether ferrit-call can see a display variable
    std::string shown = {};                // the display named in the message, if not the first variable
  };
  // "abcd" needs 5 bytes with its NUL, one more than its room of 4. The row without a display
  // variable passes a PATH because an empty list would select the private display. Variables that
  // are set but empty must count as not set.
  const FailureCase cases[] = {
      {"empty clipboard", "", "", "4096", {}, true},
      {"image only", "\x89PNG\r\n\x1A\n", "image/png", "4096", {}, true},
      {"text longer than the room", "abcd", "UTF8_STRING", "4", {}, true},
      {"a display that is not there", "", "", "4096", {"DISPLAY=:9999"}, true},
      {"a Wayland display that is not there", "", "", "4096", {"WAYLAND_DISPLAY=nowhere-0"}, true},
      {"both display variables", "", "", "4096", {"WAYLAND_DISPLAY=nowhere-0", "DISPLAY=:9999"}, true,
       "WAYLAND_DISPLAY=nowhere-0, DISPLAY=:9999"},
      {"no display variable", "", "", "4096", {"PATH=/usr/bin:/bin"}, false},
      {"empty display variables", "", "", "4096", {"DISPLAY=", "WAYLAND_DISPLAY="}, false},
  };
  for (const FailureCase& row : cases) {
    SCOPED_TRACE(row.name);
    if (!row.owned_text.empty()) own(row.owned_text, row.target);
    std::vector<std::string> environment = row.environment.empty() ? std::vector{display_variable()} : row.environment;
    RunResult run = run_caller({"--room=" + row.room}, environment);
    // Frees the clipboard before the next row, which may expect it to have no owner.
    release();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, "");
    expect_only_caller_lines(run.error);
    if (!row.display_set) {
      EXPECT_EQ(run.error,
                "ferrit-call: ferrit handed over no text: neither WAYLAND_DISPLAY nor DISPLAY is set, so there is no "
                "display whose clipboard it could read\n");
      continue;
    }
    // One text serves all these rows, whatever the real cause was. `environment[0]` is the whole
    // entry, so the message shows the variable's name along with its value.
    EXPECT_EQ(run.error,
              "ferrit-call: ferrit handed over no text. Possible causes:\n"
              "  - the clipboard is empty, or holds no text (only an image, say);\n"
              "  - the display cannot be reached (" + (row.shown.empty() ? environment[0] : row.shown) + ");\n"
              "  - the text, with its NUL, is longer than --room allows (" + row.room + " bytes);\n"
              "  - the program that holds the clipboard did not answer within ferrit's own time limit\n"
              "    of a few seconds.\n");
  }
}

TEST_F(FerritCallX, NamesAnAddressSpaceLimitFirstAmongTheCausesWhenNoTextCame) {
  if (testsupport::kSanitizedBuild) GTEST_SKIP() << "a sanitized program cannot start under an address-space limit";
  // 64 * 2^20 bytes are the 65536 KiB that the message must name.
  constexpr rlim_t kAddressSpaceLimit = 64 << 20;
  // A ferrit that hands over nothing, under the limit it inherits.
  RunResult run = run_caller({"--ferrit=/bin/false", "--room=4096"}, {display_variable()}, [] {
    struct rlimit limit {kAddressSpaceLimit, kAddressSpaceLimit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
  });
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.error,
            "ferrit-call: ferrit handed over no text. Possible causes:\n"
            "  - the address-space limit of 65536 KiB (ulimit -v), which ferrit inherits, leaves it\n"
            "    too little memory to run;\n"
            "  - the clipboard is empty, or holds no text (only an image, say);\n"
            "  - the display cannot be reached (" + display_variable() + ");\n"
            "  - the text, with its NUL, is longer than --room allows (4096 bytes);\n"
            "  - the program that holds the clipboard did not answer within ferrit's own time limit\n"
            "    of a few seconds.\n");
}

TEST_F(FerritCallX, StopsFerritAtItsTimeLimitAndSaysSo) {
  own("held by an owner that no longer answers");
  ::kill(owner_, SIGSTOP);
  RunResult run = run_caller({"--timeout=0.5"}, {display_variable()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.error,
            "ferrit-call: ferrit handed over nothing in time (the time limit is --timeout=0.5 seconds); stopped it\n");
  // A file as standard output is empty again.
  std::string path = scratch_.file("output");
  Output output = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(output.descriptor, 0);
  RunResult into_file = run_caller({"--timeout=0.5"}, {display_variable()}, onto_output(output.descriptor));
  EXPECT_EQ(into_file.exit_code, 1);
  EXPECT_EQ(size_of(output.descriptor), 0);
  EXPECT_EQ(offset_of(output), 0);
  ::close(output.descriptor);
}

TEST_F(FerritCallX, SaysWhichFerritCouldNotBeStarted) {
  // Nothing creates this file in the scratch directory, so starting it fails with ENOENT, whose
  // text ends the message.
  RunResult run = run_caller({"--ferrit=" + scratch_.file("no-such-ferrit")}, {display_variable()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.error, "ferrit-call: cannot start " + scratch_.file("no-such-ferrit") + ": No such file or directory\n");
}

// The README's Python caller, exactly as the README shows it.
std::string readme_python_example() {
  std::string readme = testsupport::read_file(README_PATH);
  const std::string opening = "```python\n";
  std::size_t start = readme.find(opening);
  if (start == std::string::npos) return {};
  // Skips the opening fence. The closing one is left out too, so the result is the first Python
  // block with its last line feed; if either fence is absent, the result is empty and the test's
  // ASSERT_FALSE stops it.
  start += opening.size();
  std::size_t end = readme.find("```", start);
  return end == std::string::npos ? std::string{} : readme.substr(start, end - start);
}

TEST_F(FerritCallX, ReadmePythonCallerPrintsTheTextOrSaysWhyNot) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  std::string example = readme_python_example();
  ASSERT_FALSE(example.empty()) << "no Python example in the README";
  std::string script = scratch_.file("caller.py");
  testsupport::write_file(script, example);
  std::string programs = FERRIT_PATH;
  // Cuts from the last slash on, so a path like /a/b/ferrit leaves /a/b, which goes first on PATH
  // for the script to find ferrit by name.
  programs.erase(programs.rfind('/'));

  struct PythonCase {
    std::string name;
    std::string owned_text;  // empty: nobody owns the clipboard
    std::string path;
    std::vector<std::string> environment;
    int status;
  };
  const std::string text = "from Python\r\nwith \xC3\xA9 and a last line end\n";
  // The last row has text on the clipboard, so only the absent ferrit can explain its status 1; it
  // expects no ferrit in /usr/bin or /bin.
  const PythonCase cases[] = {
      {"text", text, programs + ":/usr/bin:/bin", {}, 0},
      {"empty clipboard", "", programs + ":/usr/bin:/bin", {}, 1},
      {"no display", "", programs + ":/usr/bin:/bin", {"DISPLAY="}, 1},
      {"no ferrit on PATH", text, "/usr/bin:/bin", {}, 1},
  };
  for (const PythonCase& row : cases) {
    SCOPED_TRACE(row.name);
    if (!row.owned_text.empty()) own(row.owned_text);
    RunOptions options;
    options.clear_environment = true;
    options.environment = {"PATH=" + row.path, display_variable()};
    // The row's entries go last: for "no display" the list holds DISPLAY twice, the private one
    // first and the empty one after it.
    options.environment.insert(options.environment.end(), row.environment.begin(), row.environment.end());
    options.timeout_seconds = kRunSeconds;
    RunResult run = testsupport::run_program(python, {"python3", script}, options);
    release();
    EXPECT_EQ(run.exit_code, row.status) << run.error;
    EXPECT_EQ(run.output, row.status == 0 ? row.owned_text : "");
    // An uncaught Python exception also ends with status 1 and text on standard error, so only
    // this check tells a reported failure from a crash.
    EXPECT_FALSE(contains(run.error, "Traceback")) << run.error;
    if (row.status != 0) {
      EXPECT_NE(run.error, "");
    }
  }
}

}  // namespace
