#include "ferrit/linux/caller_object.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "ferrit/linux/linux_process.h"

namespace ferrit {
namespace {

// Kept bytes and holes go back through this buffer, as much at a time as the staging buffer
// takes of the text.
constexpr std::size_t kCopyBytes = 256 << 10;
alignas(64) unsigned char g_copy[kCopyBytes];
// What a hole reads as, written where a file system cannot make one.
constexpr std::size_t kZeroBytes = 64 << 10;
const unsigned char kZeros[kZeroBytes] = {};
// Where a hole ends that reaches past the object's end.
constexpr std::uint64_t kNoEnd = UINT64_MAX;
// File systems known to overwrite a block in place; on every other one (btrfs, ZFS, network and
// FUSE file systems) each block written over counts as written anew, and so does each block
// given back. The ext2, ext3 and ext4 drivers share one magic number.
constexpr unsigned long kJfsMagic = 0x3153464a;
constexpr unsigned long kInPlaceFileSystems[] = {TMPFS_MAGIC,       HUGETLBFS_MAGIC, RAMFS_MAGIC,
                                                 EXT4_SUPER_MAGIC,  XFS_SUPER_MAGIC, kJfsMagic,
                                                 REISERFS_SUPER_MAGIC, MSDOS_SUPER_MAGIC, EXFAT_SUPER_MAGIC};
// Room kept free on such a file system beyond what the text has written, so that the caller's
// bytes can still be put back (btrfs wants room for the blocks and their metadata): a sixteenth
// of it, and at least a few megabytes.
constexpr std::uint64_t kGiveBackMarginDivisor = 16;
constexpr std::uint64_t kGiveBackMarginLeast = 4 << 20;

std::uint64_t round_down(std::uint64_t value, std::uint64_t unit) { return value / unit * unit; }
std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) { return round_down(value + unit - 1, unit); }

// Nothing more goes into the object once the run's bound has passed: the run has failed, and a
// long piece of work, such as a conversion, would still be writing when the alarm ends the
// process as stuck. What went in is given back all the same.
bool run_is_over() {
  std::int64_t deadline = run_deadline();
  return deadline != 0 && now_milliseconds() >= deadline;
}

int size_of(int descriptor, std::uint64_t* size) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return errno;
  *size = static_cast<std::uint64_t>(status.st_size);
  return 0;
}

// ---- A copy into a mapping that a cut of the file cannot turn into a signal ---------------
// A shared mapping of a file faults once the file is cut below a page of it: the copy into it
// runs with a handler for that fault which ends the copy with EFAULT instead of the process.

sigjmp_buf g_fault_exit;
volatile std::sig_atomic_t g_guarding = 0;
volatile std::uintptr_t g_guarded_start = 0;
volatile std::uintptr_t g_guarded_end = 0;

void on_bus_error(int number, siginfo_t* information, void* /*context*/) {
  auto address = reinterpret_cast<std::uintptr_t>(information->si_addr);
  if (g_guarding != 0 && address >= g_guarded_start && address < g_guarded_end) {
    g_guarding = 0;
    siglongjmp(g_fault_exit, 1);
  }
  // A fault of anything else is ferrit's own: with the default action back, the instruction
  // faults again and ends the process as it would have.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  (void)::sigaction(number, &fallback, nullptr);
}

bool guard_against_bus_errors() {
  static bool installed = false;
  if (installed) return true;
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  if (::sigemptyset(&action.sa_mask) != 0 || ::sigaction(SIGBUS, &action, nullptr) != 0) return false;
  installed = true;
  return true;
}

int copy_guarded(unsigned char* to, const unsigned char* from, std::size_t count) {
  if (!guard_against_bus_errors()) return errno;
  if (sigsetjmp(g_fault_exit, 1) != 0) return EFAULT;
  g_guarded_start = reinterpret_cast<std::uintptr_t>(to);
  g_guarded_end = reinterpret_cast<std::uintptr_t>(to) + count;
  g_guarding = 1;
  // The copy stays between the two flags: the compiler may not move its stores past them.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_guarding = 0;
  return 0;
}

// Gives the mapped pages their memory before the copy: a file system that is full, or a pool
// of huge pages that is empty, is then an error here rather than a fault in the copy. A kernel
// that cannot do it leaves the faults to the guarded copy.
int populate(void* mapped, std::size_t span) {
  int result;
  do result = ::madvise(mapped, span, MADV_POPULATE_WRITE); while (result != 0 && errno == EINTR);
  return result == 0 || errno == EINVAL ? 0 : errno;
}

