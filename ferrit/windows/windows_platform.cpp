// The Windows platform: the process side (exit list, section view, reply write) and the
// clipboard. This is the only file of the product that sees Windows.
#include "ferrit/windows/windows_platform.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "ferrit/seam/exit_list.h"

// After the project's headers: <windows.h> defines the platform's shared names (CF_TEXT,
// NO_ERROR, ERROR_*) as macros of the same values.
#include <windows.h>
#include <psapi.h>

namespace ferrit {
namespace {

// The length word is 32 bits and counts the NUL, so no text can be longer than this.
using protocol::kMostTextBytes;
// Another program holding the clipboard usually lets it go within milliseconds; after this
// many tries, this far apart, it is taken to keep it.
constexpr int kOpenAttempts = 50;
constexpr DWORD kOpenRetryMilliseconds = 20;
// A caller that leaves its pipe full this long will not read the length word: the same wait
// as on Linux.
constexpr DWORD kWriteTimeoutMilliseconds = protocol::kWaitMilliseconds;
// How long a cancelled write may take to come back.
constexpr DWORD kCancelGraceMilliseconds = 1000;
// UTF-16 units converted per step: a surrogate pair is never split between two steps.
constexpr std::size_t kPieceUnits = 1u << 16;
// UTF-8 takes at most three bytes for one UTF-16 unit (four for a pair of two).
constexpr std::size_t kUtf8BytesPerUnit = 3;
// The helper threads need next to no stack.
constexpr SIZE_T kHelperStackBytes = 64 * 1024;
// The section's pages are made to take a write this much at a time before the text goes in.
constexpr std::size_t kTouchBytes = 1u << 20;
constexpr UINT kFailureExitCode = 1;
constexpr wchar_t kWindowClassName[] = L"FerritClipboardQueue";

// A handle as the protocol carries it: the 32 bits a handle has, extended with zeros, so that
// no argument can name a pseudo handle such as the process's own (-1).
HANDLE as_handle(ULONG value) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)); }

// The size of the view mapped at `view`: its regions, committed or reserved, up to the next
// allocation.
std::uint64_t view_size(const unsigned char* view) {
  std::uint64_t total = 0;
  MEMORY_BASIC_INFORMATION region{};
  while (VirtualQuery(view + total, &region, sizeof region) == sizeof region && region.AllocationBase == view &&
         region.State != MEM_FREE) {
    total += region.RegionSize;
  }
  return total;
}

// True when every page from `base` for `length` bytes is committed.
bool committed(const unsigned char* base, std::uint64_t length) {
  std::uint64_t checked = 0;
  MEMORY_BASIC_INFORMATION region{};
  while (checked < length) {
    if (VirtualQuery(base + checked, &region, sizeof region) != sizeof region || region.State != MEM_COMMIT) return false;
    checked = static_cast<std::uint64_t>(static_cast<const unsigned char*>(region.BaseAddress) + region.RegionSize - base);
  }
  return true;
}

// The reservation of the section `handle` names, as a passing read-only view shows it; 0 when
// it names no section that can be mapped.
std::uint64_t section_reservation(HANDLE handle) {
  void* view = MapViewOfFile(handle, FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) return 0;
  std::uint64_t size = view_size(static_cast<const unsigned char*>(view));
  (void)UnmapViewOfFile(view);
  return size;
}

// True when `handle` names a section that a view with `access` can be mapped of.
bool maps_with(HANDLE handle, DWORD access) {
  void* view = MapViewOfFile(handle, access, 0, 0, 0);
  if (view == nullptr) return false;
  (void)UnmapViewOfFile(view);
  return true;
}

