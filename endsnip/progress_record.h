// The progress record of a resumable rewrite: what a run keeps with the file (file.h's
// record operations) so that the next run can finish a rewrite that was cut short, having
// checked first that every byte it will rely on is the one the run left. Pure functions over
// bytes.
//
// A rewrite runs from the end of the content towards its start, in steps. The record names
// the file (its inode, generation and birth), the exact sizes the run gives it (before the
// cut, after it, grown), the content's checksum as measured, and the step reached: content
// [done_from, length) is rewritten and its new bytes are on the disk with the checksum the
// record gives; content [0, done_from), or [0, step start) while a step is under way, is as
// measured. A step under way keeps, in the record or in one of the slots behind the new end,
// what its output needs to be finished however it was torn (step_keep.h). The run writes a
// record only once the bytes it vouches for are on the disk, and overwrites no byte the
// record on the disk still vouches for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace endsnip {

struct FileIdentity {
  std::uint64_t inode = 0;
  std::uint64_t generation = 0;  // the file system's own number for this life of the inode; 0 where none
  std::int64_t born = 0;         // the birth time in the system's steps; 0 where unknown
  std::uint64_t volume = 0;      // the file system, which a reboot may number anew
};

enum class Phase : std::uint64_t {
  rewriting = 1,  // steps are being rewritten
  written = 2,    // the new content is whole and on the disk; the slots are still to be cut off
};

// Where a step under way keeps its bytes.
enum class KeptIn : std::uint64_t { nowhere = 0, record = 1, first_slot = 2, second_slot = 3 };

struct StepUnderWay {
  std::int64_t start = 0;          // content [start, done_from) is being rewritten
  std::int64_t bare_in_front = 0;  // the bare LFs in content [0, start)
  std::uint32_t head_checksum = 0;    // content [start, output begin), which the output leaves alone
  std::uint32_t kept_checksum = 0;    // the kept bytes and the table, as stored
  std::int64_t kept_length = 0;       // bytes kept
  std::int64_t table_entries = 0;     // one per piece of the output
  KeptIn kept_in = KeptIn::nowhere;
  std::int64_t old_end = 0;           // the table's old bytes reach up to here
};

// Kept bytes a record may hold itself, more going to a slot: with the record's fields, well
// within the smallest block an attribute may take (ext4's 1 KiB).
inline constexpr std::size_t kLargestKeptInRecord = 640;

struct Progress {
  FileIdentity identity;
  std::int64_t original_size = 0;   // before the cut
  std::int64_t trimmed_size = 0;    // after the cut: the content and a final 0x1A
  std::int64_t content_length = 0;  // the bytes that stay
  std::int64_t bare = 0;            // the bare LFs among them
  std::int64_t new_length = 0;      // CR LF, the content, a CR for every bare LF
  std::int64_t slot_length = 0;     // each slot's room
  std::int64_t slots = 0;           // behind the new end: 0, 1 or 2
  std::uint32_t content_checksum = 0;   // content [0, content_length) as measured
  std::uint32_t trailing_checksum = 0;  // bytes [content_length, original_size) as measured
  Phase phase = Phase::rewriting;
  // The file has grown to the working length: before that, no byte of it but the content as
  // measured (and the bytes behind it, before the cut) belongs to the run.
  bool grown = false;
  std::int64_t done_from = 0;
  std::int64_t bare_in_front = 0;       // the bare LFs in content [0, done_from)
  std::uint32_t pending_checksum = 0;   // content still as measured, [0, done_from) or [0, step start)
  std::uint32_t done_checksum = 0;      // the new bytes from where content done_from lands to the new end
  StepUnderWay step;
  // Once written: bytes another process appended behind the working length, moved down behind
  // the new content in rounds before the slots are cut off.
  std::int64_t appended_length = 0;     // appended, at working_length on
  std::int64_t appended_moved = 0;      // of them, already behind the new content
  std::uint32_t appended_checksum = 0;  // those still to move, as they stand behind the slots
  std::uint32_t cut_checksum = 0;       // the stretch the cut removes, as it stands
  std::uint32_t cut_torn_checksum = 0;  // the same with its first page zeroed, as a cut that did
                                        // not reach the disk may leave it
  unsigned char kept[kLargestKeptInRecord] = {};
  std::size_t kept_here = 0;            // bytes of `kept` in use
};

// The largest record: its fields, the kept bytes and its check.
inline constexpr std::size_t kLargestRecordLength = 31 * 8 + kLargestKeptInRecord;

// The file's length while the rewrite runs: the new content, then the slots.
std::int64_t working_length(const Progress& progress);
// Where slot `slot` (0 or 1) begins.
std::int64_t slot_offset(const Progress& progress, std::int64_t slot);
// Where the rewritten content from `content_at` on begins, given the bare LFs in front of it.
std::int64_t new_offset(std::int64_t content_at, std::int64_t bare_in_front);
// Where the new bytes of content [content_at, ...) begin: the lead CR LF too from content 0.
std::int64_t output_begin(std::int64_t content_at, std::int64_t bare_in_front);
// Where the new bytes done begin when content [done_from, content_length) is rewritten: the
// lead's too once all of it is, and none while none of it is (where the content is empty).
std::int64_t done_begin(std::int64_t done_from, std::int64_t bare_in_front, std::int64_t content_length);
// The bytes content [0, pending_end) that are still as measured.
std::int64_t pending_end(const Progress& progress);
bool has_step(const Progress& progress);

// The bytes of the record; gives their length, at most kLargestRecordLength.
std::size_t encode_record(const Progress& progress, unsigned char* bytes);
// False unless `bytes` are a record this program wrote, whole, and consistent in itself.
bool decode_record(const unsigned char* bytes, std::size_t length, Progress* progress);

}  // namespace endsnip
