#include <string_view>
#include <unistd.h>

#include "arguments.h"
#include "file_linux.h"
#include "messages.h"
#include "output.h"
#include "run.h"

namespace {

// Exit status after the usage text.
constexpr int kUsageStatus = 3;

[[noreturn]] void show_usage(const char* program_name) {
  endsnip::write_message(endsnip::kUsageLine1);
  endsnip::write_message(endsnip::kUsageLine2);
  endsnip::write_message(endsnip::kUsageLine3);
  endsnip::write_message(endsnip::kUsageSyntax, program_name == nullptr ? "" : program_name);
  // The usage end skips the normal end of the process: nothing else runs or is written.
  ::_exit(kUsageStatus);
}

}  // namespace

int main(int argc, char** argv) {
  endsnip::prepare_process();
  endsnip::Command command = endsnip::read_command(argc, argv);
  if (command == endsnip::Command::show_usage) show_usage(argc > 0 ? argv[0] : nullptr);
  endsnip::LinuxFileLayer files;
  return endsnip::run_on_file(files, argv[1], command == endsnip::Command::trim_then_prepend);
}
