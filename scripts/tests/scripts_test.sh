#!/usr/bin/env bash
# The scripts' own behaviour, without a build: a failed step stops them, each answers --help
# and refuses unknown arguments, and the packages they install exist.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0

# Compares one result; on a mismatch it also shows the output the check read it from, if named.
check() {
  local name="$1" wanted="$2" got="$3" captured="${4:-}"
  if [ "$wanted" != "$got" ]; then
    echo "FAILED: $name: wanted '$wanted', got '$got'" >&2
    if [ -n "$captured" ]; then
      echo "  what it captured ($captured):" >&2
      sed 's/^/  | /' "$captured" >&2
    fi
    failures=$((failures + 1))
  fi
}

# Runs a few lines of shell with the scripts' steps loaded, as the scripts do.
with_steps() {
  bash -c 'set -euo pipefail; program=test; root="$1"; . "$root/scripts/steps.sh"; shift; eval "$1"' \
    with_steps "$root" "$@"
}

with_steps 'quiet_step true; touch "'"$scratch"'/after-success"' >"$scratch/out" 2>&1
check "a step that succeeds: status" 0 "$?"
check "a step that succeeds: output" "" "$(cat "$scratch/out")"
check "a step that succeeds: the script goes on" yes "$([ -e "$scratch/after-success" ] && echo yes)"

with_steps 'quiet_step sh -c "echo boom; exit 3"; touch "'"$scratch"'/after-failure"' >"$scratch/out" 2>&1
check "a step that fails: status" 1 "$?"
check "a step that fails: its output is shown" yes "$(grep -q boom "$scratch/out" && echo yes)"
check "a step that fails: the script stops" no "$([ -e "$scratch/after-failure" ] && echo yes || echo no)"

TMPDIR="$scratch/missing" with_steps 'quiet_step touch "'"$scratch"'/step-ran"; touch "'"$scratch"'/after-no-log"' \
  >"$scratch/out" 2>&1
check "no place for the log: status" 1 "$?"
check "no place for the log: the step does not run" no "$([ -e "$scratch/step-ran" ] && echo yes || echo no)"
check "no place for the log: the script stops" no "$([ -e "$scratch/after-no-log" ] && echo yes || echo no)"

# Steps side by side: each runs to its end, the failure of one fails the script after all have
# ended, and the failed one's output is shown.
with_steps 'start_step one sh -c "echo first-output"; start_step two sh -c "sleep 0.2; touch \"'"$scratch"'/two-ended\""
  finish_steps; touch "'"$scratch"'/after-steps"' >"$scratch/out" 2>&1
check "steps that succeed: status" 0 "$?" "$scratch/out"
check "steps that succeed: each is named as passed" 2 "$(grep -c ': passed (' "$scratch/out")" "$scratch/out"
check "steps that succeed: their output is not shown" no "$(grep -q first-output "$scratch/out" && echo yes || echo no)" "$scratch/out"
check "steps that succeed: the script goes on" yes "$([ -e "$scratch/after-steps" ] && echo yes)"

with_steps 'start_step failing sh -c "echo boom; exit 3"; start_step slow sh -c "sleep 0.5; touch \"'"$scratch"'/slow-ended\""
  start_step stopping quiet_step sh -c "echo inner; exit 4"; finish_steps; touch "'"$scratch"'/after-failed-steps"' \
  >"$scratch/out" 2>&1
check "a step that fails beside others: status" 1 "$?" "$scratch/out"
check "a step that fails beside others: its output is shown" yes "$(grep -q boom "$scratch/out" && echo yes)" "$scratch/out"
check "a step that fails beside others: a step that stops is shown" yes "$(grep -q inner "$scratch/out" && echo yes)" "$scratch/out"
check "a step that fails beside others: each failed one is named" 2 "$(grep -c 'this step failed: \(failing\|stopping\)$' "$scratch/out")" "$scratch/out"
check "a step that fails beside others: the others run to their end" yes "$([ -e "$scratch/slow-ended" ] && echo yes)"
check "a step that fails beside others: the script stops" no \
  "$([ -e "$scratch/after-failed-steps" ] && echo yes || echo no)" "$scratch/out"

