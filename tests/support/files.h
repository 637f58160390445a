// Scratch directories and whole-file reads and writes for tests.
#pragma once

#include <string>

namespace testsupport {

// A fresh directory that is removed with everything in it when the object goes.
class ScratchDirectory {
 public:
  ScratchDirectory();
  // Under `base` in place of TMPDIR (empty: TMPDIR, or /tmp).
  explicit ScratchDirectory(const std::string& base);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// True when `block` holds zeros only, or the start of `offered` at its place and zeros after
// it: what a run that failed part way would leave in a fresh object if it did not give it back.
bool holds_only_a_start_of(const std::string& block, const std::string& offered);

}  // namespace testsupport
