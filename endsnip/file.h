// The file operations ENDSNIP's trim and prepend are built on, as one interface: the Linux
// layer (file_linux.h) and the Windows one (file_windows.h) are the ones the program runs on;
// tests put a failing, pausing or recording layer around them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace endsnip {

// An open file as the layer numbers it.
using FileHandle = std::int64_t;
inline constexpr FileHandle kNoFile = -1;

// A device stands for everything that is not a stored file: character and block devices,
// FIFOs, sockets, and the kernel's pseudo files (whose size says nothing about their content).
enum class FileKind { regular, directory, device };

// What the run compares to tell whether someone else changed the file meanwhile.
struct FileState {
  FileKind kind = FileKind::device;
  std::uint64_t volume = 0;    // the file system that holds it
  std::uint64_t identity = 0;  // the file within it
  std::int64_t size = 0;
  // Times in the system's own steps: nanoseconds on Linux, 100 nanoseconds on Windows.
  std::int64_t modified = 0;   // last change of the content
  std::int64_t changed = 0;    // last change of the content or of the attributes
  std::int64_t steps_per_second = 1000000000;
  // What tells this file from a copy that took its place or its number, where the system
  // keeps it: the inode's generation and the file's birth time; 0 where it does not.
  std::uint64_t generation = 0;
  std::int64_t born = 0;
  // The file lives in memory (tmpfs, ramfs): a sync costs nothing, and a power cut leaves
  // nothing to finish.
  bool in_memory = false;
};

// True when nothing that tells a change differs between the two states.
bool same_file_state(const FileState& before, const FileState& now);

// What a sync makes reach the disk: the file's bytes and its size, or its record as well.
enum class Sync { bytes, everything };

// What a reservation of room for a grown file gave.
enum class Space {
  reserved,    // the new tail is allocated and the rewrite of the old bytes needs nothing more
  by_writing,  // the file system allocates only what is written: the caller writes the tail
  none,        // not enough room (disk, quota, file-size limit); nothing was changed
};

class FileLayer {
 public:
  virtual ~FileLayer() = default;

  // Opens an existing file for the whole run: for update where that is allowed, for reading
  // otherwise. A stored file is locked against other runs and against writers that lock, and
  // is refused while another process has it open for writing; where the system allows it,
  // every other open waits until this one is closed. kNoFile when it cannot be had that way.
  virtual FileHandle open_file(const char* name) = 0;
  // 0, or -1 when the state cannot be read.
  virtual int query_state(FileHandle file, FileState* state) = 0;
  // Reads up to `length` bytes at `offset`; fewer only at the end of the file. -1 on error.
  virtual std::int64_t read_at(FileHandle file, unsigned char* bytes, std::size_t length,
                               std::int64_t offset) = 0;
  // Makes the open file ready to be changed: a stored file, open for update, locked against
  // every reader and writer that locks. 0, or -1 when it cannot be.
  virtual int hold_for_change(FileHandle file) = 0;
  // Makes sure that growing the file from `size` to `new_length` and rewriting every byte in
  // front of `size` cannot run out of room, without changing the file's size or content.
  virtual Space reserve_space(FileHandle file, std::int64_t size, std::int64_t new_length) = 0;
  // Writes all `length` bytes at `offset`; 0, or -1.
  virtual int write_at(FileHandle file, const unsigned char* bytes, std::size_t length,
                       std::int64_t offset) = 0;
  // Sets the file's size, cutting or extending it; 0, or -1.
  virtual int set_size(FileHandle file, std::int64_t size) = 0;
  // Makes what was written to the file so far reach the disk before it returns: its bytes and
  // its size, and with Sync::everything its record too; 0, or -1 when the system reports that
  // it did not.
  virtual int sync_file(FileHandle file, Sync what) = 0;
  // The next stretch of the file's bytes, in front of `size`, that is not a hole: it begins at
  // `*data_start` (`size` when there is none) at or after `offset` and ends at `*data_end`.
  // 0, or -1 when the holes cannot be told (the caller then takes every byte for data). A
  // file with as many allocated bytes as bytes may have its few holes given as data.
  virtual int find_data(FileHandle file, std::int64_t offset, std::int64_t size, std::int64_t* data_start,
                        std::int64_t* data_end) = 0;
  // True while no other process can write the file before this run closes it (a lease, or a
  // deny-write open), also one that would have to open it first.
  virtual bool writers_held_off(FileHandle file) = 0;
  // From here until `allow_interruptions`, requests to end or stop the process wait, so that
  // a change, once begun, is carried to its end.
  virtual void defer_interruptions() = 0;
  // Lets the requests that arrived meanwhile take effect.
  virtual void allow_interruptions() = 0;
  // The progress record kept with the file (progress_record.h): `read_record` gives its
  // length (at most `length` bytes are read), 0 when the file has none, -1 when it cannot be
  // read; `write_record` replaces it whole or leaves the one before, 0 or -1 (the file system
  // keeps no such records, or has no room); `remove_record` gives 0 when none is left.
  virtual std::int64_t read_record(FileHandle file, unsigned char* bytes, std::size_t length) = 0;
  virtual int write_record(FileHandle file, const unsigned char* bytes, std::size_t length) = 0;
  virtual int remove_record(FileHandle file) = 0;
  // 0, or -1 when closing reports an error (data that did not reach the file, for instance).
  virtual int close_file(FileHandle file) = 0;
};

}  // namespace endsnip
