// The prepend on nearly full file systems of their own (loop images and memory file systems,
// as root): copy-on-write (btrfs), shared blocks (an XFS reflink copy), XFS's reservations,
// ext4, ext2, which cannot allocate ahead, so the run writes the new tail itself, sparse files,
// and overlayfs, which hides the file system below it. Skipped where a file system cannot be
// made or mounted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "kill_sweep.h"
#include "loop_mount.h"
#include "model.h"
#include "process.h"
#include "run_limits.h"
#include "texts.h"

namespace {

using endsnip_testing::bare_text;
using endsnip_testing::bare_text_prepended;
using testsupport::LoopMount;
using testsupport::read_file;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::ScratchDirectory;
using testsupport::write_file;

const std::string kBinary = ENDSNIP_PATH;
const std::string kPausedBinary = ENDSNIP_PAUSED_PATH;
constexpr int kFailed = 255;

// Image sizes: the smallest each mkfs accepts with room for a 20 MB file and its copy.
constexpr int kBtrfsMegabytes = 128;
constexpr int kXfsMegabytes = 300;
constexpr int kExtMegabytes = 64;

// 20 MB of text whose -p grows it by a third of a megabyte.
constexpr std::size_t kLines = 20000000 / 60;

constexpr std::size_t kMegabyte = 1 << 20;

// mount and umount finish in seconds; a loaded machine gets plenty more.
constexpr double kToolSeconds = 120;

// A memory file system's size: room for a 20 MB file and what fills the rest.
const std::string kTmpfsSize = "size=48m";

RunResult run_prepend(const std::string& file, const RunOptions& options = {}) {
  return testsupport::run_program(kBinary, {kBinary, file, "-p"}, options);
}

long long free_bytes(const std::string& directory) {
  struct statvfs status {};
  if (::statvfs(directory.c_str(), &status) != 0) return -1;
  return static_cast<long long>(status.f_bavail) * static_cast<long long>(status.f_frsize);
}

// Fills the file system of `directory` until `leave` bytes are free, with a file named `name`.
void fill_leaving(const std::string& directory, const std::string& name, long long leave) {
  ::sync();
  long long fill = free_bytes(directory) - leave;
  ASSERT_GT(fill, 0);
  std::string path = directory + "/" + name;
  int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(descriptor, 0);
  if (::fallocate(descriptor, 0, 0, fill) != 0) {
    // ext2 allocates only what is written, and its block maps take room too: fill it up, in
    // ever smaller pieces (a large write is refused while a few small ones still fit), then
    // give back what is to be left.
    ASSERT_EQ(errno, EOPNOTSUPP);
    std::vector<char> zeros(kMegabyte);
    long long written = 0;
    for (std::size_t piece : {kMegabyte, kMegabyte / 16, kMegabyte / 256, kMegabyte / 2048}) {
      while (::pwrite(descriptor, zeros.data(), piece, written) == static_cast<ssize_t>(piece)) {
        written += static_cast<long long>(piece);
      }
      ASSERT_EQ(::ftruncate(descriptor, written), 0);
    }
    ASSERT_EQ(::ftruncate(descriptor, std::max<long long>(0, written - leave)), 0);
  }
  ASSERT_EQ(::fsync(descriptor), 0);
  ::close(descriptor);
  ::sync();
}

void fill_leaving(const LoopMount& mount, const std::string& name, long long leave) {
  fill_leaving(mount.path(), name, leave);
}

void remove_file(const std::string& directory, const std::string& name) {
  ::unlink((directory + "/" + name).c_str());
  ::sync();
}

void remove_file(const LoopMount& mount, const std::string& name) { remove_file(mount.path(), name); }

// A file system without an image (tmpfs, overlayfs) mounted on a directory of the test's own,
// unmounted when the object goes.
class PlainMount {
 public:
  PlainMount() = default;
  PlainMount(const PlainMount&) = delete;
  PlainMount& operator=(const PlainMount&) = delete;
  ~PlainMount() {
    if (!mounted_) return;
    RunOptions options;
    options.timeout_seconds = kToolSeconds;
    testsupport::run_program(testsupport::find_program("umount"), {"umount", path_}, options);
  }

