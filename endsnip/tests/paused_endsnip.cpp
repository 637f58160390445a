// A test build of endsnip: the program itself on the Linux file layer, which stops the process
// (SIGSTOP) right before the call that ENDSNIP_PAUSE_BEFORE names, such as "write_at:2" for
// the second write, so that a test can act on the file or send signals at exactly that step
// and then let the run go on (SIGCONT), or kill it there. "write_at:2:torn" stops halfway
// through that write instead: its first half is written, as by a write cut short by SIGKILL;
// "write_at:2:fault" makes a real fault of the program there (SIGSEGV).
// ENDSNIP_PAUSE_BEFORE=none runs without stopping. ENDSNIP_BLOCK_LENGTH sets the rewrite's step,
// so that small files take many steps. Never installed.
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/mman.h>

#include "arguments.h"
#include "file_linux.h"
#include "forwarding_layer.h"
#include "progress_record.h"
#include "run.h"

namespace {

class PausingLayer final : public endsnip_testing::ForwardingLayer {
 public:
  PausingLayer(endsnip::FileLayer& inner, endsnip_testing::Call call, int ordinal, bool torn, bool fault)
      : ForwardingLayer(inner), call_(call), ordinal_(ordinal), torn_(torn), fault_(fault) {}

  bool before(endsnip_testing::Call call, int ordinal) override {
    if (call != call_ || ordinal != ordinal_ || torn_) return true;
    if (fault_) touch_nothing();
    std::raise(SIGSTOP);
    return true;
  }

  int write_at(endsnip::FileHandle file, const unsigned char* bytes, std::size_t length, std::int64_t offset) override {
    if (!torn_ || ++writes_ != ordinal_) return ForwardingLayer::write_at(file, bytes, length, offset);
    int status = ForwardingLayer::write_at(file, bytes, length / 2, offset);
    if (status != 0) return status;
    std::raise(SIGSTOP);
    return inner().write_at(file, bytes + length / 2, length - length / 2, offset + static_cast<std::int64_t>(length / 2));
  }

 private:
  endsnip_testing::Call call_;
  int ordinal_;
  bool torn_;
  // A page that may not be touched, touched: the processor's fault, as a bug would make it.
  static void touch_nothing() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) *static_cast<volatile char*>(page) = 1;
  }

  bool fault_;
  int writes_ = 0;
};

// Exit status when the settings are not understood: the test, not the program, is wrong.
constexpr int kBadSetting = 125;

}  // namespace

int main(int count, char** vector) {
  endsnip::prepare_process();
  endsnip::Command command = endsnip::read_command(count, vector);
  if (command == endsnip::Command::show_usage) return kBadSetting;
  const char* pause = std::getenv("ENDSNIP_PAUSE_BEFORE");
  std::string setting = pause == nullptr ? "" : pause;
  endsnip_testing::Call call{};
  int ordinal = 0;
  bool torn = false;
  bool fault = false;
  if (setting != "none") {
    std::size_t colon = setting.find(':');
    if (colon == std::string::npos || !endsnip_testing::call_named(setting.substr(0, colon), &call)) return kBadSetting;
    ordinal = std::atoi(setting.c_str() + colon + 1);
    torn = setting.find(":torn", colon + 1) != std::string::npos;
    fault = setting.find(":fault", colon + 1) != std::string::npos;
    if (torn && call != endsnip_testing::Call::write_at) return kBadSetting;
  }
  std::size_t block = endsnip::kBlockLength;
  if (const char* length = std::getenv("ENDSNIP_BLOCK_LENGTH")) {
    long long asked = std::atoll(length);
    if (asked < endsnip::kBlockGranule || asked > endsnip::kLargestBlock || asked % endsnip::kBlockGranule != 0) {
      return kBadSetting;
    }
    block = static_cast<std::size_t>(asked);
  }
  endsnip::LinuxFileLayer linux_files;
  PausingLayer files(linux_files, call, ordinal, torn, fault);
  return endsnip::run_on_file(files, vector[1], command == endsnip::Command::trim_then_prepend, block);
}
