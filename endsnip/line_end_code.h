// The implementations behind `count_bare_line_feeds` and `translate_block`, one per vector
// width, so that tests can hold each against the plain one on this processor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace endsnip {

using CountBareLineFeeds = std::uint64_t (*)(const unsigned char* block, std::size_t length, bool after_return);
using TranslateBlock = std::size_t (*)(const unsigned char* block, std::size_t length, bool after_return,
                                       unsigned char* output);

struct LineEndCode {
  const char* name;
  CountBareLineFeeds count_bare_line_feeds;
  TranslateBlock translate_block;
  bool (*runs_here)();  // whether this processor has the instructions it uses
};

// Every implementation, the plain byte-by-byte one first, then by growing width.
const LineEndCode* line_end_codes(std::size_t* count);

}  // namespace endsnip
