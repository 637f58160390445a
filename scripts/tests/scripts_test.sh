#!/usr/bin/env bash
# The scripts' own behaviour, without a build: a failed step stops them, and each answers
# --help and refuses unknown arguments.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0

check() {
  local name="$1" wanted="$2" got="$3"
  if [ "$wanted" != "$got" ]; then
    echo "FAILED: $name: wanted '$wanted', got '$got'" >&2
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

# A build directory of another user: as root, try it as nobody; otherwise skip.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  mkdir -p "$scratch/tree/build" "$scratch/marks"
  chmod 755 "$scratch" "$scratch/tree" "$scratch/tree/build"
  chmod 777 "$scratch/marks"
  setpriv --reuid=65534 --regid=65534 --clear-groups bash -c \
    'set -euo pipefail; program=test; root="$1"; . "$2/scripts/steps.sh"; require_writable "$1/build"; touch "$3/went-on"' \
    as_nobody "$scratch/tree" "$root" "$scratch/marks" >"$scratch/marks/out" 2>&1
  check "another user's build directory: status" 1 "$?"
  check "another user's build directory: the script stops" no "$([ -e "$scratch/marks/went-on" ] && echo yes || echo no)"
  check "another user's build directory: the message" yes \
    "$(grep -q "cannot write build/ as nobody" "$scratch/marks/out" && echo yes)"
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

if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "all checks passed"