// Room for `bytes` text bytes and their NUL, in pages that cost nothing until touched.
unsigned char* allocate_text(std::uint64_t bytes) {
  return static_cast<unsigned char*>(VirtualAlloc(nullptr, bytes + 1, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

// How many units of `units` to convert next: a piece that ends inside a surrogate pair
// leaves the pair to the next.
std::size_t next_piece(const wchar_t* units, std::size_t remaining) {
  if (remaining <= kPieceUnits) return remaining;
  std::size_t piece = kPieceUnits;
  if (units[piece - 1] >= 0xD800 && units[piece - 1] <= 0xDBFF) --piece;
  return piece;
}

// Makes every page of `length` bytes at `view` take a write, each given back the bytes it holds,
// through calls that report a page that cannot be read or written instead of faulting: a section
// of a file whose disk is full, or of a sparse file, fails here, with no byte of it changed,
// rather than in the text's copy half way. False when a page refused.
bool pages_take_writes(unsigned char* view, std::uint64_t length) {
  static unsigned char held[kTouchBytes];
  HANDLE process = GetCurrentProcess();
  for (std::uint64_t at = 0; at < length;) {
    auto count = static_cast<SIZE_T>(std::min<std::uint64_t>(kTouchBytes, length - at));
    SIZE_T moved = 0;
    if (!ReadProcessMemory(process, view + at, held, count, &moved) || moved != count) return false;
    if (!WriteProcessMemory(process, view + at, held, count, &moved) || moved != count) return false;
    at += count;
  }
  return true;
}

DWORD WINAPI write_on_thread(void* parameter) {
  PendingWrite* write = static_cast<PendingWrite*>(parameter);
  DWORD written = 0;
  ::BOOL done = WriteFile(write->handle, write->buffer, write->length, &written, nullptr);
  write->written = written;
  write->error = done ? 0 : GetLastError();
  return 0;
}

// Where the length word stands, as the run and the watchdog share it: each change is one
// interlocked exchange, so that the word goes out only while the run's bound has not ended it,
// and the bound ends only a run whose word has not gone out.
constexpr ::LONG kReplyPending = 0;
constexpr ::LONG kReplyWriting = 1;
constexpr ::LONG kReplyWritten = 2;
constexpr ::LONG kRunEnded = 3;
volatile ::LONG g_reply_state = kReplyPending;
// While the word is being written, the watchdog looks again this often: the write's own bound
// ends it.
constexpr DWORD kSettlePollMilliseconds = 10;

// Takes the length word's turn, so that the run's bound waits for the word instead of ending
// the process: false once the bound has ended the run. The copy of the text takes it, since a
// text in the section without its word is what a failed run must not leave.
bool claim_reply() {
  ::LONG state = InterlockedCompareExchange(&g_reply_state, kReplyWriting, kReplyPending);
  return state == kReplyPending || state == kReplyWriting;
}

// Ends the process once the run has gone on too long, whatever it is waiting for; the system
// then closes the clipboard and every handle. A run whose word is out has succeeded, and ends
// with that status; one whose word is being written ends when the write does.
DWORD WINAPI end_overlong_run(void* /*parameter*/) {
  Sleep(kWindowsRunBoundMilliseconds);
  for (;;) {
    ::LONG state = InterlockedCompareExchange(&g_reply_state, kRunEnded, kReplyPending);
    if (state == kReplyPending || state == kRunEnded) (void)TerminateProcess(GetCurrentProcess(), kFailureExitCode);
    if (state == kReplyWritten) (void)TerminateProcess(GetCurrentProcess(), 0);
    Sleep(kSettlePollMilliseconds);
  }
}

APIRET as_write_error(DWORD error) {
  if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return ERROR_BROKEN_PIPE;
  return error == ERROR_INVALID_HANDLE ? ERROR_INVALID_HANDLE : ERROR_WRITE_FAULT;
}

}  // namespace

APIRET WindowsPlatform::DosQueryMem(ULONG shared_object) {
  HANDLE handle = as_handle(shared_object);
  DWORD handle_flags = 0;
  if (shared_object == 0 || !GetHandleInformation(handle, &handle_flags)) return ERROR_INVALID_ADDRESS;
  if (section_reservation(handle) == 0) return ERROR_INVALID_ADDRESS;
  queried_object_ = shared_object;
  return NO_ERROR;
}

APIRET WindowsPlatform::DosQueryHType(ULONG handle) {
  HANDLE reply = as_handle(handle);
  DWORD handle_flags = 0;
  if (handle == 0 || !GetHandleInformation(reply, &handle_flags)) return ERROR_INVALID_HANDLE;
  // The length word must not land in the shared object: a section, under whatever handle,
  // takes no write (wine would write into it all the same).
  if (handle == queried_object_ || maps_with(reply, FILE_MAP_READ)) return ERROR_ACCESS_DENIED;
  DWORD type = GetFileType(reply);
  // An event, a thread, a process: nothing that a write can go to.
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_CHAR && type != FILE_TYPE_PIPE) return ERROR_INVALID_HANDLE;
  return NO_ERROR;
}

APIRET WindowsPlatform::DosExitList(ULONG order_code, ExitRoutine routine) {
  return exit_list_request(order_code, routine);
}

HAB WindowsPlatform::WinInitialize(ULONG /*options*/) {
  if (initialized_) return 0;
  initialized_ = true;
  // No failure may open a dialog box: nothing of FERRIT is ever shown, and nobody answers it.
  (void)SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  HANDLE watchdog = CreateThread(nullptr, kHelperStackBytes, end_overlong_run, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (watchdog == nullptr) return 0;
  (void)CloseHandle(watchdog);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kWindowClassName;
  anchor_block_ = RegisterClassExW(&window_class);
  return anchor_block_;
}

HMQ WindowsPlatform::WinCreateMsgQueue(HAB anchor_block, LONG /*queue_size*/) {
  if (anchor_block == 0 || anchor_block != anchor_block_ || window_ != nullptr) return 0;
  window_ = CreateWindowExW(0, kWindowClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  return window_ != nullptr ? kMessageQueue : 0;
}

BOOL WindowsPlatform::WinQueryClipbrdFmtInfo(HAB anchor_block, ULONG format, ULONG* format_info) {
  if (format != CF_TEXT || anchor_block != anchor_block_ || window_ == nullptr) return 0;
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT) && !IsClipboardFormatAvailable(CF_TEXT)) return 0;
  *format_info = 0;
  return 1;
}

BOOL WindowsPlatform::WinOpenClipbrd(HAB anchor_block) {
  if (anchor_block != anchor_block_ || window_ == nullptr || open_) return 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) Sleep(kOpenRetryMilliseconds);
    if (OpenClipboard(static_cast<HWND>(window_))) {
      open_ = true;
      return 1;
    }
  }
  return 0;
}

