// The real endsnip binary against hostile neighbours: writers that ignore every lock, lease
// breaks, signals in the middle of a rewrite, two runs at once, kernel pseudo files and a
// standard output nobody reads. Where a step must be hit exactly, the pausing test build stops
// itself right before one call of its file layer (ENDSNIP_PAUSE_BEFORE) and the test acts then.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <chrono>
#include <fstream>
#include <grp.h>
#include <string>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "kill_sweep.h"
#include "model.h"
#include "paused_run.h"
#include "process.h"
#include "run_limits.h"
#include "texts.h"

namespace {

using testsupport::read_file;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::ScratchDirectory;
using testsupport::WatchedProgram;
using testsupport::write_file;
using endsnip_testing::bare_text;
using endsnip_testing::bare_text_prepended;
using endsnip_testing::Pause;
using endsnip_testing::PausedRun;
using endsnip_testing::become_nobody;
using endsnip_testing::leave_no_core;
using endsnip_testing::limit_file_size;

const std::string kBinary = ENDSNIP_PATH;
const std::string kPausedBinary = ENDSNIP_PAUSED_PATH;

constexpr int kFailed = 255;

// A pausing run reaches its pause, and any run its end, well within this on a loaded machine.
constexpr double kStepSeconds = 60;

// Pause between two records of the writer that ignores locks: it keeps writing all through a
// run without ever writing twice within one step of the run.
constexpr useconds_t kRecordPauseMicroseconds = 300;

std::string with_name(std::string message, const std::string& name) {
  if (std::size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, name);
  return message;
}

// A copy of a program where an unprivileged user may run it.
std::string copy_program(const ScratchDirectory& directory, const std::string& path, const std::string& name) {
  std::string copy = directory.file(name);
  write_file(copy, read_file(path));
  ::chmod(copy.c_str(), 0755);
  return copy;
}


// What a process is doing: the number of the system call it waits in, -1 while it runs, or -2
// once it is gone.
long system_call_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(file >> first)) return -2;
  if (first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

// True once `pid` waits inside an open; false when it ended or the time ran out first.
bool waits_in_open(pid_t pid, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != 0) return false;
    long call = system_call_of(pid);
    if (call == SYS_openat || call == SYS_open) return true;
    ::usleep(1000);
  }
  return false;
}

// Waits for a child and gives its raw status.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A process of the test's own that runs `body` over and over until the object goes.
class LoopingChild {
 public:
  explicit LoopingChild(const std::function<void()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) body();
    }
  }
  ~LoopingChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Appends numbered records of fixed width, with no CR or LF in them, each with one write of
// its own through a descriptor of its own, the way a log writer that takes no lock does.
std::string record(int number) {
  std::string digits = std::to_string(number);
  return "<record " + std::string(6 - digits.size(), '0') + digits + ">";
}

// What follows `prefix` in `file` must be records 0, 1, 2, ... and nothing else; gives their count, or -1.
int count_records_after(const std::string& file, const std::string& prefix) {
  if (file.compare(0, prefix.size(), prefix) != 0) return -1;
  std::size_t at = prefix.size();
  int count = 0;
  while (at < file.size()) {
    std::string expected = record(count);
    if (file.compare(at, expected.size(), expected) != 0) return -1;
    at += expected.size();
    ++count;
  }
  return count;
}

// Fault: a plain trim was killed by SIGIO when a writer opened the file during the read-lease probe.
TEST(HostileRun, AWriterOpeningTheFileNeverKillsTheRun) {
  ScratchDirectory directory;
  std::string file = directory.file("probed");
  write_file(file, "abc\n");
  LoopingChild opener([&] {
    int descriptor = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (descriptor >= 0) ::close(descriptor);
  });
  ASSERT_TRUE(opener.started());
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunOptions options;
    options.timeout_seconds = kStepSeconds;
    RunResult result = testsupport::run_program(kBinary, {kBinary, file}, options);
    ASSERT_EQ(result.signal, 0);
    // The run either found the writer there and refused, or trimmed.
    if (result.exit_code == kFailed) {
      ASSERT_EQ(result.output, "Could not fine file " + file + ".");
    } else {
      ASSERT_EQ(result.exit_code, 0);
      ASSERT_EQ(read_file(file), "abc");
      write_file(file, "abc\n");
    }
  }
}

TEST(HostileRun, ALeaseBreakOrSigioWhileTheRunHoldsTheFileChangesNothing) {
  ScratchDirectory directory;
  std::string file = directory.file("leased");
  const std::string before = bare_text(40000);
  write_file(file, before);
  PausedRun run;
  ASSERT_TRUE(run.stop_at(file, "read_at:3"));
  // The run holds a write lease (it owns the file): this open must not get in, and it breaks the lease.
  int other = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
  int open_error = errno;
  if (other >= 0) ::close(other);
  EXPECT_LT(other, 0);
  EXPECT_EQ(open_error, EWOULDBLOCK);
  run.send(SIGIO);
  RunResult result = run.resume_to_end();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(read_file(file) == endsnip_model::prepend(before));
}

// Fault: an appender that takes no lock lost hundreds of records to a -p that reported success.
void check_appender_loses_nothing(bool as_nobody) {
  ScratchDirectory directory;
  std::string binary = copy_program(directory, kBinary, "endsnip");
  std::string file = directory.file("log");
  const std::string base = bare_text(120000);
  write_file(file, base);
  // Writable for the unprivileged run, which can then take no lease.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  int next = 0;
  LoopingChild appender([&] {
    std::string bytes = record(next);
    int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND);
    if (descriptor < 0) ::_exit(1);
    if (::write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) ++next;
    ::close(descriptor);
    ::usleep(kRecordPauseMicroseconds);
  });
  ASSERT_TRUE(appender.started());
  for (struct stat status {}; ::stat(file.c_str(), &status) == 0 && status.st_size == static_cast<off_t>(base.size());) {
    ::usleep(1000);
  }
  int prepended = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunOptions options;
    options.timeout_seconds = kStepSeconds;
    if (as_nobody) options.in_child = become_nobody;
    RunResult result = testsupport::run_program(binary, {binary, file, "-p"}, options);
    ASSERT_EQ(result.signal, 0);
    if (result.exit_code == 0) {
      ++prepended;
    } else {
      // Refused: a writer had the file open at the probe, or wrote while it was measured.
      ASSERT_EQ(result.exit_code, kFailed);
      ASSERT_TRUE(result.output == "Could not fine file " + file + "." || result.output == "can't find file " + file + ". ")
          << result.output;
    }
  }
  // Each run that said 0 put one CR LF in front; the records follow the text, every one whole.
  std::string prefix;
  for (int i = 0; i < prepended; ++i) prefix += "\r\n";
  prefix += prepended == 0 ? base : bare_text_prepended(120000).substr(2);
  EXPECT_GT(count_records_after(read_file(file), prefix), 0) << "a record was lost or mixed, or a status was wrong";
}

