// The Windows file calls behind ENDSNIP's opens, reads and writes. A descriptor is an index
// into this file's table of handles, opaque to the operations above. From the first change to
// a file until its close, Ctrl-C, Ctrl-Break and the console's close are held off, so that no
// interruption can leave a file half rewritten.
#include "file.h"

#include <algorithm>
#include <string>

#include <windows.h>

namespace endsnip {
namespace {

// ENDSNIP has one file open at a time; a few more slots cost nothing.
constexpr int kMostOpenFiles = 4;
// Largest single read or write: the calls count bytes in 32 bits.
constexpr DWORD kLargestTransfer = 1u << 30;
// Zeros written per call when the file system cannot claim clusters by itself.
constexpr std::size_t kZeroFillBlock = 1u << 20;
// How long the console's close waits for a change under way: the system ends the process
// after about five seconds whatever the handler does.
constexpr DWORD kCloseWaitMilliseconds = 4500;
// The status an interrupted program ends with, as the system's own Ctrl-C handling gives it.
constexpr UINT kInterruptedStatus = 0xC000013A;

HANDLE g_handles[kMostOpenFiles] = {};

// The state the console control handler shares with the operations.
CRITICAL_SECTION g_change_lock;
HANDLE g_change_done = nullptr;  // set while no change is under way
bool g_changing = false;
bool g_interrupted = false;
bool g_guard_ready = false;

BOOL WINAPI hold_off_interruptions(DWORD event) {
  EnterCriticalSection(&g_change_lock);
  if (!g_changing) {
    // Outside a change the program ends at once, as without a handler; the lock keeps a
    // change from starting meanwhile.
    ExitProcess(kInterruptedStatus);
  }
  g_interrupted = true;
  LeaveCriticalSection(&g_change_lock);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Close, log-off and shut-down end the process when the handler returns: let the change end first.
  WaitForSingleObject(g_change_done, kCloseWaitMilliseconds);
  return TRUE;
}

void prepare_guard() {
  if (g_guard_ready) return;
  InitializeCriticalSection(&g_change_lock);
  g_change_done = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  // Without a console there is nothing to hold off; a refusal leaves the system's own handling.
  (void)SetConsoleCtrlHandler(hold_off_interruptions, TRUE);
  g_guard_ready = true;
}

void begin_change() {
  prepare_guard();
  EnterCriticalSection(&g_change_lock);
  if (!g_changing && g_change_done != nullptr) ResetEvent(g_change_done);
  g_changing = true;
  LeaveCriticalSection(&g_change_lock);
}

// Ends the change; an interruption held off meanwhile now ends the program.
void end_change() {
  if (!g_guard_ready) return;
  EnterCriticalSection(&g_change_lock);
  bool interrupted = g_changing && g_interrupted;
  g_changing = false;
  if (g_change_done != nullptr) SetEvent(g_change_done);
  if (interrupted) ExitProcess(kInterruptedStatus);
  LeaveCriticalSection(&g_change_lock);
}

// A file system, or wine, that cannot claim clusters ahead says so with one of these.
bool allocation_unsupported(DWORD error) {
  return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_INVALID_PARAMETER;
}

HANDLE handle_of(int descriptor) {
  return descriptor >= 0 && descriptor < kMostOpenFiles ? g_handles[descriptor] : nullptr;
}

// The name as the system takes it; the command line gave it as UTF-8.
std::wstring wide_name(const char* name) {
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide.data(), length);
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

OVERLAPPED at_offset(std::int64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return position;
}

int set_end_of_file(HANDLE handle, std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) ? 0 : -1;
}

}  // namespace

OpenFile open_file(const char* name, Access access) {
  OpenFile file;
  std::wstring wide = wide_name(name);
  int slot = 0;
  while (slot < kMostOpenFiles && g_handles[slot] != nullptr) ++slot;
  if (wide.empty() || slot == kMostOpenFiles) return file;
  // Others may read but not write while ENDSNIP holds the file; the handle is not inherited.
  DWORD rights = access == Access::read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  HANDLE handle = CreateFileW(wide.c_str(), rights, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return file;
  DWORD type = GetFileType(handle);
  file.kind = type == FILE_TYPE_DISK ? Kind::regular : Kind::other;
  g_handles[slot] = handle;
  file.descriptor = slot;
  return file;
}

std::int64_t query_size(int descriptor) {
  LARGE_INTEGER size{};
  HANDLE handle = handle_of(descriptor);
  if (handle == nullptr || !GetFileSizeEx(handle, &size)) return -1;
  return size.QuadPart;
}

ssize_t read_at(int descriptor, unsigned char* bytes, std::size_t length, std::int64_t offset) {
  HANDLE handle = handle_of(descriptor);
  if (handle == nullptr) return -1;
  std::size_t done = 0;
  while (done < length) {
    DWORD ask = static_cast<DWORD>(std::min<std::size_t>(length - done, kLargestTransfer));
    OVERLAPPED position = at_offset(offset + static_cast<std::int64_t>(done));
    DWORD got = 0;
    if (!ReadFile(handle, bytes + done, ask, &got, &position)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<ssize_t>(done);
}

int write_at(int descriptor, const unsigned char* bytes, std::size_t length, std::int64_t offset) {
  HANDLE handle = handle_of(descriptor);
  if (handle == nullptr) return -1;
  begin_change();
  std::size_t done = 0;
  while (done < length) {
    DWORD ask = static_cast<DWORD>(std::min<std::size_t>(length - done, kLargestTransfer));
    OVERLAPPED position = at_offset(offset + static_cast<std::int64_t>(done));
    DWORD put = 0;
    if (!WriteFile(handle, bytes + done, ask, &put, &position) || put == 0) return -1;
    done += put;
  }
  return 0;
}

int set_size(int descriptor, std::int64_t size) {
  HANDLE handle = handle_of(descriptor);
  if (handle == nullptr) return -1;
  begin_change();
  return set_end_of_file(handle, size);
}

int reserve_size(int descriptor, std::int64_t current_size, std::int64_t size) {
  HANDLE handle = handle_of(descriptor);
  if (handle == nullptr) return -1;
  if (size <= current_size) return 0;
  begin_change();
  // The clusters for the whole new length are claimed first, so that a full disk or a quota
  // shows before any byte changes; the file then reaches the new length.
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = size;
  if (SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation)) {
    return set_end_of_file(handle, size);
  }
  if (!allocation_unsupported(GetLastError())) return -1;
  // Without it, writing the new tail for real allocates it; the old content stays put.
  static unsigned char zeros[kZeroFillBlock];
  for (std::int64_t at = current_size; at < size;) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kZeroFillBlock));
    if (write_at(descriptor, zeros, piece, at) != 0) return -1;
    at += static_cast<std::int64_t>(piece);
  }
  return 0;
}

int close_file(int descriptor) {
  HANDLE handle = handle_of(descriptor);
  if (handle == nullptr) return -1;
  g_handles[descriptor] = nullptr;
  bool closed = CloseHandle(handle) != 0;
  end_change();
  return closed ? 0 : -1;
}

}  // namespace endsnip
