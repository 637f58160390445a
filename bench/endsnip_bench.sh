#!/usr/bin/env bash
# ENDSNIP against its peers, in paired runs on fresh copies: the prepend of 1 GiB of text with
# bare LFs and of text that is CR LF already, against `cp` on tmpfs (where a sync costs
# nothing) and against a durable copy (`cp FILE COPY && sync COPY`) on an ext4 image and on the
# machine's own disk; the trim against `truncate`; a 4 KB file's -p against its trim; a tree of
# 10,000 such files through `xargs -P` with -p against the same with the trim.
#
# usage: bench/endsnip_bench.sh [--quick] [--disk DIR]
#   --quick     64 MiB instead of 1 GiB, fewer pairs, 1,000 files in the tree
#   --disk DIR  the machine's own disk: a directory on it (default /var/tmp)
# ENDSNIP=PATH times another build of the program (an older one, say) in the same way.
# The ext4 image needs root (a loop mount); without, that part is left out with a word.
#
# A pair runs endsnip, then its peer, each after its own untimed preparation (a fresh copy,
# synced where the peer is durable); a target is judged by the median of the pairs' ratios.
. "$(dirname "$0")/common.sh"

quick=false
disk=/var/tmp
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=true ;;
    --disk) disk="$2"; shift ;;
    *) echo "usage: $0 [--quick] [--disk DIR]" >&2; exit 2 ;;
  esac
  shift
done
endsnip="${ENDSNIP:-$bin/endsnip}"
large_mib=1024
pairs=7
tree_files=10000
small_pairs=201
if $quick; then
  large_mib=64
  pairs=3
  tree_files=1000
  small_pairs=51
fi

# paired_median RUNS PREPARE_A COMMAND_A PREPARE_B COMMAND_B: runs A and B alternately, each
# after its own untimed preparation; prints the median of A/B over the pairs, then the median
# times of A and of B in milliseconds, then how many runs failed.
paired_median() {
  local runs="$1" prepare_a="$2" command_a="$3" prepare_b="$4" command_b="$5"
  local pairs=() start middle end begin_b failed=0
  for ((i = 0; i < runs; i++)); do
    eval "$prepare_a"
    start=$EPOCHREALTIME
    eval "$command_a" >/dev/null || failed=$((failed + 1))
    middle=$EPOCHREALTIME
    eval "$prepare_b"
    begin_b=$EPOCHREALTIME
    eval "$command_b" >/dev/null || failed=$((failed + 1))
    end=$EPOCHREALTIME
    pairs+=("$middle $start $end $begin_b")
  done
  printf '%s\n' "${pairs[@]}" | awk -v failed="$failed" '
    function median(values, count,    i, j, t) {
      for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (values[j] < values[i]) { t = values[i]; values[i] = values[j]; values[j] = t }
      return count % 2 ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
    }
    { a[NR] = ($1 - $2) * 1000; b[NR] = ($3 - $4) * 1000; r[NR] = a[NR] / b[NR] }
    END { printf "%.3f %.3f %.3f %d\n", median(r, NR), median(a, NR), median(b, NR), failed }'
}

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

lines=()
say() { lines+=("$1"); echo "$1" >&2; }
# judge NAME TARGET RATIO A_MS B_MS FAILED: one line of the report.
judge() {
  local verdict
  verdict=$(awk -v r="$3" -v t="$2" 'BEGIN { print (r <= t) ? "met" : "MISSED" }')
  [ "$6" -eq 0 ] || verdict="$verdict, $6 runs FAILED"
  say "$(printf '  %-44s %6s  (%s / %s ms)  target <= %s: %s' "$1" "$3" "$4" "$5" "$2" "$verdict")"
}

# prepend_against_copy PLACE DURABLE NAME_SUFFIX: -p of both texts in PLACE against cp, or
# against cp && sync where DURABLE is "yes" (the fresh copy is then synced before the run, so
# that neither side pays for the other's writes).
prepend_against_copy() {
  local place="$1" durable="$2"
  local bare="$place/bare.txt" crlf="$place/crlf.txt" target="$place/target.txt" copy="$place/copy.txt"
  make_text "$large_mib" "$bare"
  make_crlf_text "$large_mib" "$crlf"
  sync
  local kind source prepare_a command_b prepare_b target_ratio
  for kind in "bare LF" "CR LF"; do
    source="$bare"
    target_ratio=1.0
    [ "$kind" = "CR LF" ] && source="$crlf" && target_ratio=1.2
    if [ "$durable" = yes ]; then
      target_ratio=1.3
      [ "$kind" = "CR LF" ] && target_ratio=1.6
      prepare_a="rm -f $copy; cp $source $target && sync $target"
      command_b="sh -c 'cp $source $copy && sync $copy'"
      prepare_b="rm -f $target $copy; sync"
    else
      prepare_a="rm -f $copy; cp $source $target"
      command_b="cp $source $copy"
      prepare_b="rm -f $target $copy"
    fi
    read -r ratio a b failed < <(paired_median "$pairs" "$prepare_a" "$endsnip $target -p" "$prepare_b" "$command_b")
    local peer=cp
    [ "$durable" = yes ] && peer="cp && sync"
    judge "-p ${large_mib} MiB $kind / $peer" "$target_ratio" "$ratio" "$a" "$b" "$failed"
  done
  rm -f "$bare" "$crlf" "$target" "$copy"
}

