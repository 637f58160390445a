#include "prepend.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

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
constexpr std::size_t kTranslatedLength = 2 * kBlockLength;

// What one read of the whole file found.
struct Content {
  std::int64_t length = 0;  // the bytes that stay: the file less a final 0x1A
  std::uint64_t bare = 0;   // the bare LFs among them
};

enum class Measure { done, read_failed, changed };
enum class Growth { done, no_space, read_failed, changed };
enum class Rewrite { done, read_failed, write_failed, changed };

// Reads the whole file once, before any byte of it changes, and counts its bare LFs.
Measure measure_content(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size,
                        Content* content) {
  bool after_return = false;
  unsigned char last = 0;
  content->bare = 0;
  for (std::int64_t at = 0; at < size;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kBlockLength));
    std::int64_t got = files.read_at(file, area.content(), want, at);
    if (got < 0) return Measure::read_failed;
    // A file that ends early has been cut by a writer that ignores the lock.
    if (got != static_cast<std::int64_t>(want)) return Measure::changed;
    content->bare += count_bare_line_feeds(area.content(), want, after_return);
    last = area.content()[want - 1];
    after_return = last == kCarriageReturn;
    at += static_cast<std::int64_t>(want);
  }
  // The final 0x1A is no LF, so the count stands; it goes with the rewrite, not before.
  content->length = size > 0 && last == kControlZ ? size - 1 : size;
  return Measure::done;
}

// Puts the size back after a failed growth, unless the file has grown past what this run
// added: then the bytes beyond are someone else's.
void put_back_size(FileLayer& files, FileHandle file, std::int64_t size, std::int64_t added_until) {
  FileState now;
  if (files.query_state(file, &now) == 0 && now.size <= added_until) files.set_size(file, size);
}

// Writes zeros over the new tail where the file system cannot allocate ahead.
int fill_tail(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size, std::int64_t new_length) {
  std::memset(area.translated(), 0, kTranslatedLength);
  for (std::int64_t at = size; at < new_length;) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(new_length - at, kTranslatedLength));
    if (files.write_at(file, area.translated(), piece, at) != 0) {
      put_back_size(files, file, size, at + static_cast<std::int64_t>(piece));
      return -1;
    }
    at += static_cast<std::int64_t>(piece);
  }
  return 0;
}

// How many bytes lead up to the last nonzero one: 0 for all zeros, which one pass that the
// compiler vectorizes tells first.
std::size_t bytes_up_to_last_nonzero(const unsigned char* bytes, std::size_t length) {
  unsigned char any = 0;
  for (std::size_t i = 0; i < length; ++i) any |= bytes[i];
  if (any == 0) return 0;
  while (bytes[length - 1] == 0) --length;
  return length;
}

// The new tail reads as zeros unless a writer that ignores the lock appended between the last
// look and the growth: then the file goes back to the end of its bytes, and the run stops.
Growth check_new_tail(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size,
                      std::int64_t new_length) {
  std::int64_t foreign_end = size;
  for (std::int64_t at = size; at < new_length;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(new_length - at, kBlockLength));
    if (files.read_at(file, area.content(), want, at) != static_cast<std::int64_t>(want)) {
      put_back_size(files, file, size, new_length);
      return Growth::read_failed;
    }
    std::size_t kept = bytes_up_to_last_nonzero(area.content(), want);
    if (kept > 0) foreign_end = at + static_cast<std::int64_t>(kept);
    at += static_cast<std::int64_t>(want);
  }
  if (foreign_end == size) return Growth::done;
  put_back_size(files, file, foreign_end, new_length);
  return Growth::changed;
}

// The first change: the file grows to its new length, the new bytes zero, with room for the
// whole rewrite made sure of before.
Growth grow_file(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size, std::int64_t new_length) {
  Space space = files.reserve_space(file, size, new_length);
  if (space == Space::none) return Growth::no_space;
  // Bytes appended meanwhile by a writer that ignores the lock stay where they are.
  FileState now;
  if (files.query_state(file, &now) != 0 || now.size != size) return Growth::changed;
  if (space == Space::by_writing) {
    if (fill_tail(files, file, area, size, new_length) != 0) return Growth::no_space;
  } else if (files.set_size(file, new_length) != 0) {
    put_back_size(files, file, size, new_length);
    return Growth::no_space;
  }
  return check_new_tail(files, file, area, size, new_length);
}

