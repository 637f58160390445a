// A small file system of a test's own: an image file made with mkfs, attached to a loop
// device and mounted (the test must run as root), then unmounted, detached and removed when
// the object goes, whatever the test's outcome.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class LoopMount {
 public:
  LoopMount() = default;
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  ~LoopMount();

  // Makes an image of `megabytes` in `directory` with `mkfs` (the program and its options; the
  // image's path is appended) and mounts it with `mount_options`. Gives an empty string when
  // the file system is mounted, otherwise the reason it cannot be, for a skip.
  std::string mount(const std::string& directory, const std::vector<std::string>& mkfs, int megabytes,
                    const std::string& mount_options = "");
  // Where the file system is mounted.
  const std::string& path() const { return mount_point_; }
  // Free bytes for an unprivileged writer, as statvfs reports them; -1 when unknown.
  long long free_bytes() const;
  void unmount();

 private:
  std::string image_;
  std::string mount_point_;
  std::string loop_device_;
  bool mounted_ = false;
};

}  // namespace testsupport
