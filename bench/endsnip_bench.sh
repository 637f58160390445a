#!/usr/bin/env bash
# ENDSNIP against its peers on the same files: trimming a 10-byte run (truncate, perl) and
# prepending a line end with CR LF conversion (cp, unix2dos, perl). --quick uses small files.
. "$(dirname "$0")/common.sh"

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

report="$results/endsnip-$(date +%Y%m%d-%H%M%S).txt"
{
  echo "endsnip benchmark, ${large_mib} MiB on $scratch_root ($(nproc) cores)"
  echo "trim (ms):    truncate $trim_truncate   endsnip $trim_large   endsnip on 1 MiB $trim_small   perl $trim_perl"
  echo "  endsnip / truncate           $(ratio "$trim_large" "$trim_truncate")   (target <= 1.5)"
  echo "  endsnip large / 1 MiB        $(ratio "$trim_large" "$trim_small")   (target <= 1.5)"
  echo "prepend (ms): cp $prepend_cp   endsnip -p $prepend_endsnip   unix2dos $prepend_unix2dos   perl $prepend_perl"
  echo "  endsnip -p / cp              $(ratio "$prepend_endsnip" "$prepend_cp")   (target <= 1.5)"
  echo "  unix2dos / endsnip -p        $(ratio "$prepend_unix2dos" "$prepend_endsnip")   (target >= 10)"
  echo "  endsnip -p peak memory       ${peak_kib} KiB"
  echo "  output equals unix2dos's     $same"
} | tee "$report"
