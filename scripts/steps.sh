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

# Steps that run side by side: start_step NAME COMMAND... starts one in the background with its
# output in a log of its own; finish_steps waits for all of them, says how each ended, shows the
# log of each that failed, and stops the script when any failed.
started_steps=()
start_step() {
  local name="$1"
  shift
  if [ -z "${steps_directory:-}" ]; then
    if ! steps_directory="$(mktemp -d "${TMPDIR:-/tmp}/endsnip-ferrit-steps.XXXXXX")"; then
      echo "$program: cannot make a place for the logs of the steps" >&2
      exit 1
    fi
  fi
  local index="${#started_steps[@]}"
  echo "$name ..."
  {
    local status=0
    ( "$@" ) >"$steps_directory/$index.log" 2>&1 </dev/null || status=$?
    echo "$SECONDS" >"$steps_directory/$index.end"
    exit "$status"
  } &
  started_steps+=("$!:$SECONDS:$name")
}

finish_steps() {
  local entry pid started name index=0 failed=0 summary count tests_passed=0 tests_failed=0 tests_counted=false
  for entry in "${started_steps[@]}"; do
    pid="${entry%%:*}"
    started="${entry#*:}"
    name="${started#*:}"
    started="${started%%:*}"
    local passed=true
    wait "$pid" || passed=false
    # CTest's closing line, so that the counts of every suite are seen with their step; of a
    # suite that ran again, the last.
    summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$steps_directory/$index.log" | tail -n 1 || true)"
    while read -r count; do
      [ -n "$count" ] || continue
      tests_counted=true
      count="${count#*tests passed, }"
      tests_failed=$((tests_failed + ${count%% *}))
      tests_passed=$((tests_passed + ${count##* } - ${count%% *}))
    done <<<"$summary"
    if $passed; then
      echo "$name: passed ($(($(cat "$steps_directory/$index.end") - started)) s)"
      [ -z "$summary" ] || printf '  %s\n' "$summary"
    else
      echo "---- $name: its output ----" >&2
      cat "$steps_directory/$index.log" >&2
      echo "$program: this step failed: $name" >&2
      failed=$((failed + 1))
    fi
    index=$((index + 1))
  done
  rm -rf "$steps_directory"
  steps_directory=""
  started_steps=()
  if $tests_counted; then
    echo "Tests: $tests_passed passed, $tests_failed failed"
  fi
  if [ "$failed" -ne 0 ]; then
    exit 1
  fi
}
