#include "file_linux.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <string_view>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace endsnip {
namespace {

// Largest single read or write: Linux moves at most 0x7ffff000 bytes (2 GiB less a page) per
// call, and a larger request only comes back short.
constexpr std::size_t kLargestTransfer = 0x7ffff000;

// Extents asked for per FIEMAP call: a few calls cover any file that is not badly fragmented.
constexpr std::size_t kExtentsPerQuery = 64;

// Room kept free beyond a whole new copy on a copy-on-write file system, for the metadata
// of the new extents: a sixteenth of the copy, and at least a few megabytes.
constexpr std::int64_t kCopyMarginDivisor = 16;
constexpr std::int64_t kCopyMarginLeast = 4 << 20;

// File systems known to overwrite a block in place; every other one (btrfs, ZFS, overlayfs over
// any of them, network and FUSE file systems) counts as writing each overwritten block anew.
// The ext2, ext3 and ext4 drivers share one magic number.
constexpr unsigned long kJfsMagic = 0x3153464a;
constexpr unsigned long kInPlaceFileSystems[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,   TMPFS_MAGIC,
                                                 RAMFS_MAGIC,      kJfsMagic,         REISERFS_SUPER_MAGIC,
                                                 MSDOS_SUPER_MAGIC, EXFAT_SUPER_MAGIC};

// File systems whose flock(2) is a byte-range lock on the server, which may then refuse the
// run's own open-file-description lock (their headers are not always installed).
constexpr unsigned long kCifsMagic = 0xff534d42;
constexpr unsigned long kSmb2Magic = 0xfe534d42;
constexpr unsigned long kFlockByRangeFileSystems[] = {NFS_SUPER_MAGIC, SMB_SUPER_MAGIC, kCifsMagic, kSmb2Magic};

// Seals of a memfd that make a write, a growth or a cut fail part way through a change.
constexpr int kChangeSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_FUTURE_WRITE;

// Where the process's own descriptors have names; room for one with any descriptor number.
constexpr const char* kOwnDescriptors = "/proc/self/fd/";
// Where the kernel lists the locks that one open file description holds.
constexpr const char* kOwnDescriptorInfo = "/proc/self/fdinfo/";
// A description's information is a few short lines; more than this is not read.
constexpr std::size_t kDescriptorInfoLength = 4096;
constexpr std::size_t kDescriptorPathLength = 32;

// Standard input, output and error.
constexpr int kStandardStreams = 3;

// File systems whose files live in memory: a sync costs nothing there, and nothing outlives a
// power cut.
constexpr unsigned long kMemoryFileSystems[] = {TMPFS_MAGIC, RAMFS_MAGIC};

// The unit of stat's block count, whatever the file system's own block.
constexpr std::int64_t kSectorLength = 512;

// Writes from this length on are handed to the disk at once.
constexpr std::size_t kWritebackFrom = std::size_t{256} << 10;

// Where the kernel says how long a writer waits in its open for a lease to be given up, in
// seconds; without it, the kernel's own default.
constexpr const char* kLeaseBreakTime = "/proc/sys/fs/lease-break-time";
constexpr std::int64_t kDefaultLeaseBreakSeconds = 45;
// Taken off the break time, for the moment between the kernel's look at the clock and ours.
constexpr std::int64_t kLeaseBreakMarginSeconds = 1;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

// File systems whose regular files are the kernel's own settings and reports, not stored text.
constexpr unsigned long kConfigfsMagic = 0x62656570;
constexpr unsigned long kFusectlMagic = 0x65735543;
constexpr unsigned long kPseudoFileSystems[] = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,     DEBUGFS_MAGIC,   TRACEFS_MAGIC, SECURITYFS_MAGIC,
    CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC, EFIVARFS_MAGIC, PSTOREFS_MAGIC,
    SELINUX_MAGIC,    SMACK_MAGIC,     BINFMTFS_MAGIC,  kConfigfsMagic, kFusectlMagic};

int descriptor_of(FileHandle file) { return static_cast<int>(file); }

int open_descriptor(const char* name, int flags) {
  int descriptor;
  do descriptor = ::open(name, flags); while (descriptor < 0 && errno == EINTR);
  return descriptor < 0 ? -errno : descriptor;
}

