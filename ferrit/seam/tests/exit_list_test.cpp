#include "ferrit/seam/exit_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace ferrit {
namespace {

std::string g_trace;

void first(ULONG code) {
  g_trace += "first(" + std::to_string(code) + ")";
  exit_list_request(EXLST_EXIT, first);
}
void second(ULONG) {
  g_trace += "second";
  exit_list_request(EXLST_EXIT, second);
}
void third(ULONG) { g_trace += "third"; }

// A routine that tells the test process it ran, with the termination code it was given.
int g_trace_pipe = -1;
void reporting(ULONG code) {
  std::string said = "reporting(" + std::to_string(code) + ")";
  (void)!::write(g_trace_pipe, said.data(), said.size());
  exit_list_request(EXLST_EXIT, reporting);
}

TEST(ExitList, RunsEachRoutineOnceInAscendingInvocationOrder) {
  g_trace.clear();
  ASSERT_EQ(exit_list_request(EXLST_ADD | (0xA0 << 8), second), NO_ERROR);
  ASSERT_EQ(exit_list_request(EXLST_ADD | (0x9F << 8), first), NO_ERROR);
  ASSERT_EQ(exit_list_request(EXLST_ADD | (0x10 << 8), third), NO_ERROR);
  EXPECT_EQ(exit_list_request(EXLST_ADD | (0x10 << 8), third), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(exit_list_request(EXLST_REMOVE, third), NO_ERROR);
  EXPECT_EQ(exit_list_request(EXLST_EXIT, third), ERROR_INVALID_PARAMETER);
  run_exit_list();
  EXPECT_EQ(g_trace, "first(0)second");
  run_exit_list();
  EXPECT_EQ(g_trace, "first(0)second");
}

TEST(ExitList, RefusesWhatItCannotHold) {
  EXPECT_EQ(exit_list_request(EXLST_ADD, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(exit_list_request(0x7, first), ERROR_INVALID_PARAMETER);
}

TEST(ExitList, RunsFromTheOrdinaryExitWithEitherStatus) {
  for (int status : {0, 1}) {
    SCOPED_TRACE(status);
    int trace[2];
    ASSERT_EQ(::pipe(trace), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(trace[0]);
      g_trace_pipe = trace[1];
      exit_list_request(EXLST_ADD | (0x9F << 8), reporting);
      std::exit(status);
    }
    ::close(trace[1]);
    std::string seen;
    char buffer[64];
    ssize_t got;
    while ((got = ::read(trace[0], buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<std::size_t>(got));
    ::close(trace[0]);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    EXPECT_EQ(WEXITSTATUS(wait_status), status);
    EXPECT_EQ(seen, "reporting(0)");
  }
}

}  // namespace
}  // namespace ferrit