# A step's log goes as soon as it is open: nothing of it is left in TMPDIR, also when the
# script is killed in the middle of the step.
mkdir -p "$scratch/logs"
TMPDIR="$scratch/logs" with_steps 'quiet_step sh -c "echo \$\$ >\"'"$scratch"'/quiet-pid\"; exec sleep 30"' \
  >"$scratch/out" 2>&1 &
quiet_pid=$!
for _ in $(seq 200); do
  [ -s "$scratch/quiet-pid" ] && break
  sleep 0.05
done
kill -KILL "$quiet_pid" "$(cat "$scratch/quiet-pid")" 2>/dev/null
wait "$quiet_pid" 2>/dev/null
check "a step's log after a kill: nothing left" "" "$(ls -A "$scratch/logs")"

# The suites count from ctest's own record of each test; a suite that the machine's load can
# upset runs the tests that failed once more, alone. A project of three tests stands in: one
# that passes, one that fails the first time only, one skipped, and in some rows one that
# always fails; each test notes in its own file each time it runs.
make_project() {  # DIRECTORY WITH_BROKEN
  rm -rf "$1"
  mkdir -p "$1/runs"
  {
    echo "add_test(steady /bin/sh -c \"echo >> '$1/runs/steady'\")"
    echo "add_test(flaky /bin/sh -c \"echo >> '$1/runs/flaky'; [ -e '$1/flaky-ran' ] || { touch '$1/flaky-ran'; exit 1; }\")"
    echo "add_test(skipping /bin/sh -c \"echo >> '$1/runs/skipping'; exit 77\")"
    echo "set_tests_properties(skipping PROPERTIES SKIP_RETURN_CODE 77)"
    if [ "$2" = yes ]; then echo "add_test(broken /bin/sh -c \"echo >> '$1/runs/broken'; exit 1\")"; fi
  } >"$1/CTestTestfile.cmake"
}
runs_of() { [ -e "$1/runs/$2" ] && wc -l <"$1/runs/$2" || echo 0; }

while IFS='|' read -r name broken status steady_runs flaky_runs broken_runs counts; do
  project="$scratch/project"
  make_project "$project" "$broken"
  with_steps 'suite() { second_try_suite 60 "'"$project"'" --no-tests=error; }
    start_step suite suite; finish_steps' >"$scratch/out" 2>&1
  check "$name: status" "$status" "$?" "$scratch/out"
  check "$name: runs of the test that passes" "$steady_runs" "$(runs_of "$project" steady)" "$scratch/out"
  check "$name: runs of the test that fails once" "$flaky_runs" "$(runs_of "$project" flaky)" "$scratch/out"
  check "$name: runs of the test that always fails" "$broken_runs" "$(runs_of "$project" broken)" "$scratch/out"
  check "$name: the counts" yes "$(grep -qxF "  tests: $counts" "$scratch/out" && echo yes)" "$scratch/out"
  check "$name: the test that passed the second time is named" yes \
    "$(grep -q "passed on the second try: flaky" "$scratch/out" && echo yes)" "$scratch/out"
  if [ "$broken" = yes ]; then
    check "$name: the test that failed twice is named" yes \
      "$(grep -A1 "failed twice:" "$scratch/out" | grep -qx "  broken" && echo yes)" "$scratch/out"
  fi
done <<'ROWS'
a test that fails once|no|0|1|2|0|2 passed, 0 failed, 1 skipped
a test that fails twice|yes|1|1|2|2|2 passed, 1 failed, 1 skipped
ROWS
rm -rf "$scratch/project"

