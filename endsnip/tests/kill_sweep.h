// SIGKILL at chosen moments of `endsnip FILE -p`, then more runs: the kill points are steps of
// the run itself, hit exactly through the pausing test build (ENDSNIP_PAUSE_BEFORE), with a
// small rewrite step (ENDSNIP_BLOCK_LENGTH) so that a small file takes many steps. After each
// kill the next run, and after a kill of that one a third, must leave exactly what one run
// without a kill leaves, with status 0 and no record.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "model.h"
#include "paused_run.h"
#include "process.h"

namespace endsnip_testing {

// The rewrite's step in the sweeps: a file of a few kilobytes takes a dozen steps.
inline constexpr int kSweepBlockLength = 1024;

struct SweepFile {
  const char* name;
  std::string bytes;
  std::size_t hole_at = 0;      // a hole of `hole_length` bytes is left at this offset
  std::size_t hole_length = 0;
};

// Text whose head has long lines and whose rest has short ones, so that the rewrite overwrites
// its own bytes near the start and lands clear of them further on; it ends in a run to trim.
inline std::string sweep_bare_text() {
  std::string text;
  while (text.size() < 3000) text.append(59, 'h').push_back('\n');
  while (text.size() < 12000) text += "ab\n";
  return text + "end\n\r\n";
}

inline std::string sweep_crlf_text() {
  std::string text;
  while (text.size() < 12000) text.append(30, 'c').append("\r\n");
  return text + "end\r\n";
}

inline std::vector<SweepFile> sweep_files() {
  std::string sparse_tail;
  while (sparse_tail.size() < 2000) sparse_tail += "after the hole\n";
  return {
      {"bare LF", sweep_bare_text()},
      {"CR LF", sweep_crlf_text()},
      {"final 0x1A", "one\ntwo\r\nthree\n" + std::string(5000, 'z') + "\nlast\r\n\x1a"},
      {"sparse", "before the hole\n" + std::string(6000 - 16, '\0') + sparse_tail + "\n", 16, 6000 - 16},
  };
}

// Writes the file, leaving its hole unwritten.
inline void write_sweep_file(const std::string& path, const SweepFile& file) {
  int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(descriptor, 0);
  const std::string& bytes = file.bytes;
  std::size_t hole_end = file.hole_at + file.hole_length;
  ASSERT_EQ(::pwrite(descriptor, bytes.data(), file.hole_at, 0), static_cast<ssize_t>(file.hole_at));
  ASSERT_EQ(::pwrite(descriptor, bytes.data() + hole_end, bytes.size() - hole_end, static_cast<off_t>(hole_end)),
            static_cast<ssize_t>(bytes.size() - hole_end));
  ASSERT_EQ(::close(descriptor), 0);
}

inline bool has_record(const std::string& path) {
  return ::getxattr(path.c_str(), "user.endsnip.rewrite", nullptr, 0) >= 0;
}

// The pausing build with -p, its small step, and the pause.
inline bool run_until(const std::string& paused, const std::string& path, const std::string& before, PausedRun& run) {
  Pause pause{before};
  pause.block_length = kSweepBlockLength;
  pause.binary = paused;
  return run.stop_at(path, pause);
}

// The run after a kill: -p where the file is still untouched (a plain trim would only trim
// it), otherwise -p or a plain trim by turns, as any run finishes the rewrite.
inline testsupport::RunResult run_after_kill(const std::string& binary, const std::string& path,
                                             const std::string& before, bool trim_only) {
  bool untouched = !has_record(path) && testsupport::read_file(path) == before;
  std::vector<std::string> arguments = {binary, path};
  if (untouched || !trim_only) arguments.push_back("-p");
  testsupport::RunOptions options;
  options.timeout_seconds = kPausedStepSeconds;
  return testsupport::run_program(binary, arguments, options);
}

// A plain run on `path`, as a user finishes a killed rewrite.
inline testsupport::RunResult run_plain(const std::string& binary, const std::string& path) {
  testsupport::RunOptions options;
  options.timeout_seconds = kPausedStepSeconds;
  return testsupport::run_program(binary, {binary, path}, options);
}

// The kill points: every call of the kinds that begin a phase, and every `stride`-th write.
struct KillPoint {
  const char* call;
  int stride;
  const char* suffix;  // ":torn" stops halfway through the write
};
inline const KillPoint kKillPoints[] = {
    {"read_at", 2, ""},       {"set_size", 1, ""},      {"write_record", 1, ""}, {"remove_record", 1, ""},
    {"write_at", 1, ""},      {"write_at", 3, ":torn"},
};

// Kills -p on `path` at every kill point in turn and checks what the next runs make of it;
// every fifth kill, the next run is killed too and a third finishes.
inline void sweep_kills(const std::string& binary, const std::string& paused, const std::string& path,
                        const SweepFile& file) {
  const std::string& before = file.bytes;
  const std::string expected = endsnip_model::prepend(endsnip_model::trim(before));
  int kills = 0;
  for (const KillPoint& point : kKillPoints) {
    for (int ordinal = 1;; ordinal += point.stride) {
      std::string pause = std::string(point.call) + ":" + std::to_string(ordinal) + point.suffix;
      SCOPED_TRACE(std::string(file.name) + ", killed before " + pause);
      write_sweep_file(path, file);
      PausedRun run;
      if (!run_until(paused, path, pause, run)) {
        // Past the last such call: the run went through, as a run without a kill.
        EXPECT_EQ(run.ended().exit_code, 0);
        EXPECT_TRUE(testsupport::read_file(path) == expected);
        break;
      }
      run.kill();
      ++kills;
      testsupport::RunResult next;
      bool finished = false;
      if (kills % 5 == 0) {
        SCOPED_TRACE("the next run killed as well");
        PausedRun second;
        // A second run that has no second write to stop before finishes the rewrite itself.
        finished = !run_until(paused, path, "write_at:2", second);
        if (finished) {
          next = second.ended();
        } else {
          second.kill();
        }
      }
      if (!finished) next = run_after_kill(binary, path, before, kills % 2 == 0);
      EXPECT_EQ(next.signal, 0);
      EXPECT_EQ(next.exit_code, 0);
      EXPECT_EQ(next.output, "");
      ASSERT_TRUE(testsupport::read_file(path) == expected) << "not the bytes of an uninterrupted run: " << testsupport::read_file(path).size() << " bytes for " << expected.size() << ", kill " << kills;
      EXPECT_FALSE(has_record(path)) << "the record is left";
    }
  }
  EXPECT_GT(kills, 20) << "too few kill points: the pauses are not reached";
}

}  // namespace endsnip_testing