  // Empty when mounted, otherwise the reason it cannot be, for a skip. `source` is what is
  // mounted (an image, with the option "loop"); empty for a file system without one.
  std::string mount(const std::string& type, const std::string& options, const std::string& path,
                    const std::string& source = "") {
    if (::geteuid() != 0) return "mounting needs root";
    std::string program = testsupport::find_program("mount");
    if (program.empty()) return "mount is not installed";
    ::mkdir(path.c_str(), 0755);
    RunOptions run_options;
    run_options.timeout_seconds = kToolSeconds;
    RunResult result = testsupport::run_program(program, {"mount", "-t", type, "-o", options, source.empty() ? type : source, path}, run_options);
    if (result.exit_code != 0) return "cannot mount " + type + ": " + result.error;
    mounted_ = true;
    path_ = path;
    return "";
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

#define PLAIN_MOUNT_OR_SKIP(mounted, ...)                    \
  do {                                                        \
    std::string reason = (mounted).mount(__VA_ARGS__);        \
    if (!reason.empty()) GTEST_SKIP() << reason;              \
  } while (false)

// Writes a file that is mostly one hole: `head` at its start and `tail` `hole` bytes after.
void write_sparse_file(const std::string& path, const std::string& head, std::int64_t hole, const std::string& tail) {
  int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::pwrite(descriptor, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  auto tail_at = static_cast<off_t>(head.size() + hole);
  ASSERT_EQ(::pwrite(descriptor, tail.data(), tail.size(), tail_at), static_cast<ssize_t>(tail.size()));
  ASSERT_EQ(::fsync(descriptor), 0);
  ::close(descriptor);
}

// With `leave` bytes free in `place` the -p refuses with every byte kept; once the filler is
// gone it gives `after`.
void expect_refused_until_room(const std::string& place, const std::string& file, long long leave,
                               const std::string& before, const std::string& after) {
  fill_leaving(place, "filler", leave);
  RunResult refused = run_prepend(file);
  EXPECT_EQ(refused.exit_code, kFailed);
  EXPECT_EQ(refused.output, "Not enough space for file.");
  EXPECT_TRUE(read_file(file) == before) << "the file changed";

  remove_file(place, "filler");
  RunResult done = run_prepend(file);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.output, "");
  EXPECT_TRUE(read_file(file) == after) << "the file is not as it should be";
}

// A file system of the test's own in a scratch directory: made with `mkfs` on an image, or
// tmpfs where `mkfs` is empty; gone with the object.
class ScratchFileSystem {
 public:
  // Empty when mounted, otherwise the reason it cannot be.
  std::string mount(const std::vector<std::string>& mkfs, int megabytes) {
    std::string reason = mkfs.empty() ? memory_.mount("tmpfs", kTmpfsSize, directory_.file("memory"))
                                      : image_.mount(directory_.path(), mkfs, megabytes, "");
    place_ = mkfs.empty() ? memory_.path() : image_.path();
    return reason;
  }
  const std::string& place() const { return place_; }
  const ScratchDirectory& directory() const { return directory_; }

  // For a row of a table of file systems: true when mounted, otherwise false after saying why.
  bool mount_or_say(const char* name, const std::vector<std::string>& mkfs, int megabytes) {
    std::string reason = mount(mkfs, megabytes);
    if (!reason.empty()) std::cout << "skipped " << name << ": " << reason << "\n";
    return reason.empty();
  }

 private:
  ScratchDirectory directory_;
  LoopMount image_;
  PlainMount memory_;
  std::string place_;
};

// Makes `copy` share every block with `original` (a reflink copy).
bool clone_file(const std::string& original, const std::string& copy) {
  int from = ::open(original.c_str(), O_RDONLY);
  int to = ::open(copy.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  bool cloned = from >= 0 && to >= 0 && ::ioctl(to, FICLONE, from) == 0;
  if (from >= 0) ::close(from);
  if (to >= 0) ::close(to);
  return cloned;
}

#define MOUNT_OR_SKIP(mounted, directory, mkfs, megabytes, options)                  \
  do {                                                                              \
    std::string reason = (mounted).mount((directory).path(), mkfs, megabytes, options); \
    if (!reason.empty()) GTEST_SKIP() << reason;                                    \
  } while (false)

// Fault: on a nearly full btrfs, a -p whose growth fitted but whose rewrite needed new space
// ended in "Write error." with the file half rewritten.
TEST(FileSystems, OnBtrfsTheRewriteNeedsRoomForAWholeCopyOrChangesNothing) {
  ScratchDirectory directory;
  LoopMount mount;
  MOUNT_OR_SKIP(mount, directory, (std::vector<std::string>{"mkfs.btrfs", "-q", "-f"}), kBtrfsMegabytes, "");
  std::string file = mount.path() + "/text";
  const std::string before = bare_text(kLines);
  write_file(file, before);
  // Room for the growth several times over, not for a copy.
  expect_refused_until_room(mount.path(), file, 5 * static_cast<long long>(kMegabyte), before, bare_text_prepended(kLines));
}

TEST(FileSystems, OnXfsAReflinkCopyIsMadeTheFilesOwnFirstOrNothingChanges) {
  ScratchDirectory directory;
  LoopMount mount;
  MOUNT_OR_SKIP(mount, directory, (std::vector<std::string>{"mkfs.xfs", "-q", "-f", "-m", "reflink=1"}), kXfsMegabytes, "");
  std::string file = mount.path() + "/text";
  std::string copy = mount.path() + "/copy";
  const std::string before = bare_text(kLines);
  write_file(file, before);
  ::sync();
  if (!clone_file(file, copy)) GTEST_SKIP() << "this XFS makes no reflink copies";
  expect_refused_until_room(mount.path(), file, 5 * static_cast<long long>(kMegabyte), before, bare_text_prepended(kLines));
  EXPECT_TRUE(read_file(copy) == before) << "the copy changed with the file";
}

// Fault: on XFS a file growing by 3 bytes with 2 MB free was refused, the reservation asking
// for the whole file from offset 0.
TEST(FileSystems, OnXfsOnlyTheNewTailIsReserved) {
  ScratchDirectory directory;
  LoopMount mount;
  MOUNT_OR_SKIP(mount, directory, (std::vector<std::string>{"mkfs.xfs", "-q", "-f"}), kXfsMegabytes, "");
  std::string file = mount.path() + "/text";
  // One bare LF: the file grows by 3 bytes.
  const std::string before = std::string(20000000, 'x') + "\nend";
  write_file(file, before);
  fill_leaving(mount, "filler", 2 * static_cast<long long>(kMegabyte));
  RunResult result = run_prepend(file);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(read_file(file) == "\r\n" + std::string(20000000, 'x') + "\r\nend");
}

TEST(FileSystems, OnExt4TheGrowthIsAllThatNeedsRoom) {
  ScratchDirectory directory;
  LoopMount mount;
  MOUNT_OR_SKIP(mount, directory, (std::vector<std::string>{"mkfs.ext4", "-q", "-F", "-m", "0"}), kExtMegabytes, "");
  std::string file = mount.path() + "/text";
  const std::string before = bare_text(kLines);
  write_file(file, before);
  fill_leaving(mount, "filler", 100 * 1024);
  RunResult refused = run_prepend(file);
  EXPECT_EQ(refused.exit_code, kFailed);
  EXPECT_EQ(refused.output, "Not enough space for file.");
  EXPECT_TRUE(read_file(file) == before) << "the file changed";

  remove_file(mount, "filler");
  fill_leaving(mount, "filler", 1 * static_cast<long long>(kMegabyte));
  RunResult done = run_prepend(file);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_TRUE(read_file(file) == bare_text_prepended(kLines));
}

struct FillCase {
  const char* name;
  long long leave;   // free bytes left by the filler; 0: no filler
  rlim_t size_limit;  // 0: none
  bool succeeds;
};

// The zero-fill path on a file system that cannot allocate ahead, and its write errors.
TEST(FileSystems, OnExt2TheNewTailIsWrittenAndAFailedWriteChangesNothing) {
  ScratchDirectory directory;
  LoopMount mount;
  MOUNT_OR_SKIP(mount, directory, (std::vector<std::string>{"mkfs.ext2", "-q", "-F", "-m", "0"}), kExtMegabytes, "");
  constexpr std::size_t kSmallLines = 5000000 / 60;
  const std::string before = bare_text(kSmallLines);
  const FillCase cases[] = {
      {"room enough", 0, 0, true},
      {"disk full", 40 * 1024, 0, false},
      {"file-size limit", 0, before.size() + 1000, false},
  };
  std::string file = mount.path() + "/text";
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, before);
    if (c.leave > 0) fill_leaving(mount, "filler", c.leave);
    RunOptions options;
    options.in_child = [&] {
      if (c.size_limit != 0) endsnip_testing::limit_file_size(c.size_limit);
    };
    RunResult result = run_prepend(file, options);
    if (c.succeeds) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_TRUE(read_file(file) == bare_text_prepended(kSmallLines));
    } else {
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.exit_code, kFailed);
      EXPECT_EQ(result.output, "Not enough space for file.");
      EXPECT_TRUE(read_file(file) == before) << "the file changed";
    }
    remove_file(mount, "filler");
  }
}

