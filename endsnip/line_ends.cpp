/*
 * Finds line feeds with no CR directly in front and either counts them or copies the block with a
 * CR inserted before each. A plain byte loop defines the result; on x86, SSE2 and AVX2 versions
 * turn whole lanes into bit masks and leave their tails to the plain code. The public functions go
 * through a table entry that is picked on first use. Nothing is remembered between calls, so a
 * caller working block by block has to pass in `after_return` whether the previous block ended in
 * a CR.
 */
#include "line_ends.h"

#include <bit>
#include <iterator>

#include "line_end_code.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ENDSNIP_X86_VECTORS 1
#endif

namespace endsnip {
namespace {

// The first byte has no predecessor inside the block, so `after_return` answers for it; reading
// `line_feed[-1]` there would leave the buffer.
bool is_bare(const unsigned char* block, const unsigned char* line_feed, bool after_return) {
  return line_feed == block ? !after_return : line_feed[-1] != kCarriageReturn;
}

std::uint64_t count_bare_plain(const unsigned char* block, std::size_t length, bool after_return) {
  std::uint64_t bare = 0;
  for (std::size_t at = 0; at < length; ++at) {
    if (block[at] == kLineFeed && is_bare(block, block + at, after_return)) ++bare;
  }
  return bare;
}

// The test looks at the input, never at the output, so an inserted CR cannot affect a later
// decision: CR LF LF becomes CR LF CR LF, because the second LF stands behind an LF. The output
// runs ahead of the input, so the two buffers must not overlap.
std::size_t translate_plain(const unsigned char* block, std::size_t length, bool after_return,
                            unsigned char* output) {
  unsigned char* out = output;
  for (const unsigned char* in = block; in < block + length; ++in) {
    if (*in == kLineFeed && is_bare(block, in, after_return)) *out++ = kCarriageReturn;
    *out++ = *in;
  }
  return static_cast<std::size_t>(out - output);
}

// Whether the byte in front of `block + at` is a CR, for the plain code that finishes a block.
bool return_before(const unsigned char* block, std::size_t at, bool after_return) {
  return at == 0 ? after_return : block[at - 1] == kCarriageReturn;
}

bool runs_everywhere() { return true; }

#if defined(ENDSNIP_X86_VECTORS)

// A bit per byte: an LF is bare unless the bit of the byte in front of it marks a CR, and the
// top bit of one lane's CRs carries into the next.
//
// The translation stores a whole lane for every piece between two bare LFs, so it may write
// up to a lane past what it keeps and read up to a lane past the piece: it runs only while
// two lanes of input are left, which keeps both inside the block and inside the output's room
// of twice the block's length. The plain code finishes the block.

constexpr std::size_t kNarrowLane = 16;
constexpr std::size_t kWideLane = 32;

// Bit i of the result stands for byte i of the lane, and the upper 16 bits are zero.
__attribute__((target("sse2"))) std::uint32_t narrow_mask(__m128i bytes, unsigned char value) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)))));
}

__attribute__((target("sse2"))) std::uint64_t count_bare_sse2(const unsigned char* block, std::size_t length,
                                                              bool after_return) {
  std::uint64_t bare = 0;
  std::uint32_t carried = after_return ? 1 : 0;
  std::size_t at = 0;
  for (; at + kNarrowLane <= length; at += kNarrowLane) {
    __m128i lane = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at));
    std::uint32_t line_feeds = narrow_mask(lane, kLineFeed);
    std::uint32_t returns = narrow_mask(lane, kCarriageReturn);
    // For the bytes a LF CR LF, `line_feeds` is 1010 and `returns` is 0100 in binary; shifted, the
    // CR covers bit 3, which leaves 0010: one bare LF. A CR in the last byte shifts to bit 16,
    // where `line_feeds` has no bits, so it counts only through `carried`.
    bare += static_cast<std::uint64_t>(std::popcount(line_feeds & ~((returns << 1) | carried)));
    carried = returns >> (kNarrowLane - 1);
  }
  // The state for the tail is read back from the block itself. A block shorter than a lane skips
  // the loop, and the plain code then gets the caller's `after_return` unchanged.
  return bare + count_bare_plain(block + at, length - at, return_before(block, at, after_return));
}

__attribute__((target("sse2"))) std::size_t translate_sse2(const unsigned char* block, std::size_t length,
                                                           bool after_return, unsigned char* output) {
  unsigned char* out = output;
  std::uint32_t carried = after_return ? 1 : 0;
  std::size_t at = 0;
  for (; at + 2 * kNarrowLane <= length; at += kNarrowLane) {
    __m128i lane = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at));
    std::uint32_t returns = narrow_mask(lane, kCarriageReturn);
    std::uint32_t bare = narrow_mask(lane, kLineFeed) & ~((returns << 1) | carried);
    carried = returns >> (kNarrowLane - 1);
    std::size_t from = 0;
    // Clearing the lowest set bit each time visits the bare LFs in ascending order, which the
    // copying from `from` onwards relies on.
    for (; bare != 0; bare &= bare - 1) {
      std::size_t line_feed = static_cast<std::size_t>(std::countr_zero(bare));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at + from)));
      // Only the bytes in front of the LF are kept; the next store overwrites the surplus. With
      // bare LFs at 3 and 5, the pieces are 3, 2 and 11 bytes plus two CRs, 18 in all.
      out += line_feed - from;
      *out++ = kCarriageReturn;
      // The LF itself has not been kept yet: it becomes the first byte of the next piece, right
      // behind its CR.
      from = line_feed;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at + from)));
    out += kNarrowLane - from;
  }
  out += translate_plain(block + at, length - at, return_before(block, at, after_return), out);
  return static_cast<std::size_t>(out - output);
}

