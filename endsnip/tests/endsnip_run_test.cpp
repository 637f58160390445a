// End-to-end runs of the real endsnip binary on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "model.h"
#include "process.h"
#include "run_limits.h"

namespace {

using testsupport::read_file;
using testsupport::run_program;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::ScratchDirectory;
using testsupport::write_file;

// Serves both as the path to start and, through run_endsnip, as argument 0. Tests that need
// another argument 0 call run_program themselves.
const std::string kBinary = ENDSNIP_PATH;

// -1 leaves the process as 255: the platform keeps 8 bits.
constexpr int kFailed = 255;
// Differs from kFailed, so a test can tell a refused command line from a file that could not be
// handled.
constexpr int kUsage = 3;

// A FIFO, a device or a locked file must never make a run wait this long.
constexpr double kNoWaitSeconds = 10;

// The line ends inside are CR LF and the last line has none. The name goes in unchanged, so an
// empty one leaves two blanks in a row: "The syntax is:  file-spec [-p]".
std::string usage_text(const std::string& program_name) {
  return "This program trims trailing carriage returns and line feeds\r\n"
         "from the specified file. \r\n"
         "Optionally, it may also prepend a newline char to the beginning of the file. \r\n"
         "The syntax is: " + program_name + " file-spec [-p]";
}

// Puts the binary's path in front as argument 0, so callers list only what follows it: {file,
// "-p"} starts the program with three arguments in its vector.
RunResult run_endsnip(const std::vector<std::string>& arguments, const RunOptions& options = {}) {
  std::vector<std::string> vector = {kBinary};
  vector.insert(vector.end(), arguments.begin(), arguments.end());
  return run_program(kBinary, vector, options);
}

// Each row needs at least argument 0, because the expected text is built from arguments[0]. The
// empty vector therefore has a test of its own.
struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;  // argument 0 included
};

TEST(EndsnipRun, ShowsTheUsageWithArgumentZeroAndStatus3) {
  ScratchDirectory directory;
  std::string file = directory.file("f");
  // The usage appears for no argument after the name, for three of them, and for a first argument
  // of "-?" or "/?", even when "-p" follows. The last two rows vary only the name that the text
  // must echo.
  const UsageCase cases[] = {
      {"no argument", {"endsnip"}},
      {"three arguments leave the file alone", {"endsnip", file, "-p", "x"}},
      {"dash question", {"endsnip", "-?"}},
      {"slash question with option", {"endsnip", "/?", "-p"}},
      {"odd program name", {"./my tools/ENDSNIP.EXE"}},
      {"empty program name", {""}},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the row with three arguments names this file. Had that run acted on it, the trim and
    // the prepend would have turned "abc\r\n" into "\r\nabc".
    write_file(file, "abc\r\n");
    RunResult result = run_program(kBinary, c.arguments);
    EXPECT_EQ(result.exit_code, kUsage);
    EXPECT_EQ(result.output, usage_text(c.arguments[0]));
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(read_file(file), "abc\r\n");
  }
}

// With an argument count of 0, argv[0] is a null pointer, so the program must not build its text
// from it. A system that passes one empty string instead leads to the same expected output.
TEST(EndsnipRun, AnEmptyArgumentVectorShowsTheUsageWithNoName) {
  RunResult result = run_program(kBinary, {});
  EXPECT_EQ(result.exit_code, kUsage);
  EXPECT_EQ(result.output, usage_text(""));
}

// The contents are std::string so that they can hold NUL bytes. A plain literal ends at its first
// NUL, so a row with one must give the length, as the last row does with 4 and 7.
struct FileCase {
  const char* name;
  std::string before;
  std::vector<std::string> options;  // what follows the file name
  std::string after;
};