struct SparseCase {
  const char* name;
  std::vector<std::string> mkfs;  // empty: tmpfs
  int megabytes;
};

// Fault: on a nearly full ext4, XFS, tmpfs or ext2 only the new tail of a sparse file was
// reserved; the rewrite filled the holes, ran out of room and ended "Write error." with the
// file mixed.
TEST(FileSystems, TheHolesOfASparseFileAreReservedOrNothingChanges) {
  const SparseCase cases[] = {
      {"ext4", {"mkfs.ext4", "-q", "-F", "-m", "0"}, kExtMegabytes},
      {"xfs", {"mkfs.xfs", "-q", "-f"}, kXfsMegabytes},
      {"tmpfs", {}, 0},
      // No allocation ahead: the free space must hold the holes and their block maps.
      {"ext2", {"mkfs.ext2", "-q", "-F", "-m", "0"}, kExtMegabytes},
  };
  // 20 MB of hole between two short texts: the growth is a few bytes, the holes are not.
  constexpr std::int64_t kHole = 20 << 20;
  const std::string head = "head line\nsecond line\n";
  const std::string tail = "tail line\nend";
  for (const SparseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFileSystem scratch;
    if (!scratch.mount_or_say(c.name, c.mkfs, c.megabytes)) continue;
    const std::string& place = scratch.place();
    std::string file = place + "/sparse";
    write_sparse_file(file, head, kHole, tail);
    const std::string before = read_file(file);
    expect_refused_until_room(place, file, 4 * static_cast<long long>(kMegabyte), before, endsnip_model::prepend(before));
  }
}

