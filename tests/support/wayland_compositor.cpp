#include "wayland_compositor.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "process.h"

namespace testsupport {
namespace {

// sway serves within well under a second; a loaded machine gets this long.
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStartPoll = std::chrono::milliseconds(20);
// The unprivileged user and group sway runs as when the tests run as root.
constexpr unsigned kNobody = 65534;

constexpr const char* kConfig =
    "xwayland disable\n"
    "output HEADLESS-1 resolution 640x480\n";

// The compositor's socket in `directory`: the one entry named wayland-N without a suffix.
std::string socket_name(const std::string& directory) {
  std::string found;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return found;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) found = name;
  }
  ::closedir(listing);
  return found;
}

}  // namespace

std::vector<std::string> PrivateCompositor::environment() const {
  return {"XDG_RUNTIME_DIR=" + runtime_directory_, "WAYLAND_DISPLAY=" + display_};
}

bool PrivateCompositor::serves() {
  std::string info = find_program("wayland-info");
  RunOptions options;
  options.environment = environment();
  options.timeout_seconds = 10;
  return run_program(info, {"wayland-info"}, options).exit_code == 0;
}

bool PrivateCompositor::start() {
  std::string sway = find_program("sway");
  std::string setpriv = find_program("setpriv");
  bool as_root = ::geteuid() == 0;
  if (sway.empty() || find_program("wayland-info").empty() || (as_root && setpriv.empty())) {
    why_ = "sway, wayland-info or (for root) setpriv is not installed";
    return false;
  }
  scratch_ = std::make_unique<ScratchDirectory>();
  runtime_directory_ = scratch_->file("runtime");
  std::string config = scratch_->file("config");
  write_file(config, kConfig);
  if (::mkdir(runtime_directory_.c_str(), 0700) != 0 || ::chmod(config.c_str(), 0644) != 0 ||
      (as_root && ::chown(runtime_directory_.c_str(), kNobody, kNobody) != 0)) {
    why_ = "the runtime directory could not be made";
    return false;
  }
  // sway gets an environment of its own: a WAYLAND_DISPLAY or DISPLAY of the tests' would
  // make it a client of another display.
  std::vector<std::string> environment = {
      "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/nonexistent", "XDG_RUNTIME_DIR=" + runtime_directory_,
      "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"};
  std::vector<std::string> arguments;
  if (as_root) {
    arguments = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", sway, "-c", config};
  } else {
    arguments = {sway, "-c", config};
  }
  BackgroundOptions options;
  options.environment = environment;
  options.clear_environment = true;
  pid_ = start_background(arguments[0], arguments, options);
  if (pid_ <= 0) {
    why_ = "sway could not be started";
    return false;
  }
  // The socket appears shortly before sway serves on it.
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    display_ = socket_name(runtime_directory_);
    if (!display_.empty() && serves()) return true;
    std::this_thread::sleep_for(kStartPoll);
  }
  why_ = "sway did not serve clients in time";
  stop();
  return false;
}

void PrivateCompositor::stop() {
  stop_background(pid_, SIGTERM);
  pid_ = -1;
  scratch_.reset();
}

}  // namespace testsupport
