// The shared objects a caller may hand ferrit, as the tests make them: a fresh memfd (all hole),
// one the caller reuses (full of its own bytes), one with both, one opened for appending, a file
// on a small tmpfs of its own, a huge-page memfd; and the snapshot that tells whether a run left
// one exactly as the caller did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ferrittest {

// What the caller's own bytes in its object are; no owner in these tests sends them.
constexpr char kMarker = '#';
constexpr char kOtherMarker = '%';

// A descriptor of the test's own, closed when the object goes.
class Descriptor {
 public:
  explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

enum class ObjectKind {
  fresh,   // nothing written: every byte a hole that reads as 0
  filled,  // the marker in every byte, as a caller that reuses its object leaves it
  patchy,  // the marker in the first quarter, a hole, the other marker in the third, a hole
};

// A memfd of `room` bytes of `kind`; -1 when it cannot be made.
int caller_object(ObjectKind kind, std::size_t room);

// The same object opened once more, for reading and writing at its end only, as a caller may
// pass it; -1 when it cannot be.
int appending_descriptor(int object);

// Writes `kind`'s bytes into `object`, which is `room` bytes long, through a mapping (a
// huge-page object takes no write); false when they cannot be put there.
bool fill_object(int object, ObjectKind kind, std::size_t room);

// Everything a run could have changed in an object: its size, its bytes, its allocated blocks.
struct ObjectSnapshot {
  std::int64_t size = -1;
  std::int64_t blocks = -1;  // 512-byte blocks the file system holds for it
  std::string bytes;
};

ObjectSnapshot snapshot_of(int object);

// The object's bytes from `offset`, `count` of them (fewer past its end).
std::string bytes_of(int object, std::size_t offset, std::size_t count);

// Checks that `object` is as `before` says, every byte of it; `same_blocks`: that it also holds
// as many blocks (a hole ferrit wrote into is a hole again).
void expect_as_left(int object, const ObjectSnapshot& before, bool same_blocks);

// Checks that `object` holds `block` at its start and, after it, what `before` says.
void expect_block_then_as_left(int object, const std::string& block, const ObjectSnapshot& before);

// A file of `room` bytes alone on a tmpfs of `file_system_bytes` that only the descriptor
// reaches (the file system goes with its last descriptor), open for reading and writing with
// `extra_flags`; -1 with `*why` set when no such file system can be mounted here.
int file_on_small_tmpfs(std::size_t file_system_bytes, std::size_t room, int extra_flags, std::string* why);

// Makes a file at `path` that takes all the room of its file system but `free_bytes`, as an
// unprivileged writer sees it; false when it cannot be made.
bool fill_disk_leaving(const std::string& path, long long free_bytes);

// Huge pages held free for the test: as root, the system's pool is grown by what the test needs
// and shrunk back when the object goes; otherwise the pool must have them free already. Tests
// that hold them take turns.
class HugePages {
 public:
  explicit HugePages(long pages);
  ~HugePages();
  HugePages(const HugePages&) = delete;
  HugePages& operator=(const HugePages&) = delete;
  // Empty when the pages are there, otherwise why not, for a skip.
  const std::string& missing() const { return missing_; }
  // The size of one huge page, in bytes.
  std::size_t page_bytes() const { return page_bytes_; }
  // How many huge pages are free now, in the whole system.
  long free_pages() const;

 private:
  int lock_ = -1;
  long added_ = 0;
  std::size_t page_bytes_ = 0;
  std::string missing_;
};

// A huge-page memfd of `room` bytes (a whole number of huge pages); -1 when it cannot be made.
int huge_page_object(std::size_t room);

}  // namespace ferrittest
