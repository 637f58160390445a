#include "prepend.h"

#include <cstdint>
#include <sys/mman.h>

#include "file.h"
#include "line_ends.h"
#include "messages.h"
#include "output.h"

namespace endsnip {
namespace {

// Bytes translated per write: large enough that the system calls cost nothing beside the copy.
constexpr std::size_t kPieceCapacity = 1u << 20;

// Buffers from this size up ask for huge pages, which saves a page fault per 4 KiB.
constexpr std::size_t kHugePageThreshold = 8u << 20;

struct ContentBuffer {
  unsigned char* bytes = nullptr;
  std::size_t capacity = 0;
};

int fail(std::string_view message, std::string_view argument = {}) {
  write_message(message, argument);
  return -1;
}

void* map_anonymous(std::size_t length) {
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return address == MAP_FAILED ? nullptr : address;
}

// Text-mode opening for update: an existing regular file, write-locked, less a final 0x1A.
int open_for_update(const char* name) {
  OpenFile file = open_file(name, Access::update);
  if (file.descriptor < 0) return -1;
  std::int64_t size = file.kind == Kind::regular ? query_size(file.descriptor) : -1;
  bool usable = size >= 0;
  if (usable && size > 0) {
    unsigned char last = 0;
    usable = read_at(file.descriptor, &last, 1, size - 1) == 1;
    if (usable && last == kEndOfText) usable = set_size(file.descriptor, size - 1) == 0;
  }
  if (!usable) {
    close_file(file.descriptor);
    return -1;
  }
  return file.descriptor;
}

// Gives a buffer of size + 1 bytes in one piece, or reports why there is none.
ContentBuffer prepare_buffer(const char* name, int descriptor, std::int64_t* size) {
  ContentBuffer buffer;
  if (descriptor < 0) {
    write_message(kPrependOpenFailed, name);
    return buffer;
  }
  *size = query_size(descriptor);
  if (*size < 0) {
    write_message(kPrependSizeUnknown);
    return buffer;
  }
  std::size_t capacity = static_cast<std::size_t>(*size) + 1;
  void* bytes = map_anonymous(capacity);
  if (bytes == nullptr) {
    write_message(kPrependNoMemory);
    return buffer;
  }
  if (capacity >= kHugePageThreshold) ::madvise(bytes, capacity, MADV_HUGEPAGE);
  buffer.bytes = static_cast<unsigned char*>(bytes);
  buffer.capacity = capacity;
  return buffer;
}

void release_buffer(ContentBuffer& buffer) {
  if (buffer.bytes != nullptr) ::munmap(buffer.bytes, buffer.capacity);
  buffer.bytes = nullptr;
}

// Writes the new content from the first byte on, one translated piece at a time.
int write_prepended(int descriptor, const unsigned char* content, std::size_t length) {
  static unsigned char piece[kPieceCapacity];
  PrependCursor cursor;
  std::int64_t offset = 0;
  for (;;) {
    std::size_t filled = next_prepended_piece(content, length, cursor, piece, kPieceCapacity);
    if (filled == 0) return 0;
    if (write_at(descriptor, piece, filled, offset) != 0) return -1;
    offset += static_cast<std::int64_t>(filled);
  }
}

// After a failed write the old bytes are still in memory: put them back as they were.
void restore_content(int descriptor, const unsigned char* content, std::size_t length) {
  if (write_at(descriptor, content, length, 0) == 0) set_size(descriptor, static_cast<std::int64_t>(length));
}

}  // namespace

int prepend_line_end(const char* name) {
  int descriptor = open_for_update(name);
  std::int64_t size = 0;
  ContentBuffer buffer = prepare_buffer(name, descriptor, &size);
  if (buffer.bytes == nullptr) return -1;

  ssize_t stored = read_at(descriptor, buffer.bytes, static_cast<std::size_t>(size), 0);
  if (stored < 0) {
    release_buffer(buffer);
    return fail(kPrependReadFailed);
  }
  std::size_t length = static_cast<std::size_t>(stored);

  // Claim the whole new length first, so that a full disk, a quota or a file-size limit shows
  // before any byte of content changes.
  std::int64_t new_length = static_cast<std::int64_t>(prepended_length(buffer.bytes, length));
  if (reserve_size(descriptor, size, new_length) != 0) {
    set_size(descriptor, size);
    release_buffer(buffer);
    return fail(kPrependNoSpace);
  }
  if (write_prepended(descriptor, buffer.bytes, length) != 0) {
    restore_content(descriptor, buffer.bytes, length);
    release_buffer(buffer);
    return fail(kPrependWriteFailed);
  }
  int closed = close_file(descriptor);
  release_buffer(buffer);
  if (closed != 0) return fail(kPrependCloseFailed);
  return 0;
}

}  // namespace endsnip