TEST(EndsnipRun, RewritesFilesByTheByteRules) {
  // The trim comes first and the prepend works on its result. In "X\r\n\x1a" the final Ctrl-Z
  // shields the line end from the trim; the prepend then drops that one Ctrl-Z, puts CR LF in
  // front and leaves "\r\nX\r\n". A bare LF becomes CR LF, while a CR LF pair or a lone CR stays
  // as it is.
  const FileCase cases[] = {
      {"empty stays empty", "", {}, ""},
      {"no line end", "abc", {}, "abc"},
      {"CR LF", "abc\r\n", {}, "abc"},
      {"mixed run", "abc\n\r\n\n\r", {}, "abc"},
      {"inner line ends stay", "a\r\n\r\nb\r\n", {}, "a\r\n\r\nb"},
      {"blank stays", "abc \r\n", {}, "abc "},
      {"Ctrl-Z ends the run", "abc\r\n\x1a", {}, "abc\r\n\x1a"},
      {"only LF", "\n", {}, ""},
      {"only line ends", "\r\n\r\n", {}, ""},
      {"slash question as option is ignored", "abc\n", {"/?"}, "abc"},
      {"other option is ignored", "a\nb\n", {"-px"}, "a\nb"},
      {"prepend after trim", "abc\r\n\r\n", {"-p"}, "\r\nabc"},
      {"upper P", "A\nB", {"-P"}, "\r\nA\r\nB"},
      {"prepend keeps CR LF", "AB\r\nC", {"-p"}, "\r\nAB\r\nC"},
      {"prepend keeps lone CR", "A\rB", {"-p"}, "\r\nA\rB"},
      {"CR CR LF", "A\r\r\nB", {"-p"}, "\r\nA\r\r\nB"},
      {"final Ctrl-Z removed", "AB\x1a", {"-p"}, "\r\nAB"},
      {"inner Ctrl-Z kept", "A\x1a" "B", {"-p"}, "\r\nA\x1a" "B"},
      {"empty becomes CR LF", "", {"-p"}, "\r\n"},
      {"only line ends then prepend", "\n\r\n", {"-p"}, "\r\n"},
      {"only Ctrl-Z", "\x1a", {"-p"}, "\r\n"},
      {"two Ctrl-Z lose one", "X\x1a\x1a", {"-p"}, "\r\nX\x1a"},
      {"CR LF before Ctrl-Z", "X\r\n\x1a", {"-p"}, "\r\nX\r\n"},
      {"CR before Ctrl-Z", "X\r\x1a", {"-p"}, "\r\nX\r"},
      {"NUL and FF", std::string("\0\xff\n\xff", 4), {"-p"}, std::string("\r\n\0\xff\r\n\xff", 7)},
  };
  ScratchDirectory directory;
  std::string file = directory.file("text");
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.before);
    std::vector<std::string> arguments = {file};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    RunResult result = run_endsnip(arguments);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(read_file(file), c.after);
  }
}

// The prepend does not look for a line end already in front. The first run makes "\r\ntext"; the
// second finds nothing to trim and adds another pair.
TEST(EndsnipRun, TwoPrependRunsPutTwoLineEndsInFront) {
  ScratchDirectory directory;
  std::string file = directory.file("twice");
  write_file(file, "text\n");
  ASSERT_EQ(run_endsnip({file, "-p"}).exit_code, 0);
  ASSERT_EQ(run_endsnip({file, "-p"}).exit_code, 0);
  EXPECT_EQ(read_file(file), "\r\n\r\ntext");
}

TEST(EndsnipRun, RemovesATrailingRunOfAnyLengthWhole) {
  ScratchDirectory directory;
  std::string file = directory.file("long run");
  // The lengths sit on and around 32 KiB and 64 KiB, where a backward scan in blocks could stop
  // too early.
  for (std::size_t run : {32767u, 32768u, 65536u, 65537u, 200000u}) {
    SCOPED_TRACE("run of " + std::to_string(run));
    std::string bytes = "head\n";
    // The pattern is CR LF LF, repeated. It follows the LF of "head\n", so the run to remove is
    // one byte longer than `run`, and only "head" may remain.
    for (std::size_t i = 0; i < run; ++i) bytes.push_back(i % 3 == 0 ? '\r' : '\n');
    write_file(file, bytes);
    RunResult result = run_endsnip({file});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(file), "head");
  }
}

TEST(EndsnipRun, TrimsAFileLargerThan4GiB) {
  ScratchDirectory directory;
  std::string file = directory.file("sparse");
  // 5 GiB plus 7 is 5368709127, which needs more than 32 bits. Cut to 32 bits it would point near
  // 1 GiB, inside the hole.
  const off_t hole = (off_t{5} << 30) + 7;
  int descriptor = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(descriptor, 0);
  // Writing past the end of the new file leaves a hole before the bytes, so a file system with
  // sparse files stores very little of the 5 GiB.
  ASSERT_EQ(::pwrite(descriptor, "z\r\n\r\n", 5, hole), 5);
  ASSERT_EQ(::close(descriptor), 0);
  RunResult result = run_endsnip({file});
  EXPECT_EQ(result.exit_code, 0);
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // Only the "z" at offset `hole` outlives the trim, so the size is hole + 1. Reading the whole
  // file back to compare it would be far too costly.
  EXPECT_EQ(status.st_size, hole + 1);
}