int write_through_mapping(int descriptor, std::uint64_t page, std::uint64_t offset, const unsigned char* bytes,
                          std::size_t count) {
  std::uint64_t start = round_down(offset, page);
  auto span = static_cast<std::size_t>(round_up(offset - start + count, page));
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, static_cast<off_t>(start));
  if (mapped == MAP_FAILED) return errno;
  int failed = populate(mapped, span);
  if (failed == 0) failed = copy_guarded(static_cast<unsigned char*>(mapped) + (offset - start), bytes, count);
  if (::munmap(mapped, span) != 0 && failed == 0) failed = errno;
  return failed;
}

// Writes `count` bytes at `offset` of the object, the way the object takes them.
int put_bytes(const CallerObject& object, std::uint64_t offset, const unsigned char* bytes, std::size_t count) {
  if (count == 0) return 0;
  if (object.mapped_page_bytes != 0) {
    return write_through_mapping(object.descriptor, object.mapped_page_bytes, offset, bytes, count);
  }
  // A file is always ready for a write: the wait's bound only ends one that signals keep
  // interrupting.
  return write_all(object.descriptor, bytes, count, static_cast<std::int64_t>(offset),
                   now_milliseconds() + kWaitMilliseconds);
}

// The same for a piece that ends where the object ends, through a mapping, which cannot grow the
// object: a cut under a positioned write there would let it grow the object back to its very
// size, which no look after could tell from no cut at all. A file system that maps no file
// takes a positioned write.
int put_bytes_at_the_end(const CallerObject& object, std::uint64_t offset, const unsigned char* bytes,
                         std::size_t count) {
  static const long page_bytes = ::sysconf(_SC_PAGESIZE);
  if (count == 0 || object.mapped_page_bytes != 0 || page_bytes <= 0) return put_bytes(object, offset, bytes, count);
  int failed = write_through_mapping(object.descriptor, static_cast<std::uint64_t>(page_bytes), offset, bytes, count);
  return failed == ENODEV ? put_bytes(object, offset, bytes, count) : failed;
}

// The same, as far as the object reaches now: what the caller cut away is not brought back.
int put_back(const CallerObject& object, std::uint64_t offset, const unsigned char* bytes, std::size_t count) {
  std::uint64_t size = 0;
  int failed = size_of(object.descriptor, &size);
  if (failed != 0 || offset >= size) return failed;
  return put_bytes(object, offset, bytes, static_cast<std::size_t>(std::min<std::uint64_t>(count, size - offset)));
}

int read_at(int descriptor, std::uint64_t offset, unsigned char* bytes, std::size_t count, std::size_t* got) {
  ssize_t read;
  do read = ::pread(descriptor, bytes, count, static_cast<off_t>(offset)); while (read < 0 && errno == EINTR);
  if (read < 0) return errno;
  *got = static_cast<std::size_t>(read);
  return 0;
}

// ---- Keeping what is written over -----------------------------------------------------------

// Copies the object's bytes from `start` to `end` into the kept memfd at the same offsets.
int keep_bytes(CallerObject* object, std::uint64_t start, std::uint64_t end) {
  if (object->kept < 0) {
    object->kept = ::memfd_create("ferrit-kept", MFD_CLOEXEC);
    if (object->kept < 0) return errno;
  }
  for (std::uint64_t at = start; at < end;) {
    if (run_is_over()) return ETIMEDOUT;
    std::size_t got = 0;
    int failed = read_at(object->descriptor, at, g_copy, std::min<std::uint64_t>(kCopyBytes, end - at), &got);
    if (failed != 0) return failed;
    // The object ends here now: past its end there is nothing of the caller's to keep.
    if (got == 0) return 0;
    failed = write_all(object->kept, g_copy, got, static_cast<std::int64_t>(at),
                       now_milliseconds() + kWaitMilliseconds);
    if (failed != 0) return failed;
    at += got;
  }
  return 0;
}

// Makes sure that every byte below `end` is kept, or known to have been a hole, before any is
// written over. Holes are found with SEEK_DATA and SEEK_HOLE: a fresh object is all hole and
// costs one look; where the file system cannot tell, every byte counts as data.
int keep_before(CallerObject* object, std::uint64_t end) {
  if (object->allocated_whole && object->kept_end < end) {
    int failed = keep_bytes(object, object->kept_end, end);
    if (failed != 0) return failed;
    object->kept_end = end;
  }
  while (object->kept_end < end) {
    std::uint64_t from = object->kept_end;
    if (from < object->hole_end) {
      object->kept_end = std::min(end, object->hole_end);
      continue;
    }
    off_t data = ::lseek(object->descriptor, static_cast<off_t>(from), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      object->hole_end = kNoEnd;
      continue;
    }
    if (data > static_cast<off_t>(from)) {
      object->hole_end = static_cast<std::uint64_t>(data);
      continue;
    }
    std::uint64_t data_end = end;
    off_t hole = data < 0 ? -1 : ::lseek(object->descriptor, static_cast<off_t>(from), SEEK_HOLE);
    if (hole > static_cast<off_t>(from)) data_end = std::min(end, static_cast<std::uint64_t>(hole));
    int failed = keep_bytes(object, from, data_end);
    if (failed != 0) return failed;
    object->kept_end = data_end;
  }
  return 0;
}

