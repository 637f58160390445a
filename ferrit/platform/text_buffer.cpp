#include "text_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ferrit {

Take take_bytes(TextBuffer* text, const unsigned char* bytes, std::size_t count) {
  text->seen += count;
  if (text->complete) return text->seen > text->most ? Take::enough : Take::more;
  const void* nul = count == 0 ? nullptr : std::memchr(bytes, 0, count);
  std::size_t kept = nul == nullptr ? count : static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes);
  if (text->length + kept > text->most) return Take::refused;
  if (kept != 0) std::memcpy(text->bytes + text->length, bytes, kept);
  text->length += kept;
  text->complete = nul != nullptr;
  return Take::more;
}

std::size_t free_room(const TextBuffer* text, unsigned char** at) {
  *at = text->bytes == nullptr ? nullptr : text->bytes + text->length;
  if (text->bytes == nullptr || text->complete) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(text->most - text->length, SIZE_MAX));
}

Take keep_received(TextBuffer* text, std::size_t count) {
  unsigned char* at = nullptr;
  if (count > free_room(text, &at)) return Take::refused;
  text->seen += count;
  const void* nul = count == 0 ? nullptr : std::memchr(at, 0, count);
  text->length += nul == nullptr ? count : static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - at);
  text->complete = nul != nullptr;
  return Take::more;
}

const unsigned char* finish_text(TextBuffer* text) {
  if (text->bytes == nullptr) return nullptr;
  text->bytes[text->length] = 0;
  return text->bytes;
}

}  // namespace ferrit
