// Messages on standard output, in the text-mode convention: every LF leaves as CR LF.
#pragma once

#include <string>
#include <string_view>

namespace endsnip {

// The bytes of a message: the first "%s" of `format` replaced by `argument`, then every LF
// turned into CR LF (the argument's own LFs too, as a text-mode stream would write them).
std::string format_message(std::string_view format, std::string_view argument);

// Writes one message to standard output at once, so nothing stays buffered; 0 or -1.
int write_message(std::string_view format, std::string_view argument = {});

// Writes a failure's message and gives the status of a failed operation, -1.
int fail(std::string_view format, std::string_view argument = {});

}  // namespace endsnip