struct OverlayCase {
  const char* name;
  std::vector<std::string> mkfs;  // of the file system below; empty: tmpfs
  int megabytes;
};

// Fault: through overlayfs the run saw the type "overlay", not the btrfs below, took it for a
// file system that overwrites in place, and failed mid-rewrite with the file mixed.
TEST(FileSystems, BehindOverlayfsTheRewriteNeedsRoomForAWholeCopyOrChangesNothing) {
  const OverlayCase cases[] = {
      {"overlay over btrfs", {"mkfs.btrfs", "-q", "-f"}, kBtrfsMegabytes},
      {"overlay over tmpfs", {}, 0},
  };
  for (const OverlayCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFileSystem scratch;
    if (!scratch.mount_or_say(c.name, c.mkfs, c.megabytes)) continue;
    const std::string& below = scratch.place();
    const ScratchDirectory& directory = scratch.directory();
    for (const char* part : {"/lower", "/upper", "/work"}) ASSERT_EQ(::mkdir((below + part).c_str(), 0755), 0);
    PlainMount overlay;
    std::string reason = overlay.mount("overlay", "lowerdir=" + below + "/lower,upperdir=" + below + "/upper,workdir=" + below + "/work",
                           directory.file("merged"));
    if (!reason.empty()) {
      std::cout << "skipped " << c.name << ": " << reason << "\n";
      continue;
    }
    std::string file = overlay.path() + "/text";
    const std::string before = bare_text(kLines);
    write_file(file, before);
    // Room for the growth several times over, not for a copy.
    expect_refused_until_room(below, file, 5 * static_cast<long long>(kMegabyte), before, bare_text_prepended(kLines));
  }
}

}  // namespace

namespace {

void sweep_every_file(const std::string& directory) {
  for (const endsnip_testing::SweepFile& file : endsnip_testing::sweep_files()) {
    endsnip_testing::sweep_kills(kBinary, kPausedBinary, directory + "/swept", file);
  }
}

// The sweeps on a file system made with `mkfs` on an image, or on tmpfs where it is empty.
void sweep_on(const std::vector<std::string>& mkfs, int megabytes) {
  ScratchFileSystem scratch;
  std::string reason = scratch.mount(mkfs, megabytes);
  if (!reason.empty()) GTEST_SKIP() << reason;
  sweep_every_file(scratch.place());
}

}  // namespace

// The moonshot: a -p killed at any step is finished by the next run, on every file system.
TEST(FileSystems, OnTmpfsAKilledRewriteIsFinishedByTheNextRun) { sweep_on({}, 0); }

TEST(FileSystems, OnExt4AKilledRewriteIsFinishedByTheNextRun) {
  sweep_on({"mkfs.ext4", "-q", "-F"}, kExtMegabytes);
}

TEST(FileSystems, OnXfsAKilledRewriteIsFinishedByTheNextRun) { sweep_on({"mkfs.xfs", "-q", "-f"}, kXfsMegabytes); }

TEST(FileSystems, OnBtrfsAKilledRewriteIsFinishedByTheNextRun) {
  sweep_on({"mkfs.btrfs", "-q", "-f"}, kBtrfsMegabytes);
}

namespace {

// Keeps the file open for reading, so that the run can hold no lease on it.
class Reader {
 public:
  explicit Reader(const std::string& path) : descriptor_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Reader() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  bool open() const { return descriptor_ >= 0; }

