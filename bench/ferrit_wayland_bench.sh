#!/usr/bin/env bash
# ferrit on Wayland as a calling program sees it: the time from ferrit's spawn, with a memfd and
# a pipe as a caller hands them, to its exit with the memfd freed, against wl-paste -n writing
# the same text into a file on tmpfs that is removed inside the window; texts of 1 KB, 1 MB and
# 50 MB that a wl-copy owner holds, on a private headless sway and on a headless KWin. At each
# size also the least any static reader waits (bench/wayland_lean_reader.cpp: ferrit's steps as
# the caller sees them, with nothing checked), against wl-paste and against ferrit; at 50 MB
# also against the floor of any reader (bench/wayland_floor.cpp: the owner's 1 MiB pipe copied
# into a memfd 256 KiB at a time with read and pwrite). Then ferrit's peak resident set.
#   --quick          leave out 50 MB
#   --sway-only      leave out KWin
#   --against PATH   also pair the ferrit timed with another (an older build, say)
#   --ferrit PATH    time this ferrit in place of the built one
# Then ferrit-call and wl-paste -n each write into a file, as `> file` makes it (ferrit-call hands
# it to ferrit as the shared object): on tmpfs, or in
#   --files-in DIR       (a disk, say); and
#   --against-caller PATH  also pairs the built ferrit-call with another there, behind the same ferrit
. "$(dirname "$0")/common.sh"

sizes=(1000 1000000 50000000)
desktops=(sway kwin)
against=
against_caller=
files_in=
timed=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) sizes=(1000 1000000) ;;
    --sway-only) desktops=(sway) ;;
    --against) against="$(realpath "$2")"; shift ;;
    --against-caller) against_caller="$(realpath "$2")"; shift ;;
    --files-in) files_in="$(realpath "$2")"; shift ;;
    --ferrit) timed="$(realpath "$2")"; shift ;;
    *) echo "$0: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

# The floor's own reader, on libwayland, from the protocol description ferrit's tests use.
protocol="$root/ferrit/linux/wayland/wlr-data-control-unstable-v1.xml"
generated="$root/build-bench/wayland-floor"
mkdir -p "$generated"
wayland-scanner client-header "$protocol" "$generated/wlr-data-control-unstable-v1-client-protocol.h"
wayland-scanner private-code "$protocol" "$generated/wlr-data-control-unstable-v1-protocol.c"
cc -O2 -c -o "$generated/protocol.o" "$generated/wlr-data-control-unstable-v1-protocol.c"
c++ -O2 -std=c++20 -I "$generated" -o "$root/build-bench/wayland_floor" "$root/bench/wayland_floor.cpp" \
  "$generated/protocol.o" $(pkg-config --libs wayland-client)
floor="$root/build-bench/wayland_floor"
# The lean reader is linked as ferrit is, so that both start alike.
c++ -O2 -std=c++20 -static-pie -o "$root/build-bench/wayland_lean_reader" "$root/bench/wayland_lean_reader.cpp"
# The programs paired run from copies on the scratch tmpfs: how the linker or a copy wrote a
# program into the disk's cache changes how fast it starts by some per cent, so that the same
# program could otherwise beat itself.
mkdir "$scratch/programs"
ferrit="$scratch/programs/ferrit"
lean="$scratch/programs/wayland_lean_reader"
cat "${timed:-$bin/ferrit}" > "$ferrit"
cat "$root/build-bench/wayland_lean_reader" > "$lean"
chmod 755 "$ferrit" "$lean"
if [ -n "$against" ]; then
  cat "$against" > "$scratch/programs/against"
  chmod 755 "$scratch/programs/against"
fi

# The desktops refuse to run as root: as root they run as nobody, each in a runtime directory of
# its own that nobody owns, under a directory that nobody may enter.
nobody=65534
place="$(mktemp -d "${TMPDIR:-/tmp}/ferrit-wayland-bench.XXXXXX")"
cleanups+=("rm -rf '$place'")
chmod 755 "$place"
as_desktop_user=()
[ "$(id -u)" -eq 0 ] && as_desktop_user=(setpriv --reuid=$nobody --regid=$nobody --clear-groups)
unset DISPLAY WAYLAND_SOCKET

