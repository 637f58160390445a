/*
 * Starts Windows programs with pipes or given handles as their standard streams, and collects what
 * they write and how they end. run_program() builds a quoted command line for run_command_line(),
 * which drains both output pipes on threads while it feeds the input and waits. run_inheriting()
 * and Background go through the same start_process() and wait_for_end(); the latter closes the
 * process handles, so it runs once for each started program. Pipe ends meant for the child are
 * closed in the test after the start, because a pipe reports its end when its last write handle is
 * gone.
 */
#include "windows_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace testsupport {
namespace {

// How often, and how far apart, a refused start of a program is tried again.
constexpr int kStartAttempts = 3;
// Slept between tries, not before the first, so three refusals cost 400 ms of waiting.
constexpr DWORD kStartRetryMilliseconds = 200;

// Reads a pipe to its end on a thread of its own, so that a full second pipe cannot stall it.
class Drain {
 public:
  // Takes over the pipe handle and closes it at the end of the data. The object must be finished
  // before it goes, since destroying a joinable std::thread ends the process.
  explicit Drain(HANDLE pipe) : thread_([this, pipe] {
      char buffer[65536];
      DWORD got = 0;
      while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes_.append(buffer, got);
      CloseHandle(pipe);
    }) {}
  std::string finish() {
    thread_.join();
    return std::move(bytes_);
  }

 private:
  // Declared before the thread, so that it is constructed by the time the thread appends to it.
  std::string bytes_;
  std::thread thread_;
};

// `child_reads` tells which end the child gets. Both ends start out inheritable and the test's own
// end loses the flag: a child that held the write end of its own input would not see that input
// end.
bool make_pipe(HANDLE* read_end, HANDLE* write_end, bool child_reads) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  if (!CreatePipe(read_end, write_end, &inheritable, 0)) return false;
  // Only the child's end is inherited.
  return SetHandleInformation(child_reads ? *write_end : *read_end, HANDLE_FLAG_INHERIT, 0) != 0;
}

// Fractions of a millisecond are dropped: 0.25 gives 250.
DWORD milliseconds(double seconds) { return static_cast<DWORD>(seconds * 1000); }

// Starts `path` with `command_line`, inheriting every inheritable handle; wine now and then
// refuses a start on a loaded machine, and another try a moment later works.
bool start_process(const std::wstring& path, const std::wstring& command_line, STARTUPINFOW* startup, DWORD flags,
                   PROCESS_INFORMATION* process) {
  BOOL started = FALSE;
  for (int attempt = 0; attempt < kStartAttempts && !started; ++attempt) {
    if (attempt > 0) Sleep(kStartRetryMilliseconds);
    // CreateProcessW may write into the command line buffer, so each try gets a fresh copy.
    std::wstring line = command_line;
    started = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, startup,
                             process);
  }
  return started != 0;
}

// Waits up to `timeout` for the end of a started process, ending it after that, and lets go of
// its handles; its exit status.
int wait_for_end(PROCESS_INFORMATION* process, DWORD timeout, bool* timed_out) {
  if (WaitForSingleObject(process->hProcess, timeout) != WAIT_OBJECT_0) {
    *timed_out = true;
    TerminateProcess(process->hProcess, 255);
    // TerminateProcess returns before the process is gone; without this wait the status read below
    // could still be that of a running process.
    WaitForSingleObject(process->hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process->hProcess, &code);
  CloseHandle(process->hProcess);
  CloseHandle(process->hThread);
  // Statuses with the top bit set come out negative: 0xC0000005 is returned as -1073741819.
  return static_cast<int>(code);
}

}  // namespace

std::wstring beside_test(const std::wstring& name) {
  wchar_t path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(sizeof path / sizeof path[0]));
  std::wstring own(path, length);
  std::size_t slash = own.find_last_of(L"\\/");
  // The separator is kept: for C:\t\a.exe it is at index 4, and the first five characters stay.
  // With no separator, npos + 1 wraps to 0 and the name stands alone.
  return own.substr(0, slash + 1) + name;
}

