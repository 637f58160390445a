# Shared by the benchmark scripts: setup, a release build, and timing through hyperfine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/packages.sh"
"$root/scripts/setup" "${bench_packages[@]}"
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build-bench" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" >/dev/null
bin="$root/build-bench/bin"
# The paired timer is the bench's own tool, not part of the product.
c++ -O2 -std=c++20 -o "$root/build-bench/paired_timer" "$root/bench/paired_timer.cpp"
results="$root/bench/results"
mkdir -p "$results"

# Scratch space on tmpfs where there is one, so that the disk does not decide the times.
scratch_root=/dev/shm
[ -d "$scratch_root" ] && [ -w "$scratch_root" ] || scratch_root="${TMPDIR:-/tmp}"
scratch="$(mktemp -d "$scratch_root/bench.XXXXXX")"
cleanups=("rm -rf '$scratch'")
trap 'for c in "${cleanups[@]}"; do eval "$c"; done' EXIT

# mean_ms NAME: the mean time in milliseconds of the command named NAME in the last CSV.
mean_ms() {
  awk -F, -v name="$1" 'NR > 1 && $1 == name { printf "%.3f", $2 * 1000 }' "$csv"
}

# time_commands RUNS PREPARE NAME=COMMAND...: times each command with hyperfine, after PREPARE.
time_commands() {
  local runs="$1" prepare="$2"
  shift 2
  local arguments=()
  for named in "$@"; do
    arguments+=(--command-name "${named%%=*}" "${named#*=}")
  done
  csv="$scratch/times.csv"
  local prepare_option=()
  [ -n "$prepare" ] && prepare_option=(--prepare "$prepare")
  hyperfine -N -i --style basic --warmup 1 --runs "$runs" "${prepare_option[@]}" --output=null \
    --export-csv "$csv" --export-json "$scratch/times.json" "${arguments[@]}" >&2
}

# failed_runs: how many runs of the last timing ended with a status other than 0.
failed_runs() {
  sed -n '/"exit_codes"/,/]/p' "$scratch/times.json" | grep -Eo '[0-9]+' | grep -vc '^0$' || true
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# paired PAIRS A_OUTPUT B_OUTPUT -- A... -- B...: alternating pairs of the two commands (see
# bench/paired_timer.cpp); sets a_ms, b_ms, pair_ratio (A / B, the median of the pairs') and
# pair_failures.
paired() {
  read -r a_ms b_ms pair_ratio pair_failures < <("$root/build-bench/paired_timer" "$@")
}

# The most ferrit's own resident set may reach, at any text size.
peak_bound_kib=$((8 * 1024))
