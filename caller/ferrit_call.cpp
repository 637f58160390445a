// An example caller of ferrit: it prepares a memfd and a pipe, starts ferrit with the handoff
// argument naming both, waits for the length word and prints the text block without its NUL.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Largest text accepted unless --room says otherwise: the memfd's size costs no memory
// until ferrit writes into it.
constexpr std::uint64_t kDefaultRoom = 256ull << 20;
// How long ferrit may take to deliver the length word unless --timeout says otherwise: longer
// than ferrit's own bound of a whole run (30 s), which ends it first.
constexpr double kDefaultTimeoutSeconds = 40;
// The length word is 32 bits and counts the NUL.
constexpr std::uint64_t kMostRoom = 0xFFFFFFFFull;
constexpr std::size_t kWordLength = 4;
constexpr int kFailure = 1;
constexpr char kFerritName[] = "ferrit";

constexpr std::string_view kUsage =
    "usage: ferrit-call [--room BYTES] [--timeout SECONDS] [--ferrit PATH]\n"
    "Prints the clipboard's text, as ferrit hands it over, to standard output.\n";
constexpr std::string_view kBadOption = "ferrit-call: bad option or value: ";
constexpr std::string_view kSetupFailed = "ferrit-call: cannot prepare the shared memory or the pipe: ";
constexpr std::string_view kStartFailed = "ferrit-call: cannot start ferrit: ";
constexpr std::string_view kTimedOut = "ferrit-call: ferrit gave no length word in time; stopped it\n";
constexpr std::string_view kNoText = "ferrit-call: ferrit handed over no text\n";
constexpr std::string_view kBadWord = "ferrit-call: the length word does not fit the shared memory\n";
constexpr std::string_view kOutputFailed = "ferrit-call: cannot write the text: ";

// Writes one message to standard error at once; a detail, if given, ends the line.
void report(std::string_view message, const char* detail = nullptr) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  if (detail != nullptr) std::fprintf(stderr, "%s\n", detail);
  std::fflush(stderr);
}

struct Options {
  std::uint64_t room = kDefaultRoom;
  double timeout_seconds = kDefaultTimeoutSeconds;
  const char* ferrit = nullptr;
};

bool read_options(int count, char** vector, Options* options) {
  for (int index = 1; index < count; ++index) {
    std::string_view name = vector[index];
    if (name == "--help" || name == "-h") {
      report(kUsage);
      std::exit(0);
    }
    if (index + 1 == count) {
      report(kBadOption, vector[index]);
      return false;
    }
    const char* value = vector[++index];
    char* end = nullptr;
    errno = 0;
    if (name == "--room") {
      unsigned long long room = std::strtoull(value, &end, 10);
      if (errno != 0 || *end != '\0' || room == 0 || room > kMostRoom || value[0] == '-') {
        report(kBadOption, value);
        return false;
      }
      options->room = room;
    } else if (name == "--timeout") {
      double seconds = std::strtod(value, &end);
      if (errno != 0 || *end != '\0' || !(seconds > 0)) {
        report(kBadOption, value);
        return false;
      }
      options->timeout_seconds = seconds;
    } else if (name == "--ferrit") {
      options->ferrit = value;
    } else {
      report(kBadOption, vector[index - 1]);
      return false;
    }
  }
  return true;
}

// ferrit next to this program when it is there, otherwise the one on PATH.
const char* find_ferrit(char* buffer, std::size_t size) {
  ssize_t length = ::readlink("/proc/self/exe", buffer, size - 1);
  if (length > 0) {
    buffer[length] = '\0';
    char* slash = std::strrchr(buffer, '/');
    if (slash != nullptr && static_cast<std::size_t>(slash + 1 - buffer) + sizeof kFerritName <= size) {
      std::memcpy(slash + 1, kFerritName, sizeof kFerritName);
      if (::access(buffer, X_OK) == 0) return buffer;
    }
  }
  return kFerritName;
}