desktop_pid=
# start_desktop NAME: starts sway or KWin headless and exports what its clients need.
start_desktop() {
  local name="$1" runtime="$place/$1-runtime" home="$place/$1-home" command
  mkdir -m 700 "$runtime" "$home"
  [ "$(id -u)" -eq 0 ] && chown "$nobody:$nobody" "$runtime" "$home"
  case "$name" in
    sway)
      printf 'xwayland disable\noutput HEADLESS-1 resolution 640x480\n' > "$place/sway-config"
      chmod 644 "$place/sway-config"
      command=(sway -c "$place/sway-config")
      ;;
    kwin)
      # The packaged program carries a file capability that a container may refuse; a copy has
      # none. Drawing with QPainter costs a headless KWin far less than OpenGL.
      cp "$(command -v kwin_wayland)" "$place/kwin_wayland"
      command=(env KWIN_COMPOSE=Q "$place/kwin_wayland" --virtual --no-lockscreen --socket wayland-bench)
      ;;
  esac
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$runtime" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    setsid "${as_desktop_user[@]}" "${command[@]}" >/dev/null 2>&1 &
  desktop_pid=$!
  export XDG_RUNTIME_DIR="$runtime"
  for _ in $(seq 1500); do
    socket="$(find "$runtime" -maxdepth 1 -type s -name 'wayland-*' -printf '%f\n' | head -n 1)"
    if [ -n "$socket" ] && WAYLAND_DISPLAY="$socket" wayland-info >/dev/null 2>&1; then
      export WAYLAND_DISPLAY="$socket"
      return 0
    fi
    sleep 0.02
  done
  echo "$name did not serve clients" >&2
  return 1
}
stop_desktop() {
  [ -n "$desktop_pid" ] || return 0
  kill -TERM -- "-$desktop_pid" 2>/dev/null || true
  wait "$desktop_pid" 2>/dev/null || true
  desktop_pid=
}

owner_pid=
# wl-copy keeps its copy of the text in a folder of its own in /tmp and removes it only when it
# loses the clipboard: it is made to let go, and stopped with a signal only when it does not end.
stop_owner() {
  [ -n "$owner_pid" ] || return 0
  wl-copy --clear >/dev/null 2>&1 || true
  local state
  for _ in $(seq 500); do
    state="$(ps -o stat= -p "$owner_pid" 2>/dev/null || true)"
    case "$state" in '' | Z*) break ;; esac
    sleep 0.02
  done
  kill "$owner_pid" 2>/dev/null || true
  wait "$owner_pid" 2>/dev/null || true
  owner_pid=
}
start_owner() {  # PATH
  stop_owner
  wl-copy --foreground --type 'text/plain;charset=utf-8' < "$1" >/dev/null 2>&1 &
  owner_pid=$!
  for _ in $(seq 500); do
    wl-paste --list-types >/dev/null 2>&1 && return 0
    sleep 0.01
  done
  echo "wl-copy did not take the clipboard" >&2
  return 1
}
# First of all, while the compositor still serves.
cleanups=(stop_owner stop_desktop "${cleanups[@]}")

# ferrit started through a wrapper that records its peak resident set.
peak_file="$scratch/peak"
cat > "$scratch/ferrit-measured" <<WRAPPER
#!/bin/sh
exec /usr/bin/time -f %M -o "$peak_file" "$ferrit" "\$@"
WRAPPER
chmod +x "$scratch/ferrit-measured"

# wl-paste's output goes into this file on tmpfs, removed again inside each timed run; the
# caller's memfd is closed inside its run, which frees the text's pages.
pasted="$scratch/pasted"
# The caller's reservation: room for the largest text.
room=$((64 << 20))

