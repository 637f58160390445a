#!/usr/bin/env bash
# The install as the README gives it, its own lines run as written, by whoever runs this
# (scripts/test runs it as root and as nobody): root's form into a scratch DESTDIR, and the
# user's form with --prefix ~/.local, after which PATH, the README's MANPATH, bash-completion
# and the README's fpath for zsh find what it put there; then the uninstall target removes
# every file and every folder the install made (an install that failed part way too), and
# leaves a folder that was there before, with what others keep in it.
#   scripts/tests/install_test.sh BUILD
set -euo pipefail
build="$(cd "$1" && pwd)"
readme="$(cd "$(dirname "$0")/../.." && pwd)/README.md"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/endsnip-ferrit-install.XXXXXX")"
# The notes of the user's own install from this build are put back afterwards.
notes=(install_manifest.txt install_directories.txt)
for note in "${notes[@]}"; do
  if [ -e "$build/$note" ]; then cp -p "$build/$note" "$scratch/$note.saved"; fi
done
restore() {
  for note in "${notes[@]}"; do
    if [ -e "$scratch/$note.saved" ]; then cp -p "$scratch/$note.saved" "$build/$note"; else rm -f "$build/$note"; fi
  done
  rm -rf "$scratch"
}
trap restore EXIT

failures=0
fail() {
  echo "install test: $*" >&2
  failures=$((failures + 1))
}

# Runs one cmake command quietly; its output is shown when it fails.
quietly() {
  if ! "$@" >"$scratch/log" 2>&1; then
    cat "$scratch/log" >&2
    fail "failed: $*"
    return 1
  fi
}