TEST(HostileRun, AnAppenderThatTakesNoLockLosesNoRecordUnderTheLease) { check_appender_loses_nothing(false); }

TEST(HostileRun, AnAppenderThatTakesNoLockLosesNoRecordWhereNoLeaseCanBeHad) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  check_appender_loses_nothing(true);
}

struct WriterCase {
  const char* name;
  bool appends;  // or overwrites bytes in place
};

// Fault: a writer that overwrote bytes while -p measured gave "Read error." with the file already
// at its new length and partly rewritten.
TEST(HostileRun, AWriterWhileTheFileIsMeasuredMakesTheRunRefuseAndChangeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  ScratchDirectory directory;
  std::string binary = copy_program(directory, kPausedBinary, "endsnip_paused");
  std::string file = directory.file("shared");
  const std::string before = bare_text(50000);
  const WriterCase cases[] = {{"an appender", true}, {"an overwriter", false}};
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, before);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    // A time long past, so that the writer's change shows in it however coarse the clock.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    PausedRun run;
    Pause pause{"read_at:3"};
    pause.in_child = become_nobody;
    pause.binary = binary;
    ASSERT_TRUE(run.stop_at(file, pause));
    std::string expected = before;
    int writer = ::open(file.c_str(), O_WRONLY | (c.appends ? O_APPEND : 0));
    ASSERT_GE(writer, 0);
    if (c.appends) {
      ASSERT_EQ(::write(writer, "<appended>", 10), 10);
      expected += "<appended>";
    } else {
      ASSERT_EQ(::pwrite(writer, "OVERWRITTEN", 11, 70000), 11);
      expected.replace(70000, 11, "OVERWRITTEN");
    }
    ::close(writer);
    RunResult result = run.resume_to_end();
    EXPECT_EQ(result.exit_code, kFailed);
    EXPECT_EQ(result.output, "can't find file " + file + ". ");
    EXPECT_TRUE(read_file(file) == expected) << "the file is not as the writer left it";
  }
}

TEST(HostileRun, AWriterWaitsForTheRunWhileItHoldsTheLease) {
  ScratchDirectory directory;
  std::string file = directory.file("waiting");
  const std::string before = bare_text(50000);
  write_file(file, before);
  PausedRun run;
  ASSERT_TRUE(run.stop_at(file, "write_at:1"));
  // This writer's open waits until the run has closed the file.
  pid_t writer = ::fork();
  if (writer == 0) {
    int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND);
    bool written = descriptor >= 0 && ::write(descriptor, "<after>", 7) == 7;
    ::_exit(written ? 0 : 1);
  }
  ASSERT_GT(writer, 0);
  // Without the lease the writer would get in and be done while the run stands still.
  EXPECT_TRUE(waits_in_open(writer, kStepSeconds)) << "the writer got in while the run was paused";
  EXPECT_FALSE(run.has_ended());
  RunResult result = run.resume_to_end();
  int status = wait_for(writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(read_file(file) == endsnip_model::prepend(before) + "<after>");
}

// Whether the build's AddressSanitizer catches this signal itself, as it does the faults.
bool sanitizer_reports(int signal_number) {
#if defined(__SANITIZE_ADDRESS__)
  return signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGFPE;
#else
  (void)signal_number;
  return false;
#endif
}

// Fault: SIGINT, SIGTERM or SIGHUP halfway through -p left old and converted bytes mixed; so
// did SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP and SIGSYS sent from outside.
TEST(HostileRun, ASignalDuringTheRewriteTakesEffectOnceTheFileIsWhole) {
  ScratchDirectory directory;
  std::string file = directory.file("signalled");
  const std::string before = bare_text(50000);
  const std::string after = endsnip_model::prepend(before);
  // The fault signals too, sent from outside (a core on request, a watchdog).
  const int signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                         SIGPWR,  SIGRTMIN, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP,   SIGSYS};
  for (int signal_number : signals) {
    SCOPED_TRACE("signal " + std::to_string(signal_number));
    write_file(file, before);
    PausedRun run;
    Pause pause{"write_at:2"};
    // SIGQUIT and SIGXCPU would leave a core file.
    pause.in_child = leave_no_core;
    ASSERT_TRUE(run.stop_at(file, pause));
    run.send(signal_number);
    RunResult result = run.resume_to_end();
    if (sanitizer_reports(signal_number)) {
      // The sanitizer's own handler reports the signal and ends the run with a status.
      EXPECT_TRUE(result.signal == signal_number || (result.signal == 0 && result.exit_code != 0));
    } else {
      EXPECT_EQ(result.signal, signal_number);
    }
    EXPECT_TRUE(read_file(file) == after) << "the rewrite was cut short";
  }
}

TEST(HostileRun, SignalsSentAllThroughALargeRewriteLeaveTheWholeNewFile) {
  ScratchDirectory directory;
  std::string file = directory.file("large");
  // 128 MiB: the rewrite takes long enough to be hit by signals sent from its start.
  constexpr std::size_t kLines = (128u << 20) / 60;
  const std::string before = bare_text(kLines);
  const std::string after = bare_text_prepended(kLines);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(signal_number));
    write_file(file, before);
    WatchedProgram run;
    ASSERT_TRUE(run.start(kBinary, {kBinary, file, "-p"}));
    // The file reaches at least its new length with the growth, inside the change; from then
    // on, signal on and on.
    bool grown = false;
    int sent = 0;
    while (!run.has_ended()) {
      struct stat status {};
      if (!grown && ::stat(file.c_str(), &status) == 0) grown = status.st_size >= static_cast<off_t>(after.size());
      if (grown) {
        run.send(signal_number);
        ++sent;
      }
      ::usleep(grown ? 500 : 50);
    }
    RunResult result = run.finish(kStepSeconds);
    ASSERT_GT(sent, 0) << "the run ended before it had grown the file: no signal reached the change";
    // Every signal waited for the change, and the first one ended the run once the file was whole.
    EXPECT_EQ(result.signal, signal_number) << "status " << result.exit_code;
    EXPECT_TRUE(read_file(file) == after) << "the rewrite was cut short";
  }
}

struct MeasuredCase {
  const char* name;
  std::string before;
  int signal_number;
};

