#include "wayland_compositor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "process.h"

namespace testsupport {
namespace {

// sway serves within well under a second and KWin, the slowest, within about three; a loaded
// machine gets this long.
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStartPoll = std::chrono::milliseconds(20);
// One look at whether a desktop serves: a client that connects and lists what it offers.
constexpr double kProbeSeconds = 10;
// What a desktop gets to end by itself once told to, before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(5);
// The unprivileged user and group the desktops run as when the tests run as root.
constexpr unsigned kNobody = 65534;
// The Wayland socket's name in the runtime directory, for the desktops that take one.
constexpr const char* kSocketName = "wayland-test";
// What the log adds to a start that failed.
constexpr std::size_t kLogTailBytes = 2000;

const DesktopTraits kDesktops[] = {
    {Desktop::sway, "sway", true, false, false},
    {Desktop::sway_xwayland, "sway with Xwayland", true, true, false},
    {Desktop::kwin, "KWin", true, true, true},
    {Desktop::mutter, "mutter", false, true, false},
};

unsigned desktop_user() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }

// The programs a desktop needs, besides those every one needs.
std::vector<std::string> programs_of(Desktop desktop) {
  std::vector<std::string> programs = {"wayland-info"};
  if (traits_of(desktop).xwayland) programs.insert(programs.end(), {"Xwayland", "xdpyinfo"});
  switch (desktop) {
    case Desktop::sway: programs.push_back("sway"); break;
    case Desktop::sway_xwayland: programs.insert(programs.end(), {"sway", "swaymsg"}); break;
    case Desktop::kwin: programs.push_back("kwin_wayland"); break;
    case Desktop::mutter: programs.insert(programs.end(), {"mutter", "dbus-run-session"}); break;
  }
  return programs;
}

// The script each desktop runs as its first client: it tells the test, through a file, what
// the desktop's clients see.
std::string reporter_script(Desktop desktop, const std::string& report) {
  std::string script = "#!/bin/sh\n";
  if (desktop == Desktop::sway_xwayland) {
    // sway hands its seat to Xwayland only once a cursor is set up for it, which a headless
    // seat with no pointer never asks for: without it no X11 owner reaches the clipboard.
    script += "swaymsg seat seat0 xcursor_theme default 24 >/dev/null 2>&1\n";
  }
  script += "env > '" + report + ".new' && mv '" + report + ".new' '" + report + "'\n";
  if (desktop == Desktop::mutter) {
    // mutter ends with the client it started: this one stays while the test's process lives,
    // so that a test killed on the way leaves no desktop behind.
    script += "exec tail --pid=" + std::to_string(::getpid()) + " -f /dev/null\n";
  }
  return script;
}

// A session bus of mutter's own, its socket in `directory` rather than in /tmp.
std::string bus_config(const std::string& directory) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" + directory + "</listen>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

std::string sway_config(bool xwayland, const std::string& reporter) {
  return std::string(xwayland ? "xwayland enable\n" : "xwayland disable\n") +
         "output HEADLESS-1 resolution 640x480\n"
         "exec /bin/sh " + reporter + "\n";
}

// The value of NAME=value among the lines of `report`, empty when it is not there.
std::string value_in(const std::string& report, const std::string& name) {
  std::string key = name + "=";
  for (std::size_t start = 0; start < report.size();) {
    std::size_t end = std::min(report.find('\n', start), report.size());
    if (report.compare(start, key.size(), key) == 0) return report.substr(start + key.size(), end - start - key.size());
    start = end + 1;
  }
  return {};
}

// The number of an X display named ":N".
std::string number_of(const std::string& x_display) {
  return x_display.size() > 1 && x_display[0] == ':' ? x_display.substr(1, x_display.find('.') - 1) : std::string();
}

bool process_alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

const DesktopTraits& traits_of(Desktop desktop) {
  for (const DesktopTraits& traits : kDesktops) {
    if (traits.desktop == desktop) return traits;
  }
  return kDesktops[0];
}

const std::vector<Desktop>& every_desktop() {
  static const std::vector<Desktop> desktops = {Desktop::sway, Desktop::sway_xwayland, Desktop::kwin, Desktop::mutter};
  return desktops;
}

void become_desktop_user() {
  if (::geteuid() != 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    ::_exit(126);
  }
}

std::vector<std::string> PrivateCompositor::environment() const {
  std::vector<std::string> entries = {"XDG_RUNTIME_DIR=" + runtime_directory_, "WAYLAND_DISPLAY=" + display_};
  if (!x_display_.empty()) {
    entries.push_back("DISPLAY=" + x_display_);
    entries.push_back("XAUTHORITY=" + x_authority_);
  }
  return entries;
}

std::string PrivateCompositor::reachable(const std::string& program) const {
  if (::geteuid() != 0) return program;
  if (!scratch_) return {};
  for (const auto& [original, copy] : copies_) {
    if (original == program) return copy;
  }
  std::string copy = scratch_->file("program-" + std::to_string(copies_.size()) + "-" +
                                    program.substr(program.find_last_of('/') + 1));
  write_file(copy, read_file(program));
  if (::chmod(copy.c_str(), 0755) != 0) return {};
  copies_.emplace_back(program, copy);
  return copy;
}

bool PrivateCompositor::launch(const DesktopTraits& traits) {
  std::string report = home_ + "/report";
  std::string reporter = scratch_->file("report.sh");
  write_file(reporter, reporter_script(traits.desktop, report));
  std::vector<std::string> environment = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home_,
                                          "XDG_RUNTIME_DIR=" + runtime_directory_};
  std::vector<std::string> arguments;
  switch (traits.desktop) {
    case Desktop::sway:
    case Desktop::sway_xwayland: {
      std::string config = scratch_->file("config");
      write_file(config, sway_config(traits.xwayland, reporter));
      environment.insert(environment.end(),
                         {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
      arguments = {find_program("sway"), "-c", config};
      break;
    }
    case Desktop::kwin: {
      // The packaged program carries a file capability, which a container may refuse to
      // grant; a copy has none.
      std::string kwin = scratch_->file("kwin_wayland");
      write_file(kwin, read_file(find_program("kwin_wayland")));
      if (::chmod(kwin.c_str(), 0755) != 0) return false;
      // Drawing in software with QPainter costs a headless KWin far less than OpenGL would.
      environment.push_back("KWIN_COMPOSE=Q");
      arguments = {kwin, "--virtual", "--xwayland", "--no-lockscreen", "--socket", kSocketName,
                   "/bin/sh " + reporter};
      break;
    }
    case Desktop::mutter: {
      std::string config = scratch_->file("session.conf");
      write_file(config, bus_config(home_));
      arguments = {find_program("dbus-run-session"), "--config-file=" + config, "--", find_program("mutter"),
                   "--headless", "--wayland", "--virtual-monitor", "1024x768", "--wayland-display", kSocketName,
                   "--", "/bin/sh", reporter};
      break;
    }
  }
  int log = ::open(scratch_->file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) return false;
  pid_t parent = ::getpid();
  BackgroundOptions options;
  options.clear_environment = true;
  options.environment = environment;
  options.in_child = [log, parent, &traits] {
    // A group of its own, so that whatever the desktop starts is ended with it.
    ::setsid();
    if (!place_descriptors({{log, STDOUT_FILENO}, {log, STDERR_FILENO}})) ::_exit(126);
    become_desktop_user();
    // A test killed on the way takes its desktop along; mutter's ends through its client, as
    // its bus must end after it.
    if (traits.desktop != Desktop::mutter) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
  };
  pid_t child = start_background(arguments[0], arguments, options);
  ::close(log);
  pid_ = child;
  return child > 0;
}

bool PrivateCompositor::read_report() {
  std::string report = read_file(home_ + "/report");
  if (report.empty()) return false;
  display_ = value_in(report, "WAYLAND_DISPLAY");
  x_display_ = value_in(report, "DISPLAY");
  x_authority_ = value_in(report, "XAUTHORITY");
  for (const char* name : {"DISPLAY", "GNOME_SETUP_DISPLAY"}) {
    std::string number = number_of(value_in(report, name));
    if (!number.empty()) x_numbers_.push_back(number);
  }
  return true;
}

bool PrivateCompositor::wait_until_serving(const DesktopTraits& traits) {
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  auto running = [&] {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  };
  while (!read_report()) {
    if (!running() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kStartPoll);
  }
  if (display_.empty() || (traits.xwayland && x_display_.empty())) return false;
  RunOptions options;
  options.environment = environment();
  options.environment.push_back("HOME=" + home_);
  options.timeout_seconds = kProbeSeconds;
  options.in_child = become_desktop_user;
  std::vector<std::vector<std::string>> probes = {{find_program("wayland-info")}};
  if (traits.xwayland) probes.push_back({find_program("xdpyinfo")});
  for (const std::vector<std::string>& probe : probes) {
    while (run_program(probe[0], probe, options).exit_code != 0) {
      if (!running() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(kStartPoll);
    }
  }
  return true;
}

std::string PrivateCompositor::log_tail() const {
  if (!scratch_) return {};
  std::string log = read_file(scratch_->file("log"));
  return log.size() > kLogTailBytes ? log.substr(log.size() - kLogTailBytes) : log;
}

bool PrivateCompositor::start(Desktop desktop) {
  stop();
  const DesktopTraits& traits = traits_of(desktop);
  for (const std::string& program : programs_of(desktop)) {
    if (find_program(program).empty()) {
      why_ = std::string(traits.name) + " needs " + program + ", which is not installed";
      return false;
    }
  }
  scratch_ = std::make_unique<ScratchDirectory>();
  runtime_directory_ = scratch_->file("runtime");
  home_ = scratch_->file("home");
  bool as_root = ::geteuid() == 0;
  for (const std::string& directory : {runtime_directory_, home_}) {
    if (::mkdir(directory.c_str(), 0700) != 0 || (as_root && ::chown(directory.c_str(), kNobody, kNobody) != 0)) {
      why_ = "the desktop's directories could not be made";
      stop();
      return false;
    }
  }
  if (!launch(traits)) {
    why_ = std::string(traits.name) + " could not be started";
    stop();
    return false;
  }
  if (!wait_until_serving(traits)) {
    why_ = std::string(traits.name) + " did not serve clients; its log ends:\n" + log_tail();
    stop();
    return false;
  }
  return true;
}

void PrivateCompositor::remove_leftover_x_sockets() {
  // A desktop that had to be killed leaves its X display's lock and socket in /tmp; another
  // program's display of the same number, started since, has a live process in its lock.
  for (const std::string& number : x_numbers_) {
    std::string lock = "/tmp/.X" + number + "-lock";
    std::string socket = "/tmp/.X11-unix/X" + number;
    struct stat status {};
    if (::lstat(lock.c_str(), &status) != 0 || status.st_uid != desktop_user()) continue;
    int owner = std::atoi(read_file(lock).c_str());
    if (process_alive(owner)) continue;
    ::unlink(lock.c_str());
    if (::lstat(socket.c_str(), &status) == 0 && status.st_uid == desktop_user()) ::unlink(socket.c_str());
  }
  x_numbers_.clear();
}

void PrivateCompositor::stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(kStartPoll);
    }
    // What the desktop started in its group (Xwayland, the bus) ends with it; while the group
    // has a process, its number is still ours.
    deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (::kill(-pid_, 0) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(kStartPoll);
    }
    pid_ = -1;
  }
  remove_leftover_x_sockets();
  copies_.clear();
  scratch_.reset();
  runtime_directory_.clear();
  display_.clear();
  x_display_.clear();
  x_authority_.clear();
  home_.clear();
}

}  // namespace testsupport
