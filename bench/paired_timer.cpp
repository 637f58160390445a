// Times two commands in alternating pairs and prints the median of each and the median of the
// pairs' ratios, which a machine's drift between the two sides of one pair hardly touches.
//
// usage: paired_timer PAIRS A_OUTPUT B_OUTPUT -- A ... -- B ...
// Each command's standard output goes to its OUTPUT: "-" for /dev/null, or a path that is
// created for each run and removed again before the run's clock stops, so that both sides free
// what they produced inside the timed window. A pair runs A first, the next one B first.
// Output, one line: a_median_ms b_median_ms ratio_median failed_runs
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// One run of `command` with its output to `output`: milliseconds, or a negative value when it
// could not start or did not end with status 0.
double time_one(const std::vector<char*>& command, const std::string& output) {
  double start = now_ms();
  bool to_file = output != "-";
  int descriptor = to_file ? open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                           : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (descriptor < 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    dup2(descriptor, STDOUT_FILENO);
    execvp(command[0], command.data());
    _exit(127);
  }
  close(descriptor);
  int status = 0;
  while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (to_file) unlink(output.c_str());
  double elapsed = now_ms() - start;
  return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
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