std::int64_t now_milliseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads the length word until the deadline; the count of bytes read (4 when it came whole).
std::size_t read_word(int descriptor, unsigned char* word, std::int64_t deadline, bool* timed_out) {
  std::size_t have = 0;
  while (have < kWordLength) {
    int remaining = static_cast<int>(deadline - now_milliseconds());
    if (remaining <= 0) {
      *timed_out = true;
      return have;
    }
    struct pollfd watched {descriptor, POLLIN, 0};
    int ready = ::poll(&watched, 1, remaining);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t got = ::read(descriptor, word + have, kWordLength - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return have;
    have += static_cast<std::size_t>(got);
  }
  return have;
}

bool write_all(int descriptor, const unsigned char* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t written = ::write(descriptor, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

int exit_status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : kFailure;
}

}  // namespace

int main(int count, char** vector) {
  Options options;
  if (!read_options(count, vector, &options)) {
    report(kUsage);
    return 2;
  }
  char path_buffer[PATH_MAX];
  const char* ferrit = options.ferrit != nullptr ? options.ferrit : find_ferrit(path_buffer, sizeof path_buffer);

  // Both descriptors are close-on-exec here; the spawn hands exactly these two to ferrit.
  int shared = ::memfd_create("ferrit-text", MFD_CLOEXEC);
  int pipe_ends[2] = {-1, -1};
  if (shared < 0 || ::ftruncate(shared, static_cast<off_t>(options.room)) != 0 || ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    report(kSetupFailed, std::strerror(errno));
    return kFailure;
  }
  char argument[64];
  std::snprintf(argument, sizeof argument, "%u;%u;%u;%u", static_cast<unsigned>(shared) & 0xFFFF,
                static_cast<unsigned>(shared) >> 16, static_cast<unsigned>(pipe_ends[1]) & 0xFFFF,
                static_cast<unsigned>(pipe_ends[1]) >> 16);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A dup2 onto itself clears close-on-exec for the child only.
  posix_spawn_file_actions_adddup2(&actions, shared, shared);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], pipe_ends[1]);
  char* child_vector[] = {const_cast<char*>(kFerritName), argument, nullptr};
  pid_t child = 0;
  int spawned = std::strchr(ferrit, '/') != nullptr
                    ? ::posix_spawn(&child, ferrit, &actions, nullptr, child_vector, environ)
                    : ::posix_spawnp(&child, ferrit, &actions, nullptr, child_vector, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    report(kStartFailed, std::strerror(spawned));
    return kFailure;
  }
  // Our copy of the write end goes, so that ferrit's end is the only one left.
  ::close(pipe_ends[1]);

  unsigned char word[kWordLength] = {};
  bool timed_out = false;
  std::int64_t deadline = now_milliseconds() + static_cast<std::int64_t>(options.timeout_seconds * 1000);
  std::size_t have = read_word(pipe_ends[0], word, deadline, &timed_out);
  if (timed_out) ::kill(child, SIGKILL);

  int status = kFailure;
  if (have == kWordLength) {
    std::uint32_t length = static_cast<std::uint32_t>(word[0]) | static_cast<std::uint32_t>(word[1]) << 8 |
                           static_cast<std::uint32_t>(word[2]) << 16 | static_cast<std::uint32_t>(word[3]) << 24;
    if (length == 0 || length > options.room) {
      report(kBadWord);
    } else {
      void* block = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, shared, 0);
      if (block == MAP_FAILED) {
        report(kSetupFailed, std::strerror(errno));
      } else if (!write_all(STDOUT_FILENO, static_cast<const unsigned char*>(block), length - 1)) {
        report(kOutputFailed, std::strerror(errno));
      } else {
        status = 0;
      }
    }
  }
  int wait_status = 0;
  pid_t waited;
  do waited = ::waitpid(child, &wait_status, 0); while (waited < 0 && errno == EINTR);
  if (timed_out) {
    report(kTimedOut);
    return kFailure;
  }
  int ferrit_status = waited == child ? exit_status_of(wait_status) : kFailure;
  if (have != kWordLength && ferrit_status == 0) ferrit_status = kFailure;
  if (have != kWordLength) report(kNoText);
  return status != 0 ? kFailure : ferrit_status;
}
