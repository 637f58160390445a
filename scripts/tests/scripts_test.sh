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