struct FailureCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string output;
};

TEST(EndsnipRun, ReportsNamesThatCannotBeOpened) {
  ScratchDirectory directory;
  std::string missing = directory.file("missing");
  std::string fifo = directory.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The wording tells which step refused. "Could not fine file" comes from the first open, before
  // the trim; "can't find file" comes from the prepend, which a FIFO or device reaches because the
  // trim accepts it as empty. The spelling is part of the expected output and must stay.
  const FailureCase cases[] = {
      {"missing file", {missing}, "Could not fine file " + missing + "."},
      {"missing file with option: no prepend", {missing, "-p"}, "Could not fine file " + missing + "."},
      {"empty name", {""}, "Could not fine file ."},
      {"option taken as a name", {"-p"}, "Could not fine file -p."},
      {"directory", {directory.path()}, "Could not fine file " + directory.path() + "."},
      {"prepend to a FIFO", {fifo, "-p"}, "can't find file " + fifo + ". "},
      {"prepend to a device", {"/dev/null", "-p"}, "can't find file /dev/null. "},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.timeout_seconds = kNoWaitSeconds;
    RunResult result = run_endsnip(c.arguments, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, kFailed);
    EXPECT_EQ(result.output, c.output);
  }
  // Neither the plain run nor the one with "-p" may create the file it was asked to change.
  EXPECT_FALSE(testsupport::file_exists(missing));
}