// Fault: an interruption while -p read the file, after the trim's cut, left the file trimmed
// with no CR LF in front. Before the first change every signal ends the run at once.
TEST(HostileRun, ASignalWhileTheFileIsMeasuredLeavesItUntrimmedAsWell) {
  ScratchDirectory directory;
  std::string file = directory.file("measured");
  const MeasuredCase cases[] = {
      {"a trailing run, SIGINT", bare_text(50000) + "\r\n\n", SIGINT},
      {"a trailing run, SIGTERM", bare_text(50000) + "\r\n\n", SIGTERM},
      {"nothing to trim, SIGTERM", bare_text(50000), SIGTERM},
  };
  for (const MeasuredCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& before = c.before;
    const int signal_number = c.signal_number;
    write_file(file, before);
    PausedRun run;
    // The second read of the measure: the trailing run is known, nothing is cut yet.
    ASSERT_TRUE(run.stop_at(file, "read_at:3"));
    run.send(signal_number);
    RunResult result = run.resume_to_end();
    EXPECT_EQ(result.signal, signal_number);
    EXPECT_TRUE(read_file(file) == before) << "the file changed";
  }
}

// A real fault of the program during the change is still delivered at once; the next run
// finishes the rewrite.
TEST(HostileRun, AFaultOfTheProgramDuringTheChangeEndsItAndTheNextRunFinishes) {
  ScratchDirectory directory;
  std::string file = directory.file("faulted");
  const std::string before = bare_text(50000) + "\n";
  write_file(file, before);
  RunOptions options;
  options.environment = {"ENDSNIP_PAUSE_BEFORE=write_at:3:fault", "ENDSNIP_BLOCK_LENGTH=65536"};
  options.timeout_seconds = kStepSeconds;
  options.in_child = leave_no_core;
  RunResult faulted = testsupport::run_program(kPausedBinary, {kPausedBinary, file, "-p"}, options);
  EXPECT_FALSE(faulted.timed_out);
  EXPECT_EQ(faulted.signal, SIGSEGV);
  EXPECT_TRUE(endsnip_testing::has_record(file));
  RunOptions quick;
  quick.timeout_seconds = kStepSeconds;
  RunResult next = testsupport::run_program(kBinary, {kBinary, file}, quick);
  EXPECT_EQ(next.exit_code, 0);
  EXPECT_TRUE(read_file(file) == endsnip_model::prepend(endsnip_model::trim(before)));
}

// True once the process sits in a write to its standard output.
bool writes_to_output(pid_t pid) {
  std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
  return call.rfind(std::to_string(SYS_write) + " 0x1 ", 0) == 0;
}

// Fault: a failure found while signals were held wrote its message with them still held, so
// that with a stalled standard output SIGTERM did nothing until the output drained.
TEST(HostileRun, AFailureMessageToAStalledOutputLetsSignalsThrough) {
  ScratchDirectory directory;
  std::string file = directory.file("stalled");
  const std::string before = "line one\nline two\nend\x1a";
  write_file(file, before);
  // A pipe nobody reads, full before the run starts.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  while (::write(ends[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, 0), 0);
  WatchedProgram run;
  RunOptions options;
  options.in_child = [&] {
    // No room for the growth, found once the change has begun.
    limit_file_size(before.size());
    if (::dup2(ends[1], STDOUT_FILENO) < 0) ::_exit(endsnip_testing::kChildSetupFailed);
  };
  ASSERT_TRUE(run.start(kBinary, {kBinary, file, "-p"}, options));
  bool stalled = false;
  for (int look = 0; look < 60000 && !stalled && !run.has_ended(); ++look) {
    stalled = writes_to_output(run.pid());
    if (!stalled) ::usleep(1000);
  }
  ASSERT_TRUE(stalled) << "the run never came to write its message";
  run.send(SIGTERM);
  RunResult result = run.finish(5);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_FALSE(result.timed_out) << "SIGTERM waited for the output";
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_TRUE(read_file(file) == before) << "the file changed";
}

// The moonshot on the test's own scratch file system: every kill of a -p is finished by the
// next run (the sweeps of the file systems tests run it on tmpfs, ext4, XFS and btrfs).
TEST(HostileRun, AKilledRewriteIsFinishedByTheNextRun) {
  ScratchDirectory directory;
  const endsnip_testing::SweepFile file = endsnip_testing::sweep_files()[1];
  endsnip_testing::sweep_kills(kBinary, kPausedBinary, directory.file("swept"), file);
}

// Writes `bytes` at `offset` of the file, as another program would after a kill.
void write_over(const std::string& file, std::size_t offset, const std::string& bytes) {
  std::string text = read_file(file);
  text.replace(offset, bytes.size(), bytes);
  int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(descriptor);
}

void append_to(const std::string& file, const std::string& bytes) {
  int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::write(descriptor, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(descriptor);
}

RunResult run_plain(const std::string& file) { return endsnip_testing::run_plain(kBinary, file); }

// A run that finished `file`: status 0, nothing said, `bytes` in the file and no record left.
void expect_finished(const RunResult& run, const std::string& file, const std::string& bytes, const char* what) {
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(read_file(file) == bytes) << what;
  EXPECT_FALSE(endsnip_testing::has_record(file));
}

struct AfterKillCase {
  const char* name;
  std::string before;
  std::function<void(const std::string&)> change;
  std::string after;  // the file as the other program left it, trimmed as any file
};

// Fault: a -p killed after its record and before its growth, then `echo LOG >> f`, or the final
// 0x1A or a trailing line end overwritten in place: `endsnip f` exited 0 and the other
// program's bytes were gone. The file changed before anything moved: the record goes, and the
// run treats the file as any other.
TEST(HostileRun, BytesWrittenAfterAKillBeforeTheFirstChangeAreKept) {
  ScratchDirectory directory;
  std::string file = directory.file("changed");
  const AfterKillCase cases[] = {
      {"bytes appended", "text\nend\x1a", [](const std::string& f) { append_to(f, "LOG\n"); }, "text\nend\x1aLOG"},
      {"the final 0x1A overwritten", "text\nend\x1a", [](const std::string& f) { write_over(f, 8, "X"); },
       "text\nendX"},
      {"a trailing line end overwritten", "abcd\n\r\n", [](const std::string& f) { write_over(f, 5, "X"); },
       "abcd\nX"},
  };
  // A file of many steps, and more appended than the growth adds.
  std::string log;
  while (log.size() < 20000) log += "a line of the log\n";
  const std::string many_steps = endsnip_testing::sweep_files()[0].bytes;
  const AfterKillCase more[] = {
      {"past the working length, to a file of many steps", many_steps,
       [&](const std::string& f) { append_to(f, log); }, endsnip_model::trim(many_steps + log)},
  };
  std::vector<AfterKillCase> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(more), std::end(more));
  for (const AfterKillCase& c : all) {
    SCOPED_TRACE(c.name);
    write_file(file, c.before);
    PausedRun run;
    endsnip_testing::Pause pause("set_size:1");
    // The first size change: after the record, before the growth.
    pause.block_length = endsnip_testing::kSweepBlockLength;
    ASSERT_TRUE(run.stop_at(file, pause));
    run.kill();
    ASSERT_TRUE(endsnip_testing::has_record(file));
    c.change(file);
    expect_finished(run_plain(file), file, c.after, "not the file as the case leaves it");
  }
}