bool WindowsPlatform::receive_unicode_text(std::uint64_t most) {
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (data == nullptr) return false;
  const wchar_t* units = static_cast<const wchar_t*>(GlobalLock(data));
  if (units == nullptr) return false;
  // The text ends at its first NUL, and never past the memory the clipboard holds.
  std::size_t capacity = GlobalSize(data) / sizeof(wchar_t);
  const wchar_t* nul = std::wmemchr(units, L'\0', capacity);
  std::size_t count = nul == nullptr ? capacity : static_cast<std::size_t>(nul - units);
  std::uint64_t longest = std::min<std::uint64_t>(most, static_cast<std::uint64_t>(count) * kUtf8BytesPerUnit);
  received_ = allocate_text(longest);
  text_ = text_buffer(TextSink{write_to_memory, read_from_memory, received_}, nullptr, 0, longest);
  bool received = received_ != nullptr;
  static char scratch[kPieceUnits * kUtf8BytesPerUnit];
  for (std::size_t at = 0; received && at < count;) {
    std::size_t piece = next_piece(units + at, count - at);
    std::uint64_t room = text_.most - text_.length;
    int produced;
    if (room >= piece * kUtf8BytesPerUnit) {
      // Where the piece fits whatever it holds, it is converted straight into place.
      produced = WideCharToMultiByte(CP_UTF8, 0, units + at, static_cast<int>(piece),
                                     reinterpret_cast<char*>(received_ + text_.length),
                                     static_cast<int>(piece * kUtf8BytesPerUnit),
                                     nullptr, nullptr);
      received = produced > 0;
      if (received) text_.length += static_cast<std::uint64_t>(produced);
    } else {
      produced = WideCharToMultiByte(CP_UTF8, 0, units + at, static_cast<int>(piece), scratch,
                                     static_cast<int>(sizeof scratch), nullptr, nullptr);
      received = produced > 0 &&
                 take_bytes(&text_, reinterpret_cast<unsigned char*>(scratch), static_cast<std::size_t>(produced)) ==
                     Take::more;
    }
    at += piece;
  }
  (void)GlobalUnlock(data);
  return received;
}

bool WindowsPlatform::receive_ansi_text(std::uint64_t most) {
  HANDLE data = GetClipboardData(CF_TEXT);
  if (data == nullptr) return false;
  const unsigned char* bytes = static_cast<const unsigned char*>(GlobalLock(data));
  if (bytes == nullptr) return false;
  std::size_t capacity = GlobalSize(data);
  const void* nul = std::memchr(bytes, 0, capacity);
  std::size_t count = nul == nullptr ? capacity : static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes);
  std::uint64_t longest = std::min<std::uint64_t>(most, count);
  received_ = allocate_text(longest);
  text_ = text_buffer(TextSink{write_to_memory, read_from_memory, received_}, nullptr, 0, longest);
  bool received = received_ != nullptr && take_bytes(&text_, bytes, count) == Take::more;
  (void)GlobalUnlock(data);
  return received;
}

ClipboardText WindowsPlatform::WinQueryClipbrdData(HAB anchor_block, ULONG format, ULONG shared_object) {
  if (format != CF_TEXT || anchor_block != anchor_block_ || !open_) return {};
  // The caller's reservation bounds the text worth receiving: it must hold the NUL as well.
  std::uint64_t reserved = section_reservation(as_handle(shared_object));
  if (reserved < 1) return {};
  std::uint64_t most = std::min<std::uint64_t>(reserved - 1, kMostTextBytes - 1);
  bool received = IsClipboardFormatAvailable(CF_UNICODETEXT) ? receive_unicode_text(most) : receive_ansi_text(most);
  if (!received || !finish_text(&text_)) return {};
  return ClipboardText{received_, static_cast<ULONG>(block_length(&text_))};
}

