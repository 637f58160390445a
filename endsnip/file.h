// The Linux file calls behind ENDSNIP's opens, reads and writes: each looks at errno,
// retries an interrupted call and gives the call's own result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace endsnip {

enum class Access { read, update };
enum class Kind { regular, directory, other };

struct OpenFile {
  int descriptor = -1;
  Kind kind = Kind::other;
};

// Opens an existing file without ever waiting for it, and shuts other writers out for as
// long as it stays open: a whole-file lock, read for `Access::read`, write for
// `Access::update`. A file some other process holds open for writing without a lock is refused
// as well where the kernel can tell (a read open probes with a momentary read lease).
// Gives a descriptor below 0 when the file cannot be had that way.
OpenFile open_file(const char* name, Access access);

// The size of the open file, or -1.
std::int64_t query_size(int descriptor);

// Reads up to `length` bytes at `offset`; stops early only at the end of the file. -1 on error.
ssize_t read_at(int descriptor, unsigned char* bytes, std::size_t length, std::int64_t offset);

// Writes all `length` bytes at `offset`; 0 or -1.
int write_at(int descriptor, const unsigned char* bytes, std::size_t length, std::int64_t offset);

// Sets the file's size, cutting or extending it; 0 or -1.
int set_size(int descriptor, std::int64_t size);

// Makes the file `size` bytes long with every block allocated, so that no later write in
// front of that size can run out of space; 0 or -1.
int reserve_size(int descriptor, std::int64_t current_size, std::int64_t size);

// 0 or -1.
int close_file(int descriptor);

}  // namespace endsnip
