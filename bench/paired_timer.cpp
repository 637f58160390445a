// Times two commands in alternating pairs and prints the median of each and the median of the
// pairs' ratios, which a machine's drift between the two sides of one pair hardly touches.
//
// usage: paired_timer PAIRS A_OUTPUT B_OUTPUT -- A ... -- B ...
// Each command's standard output goes to its OUTPUT: "-" for /dev/null, or a path that is
// created for each run and removed again before the run's clock stops, so that both sides free
// what they produced inside the timed window. An OUTPUT "handoff:ROOM" instead runs its
// command as ferrit's caller does: a memfd of ROOM bytes and a pipe, named by the handoff
// argument that is added after the command's own; the run counts when the length word came
// and the command ended with status 0, and its clock stops once the memfd is closed, which
// frees the text's pages. A pair runs A first, the next one B first.
// Output, one line: a_median_ms b_median_ms ratio_median failed_runs
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

constexpr char kHandoffOutput[] = "handoff:";

// Waits for `child` and tells whether it ended with status 0.
bool ended_well(pid_t child) {
  int status = 0;
  while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One run of `command` as ferrit's caller makes it, with `room` bytes of shared memory:
// milliseconds, or a negative value when no length word came or the status was not 0.
double time_handoff(std::vector<char*> command, unsigned long long room) {
  double start = now_ms();
  int shared = memfd_create("bench-text", MFD_CLOEXEC);
  int reply[2] = {-1, -1};
  if (shared < 0 || ftruncate(shared, static_cast<off_t>(room)) != 0 || pipe2(reply, O_CLOEXEC) != 0) {
    if (shared >= 0) close(shared);
    return -1;
  }
  char argument[64];
  std::snprintf(argument, sizeof argument, "%u;%u;%u;%u", static_cast<unsigned>(shared) & 0xFFFF,
                static_cast<unsigned>(shared) >> 16, static_cast<unsigned>(reply[1]) & 0xFFFF,
                static_cast<unsigned>(reply[1]) >> 16);
  command.insert(command.end() - 1, argument);
  pid_t child = fork();
  if (child == 0) {
    // Exactly these two are handed down, as the caller hands them.
    if (fcntl(shared, F_SETFD, 0) != 0 || fcntl(reply[1], F_SETFD, 0) != 0) _exit(126);
    execvp(command[0], command.data());
    _exit(127);
  }
  close(reply[1]);
  unsigned char word[4];
  std::size_t have = 0;
  for (;;) {
    ssize_t got = read(reply[0], word + have, sizeof word - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
    if (have == sizeof word) break;
  }
  bool ended = ended_well(child);
  close(reply[0]);
  close(shared);
  double elapsed = now_ms() - start;
  return ended && have == sizeof word ? elapsed : -1;
}

// One run of `command` with its output to `output`: milliseconds, or a negative value when it
// could not start or did not end with status 0.
double time_one(const std::vector<char*>& command, const std::string& output) {
  if (output.rfind(kHandoffOutput, 0) == 0) {
    return time_handoff(command, std::strtoull(output.c_str() + sizeof kHandoffOutput - 1, nullptr, 10));
  }
  double start = now_ms();
  bool to_file = output != "-";
  int descriptor = to_file ? open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                           : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (descriptor < 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    if (dup2(descriptor, STDOUT_FILENO) < 0) _exit(126);
    execvp(command[0], command.data());
    _exit(127);
  }
  close(descriptor);
  bool ended = ended_well(child);
  if (to_file) unlink(output.c_str());
  double elapsed = now_ms() - start;
  return ended ? elapsed : -1;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int count, char** vector) {
  if (count < 7 || std::strcmp(vector[4], "--") != 0) {
    std::fprintf(stderr, "usage: paired_timer PAIRS A_OUTPUT B_OUTPUT -- A ... -- B ...\n");
    return 2;
  }
  int pairs = std::atoi(vector[1]);
  std::string outputs[2] = {vector[2], vector[3]};
  std::vector<char*> commands[2];
  int side = 0;
  for (int at = 5; at < count; ++at) {
    if (side == 0 && std::strcmp(vector[at], "--") == 0) {
      side = 1;
      continue;
    }
    commands[side].push_back(vector[at]);
  }
  if (pairs < 1 || commands[0].empty() || commands[1].empty()) {
    std::fprintf(stderr, "paired_timer: a count of pairs and two commands are needed\n");
    return 2;
  }
  commands[0].push_back(nullptr);
  commands[1].push_back(nullptr);
  // One pair beforehand warms the caches and is not counted.
  (void)time_one(commands[0], outputs[0]);
  (void)time_one(commands[1], outputs[1]);
  std::vector<double> times[2];
  std::vector<double> ratios;
  int failed = 0;
  for (int pair = 0; pair < pairs; ++pair) {
    double taken[2];
    int first = pair % 2;
    taken[first] = time_one(commands[first], outputs[first]);
    taken[1 - first] = time_one(commands[1 - first], outputs[1 - first]);
    if (taken[0] < 0 || taken[1] < 0) {
      ++failed;
      continue;
    }
    times[0].push_back(taken[0]);
    times[1].push_back(taken[1]);
    ratios.push_back(taken[0] / taken[1]);
  }
  std::printf("%.3f %.3f %.3f %d\n", median(times[0]), median(times[1]), median(ratios), failed);
  return 0;
}