// Fault: a one-byte change after a kill that turned a letter into an LF, before the first step
// or mid-rewrite, was found part way through the finish: "Write error.", the record removed,
// the file neither the changed one nor its rewrite. Now the finish holds every byte it relies
// on before it moves one: a change found before anything moved leaves the file as the other
// program left it, treated as any file; one found mid-rewrite is refused (status 255) with the
// file and its record kept, and once the byte is put back, the next run finishes.
TEST(HostileRun, AChangeAfterAKillIsNeverFinishedOver) {
  ScratchDirectory directory;
  std::string file = directory.file("changed");
  const endsnip_testing::SweepFile sweep = endsnip_testing::sweep_files()[0];
  const std::string result = endsnip_model::prepend(endsnip_model::trim(sweep.bytes));
  // A letter near the start, which the rewrite reaches last.
  constexpr std::size_t kChanged = 20;
  int refused = 0;
  for (const char* call : {"write_at", "write_record"}) {
    for (int ordinal = 1;; ++ordinal) {
      std::string pause = std::string(call) + ":" + std::to_string(ordinal);
      SCOPED_TRACE("killed before " + pause);
      endsnip_testing::write_sweep_file(file, sweep);
      PausedRun run;
      endsnip_testing::Pause settings(pause);
      settings.block_length = endsnip_testing::kSweepBlockLength;
      if (!run.stop_at(file, settings)) break;
      run.kill();
      if (!endsnip_testing::has_record(file)) continue;
      const std::string killed = read_file(file);
      ASSERT_EQ(killed[kChanged], 'h');
      write_over(file, kChanged, "\n");
      const std::string changed = read_file(file);
      RunResult finish = run_plain(file);
      if (finish.exit_code == 0) {
        // Nothing had moved: the growth goes, and the file is any file now.
        std::string edited = sweep.bytes;
        edited[kChanged] = '\n';
        EXPECT_EQ(finish.output, "");
        EXPECT_TRUE(read_file(file) == endsnip_model::trim(edited)) << "not the changed file, trimmed";
        EXPECT_FALSE(endsnip_testing::has_record(file));
        continue;
      }
      ++refused;
      EXPECT_EQ(finish.exit_code, kFailed);
      EXPECT_EQ(finish.output, "can't find file " + file + ". ");
      ASSERT_TRUE(read_file(file) == changed) << "the refused finish changed the file";
      ASSERT_TRUE(endsnip_testing::has_record(file)) << "the refused finish dropped the record";
      write_over(file, kChanged, "h");
      RunResult restored = run_plain(file);
      EXPECT_EQ(restored.exit_code, 0);
      EXPECT_TRUE(read_file(file) == result) << "not the rewrite once the byte is back";
      EXPECT_FALSE(endsnip_testing::has_record(file));
    }
  }
  EXPECT_GT(refused, 0) << "no kill came mid-rewrite";
}

// Fault: a -p killed with a step recorded before its growth (a small file's one step, or the
// record still on a finished file), then one byte written by another program: the finish took
// the step for one that had not begun, dropped the record and cut the file to its trimmed
// size, status 0, so that "\r\na\r\n" with its first byte overwritten became "Q\na", and a byte
// written into the length the run had added was cut off with it. A finish over such a change
// now keeps every byte of the other program: it refuses (status 255, file and record kept),
// or drops the record and cuts only a tail that holds nothing but the run's own bytes.
TEST(HostileRun, AByteWrittenAfterAKillIsNeverCutOrMixedByTheFinish) {
  ScratchDirectory directory;
  std::string file = directory.file("changed");
  struct Input {
    const char* name;
    std::string bytes;
  };
  const Input inputs[] = {
      {"a final 0x1A", "a\n\x1a"},
      {"only line ends", "\r\n\n"},
      {"many steps", endsnip_testing::sweep_files()[0].bytes},
  };
  struct Edit {
    const char* name;
    bool last;  // the file's last byte, else its first
  };
  const Edit edits[] = {{"the first byte", false}, {"the last byte", true}};
  int changed_runs = 0;
  for (const Input& input : inputs) {
    const std::string trimmed = endsnip_model::trim(input.bytes);
    const std::string result = endsnip_model::prepend(trimmed);
    // The content and a final 0x1A: the size the run cuts the file to before it grows it.
    const std::size_t trimmed_size = trimmed.size();
    for (const char* call : {"write_at", "write_record", "remove_record", "sync_file"}) {
      for (int ordinal = 1;; ++ordinal) {
        bool reached = true;
        for (const Edit& edit : edits) {
          std::string pause = std::string(call) + ":" + std::to_string(ordinal);
          SCOPED_TRACE(std::string(input.name) + ", killed before " + pause + ", " + edit.name + " overwritten");
          write_file(file, input.bytes);
          PausedRun run;
          endsnip_testing::Pause settings(pause);
          settings.block_length = endsnip_testing::kSweepBlockLength;
          if (!run.stop_at(file, settings)) {
            reached = false;
            break;
          }
          run.kill();
          if (!endsnip_testing::has_record(file)) continue;
          const std::string killed = read_file(file);
          if (killed.empty()) continue;
          write_over(file, edit.last ? killed.size() - 1 : 0, "Q");
          const std::string changed = read_file(file);
          ++changed_runs;
          RunResult finish = run_plain(file);
          const std::string after = read_file(file);
          if (finish.exit_code == kFailed) {
            EXPECT_EQ(finish.output, "can't find file " + file + ". ");
            EXPECT_TRUE(after == changed) << "the refused finish changed the file";
            EXPECT_TRUE(endsnip_testing::has_record(file)) << "the refused finish dropped the record";
            continue;
          }
          EXPECT_EQ(finish.exit_code, 0);
          EXPECT_FALSE(endsnip_testing::has_record(file));
          // Dropped: the file as the other program left it, the run's added zeros cut where
          // nothing else stands there, then trimmed as any file.
          std::string kept = changed;
          if (kept.size() > trimmed_size &&
              kept.find_first_not_of('\0', trimmed_size) == std::string::npos) {
            kept.resize(trimmed_size);
          }
          const bool as_left = after == endsnip_model::trim(kept) || after == endsnip_model::trim(changed);
          // A last byte behind the new end lies in the run's own slots: finishing over it, or
          // cutting it off with them, loses nothing of the other program's.
          const bool in_slots = edit.last && killed.size() - 1 >= result.size();
          const bool slots_cut = after == endsnip_model::trim(changed.substr(0, trimmed_size));
          EXPECT_TRUE(as_left || (in_slots && (after == result || slots_cut)))
              << "status 0 with a file that is neither the changed one nor the result: " << after.size() << " bytes";
        }
        if (!reached) break;
      }
    }
  }
  EXPECT_GT(changed_runs, 0) << "no kill left a record";
}

