// Windows' UTF-16 text and the UTF-8 that ferrit-call reads and writes; empty when a text
// cannot be converted.
#pragma once

#include <string>
#include <windows.h>

namespace ferrit_call {

inline std::string utf8_of(const wchar_t* wide) {
  int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string narrow(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow.data(), size, nullptr, nullptr) != size) return {};
  narrow.resize(static_cast<std::size_t>(size - 1));
  return narrow;
}

inline std::wstring wide_of(const char* narrow) {
  int size = MultiByteToWideChar(CP_UTF8, 0, narrow, -1, nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, narrow, -1, wide.data(), size) != size) return {};
  wide.resize(static_cast<std::size_t>(size - 1));
  return wide;
}

}  // namespace ferrit_call
