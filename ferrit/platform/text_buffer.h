// The clipboard's text as it arrives from its owner: kept up to its first NUL and never past
// the room the caller reserved. Plain logic over bytes, shared by every display system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrit {

// What the receiver does after a piece of the text: read on, stop because the whole text is
// held and what follows its NUL has gone on long enough, or give up because it cannot fit.
enum class Take { more, enough, refused };

struct TextBuffer {
  unsigned char* bytes = nullptr;  // room for `most` text bytes and the NUL after them
  std::uint64_t most = 0;          // text bytes that can be handed over
  std::uint64_t length = 0;        // text bytes kept, up to the first NUL
  std::uint64_t seen = 0;          // every byte received, to bound what follows a NUL
  bool complete = false;           // a NUL has ended the text
};

// Keeps the bytes of one piece that belong to the text.
Take take_bytes(TextBuffer* text, const unsigned char* bytes, std::size_t count);

// Where the next bytes may be received straight into the text, in `*at`, and how many fit
// there; none once a NUL has ended the text or the room is full, and then bytes go through
// `take_bytes`.
std::size_t free_room(const TextBuffer* text, unsigned char** at);

// Keeps the `count` bytes that were received at the place `free_room` gave, up to a NUL among
// them; refused when they are more than it said would fit.
Take keep_received(TextBuffer* text, std::size_t count);

// Ends the kept text with its NUL and gives it.
const unsigned char* finish_text(TextBuffer* text);

}  // namespace ferrit
