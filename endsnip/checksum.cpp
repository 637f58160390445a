#include "checksum.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define ENDSNIP_CRC_INSTRUCTION 1
#endif

namespace endsnip {
namespace {

// Polynomials are held reflected, as the CRC32 instruction holds them: bit 31 is the
// coefficient of x^0, bit 0 that of x^31.
constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // x^32 + ... + 1, without the x^32
constexpr std::uint32_t kOne = 0x80000000u;          // the polynomial 1
constexpr std::uint32_t kX = 0x40000000u;            // the polynomial x

// The register starts with all bits set and ends inverted, as the standard CRC32C does.
constexpr std::uint32_t kInversion = 0xFFFFFFFFu;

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

std::uint32_t update_plain(std::uint32_t state, const unsigned char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) state = (state >> 8) ^ kTable[(state ^ bytes[i]) & 0xFF];
  return state;
}

// a * b modulo the polynomial.
constexpr std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = kOne; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// a / x modulo the polynomial: x is invertible, as the polynomial's constant term is 1.
constexpr std::uint32_t divide_by_x(std::uint32_t a) {
  return (a & kOne) != 0 ? ((a ^ kPolynomial) << 1) | 1u : a << 1;
}

// x^(2^k) and x^-(2^k) modulo the polynomial, for every k a 64-bit count of bits can need.
constexpr int kPowers = 72;
struct Powers {
  std::array<std::uint32_t, kPowers> up{};
  std::array<std::uint32_t, kPowers> down{};
};
constexpr Powers make_powers() {
  Powers powers;
  powers.up[0] = kX;
  powers.down[0] = divide_by_x(kOne);
  for (int k = 1; k < kPowers; ++k) {
    powers.up[k] = multiply(powers.up[k - 1], powers.up[k - 1]);
    powers.down[k] = multiply(powers.down[k - 1], powers.down[k - 1]);
  }
  return powers;
}
constexpr Powers kPowerTable = make_powers();

// x^(8 * length) (or its inverse) times `value`, modulo the polynomial: `value` moved past
// `length` bytes.
constexpr std::uint32_t shift(std::uint32_t value, std::uint64_t length,
                              const std::array<std::uint32_t, kPowers>& powers) {
  // Bytes are eight bits: the powers start at x^8.
  for (int k = 3; length != 0; ++k, length >>= 1) {
    if ((length & 1) != 0) value = multiply(powers[k], value);
  }
  return value;
}

// A value moved past a fixed count of bytes in four table lookups: the move is linear in the
// value, so each of its bytes moves on its own.
struct FixedShift {
  std::array<std::array<std::uint32_t, 256>, 4> bytes{};
};
constexpr FixedShift make_fixed_shift(std::uint64_t length) {
  FixedShift table;
  const std::uint32_t power = shift(kOne, length, kPowerTable.up);
  for (std::uint32_t place = 0; place < 4; ++place) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) table.bytes[place][byte] = multiply(byte << (8 * place), power);
  }
  return table;
}
std::uint32_t shifted(const FixedShift& table, std::uint32_t value) {
  return table.bytes[0][value & 0xFF] ^ table.bytes[1][(value >> 8) & 0xFF] ^ table.bytes[2][(value >> 16) & 0xFF] ^
         table.bytes[3][value >> 24];
}

// Most joins are of a page of the page cache, a piece of a step's output.
constexpr std::uint64_t kPage = 4096;
constexpr FixedShift kPastPage = make_fixed_shift(kPage);

#if defined(ENDSNIP_CRC_INSTRUCTION)

constexpr std::size_t kWord = 8;

// Three chains in registers hide the instruction's latency of three cycles: rounds of three
// stripes of a fixed length, joined by a table, long ones while they fit, then short ones;
// one chain for the rest.
constexpr std::size_t kLongStripe = 8192;
constexpr std::size_t kShortStripe = 256;
constexpr FixedShift kPastLongStripe = make_fixed_shift(kLongStripe);
constexpr FixedShift kPastShortStripe = make_fixed_shift(kShortStripe);

