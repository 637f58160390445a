// The progress record of a resumable rewrite: what a run keeps with the file (file.h's
// record operations) so that the next run can finish a rewrite that was cut short. Pure
// functions over bytes.
//
// A rewrite runs from the end of the content towards its start in steps of one block. The
// record says which content bytes are still as they were, which step's bytes are kept in one
// of two slots behind the new end, and how many bare LFs lie in front of the work done; the
// run writes it only after the bytes it vouches for, and overwrites no byte it vouches for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace endsnip {

inline constexpr std::size_t kRecordFields = 15;
inline constexpr std::size_t kRecordLength = kRecordFields * 8;
// Slots behind the new end: a step keeps its bytes in the one the last record does not name.
inline constexpr std::int64_t kSlots = 2;

enum class Phase : std::uint64_t {
  rewriting = 1,  // the content is being rewritten
  written = 2,    // the new content is whole; the slots are still to be cut off
};

struct Progress {
  std::uint64_t identity = 0;       // the file within its file system
  std::int64_t original_size = 0;   // the file's size when the run looked first
  std::int64_t content_length = 0;  // the bytes that stay: the trimmed file less a final 0x1A
  std::int64_t bare = 0;            // the bare LFs among them
  std::int64_t new_length = 0;      // the length of the new content
  std::int64_t block_length = 0;    // the rewrite's step
  Phase phase = Phase::rewriting;
  std::int64_t intact_end = 0;      // content bytes [0, intact_end) are as they were
  std::int64_t slot_length = 0;     // content [intact_end, intact_end + slot_length) is in a slot
  std::int64_t slot = 0;            // which slot holds it
  // block_checksum of those bytes; before the first step, of the content's first and last
  // blocks, so that a file written anew since is not taken for the one measured
  std::uint64_t slot_checksum = 0;
  std::int64_t bare_in_front = 0;   // the bare LFs in content [0, intact_end + slot_length)
};

// The file's length while the rewrite runs: the new content, then the slots.
std::int64_t working_length(const Progress& progress);
// Where slot `slot` begins.
std::int64_t slot_offset(const Progress& progress, std::int64_t slot);
// Where the rewritten content from `content_at` on begins, given the bare LFs in front of it.
std::int64_t new_offset(std::int64_t content_at, std::int64_t bare_in_front);

// The bytes of the record, kRecordLength of them.
void encode_record(const Progress& progress, unsigned char* bytes);
// False unless `bytes` are a record this program wrote, whole, and consistent in itself.
bool decode_record(const unsigned char* bytes, std::size_t length, Progress* progress);

// The largest step a record may name: it bounds the memory a resumed run allocates.
inline constexpr std::int64_t kLargestBlock = std::int64_t{16} << 20;
// Steps are multiples of this, so that every read after the first is aligned.
inline constexpr std::int64_t kBlockGranule = 64;

}  // namespace endsnip
