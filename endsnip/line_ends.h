// The byte rules of ENDSNIP, as plain functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace endsnip {

inline constexpr unsigned char kCarriageReturn = 0x0D;
inline constexpr unsigned char kLineFeed = 0x0A;
// Ctrl-Z (SUB): the end-of-file mark of the text files this tool comes from.
inline constexpr unsigned char kControlZ = 0x1A;

inline bool is_line_end(unsigned char byte) {
  return byte == kCarriageReturn || byte == kLineFeed;
}

// How many line-end bytes stand unbroken at the end of `bytes`.
std::size_t count_trailing_line_ends(const unsigned char* bytes, std::size_t length);

// How many LFs of `block` are bare: not right behind a CR. `after_return` says whether the
// byte in front of the block is a CR (false at the start of the file). This and
// `translate_block` run on the widest vectors the processor offers.
std::uint64_t count_bare_line_feeds(const unsigned char* block, std::size_t length, bool after_return);

// The bytes CR LF that the prepend operation puts in front of the content.
inline constexpr std::size_t kLeadLength = 2;

// The length of the prepended file: CR LF, the content, and a CR for every bare LF.
std::uint64_t prepended_length(std::uint64_t content_length, std::uint64_t bare_line_feeds);

// Writes `block` to `output` with a CR put in front of every bare LF and gives the output's
// length; `output` must have room for twice `length`.
std::size_t translate_block(const unsigned char* block, std::size_t length, bool after_return,
                            unsigned char* output);

}  // namespace endsnip
