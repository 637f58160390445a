#!/usr/bin/env bash
# scripts/test as a new user meets it: in a fresh clone of the committed tree, in a folder of
# mode 700 that only its user may enter, with a /tmp of its own (scripts/tests/in_private_tmp.sh)
# that must be as it was afterwards. Run as root, it does that as root and then as the
# unprivileged user nobody (65534); run as anyone else, as that user. Too long for the suite
# itself (it runs the whole suite, twice as root); run it by hand or from CI.
#   scripts/tests/fresh_clone_test.sh [ARGUMENT...]   (arguments go to scripts/test)
set -uo pipefail
program=scripts/tests/fresh_clone_test.sh
root="$(cd "$(dirname "$0")/../.." && pwd)"
unprivileged_user=65534

# Outside /tmp, which each run gets a private one of; nobody must reach its own folder.
parent=/var/tmp
[ -d "$parent" ] && [ -w "$parent" ] || parent="$root"
place="$(mktemp -d "$parent/endsnip-ferrit-fresh-clones.XXXXXX")" || exit 1
chmod 711 "$place"
trap 'rm -rf "$place"' EXIT

if ! git -C "$root" rev-parse --verify HEAD >/dev/null 2>&1; then
  echo "$program: $root is not a git checkout with a commit" >&2
  exit 1
fi

failures=0
# Clones the tree into a new folder of mode 700 for user `$1` and runs scripts/test there as
# that user, in a /tmp of its own; its log is kept beside the clone.
run_as() {
  local user="$1" name="$2"
  shift 2
  local folder="$place/$name"
  mkdir -m 700 "$folder"
  if ! git clone --quiet --no-hardlinks "$root" "$folder/endsnip-ferrit"; then
    echo "$program: cannot clone $root" >&2
    failures=$((failures + 1))
    return
  fi
  local command=("$folder/endsnip-ferrit/scripts/test" "$@")
  if [ "$user" != "$(id -u)" ]; then
    chown -R "$user:$user" "$folder"
    command=(setpriv --reuid="$user" --regid="$user" --clear-groups
             env -u XDG_RUNTIME_DIR -u DISPLAY -u WAYLAND_DISPLAY HOME="$folder" USER=nobody LOGNAME=nobody
             "${command[@]}")
  fi
  echo "scripts/test as $name, in a fresh clone in $folder ..."
  local started=$SECONDS status=0
  (cd "$folder/endsnip-ferrit" && bash "$root/scripts/tests/in_private_tmp.sh" "${command[@]}") \
    >"$place/$name.log" 2>&1 </dev/null || status=$?
  if [ "$status" -eq 0 ]; then
    echo "scripts/test as $name: passed ($((SECONDS - started)) s)"
    grep -E '^Tests: ' "$place/$name.log" | sed 's/^/  /'
  else
    echo "---- scripts/test as $name: its output ----" >&2
    cat "$place/$name.log" >&2
    echo "$program: scripts/test as $name failed (status $status)" >&2
    failures=$((failures + 1))
  fi
}

run_as "$(id -u)" "$(id -un)" "$@"
if [ "$(id -u)" -eq 0 ]; then
  if command -v setpriv >/dev/null; then
    run_as "$unprivileged_user" nobody "$@"
  else
    echo "$program: setpriv is not installed: scripts/test does not run as nobody" >&2
    failures=$((failures + 1))
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$program: $failures runs failed" >&2
  exit 1
fi
echo "scripts/test passed in every fresh clone, and left /tmp as it found it"
