#include "ferrit/text/text_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ferrit {
namespace {

// How many of `count` bytes come before a NUL among them, and whether there is one.
std::size_t before_nul(const unsigned char* bytes, std::size_t count, bool* found) {
  const void* nul = count == 0 ? nullptr : std::memchr(bytes, 0, count);
  *found = nul != nullptr;
  return nul == nullptr ? count : static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes);
}

// Passes `kept` bytes on to the sink after the text kept so far, as long as the text, in
// UTF-8 where its encoding is known, still fits.
Take pass_on(TextBuffer* text, const unsigned char* bytes, std::size_t kept, bool ended) {
  if (text->length + kept > text->most) return Take::refused;
  if (text->scanned) {
    scan_text(&text->scan, bytes, kept);
    if (encoded_length(text->scan, text->length + kept, ended) > text->most) return Take::refused;
  }
  if (kept != 0) {
    int failed = text->sink.write(text->sink.context, text->length, bytes, kept);
    if (failed != 0) {
      text->failed = failed;
      return Take::refused;
    }
  }
  text->length += kept;
  text->complete = ended;
  return Take::more;
}

// How many of `count` bytes are 0x80 or above, each of which becomes two in UTF-8.
std::uint64_t count_high_bytes(const unsigned char* bytes, std::size_t count) {
  std::uint64_t high_bytes = 0;
  for (std::size_t at = 0; at < count; ++at) high_bytes += bytes[at] >= 0x80 ? 1 : 0;
  return high_bytes;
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

void restart_text(TextBuffer* text) {
  *text = text_buffer(text->sink, text->staging, text->staging_bytes, text->most);
}

void expect_encoding(TextBuffer* text, TextEncoding encoding) {
  text->scanned = true;
  text->scan = EncodingScan{};
  text->scan.encoding = encoding;
}

Take take_bytes(TextBuffer* text, const unsigned char* bytes, std::size_t count) {
  text->seen += count;
  if (text->failed != 0) return Take::refused;
  if (text->complete) return text->seen > text->most ? Take::enough : Take::more;
  bool ended = false;
  std::size_t kept = before_nul(bytes, count, &ended);
  return pass_on(text, bytes, kept, ended);
}

std::size_t free_room(const TextBuffer* text, unsigned char** at) {
  *at = text->staging;
  if (text->staging == nullptr || text->complete || text->failed != 0) return 0;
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

bool convert_latin1(TextBuffer* text) {
  if (text->failed != 0) return false;
  if (!text->scanned || !is_converted(text->scan, true)) return true;
  std::uint64_t converted = encoded_length(text->scan, text->length, true);
  // Each chunk read fits the staging buffer twice over, as each of its bytes may become two.
  std::size_t chunk = text->staging_bytes / 2;
  if (converted > text->most || chunk == 0 || text->sink.read == nullptr) return false;
  // From the end backwards, each chunk landing at or after where it was read, so that no byte
  // is written over before it has been read.
  std::uint64_t in_end = text->length;
  std::uint64_t out_end = converted;
  while (in_end > 0) {
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, in_end));
    std::uint64_t in_start = in_end - count;
    text->failed = text->sink.read(text->sink.context, in_start, text->staging, count);
    if (text->failed != 0) return false;
    std::uint64_t high_bytes = count_high_bytes(text->staging, count);
    std::uint64_t expanded = convert_latin1_in_place(text->staging, count, high_bytes);
    // Bytes that changed in the sink since they were scanned would no longer line up.
    if (expanded > out_end || out_end - expanded < in_start) return false;
    text->failed = text->sink.write(text->sink.context, out_end - expanded, text->staging,
                                    static_cast<std::size_t>(expanded));
    if (text->failed != 0) return false;
    out_end -= expanded;
    in_end = in_start;
  }
  if (out_end != 0) return false;
  text->length = converted;
  text->scanned = false;
  return true;
}

bool finish_text(TextBuffer* text) {
  static constexpr unsigned char kNul = 0;
  if (text->sink.write == nullptr || text->failed != 0 || text->length > text->most) return false;
  text->failed = text->sink.write(text->sink.context, text->length, &kNul, 1);
  return text->failed == 0;
}

std::uint64_t block_length(const TextBuffer* text) { return text->length + 1; }

int write_to_memory(void* context, std::uint64_t offset, const unsigned char* bytes, std::size_t count) {
  if (context == nullptr) return EFAULT;
  std::memcpy(static_cast<unsigned char*>(context) + offset, bytes, count);
  return 0;
}

int read_from_memory(void* context, std::uint64_t offset, unsigned char* bytes, std::size_t count) {
  if (context == nullptr) return EFAULT;
  std::memcpy(bytes, static_cast<const unsigned char*>(context) + offset, count);
  return 0;
}

}  // namespace ferrit
