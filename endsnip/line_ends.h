// The byte rules of ENDSNIP, as plain functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace endsnip {

inline constexpr unsigned char kCarriageReturn = 0x0D;
inline constexpr unsigned char kLineFeed = 0x0A;
inline constexpr unsigned char kEndOfText = 0x1A;

inline bool is_line_end(unsigned char byte) {
  return byte == kCarriageReturn || byte == kLineFeed;
}

// How many line-end bytes stand unbroken at the end of `bytes`.
std::size_t count_trailing_line_ends(const unsigned char* bytes, std::size_t length);

// How many LFs of `content` have no CR right in front of them; the first byte has none.
std::uint64_t count_bare_line_feeds(const unsigned char* content, std::size_t length);

// The length of the prepended file: CR LF, the content, and a CR for every bare LF.
std::uint64_t prepended_length(const unsigned char* content, std::size_t length);

// Where a piecewise rewrite of the content stands between two pieces.
struct PrependCursor {
  std::size_t position = 0;  // next content byte to translate
  bool lead_written = false; // the CR LF in front has gone out
};

// Fills `output` with the next piece of the prepended file and returns its length, 0 at the
// end; a bare LF is never split from the CR put in front of it, so `capacity` must be >= 2.
std::size_t next_prepended_piece(const unsigned char* content, std::size_t length,
                                 PrependCursor& cursor, unsigned char* output,
                                 std::size_t capacity);

}  // namespace endsnip
