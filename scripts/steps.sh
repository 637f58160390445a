# Shared by the scripts: build steps that keep their output in a log and stop the script when
# they fail. Sourced after `program` and `root` are set.

# Stops with a clear message when a build directory exists but this user cannot write it
# (a tree built by another user, say), rather than running what was built there before.
require_writable() {
  local directory="$1"
  local place="${directory#"$root"/}/"
  if [ ! -e "$directory" ] && [ ! -w "$(dirname "$directory")" ]; then
    echo "$program: cannot make $place as $(id -un): the tree belongs to another user; build a copy of your own" >&2
    exit 1
  fi
  if [ -e "$directory" ] && { [ ! -w "$directory" ] || { [ -e "$directory/CMakeCache.txt" ] && [ ! -w "$directory/CMakeCache.txt" ]; }; }; then
    echo "$program: cannot write $place as $(id -un); run as its owner, or remove it" >&2
    exit 1
  fi
}

# Runs one step with its output in a log; when the step fails (or its log cannot be written),
# shows the log and stops the script.
quiet_step() {
  local log
  if ! log="$(mktemp "${TMPDIR:-/tmp}/endsnip-ferrit-step.XXXXXX")"; then
    echo "$program: cannot make a log file for: $*" >&2
    exit 1
  fi
  if "$@" >"$log" 2>&1; then
    rm -f "$log"
    return 0
  fi
  cat "$log" >&2
  rm -f "$log"
  echo "$program: this step failed: $*" >&2
  exit 1
}

# Configures and builds one build directory quietly (CMAKE_BUILD_PARALLEL_LEVEL jobs, else one
# per core); the remaining arguments go to cmake.
build_in() {
  local directory="$1"
  shift
  require_writable "$directory"
  quiet_step cmake -S "$root" -B "$directory" "$@"
  quiet_step cmake --build "$directory" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}
