// ferrit-call's Windows part: a section over the paging file and a pipe, ferrit.exe started
// with exactly those two handles to inherit, the length word read by a thread that the wait
// bounds, and the text written from a view of the section.
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <windows.h>

#include "ferrit_call.h"
#include "wide_text_windows.h"

namespace ferrit_call {
namespace {

constexpr wchar_t kFerritName[] = L"ferrit.exe";
// How long ferrit may take to end after the length word, or after it was stopped.
constexpr DWORD kExitGraceMilliseconds = 5000;
// The most one WriteFile is asked to write.
constexpr DWORD kLargestWrite = 1u << 20;
constexpr int kFailure = 1;
// A system message longer than this is cut.
constexpr DWORD kMostFailureText = 512;

struct WordRead {
  HANDLE pipe = nullptr;
  unsigned char* word = nullptr;
  std::size_t length = 0;
  std::size_t have = 0;
};

// The one call this process makes.
HANDLE g_shared = nullptr;
HANDLE g_write_end = nullptr;
HANDLE g_reader = nullptr;
PROCESS_INFORMATION g_ferrit{};
WordRead g_read;
std::string g_started;

bool write_all(HANDLE output, const char* bytes, std::uint64_t length) {
  while (length > 0) {
    DWORD piece = static_cast<DWORD>(length < kLargestWrite ? length : kLargestWrite);
    DWORD written = 0;
    if (!WriteFile(output, bytes, piece, &written, nullptr) || written == 0) return false;
    bytes += written;
    length -= written;
  }
  return true;
}

// ferrit.exe next to this program.
std::wstring find_ferrit() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return kFerritName;
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::size_t slash = path.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + kFerritName;
}

// The command line of ferrit: its path quoted (it holds no quote; Windows names cannot) and
// the handoff argument, which holds only digits and semicolons.
std::wstring command_line(const std::wstring& ferrit, HANDLE shared, HANDLE reply) {
  auto value = [](HANDLE handle) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)); };
  wchar_t argument[64];
  std::swprintf(argument, sizeof argument / sizeof argument[0], L"%u;%u;%u;%u", value(shared) & 0xFFFF,
                value(shared) >> 16, value(reply) & 0xFFFF, value(reply) >> 16);
  return L"\"" + ferrit + L"\" " + argument;
}

// Starts ferrit with exactly the section and the pipe's write end as the handles it inherits.
bool start_with_handles(const std::wstring& ferrit) {
  HANDLE inherited[2] = {g_shared, g_write_end};
  SIZE_T list_size = 0;
  (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::string list_bytes(list_size, '\0');
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return false;
  bool started = false;
  if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                nullptr)) {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    std::wstring line = command_line(ferrit, g_shared, g_write_end);
    started = CreateProcessW(ferrit.c_str(), line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                             nullptr, nullptr, &startup.StartupInfo, &g_ferrit) != 0;
  }
  DWORD failure = GetLastError();
  DeleteProcThreadAttributeList(list);
  SetLastError(failure);
  return started;
}

// Reads the length word until it is whole or the pipe ends.
DWORD WINAPI read_word(void* parameter) {
  WordRead* read = static_cast<WordRead*>(parameter);
  while (read->have < read->length) {
    DWORD got = 0;
    if (!ReadFile(read->pipe, read->word + read->have, static_cast<DWORD>(read->length - read->have), &got,
                  nullptr) ||
        got == 0) {
      break;
    }
    read->have += got;
  }
  return 0;
}

}  // namespace

// Handles are not numbered from 0 here: a missing standard handle is never taken by another.
bool prepare_process() { return true; }

bool write_error(const char* bytes, std::size_t length) {
  return write_all(GetStdHandle(STD_ERROR_HANDLE), bytes, length);
}

bool write_output(const char* bytes, std::size_t length) {
  return write_all(GetStdHandle(STD_OUTPUT_HANDLE), bytes, length);
}

const char* failure_text() {
  static char text[kMostFailureText];
  DWORD failure = GetLastError();
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, failure, 0, text,
                                sizeof text, nullptr);
  // The system's sentences end with a full stop and CR LF; a message here goes on after them.
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.' ||
                        text[length - 1] == ' ')) {
    --length;
  }
  if (length == 0) {
    std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(failure));
  } else {
    text[length] = '\0';
  }
  return text;
}

bool prepare(std::uint64_t room) {
  // Both handles are made inheritable, but only the start hands them on, and only to ferrit.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  g_shared = CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE | SEC_RESERVE,
                                static_cast<DWORD>(room >> 32), static_cast<DWORD>(room), nullptr);
  return g_shared != nullptr && CreatePipe(&g_read.pipe, &g_write_end, nullptr, 0) &&
         SetHandleInformation(g_write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

bool start_ferrit(const char* ferrit, const char** started) {
  std::wstring path = ferrit != nullptr ? wide_of(ferrit) : find_ferrit();
  g_started = ferrit != nullptr ? std::string(ferrit) : utf8_of(path.c_str());
  *started = g_started.c_str();
  if (path.empty()) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  if (!start_with_handles(path)) return false;
  (void)CloseHandle(g_ferrit.hThread);
  // Our copy of the write end goes, so that ferrit's end is the only one left.
  (void)CloseHandle(g_write_end);
  g_write_end = nullptr;
  return true;
}

Waited wait_for_word(unsigned char* word, std::size_t length, std::int64_t milliseconds) {
  g_read.word = word;
  g_read.length = length;
  g_reader = CreateThread(nullptr, 0, read_word, &g_read, 0, nullptr);
  // The options keep the wait far below INFINITE.
  if (g_reader == nullptr || WaitForSingleObject(g_reader, static_cast<DWORD>(milliseconds)) != WAIT_OBJECT_0) {
    return Waited::timed_out;
  }
  return g_read.have == length ? Waited::whole : Waited::ended;
}

void stop_ferrit() {
  (void)TerminateProcess(g_ferrit.hProcess, kFailure);
  // With ferrit gone its end of the pipe closes, and the reader comes back.
  if (g_reader != nullptr) (void)WaitForSingleObject(g_reader, kExitGraceMilliseconds);
}

int ferrit_status() {
  DWORD status = kFailure;
  if (WaitForSingleObject(g_ferrit.hProcess, kExitGraceMilliseconds) != WAIT_OBJECT_0) {
    (void)TerminateProcess(g_ferrit.hProcess, kFailure);
    return kFailure;
  }
  if (!GetExitCodeProcess(g_ferrit.hProcess, &status)) return kFailure;
  return static_cast<int>(status);
}

bool print_text(std::uint64_t length) {
  const char* block = static_cast<const char*>(MapViewOfFile(g_shared, FILE_MAP_READ, 0, 0, 0));
  if (block == nullptr) return false;
  bool written = write_all(GetStdHandle(STD_OUTPUT_HANDLE), block, length);
  DWORD failure = GetLastError();
  (void)UnmapViewOfFile(block);
  SetLastError(failure);
  return written;
}

// The text always goes through the section, which is never standard output's own file.
bool discard_text() { return true; }

bool text_goes_straight_to_output() { return false; }

DisplaySeen describe_display(char*, std::size_t) { return DisplaySeen::own; }

// A process here has no address-space limit of its own to pass on.
std::uint64_t address_space_limit() { return 0; }

// Nor a limit on the size of its files.
std::uint64_t file_size_limit() { return UINT64_MAX; }

}  // namespace ferrit_call
