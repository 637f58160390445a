// Limits and identities a test gives a run of the program, in the child right before it starts.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace endsnip_testing {

// The user nobody, as Debian numbers it.
inline constexpr uid_t kNobody = 65534;

// Ends the child with this status when a limit cannot be set: the test, not the program, failed.
inline constexpr int kChildSetupFailed = 126;

// Files may grow to `bytes` at most; beyond, a write fails with EFBIG (SIGXFSZ is the run's to ignore).
inline void limit_file_size(rlim_t bytes) {
  struct rlimit bound = {bytes, bytes};
  if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(kChildSetupFailed);
}

// Runs that may end by SIGQUIT, SIGXCPU or a fault leave no core file.
inline void leave_no_core() {
  struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

inline void become_nobody() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(kChildSetupFailed);
}

}  // namespace endsnip_testing
