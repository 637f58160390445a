// The tests' own compositor (fake_compositor.cpp) run for one test in one of its modes, its
// socket at a path of the test's own.
#pragma once

#include <string>

namespace waylandtest {

class FakeCompositor {
 public:
  // Starts it and waits until its socket is there.
  FakeCompositor(const std::string& path, const char* mode);
  // Stops it, whatever the test did meanwhile.
  ~FakeCompositor();
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

 private:
  int pid_ = -1;
};

}  // namespace waylandtest
