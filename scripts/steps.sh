# Shared by the scripts: build steps that keep their output in a log and stop the script when
# they fail, steps that run side by side, and the clean-up that runs however the script ends.
# Sourced after `program` and `root` are set.

# ---- The end of the script ----------------------------------------------------------------
# Commands registered with at_exit run when the script ends, the last registered first; a
# SIGINT, SIGTERM or SIGHUP first ends every step still running (with all its children), then
# runs them, then ends the script by that signal.
exit_commands=()
at_exit() {
  exit_commands=("$*" "${exit_commands[@]}")
}

run_exit_commands() {
  local command
  for command in "${exit_commands[@]}"; do
    eval "$command" || true
  done
  exit_commands=()
}

end_by_signal() {
  local signal="$1"
  trap '' INT TERM HUP
  echo "$program: stopped by SIG$signal" >&2
  stop_steps
  run_exit_commands
  trap - EXIT "$signal"
  kill -s "$signal" "$$"
}

# An EXIT trap that the script set before it sourced this file runs last.
if [ -n "$(trap -p EXIT)" ]; then
  eval "earlier_exit_trap=($(trap -p EXIT | sed 's/^trap -- //'))"
  at_exit "${earlier_exit_trap[0]}"
fi
trap run_exit_commands EXIT
for caught in INT TERM HUP; do
  # shellcheck disable=SC2064
  trap "end_by_signal $caught" "$caught"
done

