#include "line_ends.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace endsnip {
namespace {

#if defined(__SSE2__)
// Bytes examined at once by the vector paths.
constexpr std::size_t kLane = 16;

unsigned byte_mask(const unsigned char* at, unsigned char value) {
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  __m128i wanted = _mm_set1_epi8(static_cast<char>(value));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)));
}
#endif

bool is_bare(const unsigned char* block, const unsigned char* line_feed, bool after_return) {
  return line_feed == block ? !after_return : line_feed[-1] != kCarriageReturn;
}

}  // namespace

std::size_t count_trailing_line_ends(const unsigned char* bytes, std::size_t length) {
  std::size_t count = 0;
  while (count < length && is_line_end(bytes[length - 1 - count])) ++count;
  return count;
}

std::uint64_t count_bare_line_feeds(const unsigned char* block, std::size_t length, bool after_return) {
  std::uint64_t bare = 0;
  std::size_t at = 0;
#if defined(__SSE2__)
  // A bit per byte: an LF is bare unless the bit of the byte before it marks a CR.
  unsigned carried_return = after_return ? 1u : 0u;
  for (; at + kLane <= length; at += kLane) {
    unsigned line_feeds = byte_mask(block + at, kLineFeed);
    unsigned returns = byte_mask(block + at, kCarriageReturn);
    unsigned preceded = (returns << 1) | carried_return;
    carried_return = returns >> (kLane - 1);
    // Clear one bit per count: LFs are sparse in text, and no popcount instruction is assumed.
    for (unsigned found = line_feeds & ~preceded; found != 0; found &= found - 1) ++bare;
  }
#endif
  for (; at < length; ++at) {
    if (block[at] == kLineFeed && is_bare(block, block + at, after_return)) ++bare;
  }
  return bare;
}

std::uint64_t prepended_length(std::uint64_t content_length, std::uint64_t bare_line_feeds) {
  return kLeadLength + content_length + bare_line_feeds;
}

std::size_t translate_block(const unsigned char* block, std::size_t length, bool after_return,
                            unsigned char* output) {
  const unsigned char* in = block;
  const unsigned char* const end = block + length;
  unsigned char* out = output;
#if defined(__SSE2__)
  // Each step stores a whole lane and keeps it up to its first LF: the output never runs more
  // than a lane past what it keeps, and it has room for twice the input.
  while (end - in >= static_cast<std::ptrdiff_t>(kLane)) {
    __m128i lane = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lane);
    unsigned line_feeds = byte_mask(in, kLineFeed);
    if (line_feeds == 0) {
      in += kLane;
      out += kLane;
      continue;
    }
    unsigned before = static_cast<unsigned>(__builtin_ctz(line_feeds));
    in += before;
    out += before;
    if (is_bare(block, in, after_return)) *out++ = kCarriageReturn;
    *out++ = kLineFeed;
    ++in;
  }
#endif
  for (; in < end; ++in) {
    if (*in == kLineFeed && is_bare(block, in, after_return)) *out++ = kCarriageReturn;
    *out++ = *in;
  }
  return static_cast<std::size_t>(out - output);
}

}  // namespace endsnip
