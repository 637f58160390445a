// Wayland messages built byte by byte as a compositor or a client sends them, for the tests of
// the wire reader and of the client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace waylandtest {

using Bytes = std::vector<unsigned char>;

// One field of a message's body: a word (int, uint, object, new_id), or a string.
struct Field {
  std::uint32_t word = 0;
  std::string text;
  bool is_string = false;
};
Field word(std::uint32_t value);
Field text(const std::string& value);

// The message to `object` with `opcode` and its fields, its header's size filled in.
Bytes message(std::uint32_t object, std::uint32_t opcode, const std::vector<Field>& fields);
// Words as the wire carries them, in the machine's order.
Bytes words(const std::vector<std::uint32_t>& values);
// The word at `bytes`.
std::uint32_t word_in(const unsigned char* bytes);
Bytes joined(const std::vector<Bytes>& parts);

}  // namespace waylandtest
