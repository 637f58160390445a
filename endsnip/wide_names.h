// Names between the system's UTF-16 and the UTF-8 that the run and its messages take. Every
// UTF-16 string, also one with unpaired surrogates (which the system allows in names), comes
// back unchanged: an unpaired surrogate travels as its own three-byte sequence.
#pragma once

#include <string>
#include <string_view>

namespace endsnip {

std::string utf8_of_name(std::wstring_view name);

// The name again; false for bytes that `utf8_of_name` never gives.
bool name_of_utf8(std::string_view bytes, std::wstring* name);

}  // namespace endsnip
