// A test build of endsnip: the program itself on the Linux file layer, which stops the process
// (SIGSTOP) right before the call that ENDSNIP_PAUSE_BEFORE names, such as "write_at:2" for
// the second write, so that a test can act on the file or send signals at exactly that step
// and then let the run go on (SIGCONT), or kill it there. "write_at:2:torn" stops part way
// through that write instead: its first pages are written, as by a write cut short by
// SIGKILL; "write_at:2:fault" makes a real fault of the program there (SIGSEGV).
// ENDSNIP_PAUSE_BEFORE=none runs without stopping. ENDSNIP_BLOCK_LENGTH sets the rewrite's
// block, and with it small steps and slots, so that small files take many steps. Never
// installed.
#include <algorithm>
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

// The page cache's page.
constexpr std::int64_t kPage = 4096;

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
    std::size_t first = torn_length(offset, length);
    int status = ForwardingLayer::write_at(file, bytes, first, offset);
    if (status != 0) return status;
    std::raise(SIGSTOP);
    return inner().write_at(file, bytes + first, length - first, offset + static_cast<std::int64_t>(first));
  }

 private:
  endsnip_testing::Call call_;
  int ordinal_;
  bool torn_;
  // How much of a write a kill leaves: the kernel copies a write into the page cache a page at
  // a time and looks for a fatal signal between two pages, so the write ends at the last page
  // edge up to its middle, or at the first edge past its start; none where it lies in one page.
  static std::size_t torn_length(std::int64_t offset, std::size_t length) {
    const auto end = offset + static_cast<std::int64_t>(length);
    std::int64_t middle = (offset + static_cast<std::int64_t>(length / 2)) / kPage * kPage;
    std::int64_t first_edge = (offset / kPage + 1) * kPage;
    std::int64_t edge = middle > offset ? middle : first_edge;
    return edge < end ? static_cast<std::size_t>(edge - offset) : 0;
  }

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
// The blocks a test may ask for.
constexpr long long kSmallestBlock = 64;
constexpr long long kLargestBlock = 16 << 20;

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
  endsnip::RewriteSettings settings;
  if (const char* length = std::getenv("ENDSNIP_BLOCK_LENGTH")) {
    long long asked = std::atoll(length);
    if (asked < kSmallestBlock || asked > kLargestBlock) return kBadSetting;
    // Small blocks, small steps and slots: a small file takes many steps of every kind.
    settings.block_length = static_cast<std::size_t>(asked);
    settings.largest_step = 4 * asked;
    settings.shift_without_keep = std::max<long long>(asked, endsnip::kPieceLength);
    settings.largest_slot = std::max<long long>(asked, endsnip::kLargestKeptInRecord);
  }
  endsnip::LinuxFileLayer linux_files;
  PausingLayer files(linux_files, call, ordinal, torn, fault);
  return endsnip::run_on_file(files, vector[1], command == endsnip::Command::trim_then_prepend, settings);
}
