// A test build of endsnip: the program itself on the Linux file layer, which stops the process
// (SIGSTOP) right before the call that ENDSNIP_PAUSE_BEFORE names, such as "write_at:2" for
// the second write, so that a test can act on the file or send signals at exactly that step
// and then let the run go on (SIGCONT), or kill it there. "write_at:2:torn" stops part way
// through that write instead: its first pages are written, as by a write cut short by
// SIGKILL; "write_at:2:fault" makes a real fault of the program there (SIGSEGV).
// "write_record:2:fail" makes that one call fail, as an I/O error would; "write_record:2:full"
// makes it fail and every record operation after it, as a disk that has filled up fails the
// attribute's blocks while the room reserved ahead stays the file's. A run whose failing call
// never came ends with status 124, so that a test knows it asked past the last such call.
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
  enum class Mode { pause, torn, fault, fail, full };

  PausingLayer(endsnip::FileLayer& inner, endsnip_testing::Call call, int ordinal, Mode mode)
      : ForwardingLayer(inner), call_(call), ordinal_(ordinal), mode_(mode) {}

  bool before(endsnip_testing::Call call, int ordinal) override {
    using endsnip_testing::Call;
    if (disk_full_ && (call == Call::write_record || call == Call::remove_record)) return false;
    if (call != call_ || ordinal != ordinal_) return true;
    reached_ = true;
    switch (mode_) {
      case Mode::torn: return true;
      case Mode::fail: return false;
      case Mode::full: disk_full_ = true; return false;
      case Mode::fault: touch_nothing(); break;
      case Mode::pause: break;
    }
    std::raise(SIGSTOP);
    return true;
  }

  // Whether the call asked for came.
  bool reached() const { return reached_; }

  int write_at(endsnip::FileHandle file, const unsigned char* bytes, std::size_t length, std::int64_t offset) override {
    if (mode_ != Mode::torn || ++writes_ != ordinal_) return ForwardingLayer::write_at(file, bytes, length, offset);
    std::size_t first = torn_length(offset, length);
    int status = ForwardingLayer::write_at(file, bytes, first, offset);
    if (status != 0) return status;
    std::raise(SIGSTOP);
    return inner().write_at(file, bytes + first, length - first, offset + static_cast<std::int64_t>(first));
  }

 private:
  endsnip_testing::Call call_;
  int ordinal_;
  Mode mode_;
  bool reached_ = false;
  bool disk_full_ = false;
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

  int writes_ = 0;
};

// Exit status when the settings are not understood: the test, not the program, is wrong.
constexpr int kBadSetting = 125;
// Exit status of a run whose failing call never came.
constexpr int kNotReached = 124;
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
  using Mode = PausingLayer::Mode;
  Mode mode = Mode::pause;
  if (setting != "none") {
    std::size_t colon = setting.find(':');
    if (colon == std::string::npos || !endsnip_testing::call_named(setting.substr(0, colon), &call)) return kBadSetting;
    ordinal = std::atoi(setting.c_str() + colon + 1);
    std::size_t second = setting.find(':', colon + 1);
    std::string suffix = second == std::string::npos ? "" : setting.substr(second + 1);
    if (suffix == "torn") {
      mode = Mode::torn;
    } else if (suffix == "fault") {
      mode = Mode::fault;
    } else if (suffix == "fail") {
      mode = Mode::fail;
    } else if (suffix == "full") {
      mode = Mode::full;
    } else if (!suffix.empty()) {
      return kBadSetting;
    }
    if (mode == Mode::torn && call != endsnip_testing::Call::write_at) return kBadSetting;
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
  PausingLayer files(linux_files, call, ordinal, mode);
  int status = endsnip::run_on_file(files, vector[1], command == endsnip::Command::trim_then_prepend, settings);
  const bool fails = mode == Mode::fail || mode == Mode::full;
  return fails && !files.reached() ? kNotReached : status;
}
