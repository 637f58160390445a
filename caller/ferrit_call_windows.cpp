// An example caller of ferrit on Windows: it prepares a section over the paging file and a
// pipe, starts ferrit.exe with the handoff argument naming both (the only handles it
// inherits), waits for the length word and writes the text block without its NUL to standard
// output, in binary mode.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <string_view>
#include <windows.h>

#include "protocol.h"

namespace {

// Largest text accepted unless --room says otherwise: a reserved section costs no memory
// until ferrit commits pages of it.
constexpr std::uint64_t kDefaultRoom = 256ull << 20;
// How long ferrit may take to deliver the length word unless --timeout says otherwise: longer
// than ferrit's own bound of a whole run (30 s), which ends it first.
constexpr double kDefaultTimeoutSeconds = ferrit::protocol::kCallerWaitMilliseconds / 1000.0;
// How long ferrit may take to end after the length word.
constexpr DWORD kExitGraceMilliseconds = 5000;
// The length word is 32 bits and counts the NUL.
constexpr std::uint64_t kMostRoom = ferrit::protocol::kMostRoom;
constexpr DWORD kWordLength = ferrit::protocol::kWordLength;
constexpr DWORD kLargestWrite = 1u << 20;
constexpr int kFailure = 1;
constexpr int kUsageStatus = 2;
constexpr wchar_t kFerritName[] = L"ferrit.exe";

constexpr std::string_view kUsage =
    "usage: ferrit-call [--room BYTES] [--timeout SECONDS] [--ferrit PATH]\n"
    "Prints the clipboard's text, as ferrit hands it over, to standard output.\n";
constexpr std::string_view kBadOption = "ferrit-call: bad option or value\n";
constexpr std::string_view kSetupFailed = "ferrit-call: cannot prepare the shared memory or the pipe\n";
constexpr std::string_view kStartFailed = "ferrit-call: cannot start ferrit\n";
constexpr std::string_view kTimedOut = "ferrit-call: ferrit gave no length word in time; stopped it\n";
constexpr std::string_view kNoText = "ferrit-call: ferrit handed over no text\n";
constexpr std::string_view kBadWord = "ferrit-call: the length word does not fit the shared memory\n";
constexpr std::string_view kOutputFailed = "ferrit-call: cannot write the text\n";

// Writes one message to standard error at once, byte for byte.
void report(std::string_view message) {
  DWORD written = 0;
  (void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), message.data(), static_cast<DWORD>(message.size()), &written,
                  nullptr);
}

struct Options {
  std::uint64_t room = kDefaultRoom;
  double timeout_seconds = kDefaultTimeoutSeconds;
  const wchar_t* ferrit = nullptr;
};

enum class Parsed { run, help, bad };

Parsed read_options(int count, wchar_t** vector, Options* options) {
  for (int index = 1; index < count; ++index) {
    std::wstring_view name = vector[index];
    if (name == L"--help" || name == L"-h") return Parsed::help;
    if (index + 1 == count) return Parsed::bad;
    const wchar_t* value = vector[++index];
    wchar_t* end = nullptr;
    errno = 0;
    if (name == L"--room") {
      unsigned long long room = std::wcstoull(value, &end, 10);
      if (errno != 0 || *end != L'\0' || room == 0 || room > kMostRoom || value[0] == L'-') return Parsed::bad;
      options->room = room;
    } else if (name == L"--timeout") {
      double seconds = std::wcstod(value, &end);
      if (errno != 0 || *end != L'\0' || !(seconds > 0)) return Parsed::bad;
      options->timeout_seconds = seconds;
    } else if (name == L"--ferrit") {
      options->ferrit = value;
    } else {
      return Parsed::bad;
    }
  }
  return Parsed::run;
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

// Starts ferrit with exactly `inherited` as the handles it inherits.
bool start_ferrit(const std::wstring& ferrit, HANDLE shared, HANDLE reply, PROCESS_INFORMATION* process) {
  HANDLE inherited[2] = {shared, reply};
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
    std::wstring line = command_line(ferrit, shared, reply);
    started = CreateProcessW(ferrit.c_str(), line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                             nullptr, nullptr, &startup.StartupInfo, process) != 0;
  }
  DeleteProcThreadAttributeList(list);
  return started;
}

struct WordRead {
  HANDLE pipe = nullptr;
  unsigned char word[kWordLength] = {};
  DWORD have = 0;
};