APIRET WindowsPlatform::DosGetSharedMem(ULONG shared_object, ULONG /*attributes*/) {
  if (view_ != nullptr) return ERROR_ACCESS_DENIED;
  void* view = MapViewOfFile(as_handle(shared_object), FILE_MAP_WRITE, 0, 0, 0);
  if (view == nullptr) return GetLastError() == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_INVALID_ADDRESS;
  view_ = static_cast<unsigned char*>(view);
  mapped_object_ = shared_object;
  reserved_ = view_size(view_);
  return NO_ERROR;
}

APIRET WindowsPlatform::DosSetMem(ULONG shared_object, ULONG length, ULONG /*flags*/) {
  if (view_ == nullptr || shared_object != mapped_object_) return ERROR_INVALID_ADDRESS;
  // The section's size is the caller's reservation; nothing past it is ever committed.
  if (length == 0 || length > reserved_) return ERROR_INVALID_ADDRESS;
  // A section made with SEC_RESERVE commits here; one committed whole already is accepted as is.
  if (VirtualAlloc(view_, length, MEM_COMMIT, PAGE_READWRITE) == nullptr && !committed(view_, length)) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  committed_ = length;
  return NO_ERROR;
}

APIRET WindowsPlatform::copy_text_block(ULONG shared_object, const unsigned char* text, ULONG length) {
  if (view_ == nullptr || shared_object != mapped_object_ || length > committed_) return ERROR_INVALID_ADDRESS;
  // Pages of the paging file are charged when committed and always take a write; a file's may
  // not (its disk full, or the file sparse).
  wchar_t file_name[MAX_PATH];
  bool of_a_file = K32GetMappedFileNameW(GetCurrentProcess(), view_, file_name, MAX_PATH) != 0;
  if (of_a_file && !pages_take_writes(view_, length)) return ERROR_WRITE_FAULT;
  // Once the run's bound has come, no text may go in: the watchdog is ending the process.
  if (!claim_reply()) return ERROR_WRITE_FAULT;
  std::memcpy(view_, text, length);
  return NO_ERROR;
}

APIRET WindowsPlatform::DosWrite(ULONG handle, const void* buffer, ULONG length, ULONG* written) {
  // Once the run's bound has come, no word may go out: the watchdog is ending the process.
  if (!claim_reply()) return ERROR_WRITE_FAULT;
  APIRET result = write_reply(handle, buffer, length, written);
  (void)InterlockedExchange(&g_reply_state, result == NO_ERROR ? kReplyWritten : kReplyPending);
  return result;
}

APIRET WindowsPlatform::write_reply(ULONG handle, const void* buffer, ULONG length, ULONG* written) {
  if (handle == 0 || pending_.handle != nullptr) return ERROR_INVALID_HANDLE;
  // Only a file, a pipe or a device takes a write; the section is none of them (wine would
  // write into it all the same).
  if (handle == mapped_object_) return ERROR_INVALID_HANDLE;
  if (GetFileType(as_handle(handle)) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return ERROR_INVALID_HANDLE;
  // An anonymous pipe's write waits while the pipe is full, for as long as nobody reads: the
  // write runs on a helper thread, so that the wait ends.
  pending_ = PendingWrite{as_handle(handle), buffer, length};
  HANDLE thread = CreateThread(nullptr, kHelperStackBytes, write_on_thread, &pending_,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return ERROR_WRITE_FAULT;
  DWORD waited = WaitForSingleObject(thread, kWriteTimeoutMilliseconds);
  if (waited == WAIT_TIMEOUT) {
    (void)CancelSynchronousIo(thread);
    waited = WaitForSingleObject(thread, kCancelGraceMilliseconds);
  }
  (void)CloseHandle(thread);
  // A write still under way is abandoned: the process ends with the failure status first.
  if (waited != WAIT_OBJECT_0) return ERROR_WRITE_FAULT;
  if (pending_.error != 0) return as_write_error(pending_.error);
  *written = pending_.written;
  return NO_ERROR;
}

BOOL WindowsPlatform::WinCloseClipbrd(HAB anchor_block) {
  if (anchor_block != anchor_block_ || !open_) return 0;
  open_ = false;
  return CloseClipboard() ? 1 : 0;
}

BOOL WindowsPlatform::WinDestroyMsgQueue(HMQ message_queue) {
  if (message_queue != kMessageQueue || window_ == nullptr) return 0;
  ::BOOL destroyed = DestroyWindow(static_cast<HWND>(window_));
  window_ = nullptr;
  return destroyed ? 1 : 0;
}

BOOL WindowsPlatform::WinTerminate(HAB anchor_block) {
  if (anchor_block == 0 || anchor_block != anchor_block_) return 0;
  anchor_block_ = 0;
  return UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr)) ? 1 : 0;
}

Platform& windows_platform() {
  static WindowsPlatform platform;
  return platform;
}

}  // namespace ferrit