report="$results/ferrit-wayland-$(date +%Y%m%d-%H%M%S).txt"
echo "ferrit on Wayland, spawn to exit with the memfd freed ($(nproc) cores), owner: wl-copy; medians of alternating pairs" | tee "$report"
for desktop in "${desktops[@]}"; do
  start_desktop "$desktop"
  echo "$desktop:" | tee -a "$report"
  for size in "${sizes[@]}"; do
    text="$scratch/text-$size"
    head -c "$size" /dev/urandom | base64 -w 76 > "$text.full"
    head -c "$size" "$text.full" > "$text"
    pairs=40
    [ "$size" -ge 50000000 ] && pairs=15
    start_owner "$text"
    paired "$pairs" "handoff:$room" "$pasted" -- "$ferrit" -- wl-paste --no-newline
    ferrit_ms=$a_ms
    paste_ms=$b_ms
    ratio_paste=$pair_ratio
    failures=$pair_failures
    wl-paste --no-newline > "$pasted" && cmp -s "$pasted" "$text" && pasted_same=yes || pasted_same=NO
    "$bin/ferrit-call" --ferrit "$scratch/ferrit-measured" --room=$room | cmp -s - "$text" && same=yes || same=NO
    peak_kib=$(tail -1 "$peak_file")
    {
      echo "  $size bytes: ferrit $ferrit_ms ms, wl-paste into tmpfs $paste_ms ms (medians of $pairs pairs, $failures failed)"
      echo "    ferrit / wl-paste $ratio_paste (goal: at most 0.65 at 1 KB, 0.95 at 1 MB and 50 MB)"
      echo "    ferrit peak ${peak_kib} KiB (bound ${peak_bound_kib} KiB); text intact: $same, wl-paste's: $pasted_same"
    } | tee -a "$report"
    paired "$pairs" "handoff:$room" "$pasted" -- "$lean" -- wl-paste --no-newline
    echo "    the lean static reader $a_ms ms: lean / wl-paste $pair_ratio, the least any reader's ratio ($pair_failures failed)" |
      tee -a "$report"
    paired "$pairs" "handoff:$room" "handoff:$room" -- "$ferrit" -- "$lean"
    echo "    ferrit / the lean static reader $pair_ratio ($a_ms ms to $b_ms ms; $pair_failures failed)" | tee -a "$report"
    # Both into a file, each removed again inside its timed run.
    # Not `place`, which is the desktops' own.
    files_place="${files_in:-$scratch}"
    called="$(mktemp "$files_place/called.XXXXXX")"
    rm -f "$called"
    paired "$pairs" "$called" "$called.peer" -- "$bin/ferrit-call" --ferrit "$ferrit" -- wl-paste --no-newline
    "$bin/ferrit-call" > "$called" && cmp -s "$called" "$text" && file_same=yes || file_same=NO
    rm -f "$called"
    {
      echo "    into a file in $files_place: ferrit-call > file $a_ms ms, wl-paste -n > file $b_ms ms ($pair_failures failed)"
      echo "    ferrit-call / wl-paste -n $pair_ratio (goal: at most 1.0 from 1 MB on); text intact: $file_same"
    } | tee -a "$report"
    if [ -n "$against_caller" ]; then
      paired "$pairs" "$called" "$called.other" -- "$bin/ferrit-call" --ferrit "$ferrit" -- \
        "$against_caller" --ferrit "$ferrit"
      echo "    into a file, against $against_caller: $a_ms ms to $b_ms ms, ratio $pair_ratio ($pair_failures failed)" |
        tee -a "$report"
    fi
    if [ "$size" -ge 50000000 ]; then
      paired "$pairs" "handoff:$room" - -- "$ferrit" -- "$floor"
      echo "    the floor (pipe to memfd, read 256 KiB + pwrite) $b_ms ms: ferrit / floor $pair_ratio (goal: at most 1.1; $pair_failures failed)" |
        tee -a "$report"
    fi
    if [ -n "$against" ]; then
      paired "$pairs" "handoff:$room" "handoff:$room" -- "$ferrit" -- "$scratch/programs/against"
      echo "    against $against: $a_ms ms to $b_ms ms, ratio $pair_ratio ($pair_failures failed)" | tee -a "$report"
    fi
  done
  stop_owner
  stop_desktop
done

# What loading shared libraries costs at start: ferrit refusing a missing argument, against
# endsnip (static) showing its usage; neither reaches anything.
time_commands 500 "" "ferrit=$bin/ferrit" "endsnip=$bin/endsnip"
ferrit_start_ms=$(mean_ms ferrit)
static_start_ms=$(mean_ms endsnip)
loaded="$(readelf -d "$bin/ferrit" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
{
  echo "start: ferrit with no argument $ferrit_start_ms ms, endsnip (static) with none $static_start_ms ms"
  echo "  ferrit loads: ${loaded:-nothing}"
} | tee -a "$report"
