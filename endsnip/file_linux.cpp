#include "file_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace endsnip {
namespace {

// Largest single read or write: Linux moves at most this much per call anyway.
constexpr std::size_t kLargestTransfer = 1u << 30;

// Extents asked for per FIEMAP call: a few calls cover any file that is not badly fragmented.
constexpr std::size_t kExtentsPerQuery = 64;

// Room kept free beyond a whole new copy on a copy-on-write file system, for the metadata
// of the new extents: a sixteenth of the copy, and at least a few megabytes.
constexpr std::int64_t kCopyMarginDivisor = 16;
constexpr std::int64_t kCopyMarginLeast = 4 << 20;

// File systems that write every overwritten block to a new place (their headers are not
// always installed, so their magic numbers stand here).
constexpr unsigned long kZfsMagic = 0x2fc12fc1;
constexpr unsigned long kBcachefsMagic = 0xca451a4e;
constexpr unsigned long kCopyOnWriteFileSystems[] = {BTRFS_SUPER_MAGIC, NILFS_SUPER_MAGIC, kZfsMagic,
                                                     kBcachefsMagic};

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

bool on_pseudo_file_system(int descriptor) {
  struct statfs status {};
  if (fstatfs_descriptor(descriptor, &status) != 0) return false;
  return listed(static_cast<unsigned long>(status.f_type), kPseudoFileSystems, std::size(kPseudoFileSystems));
}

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
int open_for_run(const char* name) {
  constexpr int kCommon = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int descriptor = open_descriptor(name, O_RDWR | kCommon);
  if (descriptor == -EACCES || descriptor == -EPERM || descriptor == -EROFS || descriptor == -ETXTBSY) {
    descriptor = open_descriptor(name, O_RDONLY | kCommon);
  }
  return descriptor;
}

bool is_copy_on_write(int descriptor) {
  struct statfs status {};
  if (fstatfs_descriptor(descriptor, &status) != 0) return false;
  return listed(static_cast<unsigned long>(status.f_type), kCopyOnWriteFileSystems,
                std::size(kCopyOnWriteFileSystems));
}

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

// Every signal that can wait, the fault signals included: sent from outside (kill -ABRT for a
// core, a watchdog), they wait like any other, while a fault of the program itself is still
// delivered, as the kernel ends a process whose own fault signal is blocked, and abort()
// unblocks SIGABRT before raising it.
sigset_t deferrable_signals() {
  sigset_t signals;
  sigfillset(&signals);
  return signals;
}

}  // namespace

void prepare_process() {
  // Setting a disposition fails only for a signal that does not exist or cannot be caught.
  for (int ignored : {SIGIO, SIGPIPE, SIGXFSZ}) ::signal(ignored, SIG_IGN);
}

FileHandle LinuxFileLayer::open_file(const char* name) {
  // O_NONBLOCK: a FIFO without a writer, or a file under another process's lease, must never
  // make the open wait.
  int probe = open_descriptor(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (probe < 0) return kNoFile;
  struct stat probed {};
  if (fstat_descriptor(probe, &probed) != 0) {
    close_descriptor(probe);
    return kNoFile;
  }
  // Devices, FIFOs, directories and pseudo files are never written: the probe is all they get.
  if (kind_of(probe, probed) != FileKind::regular) return probe;
  bool writer_elsewhere = has_unlocked_writer(probe);
  close_descriptor(probe);
  if (writer_elsewhere) return kNoFile;

  int descriptor = open_for_run(name);
  if (descriptor < 0) return kNoFile;
  struct stat status {};
  bool same_file = fstat_descriptor(descriptor, &status) == 0 && status.st_dev == probed.st_dev &&
                   status.st_ino == probed.st_ino;
  // A write lock where the run may write: of two runs at once, the first to lock goes on and
  // the other is refused, instead of both holding read locks that neither can turn into a
  // write lock. A read lock where the file is read-only, or already read-locked by another.
  bool locked = same_file && ((access_mode(descriptor) == O_RDWR && lock_whole_file(descriptor, F_WRLCK) == 0) ||
                              lock_whole_file(descriptor, F_RDLCK) == 0);
  if (!locked) {
    close_descriptor(descriptor);
    return kNoFile;
  }
  // Refused while anyone else has the file open; the checks of the state then stand in.
  set_lease(descriptor, F_WRLCK);
  return descriptor;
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
  if (access_mode(descriptor) != O_RDWR) return -1;
  // Turns the run's read lock into a write lock in place; a refusal leaves the read lock.
  return lock_whole_file(descriptor, F_WRLCK) == 0 ? 0 : -1;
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
  if (copies && !has_free_bytes(descriptor, new_length + std::max(new_length / kCopyMarginDivisor, kCopyMarginLeast))) {
    return Space::none;
  }
  // Only the new tail: some file systems (XFS) refuse a request over blocks already there.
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
  return 0;
}

int LinuxFileLayer::set_size(FileHandle file, std::int64_t size) {
  return truncate_descriptor(descriptor_of(file), size) == 0 ? 0 : -1;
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
  // Kept only while the lease holds every writer off: a writer that appends without a lock
  // would land behind the slots the record names. A lease being broken for a writer already
  // says F_UNLCK; one being broken for a reader still keeps writers waiting.
  int lease = ::fcntl(descriptor_of(file), F_GETLEASE);
  if (lease != F_WRLCK && lease != F_RDLCK) return -1;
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
