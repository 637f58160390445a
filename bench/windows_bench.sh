#!/usr/bin/env bash
# ferrit-call + ferrit.exe under wine against a Windows peer that writes the clipboard's text
# to standard output, at 1 KB, 1 MB and 50 MB, as medians of alternating pairs; and
# endsnip.exe's trim and prepend under wine against the Linux endsnip on the same files.
# --quick: fewer runs. --against PATH: also pairs the built ferrit.exe with another one (an
# older build, say) behind the same ferrit-call.exe.
set -euo pipefail
program=bench/windows_bench.sh
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/common.sh"
. "$root/scripts/steps.sh"
"$root/scripts/setup" "${windows_packages[@]}"
windows_build="$root/build-windows"
build_in "$windows_build" --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
windows_bin="$windows_build/bin"
. "$root/scripts/wine_session.sh"
start_wine_session
runs=20
against=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) runs=5 ;;
    --against) against="$(realpath "$2")"; shift ;;
    *) echo "$program: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
report="$results/windows-$(date +%Y%m%d-%H%M%S).txt"

# A wine process costs its start-up; the owner stays up for the whole timing.
echo "== ferrit under wine (ms, medians of $runs alternating pairs) ==" | tee "$report"
for size in 1024 1048576 52428800; do
  coproc owner { exec "$wine" "$windows_bin/windows_clipboard_owner.exe" repeat "$size"; }
  read -r ready <&"${owner[0]}"
  caller=("$wine" "$windows_bin/ferrit-call.exe" --room $((size + 4096)))
  paired "$runs" - - -- "${caller[@]}" -- "$wine" "$windows_bin/windows_clipboard_print.exe"
  printf '%9d bytes  ferrit %9.1f  peer %9.1f  ratio %s  (failed pairs: %s)\n' "$size" "$a_ms" "$b_ms" \
    "$pair_ratio" "$pair_failures" | tee -a "$report"
  if [ -n "$against" ]; then
    paired "$runs" - - -- "${caller[@]}" -- "${caller[@]}" --ferrit "Z:$against"
    printf '%9d bytes  ferrit %9.1f  against %9.1f  ratio %s  (failed pairs: %s)\n' "$size" "$a_ms" "$b_ms" \
      "$pair_ratio" "$pair_failures" | tee -a "$report"
  fi
  exec {owner[1]}>&-
  wait "$owner_PID" 2>/dev/null || true
done

echo "== endsnip, wine against Linux (ms, mean of $runs) ==" | tee -a "$report"
content="$scratch/content"
head -c $((64 << 20)) /dev/urandom | tr '\r\n' 'ab' >"$content"
for case in trim prepend; do
  if [ "$case" = trim ]; then
    printf '\r\n%.0s' $(seq 1000) >"$scratch/run"
    prepare="bash -c 'cat $content $scratch/run >$scratch/linux; cp $scratch/linux $scratch/wine'"
    option=""
  else
    prepare="bash -c 'cp $content $scratch/linux; cp $content $scratch/wine'"
    option="-p"
  fi
  time_commands "$runs" "$prepare" "linux=$bin/endsnip $scratch/linux $option"
  linux_ms="$(mean_ms linux)"
  time_commands "$runs" "$prepare" "wine=$wine $windows_bin/endsnip.exe Z:$scratch/wine $option"
  wine_ms="$(mean_ms wine)"
  printf '%-8s 64 MB   linux %9.1f  wine %9.1f  ratio %s  (failed runs: %s)\n' "$case" "$linux_ms" "$wine_ms" \
    "$(ratio "$wine_ms" "$linux_ms")" "$(failed_runs)" | tee -a "$report"
done
echo "report: $report"
