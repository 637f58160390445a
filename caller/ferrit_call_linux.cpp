// ferrit-call's Linux part: a memfd and a pipe, ferrit started by posix_spawn with exactly those
// two descriptors, a poll for the length word, and the text sent to standard output by
// sendfile, through a passing mapping of a few megabytes at a time only where the output takes
// no such copy.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ferrit_call.h"

extern char** environ;

namespace ferrit_call {
namespace {

constexpr char kFerritName[] = "ferrit";
constexpr int kFailure = 1;
// Where the text goes out through a mapping, it is mapped this much at a time, so that an
// address-space limit far below the text never stops it.
constexpr std::uint64_t kMappedWindowBytes = 4 << 20;

// The one call this process makes.
int g_shared = -1;
int g_read_end = -1;
int g_write_end = -1;
pid_t g_ferrit = -1;
char g_ferrit_path[PATH_MAX];

bool write_all(int descriptor, const void* bytes, std::size_t length) {
  const unsigned char* next = static_cast<const unsigned char*>(bytes);
  while (length > 0) {
    ssize_t written = ::write(descriptor, next, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

enum class Sent { all, not_this_way, failed };

// Copies the first `length` bytes of the memfd to `to` inside the kernel, with no mapping and
// no page faults; not_this_way when this kind of output takes no such copy (a terminal, or a
// file opened for appending), before any byte has gone.
Sent send_block(int from, int to, std::size_t length) {
  off_t offset = 0;
  while (static_cast<std::size_t>(offset) < length) {
    ssize_t sent = ::sendfile(to, from, &offset, length - static_cast<std::size_t>(offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && offset == 0 && (errno == EINVAL || errno == ENOSYS)) return Sent::not_this_way;
    if (sent <= 0) return Sent::failed;
  }
  return Sent::all;
}

// ferrit next to this program when it is there, otherwise the one on PATH.
const char* find_ferrit() {
  ssize_t length = ::readlink("/proc/self/exe", g_ferrit_path, sizeof g_ferrit_path - 1);
  if (length > 0) {
    g_ferrit_path[length] = '\0';
    char* slash = std::strrchr(g_ferrit_path, '/');
    if (slash != nullptr &&
        static_cast<std::size_t>(slash + 1 - g_ferrit_path) + sizeof kFerritName <= sizeof g_ferrit_path) {
      std::memcpy(slash + 1, kFerritName, sizeof kFerritName);
      if (::access(g_ferrit_path, X_OK) == 0) return g_ferrit_path;
    }
  }
  return kFerritName;
}

std::int64_t now_milliseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool is_set(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

bool write_error(const char* bytes, std::size_t length) { return write_all(STDERR_FILENO, bytes, length); }

bool write_output(const char* bytes, std::size_t length) { return write_all(STDOUT_FILENO, bytes, length); }

const char* failure_text() { return std::strerror(errno); }

bool prepare(std::uint64_t room) {
  // Both descriptors are close-on-exec here; the spawn hands exactly these two to ferrit.
  g_shared = ::memfd_create("ferrit-text", MFD_CLOEXEC);
  int pipe_ends[2] = {-1, -1};
  if (g_shared < 0 || ::ftruncate(g_shared, static_cast<off_t>(room)) != 0 || ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return false;
  }
  g_read_end = pipe_ends[0];
  g_write_end = pipe_ends[1];
  return true;
}

bool start_ferrit(const char* ferrit, const char** started) {
  if (ferrit == nullptr) ferrit = find_ferrit();
  *started = ferrit;
  char argument[64];
  std::snprintf(argument, sizeof argument, "%u;%u;%u;%u", static_cast<unsigned>(g_shared) & 0xFFFF,
                static_cast<unsigned>(g_shared) >> 16, static_cast<unsigned>(g_write_end) & 0xFFFF,
                static_cast<unsigned>(g_write_end) >> 16);
  posix_spawn_file_actions_t actions;
  int spawned = posix_spawn_file_actions_init(&actions);
  if (spawned == 0) {
    // A dup2 onto itself clears close-on-exec for the child only.
    spawned = posix_spawn_file_actions_adddup2(&actions, g_shared, g_shared);
    if (spawned == 0) spawned = posix_spawn_file_actions_adddup2(&actions, g_write_end, g_write_end);
    char* child_vector[] = {const_cast<char*>(kFerritName), argument, nullptr};
    if (spawned == 0) {
      spawned = std::strchr(ferrit, '/') != nullptr
                    ? ::posix_spawn(&g_ferrit, ferrit, &actions, nullptr, child_vector, environ)
                    : ::posix_spawnp(&g_ferrit, ferrit, &actions, nullptr, child_vector, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  if (spawned != 0) {
    g_ferrit = -1;
    errno = spawned;
    return false;
  }
  // Our copy of the write end goes, so that ferrit's end is the only one left.
  (void)::close(g_write_end);
  g_write_end = -1;
  return true;
}

std::size_t wait_for_word(unsigned char* word, std::size_t length, std::int64_t milliseconds, bool* timed_out) {
  std::int64_t deadline = now_milliseconds() + milliseconds;
  std::size_t have = 0;
  while (have < length) {
    std::int64_t remaining = deadline - now_milliseconds();
    if (remaining <= 0) {
      *timed_out = true;
      return have;
    }
    struct pollfd watched {g_read_end, POLLIN, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(remaining, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t got = ::read(g_read_end, word + have, length - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return have;
    have += static_cast<std::size_t>(got);
  }
  return have;
}

void stop_ferrit() {
  if (g_ferrit > 0) (void)::kill(g_ferrit, SIGKILL);
}

int ferrit_status() {
  if (g_ferrit <= 0) return kFailure;
  int wait_status = 0;
  pid_t waited;
  do waited = ::waitpid(g_ferrit, &wait_status, 0);
  while (waited < 0 && errno == EINTR);
  g_ferrit = -1;
  if (waited < 0 || !WIFEXITED(wait_status)) return kFailure;
  return WEXITSTATUS(wait_status);
}

bool print_text(std::uint64_t length) {
  Sent sent = send_block(g_shared, STDOUT_FILENO, length);
  if (sent != Sent::not_this_way) return sent == Sent::all;
  for (std::uint64_t offset = 0; offset < length; offset += kMappedWindowBytes) {
    auto window = static_cast<std::size_t>(std::min(kMappedWindowBytes, length - offset));
    void* block = ::mmap(nullptr, window, PROT_READ, MAP_SHARED, g_shared, static_cast<off_t>(offset));
    if (block == MAP_FAILED) return false;
    bool written = write_all(STDOUT_FILENO, block, window);
    int saved = errno;
    (void)::munmap(block, window);
    errno = saved;
    if (!written) return false;
  }
  return true;
}

std::uint64_t address_space_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

DisplaySeen describe_display(char* buffer, std::size_t size) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  if (is_set(wayland) && is_set(x)) {
    std::snprintf(buffer, size, "WAYLAND_DISPLAY=%s, DISPLAY=%s", wayland, x);
  } else if (is_set(wayland)) {
    std::snprintf(buffer, size, "WAYLAND_DISPLAY=%s", wayland);
  } else if (is_set(x)) {
    std::snprintf(buffer, size, "DISPLAY=%s", x);
  } else {
    return DisplaySeen::none;
  }
  return DisplaySeen::named;
}

}  // namespace ferrit_call
