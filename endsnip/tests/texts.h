// Text files for the run tests: lines of 59 bytes with bare LF line ends, the way Unix tools
// write them, and the same text as a run with -p leaves it.
#pragma once

#include <string>

namespace endsnip_testing {

// `lines` lines with bare LF line ends, then "end" with no line end.
inline std::string bare_text(std::size_t lines) {
  std::string text;
  text.reserve(lines * 60 + 3);
  for (std::size_t i = 0; i < lines; ++i) text.append(59, 'x').push_back('\n');
  return text + "end";
}

// The same text after a run with -p: CR LF in front and CR LF for every LF.
inline std::string bare_text_prepended(std::size_t lines) {
  std::string text = "\r\n";
  text.reserve(lines * 61 + 5);
  for (std::size_t i = 0; i < lines; ++i) text.append(59, 'x').append("\r\n");
  return text + "end";
}

}  // namespace endsnip_testing