 private:
  int descriptor_;
};

// Runs `-p` on `file` (holding `before`, kept open by a reader so that no lease can be had)
// in the paused build, stopped at `pause`; meanwhile writes `bytes` at `offset` as another
// process would. Gives the run's result and the content the writer left.
void write_while_paused(const std::string& file, const std::string& before, const char* pause, off_t offset,
                        const std::string& bytes, RunResult* result, std::string* written) {
  write_file(file, before);
  Reader reader(file);
  ASSERT_TRUE(reader.open());
  endsnip_testing::PausedRun run;
  endsnip_testing::Pause settings{pause};
  // Blocks of 64 KiB, so that a small file has several.
  settings.block_length = 65536;
  ASSERT_TRUE(run.stop_at(file, settings));
  int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::pwrite(writer, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(writer);
  *written = before;
  written->replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
  *result = run.resume_to_end();
}

}  // namespace

// Fault: with whole-second times and no lease, a same-size write during the measure was not
// seen, and the run ended "Write error." with the file mixed.
TEST(FileSystems, OnExt4WithWholeSecondTimesAWriteDuringTheMeasureIsSeenBeforeTheFirstChange) {
  ScratchDirectory directory;
  LoopMount mount;
  MOUNT_OR_SKIP(mount, directory, (std::vector<std::string>{"mkfs.ext4", "-q", "-F", "-I", "128"}), kExtMegabytes, "");
  std::string file = mount.path() + "/text";
  const std::string before = bare_text(20000) + "\n\n";
  struct WriteCase {
    const char* name;
    off_t offset;        // in the first block of the measure, read before the write
    std::string bytes;   // as many bytes as they replace
  };
  // Lines are 60 bytes: offset 59 is an LF, offsets 60 to 118 are x.
  const WriteCase cases[] = {
      {"an LF overwritten", 59, "x"},
      {"an LF written over text", 100, "\n"},
      {"text changed, the LFs kept", 200, "OVERWRITTEN"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result;
    std::string written;
    // The write lands in a block the measure has read already.
    ASSERT_NO_FATAL_FAILURE(write_while_paused(file, before, "read_at:4", c.offset, c.bytes, &result, &written));
    // Refused as a file another process changed meanwhile; the trim stands.
    EXPECT_EQ(result.exit_code, kFailed);
    EXPECT_EQ(result.output, "can't find file " + file + ". ");
    EXPECT_TRUE(read_file(file) == endsnip_model::trim(written)) << "the file is not as the writer left it, trimmed";
  }
}

// With whole-second times, a block another process changed during the rewrite is seen when the
// rewrite reads it again: taken as it is now where it holds as many bare LFs as before, so that
// the file ends whole; otherwise the run stops with "Write error." and leaves no record.
TEST(FileSystems, OnExt4WithWholeSecondTimesAWriteDuringTheRewriteIsSeenWhereItIsRead) {
  ScratchDirectory directory;
  LoopMount mount;
  MOUNT_OR_SKIP(mount, directory, (std::vector<std::string>{"mkfs.ext4", "-q", "-F", "-I", "128"}), kExtMegabytes, "");
  std::string file = mount.path() + "/text";
  const std::string before = bare_text(20000) + "\n\n";
  struct WriteCase {
    const char* name;
    off_t offset;  // in the first block, which the rewrite reads last
    std::string bytes;
    bool whole;
  };
  const WriteCase cases[] = {
      {"text changed, the LFs kept", 200, "OVERWRITTEN", true},
      {"an LF overwritten", 59, "x", false},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result;
    std::string written;
    // At the first write of the rewrite: the measure and its second reading are done.
    ASSERT_NO_FATAL_FAILURE(write_while_paused(file, before, "write_at:1", c.offset, c.bytes, &result, &written));
    if (c.whole) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.output, "");
      EXPECT_TRUE(read_file(file) == endsnip_model::prepend(endsnip_model::trim(written)));
    } else {
      EXPECT_EQ(result.exit_code, kFailed);
      EXPECT_EQ(result.output, "Write error.");
    }
    EXPECT_FALSE(endsnip_testing::has_record(file));
  }
}

// ext2 allocates nothing ahead: the run writes the new tail and the slots itself, and a kill
// there is finished too.
TEST(FileSystems, OnExt2AKilledRewriteIsFinishedByTheNextRun) {
  sweep_on({"mkfs.ext2", "-q", "-F"}, kExtMegabytes);
}

namespace {

const std::vector<std::string> kExt4 = {"mkfs.ext4", "-q", "-F"};

ino_t inode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_ino;
}

// The record on `file`, as `getfattr --dump` would save it.
std::string record_of(const std::string& file) {
  std::string bytes(4096, '\0');
  ssize_t length = ::getxattr(file.c_str(), "user.endsnip.rewrite", bytes.data(), bytes.size());
  EXPECT_GT(length, 0);
  bytes.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return bytes;
}

// Kills -p on `file`, written anew as `sweep`, before `pause`, with its record on the file.
void kill_before(const std::string& file, const endsnip_testing::SweepFile& sweep, const std::string& pause) {
  endsnip_testing::write_sweep_file(file, sweep);
  endsnip_testing::PausedRun run;
  ASSERT_TRUE(endsnip_testing::run_until(kPausedBinary, file, pause, run));
  run.kill();
  ASSERT_TRUE(endsnip_testing::has_record(file));
}

struct ElsewhereCase {
  const char* name;
  // Puts at `there`, on another file system, a file that carries the record of `here`.
  std::function<void(const std::string& here, const std::string& there)> place;
};

}  // namespace

