// A test program for the Windows layer's hold on interruptions: it opens the named file, and
// has the console control handler called on a thread of its own with `event` (0 Ctrl-C,
// 1 Ctrl-Break, 2 close) either outside a change ("outside") or in the middle of one
// ("during"), where it then writes "replaced" over the file's start before allowing
// interruptions again. Without a console wine cannot send the events themselves.
#include <cstdlib>
#include <cstdint>
#include <cwchar>
#include <windows.h>

#include "file_windows.h"

namespace {

constexpr unsigned char kChange[] = {'r', 'e', 'p', 'l', 'a', 'c', 'e', 'd'};
// Long enough for a handler thread to have reached its wait on any loaded machine.
constexpr DWORD kHandlerHeadStartMilliseconds = 500;
constexpr DWORD kThreadWaitMilliseconds = 30000;

DWORD WINAPI interrupt(void* event) {
  endsnip::handle_interruption(static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(event)));
  return 0;
}

void interrupt_on_thread(unsigned long event, bool wait_for_handler) {
  HANDLE thread = CreateThread(nullptr, 0, interrupt, reinterpret_cast<void*>(std::uintptr_t{event}), 0, nullptr);
  if (thread == nullptr) std::exit(120);
  if (wait_for_handler) {
    WaitForSingleObject(thread, kThreadWaitMilliseconds);
  } else {
    Sleep(kHandlerHeadStartMilliseconds);
  }
}

}  // namespace

int wmain(int count, wchar_t** vector) {
  if (count != 4) return 121;
  endsnip::prepare_process();
  endsnip::WindowsFileLayer files;
  char name[MAX_PATH * 4] = {};
  if (WideCharToMultiByte(CP_UTF8, 0, vector[3], -1, name, sizeof name, nullptr, nullptr) <= 0) return 122;
  endsnip::FileHandle file = files.open_file(name);
  if (file == endsnip::kNoFile) return 123;
  unsigned long event = std::wcstoul(vector[2], nullptr, 10);
  bool during = std::wcscmp(vector[1], L"during") == 0;
  if (!during) {
    interrupt_on_thread(event, true);
    return 124;  // the handler should have ended the process
  }
  files.defer_interruptions();
  // Ctrl-C and Ctrl-Break return at once; a close waits in the handler for the change's end.
  interrupt_on_thread(event, event != CTRL_CLOSE_EVENT);
  if (files.write_at(file, kChange, sizeof kChange, 0) != 0) return 125;
  if (files.close_file(file) != 0) return 126;
  files.allow_interruptions();
  return 0;  // only without a request meanwhile
}
