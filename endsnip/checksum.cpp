#include "checksum.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define ENDSNIP_CRC_INSTRUCTION 1
#endif

namespace endsnip {
namespace {

// The block is read as four stripes, each with a CRC32C of its own, so that the instruction's
// latency is hidden by the other three; the four values and the length are then folded.
constexpr std::size_t kStripes = 4;
constexpr std::size_t kWord = 8;
// The Castagnoli polynomial, reflected, as the CRC32 instruction uses it.
constexpr std::uint32_t kPolynomial = 0x82F63B78u;
// Seeds that keep the two halves of the result apart.
constexpr std::uint32_t kLowSeed = 0xFFFFFFFFu;
constexpr std::uint32_t kHighSeed = 0x5EED1234u;

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t value = byte;
    for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) != 0 ? kPolynomial : 0);
    table[byte] = value;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kTable = make_table();

std::uint32_t crc_byte(std::uint32_t crc, unsigned char byte) { return (crc >> 8) ^ kTable[(crc ^ byte) & 0xFF]; }

std::uint32_t crc_bytes(std::uint32_t crc, const unsigned char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) crc = crc_byte(crc, bytes[i]);
  return crc;
}

std::uint32_t crc_word(std::uint32_t crc, std::uint64_t word) {
  unsigned char bytes[kWord];
  for (std::size_t i = 0; i < kWord; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * i));
  return crc_bytes(crc, bytes, kWord);
}

std::uint64_t load_word(const unsigned char* bytes) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < kWord; ++i) word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return word;
}

std::uint64_t fold(const std::uint32_t (&stripes)[kStripes], std::size_t length) {
  std::uint32_t low = kLowSeed;
  std::uint32_t high = kHighSeed;
  for (std::uint32_t stripe : stripes) {
    low = crc_word(low, stripe);
    high = crc_word(high, static_cast<std::uint64_t>(stripe) << 32 | stripe);
  }
  low = crc_word(low, length);
  high = crc_word(high, ~static_cast<std::uint64_t>(length));
  return static_cast<std::uint64_t>(high) << 32 | low;
}

// The words each stripe covers; the bytes after the four stripes go to the last one.
std::size_t stripe_words(std::size_t length) { return length / (kStripes * kWord); }

#if defined(ENDSNIP_CRC_INSTRUCTION)

std::uint64_t word_at(const unsigned char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, kWord);
  return word;
}

__attribute__((target("sse4.2"))) std::uint64_t checksum_instruction(const unsigned char* bytes, std::size_t length) {
  const std::size_t stripe_length = stripe_words(length) * kWord;
  const unsigned char* first = bytes;
  const unsigned char* second = bytes + stripe_length;
  const unsigned char* third = bytes + 2 * stripe_length;
  const unsigned char* fourth = bytes + 3 * stripe_length;
  // Four chains in registers: the instruction takes three cycles, and one can start each cycle.
  std::uint64_t a = kLowSeed, b = kLowSeed, c = kLowSeed, d = kLowSeed;
  for (std::size_t at = 0; at < stripe_length; at += kWord) {
    a = _mm_crc32_u64(a, word_at(first + at));
    b = _mm_crc32_u64(b, word_at(second + at));
    c = _mm_crc32_u64(c, word_at(third + at));
    d = _mm_crc32_u64(d, word_at(fourth + at));
  }
  std::uint32_t stripes[kStripes] = {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b),
                                     static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(d)};
  const std::size_t tail = kStripes * stripe_length;
  stripes[kStripes - 1] = crc_bytes(stripes[kStripes - 1], bytes + tail, length - tail);
  return fold(stripes, length);
}

bool has_crc_instruction() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}

#endif

}  // namespace

std::uint64_t block_checksum_plain(const unsigned char* bytes, std::size_t length) {
  const std::size_t words = stripe_words(length);
  const std::size_t stripe_length = words * kWord;
  std::uint32_t stripes[kStripes];
  for (std::size_t stripe = 0; stripe < kStripes; ++stripe) {
    std::uint32_t crc = kLowSeed;
    for (std::size_t at = 0; at < stripe_length; at += kWord) crc = crc_word(crc, load_word(bytes + stripe * stripe_length + at));
    stripes[stripe] = crc;
  }
  const std::size_t tail = kStripes * stripe_length;
  stripes[kStripes - 1] = crc_bytes(stripes[kStripes - 1], bytes + tail, length - tail);
  return fold(stripes, length);
}

std::uint64_t block_checksum(const unsigned char* bytes, std::size_t length) {
#if defined(ENDSNIP_CRC_INSTRUCTION)
  static const bool fast = has_crc_instruction();
  if (fast) return checksum_instruction(bytes, length);
#endif
  return block_checksum_plain(bytes, length);
}

}  // namespace endsnip
