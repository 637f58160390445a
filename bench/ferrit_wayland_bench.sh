#!/usr/bin/env bash
# The example caller through ferrit against wl-paste on a private headless sway, reading texts
# of 1 KB, 1 MB and 50 MB that a wl-copy owner holds; wl-paste writes into a file on tmpfs, the
# same end state as ferrit's (the text in shared-memory pages). Then what ferrit's linking
# costs at start. --quick leaves out 50 MB;
# --against PATH also pairs the built ferrit with another (an older build, say) behind the same
# ferrit-call. Then both write into a file, as `> file` makes it, which ferrit-call hands to
# ferrit as the shared object: on tmpfs, or in --files-in DIR (a disk, say); --against-caller
# PATH also pairs the built ferrit-call with another there, behind the same ferrit.
. "$(dirname "$0")/common.sh"

sizes=(1000 1000000 50000000)
against=
against_caller=
files_in=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) sizes=(1000 1000000) ;;
    --against) against="$(realpath "$2")"; shift ;;
    --against-caller) against_caller="$(realpath "$2")"; shift ;;
    --files-in) files_in="$(realpath "$2")"; shift ;;
    *) echo "$0: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

# sway refuses to run as root: as root it runs as nobody, in a runtime directory of its own
# that nobody owns, under a directory that nobody may enter.
nobody=65534
place="$(mktemp -d "${TMPDIR:-/tmp}/ferrit-wayland-bench.XXXXXX")"
cleanups+=("rm -rf '$place'")
chmod 755 "$place"
runtime="$place/runtime"
mkdir -m 700 "$runtime"
printf 'xwayland disable\noutput HEADLESS-1 resolution 640x480\n' > "$place/config"
chmod 644 "$place/config"
sway_command=(sway -c "$place/config")
if [ "$(id -u)" -eq 0 ]; then
  chown "$nobody:$nobody" "$runtime"
  sway_command=(setpriv --reuid=$nobody --regid=$nobody --clear-groups "${sway_command[@]}")
fi
env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/nonexistent XDG_RUNTIME_DIR="$runtime" \
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  "${sway_command[@]}" >/dev/null 2>&1 &
sway_pid=$!
cleanups+=("kill $sway_pid 2>/dev/null || true")
export XDG_RUNTIME_DIR="$runtime"
unset DISPLAY WAYLAND_SOCKET
served=false
for _ in $(seq 1000); do
  socket="$(find "$runtime" -maxdepth 1 -type s -name 'wayland-*' -printf '%f\n' | head -n 1)"
  if [ -n "$socket" ] && WAYLAND_DISPLAY="$socket" wayland-info >/dev/null 2>&1; then
    served=true
    break
  fi
  sleep 0.02
done
$served || { echo "sway did not serve clients" >&2; exit 1; }
export WAYLAND_DISPLAY="$socket"

owner_pid=
start_owner() {  # PATH
  [ -n "$owner_pid" ] && { kill "$owner_pid" 2>/dev/null || true; wait "$owner_pid" 2>/dev/null || true; }
  # Its copy of the text goes into the scratch space, which goes with the bench: an owner
  # stopped by a signal leaves it behind.
  TMPDIR="$scratch" wl-copy --foreground --type 'text/plain;charset=utf-8' < "$1" >/dev/null 2>&1 &
  owner_pid=$!
  for _ in $(seq 500); do
    wl-paste --list-types >/dev/null 2>&1 && return 0
    sleep 0.01
  done
  echo "wl-copy did not take the clipboard" >&2
  return 1
}
cleanups+=('[ -n "$owner_pid" ] && kill "$owner_pid" 2>/dev/null || true')

# ferrit started through a wrapper that records its peak resident set.
peak_file="$scratch/peak"
cat > "$scratch/ferrit-measured" <<WRAPPER
#!/bin/sh
exec /usr/bin/time -f %M -o "$peak_file" "$bin/ferrit" "\$@"
WRAPPER
chmod +x "$scratch/ferrit-measured"

# wl-paste's output goes into this file on tmpfs, removed again inside each timed run; the
# caller ends with the text in its memfd, which goes with it.
pasted="$scratch/pasted"

report="$results/ferrit-wayland-$(date +%Y%m%d-%H%M%S).txt"
echo "ferrit benchmark on Wayland (headless sway, $(nproc) cores), owner: wl-copy; medians of alternating pairs" | tee "$report"
for size in "${sizes[@]}"; do
  text="$scratch/text-$size"
  head -c "$size" /dev/urandom | base64 -w 76 > "$text.full"
  head -c "$size" "$text.full" > "$text"
  pairs=40
  [ "$size" -ge 50000000 ] && pairs=15
  start_owner "$text"
  paired "$pairs" - "$pasted" -- "$bin/ferrit-call" --ferrit "$bin/ferrit" -- wl-paste --no-newline
  wl-paste --no-newline > "$pasted" && cmp -s "$pasted" "$text" && pasted_same=yes || pasted_same=NO
  "$bin/ferrit-call" --ferrit "$scratch/ferrit-measured" | cmp -s - "$text" && same=yes || same=NO
  peak_kib=$(tail -1 "$peak_file")
  {
    echo "$size bytes: ferrit-call+ferrit $a_ms ms, wl-paste into tmpfs $b_ms ms (medians of $pairs pairs, $pair_failures failed)"
    echo "  ferrit / wl-paste $pair_ratio (goal: at most 1.0 up to 1 MB, 1.05 at 50 MB)"
    echo "  ferrit peak ${peak_kib} KiB (bound ${peak_bound_kib} KiB); text intact: $same, wl-paste's: $pasted_same"
  } | tee -a "$report"
  # Both into a file, each removed again inside its timed run.
  place="${files_in:-$scratch}"
  called="$(mktemp "$place/called.XXXXXX")"
  rm -f "$called"
  paired "$pairs" "$called" "$called.peer" -- "$bin/ferrit-call" --ferrit "$bin/ferrit" -- wl-paste --no-newline
  "$bin/ferrit-call" > "$called" && cmp -s "$called" "$text" && file_same=yes || file_same=NO
  rm -f "$called"
  {
    echo "  into a file in $place: ferrit-call > file $a_ms ms, wl-paste -n > file $b_ms ms ($pair_failures failed)"
    echo "  ferrit-call / wl-paste -n $pair_ratio (goal: at most 1.0 from 1 MB on); text intact: $file_same"
  } | tee -a "$report"
  if [ -n "$against_caller" ]; then
    paired "$pairs" "$called" "$called.other" -- "$bin/ferrit-call" --ferrit "$bin/ferrit" -- \
      "$against_caller" --ferrit "$bin/ferrit"
    echo "  into a file, against $against_caller: $a_ms ms to $b_ms ms, ratio $pair_ratio ($pair_failures failed)" |
      tee -a "$report"
  fi
  if [ -n "$against" ]; then
    paired "$pairs" - - -- "$bin/ferrit-call" --ferrit "$bin/ferrit" -- "$bin/ferrit-call" --ferrit "$against"
    echo "  against $against: $a_ms ms to $b_ms ms, ratio $pair_ratio ($pair_failures failed)" | tee -a "$report"
  fi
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
