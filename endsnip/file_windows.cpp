#include "file_windows.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include "wide_names.h"

namespace endsnip {
namespace {

// Largest single read or write: the calls count bytes in 32 bits.
constexpr std::size_t kLargestTransfer = 1u << 30;
// How long the console's close waits for a change under way: the system ends the process
// about five seconds after the event whatever the handler does.
constexpr DWORD kCloseWaitMilliseconds = 4500;
// The status an interrupted program ends with, as the system's own Ctrl-C handling gives it.
constexpr UINT kInterruptedStatus = 0xC000013A;

// What the console control handler, which runs on a thread of its own, shares with the run.
SRWLOCK g_interruption_lock = SRWLOCK_INIT;
bool g_deferring = false;
bool g_interrupted = false;
HANDLE g_change_done = nullptr;  // set while no change is under way

BOOL WINAPI console_control(DWORD event) { return handle_interruption(event); }

}  // namespace

int handle_interruption(unsigned long event) {
  AcquireSRWLockExclusive(&g_interruption_lock);
  // Outside a change the process ends as without a handler; the lock keeps a change from
  // beginning meanwhile.
  if (!g_deferring) ExitProcess(kInterruptedStatus);
  g_interrupted = true;
  ReleaseSRWLockExclusive(&g_interruption_lock);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Close, log-off and shut-down end the process when the handler returns: the change ends first.
  WaitForSingleObject(g_change_done, kCloseWaitMilliseconds);
  return TRUE;
}

namespace {

HANDLE handle_of(FileHandle file) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file)); }

FileHandle file_of(HANDLE handle) { return static_cast<FileHandle>(reinterpret_cast<std::intptr_t>(handle)); }

// Others may read but never write while the run holds the file; the handle is not inherited.
HANDLE create_file(const std::wstring& name, DWORD access) {
  return CreateFileW(name.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

OVERLAPPED at_offset(std::int64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return position;
}

std::int64_t joined(DWORD high, DWORD low) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(high) << 32 | low);
}

// File times count 100-nanosecond steps since 1601 and stay in them: in nanoseconds every time
// after 1893 would overflow 64 bits.
std::int64_t steps_of(const FILETIME& time) { return joined(time.dwHighDateTime, time.dwLowDateTime); }
constexpr std::int64_t kStepsPerSecond = 10000000;

// FILE_TYPE_DISK for a stored file or a directory; -1 when the type cannot be read.
int type_of(HANDLE handle) {
  SetLastError(NO_ERROR);
  DWORD type = GetFileType(handle);
  return type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR ? -1 : static_cast<int>(type);
}

// A file system, or wine, that cannot claim clusters ahead says so with one of these.
bool allocation_unsupported(DWORD error) {
  return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_INVALID_PARAMETER;
}

}  // namespace

void prepare_process() {
  // The messages carry their own CR LF: the runtime's text mode would make it CR CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  // A drive without its medium, say, fails the open instead of asking a person.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  g_change_done = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  // Without a console or the event there is nothing to hold off: the system's own handling stays.
  if (g_change_done != nullptr) SetConsoleCtrlHandler(console_control, TRUE);
}

FileHandle WindowsFileLayer::open_file(const char* name) {
  std::wstring wide;
  if (!name_of_utf8(name, &wide) || wide.empty()) return kNoFile;
  int slot = 0;
  while (slot < kMostOpenFiles && writable_[slot] != kNoFile) ++slot;
  if (slot == kMostOpenFiles) return kNoFile;
  // A file marked read-only is opened for reading, as Windows opens it for every user; wine run
  // by root would open it for writing too.
  DWORD attributes = GetFileAttributesW(wide.c_str());
  bool read_only = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  HANDLE handle = read_only ? INVALID_HANDLE_VALUE : create_file(wide, GENERIC_READ | GENERIC_WRITE);
  // A read-only file, or one the user may only read: the run learns later whether it must write.
  if (read_only || (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)) {
    handle = create_file(wide, GENERIC_READ);
    if (handle == INVALID_HANDLE_VALUE) return kNoFile;
    return file_of(handle);
  }
  if (handle == INVALID_HANDLE_VALUE) return kNoFile;
  writable_[slot] = file_of(handle);
  return writable_[slot];
}

