// Any bytes as a handoff argument: the reader must agree with a second, plainer reading of its
// rules, keep its count and values within their ranges, and compose what it accepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ferrit/handoff.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

struct Reading {
  int count = -1;
  std::uint32_t values[ferrit::kFieldCount] = {};
};

// The rules read one byte at a time by position, with the value kept in 64 bits and cut to
// 32 only at the end of each number.
Reading read_plainly(std::string_view argument) {
  Reading reading;
  std::size_t at = 0;
  auto byte = [&](std::size_t position) { return static_cast<unsigned char>(argument[position]); };
  for (int field = 0; field < ferrit::kFieldCount; ++field) {
    while (at < argument.size() && (byte(at) == ' ' || byte(at) == '\t' || byte(at) == '\n')) ++at;
    bool ended = at == argument.size();
    bool negative = false;
    if (!ended && (byte(at) == '+' || byte(at) == '-')) {
      negative = byte(at) == '-';
      ++at;
      ended = at == argument.size();
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (!ended && at < argument.size() && byte(at) >= '0' && byte(at) <= '9') {
      value = (value * 10 + (byte(at) - '0')) & 0xFFFFFFFFull;
      ++at;
      ++digits;
    }
    if (ended || digits == 0) {
      // Input that ran out before the first number at all counts -1.
      reading.count = ended && field == 0 ? -1 : field;
      return reading;
    }
    if (negative) value = (0x100000000ull - value) & 0xFFFFFFFFull;
    reading.values[field] = static_cast<std::uint32_t>(value);
    if (field + 1 < ferrit::kFieldCount) {
      if (at == argument.size() || byte(at) != ';') {
        reading.count = field + 1;
        return reading;
      }
      ++at;
    }
  }
  reading.count = ferrit::kFieldCount;
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view argument(reinterpret_cast<const char*>(data), size);
  ferrit::HandoffFields fields = ferrit::read_handoff_argument(argument);
  if (fields.count < -1 || fields.count > ferrit::kFieldCount) fail();
  Reading plain = read_plainly(argument);
  if (fields.count != plain.count) fail();
  for (int field = 0; field < fields.count; ++field) {
    if (static_cast<std::uint32_t>(fields.values[field]) != plain.values[field]) fail();
  }
  if (fields.count != ferrit::kFieldCount) return 0;
  ferrit::Handoff handoff = ferrit::compose(fields);
  if (handoff.shared_object != ((plain.values[1] << 16) | plain.values[0])) fail();
  if (handoff.reply_handle != ((plain.values[3] << 16) | plain.values[2])) fail();
  // Whatever follows the fourth number is never read.
  std::string longer(argument);
  longer += ";x";
  ferrit::HandoffFields extended = ferrit::read_handoff_argument(longer);
  if (extended.count != fields.count || extended.values != fields.values) fail();
  return 0;
}
