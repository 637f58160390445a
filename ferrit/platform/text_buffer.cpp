/*
 * Streams incoming text to a sink, cutting it at the first NUL and refusing text longer than a set
 * limit. Pieces arrive either through take_bytes, or by asking free_room for a place in the
 * staging area, filling it and calling keep_received. Both routes meet in pass_on, where the kept
 * length doubles as the next write offset. finish_text comes last and writes the closing NUL.
 */
#include "text_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ferrit {
namespace {

// How many of `count` bytes come before a NUL among them, and whether there is one.
std::size_t before_nul(const unsigned char* bytes, std::size_t count, bool* found) {
  // An empty piece may come with a null pointer, which memchr must not be given even for zero
  // bytes.
  const void* nul = count == 0 ? nullptr : std::memchr(bytes, 0, count);
  *found = nul != nullptr;
  return nul == nullptr ? count : static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes);
}

// Passes `kept` bytes on to the sink after the text kept so far.
Take pass_on(TextBuffer* text, const unsigned char* bytes, std::size_t kept, bool ended) {
  if (kept != 0) {
    int failed = text->sink.write(text->sink.context, text->length, bytes, kept);
    if (failed != 0) {
      // The error stays in the buffer, so later pieces are refused without another write.
      text->failed = failed;
      return Take::refused;
    }
  }
  text->length += kept;
  text->complete = ended;
  return Take::more;
}

}  // namespace

TextBuffer text_buffer(TextSink sink, unsigned char* staging, std::size_t staging_bytes, std::uint64_t most) {
  TextBuffer text;
  text.sink = sink;
  text.staging = staging;
  text.staging_bytes = staging == nullptr ? 0 : staging_bytes;
  text.most = most;
  return text;
}

Take take_bytes(TextBuffer* text, const unsigned char* bytes, std::size_t count) {
  text->seen += count;
  if (text->failed != 0) return Take::refused;
  // After the NUL, bytes are only counted: with most 10, "abc" and its NUL make seen 4, and 7 more
  // bytes give enough.
  if (text->complete) return text->seen > text->most ? Take::enough : Take::more;
  bool ended = false;
  std::size_t kept = before_nul(bytes, count, &ended);
  if (text->length + kept > text->most) return Take::refused;
  return pass_on(text, bytes, kept, ended);
}

std::size_t free_room(const TextBuffer* text, unsigned char** at) {
  *at = text->staging;
  if (text->staging == nullptr || text->complete || text->failed != 0) return 0;
  // The staging size bounds the result, so the cast cannot truncate.
  return static_cast<std::size_t>(std::min<std::uint64_t>(text->most - text->length, text->staging_bytes));
}

Take keep_received(TextBuffer* text, std::size_t count) {
  unsigned char* at = nullptr;
  if (count > free_room(text, &at)) return Take::refused;
  text->seen += count;
  bool ended = false;
  std::size_t kept = before_nul(at, count, &ended);
  return pass_on(text, at, kept, ended);
}

bool finish_text(TextBuffer* text) {
  static constexpr unsigned char kNul = 0;
  if (text->sink.write == nullptr || text->failed != 0 || text->length > text->most) return false;
  // The NUL goes at offset length, which stays unchanged; block_length adds it.
  text->failed = text->sink.write(text->sink.context, text->length, &kNul, 1);
  return text->failed == 0;
}

std::uint64_t block_length(const TextBuffer* text) { return text->length + 1; }

int write_to_memory(void* context, std::uint64_t offset, const unsigned char* bytes, std::size_t count) {
  if (context == nullptr) return EFAULT;
  std::memcpy(static_cast<unsigned char*>(context) + offset, bytes, count);
  return 0;
}

}  // namespace ferrit
