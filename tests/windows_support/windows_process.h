// Running real Windows programs from a test: their command line, status and output streams,
// and scratch files.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>
#include <windows.h>

namespace testsupport {

struct RunResult {
  int exit_code = -1;  // the exit status; -1 when the program could not be started
  bool timed_out = false;
  std::string output;  // standard output, byte for byte
  std::string error;   // standard error, byte for byte
};

struct RunOptions {
  double timeout_seconds = 60;  // after this the program is ended and `timed_out` set
  std::string input;            // standard input's bytes
};

// A path next to the running test program.
std::wstring beside_test(const std::wstring& name);

// One argument quoted so that the C runtime's splitting gives it back unchanged.
std::wstring quote_argument(const std::wstring& argument);

// Starts `path` with the raw command line `command_line` (argument 0 included).
RunResult run_command_line(const std::wstring& path, const std::wstring& command_line,
                           const RunOptions& options = {});

// Starts `path` with `arguments` after its own name, each quoted.
RunResult run_program(const std::wstring& path, const std::vector<std::wstring>& arguments,
                      const RunOptions& options = {});

// How a program started with handles of the test's own ended.
struct Finished {
  bool started = false;
  int exit_code = -1;
  bool timed_out = false;
  double seconds = 0;  // from its start to its end
};

// Starts `path` with the raw `command_line`, inheriting every inheritable handle, with standard
// output and error on `output`; closes the test's `handed` handles once it has started, so that
// the program holds the only ones, and waits up to `timeout_milliseconds` for its end, after
// which it is ended.
Finished run_inheriting(const std::wstring& path, const std::wstring& command_line, HANDLE output,
                        std::initializer_list<HANDLE> handed, DWORD timeout_milliseconds);

// The bytes a pipe holds now, read without waiting for more.
std::string read_available(HANDLE pipe);

// A program left running: its standard input is a pipe the test holds, so that it ends when
// the test lets go; `ready` tells whether it wrote its first line.
class Background {
 public:
  Background(const std::wstring& path, const std::vector<std::wstring>& arguments);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Waits for the program's first line of output; true when it came and was "ready".
  bool wait_ready(double timeout_seconds = 60);
  // Closes its standard input and waits for its end; its exit status, or -1.
  int stop(double timeout_seconds = 30);

 private:
  PROCESS_INFORMATION process_{};
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  bool started_ = false;
};

// UTF-8 to UTF-16 and back.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

// A fresh directory removed with its files when the object goes.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::wstring& path() const { return path_; }
  std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

void write_file(const std::wstring& path, const std::string& bytes);
std::string read_file(const std::wstring& path);

}  // namespace testsupport