std::uint64_t word_at(const unsigned char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, kWord);
  return word;
}

__attribute__((target("sse4.2"))) std::uint32_t update_one_chain(std::uint32_t state, const unsigned char* bytes,
                                                                std::size_t length) {
  std::uint64_t value = state;
  std::size_t at = 0;
  for (; at + kWord <= length; at += kWord) value = _mm_crc32_u64(value, word_at(bytes + at));
  auto narrow = static_cast<std::uint32_t>(value);
  for (; at < length; ++at) narrow = _mm_crc32_u8(narrow, bytes[at]);
  return narrow;
}

// The register after rounds of three stripes of `stripe` bytes, as many as fit in `*length`.
__attribute__((target("sse4.2"))) std::uint32_t update_rounds(std::uint32_t state, const unsigned char** bytes,
                                                             std::size_t* length, std::size_t stripe,
                                                             const FixedShift& past_stripe) {
  for (; *length >= 3 * stripe; *bytes += 3 * stripe, *length -= 3 * stripe) {
    const unsigned char* first = *bytes;
    const unsigned char* second = first + stripe;
    const unsigned char* third = second + stripe;
    std::uint64_t a = state, b = 0, c = 0;
    for (std::size_t at = 0; at < stripe; at += kWord) {
      a = _mm_crc32_u64(a, word_at(first + at));
      b = _mm_crc32_u64(b, word_at(second + at));
      c = _mm_crc32_u64(c, word_at(third + at));
    }
    // Each later chain started from 0: the register's content moves past the stripes after it.
    std::uint32_t joined = shifted(past_stripe, static_cast<std::uint32_t>(a)) ^ static_cast<std::uint32_t>(b);
    state = shifted(past_stripe, joined) ^ static_cast<std::uint32_t>(c);
  }
  return state;
}

std::uint32_t update_instruction(std::uint32_t state, const unsigned char* bytes, std::size_t length) {
  state = update_rounds(state, &bytes, &length, kLongStripe, kPastLongStripe);
  state = update_rounds(state, &bytes, &length, kShortStripe, kPastShortStripe);
  return update_one_chain(state, bytes, length);
}

bool has_crc_instruction() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}

#endif

std::uint32_t update(std::uint32_t state, const unsigned char* bytes, std::size_t length) {
#if defined(ENDSNIP_CRC_INSTRUCTION)
  static const bool fast = has_crc_instruction();
  if (fast) return update_instruction(state, bytes, length);
#endif
  return update_plain(state, bytes, length);
}

}  // namespace

std::uint32_t checksum_extend(std::uint32_t checksum, const unsigned char* bytes, std::size_t length) {
  return update(checksum ^ kInversion, bytes, length) ^ kInversion;
}

std::uint32_t checksum_extend_plain(std::uint32_t checksum, const unsigned char* bytes, std::size_t length) {
  return update_plain(checksum ^ kInversion, bytes, length) ^ kInversion;
}

std::uint32_t checksum_of(const unsigned char* bytes, std::size_t length) {
  return checksum_extend(kEmptyChecksum, bytes, length);
}

std::uint32_t checksum_join(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
  if (second_length == kPage) return shifted(kPastPage, first) ^ second;
  return shift(first, second_length, kPowerTable.up) ^ second;
}

std::uint32_t checksum_without_end(std::uint32_t whole, std::uint32_t end, std::uint64_t end_length) {
  return shift(whole ^ end, end_length, kPowerTable.down);
}

std::uint32_t checksum_without_start(std::uint32_t whole, std::uint32_t start, std::uint64_t end_length) {
  return shift(start, end_length, kPowerTable.up) ^ whole;
}

std::uint32_t checksum_of_zeros(std::uint64_t length) {
  // The register, all ones, moves past the zeros; the inversions at both ends cancel.
  return shift(kInversion, length, kPowerTable.up) ^ kInversion;
}

}  // namespace endsnip
