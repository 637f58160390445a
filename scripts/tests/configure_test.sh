#!/usr/bin/env bash
# Each of ferrit's displays is built in unless turned off: where xcb's development files are
# missing, the configure fails and names the Debian package that has them; -DFERRIT_X11=OFF
# builds a ferrit without X11 on purpose, and says so; turning both displays off is refused.
# The missing files are played by a pkg-config that finds no package at all.
#   scripts/tests/configure_test.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/endsnip-ferrit-configure.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/no-packages"

fail() {
  echo "configure test: $*" >&2
  exit 1
}

# configure NAME OPTION...: configures a build of the programs alone in $scratch/NAME without
# any package that pkg-config could find, its output in $scratch/NAME.log; its status.
configure() {
  local name="$1"
  shift
  PKG_CONFIG_LIBDIR="$scratch/no-packages" PKG_CONFIG_PATH="" \
    cmake -S "$root" -B "$scratch/$name" -DBUILD_TESTING=OFF "$@" >"$scratch/$name.log" 2>&1
}

if configure missing; then
  fail "the configure went on without xcb's development files"
fi
grep -q "libxcb1-dev" "$scratch/missing.log" || { cat "$scratch/missing.log" >&2; fail "the refusal names no package"; }
grep -q -- "-DFERRIT_X11=OFF" "$scratch/missing.log" || fail "the refusal does not say how to build without X11"

if configure both-off -DFERRIT_X11=OFF -DFERRIT_WAYLAND=OFF; then
  fail "a ferrit with no display at all was configured"
fi
grep -q "FERRIT_X11 and FERRIT_WAYLAND are both OFF" "$scratch/both-off.log" || fail "the refusal of no display says nothing"

configure without-x11 -DFERRIT_X11=OFF || { cat "$scratch/without-x11.log" >&2; fail "-DFERRIT_X11=OFF did not configure"; }
grep -q "without its X11 display (FERRIT_X11=OFF)" "$scratch/without-x11.log" || fail "the configure does not say X11 is left out"
if ! cmake --build "$scratch/without-x11" --target ferrit -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" >"$scratch/build.log" 2>&1; then
  cat "$scratch/build.log" >&2
  fail "ferrit without X11 did not build"
fi
# The X11 display names its transfer property; a ferrit without it holds no such name.
ferrit="$scratch/without-x11/bin/ferrit"
[ -x "$ferrit" ] || fail "no ferrit was built"
if grep -q "FERRIT_SELECTION_" "$ferrit"; then
  fail "the ferrit built with FERRIT_X11=OFF has its X11 display"
fi
echo "configure test: a missing xcb is named, -DFERRIT_X11=OFF builds without X11, no display is refused"
