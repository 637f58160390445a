// ferrit-call's Linux part: the shared object (standard output's own file where it can take the
// text where it stands, else a memfd) and a pipe, ferrit started by posix_spawn with exactly
// those two descriptors, a poll for the length word, and the text sent from a memfd to
// standard output by sendfile, through a passing mapping of a few megabytes at a time only
// where the output takes no such copy.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ferrit_call.h"
#include "protocol.h"

extern char** environ;

namespace ferrit_call {
namespace {

constexpr char kFerritName[] = "ferrit";
constexpr int kFailure = 1;
constexpr int kStandardStreams = 3;
// Where the text goes out through a mapping, it is mapped this much at a time, so that an
// address-space limit far below the text never stops it.
constexpr std::uint64_t kMappedWindowBytes = 4 << 20;
// The signals that end this program by default and come from outside it (its own faults
// aside, and SIGXFSZ, which it ignores): held while its output is a file grown to the room,
// they take effect once the file is cut back.
constexpr int kHeldSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
                                SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT};
// Bytes another program appends to the output meanwhile are moved behind the text through a
// buffer of this size.
constexpr std::size_t kMoveBytes = 64 << 10;
// An appender that keeps writing is followed this many times; then its bytes are put back
// where it wrote them, and the file is left with them.
constexpr int kMostAppendRounds = 16;
// Nor are more bytes than this moved behind the text in all, since one that writes faster than
// they move would keep the rounds growing: what a program logs while a text is handed over
// fits, and moving it there and back takes a fraction of a second.
constexpr std::uint64_t kMostMovedBytes = 64 << 20;
// exFAT, like FAT, fills what a file grows by with zeros on the disk; linux/magic.h has no
// name for it.
constexpr long kExfatMagic = 0x2011BAB0;
// The seals under which a file cannot be grown to the room, written into, or cut back.
#ifdef F_SEAL_FUTURE_WRITE
constexpr int kBlockingSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;
#else
constexpr int kBlockingSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
#endif
// Another ferrit-call holds its turn at a shared output file no longer than it waits for its
// ferrit by default; past this, this one goes on without its turn.
constexpr std::int64_t kMostTurnWaitMilliseconds = ferrit::protocol::kCallerWaitMilliseconds;
// A turn that comes free is taken this soon; one ferrit-call's turn lasts milliseconds.
constexpr long kTurnPollMilliseconds = 2;
constexpr char kChangedMeanwhile[] =
    "another program changed standard output's file while ferrit wrote into it; it is left as it is";
constexpr char kKeptAppending[] =
    "another program kept appending to standard output's file faster than its bytes could be moved; "
    "they are left behind the room's zeros";

// The one call this process makes.
int g_shared = -1;
int g_read_end = -1;
int g_write_end = -1;
pid_t g_ferrit = -1;
char g_ferrit_path[PATH_MAX];
// Standard output's file opened anew, while this program has its turn at it.
int g_turn = -1;
bool g_turn_readable = false;
// The same, while it is the shared object.
int g_output_file = -1;
bool g_straight_to_output = false;
std::uint64_t g_room = 0;
// A cause of this program's own for the last failure, in place of errno's.
const char* g_failure = nullptr;
// While the output file is grown: the caller's signal mask, the held signals as a signalfd, and
// one that came.
bool g_holding = false;
sigset_t g_caller_mask;
int g_signals = -1;
int g_held_signal = 0;
alignas(64) unsigned char g_move_buffer[kMoveBytes];

// Waits until `descriptor`, which another program may have made non-blocking, takes a write
// again: as long as a blocking write would wait; false when the wait itself fails.
bool wait_until_writable(int descriptor) {
  for (;;) {
    struct pollfd watched {descriptor, POLLOUT, 0};
    int ready = ::poll(&watched, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// True when a write failed only because the output is non-blocking and full, and it is
// writable again.
bool waited_for_room(int descriptor) {
  return (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_writable(descriptor);
}

bool write_all(int descriptor, const void* bytes, std::size_t length) {
  const unsigned char* next = static_cast<const unsigned char*>(bytes);
  while (length > 0) {
    ssize_t written = ::write(descriptor, next, length);
    if (written < 0 && (errno == EINTR || waited_for_room(descriptor))) continue;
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
    if (sent < 0 && (errno == EINTR || waited_for_room(to))) continue;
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

// The held signals: those above, and the real-time ones, which end a program by default too.
sigset_t held_signals() {
  sigset_t held;
  sigemptyset(&held);
  for (int number : kHeldSignals) sigaddset(&held, number);
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) sigaddset(&held, number);
  return held;
}

// Holds the signals that end this program: blocked, they wait in the kernel, and each one that
// comes while ferrit writes is read from a signalfd and ends the wait for the length word
// instead. One that the caller blocks stays its own, unread.
void hold_signals() {
  sigset_t held = held_signals();
  (void)::sigprocmask(SIG_BLOCK, &held, &g_caller_mask);
  for (int number = 1; number < NSIG; ++number) {
    if (sigismember(&g_caller_mask, number) == 1) sigdelset(&held, number);
  }
  g_signals = ::signalfd(-1, &held, SFD_CLOEXEC | SFD_NONBLOCK);
  g_holding = true;
}

// True once a held signal that the caller does not ignore has come, and notes it.
bool held_signal_came() {
  struct signalfd_siginfo came {};
  while (g_held_signal == 0 && ::read(g_signals, &came, sizeof came) == static_cast<ssize_t>(sizeof came)) {
    struct sigaction action {};
    int number = static_cast<int>(came.ssi_signo);
    if (::sigaction(number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) g_held_signal = number;
  }
  return g_held_signal != 0;
}

// Gives the caller's mask back: every signal that came meanwhile then takes effect as it would
// have at once, the one read from the signalfd sent again.
void release_signals() {
  if (!g_holding) return;
  g_holding = false;
  if (g_signals >= 0) (void)::close(g_signals);
  g_signals = -1;
  if (g_held_signal != 0) (void)::raise(g_held_signal);
  (void)::sigprocmask(SIG_SETMASK, &g_caller_mask, nullptr);
}

enum class Taken { taken, declined, failed };

// The lock that is a turn at an output file: on its last possible byte, which nobody writes,
// so that a file system that enforces locks refuses no other writer for it, and a program that
// locks a part of the file where it writes never meets it.
struct flock turn_lock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = std::numeric_limits<off_t>::max() - 1;
  lock.l_len = 1;
  return lock;
}

// True when the lock that keeps `file` from its turn is another ferrit-call's kind, one held by
// an open file rather than by a process (whose pid a look at it names).
bool held_by_an_open_file(int file) {
  struct flock holder = turn_lock(F_WRLCK);
  return ::fcntl(file, F_OFD_GETLK, &holder) == 0 && (holder.l_type == F_UNLCK || holder.l_pid == -1);
}

// Waits for this program's turn at `file`, an open of standard output's file of its own: a
// lock that every ferrit-call with that file as its output holds while the file is its shared
// object or takes its text, so that ferrit-calls that share a file take turns
// instead of cutting or writing over each other's text. False when the turn does not come in
// time, when a process's own lock stands in the way (a program that locks the file and then
// runs this one would wait for it in vain), or when the file system keeps no locks.
bool wait_for_turn(int file) {
  struct flock turn = turn_lock(F_WRLCK);
  std::int64_t deadline = now_milliseconds() + kMostTurnWaitMilliseconds;
  while (::fcntl(file, F_OFD_SETLK, &turn) != 0) {
    int failure = errno;
    if (failure != EINTR && ((failure != EAGAIN && failure != EACCES) || !held_by_an_open_file(file))) return false;
    if (now_milliseconds() >= deadline) return false;
    struct timespec pause {0, kTurnPollMilliseconds * 1000000L};
    (void)::nanosleep(&pause, nullptr);
  }
  return true;
}

// Where standard output is a regular file, opens it anew (for reading and writing where this
// user may, so that it can be the shared object; else for writing, as standard output is) and
// waits for this program's turn at it. Without its turn it goes on as before turns were kept.
void take_turn() {
  struct stat output {};
  if (::fstat(STDOUT_FILENO, &output) != 0 || !S_ISREG(output.st_mode)) return;
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) return;
  // A new open checks the access again; it does not wait for a lease that another program
  // holds on the file.
  constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool readable = true;
  int file = ::open("/proc/self/fd/1", O_RDWR | kOpenFlags);
  if (file < 0) {
    readable = false;
    file = ::open("/proc/self/fd/1", O_WRONLY | (flags & O_APPEND) | kOpenFlags);
  }
  if (file < 0) return;
  struct stat reopened {};
  if (::fstat(file, &reopened) != 0 || reopened.st_dev != output.st_dev || reopened.st_ino != output.st_ino ||
      (readable && ::fcntl(file, F_SETFL, 0) != 0) || !wait_for_turn(file)) {
    (void)::close(file);
    return;
  }
  g_turn = file;
  g_turn_readable = readable;
}

// Ends this program's turn at its output file: ferrit, which may hold the same open of it,
// does not keep the lock.
void end_turn() {
  if (g_turn < 0) return;
  struct flock turn = turn_lock(F_UNLCK);
  (void)::fcntl(g_turn, F_OFD_SETLK, &turn);
  (void)::close(g_turn);
  g_turn = -1;
  g_output_file = -1;
}

// Takes standard output's file as the shared object where it can take the text where it
// stands: with this program's turn at it, an empty regular file at offset 0, not appended to,
// not sealed, on a file system that grows a file by a hole (FAT and exFAT write zeros) and can
// cut it to any length (a huge-page file keeps whole pages), and one this user may read and
// write. It is grown to the room, which takes no space, with the signals that end this
// program held, so that an interruption still leaves it empty; standard output then stands at
// its end, so that whatever is written to the file meanwhile, through standard output or
// appended, lands behind the room and is kept.
Taken take_output_as_object(std::uint64_t room) {
  if (g_turn < 0 || !g_turn_readable) return Taken::declined;
  struct stat output {};
  if (::fstat(g_turn, &output) != 0 || output.st_size != 0) return Taken::declined;
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return Taken::declined;
  if (::lseek(STDOUT_FILENO, 0, SEEK_CUR) != 0) return Taken::declined;
  int seals = ::fcntl(g_turn, F_GET_SEALS);
  if (seals > 0 && (seals & kBlockingSeals) != 0) return Taken::declined;
  struct statfs system {};
  if (::fstatfs(g_turn, &system) != 0 || system.f_type == MSDOS_SUPER_MAGIC || system.f_type == kExfatMagic ||
      system.f_type == HUGETLBFS_MAGIC) {
    return Taken::declined;
  }
  int file = g_turn;
  hold_signals();
  Taken taken = Taken::declined;
  if (::ftruncate(file, static_cast<off_t>(room)) == 0) {
    if (::lseek(STDOUT_FILENO, static_cast<off_t>(room), SEEK_SET) == static_cast<off_t>(room)) {
      g_output_file = file;
      g_shared = file;
      g_straight_to_output = true;
      return Taken::taken;
    }
    // A file that cannot be emptied again takes no text at all, nor the memfd's.
    if (::ftruncate(file, 0) != 0) taken = Taken::failed;
  }
  int saved = errno;
  release_signals();
  errno = saved;
  return taken;
}

// True when nothing was written into the room of the grown output file: it is one hole.
bool room_untouched() {
  off_t data = ::lseek(g_output_file, 0, SEEK_DATA);
  return (data < 0 && errno == ENXIO) || (data >= 0 && static_cast<std::uint64_t>(data) >= g_room);
}

// Reads up to `count` bytes of the output file at `offset` into the move buffer; how many came,
// or -1.
ssize_t read_output_file(std::uint64_t offset, std::size_t count) {
  ssize_t got;
  do got = ::pread(g_output_file, g_move_buffer, count, static_cast<off_t>(offset));
  while (got < 0 && errno == EINTR);
  return got;
}

// Writes the move buffer's first `count` bytes into the output file at `offset`, all of them.
bool write_output_file(std::uint64_t offset, std::size_t count) {
  for (std::size_t written = 0; written < count;) {
    ssize_t put = ::pwrite(g_output_file, g_move_buffer + written, count - written, static_cast<off_t>(offset + written));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    written += static_cast<std::size_t>(put);
  }
  return true;
}

// Puts the `count` bytes that were moved down to `to` back behind the room, where they were
// written, the last ones first, and the room's zeros back below them: the file is then as it
// was before they were moved, each byte once.
bool move_back(std::uint64_t to, std::uint64_t count) {
  for (std::uint64_t left = count; left > 0;) {
    auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kMoveBytes, left));
    left -= piece;
    if (read_output_file(to + left, piece) != static_cast<ssize_t>(piece) || !write_output_file(g_room + left, piece)) {
      return false;
    }
  }
  if (to >= g_room) return true;
  int punched;
  do {
    punched = ::fallocate(g_output_file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(to),
                          static_cast<off_t>(g_room - to));
  } while (punched != 0 && errno == EINTR);
  if (punched == 0) return true;
  // A file system that makes no holes gets the zeros written.
  std::memset(g_move_buffer, 0, kMoveBytes);
  for (std::uint64_t at = to; at < g_room;) {
    auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kMoveBytes, g_room - at));
    if (!write_output_file(at, piece)) return false;
    at += piece;
  }
  return true;
}

// Moves the bytes that another program wrote behind the room of the grown output file down
// behind its first `*end` bytes, as often as it writes more; false, leaving the file, when
// another program shortened it or moved standard output into the room, since what it holds
// can no longer be told apart. Bytes written behind the room before ferrit measured it count
// to ferrit's room, so they are moved only where ferrit kept to this one: with a text that
// fits (`text_kept`), or with nothing written. A program that keeps writing faster than its
// bytes move, or writes more than the bound, gets them put back where it wrote them, and the
// file with them.
bool move_appended_bytes(std::uint64_t* end, bool text_kept) {
  const std::uint64_t kept = *end;
  std::uint64_t from = g_room;
  for (int round = 0; round < kMostAppendRounds; ++round) {
    struct stat now {};
    if (::fstat(g_output_file, &now) != 0) return false;
    off_t position = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (position < static_cast<off_t>(g_room) || static_cast<std::uint64_t>(now.st_size) < from) {
      g_failure = kChangedMeanwhile;
      return false;
    }
    auto size = static_cast<std::uint64_t>(now.st_size);
    if (size == from) return true;
    if (round == 0 && !text_kept && !room_untouched()) {
      g_failure = kChangedMeanwhile;
      return false;
    }
    // Bytes past the bound are not moved at all, so that putting back costs no more than it.
    if ((*end - kept) + (size - from) > kMostMovedBytes) break;
    // The bytes go down, so that each piece is read before anything is written over it.
    while (from < size) {
      auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kMoveBytes, size - from));
      ssize_t got = read_output_file(from, piece);
      if (got <= 0 || !write_output_file(*end, static_cast<std::size_t>(got))) return false;
      from += static_cast<std::uint64_t>(got);
      *end += static_cast<std::uint64_t>(got);
    }
  }
  if (move_back(kept, *end - kept)) g_failure = kKeptAppending;
  return false;
}

