/*
 * Flattens numbers and strings into the byte runs that the tests feed to the reader. A message's
 * fields are laid out as a body first, since the header in front needs the body's length, and both
 * then go into one buffer.
 */
#include "wayland_messages.h"

#include <cstring>

namespace waylandtest {
namespace {

void append_word(Bytes* bytes, std::uint32_t value) {
  unsigned char raw[4];
  std::memcpy(raw, &value, 4);
  for (unsigned char byte : raw) bytes->push_back(byte);
}

// A string as the wire carries it: its length with the NUL, its bytes, the NUL, padding.
void append_string(Bytes* bytes, const std::string& value) {
  append_word(bytes, static_cast<std::uint32_t>(value.size() + 1));
  bytes->insert(bytes->end(), value.begin(), value.end());
  // The do loop writes the NUL even when the length is already a multiple of 4. Padding counts
  // from the buffer's start, so the buffer must hold whole words beforehand.
  do bytes->push_back(0); while (bytes->size() % 4 != 0);
}

}  // namespace

Field word(std::uint32_t value) { return {value, {}, false}; }
Field text(const std::string& value) { return {0, value, true}; }

Bytes message(std::uint32_t object, std::uint32_t opcode, const std::vector<Field>& fields) {
  Bytes body;
  for (const Field& field : fields) {
    if (field.is_string) {
      append_string(&body, field.text);
    } else {
      append_word(&body, field.word);
    }
  }
  Bytes bytes;
  append_word(&bytes, object);
  // The size counts the 8 header bytes: one word field gives 12 << 16 | opcode.
  append_word(&bytes, static_cast<std::uint32_t>((body.size() + 8) << 16) | opcode);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

Bytes words(const std::vector<std::uint32_t>& values) {
  Bytes bytes;
  for (std::uint32_t value : values) append_word(&bytes, value);
  return bytes;
}

std::uint32_t word_in(const unsigned char* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace waylandtest
