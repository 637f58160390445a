#include "ferrit/handoff.h"

namespace ferrit {
namespace {

constexpr unsigned char kSemicolon = ';';
constexpr unsigned char kPlus = '+';
constexpr unsigned char kMinus = '-';

bool is_blank(unsigned char byte) { return byte == ' ' || byte == '\t' || byte == '\n'; }
bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

enum class Field { converted, ended, refused };

// Reads one field from `at`, moving past it; the value wraps modulo 2^32 like the 32-bit
// arithmetic the protocol was defined with.
Field read_field(std::string_view argument, std::size_t* at, std::int32_t* value) {
  std::size_t position = *at;
  while (position < argument.size() && is_blank(static_cast<unsigned char>(argument[position]))) ++position;
  if (position == argument.size()) return Field::ended;
  bool negative = false;
  unsigned char first = static_cast<unsigned char>(argument[position]);
  if (first == kPlus || first == kMinus) {
    negative = first == kMinus;
    if (++position == argument.size()) return Field::ended;
  }
  std::uint32_t number = 0;
  std::size_t digits_from = position;
  while (position < argument.size() && is_digit(static_cast<unsigned char>(argument[position]))) {
    number = number * 10u + static_cast<std::uint32_t>(argument[position] - '0');
    ++position;
  }
  if (position == digits_from) return Field::refused;
  if (negative) number = 0u - number;
  *value = static_cast<std::int32_t>(number);
  *at = position;
  return Field::converted;
}

}  // namespace

HandoffFields read_handoff_argument(std::string_view argument) {
  HandoffFields fields;
  std::size_t at = 0;
  int converted = 0;
  for (int field = 0; field < kFieldCount; ++field) {
    Field result = read_field(argument, &at, &fields.values[field]);
    if (result != Field::converted) {
      // Running out of input before any number at all is told apart from a refused first field.
      fields.count = (result == Field::ended && converted == 0) ? -1 : converted;
      return fields;
    }
    ++converted;
    if (field + 1 < kFieldCount) {
      if (at == argument.size() || static_cast<unsigned char>(argument[at]) != kSemicolon) {
        fields.count = converted;
        return fields;
      }
      ++at;
    }
  }
  fields.count = converted;
  return fields;
}

Handoff compose(const HandoffFields& fields) {
  auto join = [](std::int32_t low, std::int32_t high) {
    return (static_cast<ULONG>(high) << 16) | static_cast<ULONG>(low);
  };
  return Handoff{join(fields.values[0], fields.values[1]), join(fields.values[2], fields.values[3])};
}

int hand_over_text(Platform& platform, const Handoff& handoff, const ClipboardText& text) {
  // L was found as the text passed, where the platform looked for its first NUL.
  ULONG length = text.length;
  if (length == 0) return 1;
  if (platform.DosGetSharedMem(handoff.shared_object, PAG_READ | PAG_WRITE) != NO_ERROR) return 1;
  if (platform.DosSetMem(handoff.shared_object, length, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR) return 1;
  if (platform.copy_text_block(handoff.shared_object, text.bytes, length) != NO_ERROR) return 1;
  // The length word is little-endian whatever the machine's own order.
  const unsigned char word[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                 static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  ULONG written = 0;
  if (platform.DosWrite(handoff.reply_handle, word, sizeof word, &written) != NO_ERROR) return 1;
  return 0;
}

}  // namespace ferrit