// Leaves the output file, grown to the room for ferrit, holding its first `kept` bytes (the
// text, or nothing) and whatever another program wrote behind the room meanwhile, with the
// output's offset at its end; then lets a held signal take effect.
bool settle_output(std::uint64_t kept, bool text_kept) {
  std::uint64_t end = kept;
  bool settled = move_appended_bytes(&end, text_kept) && ::ftruncate(g_output_file, static_cast<off_t>(end)) == 0 &&
                 ::lseek(STDOUT_FILENO, static_cast<off_t>(end), SEEK_SET) == static_cast<off_t>(end);
  int saved = errno;
  end_turn();
  g_shared = -1;
  release_signals();
  errno = saved;
  return settled;
}

// Writes the memfd's first `length` bytes to standard output.
bool copy_text(std::uint64_t length) {
  if (length == 0) return true;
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

}  // namespace

bool prepare_process() {
  // A closed one becomes /dev/null opened for reading only (without /dev/null, a path
  // descriptor of the root), on which a write fails as on the closed one.
  for (int stream = 0; stream < kStandardStreams; ++stream) {
    if (::fcntl(stream, F_GETFD) >= 0) continue;
    if (errno != EBADF) return false;
    int filler = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (filler < 0) filler = ::open("/", O_PATH);
    if (filler < 0) return false;
    // The lowest free descriptor is this one, as the ones below it are open.
    if (filler != stream) {
      (void)::close(filler);
      errno = EBADF;
      return false;
    }
  }
  // A file-size limit makes a write or a growth of the output fail instead of ending this
  // program.
  return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
}