// Fault: the record named the inode but not the file system. A copy made with cp -a onto
// another file system landed on the same inode number (12 on a fresh ext4) and was acted on,
// and a record moved with `setfattr --restore` onto another file system's inode 12 of the same
// size rewrote bytes that were not the run's ("Write error.", the file mixed). A record is
// acted on only on the file its run wrote it on: anywhere else it goes, and the file is
// treated as any file; the file it belongs to is still finished.
TEST(FileSystems, ARecordOnAnotherFileSystemsFileOfTheSameInodeIsNeverActedOn) {
  ScratchDirectory directory;
  LoopMount here;
  MOUNT_OR_SKIP(here, directory, kExt4, kExtMegabytes, "");
  const endsnip_testing::SweepFile sweep = endsnip_testing::sweep_files()[0];
  const std::string result = endsnip_model::prepend(endsnip_model::trim(sweep.bytes));
  const std::string file = here.path() + "/text";
  const ElsewhereCase cases[] = {
      {"a copy made with cp -a",
       [](const std::string& from, const std::string& to) {
         RunResult copied = testsupport::run_program(testsupport::find_program("cp"), {"cp", "-a", from, to});
         ASSERT_EQ(copied.exit_code, 0) << copied.error;
       }},
      {"the record moved onto another file of the same size",
       [](const std::string& from, const std::string& to) {
         std::string other;
         while (other.size() < read_file(from).size()) other += "another file's line\n";
         other.resize(read_file(from).size());
         write_file(to, other);
         const std::string record = record_of(from);
         ASSERT_EQ(::setxattr(to.c_str(), "user.endsnip.rewrite", record.data(), record.size(), 0), 0);
       }},
  };
  for (const ElsewhereCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(kill_before(file, sweep, "write_at:4"));
    const std::string killed = read_file(file);
    ScratchDirectory elsewhere;
    LoopMount there;
    MOUNT_OR_SKIP(there, elsewhere, kExt4, kExtMegabytes, "");
    const std::string other = there.path() + "/text";
    ASSERT_NO_FATAL_FAILURE(c.place(file, other));
    ASSERT_EQ(inode_of(other), inode_of(file)) << "the other file system gave another inode number";
    ASSERT_TRUE(endsnip_testing::has_record(other));
    const std::string placed = read_file(other);

    RunResult elsewhere_run = endsnip_testing::run_plain(kBinary, other);
    EXPECT_EQ(elsewhere_run.exit_code, 0);
    EXPECT_EQ(elsewhere_run.output, "");
    EXPECT_TRUE(read_file(other) == endsnip_model::trim(placed)) << "the other file was acted on";
    EXPECT_FALSE(endsnip_testing::has_record(other));

    EXPECT_TRUE(read_file(file) == killed);
    RunResult finish = endsnip_testing::run_plain(kBinary, file);
    EXPECT_EQ(finish.exit_code, 0);
    EXPECT_TRUE(read_file(file) == result) << "the file the record belongs to is not finished";
    EXPECT_FALSE(endsnip_testing::has_record(file));
  }
}

struct NearlyFullCase {
  std::string name;
  long long leave;  // free bytes left by the filler
  bool fits;        // the rewrite fits; otherwise it may also be refused for room
};

// Fault: on a nearly full XFS, a 6,000,000-byte file with one bare LF and 2 MiB free had its
// record set, 2 MiB kept for the slots and the first slot written; then the record's update
// failed with ENOSPC (XFS needs a block for the attribute), its removal too, and the run ended
// "Write error." with the file 2 MiB longer and a record on it. A rewrite that fits without a
// record goes on without one: the whole result, its size exact, and no record left. With less
// room still (XFS refuses even a reservation inside the last block then), the run is refused
// with the file as it was.
TEST(FileSystems, OnANearlyFullXfsARewriteThatFitsEndsWholeWithOrWithoutARecord) {
  const std::string before = std::string(6000000 - 4, 'x') + "\nend";
  const std::string result = endsnip_model::prepend(before);
  // Just over 2 MiB, in steps of a block: where room for 2 MiB of slots was found and none
  // was left for the attribute's block.
  std::vector<NearlyFullCase> cases;
  for (long long blocks = 0; blocks <= 12; ++blocks) {
    cases.push_back({"2 MiB and " + std::to_string(4 * blocks) + " KiB free",
                     2 * static_cast<long long>(kMegabyte) + blocks * 4096, true});
  }
  cases.push_back({"256 KiB free", 256 * 1024, true});
  cases.push_back({"64 KiB free", 64 * 1024, false});
  cases.push_back({"16 KiB free", 16 * 1024, false});
  for (const NearlyFullCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file system for each, so that what one run leaves in the free space cannot move
    // the next.
    ScratchDirectory directory;
    LoopMount mount;
    MOUNT_OR_SKIP(mount, directory, (std::vector<std::string>{"mkfs.xfs", "-q", "-f"}), kXfsMegabytes, "");
    const std::string file = mount.path() + "/text";
    write_file(file, before);
    fill_leaving(mount, "filler", c.leave);
    RunResult run = run_prepend(file);
    const std::string after = read_file(file);
    if (c.fits || run.exit_code == 0) {
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(run.output, "");
      EXPECT_TRUE(after == result) << after.size() << " bytes for " << result.size();
    } else {
      EXPECT_EQ(run.exit_code, kFailed);
      EXPECT_EQ(run.output, "Not enough space for file.");
      EXPECT_TRUE(after == before) << after.size() << " bytes for " << before.size();
    }
    EXPECT_FALSE(endsnip_testing::has_record(file));
  }
}