// The name in /proc of one of the process's own descriptors: the same file, whatever its own
// name leads to by now.
struct OwnDescriptorName {
  explicit OwnDescriptorName(int descriptor) { std::snprintf(text, sizeof text, "%s%d", kOwnDescriptors, descriptor); }
  char text[kDescriptorPathLength];
};

// Opens the file that `path_descriptor` (an O_PATH descriptor of `name`) stands for, through
// /proc so that a name changed meanwhile cannot lead elsewhere; by the name where /proc is missing.
int reopen_descriptor(int path_descriptor, const char* name, int flags) {
  int descriptor = open_descriptor(OwnDescriptorName(path_descriptor).text, flags);
  return descriptor == -ENOENT ? open_descriptor(name, flags) : descriptor;
}

// Whether the file behind `path_descriptor` could be opened for reading, without opening it
// (taken as yes where /proc is missing).
bool may_read(int path_descriptor) {
  return ::faccessat(AT_FDCWD, OwnDescriptorName(path_descriptor).text, R_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

int close_descriptor(int descriptor) {
  // Linux frees the descriptor even when close reports EINTR, so it is never retried.
  int result = ::close(descriptor);
  return result < 0 && errno != EINTR ? -errno : 0;
}

int fstat_descriptor(int descriptor, struct stat* status) {
  int result = ::fstat(descriptor, status);
  return result < 0 ? -errno : 0;
}

int fstatfs_descriptor(int descriptor, struct statfs* status) {
  int result;
  do result = ::fstatfs(descriptor, status); while (result < 0 && errno == EINTR);
  return result < 0 ? -errno : 0;
}

int fstatvfs_descriptor(int descriptor, struct statvfs* status) {
  int result;
  do result = ::fstatvfs(descriptor, status); while (result < 0 && errno == EINTR);
  return result < 0 ? -errno : 0;
}

int access_mode(int descriptor) {
  int flags = ::fcntl(descriptor, F_GETFL);
  return flags < 0 ? -errno : flags & O_ACCMODE;
}

int flock_descriptor(int descriptor, int operation) {
  int result;
  do result = ::flock(descriptor, operation | LOCK_NB); while (result < 0 && errno == EINTR);
  return result < 0 ? -errno : 0;
}

int lock_whole_file(int descriptor, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  int result = ::fcntl(descriptor, F_OFD_SETLK, &lock);
  return result < 0 ? -errno : 0;
}

int set_lease(int descriptor, int type) {
  int result = ::fcntl(descriptor, F_SETLEASE, type);
  return result < 0 ? -errno : 0;
}

int fallocate_range(int descriptor, int mode, std::int64_t offset, std::int64_t length) {
  int result;
  do result = ::fallocate(descriptor, mode, offset, length); while (result < 0 && errno == EINTR);
  return result < 0 ? -errno : 0;
}

int truncate_descriptor(int descriptor, std::int64_t size) {
  int result;
  do result = ::ftruncate(descriptor, size); while (result < 0 && errno == EINTR);
  return result < 0 ? -errno : 0;
}

bool listed(unsigned long type, const unsigned long* types, std::size_t count) {
  return std::find(types, types + count, type) != types + count;
}

// True when the file system of `descriptor` is one of `types`; false when it cannot be told.
template <std::size_t Count>
bool on_file_system(int descriptor, const unsigned long (&types)[Count]) {
  struct statfs status {};
  if (fstatfs_descriptor(descriptor, &status) != 0) return false;
  return listed(static_cast<unsigned long>(status.f_type), types, Count);
}

bool on_pseudo_file_system(int descriptor) { return on_file_system(descriptor, kPseudoFileSystems); }

FileKind kind_of(int descriptor, const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return FileKind::directory;
  if (!S_ISREG(status.st_mode) || on_pseudo_file_system(descriptor)) return FileKind::device;
  return FileKind::regular;
}

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// A read lease is refused with EAGAIN exactly while another descriptor has the file open for
// writing; any other refusal (not the owner, no lease support) tells nothing, so it passes.
// A writer opening the file while the lease stands breaks it with SIGIO, which the run ignores.
bool has_unlocked_writer(int descriptor) {
  int result = set_lease(descriptor, F_RDLCK);
  if (result == -EAGAIN) return true;
  if (result == 0) set_lease(descriptor, F_UNLCK);
  return false;
}

// Opens for update, or for reading where update is not allowed: the run only learns later
// whether it needs to write.
int open_for_run(int path_descriptor, const char* name) {
  constexpr int kCommon = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int descriptor = reopen_descriptor(path_descriptor, name, O_RDWR | kCommon);
  if (descriptor == -EACCES || descriptor == -EPERM || descriptor == -EROFS || descriptor == -ETXTBSY) {
    descriptor = reopen_descriptor(path_descriptor, name, O_RDONLY | kCommon);
  }
  return descriptor;
}

// A write lock where the run may write: of two runs at once, the first to lock goes on and the
// other is refused, instead of both holding read locks that neither can turn into a write
// lock. A read lock where the file is read-only, or already read-locked by another.
bool lock_range(int descriptor, bool writable) {
  return (writable && lock_whole_file(descriptor, F_WRLCK) == 0) || lock_whole_file(descriptor, F_RDLCK) == 0;
}

// True when `information` (a /proc fdinfo text) lists an exclusive flock of its description.
bool lists_exclusive_flock(const char* information) {
  for (const char* line = information; line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    std::size_t length = end == nullptr ? std::strlen(line) : static_cast<std::size_t>(end - line);
    std::string_view text(line, length);
    if (text.starts_with("lock:") && text.find(" FLOCK ") != std::string_view::npos &&
        text.find(" WRITE ") != std::string_view::npos) {
      return true;
    }
    line = end == nullptr ? nullptr : end + 1;
  }
  return false;
}

bool description_holds_exclusive_flock(int descriptor) {
  char path[kDescriptorPathLength];
  std::snprintf(path, sizeof path, "%s%d", kOwnDescriptorInfo, descriptor);
  int information = ::open(path, O_RDONLY | O_CLOEXEC);
  if (information < 0) return false;
  static char text[kDescriptorInfoLength + 1];
  std::size_t have = 0;
  while (have < kDescriptorInfoLength) {
    ssize_t got = ::read(information, text + have, kDescriptorInfoLength - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(information);
  text[have] = '\0';
  return lists_exclusive_flock(text);
}

// True when another descriptor of this process, on the same file, holds an exclusive flock:
// the program that started the run took the lock and lent it (as `flock FILE endsnip FILE`
// does), so that nobody else can hold one while the run goes on.
bool holds_lent_exclusive_flock(int descriptor) {
  struct stat own {};
  if (fstat_descriptor(descriptor, &own) != 0) return false;
  DIR* listing = ::opendir(kOwnDescriptors);
  if (listing == nullptr) return false;
  bool lent = false;
  while (!lent) {
    errno = 0;
    struct dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    char* end = nullptr;
    long number = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || number == descriptor || number == ::dirfd(listing)) continue;
    struct stat other {};
    int other_descriptor = static_cast<int>(number);
    if (fstat_descriptor(other_descriptor, &other) != 0) continue;
    if (other.st_dev != own.st_dev || other.st_ino != own.st_ino) continue;
    lent = description_holds_exclusive_flock(other_descriptor);
  }
  ::closedir(listing);
  return lent;
}

bool lock_flock(int descriptor, bool writable) {
  if ((writable && flock_descriptor(descriptor, LOCK_EX) == 0) || flock_descriptor(descriptor, LOCK_SH) == 0) {
    return true;
  }
  return holds_lent_exclusive_flock(descriptor);
}

// Both kinds of lock that other programs take: flock(2), as shell scripts guard files, and a
// byte-range lock (the run's own, open-file-description lock).
bool lock_for_run(int descriptor, bool writable) {
  if (!lock_flock(descriptor, writable)) return false;
  if (lock_range(descriptor, writable)) return true;
  if (!on_file_system(descriptor, kFlockByRangeFileSystems)) return false;
  // There the refusal may come from the run's own flock; every other program's flock is a
  // byte-range lock on the server too, so the range lock alone keeps out both.
  flock_descriptor(descriptor, LOCK_UN);
  return lock_range(descriptor, writable);
}

// A memfd sealed against a write, a growth or a cut (F_ADD_SEALS): EINVAL is a file that
// takes no seals.
bool sealed_against_change(int descriptor) {
  int seals = ::fcntl(descriptor, F_GET_SEALS);
  if (seals < 0) return errno != EINVAL;
  return (seals & kChangeSeals) != 0;
}

bool is_copy_on_write(int descriptor) { return !on_file_system(descriptor, kInPlaceFileSystems); }

// True when some block in front of `size` is shared with another file (a reflink copy or a
// snapshot), so that overwriting it allocates a new one.
bool has_shared_extents(int descriptor, std::int64_t size) {
  alignas(struct fiemap) unsigned char buffer[sizeof(struct fiemap) + kExtentsPerQuery * sizeof(struct fiemap_extent)];
  auto* map = reinterpret_cast<struct fiemap*>(buffer);
  std::uint64_t start = 0;
  const auto end = static_cast<std::uint64_t>(size);
  while (start < end) {
    std::memset(buffer, 0, sizeof buffer);
    map->fm_start = start;
    map->fm_length = end - start;
    map->fm_extent_count = kExtentsPerQuery;
    // A file system without an extent map (tmpfs, for one) shares no blocks.
    if (::ioctl(descriptor, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
    std::uint64_t next = start;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& extent = map->fm_extents[i];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) return true;
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) return false;
      next = extent.fe_logical + extent.fe_length;
    }
    if (next <= start) return false;
    start = next;
  }
  return false;
}

bool has_free_bytes(int descriptor, std::int64_t wanted) {
  struct statvfs status {};
  if (fstatvfs_descriptor(descriptor, &status) != 0) return false;
  auto free_bytes = static_cast<unsigned long long>(status.f_bavail) * status.f_frsize;
  return free_bytes >= static_cast<unsigned long long>(wanted);
}

// Gives back blocks a failed reservation took beyond the end, unless the file grew meanwhile
// (then the blocks hold someone's bytes).
void release_reservation(int descriptor, std::int64_t size) {
  struct stat status {};
  if (fstat_descriptor(descriptor, &status) == 0 && status.st_size == size) truncate_descriptor(descriptor, size);
}

// Opens the regular file behind `path_descriptor` for the run and takes its locks and lease;
// the descriptor, or -1.
int open_stored_file(int path_descriptor, const char* name, const struct stat& found) {
  // O_NONBLOCK: a file under another process's lease must never make the open wait.
  int probe = reopen_descriptor(path_descriptor, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (probe < 0) return -1;
  bool writer_elsewhere = has_unlocked_writer(probe);
  close_descriptor(probe);
  if (writer_elsewhere) return -1;

  int descriptor = open_for_run(path_descriptor, name);
  if (descriptor < 0) return -1;
  struct stat status {};
  bool same_file = fstat_descriptor(descriptor, &status) == 0 && status.st_dev == found.st_dev &&
                   status.st_ino == found.st_ino;
  if (!same_file || !lock_for_run(descriptor, access_mode(descriptor) == O_RDWR)) {
    close_descriptor(descriptor);
    return -1;
  }
  // Refused while anyone else has the file open; the checks of the state then stand in.
  set_lease(descriptor, F_WRLCK);
  return descriptor;
}

// Calls `each(offset, length)` for every hole in front of `size` until one gives other than 0;
// 0, what `each` gave, or -errno when the holes cannot be told.
template <typename Each>
int for_each_hole(int descriptor, std::int64_t size, Each each) {
  std::int64_t at = 0;
  while (at < size) {
    off_t data = ::lseek(descriptor, at, SEEK_DATA);
    if (data < 0 && errno != ENXIO) return -errno;
    // ENXIO: no data after `at`, the rest is one hole.
    std::int64_t hole_end = data < 0 ? size : std::min<std::int64_t>(data, size);
    if (hole_end > at) {
      int result = each(at, hole_end - at);
      if (result != 0) return result;
    }
    if (hole_end >= size) break;
    off_t hole = ::lseek(descriptor, hole_end, SEEK_HOLE);
    if (hole < 0) return -errno;
    if (hole <= hole_end) return -EIO;
    at = hole;
  }
  return 0;
}

// The bytes of the holes in front of `size`, which the rewrite fills; -1 when unknown.
std::int64_t hole_bytes(int descriptor, std::int64_t size) {
  std::int64_t total = 0;
  int found = for_each_hole(descriptor, size, [&](std::int64_t, std::int64_t length) {
    total += length;
    return 0;
  });
  return found == 0 ? total : -1;
}

// Allocates every hole in front of `size` without changing a byte: they read as zeros still.
int allocate_holes(int descriptor, std::int64_t size) {
  return for_each_hole(descriptor, size, [&](std::int64_t offset, std::int64_t length) {
    return fallocate_range(descriptor, FALLOC_FL_KEEP_SIZE, offset, length);
  });
}

// Room kept beyond what a rewrite allocates where the file system cannot allocate ahead.
std::int64_t with_margin(std::int64_t bytes) { return bytes + std::max(bytes / kCopyMarginDivisor, kCopyMarginLeast); }

// Every signal that can wait, the fault signals included: sent from outside (kill -ABRT for a
// core, a watchdog), they wait like any other, while a fault of the program itself is still
// delivered, as the kernel ends a process whose own fault signal is blocked, and abort()
// unblocks SIGABRT before raising it.
sigset_t deferrable_signals() {
  sigset_t signals;
  sigfillset(&signals);
  return signals;
}

// A closed standard descriptor would be taken by the run's file, and a message would then be
// written into it: each closed one becomes /dev/null first, or, without /dev/null, a path
// descriptor of the root, which takes no reads or writes at all.
void keep_standard_streams_apart() {
  for (int stream = 0; stream < kStandardStreams; ++stream) {
    if (::fcntl(stream, F_GETFD) >= 0 || errno != EBADF) continue;
    int filler = open_descriptor("/dev/null", O_RDWR | O_NOCTTY);
    if (filler < 0) filler = open_descriptor("/", O_PATH);
    // The lowest free descriptor is this one, as the ones below it are open.
    if (filler >= 0 && filler != stream) close_descriptor(filler);
  }
}

}  // namespace

void prepare_process() {
  keep_standard_streams_apart();
  // Setting a disposition fails only for a signal that does not exist or cannot be caught.
  for (int ignored : {SIGIO, SIGPIPE, SIGXFSZ}) ::signal(ignored, SIG_IGN);
}

FileHandle LinuxFileLayer::open_file(const char* name) {
  // O_PATH tells the file's kind without opening it: an open for reading would let a writer
  // waiting in its open of a FIFO through, or wind a tape.
  int path = open_descriptor(name, O_PATH | O_CLOEXEC);
  if (path < 0) return kNoFile;
  struct stat found {};
  if (fstat_descriptor(path, &found) != 0) {
    close_descriptor(path);
    return kNoFile;
  }
  // Devices, FIFOs, directories and pseudo files are never read or written: the path
  // descriptor is all they get, where an open for reading would be allowed at all.
  if (kind_of(path, found) != FileKind::regular) {
    if (!S_ISSOCK(found.st_mode) && may_read(path)) return path;
    close_descriptor(path);
    return kNoFile;
  }
  int descriptor = open_stored_file(path, name, found);
  close_descriptor(path);
  return descriptor < 0 ? kNoFile : descriptor;
}

int LinuxFileLayer::query_state(FileHandle file, FileState* state) {
  int descriptor = descriptor_of(file);
  struct stat status {};
  if (fstat_descriptor(descriptor, &status) != 0) return -1;
  state->kind = kind_of(descriptor, status);
  state->volume = status.st_dev;
  state->identity = status.st_ino;
  state->size = status.st_size;
  state->modified = nanoseconds(status.st_mtim);
  state->changed = nanoseconds(status.st_ctim);
  state->generation = 0;
  state->born = 0;
  state->in_memory = false;
  if (state->kind != FileKind::regular) return 0;
  // The file system fills in only what it keeps; the rest reads 0.
  unsigned long generation = 0;
  if (::ioctl(descriptor, FS_IOC_GETVERSION, &generation) == 0) state->generation = generation & 0xFFFFFFFFu;
  struct statx birth {};
  if (::statx(descriptor, "", AT_EMPTY_PATH, STATX_BTIME, &birth) == 0 && (birth.stx_mask & STATX_BTIME) != 0) {
    state->born = static_cast<std::int64_t>(birth.stx_btime.tv_sec) * kNanosecondsPerSecond + birth.stx_btime.tv_nsec;
  }
  state->in_memory = on_file_system(descriptor, kMemoryFileSystems);
  return 0;
}

std::int64_t LinuxFileLayer::read_at(FileHandle file, unsigned char* bytes, std::size_t length,
                                     std::int64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    std::size_t ask = std::min(length - done, kLargestTransfer);
    ssize_t got = ::pread(descriptor_of(file), bytes + done, ask, offset + static_cast<std::int64_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

int LinuxFileLayer::hold_for_change(FileHandle file) {
  int descriptor = descriptor_of(file);
  struct stat status {};
  if (fstat_descriptor(descriptor, &status) != 0 || kind_of(descriptor, status) != FileKind::regular) return -1;
  if (access_mode(descriptor) != O_RDWR || sealed_against_change(descriptor)) return -1;
  // Turns the run's read lock into a write lock in place; a refusal leaves the read lock.
  if (lock_whole_file(descriptor, F_WRLCK) != 0) return -1;
  // A refused flock conversion leaves no flock, but the run then changes nothing. Where the
  // flock is a byte-range lock on the server, the write lock just taken stands for it.
  bool flocked = flock_descriptor(descriptor, LOCK_EX) == 0 || holds_lent_exclusive_flock(descriptor) ||
                 on_file_system(descriptor, kFlockByRangeFileSystems);
  return flocked ? 0 : -1;
}

Space LinuxFileLayer::reserve_space(FileHandle file, std::int64_t size, std::int64_t new_length) {
  int descriptor = descriptor_of(file);
  // Where an overwrite allocates anew, the rewrite needs room for a whole new copy. Shared
  // blocks are made the file's own first where the file system can; that claims the room.
  bool copies = is_copy_on_write(descriptor);
  if (!copies && size > 0 && has_shared_extents(descriptor, size)) {
    int unshared = fallocate_range(descriptor, FALLOC_FL_UNSHARE_RANGE, 0, size);
    if (unshared == -ENOSPC || unshared == -EDQUOT) return Space::none;
    copies = unshared != 0;
  }
  if (copies && !has_free_bytes(descriptor, with_margin(new_length))) return Space::none;
  // In place, the rewrite allocates the holes it fills: they are allocated ahead, each alone,
  // since some file systems (XFS) refuse a request over blocks already there.
  std::int64_t holes = copies ? 0 : hole_bytes(descriptor, size);
  if (holes < 0) return Space::none;
  bool holes_by_writing = false;
  if (holes > 0) {
    // Checked first, so that a refusal leaves the holes as they were.
    if (!has_free_bytes(descriptor, holes + (new_length - size))) return Space::none;
    int allocated = allocate_holes(descriptor, size);
    holes_by_writing = allocated == -EOPNOTSUPP;
    if (allocated != 0 && !holes_by_writing) return Space::none;
    // Filled only by the rewrite: room for them and their block maps must be free.
    if (holes_by_writing && !has_free_bytes(descriptor, with_margin(holes + (new_length - size)))) return Space::none;
  }
  // Then only the new tail, for the same reason; a growth to the size it has needs none.
  if (new_length <= size) return Space::reserved;
  int reserved = fallocate_range(descriptor, FALLOC_FL_KEEP_SIZE, size, new_length - size);
  if (reserved == 0) return Space::reserved;
  if (reserved == -EOPNOTSUPP) return Space::by_writing;
  release_reservation(descriptor, size);
  return Space::none;
}

int LinuxFileLayer::write_at(FileHandle file, const unsigned char* bytes, std::size_t length,
                             std::int64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    std::size_t ask = std::min(length - done, kLargestTransfer);
    ssize_t put = ::pwrite(descriptor_of(file), bytes + done, ask, offset + static_cast<std::int64_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return -1;
    done += static_cast<std::size_t>(put);
  }
  // The disk starts on a large write at once, while the run goes on, so that the sync that
  // follows waits for less; a file in memory has nothing to start.
  if (length >= kWritebackFrom) {
    ::sync_file_range(descriptor_of(file), offset, static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  }
  return 0;
}

int LinuxFileLayer::set_size(FileHandle file, std::int64_t size) {
  return truncate_descriptor(descriptor_of(file), size) == 0 ? 0 : -1;
}

int LinuxFileLayer::sync_file(FileHandle file, Sync what) {
  // fdatasync leaves out the times, and the attributes, which the bytes do not need.
  int result;
  do result = what == Sync::bytes ? ::fdatasync(descriptor_of(file)) : ::fsync(descriptor_of(file));
  while (result < 0 && errno == EINTR);
  return result == 0 ? 0 : -1;
}

int LinuxFileLayer::find_data(FileHandle file, std::int64_t offset, std::int64_t size, std::int64_t* data_start,
                              std::int64_t* data_end) {
  int descriptor = descriptor_of(file);
  // Where the blocks cover the size there is little or no hole to skip, and on a memory file
  // system the walk to the next hole visits every page of the file.
  struct stat status {};
  if (fstat_descriptor(descriptor, &status) == 0 &&
      status.st_blocks >= (status.st_size + kSectorLength - 1) / kSectorLength) {
    *data_start = std::min(offset, size);
    *data_end = size;
    return 0;
  }
  off_t data = ::lseek(descriptor, offset, SEEK_DATA);
  // ENXIO: no data at or after `offset`, the rest is one hole.
  if (data < 0) {
    if (errno != ENXIO) return -1;
    *data_start = *data_end = size;
    return 0;
  }
  off_t hole = ::lseek(descriptor, data, SEEK_HOLE);
  if (hole < 0 || hole <= data) return -1;
  *data_start = std::min<std::int64_t>(data, size);
  *data_end = std::min<std::int64_t>(hole, size);
  return 0;
}

namespace {

std::int64_t monotonic_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return nanoseconds(now);
}

// How long a writer is held in its open once the lease breaks, less the margin; read once.
std::int64_t lease_break_time() {
  static const std::int64_t time = [] {
    std::int64_t seconds = kDefaultLeaseBreakSeconds;
    int setting = ::open(kLeaseBreakTime, O_RDONLY | O_CLOEXEC);
    if (setting >= 0) {
      char text[32] = {};
      ssize_t got = ::read(setting, text, sizeof text - 1);
      if (got > 0) seconds = std::strtoll(text, nullptr, 10);
      ::close(setting);
    }
    return std::max<std::int64_t>(0, seconds - kLeaseBreakMarginSeconds) * kNanosecondsPerSecond;
  }();
  return time;
}

}  // namespace

bool LinuxFileLayer::writers_held_off(FileHandle file) {
  int lease = ::fcntl(descriptor_of(file), F_GETLEASE);
  std::int64_t now = monotonic_now();
  // A lease being broken for a reader still keeps writers waiting.
  if (lease == F_WRLCK || lease == F_RDLCK) {
    lease_file_ = file;
    lease_seen_ = now;
    return true;
  }
  // Broken for a writer: it waits in its open for the break time from the break, which came
  // after the lease was last seen whole.
  return lease_file_ == file && lease_seen_ > 0 && now - lease_seen_ < lease_break_time();
}

void LinuxFileLayer::defer_interruptions() {
  if (deferring_) return;
  sigset_t signals = deferrable_signals();
  deferring_ = ::sigprocmask(SIG_BLOCK, &signals, &mask_before_) == 0;
}

void LinuxFileLayer::allow_interruptions() {
  if (!deferring_) return;
  deferring_ = false;
  // A signal that arrived meanwhile takes its default action here, on a whole file.
  ::sigprocmask(SIG_SETMASK, &mask_before_, nullptr);
}

namespace {

// The extended attribute that holds a rewrite's progress record; user attributes need no more
// than write access to the file itself.
constexpr const char* kRecordName = "user.endsnip.rewrite";

// A file system that keeps no user attributes, or none for this file, says so with one of these.
bool records_unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM; }

}  // namespace

std::int64_t LinuxFileLayer::read_record(FileHandle file, unsigned char* bytes, std::size_t length) {
  ssize_t got = ::fgetxattr(descriptor_of(file), kRecordName, bytes, length);
  if (got >= 0) return got;
  if (errno == ENODATA || records_unsupported(errno)) return 0;
  // Longer than any record: someone else's bytes under the name.
  if (errno == ERANGE) return static_cast<std::int64_t>(length) + 1;
  return -1;
}

int LinuxFileLayer::write_record(FileHandle file, const unsigned char* bytes, std::size_t length) {
  // The kernel replaces an attribute whole or leaves the one before.
  return ::fsetxattr(descriptor_of(file), kRecordName, bytes, length, 0) == 0 ? 0 : -1;
}

int LinuxFileLayer::remove_record(FileHandle file) {
  if (::fremovexattr(descriptor_of(file), kRecordName) == 0) return 0;
  return errno == ENODATA || records_unsupported(errno) ? 0 : -1;
}

int LinuxFileLayer::close_file(FileHandle file) {
  return close_descriptor(descriptor_of(file)) == 0 ? 0 : -1;
}

}  // namespace endsnip
