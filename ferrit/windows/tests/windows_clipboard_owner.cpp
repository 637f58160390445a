// A clipboard owner for the Windows tests. It puts one thing on the clipboard, writes "ready",
// and keeps it there, answering its messages, until its standard input ends (wine empties the
// clipboard of an owner that has gone):
//   unicode FILE   the UTF-8 text of FILE as CF_UNICODETEXT (a NUL in it stays)
//   ansi FILE      the bytes of FILE as CF_TEXT only
//   repeat N       N letters a..z, over and over, as CF_UNICODETEXT
//   image          a 1x1 bitmap as CF_DIB, and no text
//   nothing        an empty clipboard
//   hold           an empty clipboard, kept open so that no other program can open it
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <windows.h>

#include "windows_process.h"

namespace {

constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;

// Global memory holding `length` bytes from `bytes`.
HGLOBAL global_copy(const void* bytes, std::size_t length) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, length);
  if (memory == nullptr) return nullptr;
  void* at = GlobalLock(memory);
  if (length != 0) std::memcpy(at, bytes, length);
  GlobalUnlock(memory);
  return memory;
}

HGLOBAL unicode_text(const std::wstring& text) {
  return global_copy(text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

std::wstring widen(const std::string& bytes) {
  std::wstring wide;
  if (bytes.empty()) return wide;
  int length = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  wide.resize(static_cast<std::size_t>(length));
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), length);
  return wide;
}

HGLOBAL one_pixel_bitmap() {
  struct {
    BITMAPINFOHEADER header;
    DWORD pixel;
  } image{};
  image.header.biSize = sizeof image.header;
  image.header.biWidth = 1;
  image.header.biHeight = 1;
  image.header.biPlanes = 1;
  image.header.biBitCount = 32;
  image.header.biCompression = BI_RGB;
  image.pixel = 0x00FF8000;
  return global_copy(&image, sizeof image);
}

DWORD WINAPI wait_for_input_end(void* /*parameter*/) {
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  return 0;
}

// Answers the messages an owner gets, as a real one does, until standard input ends.
void serve_until_input_ends() {
  HANDLE reader = CreateThread(nullptr, 0, wait_for_input_end, nullptr, 0, nullptr);
  if (reader == nullptr) return;
  while (MsgWaitForMultipleObjects(1, &reader, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  CloseHandle(reader);
}

void say_ready() {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return kUsageStatus;
  std::wstring mode = argv[1];
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (window == nullptr || !OpenClipboard(window)) return kFailureStatus;
  if (!EmptyClipboard()) return kFailureStatus;
  bool placed = true;
  if (mode == L"unicode" && argc == 3) {
    placed = SetClipboardData(CF_UNICODETEXT, unicode_text(widen(testsupport::read_file(argv[2])))) != nullptr;
  } else if (mode == L"ansi" && argc == 3) {
    std::string bytes = testsupport::read_file(argv[2]);
    placed = SetClipboardData(CF_TEXT, global_copy(bytes.c_str(), bytes.size() + 1)) != nullptr;
  } else if (mode == L"repeat" && argc == 3) {
    std::wstring text(static_cast<std::size_t>(std::wcstoull(argv[2], nullptr, 10)), L'\0');
    for (std::size_t index = 0; index < text.size(); ++index) text[index] = static_cast<wchar_t>(L'a' + index % 26);
    placed = SetClipboardData(CF_UNICODETEXT, unicode_text(text)) != nullptr;
  } else if (mode == L"image") {
    placed = SetClipboardData(CF_DIB, one_pixel_bitmap()) != nullptr;
  } else if (mode != L"nothing" && mode != L"hold") {
    return kUsageStatus;
  }
  if (!placed) return kFailureStatus;
  if (mode != L"hold") CloseClipboard();
  say_ready();
  serve_until_input_ends();
  if (mode == L"hold") CloseClipboard();
  return 0;
}
