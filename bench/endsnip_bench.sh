#!/usr/bin/env bash
# ENDSNIP against its peers on the same files: trimming a 10-byte run (truncate, perl) and
# prepending a line end with CR LF conversion (cp, unix2dos, perl), on text with bare LFs and on
# text that is CR LF already. --quick uses small files.
# The targets are judged by paired runs: endsnip, then its peer, alternately, each on a fresh
# copy, and the median of the ratios of the pairs.
. "$(dirname "$0")/common.sh"

# paired_median RUNS PREPARE_A COMMAND_A PREPARE_B COMMAND_B: runs A and B alternately, each
# after its own untimed preparation; prints the median of A/B over the pairs, then the median
# times of A and of B in milliseconds.
paired_median() {
  local runs="$1" prepare_a="$2" command_a="$3" prepare_b="$4" command_b="$5"
  local pairs=() start middle end
  for ((i = 0; i < runs; i++)); do
    eval "$prepare_a"
    start=$EPOCHREALTIME
    eval "$command_a" >/dev/null
    middle=$EPOCHREALTIME
    eval "$prepare_b"
    local begin_b=$EPOCHREALTIME
    eval "$command_b" >/dev/null
    end=$EPOCHREALTIME
    pairs+=("$middle $start $end $begin_b")
  done
  printf '%s\n' "${pairs[@]}" | awk '
    function median(values, count,    i, j, t) {
      for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (values[j] < values[i]) { t = values[i]; values[i] = values[j]; values[j] = t }
      return count % 2 ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
    }
    { a[NR] = ($1 - $2) * 1000; b[NR] = ($3 - $4) * 1000; r[NR] = a[NR] / b[NR] }
    END { printf "%.3f %.3f %.3f\n", median(r, NR), median(a, NR), median(b, NR) }'
}

large_mib=1024
[ "${1:-}" = "--quick" ] && large_mib=64
run10=$'\r\n\r\n\r\n\r\n\r\n'
large="$scratch/large.txt"
small="$scratch/small.txt"

# Lines of 60 bytes with bare LF line ends, as text from Unix tools.
make_text() {  # MIB PATH
  perl -e 'my $line = ("x" x 59) . "\n"; my $block = $line x 17476;
           open my $out, ">", $ARGV[1] or die; print $out $block for 1 .. $ARGV[0]' "$1" "$2"
}
# The same with CR LF line ends: nothing to convert, every byte moves by the two in front.
make_crlf_text() {  # MIB PATH
  perl -e 'my $line = ("x" x 58) . "\r\n"; my $block = $line x 17476;
           open my $out, ">", $ARGV[1] or die; print $out $block for 1 .. $ARGV[0]' "$1" "$2"
}
make_text "$large_mib" "$large"
make_text 1 "$small"
printf '%s' "$run10" >> "$large"
printf '%s' "$run10" >> "$small"
echo "== trim: a 10-byte run off a ${large_mib} MiB file (and a 1 MiB one)" >&2
restore="truncate -s $(($(stat -c %s "$large") - 10)) $large"
put_back_large="sh -c '$restore && printf \"\\r\\n\\r\\n\\r\\n\\r\\n\\r\\n\" >> $large'"
put_back_small="sh -c 'truncate -s $(($(stat -c %s "$small") - 10)) $small && printf \"\\r\\n\\r\\n\\r\\n\\r\\n\\r\\n\" >> $small'"
time_commands 40 "$put_back_large" "truncate=truncate -s -10 $large" "endsnip=$bin/endsnip $large"
trim_truncate=$(mean_ms truncate)
trim_large=$(mean_ms endsnip)
time_commands 40 "$put_back_small" "endsnip-1MiB=$bin/endsnip $small"
trim_small=$(mean_ms endsnip-1MiB)
time_commands 1 "$put_back_large" "perl=perl -0777 -pi -e s/[\\r\\n]+\\z// $large"
trim_perl=$(mean_ms perl)