TEST(EndsnipRun, DevicesAndFifosCountAsEmptyAndNeverWait) {
  ScratchDirectory directory;
  std::string fifo = directory.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Reading /dev/zero never reaches an end, and a blocking open of a FIFO for reading waits for a
  // writer, which this one lacks. Both would show up as a timeout.
  for (const std::string& name : {std::string("/dev/null"), std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(name);
    RunOptions options;
    options.timeout_seconds = kNoWaitSeconds;
    RunResult result = run_endsnip({name}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "");
  }
}

// Runs the program as a user that may not write a file, even when the tests run as root.
void become_unprivileged() {
  // Root passes permission checks, so mode 0444 would not stop its writes. Any other user is left
  // as it is, since changing user needs privilege.
  if (::geteuid() == 0) endsnip_testing::become_nobody();
}

struct ReadOnlyCase {
  const char* name;
  std::string before;
  std::vector<std::string> options;
  int status;
  std::string output;  // %s stands for the file name
};

TEST(EndsnipRun, LeavesAReadOnlyFileAsItIs) {
  ScratchDirectory directory;
  // A copy of the binary inside the scratch directory, so an unprivileged user can run it.
  std::string binary = directory.file("endsnip");
  // This copies only the bytes, so the chmod that follows has to make the copy executable and
  // readable for other users.
  write_file(binary, read_file(kBinary));
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
  std::string file = directory.file("read-only");
  // Write access matters only when there is something to change: "abc" without an option succeeds
  // on a read-only file. With a line end the trim fails; without one the run gets as far as the
  // prepend, which fails with its own message.
  const ReadOnlyCase cases[] = {
      {"with a line end", "abc\r\n", {}, kFailed, "bad file handle."},
      {"without a line end", "abc", {}, 0, ""},
      {"prepend without a line end", "abc", {"-p"}, kFailed, "can't find file %s. "},
  };
  for (const ReadOnlyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(file.c_str(), 0644);
    // The row before left the file at 0444, so its mode is set back first. In the first row there
    // is no file yet, and that chmod's failure does no harm.
    write_file(file, c.before);
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    std::vector<std::string> arguments = {binary, file};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    RunOptions options;
    // The switch of user happens in the child, so the test itself keeps the rights it needs to
    // write and chmod the file for the next row.
    options.in_child = become_unprivileged;
    RunResult result = run_program(binary, arguments, options);
    std::string expected = c.output;
    if (std::size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, file);
    EXPECT_EQ(result.exit_code, c.status);
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(read_file(file), c.before);
  }
}

// The two OFD kinds belong to the open file description, the process kind to the process. The
// program under test is another process, so each of them can conflict with its locks. The last
// kind takes no lock and only has the file open for writing.
enum class Holder { ofd_read_lock, ofd_write_lock, process_write_lock, unlocked_writer };

// Keeps the file open the way another program would, for as long as the object lives.
class OtherOpener {
 public:
  // A write lock needs a descriptor open for writing and a read lock one open for reading, hence
  // the two modes. Failures are not reported from here, so the caller must check held().
  OtherOpener(const std::string& path, Holder holder) {
    bool writes = holder != Holder::ofd_read_lock;
    descriptor_ = ::open(path.c_str(), writes ? O_RDWR : O_RDONLY);
    if (holder == Holder::unlocked_writer) {
      held_ = descriptor_ >= 0;
      return;
    }
    // The zeroed fields matter: a start and length of 0 cover the whole file however far it grows,
    // and the OFD commands require l_pid to be 0.
    struct flock lock {};
    lock.l_type = writes ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    int command = holder == Holder::process_write_lock ? F_SETLK : F_OFD_SETLK;
    held_ = descriptor_ >= 0 && ::fcntl(descriptor_, command, &lock) == 0;
  }
  // Closing the descriptor also gives up the lock taken through it.
  ~OtherOpener() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  bool held() const { return held_; }

 private:
  int descriptor_ = -1;
  bool held_ = false;
};

struct LockCase {
  const char* name;
  Holder holder;
  std::string before;
  std::vector<std::string> options;
  std::string output;  // %s stands for the file name
};

TEST(EndsnipRun, NeverWritesAFileAnotherProcessHolds) {
  // A read lock lets the first open succeed and refuses only the later one for writing. The last
  // row has no line end, so the trim has nothing to write and the prepend is the step that meets
  // the lock.
  const LockCase cases[] = {
      {"write lock refuses the first open", Holder::ofd_write_lock, "abc\n", {}, "Could not fine file %s."},
      {"process write lock refuses it too", Holder::process_write_lock, "abc\n", {}, "Could not fine file %s."},
      {"unlocked writer refuses it too", Holder::unlocked_writer, "abc\n", {}, "Could not fine file %s."},
      {"read lock refuses the update reopen", Holder::ofd_read_lock, "abc\n", {}, "bad file handle."},
      {"read lock refuses the prepend", Holder::ofd_read_lock, "abc", {"-p"}, "can't find file %s. "},
  };
  ScratchDirectory directory;
  std::string file = directory.file("held");
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.before);
    // Opened after write_file has finished and kept until the end of the loop body, so the file is
    // held during the entire run.
    OtherOpener other(file, c.holder);
    ASSERT_TRUE(other.held());
    std::vector<std::string> arguments = {file};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    RunOptions options;
    options.timeout_seconds = kNoWaitSeconds;
    RunResult result = run_endsnip(arguments, options);
    std::string expected = c.output;
    if (std::size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, file);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, kFailed);
    EXPECT_EQ(result.output, expected);
    // Must come after the run: when a process closes any descriptor of a file, it loses its
    // process-owned fcntl locks on that file, so an earlier read here would free it.
    EXPECT_EQ(read_file(file), c.before);
  }
}

TEST(EndsnipRun, AgreesWithTheModelOnRandomFiles) {
  // Half of these bytes are CR, LF or Ctrl-Z, so short random files often end in the runs and
  // mixtures where the rules matter.
  const char alphabet[] = {'x', '\r', '\n', '\x1a', '\0', '\xff'};
  // The fixed seed makes a failing round come back on the next run with the same library.
  std::mt19937 random(1222);
  ScratchDirectory directory;
  std::string file = directory.file("random");
  for (int round = 0; round < 150; ++round) {
    std::size_t length = std::uniform_int_distribution<std::size_t>(0, 30)(random);
    std::string before;
    for (std::size_t i = 0; i < length; ++i) before.push_back(alphabet[random() % sizeof alphabet]);
    bool prepend = random() % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round) + (prepend ? " with -p" : ""));
    write_file(file, before);
    RunResult result = prepend ? run_endsnip({file, "-p"}) : run_endsnip({file});
    // Trim before prepend, as in the program: the other order would add CR LF to an empty file and
    // then remove it again.
    std::string expected = endsnip_model::trim(before);
    if (prepend) expected = endsnip_model::prepend(expected);
    ASSERT_EQ(result.exit_code, 0);
    ASSERT_EQ(read_file(file), expected);
  }
}

}  // namespace
