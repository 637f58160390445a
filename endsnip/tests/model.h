// A small, literal model of ENDSNIP's byte rules, written the slow and obvious way: a
// text-mode read of the whole file followed by a text-mode write.
#pragma once

#include <string>

namespace endsnip_model {

inline std::string trim(std::string bytes) {
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.pop_back();
  return bytes;
}

inline std::string prepend(std::string bytes) {
  if (!bytes.empty() && bytes.back() == '\x1a') bytes.pop_back();
  std::string read;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    read.push_back(bytes[i]);
  }
  std::string written = "\r\n";
  for (char c : read) {
    if (c == '\n') written.push_back('\r');
    written.push_back(c);
  }
  return written;
}

}  // namespace endsnip_model