namespace {

// A file of several megabytes, rewritten in the program's own steps.
const endsnip_testing::SweepFile kLargeFile = {"8 MB of bare LF", bare_text(8000000 / 60) + "\n"};

struct PowerCutCase {
  endsnip_testing::SweepFile file;
  std::string pause;   // where the run stands at the power cut; empty: it ended with status 0
  long long block_length;
};

}  // namespace

// Fault: the run never synced. On ext4 with the journal committed every second, a copy of the
// disk taken (the power cut) while a rewrite stood after a record change, with its data still
// in memory, made the finishing run silently wrong; a run that had ended with status 0 left
// the new size over the old bytes. Now what a record says is on the disk before it, and a run
// that ends with status 0 has its bytes there: the copy holds the original untouched or a
// rewrite the next run finishes exactly, and after a finished run the result.
TEST(FileSystems, OnExt4APowerCutLeavesTheOriginalOrWhatTheNextRunFinishes) {
  ScratchDirectory directory;
  LoopMount disk;
  MOUNT_OR_SKIP(disk, directory, kExt4, kExtMegabytes, "commit=1");
  const std::vector<endsnip_testing::SweepFile> sweeps = endsnip_testing::sweep_files();
  const PowerCutCase cases[] = {
      {sweeps[0], "write_record:3", endsnip_testing::kSweepBlockLength},
      {sweeps[0], "write_at:6", endsnip_testing::kSweepBlockLength},
      {sweeps[1], "write_record:4", endsnip_testing::kSweepBlockLength},
      {sweeps[1], "write_at:4", endsnip_testing::kSweepBlockLength},
      {sweeps[2], "write_at:2", endsnip_testing::kSweepBlockLength},
      {kLargeFile, "write_at:3", 0},
      {kLargeFile, "write_at:9", 0},
      {sweeps[1], "", 0},
      {kLargeFile, "", 0},
  };
  const std::size_t count = sizeof cases / sizeof cases[0];
  // Every run stands at its place (or has ended) at once; then the journal commits, and the
  // disk is copied as the power cut leaves it.
  std::vector<endsnip_testing::PausedRun> runs(count);
  std::vector<bool> standing(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    endsnip_testing::write_sweep_file(disk.path() + "/text" + std::to_string(i), cases[i].file);
  }
  // The originals are on the disk before the runs.
  ::sync();
  for (std::size_t i = 0; i < count; ++i) {
    const PowerCutCase& c = cases[i];
    SCOPED_TRACE(std::string(c.file.name) + (c.pause.empty() ? ", ended" : ", before " + c.pause));
    std::string file = disk.path() + "/text" + std::to_string(i);
    if (c.pause.empty()) {
      RunResult run = run_prepend(file);
      ASSERT_EQ(run.exit_code, 0);
      continue;
    }
    endsnip_testing::Pause pause(c.pause);
    pause.block_length = c.block_length;
    standing[i] = runs[i].stop_at(file, pause);
    ASSERT_TRUE(standing[i]) << "the run ended before its pause";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ScratchDirectory after;
  const std::string image = directory.file("image");
  const std::string copy = after.file("image");
  RunResult copied = testsupport::run_program(testsupport::find_program("cp"), {"cp", "--sparse=always", image, copy});
  ASSERT_EQ(copied.exit_code, 0) << copied.error;
  for (std::size_t i = 0; i < count; ++i) {
    if (standing[i]) runs[i].kill();
  }
  PlainMount cut;
  PLAIN_MOUNT_OR_SKIP(cut, "ext4", "loop", after.file("mounted"), copy);
  for (std::size_t i = 0; i < count; ++i) {
    const PowerCutCase& c = cases[i];
    SCOPED_TRACE(std::string(c.file.name) + (c.pause.empty() ? ", ended" : ", before " + c.pause));
    const std::string result = endsnip_model::prepend(endsnip_model::trim(c.file.bytes));
    std::string file = cut.path() + "/text" + std::to_string(i);
    const bool recorded = endsnip_testing::has_record(file);
    const std::string found = read_file(file);
    if (c.pause.empty()) {
      EXPECT_TRUE(found == result) << "a run that ended with status 0 left " << found.size() << " bytes for "
                                   << result.size();
      EXPECT_FALSE(recorded);
      continue;
    }
    if (!recorded) {
      EXPECT_TRUE(found == c.file.bytes) << "no record, and the file is not the original";
    }
    RunResult finish = endsnip_testing::run_plain(kBinary, file);
    EXPECT_EQ(finish.exit_code, 0);
    EXPECT_EQ(finish.output, "");
    EXPECT_TRUE(read_file(file) == (recorded ? result : endsnip_model::trim(c.file.bytes)))
        << "the finish is not the rewrite";
    EXPECT_FALSE(endsnip_testing::has_record(file));
  }
}

namespace {

// Runs -p on `file`, written anew as `sweep`, in the pausing build with the call `cue` failing
// ("write_record:2:full"); false once the run never came to that call.
bool fail_at(const std::string& file, const endsnip_testing::SweepFile& sweep, const std::string& cue) {
  SCOPED_TRACE(cue);
  const std::string result = endsnip_model::prepend(endsnip_model::trim(sweep.bytes));
  endsnip_testing::write_sweep_file(file, sweep);
  RunOptions options;
  options.environment = {"ENDSNIP_PAUSE_BEFORE=" + cue,
                         "ENDSNIP_BLOCK_LENGTH=" + std::to_string(endsnip_testing::kSweepBlockLength)};
  options.timeout_seconds = endsnip_testing::kPausedStepSeconds;
  RunResult run = testsupport::run_program(kPausedBinary, {kPausedBinary, file, "-p"}, options);
  constexpr int kNotReached = 124;
  const std::string after = read_file(file);
  if (run.exit_code == kNotReached || run.exit_code == 0) {
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(after == result) << "status " << run.exit_code << " with " << after.size() << " bytes for "
                                 << result.size();
    if (endsnip_testing::has_record(file)) {
      // A disk too full to remove the record from before the first change: the run went on
      // without it, and the next run removes it, the file left as it is.
      RunResult next = endsnip_testing::run_plain(kBinary, file);
      EXPECT_EQ(next.exit_code, 0);
      EXPECT_EQ(next.output, "");
      EXPECT_TRUE(read_file(file) == result) << "the next run changed the whole file";
      EXPECT_FALSE(endsnip_testing::has_record(file)) << "the record from before the first change is left";
    }
    return run.exit_code != kNotReached;
  }
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, kFailed) << run.output;
  if (endsnip_testing::has_record(file)) {
    // Whatever the failure left, the record lets the next run finish it.
    RunResult next = endsnip_testing::run_plain(kBinary, file);
    EXPECT_EQ(next.exit_code, 0) << run.output << "; then " << next.output;
    EXPECT_TRUE(read_file(file) == result) << run.output << ", and the next run did not finish";
    EXPECT_FALSE(endsnip_testing::has_record(file));
  } else {
    EXPECT_TRUE(after == sweep.bytes || after == endsnip_model::trim(sweep.bytes) || after == result)
        << run.output << ": no record, and the file is neither as it was nor whole";
  }
  return true;
}

struct RecordFailureCase {
  const char* name;
  std::vector<std::string> mkfs;  // empty: tmpfs
  int megabytes;
};

}  // namespace

