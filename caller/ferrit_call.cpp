// An example caller of ferrit: it prepares a memfd and a pipe, starts ferrit with the handoff
// argument naming both, waits for the length word and prints the text block without its NUL.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include "protocol.h"

extern char** environ;

namespace {

// Largest text accepted unless --room says otherwise: the memfd's size costs no memory
// until ferrit writes into it.
constexpr std::uint64_t kDefaultRoom = 256ull << 20;
// How long ferrit may take to deliver the length word unless --timeout says otherwise: longer
// than ferrit's own bound of a whole run (30 s), which ends it first.
constexpr double kDefaultTimeoutSeconds = ferrit::protocol::kCallerWaitMilliseconds / 1000.0;
// The wait is counted in milliseconds in an int for poll, so it stays well below INT_MAX.
constexpr double kMostTimeoutSeconds = 1000000;
// The length word is 32 bits and counts the NUL.
constexpr std::uint64_t kMostRoom = ferrit::protocol::kMostRoom;
constexpr std::size_t kWordLength = ferrit::protocol::kWordLength;
constexpr int kFailure = 1;
constexpr int kBadUsage = 2;
constexpr char kFerritName[] = "ferrit";
// A message longer than this is cut; every message here is far shorter.
constexpr std::size_t kMostMessageLength = 2048;

constexpr char kUsage[] =
    "usage: ferrit-call [--room=BYTES] [--timeout=SECONDS] [--ferrit=PATH] [--help] [--version]\n";
constexpr char kHelp[] =
    "Prints the clipboard's text, as ferrit hands it over, to standard output.\n"
    "\n"
    "  --room=BYTES       accept a text block of at most BYTES, its NUL included\n"
    "                     (default 268435456, at most 4294967295)\n"
    "  --timeout=SECONDS  stop ferrit when it has handed over nothing after SECONDS\n"
    "                     (default 40)\n"
    "  --ferrit=PATH      the ferrit to start (default: the one beside ferrit-call,\n"
    "                     else the one on PATH)\n"
    "  --help             show this help and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "Each option's value may follow an = or come as the next argument.\n"
    "Exit status: 0 when the text was printed, 1 when there was none, 2 for a bad option.\n";
constexpr char kVersion[] =
    "ferrit-call (endsnip and ferrit) " PACKAGE_VERSION "\n"
    "Copyright (c) 2026 the endsnip and ferrit authors\n"
    "This is free software under the MIT License; there is NO WARRANTY.\n";
constexpr char kTryHelp[] = "Try 'ferrit-call --help' for more information.\n";
constexpr char kUnknownOption[] = "ferrit-call: unrecognised option: %s\n";
constexpr char kNoValueWanted[] = "ferrit-call: option takes no value: %s\n";
constexpr char kMissingValue[] = "ferrit-call: option needs a value: %s\n";
constexpr char kBadValue[] = "ferrit-call: bad value for --%s: '%s'\n";
constexpr char kUnexpectedArgument[] = "ferrit-call: takes no arguments, but was given '%s'\n";
constexpr char kSetupFailed[] = "ferrit-call: cannot prepare the shared memory or the pipe: %s\n";
constexpr char kStartFailed[] = "ferrit-call: cannot start %s: %s\n";
constexpr char kTimedOut[] =
    "ferrit-call: ferrit handed over nothing in time (the time limit is --timeout=%g seconds); "
    "stopped it\n";
constexpr char kNoDisplay[] =
    "ferrit-call: ferrit handed over no text: neither WAYLAND_DISPLAY nor DISPLAY is set, so "
    "there is no display whose clipboard it could read\n";
constexpr char kNoText[] =
    "ferrit-call: ferrit handed over no text. Possible causes:\n"
    "  - the clipboard is empty, or holds no text (only an image, say);\n"
    "  - the display cannot be reached (%s);\n"
    "  - the text, with its NUL, is longer than --room allows (%" PRIu64 " bytes);\n"
    "  - the program that holds the clipboard did not answer within ferrit's own time limit\n"
    "    of a few seconds.\n";
constexpr char kBadWord[] = "ferrit-call: the length word does not fit the shared memory\n";
constexpr char kOutputFailed[] = "ferrit-call: cannot write the text: %s\n";
constexpr char kInfoFailed[] = "ferrit-call: cannot write to standard output: %s\n";

// Writes one message to standard error in one write, so that it never mixes with another's.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...) {
  char line[kMostMessageLength];
  va_list values;
  va_start(values, format);
  int length = std::vsnprintf(line, sizeof line, format, values);
  va_end(values);
  if (length < 0) return;
  std::size_t remaining = std::min(static_cast<std::size_t>(length), sizeof line - 1);
  const char* next = line;
  while (remaining > 0) {
    ssize_t written = ::write(STDERR_FILENO, next, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    next += written;
    remaining -= static_cast<std::size_t>(written);
  }
}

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

// Writes the text block without its NUL to standard output; false with errno when it cannot.
bool print_block(int shared, std::size_t length) {
  Sent sent = send_block(shared, STDOUT_FILENO, length);
  if (sent != Sent::not_this_way) return sent == Sent::all;
  void* block = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, shared, 0);
  if (block == MAP_FAILED) return false;
  bool written = write_all(STDOUT_FILENO, block, length);
  int saved = errno;
  (void)::munmap(block, length);
  errno = saved;
  return written;
}

// --help and --version answer on standard output; a failed write fails the run.
int show(std::string_view first, std::string_view second = {}) {
  if (!write_all(STDOUT_FILENO, first.data(), first.size()) ||
      !write_all(STDOUT_FILENO, second.data(), second.size())) {
    report(kInfoFailed, std::strerror(errno));
    return kFailure;
  }
  return 0;
}

