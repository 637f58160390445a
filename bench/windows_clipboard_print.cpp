// The Windows peer of the ferrit benchmark: it opens the clipboard and writes its Unicode text
// as UTF-8 to standard output, as the Windows tools for it do.
#include <cstring>
#include <cwchar>
#include <string>
#include <windows.h>

int main() {
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (window == nullptr || !OpenClipboard(window)) return 1;
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  const wchar_t* text = data == nullptr ? nullptr : static_cast<const wchar_t*>(GlobalLock(data));
  if (text == nullptr) return 1;
  std::size_t units = wcsnlen(text, GlobalSize(data) / sizeof(wchar_t));
  int length = units == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  if (length > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), bytes.data(), length, nullptr, nullptr);
  GlobalUnlock(data);
  CloseClipboard();
  DWORD written = 0;
  for (std::size_t done = 0; done < bytes.size(); done += written) {
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                   &written, nullptr) || written == 0) {
      return 1;
    }
  }
  return 0;
}