# Outside a step a suite keeps no record of its own: ctest writes a record beside the name it
# is given and renames it over that name, which would turn a /dev/null given as root into a
# file. A ctest in front of the real one notes what it is given.
make_project "$scratch/project" no
mkdir "$scratch/bin"
printf '#!/bin/sh\necho "$*" >>"%s/ctest-arguments"\nexec %s "$@"\n' "$scratch" "$(command -v ctest)" >"$scratch/bin/ctest"
chmod +x "$scratch/bin/ctest"
PATH="$scratch/bin:$PATH" STEP_RESULTS="" with_steps 'second_try_suite 60 "'"$scratch/project"'" --no-tests=error' >"$scratch/out" 2>&1
check "a suite outside a step: status" 0 "$?" "$scratch/out"
check "a suite outside a step: ctest ran" yes "$([ -s "$scratch/ctest-arguments" ] && echo yes)" "$scratch/out"
check "a suite outside a step: ctest is given no record to write" no \
  "$(grep -q -- --output-junit "$scratch/ctest-arguments" && echo yes || echo no)" "$scratch/ctest-arguments"
rm -rf "$scratch/project" "$scratch/bin" "$scratch/ctest-arguments"

# A signal ends every step with all it started, then runs the clean-up, then ends the script by
# the same signal. The script runs in a session of its own, as at a terminal: SIGTERM goes to it
# alone (kill PID), SIGINT and SIGHUP to its whole process group (Ctrl-C, a terminal that
# closes), which its steps are not in; each step's children must end all the same.
declare -A signal_numbers=([HUP]=1 [INT]=2 [TERM]=15)
while read -r signal target; do
  rm -f "$scratch/cleaned" "$scratch/step-children"
  setsid env --default-signal=INT bash -c 'set -euo pipefail; program=test; root="$1"; . "$root/scripts/steps.sh"
    at_exit "touch \"$2/cleaned\""
    start_step sleeper sh -c "sleep 300 & echo \$! >>\"$2/step-children\"; sleep 300"
    start_step nested bash -c "sleep 301 & echo \$! >>\"$2/step-children\"; wait"
    finish_steps' signalled "$root" "$scratch" >"$scratch/out" 2>&1 &
  script_pid=$!
  for _ in $(seq 200); do
    [ "$(cat "$scratch/step-children" 2>/dev/null | wc -l)" -eq 2 ] && break
    sleep 0.05
  done
  if [ "$target" = group ]; then kill -s "$signal" -- "-$script_pid"; else kill -s "$signal" "$script_pid"; fi
  wait "$script_pid" 2>/dev/null
  status=$?
  name="SIG$signal to the script's $target"
  check "$name: it ends by the signal" $((128 + signal_numbers[$signal])) "$status" "$scratch/out"
  check "$name: its clean-up ran" yes "$([ -e "$scratch/cleaned" ] && echo yes)" "$scratch/out"
  left=""
  while read -r child; do
    # One that has ended but waits for a parent that has gone is not left running.
    [ -r "/proc/$child/stat" ] && [ "$(sed 's/.*) //' "/proc/$child/stat" | cut -d' ' -f1)" != Z ] && left+="$child "
  done <"$scratch/step-children"
  check "$name: every child of its steps has ended" "" "$left" "$scratch/out"
  for child in $left; do kill -KILL "$child" 2>/dev/null; done
done <<'ROWS'
TERM process
INT group
HUP group
ROWS

# A build directory of another user: as root, try it as nobody; otherwise skip. The steps are
# copied beside the tree, since nobody may not be able to enter the checkout (a clone inside a
# private folder, say).
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  as_nobody() {
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
  }
  mkdir -p "$scratch/tree/build" "$scratch/tree/scripts" "$scratch/marks"
  cp "$root/scripts/steps.sh" "$scratch/tree/scripts/steps.sh"
  chmod 755 "$scratch" "$scratch/tree" "$scratch/tree/build" "$scratch/tree/scripts"
  chmod 644 "$scratch/tree/scripts/steps.sh"
  chmod 777 "$scratch/marks"
  if ! as_nobody test -r "$scratch/tree/scripts/steps.sh"; then
    echo "skipped: another user's build directory (nobody cannot reach $scratch, which lies in a private folder)"
  else
    as_nobody bash -c \
      'set -euo pipefail; program=test; root="$1"; . "$1/scripts/steps.sh"; require_writable "$1/build"; touch "$2/went-on"' \
      as_nobody "$scratch/tree" "$scratch/marks" >"$scratch/marks/out" 2>&1
    check "another user's build directory: status" 1 "$?" "$scratch/marks/out"
    check "another user's build directory: the script stops" no \
      "$([ -e "$scratch/marks/went-on" ] && echo yes || echo no)" "$scratch/marks/out"
    check "another user's build directory: the message" yes \
      "$(grep -q "cannot write build/ as nobody" "$scratch/marks/out" && echo yes)" "$scratch/marks/out"
  fi