bool write_error(const char* bytes, std::size_t length) { return write_all(STDERR_FILENO, bytes, length); }

bool write_output(const char* bytes, std::size_t length) { return write_all(STDOUT_FILENO, bytes, length); }

const char* failure_text() {
  const char* own = g_failure;
  g_failure = nullptr;
  return own != nullptr ? own : std::strerror(errno);
}

bool prepare(std::uint64_t room) {
  // Every descriptor is close-on-exec here; the spawn hands exactly the two ferrit needs to it.
  // The pipe comes first, so that nothing is left to fail once the output file has grown.
  int pipe_ends[2] = {-1, -1};
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
  g_read_end = pipe_ends[0];
  g_write_end = pipe_ends[1];
  g_room = room;
  take_turn();
  Taken taken = take_output_as_object(room);
  if (taken != Taken::declined) return taken == Taken::taken;
  g_shared = ::memfd_create("ferrit-text", MFD_CLOEXEC);
  return g_shared >= 0 && ::ftruncate(g_shared, static_cast<off_t>(room)) == 0;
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
  posix_spawnattr_t attributes;
  bool have_attributes = spawned == 0 && posix_spawnattr_init(&attributes) == 0;
  if (spawned == 0 && !have_attributes) spawned = ENOMEM;
  if (spawned == 0) {
    // A dup2 onto itself clears close-on-exec for the child only.
    spawned = posix_spawn_file_actions_adddup2(&actions, g_shared, g_shared);
    if (spawned == 0) spawned = posix_spawn_file_actions_adddup2(&actions, g_write_end, g_write_end);
    // ferrit starts with the caller's signal mask, not with the signals held here.
    if (spawned == 0 && g_holding) spawned = posix_spawnattr_setsigmask(&attributes, &g_caller_mask);
    if (spawned == 0 && g_holding) spawned = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    char* child_vector[] = {const_cast<char*>(kFerritName), argument, nullptr};
    if (spawned == 0) {
      spawned = std::strchr(ferrit, '/') != nullptr
                    ? ::posix_spawn(&g_ferrit, ferrit, &actions, &attributes, child_vector, environ)
                    : ::posix_spawnp(&g_ferrit, ferrit, &actions, &attributes, child_vector, environ);
    }
  }
  if (have_attributes) posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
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

Waited wait_for_word(unsigned char* word, std::size_t length, std::int64_t milliseconds) {
  std::int64_t deadline = now_milliseconds() + milliseconds;
  std::size_t have = 0;
  while (have < length) {
    std::int64_t remaining = deadline - now_milliseconds();
    if (remaining <= 0) return Waited::timed_out;
    struct pollfd watched[] = {{g_read_end, POLLIN, 0}, {g_signals, POLLIN, 0}};
    struct timespec timeout {static_cast<time_t>(remaining / 1000), static_cast<long>(remaining % 1000) * 1000000};
    int ready = ::ppoll(watched, g_signals >= 0 ? 2 : 1, &timeout, nullptr);
    if (g_signals >= 0 && watched[1].revents != 0 && held_signal_came()) return Waited::interrupted;
    if (ready <= 0 || watched[0].revents == 0) continue;
    ssize_t got = ::read(g_read_end, word + have, length - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Waited::ended;
    have += static_cast<std::size_t>(got);
  }
  return Waited::whole;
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
  if (g_output_file >= 0) return settle_output(length, true);
  bool printed = copy_text(length);
  int saved = errno;
  end_turn();
  errno = saved;
  return printed;
}

bool discard_text() {
  int saved = errno;
  if (g_output_file < 0) {
    end_turn();
    errno = saved;
    return true;
  }
  if (!settle_output(0, false)) return false;
  errno = saved;
  return true;
}

bool text_goes_straight_to_output() { return g_straight_to_output; }

std::uint64_t address_space_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t file_size_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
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
