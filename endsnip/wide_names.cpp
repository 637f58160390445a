/*
 * Converts names of 16-bit units to bytes and back without loss, even where surrogates are
 * unpaired. utf8_of_name joins a high and a low surrogate into one four-byte sequence and writes a
 * lone one as three bytes, which strict UTF-8 forbids. name_of_utf8 reverses this and refuses what
 * the other direction cannot produce, so a name has just one form in bytes.
 */
#include "wide_names.h"

namespace endsnip {
namespace {

constexpr char32_t kHighSurrogateFirst = 0xD800;
constexpr char32_t kLowSurrogateFirst = 0xDC00;
constexpr char32_t kSurrogateEnd = 0xE000;
constexpr char32_t kFirstSupplementary = 0x10000;
constexpr char32_t kLastCodePoint = 0x10FFFF;

bool is_high_surrogate(char32_t unit) { return unit >= kHighSurrogateFirst && unit < kLowSurrogateFirst; }
bool is_low_surrogate(char32_t unit) { return unit >= kLowSurrogateFirst && unit < kSurrogateEnd; }

// Does not filter surrogates: a lone 0xD800 takes the three-byte branch and gives ED A0 80.
void append_code_point(std::string& out, char32_t point) {
  auto byte = [&out](char32_t value) { out.push_back(static_cast<char>(value)); };
  if (point < 0x80) {
    byte(point);
  } else if (point < 0x800) {
    byte(0xC0 | point >> 6);
    byte(0x80 | (point & 0x3F));
  } else if (point < kFirstSupplementary) {
    byte(0xE0 | point >> 12);
    byte(0x80 | (point >> 6 & 0x3F));
    byte(0x80 | (point & 0x3F));
  } else {
    byte(0xF0 | point >> 18);
    byte(0x80 | (point >> 12 & 0x3F));
    byte(0x80 | (point >> 6 & 0x3F));
    byte(0x80 | (point & 0x3F));
  }
}

// For 0x1F600 the rest after the subtraction is 0xF600; its upper bits, 0x3D, give 0xD83D and its
// lower ten, 0x200, give 0xDE00.
void append_units(std::wstring& out, char32_t point) {
  if (point < kFirstSupplementary) {
    out.push_back(static_cast<wchar_t>(point));
    return;
  }
  point -= kFirstSupplementary;
  out.push_back(static_cast<wchar_t>(kHighSurrogateFirst + (point >> 10)));
  out.push_back(static_cast<wchar_t>(kLowSurrogateFirst + (point & 0x3FF)));
}

// The length of the sequence a lead byte starts, and the smallest code point it may carry
// (a longer sequence than needed is refused); 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead, char32_t* least) {
  if (lead < 0x80) return *least = 0, 1;
  if ((lead & 0xE0) == 0xC0) return *least = 0x80, 2;
  if ((lead & 0xF0) == 0xE0) return *least = 0x800, 3;
  if ((lead & 0xF8) == 0xF0) return *least = kFirstSupplementary, 4;
  return 0;
}

}  // namespace

std::string utf8_of_name(std::wstring_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size(); ++at) {
    char32_t unit = static_cast<char16_t>(name[at]);
    // The 0 past the end is no low surrogate, so a high surrogate in last place is written by
    // itself.
    char32_t next = at + 1 < name.size() ? static_cast<char16_t>(name[at + 1]) : 0;
    if (is_high_surrogate(unit) && is_low_surrogate(next)) {
      append_code_point(out, kFirstSupplementary + ((unit - kHighSurrogateFirst) << 10) + (next - kLowSurrogateFirst));
      ++at;
    } else {
      append_code_point(out, unit);
    }
  }
  return out;
}

// After a refusal, name holds the units decoded up to that point, so the result must be checked
// before name is used.
bool name_of_utf8(std::string_view bytes, std::wstring* name) {
  name->clear();
  bool after_high_surrogate = false;
  for (std::size_t at = 0; at < bytes.size();) {
    auto lead = static_cast<unsigned char>(bytes[at]);
    char32_t least = 0;
    std::size_t length = sequence_length(lead, &least);
    if (length == 0 || at + length > bytes.size()) return false;
    // The mask keeps the payload bits of the lead: for length 3 it is 0x0F, and 0xE4 gives 4.
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
      auto follow = static_cast<unsigned char>(bytes[at + i]);
      if ((follow & 0xC0) != 0x80) return false;
      point = point << 6 | (follow & 0x3F);
    }
    if (point < least || point > kLastCodePoint) return false;
    // A pair written as two sequences is what `utf8_of_name` never gives: it joins pairs.
    if (after_high_surrogate && is_low_surrogate(point)) return false;
    // Any other code point clears this, so a low surrogate is refused just when it directly
    // follows a high one.
    after_high_surrogate = is_high_surrogate(point);
    append_units(*name, point);
    at += length;
  }
  return true;
}

}  // namespace endsnip