// Fault: bytes appended after a kill, then the finish that moved them down behind the new
// content killed between its cut and the record's removal: every later run refused the whole
// file ("can't find file", status 255) for good, since the record still placed the last
// stretch behind the slots that the cut had taken off. Now the next run finds that stretch
// behind the new content and removes the record, bytes appended since kept.
TEST(HostileRun, AFinishKilledAfterItsCutLeavesARecordTheNextRunRemoves) {
  ScratchDirectory directory;
  std::string file = directory.file("appended");
  struct Case {
    const char* name;
    std::string before;
    std::string after_cut;  // appended once the finish was killed
  };
  const Case cases[] = {
      {"a final 0x1A", "a\n\x1a", ""},
      {"many steps", endsnip_testing::sweep_files()[0].bytes, ""},
      {"many steps, appended to again", endsnip_testing::sweep_files()[0].bytes, "MORE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new inode, free of a record that a failed row left.
    ::unlink(file.c_str());
    write_file(file, c.before);
    PausedRun first;
    endsnip_testing::Pause mid_rewrite("write_at:1");
    mid_rewrite.block_length = endsnip_testing::kSweepBlockLength;
    ASSERT_TRUE(first.stop_at(file, mid_rewrite));
    first.kill();
    ASSERT_TRUE(endsnip_testing::has_record(file));
    append_to(file, "LOG\n");
    PausedRun finish;
    endsnip_testing::Pause before_removal("remove_record:1");
    before_removal.block_length = endsnip_testing::kSweepBlockLength;
    ASSERT_TRUE(finish.stop_at(file, before_removal));
    finish.kill();
    const std::string result = endsnip_model::prepend(endsnip_model::trim(c.before)) + "LOG\n";
    ASSERT_TRUE(read_file(file) == result) << "the finish had not cut the slots";
    ASSERT_TRUE(endsnip_testing::has_record(file));
    if (!c.after_cut.empty()) append_to(file, c.after_cut);
    expect_finished(run_plain(file), file, result + c.after_cut, "not the rewrite with every appended byte");
  }
}

// Fault: a -p killed after its record, then the finish on a disk so full that the record can be
// neither updated nor removed (XFS at 0 bytes free does this): the finish went on without the
// record, wrote the whole result and ended with status 0, leaving the killed run's record of
// its start; a run once more, as endsnip(1) advises while the record stands, found that it no
// longer held and trimmed the result ("...last\r\n" lost its CR LF), status 0. A finish that
// cannot remove the record waits for room instead: it changes nothing the next run needs, and
// the next run with room finishes.
TEST(HostileRun, AFinishThatCannotRemoveTheRecordWaitsForRoomAndTheNextRunFinishes) {
  ScratchDirectory directory;
  std::string file = directory.file("full");
  const std::string before = "one\ntwo\r\nthree\n" + std::string(5000, 'z') + "\nlast\r\n\x1a";
  const std::string result = endsnip_model::prepend(endsnip_model::trim(before));
  for (const char* killed_before : {"set_size:1", "reserve_space:1"}) {
    SCOPED_TRACE(std::string("killed before ") + killed_before);
    ::unlink(file.c_str());
    write_file(file, before);
    PausedRun first;
    endsnip_testing::Pause after_record(killed_before);
    after_record.block_length = endsnip_testing::kSweepBlockLength;
    ASSERT_TRUE(first.stop_at(file, after_record));
    first.kill();
    ASSERT_TRUE(endsnip_testing::has_record(file));
    PausedRun finish;
    endsnip_testing::Pause full("write_record:1:full");
    full.block_length = endsnip_testing::kSweepBlockLength;
    ASSERT_FALSE(finish.stop_at(file, full));
    EXPECT_EQ(finish.ended().exit_code, kFailed);
    EXPECT_EQ(finish.ended().output, "Not enough space for file.");
    EXPECT_TRUE(endsnip_testing::has_record(file)) << "the record the next run needs is gone";
    expect_finished(run_plain(file), file, result, "the next run did not finish the rewrite");
  }
}

// Fault: the owner's run was killed, a group member who may write the file (no lease: not the
// owner) ran `endsnip FILE` and was killed in turn: 16 of 25 files mixed with the record gone.
// A finish without the lease keeps the record up to date, and any run after it finishes.
TEST(HostileRun, AFinishWithoutTheLeaseKeepsTheRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  ScratchDirectory directory;
  ASSERT_EQ(::chmod(directory.path().c_str(), 0777), 0);
  std::string binary = copy_program(directory, kBinary, "endsnip");
  std::string paused = copy_program(directory, kPausedBinary, "endsnip_paused");
  std::string file = directory.file("shared");
  const endsnip_testing::SweepFile sweep = endsnip_testing::sweep_files()[1];
  const std::string result = endsnip_model::prepend(endsnip_model::trim(sweep.bytes));
  int finishes = 0;
  for (int owner = 2; owner <= 14; owner += 3) {
    for (int member = 1; member <= 3; ++member) {
      SCOPED_TRACE("the owner killed before write_at:" + std::to_string(owner) + ", the member before write_at:" +
                   std::to_string(member));
      endsnip_testing::write_sweep_file(file, sweep);
      // Anyone may write the file; the owner's run holds the lease.
      ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
      PausedRun first;
      endsnip_testing::Pause at_owner("write_at:" + std::to_string(owner));
      at_owner.block_length = endsnip_testing::kSweepBlockLength;
      at_owner.binary = paused;
      if (!first.stop_at(file, at_owner)) continue;
      first.kill();
      ASSERT_TRUE(endsnip_testing::has_record(file));
      PausedRun second;
      endsnip_testing::Pause at_member("write_at:" + std::to_string(member));
      at_member.block_length = endsnip_testing::kSweepBlockLength;
      at_member.binary = paused;
      at_member.in_child = become_nobody;
      // The member's finish is a plain run; the pausing build runs -p, which finishes first too.
      if (!second.stop_at(file, at_member)) continue;
      second.kill();
      ++finishes;
      RunOptions options;
      options.timeout_seconds = kStepSeconds;
      options.in_child = become_nobody;
      RunResult third = testsupport::run_program(binary, {binary, file}, options);
      EXPECT_EQ(third.exit_code, 0);
      EXPECT_EQ(third.output, "");
      ASSERT_TRUE(read_file(file) == result) << "not the bytes of an uninterrupted run";
      EXPECT_FALSE(endsnip_testing::has_record(file));
    }
  }
  EXPECT_GT(finishes, 0) << "no finish was killed";
}

// Fault: the trim and the prepend took their locks separately, so two runs could interleave.
TEST(HostileRun, TwoRunsAtOnceGiveWhatOneRunAfterTheOtherGives) {
  ScratchDirectory directory;
  std::string file = directory.file("contended");
  for (const std::string& before : {std::string(""), std::string("\n")}) {
    for (int round = 0; round < 250; ++round) {
      SCOPED_TRACE((before.empty() ? "empty file, round " : "lone LF, round ") + std::to_string(round));
      write_file(file, before);
      WatchedProgram first;
      WatchedProgram second;
      ASSERT_TRUE(first.start(kBinary, {kBinary, file, "-p"}));
      ASSERT_TRUE(second.start(kBinary, {kBinary, file, "-p"}));
      for (RunResult result : {first.finish(kStepSeconds), second.finish(kStepSeconds)}) {
        ASSERT_TRUE(result.exit_code == 0 || (result.exit_code == kFailed && result.output == "Could not fine file " + file + "."))
            << result.exit_code << " " << result.output;
      }
      // Either run alone, or one after the other, makes CR LF of both files.
      ASSERT_EQ(read_file(file), "\r\n");
    }
  }
}

struct BetweenCase {
  const char* name;
  std::string before;
  std::string pause;  // a step after the first run measured the trailing run
};

TEST(HostileRun, ARunStartedWhileAnotherMeasuresOrChangesTheFileIsRefused) {
  const BetweenCase cases[] = {
      {"empty file", "", "hold_for_change:1"},
      {"lone LF", "\n", "hold_for_change:1"},
      {"lone LF, with the record of the change", "\n", "set_size:1"},
  };
  ScratchDirectory directory;
  std::string file = directory.file("between");
  for (const BetweenCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.before);
    PausedRun first;
    ASSERT_TRUE(first.stop_at(file, c.pause));
    RunOptions quick;
    quick.timeout_seconds = kStepSeconds;
    RunResult second = testsupport::run_program(kBinary, {kBinary, file, "-p"}, quick);
    EXPECT_EQ(second.exit_code, kFailed);
    EXPECT_EQ(second.output, "Could not fine file " + file + ".");
    RunResult result = first.resume_to_end();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(file), "\r\n");
  }
}