# ---- One step at a time -----------------------------------------------------------------------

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
# shows the log and stops the script. The log is removed as soon as it is open, so that nothing
# of it stays behind however the script ends.
quiet_step() {
  local log log_descriptor
  if ! log="$(mktemp "${TMPDIR:-/tmp}/endsnip-ferrit-step.XXXXXX")" || ! exec {log_descriptor}<>"$log"; then
    echo "$program: cannot make a log file for: $*" >&2
    exit 1
  fi
  rm -f "$log"
  if "$@" >&"$log_descriptor" 2>&1; then
    exec {log_descriptor}>&-
    return 0
  fi
  cat "/dev/fd/$log_descriptor" >&2
  exec {log_descriptor}>&-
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

# Where a ctest run keeps its own record of each test's outcome (JUnit XML, for ctest's
# --output-junit): among the results of the step it runs in, from which finish_steps counts
# them, or nowhere (an empty name) outside a step. Never /dev/null: ctest writes the record
# beside its name and renames it over it, which as root replaces the device with a file.
ctest_record() {
  if [ -n "${STEP_RESULTS:-}" ] && [ -d "$STEP_RESULTS" ] && [ -w "$STEP_RESULTS" ]; then
    echo "$STEP_RESULTS/$(date +%s%N)-$BASHPID.xml"
  fi
}

# The tests that failed in the last ctest run of the build in `$1`, one name a line.
failed_tests_of() {
  sed -n 's/^[0-9]*://p' "$1/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true
}

# Runs the suite of the build in `$2`, within `$1` seconds (ctest's own arguments follow), and
# once more only the tests that failed, for a suite that the machine's load can upset (a
# program's start under wine, say): a test that fails twice fails the suite, and each one
# that passed the second time is named. A suite that failed with no test failed (ctest's
# listing of the tests stalled) runs once more, whole.
second_try_suite() {
  local bound="$1" directory="$2" first twice="" test passed=true
  shift 2
  local place="${directory#"$root"/}/" record
  record="$(ctest_record)"
  if timeout --foreground "$bound" ctest --test-dir "$directory" ${record:+--output-junit "$record"} "$@"; then
    return 0
  fi
  first="$(failed_tests_of "$directory")"
  if [ -z "$first" ]; then
    echo "$program: the suite in $place failed before any test did; it runs once more, whole" >&2
    record="$(ctest_record)"
    timeout --foreground "$bound" ctest --test-dir "$directory" ${record:+--output-junit "$record"} "$@"
    return
  fi
  echo "$program: these tests in $place failed, and run once more:" >&2
  sed 's/^/  /' <<<"$first" >&2
  record="$(ctest_record)"
  if ! timeout --foreground "$bound" ctest --test-dir "$directory" ${record:+--output-junit "$record"} "$@" \
         --rerun-failed; then
    passed=false
    twice="$(failed_tests_of "$directory")"
  fi
  while IFS= read -r test; do
    grep -qxF -- "$test" <<<"$twice" || echo "$program: passed on the second try: $test"
  done <<<"$first"
  if ! $passed; then
    echo "$program: these tests in $place failed twice:" >&2
    sed 's/^/  /' <<<"${twice:-(none named: ctest itself failed)}" >&2
  fi
  $passed
}

# The outcome of every test in the records named, the later record deciding for a test that
# ran again: a line "PASSED FAILED SKIPPED", then the name of each test that failed first and
# passed later.
count_results() {
  awk '
    match($0, /<testcase name="[^"]*"/) {
      name = substr($0, RSTART + 16, RLENGTH - 17)
      status = $0
      sub(/.*status="/, "", status)
      sub(/".*/, "", status)
      if (!(name in outcome)) order[++count] = name
      if (outcome[name] == "fail" && status == "run") retried[name] = 1
      outcome[name] = status
    }
    END {
      passed = failed = skipped = 0
      for (i = 1; i <= count; ++i) {
        status = outcome[order[i]]
        if (status == "run") ++passed
        else if (status == "fail") ++failed
        else ++skipped
      }
      print passed, failed, skipped
      for (i = 1; i <= count; ++i) if (order[i] in retried && outcome[order[i]] == "run") print order[i]
    }' "$@" /dev/null
}

# ---- Steps side by side -----------------------------------------------------------------------
# start_step NAME COMMAND... starts one in the background, in a process group of its own, with
# its output in a log of its own; finish_steps waits for all of them, says how each ended and
# how many of its tests passed, shows the log of each that failed, and stops the script when
# any failed. A signal that ends the script ends each step's whole group first.
started_steps=()
steps_directory=""
# How long a step may take to clean up after the signal that stops it (a wine prefix, say),
# before its group is killed.
step_grace_seconds=60

start_step() {
  local name="$1"
  shift
  if [ -z "$steps_directory" ]; then
    if ! steps_directory="$(mktemp -d "${TMPDIR:-/tmp}/endsnip-ferrit-steps.XXXXXX")"; then
      echo "$program: cannot make a place for the logs of the steps" >&2
      exit 1
    fi
    at_exit 'rm -rf "$steps_directory"'
  fi
  local index="${#started_steps[@]}"
  mkdir "$steps_directory/$index.results"
  echo "$name ..."
  # With job control on, each step gets a process group of its own; inside it, off again, so
  # that all the step starts stays in that group.
  set -m
  {
    set +m
    local status=0
    ( export STEP_RESULTS="$steps_directory/$index.results"; "$@" ) >"$steps_directory/$index.log" 2>&1 </dev/null ||
      status=$?
    echo "$SECONDS" >"$steps_directory/$index.end"
    exit "$status"
  } &
  started_steps+=("$!:$SECONDS:$name")
  set +m
}

# True while a process of group `$1` runs (one that has ended and waits for its parent aside).
group_runs() {
  local stat line rest state parent group
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    rest="${line##*) }"
    read -r state parent group _ <<<"$rest"
    [ "$group" = "$1" ] && [ "$state" != Z ] && return 0
  done
  return 1
}

# Ends every step still running: each group gets SIGTERM, and SIGKILL if it still runs after
# the grace period.
stop_steps() {
  local entry pid waited=0
  for entry in "${started_steps[@]}"; do
    kill -s TERM -- "-${entry%%:*}" 2>/dev/null || true
  done
  for entry in "${started_steps[@]}"; do
    pid="${entry%%:*}"
    wait "$pid" 2>/dev/null || true
    while group_runs "$pid" && [ "$waited" -lt $((step_grace_seconds * 10)) ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    kill -s KILL -- "-$pid" 2>/dev/null || true
  done
  started_steps=()
}

finish_steps() {
  local entry pid started name index=0 failed=0 counts passed_tests failed_tests skipped_tests
  local total_passed=0 total_failed=0 total_skipped=0 tests_counted=false
  for entry in "${started_steps[@]}"; do
    pid="${entry%%:*}"
    started="${entry#*:}"
    name="${started#*:}"
    started="${started%%:*}"
    local passed=true
    wait "$pid" || passed=false
    local records=("$steps_directory/$index.results"/*.xml)
    counts=""
    if [ -e "${records[0]}" ]; then
      tests_counted=true
      counts="$(count_results "${records[@]}")"
      read -r passed_tests failed_tests skipped_tests <<<"${counts%%$'\n'*}"
      total_passed=$((total_passed + passed_tests))
      total_failed=$((total_failed + failed_tests))
      total_skipped=$((total_skipped + skipped_tests))
    fi
    if $passed; then
      echo "$name: passed ($(($(cat "$steps_directory/$index.end") - started)) s)"
    else
      echo "---- $name: its output ----" >&2
      cat "$steps_directory/$index.log" >&2
      echo "$program: this step failed: $name" >&2
      failed=$((failed + 1))
    fi
    if [ -n "$counts" ]; then
      echo "  tests: $passed_tests passed, $failed_tests failed, $skipped_tests skipped"
      local retried
      while IFS= read -r retried; do
        [ -n "$retried" ] && echo "  passed on the second try: $retried"
      done < <(tail -n +2 <<<"$counts")
    fi
    index=$((index + 1))
  done
  rm -rf "$steps_directory"
  steps_directory=""
  started_steps=()
  if $tests_counted; then
    echo "Tests: $total_passed passed, $total_failed failed, $total_skipped skipped"
  fi
  if [ "$failed" -ne 0 ]; then
    exit 1
  fi
}