int WindowsFileLayer::query_state(FileHandle file, FileState* state) {
  HANDLE handle = handle_of(file);
  *state = FileState{};
  // Consoles, pipes and NUL have no size to measure from.
  int type = type_of(handle);
  if (type != FILE_TYPE_DISK) return type < 0 ? -1 : 0;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) return -1;
  state->kind = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory
                                                                                : FileKind::regular;
  state->volume = information.dwVolumeSerialNumber;
  state->identity = static_cast<std::uint64_t>(joined(information.nFileIndexHigh, information.nFileIndexLow));
  state->size = joined(information.nFileSizeHigh, information.nFileSizeLow);
  state->modified = steps_of(information.ftLastWriteTime);
  state->born = steps_of(information.ftCreationTime);
  state->steps_per_second = kStepsPerSecond;
  // The change time covers the attributes too; a system without it leaves 0 on every look.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    state->changed = basic.ChangeTime.QuadPart;
  }
  return 0;
}

std::int64_t WindowsFileLayer::read_at(FileHandle file, unsigned char* bytes, std::size_t length,
                                       std::int64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    auto ask = static_cast<DWORD>(std::min(length - done, kLargestTransfer));
    OVERLAPPED position = at_offset(offset + static_cast<std::int64_t>(done));
    DWORD got = 0;
    if (!ReadFile(handle_of(file), bytes + done, ask, &got, &position)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<std::int64_t>(done);
}

int WindowsFileLayer::hold_for_change(FileHandle file) {
  // The sharing of the open already keeps every other writer out; what is left to ask is
  // whether this run may write.
  if (!std::count(writable_, writable_ + kMostOpenFiles, file)) return -1;
  FileState state;
  return query_state(file, &state) == 0 && state.kind == FileKind::regular ? 0 : -1;
}

Space WindowsFileLayer::reserve_space(FileHandle file, std::int64_t /*size*/, std::int64_t new_length) {
  // Clusters for the whole new length, claimed without moving the end of the file: a full
  // disk or a quota shows here, before any byte changes. The rewrite of the old bytes
  // overwrites clusters the file already has.
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = new_length;
  if (SetFileInformationByHandle(handle_of(file), FileAllocationInfo, &allocation, sizeof allocation)) {
    return Space::reserved;
  }
  return allocation_unsupported(GetLastError()) ? Space::by_writing : Space::none;
}

int WindowsFileLayer::write_at(FileHandle file, const unsigned char* bytes, std::size_t length,
                               std::int64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    auto ask = static_cast<DWORD>(std::min(length - done, kLargestTransfer));
    OVERLAPPED position = at_offset(offset + static_cast<std::int64_t>(done));
    DWORD put = 0;
    if (!WriteFile(handle_of(file), bytes + done, ask, &put, &position) || put == 0) return -1;
    done += put;
  }
  return 0;
}

int WindowsFileLayer::set_size(FileHandle file, std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  return SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end) ? 0 : -1;
}

// The system flushes the data and the metadata together.
int WindowsFileLayer::sync_file(FileHandle file, Sync) { return FlushFileBuffers(handle_of(file)) ? 0 : -1; }

int WindowsFileLayer::find_data(FileHandle /*file*/, std::int64_t /*offset*/, std::int64_t /*size*/,
                                std::int64_t* /*data_start*/, std::int64_t* /*data_end*/) {
  // Sparse files are rare here; every byte is read.
  return -1;
}

// The run's deny-write open keeps every writer out until it closes the file.
bool WindowsFileLayer::writers_held_off(FileHandle /*file*/) { return true; }

std::int64_t WindowsFileLayer::read_record(FileHandle /*file*/, unsigned char* /*bytes*/, std::size_t /*length*/) {
  return 0;
}

int WindowsFileLayer::write_record(FileHandle /*file*/, const unsigned char* /*bytes*/, std::size_t /*length*/) {
  return -1;
}

int WindowsFileLayer::remove_record(FileHandle /*file*/) { return 0; }

void WindowsFileLayer::defer_interruptions() {
  if (deferring_) return;
  deferring_ = true;
  AcquireSRWLockExclusive(&g_interruption_lock);
  g_deferring = true;
  if (g_change_done != nullptr) ResetEvent(g_change_done);
  ReleaseSRWLockExclusive(&g_interruption_lock);
}

void WindowsFileLayer::allow_interruptions() {
  if (!deferring_) return;
  deferring_ = false;
  AcquireSRWLockExclusive(&g_interruption_lock);
  g_deferring = false;
  if (g_change_done != nullptr) SetEvent(g_change_done);
  // An interruption that came meanwhile ends the process here, on a whole file.
  if (g_interrupted) ExitProcess(kInterruptedStatus);
  ReleaseSRWLockExclusive(&g_interruption_lock);
}

int WindowsFileLayer::close_file(FileHandle file) {
  std::replace(writable_, writable_ + kMostOpenFiles, file, kNoFile);
  // Closing is where the system reports data that did not reach the file.
  return CloseHandle(handle_of(file)) ? 0 : -1;
}

}  // namespace endsnip