echo "== prepend: CR LF in front and CR LF for every LF, ${large_mib} MiB" >&2
source_copy="$scratch/source.txt"
target="$scratch/target.txt"
make_text "$large_mib" "$source_copy"
copy_fresh="cp $source_copy $target"
time_commands 5 "rm -f $target" "cp=cp $source_copy $target"
prepend_cp=$(mean_ms cp)
time_commands 5 "$copy_fresh" "endsnip -p=$bin/endsnip $target -p"
prepend_endsnip=$(mean_ms "endsnip -p")
runs_slow=2
[ "${1:-}" = "--quick" ] && runs_slow=3
time_commands "$runs_slow" "$copy_fresh" "unix2dos=unix2dos -q $target" "perl=perl -0777 -pi -e s/(?<!\\r)\\n/\\r\\n/g $target"
prepend_unix2dos=$(mean_ms unix2dos)
prepend_perl=$(mean_ms perl)
$copy_fresh
peak_kib=$(/usr/bin/time -f %M "$bin/endsnip" "$target" -p 2>&1 >/dev/null | tail -1)
# The result must be what unix2dos makes of the trimmed file, with CR LF in front.
$copy_fresh && "$bin/endsnip" "$target" -p
{ printf '\r\n'; head -c -1 "$source_copy" | unix2dos -q; } | cmp -s - "$target" && same=yes || same=NO

echo "== paired runs: endsnip -p then cp, endsnip then truncate, alternately" >&2
paired_runs=11
[ "${1:-}" = "--quick" ] && paired_runs=5
read -r pair_prepend pair_prepend_endsnip pair_prepend_cp < <(paired_median "$paired_runs" \
  "cp $source_copy $target" "$bin/endsnip $target -p" \
  "rm -f $target" "cp $source_copy $target")
crlf_source="$scratch/crlf.txt"
make_crlf_text "$large_mib" "$crlf_source"
read -r pair_crlf pair_crlf_endsnip pair_crlf_cp < <(paired_median "$paired_runs" \
  "cp $crlf_source $target" "$bin/endsnip $target -p" \
  "rm -f $target" "cp $crlf_source $target")
trim_restore="$restore && printf '\\r\\n\\r\\n\\r\\n\\r\\n\\r\\n' >> $large"
read -r pair_trim pair_trim_endsnip pair_trim_truncate < <(paired_median 41 \
  "$trim_restore" "$bin/endsnip $large" \
  "$trim_restore" "truncate -s -10 $large")

report="$results/endsnip-$(date +%Y%m%d-%H%M%S).txt"
{
  echo "endsnip benchmark, ${large_mib} MiB on $scratch_root ($(nproc) cores)"
  echo "trim (ms):    truncate $trim_truncate   endsnip $trim_large   endsnip on 1 MiB $trim_small   perl $trim_perl"
  echo "  endsnip large / 1 MiB        $(ratio "$trim_large" "$trim_small")   (target <= 1.5)"
  echo "prepend (ms): cp $prepend_cp   endsnip -p $prepend_endsnip   unix2dos $prepend_unix2dos   perl $prepend_perl"
  echo "  unix2dos / endsnip -p        $(ratio "$prepend_unix2dos" "$prepend_endsnip")   (target >= 10)"
  echo "  endsnip -p peak memory       ${peak_kib} KiB"
  echo "  output equals unix2dos's     $same"
  echo "paired runs, median of the ratios (median times in ms):"
  echo "  endsnip -p / cp              $pair_prepend   ($pair_prepend_endsnip / $pair_prepend_cp, $paired_runs pairs)   (target <= 1.0)"
  echo "  endsnip -p / cp, CR LF file  $pair_crlf   ($pair_crlf_endsnip / $pair_crlf_cp, $paired_runs pairs)   (target <= 1.3)"
  echo "  endsnip / truncate           $pair_trim   ($pair_trim_endsnip / $pair_trim_truncate, 41 pairs)   (target <= 1.5)"
} | tee "$report"
