// The handoff between FERRIT and its caller: the argument that names the shared object and
// the reply handle, and the text block and length word that FERRIT hands back.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ferrit/seam/platform.h"

namespace ferrit {

inline constexpr int kFieldCount = 4;

struct HandoffFields {
  int count = -1;  // fields converted; -1 when the argument ended before the first one
  std::array<std::int32_t, kFieldCount> values{};
};

struct Handoff {
  ULONG shared_object = 0;
  ULONG reply_handle = 0;
};

// Reads the four semicolon-separated decimal fields; only a count of 4 accepts the argument.
HandoffFields read_handoff_argument(std::string_view argument);

// Joins each pair of fields into a 32-bit value: the high field shifted by 16, OR the low field.
Handoff compose(const HandoffFields& fields);

// Copies the received `text` into the shared object, then writes its length word; 0, or 1
// when a step fails.
int hand_over_text(Platform& platform, const Handoff& handoff, const ClipboardText& text);

}  // namespace ferrit