struct PseudoCase {
  std::string name;
  bool prepend;
  int status;
  std::string output;  // %s stands for the name
};

// Fault: -p on a kernel setting file wrote two NUL bytes and then CR LF into it.
TEST(HostileRun, KernelPseudoFilesAreTreatedLikeDevices) {
  const PseudoCase cases[] = {
      {"/proc/self/comm", true, kFailed, "can't find file %s. "},
      {"/proc/self/status", false, 0, ""},
      {"/proc/self/status", true, kFailed, "can't find file %s. "},
      {"/sys/kernel/uevent_seqnum", false, 0, ""},
      {"/sys/kernel/uevent_seqnum", true, kFailed, "can't find file %s. "},
  };
  for (const PseudoCase& c : cases) {
    SCOPED_TRACE(c.name + (c.prepend ? " -p" : ""));
    if (!testsupport::file_exists(c.name)) continue;
    std::vector<std::string> arguments = {kBinary, c.name};
    if (c.prepend) arguments.push_back("-p");
    RunOptions options;
    options.timeout_seconds = kStepSeconds;
    RunResult result = testsupport::run_program(kBinary, arguments, options);
    EXPECT_EQ(result.exit_code, c.status);
    EXPECT_EQ(result.output, with_name(c.output, c.name));
  }
}

// Fault: a failure message to a standard output whose reader had gone ended the run by SIGPIPE.
TEST(HostileRun, AFailureMessageNobodyReadsStillEndsWithStatus255) {
  ScratchDirectory directory;
  RunOptions options;
  options.in_child = [] {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(126);
    ::close(ends[0]);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
  };
  RunResult result = testsupport::run_program(kBinary, {kBinary, directory.file("missing")}, options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, kFailed);
}

struct LimitCase {
  const char* name;
  std::string before;
  rlim_t room;  // bytes beyond the file's size that the limit leaves
};

// Fault: a -p that failed for space had already dropped the file's final 0x1A. A file-size
// limit below the new length changes nothing, and SIGXFSZ never ends the run.
TEST(HostileRun, APrependRefusedForSpaceLeavesEveryByteTheFinalControlZIncluded) {
  ScratchDirectory directory;
  std::string file = directory.file("limited");
  const LimitCase cases[] = {
      {"a final 0x1A, no room", "line one\nline two\nend\x1a", 0},
      // The new content needs 4 bytes more.
      {"one byte of room", "line one\nline two\nend", 1},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.before);
    RunOptions options;
    options.in_child = [&] { limit_file_size(c.before.size() + c.room); };
    RunResult result = testsupport::run_program(kBinary, {kBinary, file, "-p"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, kFailed);
    EXPECT_EQ(result.output, "Not enough space for file.");
    EXPECT_EQ(read_file(file), c.before);
  }
}

struct ClosedStreamsCase {
  const char* name;
  std::vector<int> closed;
};

// Fault: with standard output closed, the run's own descriptor of the file became descriptor 1,
// and the failure message was written over the file's first bytes.
TEST(HostileRun, AFailureWithClosedStandardStreamsWritesNothingIntoTheFile) {
  ScratchDirectory directory;
  std::string file = directory.file("closed streams");
  const std::string before = "line one\nline two\nend\x1a";
  const ClosedStreamsCase cases[] = {
      {"standard output closed", {STDOUT_FILENO}},
      {"standard input and output closed", {STDIN_FILENO, STDOUT_FILENO}},
      {"all three closed", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
  };
  for (const ClosedStreamsCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, before);
    RunOptions options;
    // No room for the growth: "Not enough space for file." while the file is open for update.
    options.in_child = [&] {
      limit_file_size(before.size());
      for (int stream : c.closed) ::close(stream);
    };
    RunResult result = testsupport::run_program(kBinary, {kBinary, file, "-p"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, kFailed);
    EXPECT_EQ(read_file(file), before);
  }
}

// Gives the child a mount namespace of its own without /proc and with an empty /dev, where
// neither /dev/null nor the names of its own descriptors can be opened.
void hide_dev_and_proc() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0 || ::umount2("/proc", MNT_DETACH) != 0) {
    ::_exit(126);
  }
}