// Rewrites the file from its end towards its start: each block lands behind where it stood, so
// no byte is overwritten before it has been read again.
Rewrite rewrite_backwards(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t length,
                          std::int64_t new_length) {
  constexpr auto kBlock = static_cast<std::int64_t>(kBlockLength);
  std::int64_t content_end = length;
  std::int64_t written_from = new_length;
  while (content_end > 0) {
    // Blocks start at multiples of the block length, so every read after the first is aligned.
    std::int64_t start = (content_end - 1) / kBlock * kBlock;
    std::size_t count = static_cast<std::size_t>(content_end - start);
    // Read the byte in front of the block too: it decides whether the block's first LF is bare.
    bool has_front = start > 0;
    unsigned char* read_into = has_front ? area.content() - 1 : area.content();
    std::size_t read_count = count + (has_front ? 1 : 0);
    std::int64_t got = files.read_at(file, read_into, read_count, start - (has_front ? 1 : 0));
    if (got < 0) return Rewrite::read_failed;
    if (got != static_cast<std::int64_t>(read_count)) return Rewrite::changed;
    bool after_return = has_front && area.content()[-1] == kCarriageReturn;
    std::size_t produced = translate_block(area.content(), count, after_return, area.translated());
    written_from -= static_cast<std::int64_t>(produced);
    // Landing in front of the block would overwrite bytes not yet read: the content has more
    // bare LFs than were counted, written by someone who ignores the lock.
    if (written_from < start) return Rewrite::changed;
    if (files.write_at(file, area.translated(), produced, written_from) != 0) return Rewrite::write_failed;
    content_end = start;
  }
  static const unsigned char lead[kLeadLength] = {kCarriageReturn, kLineFeed};
  if (written_from != static_cast<std::int64_t>(kLeadLength)) return Rewrite::changed;
  if (files.write_at(file, lead, kLeadLength, 0) != 0) return Rewrite::write_failed;
  // A file that is shorter now has been cut during the rewrite.
  FileState after;
  if (files.query_state(file, &after) != 0 || after.size < new_length) return Rewrite::changed;
  return Rewrite::done;
}

// Everything from the last look before the first change to the close, with interruptions
// deferred by the caller.
int change_file(FileLayer& files, const char* name, FileHandle file, const WorkArea& area,
                const FileState& measured, const Content& content) {
  // A writer that ignores the lock may have written while the file was read: then the run
  // refuses, as if the file had been held by another process at the open.
  FileState now;
  if (files.query_state(file, &now) != 0 || !same_file_state(measured, now)) return fail(kPrependOpenFailed, name);
  auto new_length = static_cast<std::int64_t>(prepended_length(static_cast<std::uint64_t>(content.length), content.bare));
  switch (grow_file(files, file, area, measured.size, new_length)) {
    case Growth::done: break;
    case Growth::no_space: return fail(kPrependNoSpace);
    case Growth::read_failed: return fail(kPrependReadFailed);
    case Growth::changed: return fail(kPrependOpenFailed, name);
  }
  switch (rewrite_backwards(files, file, area, content.length, new_length)) {
    case Rewrite::done: break;
    case Rewrite::read_failed: return fail(kPrependReadFailed);
    case Rewrite::write_failed:
    case Rewrite::changed: return fail(kPrependWriteFailed);
  }
  if (files.close_file(file) != 0) return fail(kPrependCloseFailed);
  return 0;
}

int measure_and_change(FileLayer& files, const char* name, FileHandle file, const WorkArea& area,
                       const FileState& measured) {
  Content content;
  switch (measure_content(files, file, area, measured.size, &content)) {
    case Measure::done: break;
    case Measure::read_failed: return fail(kPrependReadFailed);
    case Measure::changed: return fail(kPrependOpenFailed, name);
  }
  files.defer_interruptions();
  int status = change_file(files, name, file, area, measured, content);
  files.allow_interruptions();
  return status;
}

}  // namespace

int prepend_line_end(FileLayer& files, const char* name, FileHandle file) {
  // What the text-mode open for update asks: a stored file, open for update, locked for writing.
  if (file == kNoFile || files.hold_for_change(file) != 0) return fail(kPrependOpenFailed, name);
  FileState measured;
  if (files.query_state(file, &measured) != 0) return fail(kPrependSizeUnknown);
  WorkArea area;
  // The aligned operator new, not aligned_alloc, which the Windows C runtime lacks.
  constexpr std::align_val_t kWorkAreaAlignment{kAlignment};
  area.bytes = static_cast<unsigned char*>(::operator new(kWorkAreaLength, kWorkAreaAlignment, std::nothrow));
  if (area.bytes == nullptr) return fail(kPrependNoMemory);
  int status = measure_and_change(files, name, file, area, measured);
  ::operator delete(area.bytes, kWorkAreaAlignment);
  return status;
}

}  // namespace endsnip
