#!/usr/bin/env bash
# ferrit against xclip, reading texts of 1 KB, 1 MB and 50 MB that an xclip owner holds on a
# private Xvfb, each timed as the program that runs it waits for it: ferrit from its spawn by a
# caller (a memfd of ferrit-call's default room and a pipe) to its exit, with the memfd freed
# inside the window; xclip -o writing into a file on tmpfs, which is removed inside the window.
# --quick leaves out 50 MB; --against PATH also pairs the built ferrit with another (an older
# build, say), both spawned the same way.
# Then both write into a file, as `> file` makes it, which ferrit-call hands to ferrit as the
# shared object: on tmpfs, or in --files-in DIR (a disk, say); --against-caller PATH also pairs
# the built ferrit-call with another there, behind the same ferrit.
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

# A private X server, on a display number it picks itself.
exec {display_pipe}<> <(:)
Xvfb -displayfd "$display_pipe" -nolisten tcp -noreset -screen 0 320x240x24 >/dev/null 2>&1 &
xvfb_pid=$!
cleanups+=("kill $xvfb_pid 2>/dev/null || true")
read -r -t 20 number <&"$display_pipe"
export DISPLAY=":$number"

owner_pid=
start_owner() {  # PATH
  [ -n "$owner_pid" ] && { kill "$owner_pid" 2>/dev/null || true; wait "$owner_pid" 2>/dev/null || true; }
  xclip -selection clipboard -quiet -i "$1" >/dev/null 2>&1 &
  owner_pid=$!
  for _ in $(seq 200); do
    xclip -selection clipboard -o -t TARGETS >/dev/null 2>&1 && return 0
    sleep 0.01
  done
  echo "xclip did not take the clipboard" >&2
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

# xclip's output goes into this file on tmpfs, removed again inside each timed run; ferrit's
# caller ends with the text in its memfd, which it closes inside the run too.
pasted="$scratch/pasted"
# The reservation of ferrit-call's default, which a fresh memfd holds as a hole.
room=$((256 << 20))

report="$results/ferrit-$(date +%Y%m%d-%H%M%S).txt"
echo "ferrit benchmark on $DISPLAY ($(nproc) cores), owner: xclip; medians of alternating pairs" | tee "$report"
for size in "${sizes[@]}"; do
  text="$scratch/text-$size"
  head -c "$size" /dev/urandom | base64 -w 76 > "$text.full"
  head -c "$size" "$text.full" > "$text"
  pairs=40
  [ "$size" -ge 50000000 ] && pairs=15
  start_owner "$text"
  paired "$pairs" "handoff:$room" "$pasted" -- "$bin/ferrit" -- xclip -selection clipboard -o
  xclip -selection clipboard -o > "$pasted" && cmp -s "$pasted" "$text" && pasted_same=yes || pasted_same=NO
  "$bin/ferrit-call" --ferrit "$scratch/ferrit-measured" | cmp -s - "$text" && same=yes || same=NO
  peak_kib=$(tail -1 "$peak_file")
  {
    echo "$size bytes: ferrit spawned to its end $a_ms ms, xclip -o into tmpfs $b_ms ms (medians of $pairs pairs, $pair_failures failed)"
    echo "  ferrit / xclip $pair_ratio (goal: at most 0.35 at 1 KB, 0.5 at 1 MB, 0.6 at 50 MB)"
    echo "  ferrit peak ${peak_kib} KiB (bound ${peak_bound_kib} KiB); text intact: $same, xclip's: $pasted_same"
  } | tee -a "$report"
  # Both into a file, each removed again inside its timed run.
  place="${files_in:-$scratch}"
  called="$(mktemp "$place/called.XXXXXX")"
  rm -f "$called"
  paired "$pairs" "$called" "$called.peer" -- "$bin/ferrit-call" --ferrit "$bin/ferrit" -- xclip -selection clipboard -o
  "$bin/ferrit-call" > "$called" && cmp -s "$called" "$text" && file_same=yes || file_same=NO
  rm -f "$called"
  {
    echo "  into a file in $place: ferrit-call > file $a_ms ms, xclip -o > file $b_ms ms ($pair_failures failed)"
    echo "  ferrit-call / xclip -o $pair_ratio (goal: at most 0.8 from 1 MB on); text intact: $file_same"
  } | tee -a "$report"
  if [ -n "$against_caller" ]; then
    paired "$pairs" "$called" "$called.other" -- "$bin/ferrit-call" --ferrit "$bin/ferrit" -- \
      "$against_caller" --ferrit "$bin/ferrit"
    echo "  into a file, against $against_caller: $a_ms ms to $b_ms ms, ratio $pair_ratio ($pair_failures failed)" |
      tee -a "$report"
  fi
  if [ -n "$against" ]; then
    paired "$pairs" "handoff:$room" "handoff:$room" -- "$bin/ferrit" -- "$against"
    echo "  against $against: $a_ms ms to $b_ms ms, ratio $pair_ratio ($pair_failures failed)" | tee -a "$report"
  fi
done