__attribute__((target("avx2"))) std::uint32_t wide_mask(__m256i bytes, unsigned char value) {
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(static_cast<char>(value)))));
}

__attribute__((target("avx2,popcnt"))) std::uint64_t count_bare_avx2(const unsigned char* block, std::size_t length,
                                                                     bool after_return) {
  std::uint64_t bare = 0;
  std::uint64_t carried = after_return ? 1 : 0;
  std::size_t at = 0;
  // Two lanes a step, so that one 64-bit count covers both.
  for (; at + 2 * kWideLane <= length; at += 2 * kWideLane) {
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + at));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + at + kWideLane));
    // The high mask is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    std::uint64_t line_feeds = wide_mask(low, kLineFeed) | static_cast<std::uint64_t>(wide_mask(high, kLineFeed)) << 32;
    std::uint64_t returns =
        wide_mask(low, kCarriageReturn) | static_cast<std::uint64_t>(wide_mask(high, kCarriageReturn)) << 32;
    // A CR at the end of the low lane reaches bit 32 by the shift alone, so only bit 63 needs
    // carrying to the next step.
    bare += static_cast<std::uint64_t>(std::popcount(line_feeds & ~((returns << 1) | carried)));
    carried = returns >> 63;
  }
  return bare + count_bare_plain(block + at, length - at, return_before(block, at, after_return));
}

__attribute__((target("avx2,bmi"))) std::size_t translate_avx2(const unsigned char* block, std::size_t length,
                                                               bool after_return, unsigned char* output) {
  unsigned char* out = output;
  std::uint32_t carried = after_return ? 1 : 0;
  std::size_t at = 0;
  for (; at + 2 * kWideLane <= length; at += kWideLane) {
    __m256i lane = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + at));
    std::uint32_t returns = wide_mask(lane, kCarriageReturn);
    // Here the shift drops a CR in bit 31, so `carried` has to be taken from the unshifted mask.
    std::uint32_t bare = wide_mask(lane, kLineFeed) & ~((returns << 1) | carried);
    carried = returns >> (kWideLane - 1);
    // Shortcut for a lane that needs no CR: one store of the lane already loaded, with the same
    // result as the path below.
    if (bare == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), lane);
      out += kWideLane;
      continue;
    }
    std::size_t from = 0;
    for (; bare != 0; bare &= bare - 1) {
      std::size_t line_feed = static_cast<std::size_t>(std::countr_zero(bare));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + at + from)));
      out += line_feed - from;
      *out++ = kCarriageReturn;
      from = line_feed;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + at + from)));
    out += kWideLane - from;
  }
  out += translate_plain(block + at, length - at, return_before(block, at, after_return), out);
  return static_cast<std::size_t>(out - output);
}

bool has_sse2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2");
}

// All three features are required because the AVX2 functions are compiled to use them; without any
// one of them the choice falls back to a narrower entry.
bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
}

// The order matters: `chosen_code` keeps the last entry that runs here, so a wider one must come
// later.
const LineEndCode kCodes[] = {
    {"plain", count_bare_plain, translate_plain, runs_everywhere},
    {"SSE2", count_bare_sse2, translate_sse2, has_sse2},
    {"AVX2", count_bare_avx2, translate_avx2, has_avx2},
};

#else

const LineEndCode kCodes[] = {
    {"plain", count_bare_plain, translate_plain, runs_everywhere},
};

#endif

// The widest implementation this processor runs, chosen once.
const LineEndCode& chosen_code() {
  // Initialisation of a local static is thread-safe, so concurrent first calls still make one
  // choice.
  static const LineEndCode* const chosen = [] {
    const LineEndCode* best = &kCodes[0];
    for (const LineEndCode& code : kCodes) {
      if (code.runs_here()) best = &code;
    }
    return best;
  }();
  return *chosen;
}

}  // namespace

const LineEndCode* line_end_codes(std::size_t* count) {
  *count = std::size(kCodes);
  return kCodes;
}

// Checking `count` first keeps the index inside the buffer: an empty one gives 0, one of line ends
// alone gives its full length.
std::size_t count_trailing_line_ends(const unsigned char* bytes, std::size_t length) {
  std::size_t count = 0;
  while (count < length && is_line_end(bytes[length - 1 - count])) ++count;
  return count;
}

std::uint64_t count_bare_line_feeds(const unsigned char* block, std::size_t length, bool after_return) {
  return chosen_code().count_bare_line_feeds(block, length, after_return);
}

// Content a LF b CR LF has 5 bytes and one bare LF, giving 2 + 5 + 1 = 8.
std::uint64_t prepended_length(std::uint64_t content_length, std::uint64_t bare_line_feeds) {
  return kLeadLength + content_length + bare_line_feeds;
}

// A block of bare LFs alone doubles, hence the room required. Bytes of `output` past the returned
// length may hold leftovers of whole-lane stores.
std::size_t translate_block(const unsigned char* block, std::size_t length, bool after_return,
                            unsigned char* output) {
  return chosen_code().translate_block(block, length, after_return, output);
}

}  // namespace endsnip
