// What ferrit's end-to-end tests on X11 share: the private Xvfb that the whole program uses,
// clipboard owners, runs through the example caller, and runs of ferrit with descriptors that
// the test sets up itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process.h"
#include "x_server.h"

namespace x11test {

using testsupport::RunOptions;
using testsupport::RunResult;

// ferrit waits at most a few seconds for each answer of an owner; a run that fails by waiting
// must end well within this.
constexpr double kBoundSeconds = 10;
// Descriptor numbers the direct runs hand to ferrit.
constexpr int kSharedNumber = 10;
constexpr int kReplyNumber = 11;
constexpr const char* kDirectArgument = "10;0;11;0";

// The private X server of the whole test program; DISPLAY names it.
testsupport::PrivateXServer& x_server();

// Waits until the clipboard has an owner (`wait-owner`) or none (`wait-none`); 0 when it does.
int wait_clipboard(const char* mode, const std::vector<std::string>& environment = {});

// One owner of the clipboard for one test, stopped by its pid when the test ends.
class Owner {
 public:
  explicit Owner(const std::vector<std::string>& arguments, const std::string& input_path = {});
  ~Owner();
  Owner(Owner&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  int pid() const { return pid_; }
  // True while the owner has not ended.
  bool running() const;

 private:
  int pid_ = -1;
};

Owner xclip_owner(const std::string& input_path);
Owner xsel_owner(const std::string& input_path);

RunResult run_caller(const std::vector<std::string>& options = {}, double timeout = 60);

enum class Shared { memory, read_only_memory, pipe, null_device };

// What the test hands ferrit as the reply handle.
enum class Reply {
  pipe,                // the write end of a fresh pipe
  full_pipe,           // the same, filled up so that no byte more fits
  full_nonblocking_pipe,  // filled up, and non-blocking for the caller and ferrit alike
  read_end,            // the read end of the pipe
  same_as_shared,      // the shared object's own descriptor number
  duplicate_of_shared,  // another descriptor on the shared object's open file
  reopened_shared,     // the shared object opened once more, for writing
};

struct DirectOptions {
  Shared shared = Shared::memory;
  std::size_t room = 4096;
  Reply reply = Reply::pipe;
  bool reader_closed = false;
  int shared_number = kSharedNumber;
  int reply_number = kReplyNumber;
  std::vector<std::string> arguments = {"ferrit", kDirectArgument};
  std::vector<std::string> environment;
  // Programs that ferrit runs under, such as strace, in front of its own path.
  std::vector<std::string> prefix;
  // Descriptors closed in ferrit's process before it starts.
  std::vector<int> closed;
  // When above 0, a full pipe is emptied this long after ferrit starts.
  double drain_after_seconds = 0;
  double timeout = 60;
};

// ferrit run with descriptors set up by the test itself, and what came back through them.
struct DirectRun {
  RunResult result;
  std::string word;          // bytes on the reply pipe, after any the test put there
  std::string block;         // the shared object's first bytes
  int reply_flags = -1;      // the reply pipe's status flags as the caller sees them afterwards
  std::size_t filler = 0;    // bytes the test put into the pipe to fill it
};

DirectRun run_directly(const DirectOptions& options);
DirectRun run_directly(Shared shared_kind, std::size_t room, bool reader_closed,
                       std::vector<std::string> arguments = {"ferrit", kDirectArgument},
                       std::vector<std::string> environment = {});

std::string word_of(std::uint32_t length);
std::string sample_text(std::size_t length);
// 'a' to 'z' over and over, as the clipboard_owner's incr mode sends it.
std::string pattern_text(std::size_t length);

}  // namespace x11test
