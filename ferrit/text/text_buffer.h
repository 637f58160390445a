// The clipboard's text as it arrives from its owner: passed on to where it is kept up to its
// first NUL, and never past the room the caller reserved. Plain logic over bytes, shared by
// every display system; where the bytes go is the sink's business.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ferrit/text/text_encoding.h"

namespace ferrit {

// What the receiver does after a piece of the text: read on, stop because the whole text is
// held and what follows its NUL has gone on long enough, or give up because it cannot fit (or
// could not be kept).
enum class Take { more, enough, refused };

// Where the kept text goes: `write` puts `count` bytes at `offset` from the text's start and
// `read` gets them back, each giving 0, or an errno when not all of them could be moved.
struct TextSink {
  int (*write)(void* context, std::uint64_t offset, const unsigned char* bytes, std::size_t count) = nullptr;
  int (*read)(void* context, std::uint64_t offset, unsigned char* bytes, std::size_t count) = nullptr;
  void* context = nullptr;
};

struct TextBuffer {
  TextSink sink;
  unsigned char* staging = nullptr;  // a small buffer that `free_room` lends out for receiving
  std::size_t staging_bytes = 0;
  std::uint64_t most = 0;    // text bytes that can be handed over
  std::uint64_t length = 0;  // text bytes kept, up to the first NUL
  std::uint64_t seen = 0;    // every byte received, to bound what follows a NUL
  bool complete = false;     // a NUL has ended the text
  int failed = 0;            // the sink's errno once a write to it has failed
  bool scanned = false;      // the text's encoding is known, so its kept bytes are scanned
  EncodingScan scan;         // what the scan has learnt of the kept bytes
};

// A buffer that passes `most` text bytes at most on to `sink`, received through `staging`.
TextBuffer text_buffer(TextSink sink, unsigned char* staging, std::size_t staging_bytes, std::uint64_t most);

// Empties the buffer for another answer, keeping its sink, staging buffer and room.
void restart_text(TextBuffer* text);

// Tells the buffer the encoding of the text to come: then it is counted in UTF-8 against the
// room, so that reading stops as soon as the converted text cannot fit.
void expect_encoding(TextBuffer* text, TextEncoding encoding);

// Keeps the bytes of one piece that belong to the text.
Take take_bytes(TextBuffer* text, const unsigned char* bytes, std::size_t count);

// Where the next bytes may be received, in `*at`, and how many fit there; none once a NUL has
// ended the text, the room is full or the sink has failed, and then bytes go through
// `take_bytes`.
std::size_t free_room(const TextBuffer* text, unsigned char** at);

// Keeps the `count` bytes that were received at the place `free_room` gave, up to a NUL among
// them; refused when they are more than it said would fit.
Take keep_received(TextBuffer* text, std::size_t count);

// Turns a whole text into UTF-8 in the sink where its encoding asks for it, from its end
// backwards through the staging buffer; false when it then cannot fit or the sink failed.
bool convert_latin1(TextBuffer* text);

// Writes the NUL after the kept text: true when the whole text block is now in the sink.
bool finish_text(TextBuffer* text);

// The text block's length as the length word gives it: the kept text and its NUL.
std::uint64_t block_length(const TextBuffer* text);

// A sink into memory: `context` is the first byte of a room of at least `most + 1` bytes.
int write_to_memory(void* context, std::uint64_t offset, const unsigned char* bytes, std::size_t count);
int read_from_memory(void* context, std::uint64_t offset, unsigned char* bytes, std::size_t count);

}  // namespace ferrit
