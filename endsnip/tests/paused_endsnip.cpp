// A test build of endsnip: the program itself on the Linux file layer, which stops the process
// (SIGSTOP) right before the call that ENDSNIP_PAUSE_BEFORE names, such as "write_at:2" for
// the second write, so that a test can act on the file or send signals at exactly that step
// and then let the run go on (SIGCONT). Never installed.
#include <csignal>
#include <cstdlib>
#include <string>

#include "arguments.h"
#include "file_linux.h"
#include "forwarding_layer.h"
#include "run.h"

namespace {

class PausingLayer final : public endsnip_testing::ForwardingLayer {
 public:
  PausingLayer(endsnip::FileLayer& inner, endsnip_testing::Call call, int ordinal)
      : ForwardingLayer(inner), call_(call), ordinal_(ordinal) {}

  bool before(endsnip_testing::Call call, int ordinal) override {
    if (call == call_ && ordinal == ordinal_) std::raise(SIGSTOP);
    return true;
  }

 private:
  endsnip_testing::Call call_;
  int ordinal_;
};

// Exit status when the pause is not understood: the test, not the program, is wrong.
constexpr int kBadPause = 125;

}  // namespace

int main(int count, char** vector) {
  endsnip::prepare_process();
  endsnip::Command command = endsnip::read_command(count, vector);
  if (command == endsnip::Command::show_usage) return kBadPause;
  const char* pause = std::getenv("ENDSNIP_PAUSE_BEFORE");
  std::string setting = pause == nullptr ? "" : pause;
  std::size_t colon = setting.find(':');
  endsnip_testing::Call call{};
  if (colon == std::string::npos || !endsnip_testing::call_named(setting.substr(0, colon), &call)) return kBadPause;
  endsnip::LinuxFileLayer linux_files;
  PausingLayer files(linux_files, call, std::atoi(setting.c_str() + colon + 1));
  return endsnip::run_on_file(files, vector[1], command == endsnip::Command::trim_then_prepend);
}
