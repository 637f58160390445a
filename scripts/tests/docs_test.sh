#!/usr/bin/env bash
# The documents as a reader meets them: every link of the README and of docs/ leads somewhere,
# the README leaves the internals to docs/ and the man pages and names no package list of its
# own, and man reads the pages without a warning.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
failures=0
shopt -s nullglob

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Relative links, [text](target) with an optional #anchor, lead to files of the checkout.
for document in "$root/README.md" "$root"/docs/*.md; do
  place="$(dirname "$document")"
  while IFS= read -r target; do
    target="${target%%#*}"
    [ -z "$target" ] && continue
    [ -e "$place/$target" ] || fail "${document#"$root"/} links to $target, which is not there"
  done < <(grep -o '\]([^)]*)' "$document" | sed 's/^](\(.*\))$/\1/' | grep -v '^[a-z]*://')
done

# Links within the README, [text](#anchor), lead to one of its headings.
anchors="$(sed -n 's/^#\{1,6\} //p' "$root/README.md" | tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 -]//g; s/ /-/g')"
while IFS= read -r anchor; do
  grep -qx -- "$anchor" <<<"$anchors" || fail "README.md links to #$anchor, which is no heading"
done < <(grep -o '](#[^)]*)' "$root/README.md" | sed 's/^](#\(.*\))$/\1/')

# The first screen says when to pick each tool over its peers, and that ferrit-call is what
# people run.
first_screen="$(head -n 40 "$root/README.md")"
for word in unix2dos "xclip -o" "xsel -o" wl-paste "Run \`ferrit-call\` instead" "prints nothing and exits"; do
  grep -q -- "$word" <<<"$first_screen" || fail "the README's first screen does not say: $word"
done
for document in "$root/README.md" "$root"/docs/*.md "$root/caller/ferrit-call.1" "$root/ferrit/ferrit.1"; do
  grep -qi "example caller" "$document" && fail "${document#"$root"/} calls ferrit-call an example caller"
done

# The internals live in docs/ and the man pages.
for word in F_OFD_SETLK CAP_LEASE F_SETLEASE reflink INCR data-control static-pie AVX2 SSE2; do
  grep -q -- "$word" "$root/README.md" && fail "README.md speaks of $word, which belongs in docs/"
done

# The one package list is scripts/packages.sh: the README names none of its packages.
(
  . "$root/scripts/packages.sh"
  for package in $(printf '%s\n' "${test_packages[@]}" "${windows_packages[@]}" | sort -u | grep -- '-'); do
    if grep -qw -- "$package" "$root/README.md"; then
      echo "FAILED: README.md names the package $package; point at scripts/packages.sh instead" >&2
      exit 1
    fi
  done
) || failures=$((failures + 1))

# The README's quick start names scripts that exist and run.
for script in $(grep -o 'scripts/[a-z.-]*[a-z]' "$root/README.md" | sort -u); do
  [ -x "$root/$script" ] || [ -f "$root/$script" ] || fail "README.md names $script, which is not there"
done

# ferrit-call(1) helps a user who gets no text: which display was read and why, what status 1
# after 3 seconds means, and how to see what the clipboard offers with the peers' tools.
troubleshooting="$(sed -n '/^\.SH TROUBLESHOOTING/,/^\.SH [^T]/p' "$root/caller/ferrit-call.1")"
for word in WAYLAND_DISPLAY DISPLAY data-control "3 seconds" 'wl\\-paste \\-\\-list\\-types' TARGETS; do
  grep -q -- "$word" <<<"$troubleshooting" || fail "ferrit-call(1) has no TROUBLESHOOTING that says: $word"
done

# man reads every page without a warning (the check man --warnings makes, at a fixed width).
if command -v man >/dev/null; then
  for page in "$root/endsnip/endsnip.1" "$root/ferrit/ferrit.1" "$root/caller/ferrit-call.1"; do
    warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)"
    [ -z "$warnings" ] || fail "man --warnings on ${page#"$root"/}:"$'\n'"$warnings"
  done
else
  echo "skipped: the man pages (man is not installed)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "all checks passed"