std::wstring quote_argument(const std::wstring& argument) {
  // Backslashes alone need no quoting, as they are special just in front of a quote.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  // Length of the current run of backslashes, held back until the next character shows whether
  // they must be doubled.
  std::size_t backslashes = 0;
  for (wchar_t unit : argument) {
    if (unit == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes in front of a quote are doubled, and the quote escaped.
    quoted.append(unit == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(unit);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

RunResult run_command_line(const std::wstring& path, const std::wstring& command_line, const RunOptions& options) {
  RunResult result;
  HANDLE in_read, in_write, out_read, out_write, error_read, error_write;
  if (!make_pipe(&in_read, &in_write, true) || !make_pipe(&out_read, &out_write, false) ||
      !make_pipe(&error_read, &error_write, false)) {
    return result;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = error_write;
  PROCESS_INFORMATION process{};
  bool started = start_process(path, command_line, &startup, CREATE_NO_WINDOW, &process);
  // From here the child holds the other ends alone. If the start failed nobody does, and the
  // drains below end at once with empty output.
  CloseHandle(in_read);
  CloseHandle(out_write);
  CloseHandle(error_write);
  // Both drains run before the input is written: a program that answers while it still reads would
  // otherwise fill its output pipe and stop reading.
  Drain output(out_read);
  Drain error(error_read);
  if (started) {
    DWORD written = 0;
    if (!options.input.empty()) {
      WriteFile(in_write, options.input.data(), static_cast<DWORD>(options.input.size()), &written, nullptr);
    }
  }
  // Gives the program the end of its input; one that reads to the end would otherwise run until
  // the timeout.
  CloseHandle(in_write);
  if (started) result.exit_code = wait_for_end(&process, milliseconds(options.timeout_seconds), &result.timed_out);
  // Collected after a timeout as well, so what the program wrote before it was ended is kept.
  result.output = output.finish();
  result.error = error.finish();
  return result;
}

Finished run_inheriting(const std::wstring& path, const std::wstring& command_line, HANDLE output,
                        std::initializer_list<HANDLE> handed, DWORD timeout_milliseconds) {
  Finished finished;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process{};
  // Taken before the first try, so `seconds` includes any pauses between refused starts.
  auto start = std::chrono::steady_clock::now();
  finished.started = start_process(path, command_line, &startup, 0, &process);
  // Closed after a failed start as well, so the caller must not use or close these handles again;
  // null entries are skipped.
  for (HANDLE handle : handed) {
    if (handle != nullptr) CloseHandle(handle);
  }
  if (!finished.started) return finished;
  finished.exit_code = wait_for_end(&process, timeout_milliseconds, &finished.timed_out);
  finished.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return finished;
}

// Asks for no more than the peek reported, so that ReadFile has its bytes at hand: 5000 waiting
// bytes are read as 4096 and then 904. A closed pipe fails the peek and ends the loop.
std::string read_available(HANDLE pipe) {
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  DWORD available = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
         ReadFile(pipe, buffer, sizeof buffer < available ? sizeof buffer : available, &got, nullptr) && got > 0) {
    bytes.append(buffer, got);
  }
  return bytes;
}

RunResult run_program(const std::wstring& path, const std::vector<std::wstring>& arguments,
                      const RunOptions& options) {
  std::wstring line = quote_argument(path);
  for (const std::wstring& argument : arguments) line += L" " + quote_argument(argument);
  return run_command_line(path, line, options);
}

Background::Background(const std::wstring& path, const std::vector<std::wstring>& arguments) {
  HANDLE in_read, out_write;
  if (!make_pipe(&in_read, &input_, true)) return;
  if (!make_pipe(&output_, &out_write, false)) return;
  std::wstring line = quote_argument(path);
  for (const std::wstring& argument : arguments) line += L" " + quote_argument(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  // Shares the test's standard error, so there is no third pipe to drain.
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  started_ = start_process(path, line, &startup, CREATE_NO_WINDOW, &process_);
  CloseHandle(in_read);
  CloseHandle(out_write);
}

Background::~Background() { stop(); }

namespace {

// Passed by address from wait_ready() to its reading thread, and kept on the stack of
// wait_ready().
struct LineRead {
  HANDLE pipe = nullptr;
  std::string line;
};

// Reads single bytes so that nothing after the newline is taken from the pipe. The end of the pipe
// also ends the line.
DWORD WINAPI read_line(void* parameter) {
  LineRead* read = static_cast<LineRead*>(parameter);
  char byte = 0;
  DWORD got = 0;
  while (ReadFile(read->pipe, &byte, 1, &got, nullptr) && got == 1 && byte != '\n') read->line.push_back(byte);
  return 0;
}

}  // namespace

// A program ended here for being late still counts as started, so stop() must still collect its
// status and close the handles.
bool Background::wait_ready(double timeout_seconds) {
  if (!started_) return false;
  LineRead read{output_, {}};
  HANDLE reader = CreateThread(nullptr, 0, read_line, &read, 0, nullptr);
  if (reader == nullptr) return false;
  if (WaitForSingleObject(reader, milliseconds(timeout_seconds)) != WAIT_OBJECT_0) {
    // A stuck program is ended, which ends the read.
    TerminateProcess(process_.hProcess, 255);
  }
  // The thread writes to the local `read`, so this function may not return before the thread has
  // ended.
  WaitForSingleObject(reader, INFINITE);
  CloseHandle(reader);
  // The second form comes from a program whose output is in text mode, where a newline is written
  // as CR LF.
  return read.line == "ready" || read.line == "ready\r";
}

int Background::stop(double timeout_seconds) {
  if (!started_) return -1;
  // Cleared first, so that a second call, or the destructor after an explicit stop, returns -1 and
  // does not close the handles twice.
  started_ = false;
  // The end of its input is what asks the program to finish, so this comes before the wait.
  CloseHandle(input_);
  bool timed_out = false;
  int code = wait_for_end(&process_, milliseconds(timeout_seconds), &timed_out);
  CloseHandle(output_);
  return code;
}

// The first call measures and the second converts. The size is passed explicitly, so no terminator
// is counted, and empty text returns early because the API refuses a length of 0.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// Measures and converts in two calls like widen(); the euro sign, one UTF-16 unit, becomes three
// bytes. The last two arguments must be null for UTF-8.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length, nullptr, nullptr);
  return bytes;
}

ScratchDirectory::ScratchDirectory() {
  wchar_t base[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, base);
  // Shared by all objects in the process; together with the process id it gives each a different
  // name. A name left over from an earlier run makes the creation fail, and the next number is
  // tried.
  static unsigned counter = 0;
  for (;;) {
    wchar_t name[64];
    std::swprintf(name, 64, L"wintest-%lu-%u", GetCurrentProcessId(), counter++);
    // GetTempPathW ends its result with a backslash, so the name follows directly.
    path_ = std::wstring(base, length) + name;
    if (CreateDirectoryW(path_.c_str(), nullptr)) return;
  }
}

ScratchDirectory::~ScratchDirectory() {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path_ + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring full = path_ + L"\\" + name;
      // DeleteFileW refuses a read-only file, so the attribute is reset first.
      SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(full.c_str());
    } while (FindNextFileW(search, &found));
    // An open search keeps the directory in use, so it is closed before the removal.
    FindClose(search);
  }
  RemoveDirectoryW(path_.c_str());
}

void write_file(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so the data goes in pieces of at most 16 MiB: 40 MiB is
    // written as 16, 16 and 8.
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 24));
    if (!WriteFile(file, bytes.data() + done, piece, &written, nullptr) || written == 0) break;
    done += written;
  }
  CloseHandle(file);
}

// Sharing for writing lets a file be read while another program still has it open to write. A file
// that cannot be opened gives the same empty string as an empty one.
std::string read_file(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string bytes;
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

}  // namespace testsupport