say "endsnip benchmark: $endsnip, $(nproc) cores, $pairs pairs a 1 GiB case (median of the ratios)"

# == tmpfs
shm="$scratch/shm"
mkdir -p "$shm"
say "tmpfs ($scratch_root):"
prepend_against_copy "$shm" no

# The result is what unix2dos makes of the trimmed file, with CR LF in front.
make_text 64 "$shm/source.txt"
printf '\r\n\r\n' >> "$shm/source.txt"
cp "$shm/source.txt" "$shm/result.txt"
"$endsnip" "$shm/result.txt" -p
{ printf '\r\n'; head -c -5 "$shm/source.txt" | unix2dos -q; } | cmp -s - "$shm/result.txt" && same=yes || same=NO
peak_kib=$(cp "$shm/source.txt" "$shm/result.txt" && /usr/bin/time -f %M "$endsnip" "$shm/result.txt" -p 2>&1 >/dev/null | tail -1)
say "  -p output equals unix2dos's: $same; peak memory ${peak_kib} KiB"
rm -f "$shm/source.txt" "$shm/result.txt"

# The trim: a 10-byte run off the large file, put back untimed.
trim_file="$shm/trim.txt"
make_text "$large_mib" "$trim_file"
run10='\r\n\r\n\r\n\r\n\r\n'
trim_size=$(stat -c %s "$trim_file")
put_back="truncate -s $trim_size $trim_file && printf '$run10' >> $trim_file"
read -r ratio a b failed < <(paired_median 41 "$put_back" "$endsnip $trim_file" "$put_back" "truncate -s -10 $trim_file")
judge "trim of ${large_mib} MiB / truncate" 1.0 "$ratio" "$a" "$b" "$failed"
rm -f "$trim_file"

# A 4 KB file with a run to trim: -p against its trim, each on a fresh copy.
small_text() {  # PATH
  perl -e 'open my $out, ">", $ARGV[0] or die; print $out (("y" x 59) . "\n") x 67, "last line\n\r\n"' "$1"
}
# small_and_tree PLACE: the 4 KB file and the tree in PLACE.
small_and_tree() {
  local place="$1"
  local small="$place/small.txt" work="$place/work.txt"
  small_text "$small"
  read -r ratio a b failed < <(paired_median "$small_pairs" "cp $small $work" "$endsnip $work -p" "cp $small $work" "$endsnip $work")
  judge "-p of a 4 KB file / its trim" 1.3 "$ratio" "$a" "$b" "$failed"
  local tree="$place/tree" copy="$place/tree-copy"
  # A hundred files a directory.
  perl -e 'my ($small, $tree, $count) = @ARGV; open my $in, "<", $small or die; local $/; my $text = <$in>;
           for my $i (0 .. $count - 1) { my $d = "$tree/" . int($i / 100); mkdir $tree; mkdir $d;
             open my $out, ">", "$d/" . ($i % 100) . ".txt" or die; print $out $text; close $out or die }' \
    "$small" "$tree" "$tree_files"
  sync
  local fresh="rm -rf $copy && cp -a $tree $copy && sync"
  local each="find $copy -type f -print0 | xargs -0 -P15 -I{} $endsnip {}"
  read -r ratio a b failed < <(paired_median 5 "$fresh" "sh -c '$each -p'" "$fresh" "sh -c '$each'")
  judge "-p of $tree_files such files / their trims (xargs -P15)" 1.3 "$ratio" "$a" "$b" "$failed"
  rm -rf "$tree" "$copy" "$small" "$work"
}
small_and_tree "$shm"

# == an ext4 image on the machine's disk
if [ "$(id -u)" -eq 0 ]; then
  image_dir="$(mktemp -d "$disk/endsnip-bench.XXXXXX")"
  # Already unmounted and gone on the way out, unless the bench stopped part way.
  cleanups+=("! mountpoint -q '$image_dir/mounted' || umount '$image_dir/mounted'; rm -rf '$image_dir'")
  truncate -s $((4 * large_mib + 512))M "$image_dir/image"
  # Its tables written now, not by a thread that would write them during the timed runs.
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$image_dir/image"
  mkdir "$image_dir/mounted"
  mount -o loop "$image_dir/image" "$image_dir/mounted"
  say "ext4 image (on $disk):"
  prepend_against_copy "$image_dir/mounted" yes
  umount "$image_dir/mounted"
  rm -rf "$image_dir"
else
  say "ext4 image: left out (a loop mount needs root)"
fi

# == the machine's own disk
own="$(mktemp -d "$disk/endsnip-bench.XXXXXX")"
cleanups+=("rm -rf '$own'")
say "the machine's disk ($disk, $(findmnt -n -o FSTYPE --target "$disk")):"
prepend_against_copy "$own" yes
small_and_tree "$own"
rm -rf "$own"

report="$results/endsnip-$(date +%Y%m%d-%H%M%S).txt"
printf '%s\n' "${lines[@]}" > "$report"
echo "report: $report" >&2
