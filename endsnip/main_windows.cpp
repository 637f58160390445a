// ENDSNIP's entry on Windows: the C runtime splits the command line as Unicode, the names
// reach the run as UTF-8 (wide_names.h), and the Windows file layer turns them back.
#include <cstdlib>
#include <string>
#include <vector>

#include "arguments.h"
#include "file_windows.h"
#include "messages.h"
#include "output.h"
#include "run.h"
#include "wide_names.h"

namespace {

// Exit status after the usage text.
constexpr int kUsageStatus = 3;

[[noreturn]] void show_usage(const char* program_name) {
  endsnip::write_message(endsnip::kUsageLine1);
  endsnip::write_message(endsnip::kUsageLine2);
  endsnip::write_message(endsnip::kUsageLine3);
  endsnip::write_message(endsnip::kUsageSyntax, program_name == nullptr ? "" : program_name);
  // The usage end skips the normal end of the process: nothing else runs or is written.
  std::_Exit(kUsageStatus);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  endsnip::prepare_process();
  std::vector<std::string> arguments;
  for (int index = 0; index < argc; ++index) arguments.push_back(endsnip::utf8_of_name(argv[index]));
  std::vector<const char*> vector;
  for (const std::string& argument : arguments) vector.push_back(argument.c_str());
  vector.push_back(nullptr);

  endsnip::Command command = endsnip::read_command(argc, vector.data());
  if (command == endsnip::Command::show_usage) show_usage(argc > 0 ? vector[0] : nullptr);
  endsnip::WindowsFileLayer files;
  return endsnip::run_on_file(files, vector[1], command == endsnip::Command::trim_then_prepend);
}
