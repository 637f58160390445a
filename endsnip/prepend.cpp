#include "prepend.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "file.h"
#include "line_ends.h"
#include "messages.h"
#include "output.h"

namespace endsnip {
namespace {

// Content bytes handled per step: small enough to stay in cache, large enough that the system
// calls cost nothing beside the copies.
constexpr std::size_t kBlockLength = 1u << 20;

// The kernel copies fastest between addresses that agree modulo a cache line, and block offsets
// in the file are multiples of it.
constexpr std::size_t kAlignment = 64;

// One allocation for the whole operation: a block of content, the byte in front of it, and
// room for its translation, which at most doubles it.
struct WorkArea {
  unsigned char* bytes = nullptr;
  unsigned char* content() const { return bytes + kAlignment; }
  unsigned char* translated() const { return bytes + kAlignment + kBlockLength; }
};
constexpr std::size_t kWorkAreaLength = kAlignment + kBlockLength + 2 * kBlockLength;

int fail(std::string_view message, std::string_view argument = {}) {
  write_message(message, argument);
  return -1;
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

// Gives the work area, or reports why there is none.
WorkArea prepare_buffer(const char* name, int descriptor, std::int64_t* size) {
  WorkArea area;
  if (descriptor < 0) {
    write_message(kPrependOpenFailed, name);
    return area;
  }
  *size = query_size(descriptor);
  if (*size < 0) {
    write_message(kPrependSizeUnknown);
    return area;
  }
  area.bytes = static_cast<unsigned char*>(std::aligned_alloc(kAlignment, kWorkAreaLength));
  if (area.bytes == nullptr) write_message(kPrependNoMemory);
  return area;
}

// Reads the whole content once and counts its bare LFs. Every byte is read before any is
// written, so a read error leaves the file as it is.
int measure_content(int descriptor, const WorkArea& area, std::int64_t size, std::uint64_t* bare) {
  bool after_return = false;
  *bare = 0;
  std::int64_t at = 0;
  while (at < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kBlockLength));
    ssize_t got = read_at(descriptor, area.content(), want, at);
    // A file that ends early has been cut by someone who ignores the lock: leave it alone.
    if (got <= 0) return -1;
    std::size_t count = static_cast<std::size_t>(got);
    *bare += count_bare_line_feeds(area.content(), count, after_return);
    after_return = area.content()[count - 1] == kCarriageReturn;
    at += got;
  }
  return 0;
}

enum class Rewrite { done, read_failed, write_failed };

// Rewrites the file from its end towards its start: each block lands behind where it stood, so
// no byte is overwritten before it has been read again.
Rewrite rewrite_backwards(int descriptor, const WorkArea& area, std::int64_t length, std::int64_t new_length) {
  std::int64_t content_end = length;
  std::int64_t written_from = new_length;
  while (content_end > 0) {
    // Blocks start at multiples of the block length, so every read after the first is aligned.
    std::int64_t start = (content_end - 1) / static_cast<std::int64_t>(kBlockLength) * static_cast<std::int64_t>(kBlockLength);
    std::size_t count = static_cast<std::size_t>(content_end - start);
    // Read the byte in front of the block too: it decides whether the block's first LF is bare.
    bool has_front = start > 0;
    unsigned char* read_into = has_front ? area.content() - 1 : area.content();
    std::size_t read_count = count + (has_front ? 1 : 0);
    if (read_at(descriptor, read_into, read_count, start - (has_front ? 1 : 0)) != static_cast<ssize_t>(read_count)) {
      return Rewrite::read_failed;
    }
    bool after_return = has_front && area.content()[-1] == kCarriageReturn;
    std::size_t produced = translate_block(area.content(), count, after_return, area.translated());
    written_from -= static_cast<std::int64_t>(produced);
    // Landing in front of the block would mean the content changed since it was measured.
    if (written_from < start) return Rewrite::read_failed;
    if (write_at(descriptor, area.translated(), produced, written_from) != 0) return Rewrite::write_failed;
    content_end = start;
  }
  static const unsigned char lead[kLeadLength] = {kCarriageReturn, kLineFeed};
  if (written_from != static_cast<std::int64_t>(kLeadLength)) return Rewrite::read_failed;
  if (write_at(descriptor, lead, kLeadLength, 0) != 0) return Rewrite::write_failed;
  return Rewrite::done;
}

}  // namespace

int prepend_line_end(const char* name) {
  int descriptor = open_for_update(name);
  std::int64_t size = 0;
  WorkArea area = prepare_buffer(name, descriptor, &size);
  if (area.bytes == nullptr) return -1;

  std::uint64_t bare = 0;
  if (measure_content(descriptor, area, size, &bare) != 0) {
    std::free(area.bytes);
    return fail(kPrependReadFailed);
  }
  // Claim the whole new length first, so that a full disk, a quota or a file-size limit shows
  // before any byte of content changes.
  std::int64_t new_length = static_cast<std::int64_t>(prepended_length(static_cast<std::uint64_t>(size), bare));
  if (reserve_size(descriptor, size, new_length) != 0) {
    set_size(descriptor, size);
    std::free(area.bytes);
    return fail(kPrependNoSpace);
  }
  Rewrite rewritten = rewrite_backwards(descriptor, area, size, new_length);
  std::free(area.bytes);
  if (rewritten == Rewrite::read_failed) return fail(kPrependReadFailed);
  if (rewritten == Rewrite::write_failed) return fail(kPrependWriteFailed);
  if (close_file(descriptor) != 0) return fail(kPrependCloseFailed);
  return 0;
}

}  // namespace endsnip