bool overwrites_in_place(unsigned long type) {
  return std::any_of(std::begin(kInPlaceFileSystems), std::end(kInPlaceFileSystems),
                     [type](unsigned long known) { return known == type; });
}

// Where each block written over is written anew, the caller's bytes go back only into room
// the file system still has: a text that would take that room is refused first, with ENOSPC.
int keep_room_to_give_back(const CallerObject& object) {
  if (!object.writes_anew || object.kept < 0) return 0;
  struct statfs file_system {};
  if (::fstatfs(object.descriptor, &file_system) != 0) return errno;
  auto room = static_cast<std::uint64_t>(file_system.f_bavail) * static_cast<std::uint64_t>(file_system.f_bsize);
  std::uint64_t needed = object.kept_end + std::max(object.kept_end / kGiveBackMarginDivisor, kGiveBackMarginLeast);
  return room >= needed ? 0 : ENOSPC;
}

// ---- Giving back ----------------------------------------------------------------------------

int write_zeros(const CallerObject& object, std::uint64_t start, std::uint64_t end) {
  for (std::uint64_t at = start; at < end;) {
    auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kZeroBytes, end - at));
    int failed = put_back(object, at, kZeros, count);
    if (failed != 0) return failed;
    at += count;
  }
  return 0;
}

// Makes the bytes from `start` to `end`, which were a hole, one again; up to `limit` the object
// is known to have been a hole too, so that a block ferrit filled only in part is given back
// whole. Where the file system makes no holes, or not of part of a block, zeros stand in.
int make_hole(const CallerObject& object, std::uint64_t start, std::uint64_t end, std::uint64_t limit) {
  std::uint64_t block = object.block_bytes;
  std::uint64_t punch_start = round_up(start, block);
  std::uint64_t punch_end = round_down(limit, block);
  if (punch_start >= punch_end) return write_zeros(object, start, end);
  int failed = write_zeros(object, start, std::min(punch_start, end));
  int punched;
  do {
    punched = ::fallocate(object.descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(punch_start), static_cast<off_t>(punch_end - punch_start));
  } while (punched != 0 && errno == EINTR);
  int rest = punched == 0 ? write_zeros(object, std::max(punch_end, start), end)
                          : write_zeros(object, punch_start, end);
  return failed != 0 ? failed : rest;
}

// True when the object's bytes from `start` to `end` are all 0, or past its end.
bool reads_as_zeros(const CallerObject& object, std::uint64_t start, std::uint64_t end) {
  for (std::uint64_t at = start; at < end;) {
    std::size_t got = 0;
    if (read_at(object.descriptor, at, g_copy, std::min<std::uint64_t>(kCopyBytes, end - at), &got) != 0) return false;
    if (got == 0) return true;
    for (std::size_t done = 0; done < got; done += kZeroBytes) {
      if (std::memcmp(g_copy + done, kZeros, std::min(kZeroBytes, got - done)) != 0) return false;
    }
    at += got;
  }
  return true;
}

// Writes the kept bytes from `start` to `end` back into the object.
int copy_back(const CallerObject& object, std::uint64_t start, std::uint64_t end) {
  for (std::uint64_t at = start; at < end;) {
    std::size_t got = 0;
    int failed = read_at(object.kept, at, g_copy, std::min<std::uint64_t>(kCopyBytes, end - at), &got);
    if (failed != 0) return failed;
    if (got == 0) return EIO;
    failed = put_back(object, at, g_copy, got);
    if (failed != 0) return failed;
    at += got;
  }
  return 0;
}

// Where the next kept bytes at or after `at` begin and end, below `end`; both `end` when none.
void next_kept(const CallerObject& object, std::uint64_t at, std::uint64_t end, std::uint64_t* start,
               std::uint64_t* stop) {
  *start = *stop = end;
  if (object.kept < 0) return;
  off_t data = ::lseek(object.kept, static_cast<off_t>(at), SEEK_DATA);
  // A memfd tells its holes; should it not, everything is copied back, which is never wrong.
  if (data < 0 && errno != ENXIO) data = static_cast<off_t>(at);
  if (data < 0 || static_cast<std::uint64_t>(data) >= end) return;
  *start = static_cast<std::uint64_t>(data);
  off_t hole = ::lseek(object.kept, data, SEEK_HOLE);
  if (hole > data) *stop = std::min(end, static_cast<std::uint64_t>(hole));
}

// Forgets what was written and kept: nothing is given back after this.
void let_go(CallerObject* object) {
  if (object->kept >= 0) (void)::close(object->kept);
  object->kept = -1;
  object->kept_end = 0;
  object->hole_end = 0;
}

}  // namespace

