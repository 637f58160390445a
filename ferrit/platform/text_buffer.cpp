#include "text_buffer.h"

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

const unsigned char* finish_text(TextBuffer* text) {
  if (text->bytes == nullptr) return nullptr;
  text->bytes[text->length] = 0;
  return text->bytes;
}

}  // namespace ferrit
