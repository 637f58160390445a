#!/usr/bin/env bash
# `cmake --install BUILD --strip` into a scratch DESTDIR puts the three programs, stripped, and
# their manual pages in place; the uninstall target then removes every file it put there.
#   scripts/tests/install_test.sh BUILD
set -euo pipefail
build="$1"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/endsnip-ferrit-install.XXXXXX")"
manifest="$build/install_manifest.txt"
# A manifest of the user's own install from this build is put back afterwards.
[ -e "$manifest" ] && cp -p "$manifest" "$scratch/manifest.saved"
restore() {
  if [ -e "$scratch/manifest.saved" ]; then cp -p "$scratch/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$scratch"
}
trap restore EXIT

fail() {
  echo "install test: $*" >&2
  exit 1
}

root="$scratch/root"
if ! DESTDIR="$root" cmake --install "$build" --prefix /usr --strip >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log" >&2
  fail "cmake --install --strip failed"
fi
for program in endsnip ferrit ferrit-call; do
  path="$root/usr/bin/$program"
  [ -x "$path" ] || fail "$program was not installed as a program"
  if readelf -S "$path" | grep -q '\.symtab'; then
    fail "$program keeps its symbol table after --strip"
  fi
done
for page in endsnip.1 ferrit.1 ferrit-call.1; do
  [ -f "$root/usr/share/man/man1/$page" ] || fail "the manual page $page was not installed"
done

if ! DESTDIR="$root" cmake --build "$build" --target uninstall >"$scratch/uninstall.log" 2>&1; then
  cat "$scratch/uninstall.log" >&2
  fail "the uninstall target failed"
fi
left="$(find "$root" ! -type d)"
[ -z "$left" ] || fail "the uninstall target left: $left"
echo "install test: installed, stripped and uninstalled"
