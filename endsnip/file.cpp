#include "file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace endsnip {
namespace {

// Largest single read or write: Linux moves at most this much per call anyway.
constexpr std::size_t kLargestTransfer = 1u << 30;

// Zeros written per call when the file system cannot allocate blocks by itself.
constexpr std::size_t kZeroFillBlock = 1u << 20;

int open_descriptor(const char* name, int flags) {
  int descriptor;
  do descriptor = ::open(name, flags); while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

int fstat_descriptor(int descriptor, struct stat* status) {
  int result = ::fstat(descriptor, status);
  return result < 0 ? -errno : result;
}

int lock_whole_file(int descriptor, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  int result = ::fcntl(descriptor, F_OFD_SETLK, &lock);
  return result < 0 ? -errno : result;
}

int set_lease(int descriptor, int type) {
  int result = ::fcntl(descriptor, F_SETLEASE, type);
  return result < 0 ? -errno : result;
}

// A read lease is refused with EAGAIN exactly while another descriptor has the file open for
// writing; any other refusal (not the owner, no lease support) tells nothing, so it passes.
bool has_unlocked_writer(int descriptor) {
  int result = set_lease(descriptor, F_RDLCK);
  if (result == -EAGAIN) return true;
  if (result == 0) set_lease(descriptor, F_UNLCK);
  return false;
}

Kind kind_of(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return Kind::regular;
  if (S_ISDIR(status.st_mode)) return Kind::directory;
  return Kind::other;
}

int fallocate_range(int descriptor, std::int64_t offset, std::int64_t length) {
  int result;
  do result = ::fallocate(descriptor, 0, offset, length); while (result < 0 && errno == EINTR);
  return result < 0 ? -errno : result;
}

}  // namespace

OpenFile open_file(const char* name, Access access) {
  // O_NONBLOCK: a FIFO without a writer, or a file under another process's lease, must never
  // make the open wait.
  int flags = (access == Access::read ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  OpenFile file;
  file.descriptor = open_descriptor(name, flags);
  if (file.descriptor < 0) return file;
  struct stat status {};
  bool usable = fstat_descriptor(file.descriptor, &status) == 0;
  if (usable) file.kind = kind_of(status);
  if (usable && file.kind == Kind::regular) {
    usable = lock_whole_file(file.descriptor, access == Access::read ? F_RDLCK : F_WRLCK) == 0;
    if (usable && access == Access::read) usable = !has_unlocked_writer(file.descriptor);
  }
  if (!usable) {
    close_file(file.descriptor);
    file.descriptor = -1;
  }
  return file;
}

std::int64_t query_size(int descriptor) {
  struct stat status {};
  if (fstat_descriptor(descriptor, &status) != 0) return -1;
  return status.st_size;
}

ssize_t read_at(int descriptor, unsigned char* bytes, std::size_t length, std::int64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    std::size_t ask = std::min(length - done, kLargestTransfer);
    ssize_t got = ::pread(descriptor, bytes + done, ask, offset + static_cast<std::int64_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

int write_at(int descriptor, const unsigned char* bytes, std::size_t length, std::int64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    std::size_t ask = std::min(length - done, kLargestTransfer);
    ssize_t put = ::pwrite(descriptor, bytes + done, ask, offset + static_cast<std::int64_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return -1;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

int set_size(int descriptor, std::int64_t size) {
  int result;
  do result = ::ftruncate(descriptor, size); while (result < 0 && errno == EINTR);
  return result < 0 ? -1 : 0;
}

int reserve_size(int descriptor, std::int64_t current_size, std::int64_t size) {
  if (size <= current_size) return 0;
  int result = fallocate_range(descriptor, 0, size);
  if (result == 0) return 0;
  if (result != -EOPNOTSUPP) return -1;
  // Without fallocate, writing the new tail for real allocates it; the old content stays put.
  static unsigned char zeros[kZeroFillBlock];
  for (std::int64_t at = current_size; at < size;) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kZeroFillBlock));
    if (write_at(descriptor, zeros, piece, at) != 0) return -1;
    at += static_cast<std::int64_t>(piece);
  }
  return 0;
}

int close_file(int descriptor) {
  // Linux frees the descriptor even when close reports EINTR, so it is never retried.
  int result = ::close(descriptor);
  return result < 0 && errno != EINTR ? -1 : 0;
}

}  // namespace endsnip
