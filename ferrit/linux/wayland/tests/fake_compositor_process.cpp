#include "fake_compositor_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "files.h"
#include "process.h"

namespace waylandtest {
namespace {

// The compositor makes its socket within this many polls of this many microseconds.
constexpr int kStartPolls = 2000;
constexpr useconds_t kStartPollMicroseconds = 5000;

}  // namespace

FakeCompositor::FakeCompositor(const std::string& path, const char* mode) {
  pid_ = testsupport::start_background(FAKE_COMPOSITOR_PATH, {"fake_compositor", path, mode});
  for (int tries = 0; tries < kStartPolls && !testsupport::file_exists(path); ++tries) ::usleep(kStartPollMicroseconds);
  EXPECT_TRUE(testsupport::file_exists(path)) << "the fake compositor did not start";
}

FakeCompositor::~FakeCompositor() { testsupport::stop_background(pid_, SIGTERM); }

}  // namespace waylandtest
