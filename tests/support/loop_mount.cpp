/*
 * Builds a throwaway file system through the command-line tools mkfs, losetup and mount. mount()
 * records each resource in a member as it goes, and unmount() reads those members to undo what was
 * reached, in reverse order. A failed step can therefore return its reason and leave the rest to
 * unmount(), which the destructor calls too.
 */
#include "loop_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "process.h"

namespace testsupport {
namespace {

// mkfs, losetup and mount finish in seconds; a loaded machine gets plenty more.
constexpr double kToolSeconds = 120;

// A tool that is not found gives a default RunResult, whose exit code of -1 counts as a failure in
// succeeded().
RunResult run_tool(const std::vector<std::string>& command) {
  RunOptions options;
  options.timeout_seconds = kToolSeconds;
  std::string path = find_program(command[0]);
  if (path.empty()) return RunResult{};
  return run_program(path, command, options);
}

bool succeeded(const RunResult& result) { return !result.timed_out && result.exit_code == 0; }

}  // namespace

LoopMount::~LoopMount() { unmount(); }

std::string LoopMount::mount(const std::string& directory, const std::vector<std::string>& mkfs, int megabytes,
                             const std::string& mount_options) {
  if (::geteuid() != 0) return "mounting a loop image needs root";
  for (const char* tool : {"losetup", "mount", "umount"}) {
    if (find_program(tool).empty()) return std::string(tool) + " is not installed";
  }
  if (find_program(mkfs[0]).empty()) return mkfs[0] + " is not installed";
  image_ = directory + "/image";
  mount_point_ = directory + "/mounted";
  int image = ::open(image_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  // The cast comes before the shift so that large sizes do not overflow int: 4096 megabytes give
  // 4096 << 20 = 4294967296 bytes.
  bool sized = image >= 0 && ::ftruncate(image, static_cast<off_t>(megabytes) << 20) == 0;
  if (image >= 0) ::close(image);
  if (!sized) return "cannot make " + image_;
  std::vector<std::string> make = mkfs;
  make.push_back(image_);
  RunResult made = run_tool(make);
  if (!succeeded(made)) return mkfs[0] + " failed: " + made.error;
  RunResult attached = run_tool({"losetup", "--find", "--show", image_});
  if (!succeeded(attached)) return "no loop device: " + attached.error;
  loop_device_ = attached.output.substr(0, attached.output.find('\n'));
  ::mkdir(mount_point_.c_str(), 0755);
  std::vector<std::string> command = {"mount"};
  if (!mount_options.empty()) command.insert(command.end(), {"-o", mount_options});
  command.insert(command.end(), {loop_device_, mount_point_});
  RunResult mounted = run_tool(command);
  if (!succeeded(mounted)) {
    // mounted_ is still false here, so this detaches the device and deletes the image without
    // calling umount.
    unmount();
    return "mount failed: " + mounted.error;
  }
  mounted_ = true;
  // Unprivileged runs of the program must reach files on it.
  ::chmod(mount_point_.c_str(), 0777);
  return "";
}

long long LoopMount::free_bytes() const {
  struct statvfs status {};
  if (::statvfs(mount_point_.c_str(), &status) != 0) return -1;
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000.
  return static_cast<long long>(status.f_bavail) * static_cast<long long>(status.f_frsize);
}

void LoopMount::unmount() {
  // The file system must let go of the device before it is detached. A busy mount is taken down
  // lazily. The members cleared below make a second call do nothing.
  if (mounted_ && !succeeded(run_tool({"umount", mount_point_}))) run_tool({"umount", "--lazy", mount_point_});
  mounted_ = false;
  if (!loop_device_.empty()) run_tool({"losetup", "--detach", loop_device_});
  loop_device_.clear();
  if (!image_.empty()) ::unlink(image_.c_str());
  image_.clear();
}

}  // namespace testsupport
