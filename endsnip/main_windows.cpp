// ENDSNIP's entry on Windows: the C runtime splits the command line as Unicode, and the names
// reach the operations as UTF-8, which the file layer turns back into the system's names.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

#include <windows.h>

#include "arguments.h"
#include "messages.h"
#include "output.h"
#include "prepend.h"
#include "trim.h"

namespace {

// Exit status after the usage text.
constexpr int kUsageStatus = 3;

std::string utf8_of(const wchar_t* argument) {
  int length = WideCharToMultiByte(CP_UTF8, 0, argument, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, argument, -1, bytes.data(), length, nullptr, nullptr);
  bytes.resize(static_cast<std::size_t>(length - 1));
  return bytes;
}

[[noreturn]] void show_usage(const char* program_name) {
  endsnip::write_message(endsnip::kUsageLine1);
  endsnip::write_message(endsnip::kUsageLine2);
  endsnip::write_message(endsnip::kUsageLine3);
  endsnip::write_message(endsnip::kUsageSyntax, program_name == nullptr ? "" : program_name);
  // The usage end skips the normal end of the process: nothing else runs or is written.
  std::_Exit(kUsageStatus);
}

}  // namespace

int wmain(int count, wchar_t** wide_vector) {
  // The messages carry their own CR LF: no layer below may add a CR of its own.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> arguments;
  for (int index = 0; index < count; ++index) arguments.push_back(utf8_of(wide_vector[index]));
  std::vector<const char*> vector;
  for (const std::string& argument : arguments) vector.push_back(argument.c_str());
  vector.push_back(nullptr);

  endsnip::Command command = endsnip::read_command(count, vector.data());
  if (command == endsnip::Command::show_usage) show_usage(count > 0 ? vector[0] : nullptr);
  int status = endsnip::trim_file(vector[1]);
  if (status < 0) return status;
  if (command == endsnip::Command::trim_then_prepend) {
    status = endsnip::prepend_line_end(vector[1]);
    if (status < 0) return status;
  }
  return 0;
}
