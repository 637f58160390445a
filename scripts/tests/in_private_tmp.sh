#!/usr/bin/env bash
# Runs a command with a /tmp of its own and fails naming whatever the command left there. As
# root, in a mount namespace of its own where a fresh folder stands in for /tmp, holding only
# what a system's /tmp holds before anything runs (the socket folders of X and ICE); as anyone
# else, with TMPDIR naming that folder, which then sees only what honours TMPDIR.
#   scripts/tests/in_private_tmp.sh COMMAND...
# The status is the command's, or 1 when it left something.
set -uo pipefail
program=in_private_tmp

if [ $# -eq 0 ]; then
  echo "usage: scripts/tests/in_private_tmp.sh COMMAND..." >&2
  exit 2
fi

place="$(mktemp -d "${TMPDIR:-/tmp}/endsnip-ferrit-private-tmp.XXXXXX")" || exit 1
chmod 755 "$place"
private="$place/tmp"
mkdir -m 1777 "$private"
for standard in .X11-unix .ICE-unix .XIM-unix .font-unix; do
  if [ -d "/tmp/$standard" ]; then mkdir -m 1777 "$private/$standard"; fi
done
# A tree that lies in /tmp itself (a clone made with mktemp -d, say), and the folder the command
# starts in, stay where they are: each is bound onto a folder of the same name in the private
# /tmp, made here so that it is no leftover.
kept=()
for folder in "$(cd "$(dirname "$0")/../.." && pwd -P)" "$(pwd -P)"; do
  case "$folder" in
    /tmp/*)
      mkdir -p "$private/${folder#/tmp/}" || exit 1
      kept+=("$folder")
      ;;
  esac
done
listing() { (cd "$private" && find . -mindepth 1 | LC_ALL=C sort); }
before="$(listing)"

# A signal reaches the command too; once it has ended, what it left is named all the same.
signalled=""
for caught in INT TERM HUP; do
  # shellcheck disable=SC2064
  trap "signalled=$caught" "$caught"
done

status=0
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  unshare --mount --propagation private -- bash -c '
    private="$1" count="$2"
    shift 2
    for folder in "${@:1:$count}"; do mount --bind "$folder" "$private/${folder#/tmp/}" || exit 1; done
    shift "$count"
    mount --rbind "$private" /tmp && exec "$@"' bind "$private" "${#kept[@]}" "${kept[@]}" "$@" ||
    status=$?
else
  TMPDIR="$private" "$@" || status=$?
fi

# What is new, each folder named once, without what it holds.
left="$(comm -13 <(printf '%s\n' "$before") <(listing) | awk '
  { for (i = 1; i <= count; ++i) if (index($0, kept[i] "/") == 1) next; kept[++count] = $0; print substr($0, 3) }')"
if [ -n "$left" ]; then
  echo "$program: the command left this in /tmp:" >&2
  sed 's/^/  /' <<<"$left" >&2
  [ "$status" -ne 0 ] || status=1
fi
rm -rf "$place"
if [ -n "$signalled" ]; then
  trap - "$signalled"
  kill -s "$signalled" "$$"
fi
exit "$status"