// Reads the length word until it is whole or the pipe ends.
DWORD WINAPI read_word(void* parameter) {
  WordRead* read = static_cast<WordRead*>(parameter);
  while (read->have < kWordLength) {
    DWORD got = 0;
    if (!ReadFile(read->pipe, read->word + read->have, kWordLength - read->have, &got, nullptr) || got == 0) break;
    read->have += got;
  }
  return 0;
}

bool write_all(HANDLE output, const unsigned char* bytes, std::uint64_t length) {
  while (length > 0) {
    DWORD piece = static_cast<DWORD>(length < kLargestWrite ? length : kLargestWrite);
    DWORD written = 0;
    if (!WriteFile(output, bytes, piece, &written, nullptr) || written == 0) return false;
    bytes += written;
    length -= written;
  }
  return true;
}

// The size of the view at `view`, in whole pages as the section gives them.
std::uint64_t view_size(const unsigned char* view) {
  std::uint64_t total = 0;
  MEMORY_BASIC_INFORMATION region{};
  while (VirtualQuery(view + total, &region, sizeof region) == sizeof region && region.AllocationBase == view &&
         region.State != MEM_FREE) {
    total += region.RegionSize;
  }
  return total;
}

}  // namespace

int wmain(int count, wchar_t** vector) {
  // The text leaves byte for byte: no layer may turn its LFs into CR LF.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  Options options;
  Parsed parsed = read_options(count, vector, &options);
  if (parsed != Parsed::run) {
    if (parsed == Parsed::bad) report(kBadOption);
    report(kUsage);
    return parsed == Parsed::help ? 0 : kUsageStatus;
  }
  std::wstring ferrit = options.ferrit != nullptr ? std::wstring(options.ferrit) : find_ferrit();

  // Both handles are made inheritable, but only the start below hands them on, and only to ferrit.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE shared = CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE | SEC_RESERVE,
                                     static_cast<DWORD>(options.room >> 32), static_cast<DWORD>(options.room), nullptr);
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (shared == nullptr || !CreatePipe(&read_end, &write_end, nullptr, 0) ||
      !SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    report(kSetupFailed);
    return kFailure;
  }
  PROCESS_INFORMATION process{};
  if (!start_ferrit(ferrit, shared, write_end, &process)) {
    report(kStartFailed);
    return kFailure;
  }
  (void)CloseHandle(process.hThread);
  // Our copy of the write end goes, so that ferrit's end is the only one left.
  (void)CloseHandle(write_end);

  WordRead read{read_end};
  HANDLE reader = CreateThread(nullptr, 0, read_word, &read, 0, nullptr);
  DWORD timeout = static_cast<DWORD>(options.timeout_seconds * 1000);
  bool timed_out = reader == nullptr || WaitForSingleObject(reader, timeout) != WAIT_OBJECT_0;
  if (timed_out) {
    // With ferrit gone its end of the pipe closes, and the reader comes back.
    (void)TerminateProcess(process.hProcess, kFailure);
    if (reader != nullptr) (void)WaitForSingleObject(reader, kExitGraceMilliseconds);
    report(kTimedOut);
    return kFailure;
  }

  int status = kFailure;
  if (read.have == kWordLength) {
    std::uint32_t length = static_cast<std::uint32_t>(read.word[0]) | static_cast<std::uint32_t>(read.word[1]) << 8 |
                           static_cast<std::uint32_t>(read.word[2]) << 16 |
                           static_cast<std::uint32_t>(read.word[3]) << 24;
    const unsigned char* block = static_cast<const unsigned char*>(MapViewOfFile(shared, FILE_MAP_READ, 0, 0, 0));
    if (block == nullptr) {
      report(kSetupFailed);
    } else if (length == 0 || length > view_size(block)) {
      report(kBadWord);
    } else if (!write_all(GetStdHandle(STD_OUTPUT_HANDLE), block, length - 1)) {
      report(kOutputFailed);
    } else {
      status = 0;
    }
  } else {
    report(kNoText);
  }
  DWORD ferrit_status = kFailure;
  if (WaitForSingleObject(process.hProcess, kExitGraceMilliseconds) != WAIT_OBJECT_0) {
    (void)TerminateProcess(process.hProcess, kFailure);
  } else if (!GetExitCodeProcess(process.hProcess, &ferrit_status)) {
    ferrit_status = kFailure;
  }
  if (read.have != kWordLength && ferrit_status == 0) ferrit_status = kFailure;
  return status != 0 ? kFailure : static_cast<int>(ferrit_status);
}