// Without /dev/null a closed standard stream still never becomes the file, and without /proc
// the run opens the file by its name again.
TEST(HostileRun, WithoutDevAndProcTheRunStillKeepsTheFileApartAndWorks) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's runtime in the program needs /proc";
#endif
  ScratchDirectory directory;
  std::string file = directory.file("no proc");
  const std::string before = "line one\nline two\nend\x1a";
  write_file(file, before);
  RunOptions failing;
  failing.in_child = [&] {
    hide_dev_and_proc();
    limit_file_size(before.size());
    ::close(STDOUT_FILENO);
  };
  RunResult refused = testsupport::run_program(kBinary, {kBinary, file, "-p"}, failing);
  EXPECT_EQ(refused.signal, 0);
  EXPECT_EQ(refused.exit_code, kFailed);
  EXPECT_EQ(read_file(file), before);

  RunOptions plain;
  plain.in_child = hide_dev_and_proc;
  RunResult done = testsupport::run_program(kBinary, {kBinary, file, "-p"}, plain);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.output, "");
  EXPECT_EQ(read_file(file), endsnip_model::prepend(before));
}

struct FifoCase {
  const char* name;
  bool prepend;
  int status;
  std::string output;  // %s stands for the name
};

// Fault: the run opened the FIFO for reading, which let a writer waiting in its open through;
// the run then closed it at once, and the writer died by SIGPIPE with its record lost.
TEST(HostileRun, AWriterWaitingToOpenAFifoStaysWaitingAndLosesNothing) {
  ScratchDirectory directory;
  std::string fifo = directory.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string message = "<a record for the reader>";
  const FifoCase cases[] = {
      {"trim", false, 0, ""},
      {"trim and prepend", true, kFailed, "can't find file %s. "},
  };
  for (const FifoCase& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t writer = ::fork();
    if (writer == 0) {
      int descriptor = ::open(fifo.c_str(), O_WRONLY);
      bool written = descriptor >= 0 && ::write(descriptor, message.data(), message.size()) ==
                                            static_cast<ssize_t>(message.size());
      ::_exit(written ? 0 : 1);
    }
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(waits_in_open(writer, kStepSeconds));
    std::vector<std::string> arguments = {kBinary, fifo};
    if (c.prepend) arguments.push_back("-p");
    RunOptions options;
    options.timeout_seconds = kStepSeconds;
    RunResult result = testsupport::run_program(kBinary, arguments, options);
    EXPECT_EQ(result.exit_code, c.status);
    EXPECT_EQ(result.output, with_name(c.output, fifo));
    if (!waits_in_open(writer, 0.5)) {
      int status = wait_for(writer);
      ADD_FAILURE() << "the writer was let through and ended with status " << status;
      continue;
    }
    // The reader it waits for: the record arrives whole.
    int reader = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    std::string received(message.size() + 1, '\0');
    ssize_t got = ::read(reader, received.data(), received.size());
    ::close(reader);
    int status = wait_for(writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer ended by signal " << WTERMSIG(status);
    EXPECT_EQ(got, static_cast<ssize_t>(message.size()));
    EXPECT_EQ(received.substr(0, message.size()), message);
  }
}

// A FIFO or a device the run may not read, and a socket, which cannot be opened at all, are
// files that cannot be opened, although their kind is told without opening them.
TEST(HostileRun, AFifoTheRunMayNotReadAndASocketCannotBeOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  ScratchDirectory directory;
  ASSERT_EQ(::chmod(directory.path().c_str(), 0755), 0);
  std::string binary = copy_program(directory, kBinary, "endsnip");
  std::string fifo = directory.file("closed fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0200), 0);
  std::string socket_name = directory.file("socket");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_name.size(), sizeof address.sun_path);
  socket_name.copy(address.sun_path, socket_name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  for (const std::string& name : {fifo, socket_name}) {
    SCOPED_TRACE(name);
    RunOptions options;
    options.in_child = become_nobody;
    options.timeout_seconds = kStepSeconds;
    RunResult result = testsupport::run_program(binary, {binary, name}, options);
    EXPECT_EQ(result.exit_code, kFailed);
    EXPECT_EQ(result.output, "Could not fine file " + name + ".");
  }
  ::close(listener);
}

struct FlockCase {
  const char* name;
  const char* mode;  // flock(1)'s option
  std::string before;
  bool prepend;
  int status;
  std::string output;  // %s stands for the name
};

// Fault: a process holding flock(2) on the file, as a shell script guards it with flock(1),
// did not stop the rewrite.
TEST(HostileRun, AFileHeldWithFlockIsRefusedWithEveryByteKept) {
  std::string flock_program = testsupport::find_program("flock");
  if (flock_program.empty()) GTEST_SKIP() << "flock(1) is not installed";
  std::string shell = testsupport::find_program("sh");
  ScratchDirectory directory;
  std::string file = directory.file("guarded");
  const FlockCase cases[] = {
      {"exclusive, trim", "-x", "text\r\n", false, kFailed, "Could not fine file %s."},
      {"exclusive, prepend", "-x", "text\nend\x1a", true, kFailed, "Could not fine file %s."},
      {"shared, trim that cuts", "-s", "text\r\n", false, kFailed, "bad file handle."},
      {"shared, prepend", "-s", "text\nend\x1a", true, kFailed, "can't find file %s. "},
      {"shared, nothing to cut", "-s", "text", false, 0, ""},
  };
  for (const FlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.before);
    // The shell takes the lock on descriptor 3 with flock(1) and then becomes sleep, which
    // holds it until the test ends it.
    std::string script = "exec 3<\"$1\" && " + flock_program + " " + c.mode + " 3 && exec sleep 600";
    int holder = testsupport::start_background(shell, {shell, "-c", script, "sh", file});
    ASSERT_GT(holder, 0);
    int probe = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(probe, 0);
    // The holder has its lock once an exclusive one is refused as held; only then does the run start.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStepSeconds);
    bool held = false;
    while (!held && std::chrono::steady_clock::now() < deadline) {
      if (::flock(probe, LOCK_EX | LOCK_NB) == 0) {
        ::flock(probe, LOCK_UN);
        ::usleep(1000);
      } else {
        held = errno == EWOULDBLOCK;
      }
    }
    ::close(probe);
    ASSERT_TRUE(held) << "the holder did not take its lock";
    std::vector<std::string> arguments = {kBinary, file};
    if (c.prepend) arguments.push_back("-p");
    RunOptions options;
    options.timeout_seconds = kStepSeconds;
    RunResult result = testsupport::run_program(kBinary, arguments, options);
    testsupport::stop_background(holder, SIGKILL);
    EXPECT_EQ(result.exit_code, c.status);
    EXPECT_EQ(result.output, with_name(c.output, file));
    EXPECT_EQ(read_file(file), c.before);
  }
}

// The program that starts the run may lend it an exclusive flock through an inherited
// descriptor, as `flock -x FILE endsnip FILE` does: the run goes on under that lock. A shared
// lock lent that way may have other holders, so it is refused.
TEST(HostileRun, AnExclusiveFlockLentByTheStarterIsTheRunsOwn) {
  std::string flock_program = testsupport::find_program("flock");
  if (flock_program.empty()) GTEST_SKIP() << "flock(1) is not installed";
  ScratchDirectory directory;
  std::string file = directory.file("guarded");
  const FlockCase cases[] = {
      {"exclusive, trim", "-x", "text\r\n", false, 0, ""},
      {"exclusive, prepend", "-x", "text\nend\x1a", true, 0, ""},
      {"shared, prepend", "-s", "text\nend\x1a", true, kFailed, "can't find file %s. "},
  };
  const std::string after[] = {"text", "\r\ntext\r\nend", "text\nend\x1a"};
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const FlockCase& c = cases[row];
    SCOPED_TRACE(c.name);
    write_file(file, c.before);
    std::vector<std::string> arguments = {flock_program, c.mode, file, kBinary, file};
    if (c.prepend) arguments.push_back("-p");
    RunOptions options;
    options.timeout_seconds = kStepSeconds;
    RunResult result = testsupport::run_program(flock_program, arguments, options);
    EXPECT_EQ(result.exit_code, c.status);
    EXPECT_EQ(result.output, with_name(c.output, file));
    EXPECT_EQ(read_file(file), after[row]);
  }
}