int take_caller_object(CallerObject* object, int descriptor) {
  let_go(object);
  *object = CallerObject{};
  object->descriptor = descriptor;
  int flags = ::fcntl(descriptor, F_GETFL);
  struct stat status {};
  struct statfs file_system {};
  static const long base_page_bytes = ::sysconf(_SC_PAGESIZE);
  if (flags < 0 || ::fstat(descriptor, &status) != 0 || ::fstatfs(descriptor, &file_system) != 0 ||
      base_page_bytes <= 0) {
    return errno != 0 ? errno : EINVAL;
  }
  object->block_bytes = status.st_blksize > 0 ? static_cast<std::size_t>(status.st_blksize) : 1;
  object->allocated_whole = status.st_size > 0 && status.st_blocks >= (status.st_size + 511) / 512;
  object->writes_anew = !overwrites_in_place(static_cast<unsigned long>(file_system.f_type));
  if ((flags & O_APPEND) != 0) object->mapped_page_bytes = static_cast<std::size_t>(base_page_bytes);
  if (file_system.f_type == HUGETLBFS_MAGIC) {
    // A huge-page object is mapped in its own pages, which no smaller mapping can reach. Its
    // file system tells no holes, but counts its pages: one that holds none is all hole.
    object->mapped_page_bytes = static_cast<std::size_t>(file_system.f_bsize);
    if (status.st_blocks == 0) object->hole_end = kNoEnd;
  }
  return 0;
}

int write_to_caller_object(void* context, std::uint64_t offset, const unsigned char* bytes, std::size_t count) {
  auto* object = static_cast<CallerObject*>(context);
  if (run_is_over()) return ETIMEDOUT;
  int failed = keep_before(object, offset + count);
  if (failed == 0) failed = keep_room_to_give_back(*object);
  std::uint64_t size = 0;
  if (failed == 0) failed = size_of(object->descriptor, &size);
  if (failed != 0) return failed;
  // The caller's size is its reservation, and it may cut it under the run: nothing goes past
  // it. The size is looked at last, right before the write.
  if (offset + count > size) return ENOSPC;
  failed = offset + count == size ? put_bytes_at_the_end(*object, offset, bytes, count)
                                  : put_bytes(*object, offset, bytes, count);
  // A cut that came between that look and the write is not seen by the write, which then grows
  // the object back to the piece's end over a hole: a piece the object shrank under is no piece.
  std::uint64_t size_after = 0;
  if (failed == 0) failed = size_of(object->descriptor, &size_after);
  return failed == 0 && size_after < size ? ENOSPC : failed;
}

int read_from_caller_object(void* context, std::uint64_t offset, unsigned char* bytes, std::size_t count) {
  const auto* object = static_cast<const CallerObject*>(context);
  for (std::size_t done = 0; done < count;) {
    std::size_t got = 0;
    int failed = read_at(object->descriptor, offset + done, bytes + done, count - done, &got);
    if (failed != 0) return failed;
    // An object that has shrunk under the run.
    if (got == 0) return EIO;
    done += got;
  }
  return 0;
}

bool holds_written_bytes(const CallerObject& object) { return object.descriptor >= 0 && object.kept_end != 0; }

int give_back_caller_object(CallerObject* object) { return keep_caller_object_text(object, 0); }

int keep_caller_object_text(CallerObject* object, std::uint64_t length) {
  if (!holds_written_bytes(*object)) return 0;
  std::uint64_t size = 0;
  int first_failure = size_of(object->descriptor, &size);
  std::uint64_t end = first_failure == 0 ? std::min(object->kept_end, size) : 0;
  // The block that the last byte written is in was a hole past it too, when looked at: it is
  // given back whole while nothing but zeros has come there since.
  std::uint64_t hole_limit = end;
  if (object->hole_end > object->kept_end) {
    std::uint64_t block_end = std::min(round_up(end, object->block_bytes), object->hole_end);
    if (reads_as_zeros(*object, end, block_end)) hole_limit = block_end;
  }
  for (std::uint64_t at = length; at < end;) {
    std::uint64_t start = end;
    std::uint64_t stop = end;
    next_kept(*object, at, end, &start, &stop);
    int failed = start > at ? make_hole(*object, at, start, start == end ? std::max(hole_limit, end) : start) : 0;
    if (first_failure == 0) first_failure = failed;
    failed = start < end ? copy_back(*object, start, stop) : 0;
    if (first_failure == 0) first_failure = failed;
    at = stop;
  }
  // Where a part past a text could not be put back, nothing is let go: the run has failed, and
  // its end gives the whole object back, the text included.
  if (first_failure == 0 || length == 0) let_go(object);
  return first_failure;
}

}  // namespace ferrit