struct Options {
  std::uint64_t room = kDefaultRoom;
  double timeout_seconds = kDefaultTimeoutSeconds;
  const char* ferrit = nullptr;
};

enum class Parsed { run, done, bad };

bool read_room(const char* value, std::uint64_t* room) {
  if (value[0] < '0' || value[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(value, &end, 10);
  if (errno != 0 || *end != '\0' || parsed == 0 || parsed > kMostRoom) return false;
  *room = parsed;
  return true;
}

bool read_seconds(const char* value, double* seconds) {
  if ((value[0] < '0' || value[0] > '9') && value[0] != '.') return false;
  char* end = nullptr;
  errno = 0;
  double parsed = std::strtod(value, &end);
  if (errno != 0 || *end != '\0' || !(parsed > 0) || parsed > kMostTimeoutSeconds) return false;
  *seconds = parsed;
  return true;
}

// GNU-style long options: "--room=4096" or "--room 4096", unique abbreviations, "--" ends them.
Parsed read_options(int count, char** vector, Options* options, int* status) {
  static const struct option kLongOptions[] = {
      {"room", required_argument, nullptr, 'r'},
      {"timeout", required_argument, nullptr, 't'},
      {"ferrit", required_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // getopt stays silent: every message comes from the list above.
  opterr = 0;
  *status = kBadUsage;
  for (;;) {
    // Without permutation the argument being read is always the one at optind.
    int examined = optind;
    int option = ::getopt_long(count, vector, "+:h", kLongOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'h':
        *status = show(kUsage, kHelp);
        return Parsed::done;
      case 'V':
        *status = show(kVersion);
        return Parsed::done;
      case 'r':
        if (!read_room(optarg, &options->room)) {
          report(kBadValue, "room", optarg);
          return Parsed::bad;
        }
        break;
      case 't':
        if (!read_seconds(optarg, &options->timeout_seconds)) {
          report(kBadValue, "timeout", optarg);
          return Parsed::bad;
        }
        break;
      case 'f':
        if (optarg[0] == '\0') {
          report(kBadValue, "ferrit", optarg);
          return Parsed::bad;
        }
        options->ferrit = optarg;
        break;
      case ':':
        report(kMissingValue, vector[examined]);
        return Parsed::bad;
      default: {
        // getopt names a long option in optopt when it knows it but it was given a value.
        bool known = (optopt == 'h' || optopt == 'V') && std::strncmp(vector[examined], "--", 2) == 0;
        report(known ? kNoValueWanted : kUnknownOption, vector[examined]);
        return Parsed::bad;
      }
    }
  }
  if (optind < count) {
    report(kUnexpectedArgument, vector[optind]);
    return Parsed::bad;
  }
  return Parsed::run;
}

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// Names the display variables that are set, for the message that lists the causes.
void describe_displays(char* buffer, std::size_t size) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  if (is_set("WAYLAND_DISPLAY") && is_set("DISPLAY")) {
    std::snprintf(buffer, size, "WAYLAND_DISPLAY=%s, DISPLAY=%s", wayland, x);
  } else if (is_set("WAYLAND_DISPLAY")) {
    std::snprintf(buffer, size, "WAYLAND_DISPLAY=%s", wayland);
  } else {
    std::snprintf(buffer, size, "DISPLAY=%s", x);
  }
}

// Says why no text came, as far as this side can tell.
void report_no_text(const Options& options) {
  if (!is_set("WAYLAND_DISPLAY") && !is_set("DISPLAY")) {
    report(kNoDisplay);
    return;
  }
  char displays[kMostMessageLength / 2];
  describe_displays(displays, sizeof displays);
  report(kNoText, displays, options.room);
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

int exit_status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : kFailure;
}

}  // namespace

int main(int count, char** vector) {
  Options options;
  int status = 0;
  Parsed parsed = read_options(count, vector, &options, &status);
  if (parsed == Parsed::done) return status;
  if (parsed == Parsed::bad) {
    report("%s%s", kUsage, kTryHelp);
    return kBadUsage;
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
    report(kStartFailed, ferrit, std::strerror(spawned));
    return kFailure;
  }
  // Our copy of the write end goes, so that ferrit's end is the only one left.
  ::close(pipe_ends[1]);

  unsigned char word[kWordLength] = {};
  bool timed_out = false;
  std::int64_t deadline = now_milliseconds() + static_cast<std::int64_t>(options.timeout_seconds * 1000);
  std::size_t have = read_word(pipe_ends[0], word, deadline, &timed_out);
  if (timed_out) ::kill(child, SIGKILL);

  status = kFailure;
  if (have == kWordLength) {
    std::uint32_t length = static_cast<std::uint32_t>(word[0]) | static_cast<std::uint32_t>(word[1]) << 8 |
                           static_cast<std::uint32_t>(word[2]) << 16 | static_cast<std::uint32_t>(word[3]) << 24;
    if (length == 0 || length > options.room) {
      report(kBadWord);
    } else {
      if (length == 1 || print_block(shared, length - 1)) {
        status = 0;
      } else {
        report(kOutputFailed, std::strerror(errno));
      }
    }
  }
  int wait_status = 0;
  pid_t waited;
  do waited = ::waitpid(child, &wait_status, 0); while (waited < 0 && errno == EINTR);
  if (timed_out) {
    report(kTimedOut, options.timeout_seconds);
    return kFailure;
  }
  int ferrit_status = waited == child ? exit_status_of(wait_status) : kFailure;
  if (have != kWordLength && ferrit_status == 0) ferrit_status = kFailure;
  if (have != kWordLength) report_no_text(options);
  return status != 0 ? kFailure : ferrit_status;
}
