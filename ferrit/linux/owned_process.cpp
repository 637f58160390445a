// The ferrit program's own process, changed through the Linux calls of the run's alarm and
// with its standard descriptors put on /dev/null.
#include "ferrit/linux/owned_process.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "ferrit/linux/linux_process.h"

namespace ferrit {
namespace {

constexpr int kStandardDescriptors = 3;

int duplicate_onto(int from, int to) {
  int result;
  do result = ::dup2(from, to); while (result < 0 && errno == EINTR);
  return result;
}

// Puts /dev/null on descriptors 0 to 2, so that whatever a library writes there, or reads,
// reaches nobody, and so that no connection can be opened under one of those numbers.
bool make_standard_descriptors_harmless() {
  int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_device < 0) return false;
  bool harmless = true;
  for (int standard = 0; standard < kStandardDescriptors; ++standard) {
    if (standard != null_device && duplicate_onto(null_device, standard) < 0) harmless = false;
  }
  if (null_device >= kStandardDescriptors) (void)::close(null_device);
  return harmless;
}

class ProgramProcess final : public OwnedProcess {
 public:
  bool take_over(std::int64_t run_deadline) override {
    return make_standard_descriptors_harmless() && start_run_alarm(run_deadline);
  }
  bool alarm_at(std::int64_t deadline) override { return ferrit::alarm_at(deadline); }
  void note_reply_written() override { ferrit::note_reply_written(); }
  void hold_alarm_exit(bool held) override { ferrit::hold_alarm_exit(held); }
};

}  // namespace

OwnedProcess& program_process() {
  static ProgramProcess process;
  return process;
}

}  // namespace ferrit