// Every operation on the record and the slots (storing it, removing it, its syncs, the room for
// the slots, the sizes, the slots' writes) failing in turn, once as an I/O error does, or for
// good as a disk that fills up fails every record operation after it: before the first change
// the run goes on without a record, or is refused with the file as it was; after it, the run
// ends whole or leaves a record the next run finishes. Never a file nobody can finish.
TEST(FileSystems, AFailureOfAnyRecordOperationLeavesTheFileWholeAsItWasOrFinishable) {
  const RecordFailureCase cases[] = {
      {"ext4", kExt4, kExtMegabytes},
      {"xfs", {"mkfs.xfs", "-q", "-f"}, kXfsMegabytes},
      {"btrfs", {"mkfs.btrfs", "-q", "-f"}, kBtrfsMegabytes},
      {"tmpfs", {}, 0},
  };
  const endsnip_testing::SweepFile sweep = endsnip_testing::sweep_files()[0];
  for (const RecordFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFileSystem scratch;
    if (!scratch.mount_or_say(c.name, c.mkfs, c.megabytes)) continue;
    const std::string file = scratch.place() + "/text";
    int failures = 0;
    for (const char* call : {"write_record", "remove_record", "sync_file", "reserve_space", "set_size", "write_at"}) {
      for (const char* mode : {"fail", "full"}) {
        for (int ordinal = 1;; ++ordinal) {
          const std::string cue = std::string(call) + ":" + std::to_string(ordinal) + ":" + mode;
          if (!fail_at(file, sweep, cue)) break;
          ++failures;
        }
      }
    }
    EXPECT_GT(failures, 0);
  }
}