else
  echo "skipped: another user's build directory (needs root and setpriv)"
fi

for script in test test-windows package quickstart fuzz; do
  "$root/scripts/$script" --help >"$scratch/out" 2>"$scratch/error"
  check "$script --help: status" 0 "$?"
  check "$script --help: usage on standard output" yes "$(grep -q "^usage: scripts/$script" "$scratch/out" && echo yes)"
  check "$script --help: nothing on standard error" "" "$(cat "$scratch/error")"
done
for script in test test-windows package fuzz; do
  "$root/scripts/$script" --no-such-option >"$scratch/out" 2>"$scratch/error"
  check "$script with an unknown argument: status" 2 "$?"
  check "$script with an unknown argument: says so" yes "$(grep -q "unknown argument: --no-such-option" "$scratch/error" && echo yes)"
done
"$root/scripts/quickstart" a b c >"$scratch/out" 2>"$scratch/error"
check "quickstart with three arguments: status" 2 "$?"

# A file that is not there is found before any set-up or build: a cmake first on PATH marks
# whether the build was started.
mkdir -p "$scratch/fake-bin"
printf '#!/bin/sh\ntouch "%s/cmake-ran"\nexit 1\n' "$scratch" >"$scratch/fake-bin/cmake"
chmod 755 "$scratch/fake-bin/cmake"
PATH="$scratch/fake-bin:$PATH" "$root/scripts/quickstart" "$scratch/no-such-file" -p >"$scratch/out" 2>"$scratch/error"
check "quickstart with a missing file: status" 1 "$?" "$scratch/error"
check "quickstart with a missing file: says so" yes \
  "$(grep -q "there is no file $scratch/no-such-file" "$scratch/error" && echo yes)" "$scratch/error"
check "quickstart with a missing file: nothing was built" no \
  "$([ -e "$scratch/cmake-ran" ] && echo yes || echo no)" "$scratch/out"

# The help of the test command says what it installs and about how long it takes.
"$root/scripts/test" --help >"$scratch/out" 2>&1
for word in mingw-w64 wine "file-system tools" lintian minutes; do
  check "test --help names $word" yes "$(grep -q -- "$word" "$scratch/out" && echo yes)" "$scratch/out"
done

# Every package the scripts install exists in this Debian release (where apt knows the archive).
(
  . "$root/scripts/packages.sh"
  if ! command -v apt-cache >/dev/null || [ -z "$(ls /var/lib/apt/lists/ 2>/dev/null | grep _Packages)" ]; then
    echo "skipped: the package lists (apt knows no archive here)"
    exit 0
  fi
  packages=($(printf '%s\n' "${test_packages[@]}" "${bench_packages[@]}" "${windows_packages[@]}" | sort -u))
  # One look for all of them: the names that come back are the ones the release has.
  known="$(apt-cache show --no-all-versions "${packages[@]}" 2>/dev/null | sed -n 's/^Package: //p' | sort -u)"
  unknown="$(comm -23 <(printf '%s\n' "${packages[@]}") <(printf '%s\n' "$known") | tr '\n' ' ')"
  [ -z "$unknown" ] || { echo "FAILED: packages that this release does not have: $unknown" >&2; exit 1; }
) || failures=$((failures + 1))

if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "all checks passed"
