/*
 * Makes the memory and files the tests hand over, and checks afterwards what became of them. A
 * test makes an object, takes a snapshot, lets the run work on it, then passes both to one of the
 * expect functions, which take a second snapshot and compare. The makers report trouble by return
 * value or message and raise no test failure, so the test can choose to skip. A descriptor they
 * return belongs to the caller.
 */
#include "shared_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "passing.h"

namespace ferrittest {
namespace {

constexpr const char* kPoolPath = "/proc/sys/vm/nr_hugepages";

// The caller's bytes of `kind` at `offset`, 0 where it leaves a hole.
char byte_of(ObjectKind kind, std::size_t offset, std::size_t room) {
  if (kind == ObjectKind::filled) return kMarker;
  if (kind == ObjectKind::fresh) return 0;
  // Adding 1 keeps the divisor above zero and the result at 3 or less. With room 4096 a quarter is
  // 1025 bytes: 0 to 1024 hold the first marker, 2050 to 3074 the other, and the rest is 0.
  // caller_object uses the same width, so both ways of filling agree.
  std::size_t quarter = offset / (room / 4 + 1);
  return quarter == 0 ? kMarker : quarter == 2 ? kOtherMarker : 0;
}

// Continues after short writes and signals. A result of 0 counts as failure, since retrying it
// could loop forever.
bool write_at(int descriptor, const std::string& bytes, std::size_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = ::pwrite(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// Where the bytes an object holds first differ from those it should, told for a failure
// message, or empty when they do not.
std::string first_difference(const std::string& a, const std::string& b) {
  // With both ends given, a length difference is a mismatch too: "abc" against "abcd" differs at
  // byte 3, where the first side shows "(end)".
  auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (mismatch.first == a.end() && mismatch.second == b.end()) return {};
  std::size_t at = static_cast<std::size_t>(mismatch.first - a.begin());
  auto shown = [at](const std::string& bytes) {
    std::string part = bytes.substr(std::min(at, bytes.size()), 16);
    std::string hex;
    char digits[4];
    // Unsigned, because a negative char would be widened and print as ffffffc3 instead of c3,
    // overrunning the three characters there is room for.
    for (unsigned char byte : part) {
      std::snprintf(digits, sizeof digits, "%02x ", byte);
      hex += digits;
    }
    return hex.empty() ? std::string("(end)") : hex;
  };
  return "first difference at byte " + std::to_string(at) + ": " + shown(a) + "where it should hold " + shown(b);
}

long read_number(const std::string& path) {
  std::ifstream file(path);
  long value = -1;
  file >> value;
  // The stream's state decides, not the value: a failed parse stores 0, which would pass for a
  // real number.
  return file ? value : -1;
}

bool write_number(const std::string& path, long value) {
  std::ofstream file(path);
  file << value << '\n';
  // The number sits in the stream's buffer until the close, so a refusal by the kernel shows only
  // after it.
  file.close();
  return static_cast<bool>(file);
}

// A line of /proc/meminfo, such as "HugePages_Free:", as a number; -1 when it is not there.
long meminfo_value(const std::string& name) {
  std::ifstream file("/proc/meminfo");
  std::string key;
  long value = -1;
  while (file >> key >> value) {
    if (key == name) return value;
    // Drops the rest of the line, such as the "kB" unit, so that the next read starts at a key.
    file.ignore(256, '\n');
  }
  return -1;
}

// Sends `descriptor` over `socket`, with one byte.
bool send_descriptor(int socket, int descriptor) {
  const char byte = 0;
  return testsupport::send_with_descriptor(socket, &byte, 1, descriptor, 0) == 1;
}

int receive_descriptor(int socket) {
  char byte = 0;
  iovec vector{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Close-on-exec is set as the descriptor arrives, leaving no moment in which another thread's
  // exec could inherit it.
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int descriptor = -1;
  // Copied bytewise, since the data area is not promised to be aligned for an int.
  std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
  return descriptor;
}

// In a child of its own: a mount namespace of its own (with a user namespace where it is not
// root), a tmpfs over /tmp there, and the file on it.
int make_small_tmpfs_file(int socket, std::size_t file_system_bytes, std::size_t room, int extra_flags) {
  // Both ids are read before unshare: in a new user namespace they read as the overflow id until
  // the maps are written.
  uid_t user = ::geteuid();
  gid_t group = ::getegid();
  int spaces = user == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
  if (::unshare(spaces) != 0) return 10;
  if (user != 0) {
    // The kernel refuses an unprivileged gid_map until setgroups is denied, so this comes first.
    // Each temporary stream closes at the end of its statement, which sends its text in one write
    // and in this order. The maps make the caller's own id appear as 0 inside.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << user << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << group << " 1";
  }
  // Without private propagation the mount below could spread to the namespace this one was copied
  // from and cover the real /tmp.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  std::string options = "size=" + std::to_string(file_system_bytes);
  if (::mount("ferrit-test", "/tmp", "tmpfs", 0, options.c_str()) != 0) return 12;
  int file = ::open("/tmp/object", O_RDWR | O_CREAT | O_CLOEXEC | extra_flags, 0600);
  if (file < 0 || ::ftruncate(file, static_cast<off_t>(room)) != 0) return 13;
  // Each failing step has its own exit status, 10 to 14, which file_on_small_tmpfs puts in its
  // message.
  return send_descriptor(socket, file) ? 0 : 14;
}

}  // namespace

Descriptor::~Descriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

int caller_object(ObjectKind kind, std::size_t room) {
  int object = ::memfd_create("ferrit-test-object", MFD_CLOEXEC);
  if (object < 0 || ::ftruncate(object, static_cast<off_t>(room)) != 0) return -1;
  if (kind == ObjectKind::filled) {
    if (!write_at(object, std::string(room, kMarker), 0)) return -1;
  } else if (kind == ObjectKind::patchy) {
    std::size_t quarter = room / 4 + 1;
    if (!write_at(object, std::string(quarter, kMarker), 0)) return -1;
    // The third quarter may be cut short by the end: with room 5 a quarter is 2, the part starts
    // at byte 4 and only 1 byte is left.
    if (!write_at(object, std::string(std::min(quarter, room - 2 * quarter), kOtherMarker), 2 * quarter)) return -1;
  }
  return object;
}

int appending_descriptor(int object) {
  // Opening through /proc gives a separate open file description, so O_APPEND does not reach the
  // original descriptor as it would through a dup.
  return ::open(("/proc/self/fd/" + std::to_string(object)).c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
}

bool fill_object(int object, ObjectKind kind, std::size_t room) {
  if (kind == ObjectKind::fresh) return true;
  void* mapped = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_SHARED, object, 0);
  if (mapped == MAP_FAILED) return false;
  auto* bytes = static_cast<char*>(mapped);
  for (std::size_t at = 0; at < room; ++at) {
    char byte = byte_of(kind, at, room);
    // Zero bytes are skipped, because storing even a 0 would allocate the page and end the hole.
    if (byte != 0) bytes[at] = byte;
  }
  return ::munmap(mapped, room) == 0;
}

ObjectSnapshot snapshot_of(int object) {
  ObjectSnapshot snapshot;
  struct stat status {};
  // On failure the snapshot keeps its -1 size and blocks and has no bytes.
  if (::fstat(object, &status) != 0) return snapshot;
  snapshot.size = status.st_size;
  snapshot.blocks = status.st_blocks;
  snapshot.bytes = bytes_of(object, 0, static_cast<std::size_t>(status.st_size));
  return snapshot;
}

std::string bytes_of(int object, std::size_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(object, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  // Cut to what was really read, so that an early end or an error shows as a shorter string and
  // not as zeros.
  bytes.resize(done);
  return bytes;
}

void expect_as_left(int object, const ObjectSnapshot& before, bool same_blocks) {
  ObjectSnapshot after = snapshot_of(object);
  EXPECT_EQ(after.size, before.size) << "the object changed its size";
  std::string difference = first_difference(after.bytes, before.bytes);
  EXPECT_TRUE(difference.empty()) << difference;
  if (same_blocks) {
    EXPECT_EQ(after.blocks, before.blocks) << "the object holds other blocks than it did";
  }
}

void expect_block_then_as_left(int object, const std::string& block, const ObjectSnapshot& before) {
  ObjectSnapshot after = snapshot_of(object);
  EXPECT_EQ(after.size, before.size) << "the object changed its size";
  // A 4-byte block over 4096 bytes expects those 4 and then the old bytes from offset 4 on. The
  // min keeps substr in range when the block is longer than the object was.
  std::string expected = block + before.bytes.substr(std::min(block.size(), before.bytes.size()));
  std::string difference = first_difference(after.bytes, expected);
  EXPECT_TRUE(difference.empty()) << difference;
}

int file_on_small_tmpfs(std::size_t file_system_bytes, std::size_t room, int extra_flags, std::string* why) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    *why = "no socket pair";
    return -1;
  }
  pid_t child = ::fork();
  // The namespaces are changed in a child so that the test process keeps its own. _exit skips the
  // exit handlers and buffered output copied from the parent.
  if (child == 0) ::_exit(make_small_tmpfs_file(ends[1], file_system_bytes, room, extra_flags));
  ::close(ends[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The child has ended by now, but the descriptor it sent waits in the socket and keeps the file
  // alive.
  int file = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? receive_descriptor(ends[0]) : -1;
  ::close(ends[0]);
  if (file < 0) {
    *why = "no tmpfs of the test's own can be mounted here (step " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
  }
  return file;
}

bool fill_disk_leaving(const std::string& path, long long free_bytes) {
  ::sync();
  struct statvfs status {};
  std::string directory = path.substr(0, path.rfind('/'));
  if (::statvfs(directory.c_str(), &status) != 0) return false;
  // Room for unprivileged writers, less what is to stay free: 1000 blocks of 4096 are 4096000
  // bytes, so leaving 96000 takes a file of 4000000.
  long long fill = static_cast<long long>(status.f_bavail) * static_cast<long long>(status.f_frsize) - free_bytes;
  int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return false;
  // fallocate reserves real blocks, where a file merely extended would be a hole and take no room.
  // If the free room is already at or below the target, the answer is false.
  bool filled = fill > 0 && ::fallocate(file, 0, 0, fill) == 0 && ::fsync(file) == 0;
  ::close(file);
  ::sync();
  return filled;
}

HugePages::HugePages(long pages) {
  // A lock on the pool's own file, which every test that changes the pool opens.
  lock_ = ::open(kPoolPath, O_RDONLY | O_CLOEXEC);
  if (lock_ >= 0) {
    // Waits for whichever test holds the pool; the lock lasts until the destructor closes the
    // descriptor.
    while (::flock(lock_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  long page_kilobytes = meminfo_value("Hugepagesize:");
  if (page_kilobytes <= 0) {
    missing_ = "this system has no huge pages";
    return;
  }
  // Kilobytes to bytes: 2048 becomes 2097152.
  page_bytes_ = static_cast<std::size_t>(page_kilobytes) << 10;
  // Enough are free already, so added_ stays 0 and the destructor leaves the pool as it is.
  if (meminfo_value("HugePages_Free:") >= pages) return;
  if (::geteuid() != 0) {
    missing_ = "fewer than " + std::to_string(pages) + " huge pages are free, and only root may reserve more (" +
               kPoolPath + ")";
    return;
  }
  long pool = read_number(kPoolPath);
  if (pool < 0 || !write_number(kPoolPath, pool + pages)) {
    missing_ = std::string("cannot grow the huge page pool through ") + kPoolPath;
    return;
  }
  // The kernel may grant fewer pages than asked, so the growth is measured: a pool of 10 asked for
  // 4 more that reads 13 gives 3. It is kept even when that is too few, so the destructor can take
  // it back.
  added_ = read_number(kPoolPath) - pool;
  if (meminfo_value("HugePages_Free:") < pages) {
    missing_ = "the system could not make " + std::to_string(pages) + " huge pages free";
  }
}

long HugePages::free_pages() const { return meminfo_value("HugePages_Free:"); }

HugePages::~HugePages() {
  long pool = added_ > 0 ? read_number(kPoolPath) : -1;
  // Subtracts this object's share from the current size, which keeps changes made by others
  // meanwhile. When nothing was added, pool is -1 and nothing is written.
  if (pool >= added_) write_number(kPoolPath, pool - added_);
  // Released last, so the next holder sees the pool already shrunk.
  if (lock_ >= 0) ::close(lock_);
}

int huge_page_object(std::size_t room) {
  int object = ::memfd_create("ferrit-test-huge", MFD_CLOEXEC | MFD_HUGETLB);
  if (object < 0) return -1;
  // This sets only the size, which the kernel refuses unless it is a whole number of huge pages;
  // the pages themselves are taken when first touched.
  if (::ftruncate(object, static_cast<off_t>(room)) != 0) {
    ::close(object);
    return -1;
  }
  return object;
}

}  // namespace ferrittest
