#!/usr/bin/env bash
# The example caller through ferrit against xclip and xsel, reading texts of 1 KB, 1 MB and
# 50 MB that an xclip owner holds on a private Xvfb. --quick leaves out 50 MB.
. "$(dirname "$0")/common.sh"

sizes=(1000 1000000 50000000)
[ "${1:-}" = "--quick" ] && sizes=(1000 1000000)

# A private X server, on a display number it picks itself.
exec {display_pipe}<> <(:)
Xvfb -displayfd "$display_pipe" -nolisten tcp -noreset -screen 0 320x240x24 >/dev/null 2>&1 &
xvfb_pid=$!
cleanups+=("kill $xvfb_pid 2>/dev/null || true")
read -r -t 20 number <&"$display_pipe"
export DISPLAY=":$number"

# Seconds an xsel read may take before it counts as hung.
xsel_limit=5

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

report="$results/ferrit-$(date +%Y%m%d-%H%M%S).txt"
echo "ferrit benchmark on $DISPLAY ($(nproc) cores), owner: xclip" | tee "$report"
for size in "${sizes[@]}"; do
  text="$scratch/text-$size"
  head -c "$size" /dev/urandom | base64 -w 76 > "$text.full"
  head -c "$size" "$text.full" > "$text"
  runs=40
  [ "$size" -ge 50000000 ] && runs=10
  # Each reader gets an owner of its own: one that a reader left in the middle of a transfer
  # may serve nobody after it. xsel can hang on large texts, so it runs under a time limit.
  start_owner "$text"
  time_commands "$runs" "" "ferrit=$bin/ferrit-call --ferrit $bin/ferrit"
  ferrit_ms=$(mean_ms ferrit)
  start_owner "$text"
  time_commands "$runs" "" "xclip=xclip -selection clipboard -o"
  xclip_ms=$(mean_ms xclip)
  start_owner "$text"
  time_commands "$runs" "" "xsel=timeout $xsel_limit xsel --clipboard --output"
  xsel_ms=$(mean_ms xsel)
  xsel_failures=$(failed_runs)
  start_owner "$text"
  "$bin/ferrit-call" --ferrit "$scratch/ferrit-measured" | cmp -s - "$text" && same=yes || same=NO
  peak_kib=$(tail -1 "$peak_file")
  bound_kib=$(( (size * 22 / 10 + 8 * 1024 * 1024) / 1024 ))
  {
    echo "$size bytes: ferrit-call+ferrit $ferrit_ms ms, xclip $xclip_ms ms, xsel $xsel_ms ms"
    echo "  xclip / ferrit $(ratio "$xclip_ms" "$ferrit_ms"), xsel / ferrit $(ratio "$xsel_ms" "$ferrit_ms") (xsel failed or hung in $xsel_failures of $runs runs)"
    echo "  ferrit peak ${peak_kib} KiB (bound 2.2 x text + 8 MiB = ${bound_kib} KiB); text intact: $same"
  } | tee -a "$report"
done