# One line of the README's, as a user copies it: without its comment.
readme_line() {
  local line
  line="$(grep -m 1 -F -- "$1" "$readme" | sed 's/ *#.*$//')"
  [ -n "$line" ] || fail "the README has no line with: $1"
  printf '%s\n' "$line"
}
root_install="$(readme_line 'cmake --install build --strip')"
user_install="$(readme_line 'cmake --install build --prefix ~/.local --strip')"
uninstall="$(readme_line 'cmake --build build --target uninstall')"
manpath="$(grep -o 'export MANPATH="[^"]*"' "$readme" | head -n 1)"
zsh_path="$(grep -o 'fpath=([^)]*)' "$readme" | head -n 1)"
[ -n "$manpath" ] || fail "the README sets no MANPATH"
[ -n "$zsh_path" ] || fail "the README gives zsh no fpath"
# The README's commands run in a checkout whose build folder is `build`.
checkout="$scratch/checkout"
mkdir "$checkout"
ln -s "$build" "$checkout/build"

programs=(endsnip ferrit ferrit-call)
pages=(endsnip.1 ferrit.1 ferrit-call.1)

# What an install under `prefix` must hold.
check_installed() {
  local prefix="$1" zsh_folder="${2:-share/zsh/site-functions}" program page
  for program in "${programs[@]}"; do
    [ -x "$prefix/bin/$program" ] || fail "$program was not installed as a program in $prefix/bin"
    if readelf -S "$prefix/bin/$program" 2>/dev/null | grep -q '\.symtab'; then
      fail "$program keeps its symbol table after --strip"
    fi
  done
  for page in "${pages[@]}"; do
    [ -f "$prefix/share/man/man1/$page" ] || fail "the manual page $page was not installed"
  done
  for file in share/doc/endsnip-ferrit/LICENSE share/doc/endsnip-ferrit/changelog \
              share/bash-completion/completions/endsnip share/bash-completion/completions/ferrit-call \
              "$zsh_folder/_endsnip" "$zsh_folder/_ferrit-call"; do
    [ -f "$prefix/$file" ] || fail "$file was not installed"
  done
}

# ---- Into a DESTDIR, as a package build does ------------------------------------------------
destination="$scratch/destination"
if quietly env DESTDIR="$destination" bash -c "cd '$checkout' && $root_install"; then
  check_installed "$destination/usr/local"
fi
quietly env DESTDIR="$destination" bash -c "cd '$checkout' && $uninstall"
left="$(find "$scratch/destination" 2>/dev/null || true)"
[ -z "$left" ] || fail "the uninstall target left: $left"

# A folder that was there before stays, with the file another program keeps in it.
mkdir -p "$destination/usr/bin"
touch "$destination/usr/bin/another-program"
quietly env DESTDIR="$destination" cmake --install "$build" --prefix /usr --strip
# A second install over the first forgets none of the folders the first made.
quietly env DESTDIR="$destination" cmake --install "$build" --prefix /usr --strip
quietly env DESTDIR="$destination" cmake --build "$build" --target uninstall
left="$(cd "$destination" && find . | LC_ALL=C sort | tr '\n' ' ')"
[ "$left" = ". ./usr ./usr/bin ./usr/bin/another-program " ] ||
  fail "after an install beside another program, the uninstall target left: $left"
rm -rf "$destination"

# An install that fails part way (a file stands where a folder of it goes), after one into
# another prefix: the uninstall target removes what the failed one put in place, and leaves the
# file that was in its way.
quietly env DESTDIR="$scratch/elsewhere" cmake --install "$build" --prefix /opt/earlier
rm -rf "$scratch/elsewhere"
mkdir -p "$destination/usr/share"
touch "$destination/usr/share/zsh"
if env DESTDIR="$destination" cmake --install "$build" --prefix /usr >"$scratch/log" 2>&1; then
  fail "an install with a file where its folder goes succeeded"
fi
quietly env DESTDIR="$destination" cmake --build "$build" --target uninstall
left="$(cd "$destination" && find . | LC_ALL=C sort | tr '\n' ' ')"
[ "$left" = ". ./usr ./usr/share ./usr/share/zsh " ] ||
  fail "after an install that failed part way, the uninstall target left: $left"
rm -rf "$destination"

# ---- As the README's user: into ~/.local ------------------------------------------------------
home="$scratch/home"
mkdir "$home"
if quietly env HOME="$home" bash -c "cd '$checkout' && $user_install"; then
  check_installed "$home/.local"
  found="$(HOME="$home" PATH="$home/.local/bin:/usr/bin:/bin" bash -c 'command -v ferrit-call')"
  [ "$found" = "$home/.local/bin/ferrit-call" ] || fail "with ~/.local/bin on PATH, ferrit-call is '$found'"
  if command -v man >/dev/null; then
    # The README's MANPATH: the user's pages, and the system's after the empty entry.
    page="$(HOME="$home" bash -c "$manpath; man -w ferrit-call" 2>&1 || true)"
    [ "$page" = "$home/.local/share/man/man1/ferrit-call.1" ] || fail "man -w ferrit-call with the README's MANPATH: $page"
    system_page="$(HOME="$home" bash -c "$manpath; man -w ls" 2>&1 || true)"
    [ -e "$system_page" ] || fail "the README's MANPATH hides the system's pages: $system_page"
  fi
  loader=/usr/share/bash-completion/bash_completion
  if [ -f "$loader" ]; then
    completion="$(env -i HOME="$home" PATH=/usr/bin:/bin bash -c '. "$1"; _completion_loader ferrit-call; complete -p ferrit-call' \
                    load "$loader" 2>&1 || true)"
    [[ "$completion" == *"-F _ferrit_call ferrit-call"* ]] || fail "bash-completion does not find ferrit-call's: $completion"
  fi
  if command -v zsh >/dev/null; then
    # The README's fpath for zsh.
    completion="$(env -i HOME="$home" PATH=/usr/bin:/bin zsh -f -c \
                   "$zsh_path"'; autoload -Uz compinit; compinit -u -D; print -r -- $_comps[ferrit-call] $_comps[endsnip]' \
                   2>&1 || true)"
    [ "$completion" = "_ferrit-call _endsnip" ] || fail "zsh does not find the completions: $completion"
  fi
  quietly env HOME="$home" bash -c "cd '$checkout' && $uninstall"
fi
left="$(cd "$home" && find . -mindepth 1)"
[ -z "$left" ] || fail "the uninstall target left in the home folder: $left"

if [ "$failures" -ne 0 ]; then
  echo "install test: $failures checks failed" >&2
  exit 1
fi
echo "install test: installed, stripped and uninstalled, into a DESTDIR and into ~/.local"