// A process of the test's own that holds a memfd with `bytes` and `seals`, open only for
// reading, until the object goes; `path` reaches it through /proc.
class SealedMemfd {
 public:
  SealedMemfd(const std::string& bytes, int seals) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int memfd = ::memfd_create("sealed", MFD_ALLOW_SEALING);
      bool made = memfd >= 0 && ::write(memfd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  ::fcntl(memfd, F_ADD_SEALS, seals) == 0;
      // Kept open for reading only: a writer elsewhere would make the run refuse at its open.
      std::string own = "/proc/self/fd/" + std::to_string(memfd);
      int reader = made ? ::open(own.c_str(), O_RDONLY) : -1;
      if (memfd >= 0) ::close(memfd);
      ::write(ready[1], &reader, sizeof reader);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    int reader = -1;
    if (pid_ > 0 && ::read(ready[0], &reader, sizeof reader) == sizeof reader && reader >= 0) {
      path_ = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(reader);
    }
    ::close(ready[0]);
  }
  ~SealedMemfd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_for(pid_);
  }
  const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

struct SealCase {
  const char* name;
  int seals;
  std::string before;
  bool prepend;
  std::string output;  // %s stands for the name
};

// Fault: -p on a memfd sealed against writes grew it by three bytes, then ended in "Write error.".
TEST(HostileRun, ASealedMemfdIsRefusedBeforeAnyChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "another process's descriptors need root";
  const SealCase cases[] = {
      {"sealed against writes, prepend", F_SEAL_WRITE, "text\nend\x1a", true, "can't find file %s. "},
      {"sealed against writes, trim", F_SEAL_WRITE, "text\r\n", false, "bad file handle."},
      {"sealed against future writes, prepend", F_SEAL_FUTURE_WRITE, "text\nend\x1a", true, "can't find file %s. "},
      {"sealed against growth, prepend", F_SEAL_GROW, "text\nend\x1a", true, "can't find file %s. "},
      {"sealed against shrinking, trim", F_SEAL_SHRINK, "text\r\n", false, "bad file handle."},
      {"sealed against shrinking, trim and prepend", F_SEAL_SHRINK, "text\r\n", true, "bad file handle."},
  };
  for (const SealCase& c : cases) {
    SCOPED_TRACE(c.name);
    SealedMemfd memfd(c.before, c.seals | F_SEAL_SEAL);
    ASSERT_FALSE(memfd.path().empty());
    std::vector<std::string> arguments = {kBinary, memfd.path()};
    if (c.prepend) arguments.push_back("-p");
    RunOptions options;
    options.timeout_seconds = kStepSeconds;
    RunResult result = testsupport::run_program(kBinary, arguments, options);
    EXPECT_EQ(result.exit_code, kFailed);
    EXPECT_EQ(result.output, with_name(c.output, memfd.path()));
    EXPECT_EQ(read_file(memfd.path()), c.before);
  }
  // Sealed only against further seals, the memfd is an ordinary file.
  SealedMemfd open_memfd("text\n", F_SEAL_SEAL);
  ASSERT_FALSE(open_memfd.path().empty());
  RunResult result = testsupport::run_program(kBinary, {kBinary, open_memfd.path(), "-p"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(open_memfd.path()), "\r\ntext");
}

// A stack limit below the trim's scan block.
constexpr rlim_t kSmallStack = 64 * 1024;

// Fault: the trim's 64 KiB scan buffer lived on the stack, and with `ulimit -s 64` the run died
// by SIGSEGV.
TEST(HostileRun, ASmallStackLimitIsEnough) {
  ScratchDirectory directory;
  std::string file = directory.file("small stack");
  const std::string before = "text" + std::string(70000, '\n');
  RunOptions options;
  options.in_child = [] {
    struct rlimit bound = {kSmallStack, kSmallStack};
    if (::setrlimit(RLIMIT_STACK, &bound) != 0) ::_exit(126);
  };
  for (bool prepend : {false, true}) {
    SCOPED_TRACE(prepend ? "trim and prepend" : "trim");
    write_file(file, before);
    std::vector<std::string> arguments = {kBinary, file};
    if (prepend) arguments.push_back("-p");
    RunResult result = testsupport::run_program(kBinary, arguments, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(read_file(file) == (prepend ? "\r\ntext" : "text")) << "the file is not as it should be";
  }
}

}  // namespace
