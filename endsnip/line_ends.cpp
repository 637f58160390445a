#include "line_ends.h"

#include <algorithm>
#include <cstring>

namespace endsnip {

std::size_t count_trailing_line_ends(const unsigned char* bytes, std::size_t length) {
  std::size_t count = 0;
  while (count < length && is_line_end(bytes[length - 1 - count])) ++count;
  return count;
}

std::uint64_t count_bare_line_feeds(const unsigned char* content, std::size_t length) {
  std::uint64_t bare = 0;
  const unsigned char* end = content + length;
  const unsigned char* at = content;
  while (at < end) {
    const void* found = std::memchr(at, kLineFeed, static_cast<std::size_t>(end - at));
    if (found == nullptr) break;
    const unsigned char* line_feed = static_cast<const unsigned char*>(found);
    if (line_feed == content || line_feed[-1] != kCarriageReturn) ++bare;
    at = line_feed + 1;
  }
  return bare;
}

std::uint64_t prepended_length(const unsigned char* content, std::size_t length) {
  return 2 + static_cast<std::uint64_t>(length) + count_bare_line_feeds(content, length);
}

std::size_t next_prepended_piece(const unsigned char* content, std::size_t length,
                                 PrependCursor& cursor, unsigned char* output,
                                 std::size_t capacity) {
  std::size_t filled = 0;
  if (!cursor.lead_written) {
    output[filled++] = kCarriageReturn;
    output[filled++] = kLineFeed;
    cursor.lead_written = true;
  }
  while (cursor.position < length && filled < capacity) {
    std::size_t start = cursor.position;
    std::size_t span = std::min(length - start, capacity - filled);
    const void* found = std::memchr(content + start, kLineFeed, span);
    if (found == nullptr) {
      std::memcpy(output + filled, content + start, span);
      filled += span;
      cursor.position += span;
      break;
    }
    std::size_t line_feed = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - content);
    bool bare = line_feed == 0 || content[line_feed - 1] != kCarriageReturn;
    std::size_t needed = line_feed - start + (bare ? 2 : 1);
    if (needed > capacity - filled) {
      // Copy up to the LF and leave the LF, with its CR, to the next piece.
      std::size_t part = line_feed - start;
      std::memcpy(output + filled, content + start, part);
      filled += part;
      cursor.position += part;
      break;
    }
    std::memcpy(output + filled, content + start, line_feed - start);
    filled += line_feed - start;
    if (bare) output[filled++] = kCarriageReturn;
    output[filled++] = kLineFeed;
    cursor.position = line_feed + 1;
  }
  return filled;
}

}  // namespace endsnip
