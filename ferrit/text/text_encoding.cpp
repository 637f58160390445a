#include "ferrit/text/text_encoding.h"

#include <algorithm>
#include <cstring>

namespace ferrit {
namespace {

constexpr unsigned char kEscape = 0x1B;
// C1 controls, among them COMPOUND_TEXT's control sequence introducer 0x9B.
constexpr unsigned char kFirstC1 = 0x80;
constexpr unsigned char kLastC1 = 0x9F;

struct TypeName {
  const char* name;
  TextEncoding encoding;
};

// The text types a clipboard names; text/plain without a charset is taken as it comes.
constexpr TypeName kTextTypes[] = {
    {"UTF8_STRING", TextEncoding::as_it_comes},       {"text/plain;charset=utf-8", TextEncoding::as_it_comes},
    {"text/plain", TextEncoding::as_it_comes},        {"STRING", TextEncoding::string},
    {"TEXT", TextEncoding::string},                   {"COMPOUND_TEXT", TextEncoding::compound_text},
};

unsigned char lower_case(unsigned char byte) { return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte; }

// Type names are matched as written, except for the charset's value, which is any case.
bool same_type(const char* wanted, const char* name, std::size_t length) {
  if (std::strlen(wanted) != length) return false;
  const char* charset = std::strchr(wanted, '=');
  std::size_t exact = charset == nullptr ? length : static_cast<std::size_t>(charset - wanted) + 1;
  if (std::memcmp(wanted, name, exact) != 0) return false;
  for (std::size_t at = exact; at < length; ++at) {
    if (lower_case(static_cast<unsigned char>(name[at])) != static_cast<unsigned char>(wanted[at])) return false;
  }
  return true;
}

// Follows one byte through the UTF-8 rules: no overlong forms, no surrogates, nothing past
// U+10FFFF.
void follow_utf8(EncodingScan* scan, unsigned char byte) {
  if (scan->continuations > 0) {
    if (byte < scan->lowest || byte > scan->highest) {
      scan->utf8 = false;
      return;
    }
    --scan->continuations;
    scan->lowest = 0x80;
    scan->highest = 0xBF;
    return;
  }
  if (byte < 0x80) return;
  if (byte >= 0xC2 && byte <= 0xDF) {
    scan->continuations = 1;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    scan->continuations = 2;
    if (byte == 0xE0) scan->lowest = 0xA0;
    if (byte == 0xED) scan->highest = 0x9F;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    scan->continuations = 3;
    if (byte == 0xF0) scan->lowest = 0x90;
    if (byte == 0xF4) scan->highest = 0x8F;
  } else {
    scan->utf8 = false;
  }
}

void scan_byte(EncodingScan* scan, unsigned char byte) {
  if (byte >= 0x80) ++scan->high_bytes;
  if (scan->encoding == TextEncoding::compound_text && (byte == kEscape || (byte >= kFirstC1 && byte <= kLastC1))) {
    scan->refused = true;
  }
  if (scan->utf8) follow_utf8(scan, byte);
}

// Eight bytes at a time: a word in which no byte can change what the scan has learnt, but for
// the count of bytes of 0x80 and above, is taken whole.
using Word = std::uint64_t;
constexpr Word kEachByte = 0x0101010101010101ull;
constexpr Word kHighBits = 0x8080808080808080ull;

// True when a byte of `word` equals `byte`.
bool holds_byte(Word word, unsigned char byte) {
  Word differences = word ^ (kEachByte * byte);
  return ((differences - kEachByte) & ~differences & kHighBits) != 0;
}

// True when a byte of `word` is a C1 control: its top bit set, the two below it clear.
bool holds_c1(Word word) { return (word & ~(word << 1) & ~(word << 2) & kHighBits) != 0; }

// How many of the first `count` bytes at `bytes` the scan can take a whole word at a time.
std::size_t skip_quiet_words(EncodingScan* scan, const unsigned char* bytes, std::size_t count) {
  // While the text may still be UTF-8, a high byte or a sequence under way needs the rule.
  const bool ascii_only = scan->utf8;
  if (ascii_only && scan->continuations != 0) return 0;
  const bool compound = scan->encoding == TextEncoding::compound_text;
  std::uint64_t high_bytes = 0;
  std::size_t at = 0;
  for (; count - at >= sizeof(Word); at += sizeof(Word)) {
    Word word;
    std::memcpy(&word, bytes + at, sizeof word);
    Word high = word & kHighBits;
    if ((ascii_only && high != 0) || (compound && (holds_byte(word, kEscape) || holds_c1(word)))) break;
    // One in the low bit of each high byte's place, summed into the top byte by the multiply.
    high_bytes += ((high >> 7) * kEachByte) >> 56;
  }
  scan->high_bytes += high_bytes;
  return at;
}

}  // namespace

bool encoding_of_type(const char* name, std::size_t length, TextEncoding* encoding) {
  for (const TypeName& type : kTextTypes) {
    if (same_type(type.name, name, length)) {
      *encoding = type.encoding;
      return true;
    }
  }
  return false;
}

void scan_text(EncodingScan* scan, const unsigned char* bytes, std::size_t count) {
  // Bytes that pass as they come need no look: their NUL is all that matters, and it is found
  // where the piece is kept.
  if (scan->encoding == TextEncoding::as_it_comes) return;
  std::size_t at = 0;
  while (at < count) {
    at += skip_quiet_words(scan, bytes + at, count - at);
    // The word that needs the rule byte by byte, or what is left of the piece.
    for (std::size_t end = std::min(count, at + sizeof(Word)); at < end; ++at) scan_byte(scan, bytes[at]);
  }
}

bool is_converted(const EncodingScan& scan, bool ended) {
  if (scan.high_bytes == 0) return false;
  switch (scan.encoding) {
    case TextEncoding::as_it_comes:
      return false;
    case TextEncoding::string:
      return !scan.utf8 || (ended && scan.continuations > 0);
    case TextEncoding::compound_text:
      return true;
  }
  return false;
}

std::uint64_t encoded_length(const EncodingScan& scan, std::uint64_t length, bool ended) {
  return is_converted(scan, ended) ? length + scan.high_bytes : length;
}

std::uint64_t convert_latin1_in_place(unsigned char* bytes, std::uint64_t length, std::uint64_t high_bytes) {
  // From the end backwards, so that no byte is written over before it has been read.
  std::uint64_t to = length + high_bytes;
  for (std::uint64_t from = length; from > 0;) {
    unsigned char byte = bytes[--from];
    if (byte < 0x80) {
      bytes[--to] = byte;
    } else {
      bytes[--to] = static_cast<unsigned char>(0x80 | (byte & 0x3F));
      bytes[--to] = static_cast<unsigned char>(0xC0 | (byte >> 6));
    }
  }
  return length + high_bytes;
}

}  // namespace ferrit
