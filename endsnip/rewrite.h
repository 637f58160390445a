// The rewrite of a file's content in place, shared by the prepend and by the recovery of an
// interrupted one: the work area, the growth of the file, the steps from the content's end
// towards its start with the progress record kept, and the end of the rewrite.
//
// With a record, every step's output lands only where the record on the disk relies on no
// byte: a step whose output covers its own content keeps what a torn output would lose first
// (step_keep.h) and records that; every other step writes behind the record's pending content.
// A record is written only once the bytes it vouches for are on the disk (a sync in front of
// it), and no byte it no longer vouches for is overwritten before it is on the disk (a sync
// behind it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "file.h"
#include "outcome.h"
#include "progress_record.h"
#include "step_keep.h"

namespace endsnip {

// The rewrite's unit of reading and writing: small enough to stay in cache, large enough that
// the system calls cost nothing beside the copies. Tests run with smaller ones.
inline constexpr std::size_t kBlockLength = 1u << 20;
// The most content a step rewrites between two records where a sync costs a wait for the disk:
// a few syncs per gigabyte, and the work a crash can undo stays small.
inline constexpr std::int64_t kLargestStep = std::int64_t{256} << 20;
// From this shift of the content on, steps keep nothing: two syncs for a step of this size
// cost less than writing its bytes twice, as a step that kept them would.
inline constexpr std::int64_t kShiftWithoutKeep = std::int64_t{512} << 10;
// The most a slot behind the new end may take of the disk, and of memory while a step is kept.
inline constexpr std::int64_t kLargestSlot = std::int64_t{2} << 20;

struct RewriteSettings {
  std::size_t block_length = kBlockLength;
  std::int64_t largest_step = kLargestStep;
  std::int64_t shift_without_keep = kShiftWithoutKeep;
  std::int64_t largest_slot = kLargestSlot;
};

inline std::int64_t as_length(std::size_t length) { return static_cast<std::int64_t>(length); }
inline std::size_t as_count(std::int64_t length) { return static_cast<std::size_t>(length); }

// The rewrite's memory: a block of content and the byte in front of it, room for its
// translation (which at most doubles it) and a piece carried over, and the room of a step's
// kept bytes and table.
struct WorkArea {
  unsigned char* bytes = nullptr;
  std::size_t block = 0;
  unsigned char* kept = nullptr;       // a step's kept bytes and encoded table, as stored
  std::size_t kept_room = 0;
  PieceEntry* entries = nullptr;       // a step's table
  PieceState* states = nullptr;        // what each piece of a torn step holds
  std::int64_t* kept_at = nullptr;     // where each piece's kept bytes begin
  std::size_t entry_room = 0;
  unsigned char* content() const;
  unsigned char* translated() const { return content() + block; }
  std::size_t translated_length() const { return 2 * block; }
  unsigned char* carried() const { return translated() + 2 * block + kPieceLength; }
};

// `kept_room` bytes for a step's kept bytes and table; 0 where the run keeps no record.
bool allocate_area(WorkArea* area, std::size_t block, std::size_t kept_room);
void release_area(WorkArea* area);

// What the measure found of each block of the content: its bare LFs, and where timestamps
// are too coarse to show a change, a checksum that the rewrite holds the block against.
struct BlockSum {
  std::uint32_t checksum = 0;
  std::uint32_t bare = 0;
};

struct BlockSums {
  BlockSum* blocks = nullptr;
  std::int64_t count = 0;
  bool checked = false;  // the checksums are held against the blocks as the rewrite reads them
};

bool allocate_sums(BlockSums* sums, std::int64_t content_length, std::size_t block);
void release_sums(BlockSums* sums);

enum class Growth { done, no_space, read_failed, changed };
// record_failed: the record, or what a step keeps, could not be stored; the record on the disk
// is the last one that could.
enum class Rewrite { done, read_failed, write_failed, changed, record_failed };

Outcome outcome_of(Rewrite rewrite);
Outcome outcome_of(Growth growth);

// Writes zeros over the new tail, from `size` to `new_length`, where the file system cannot
// allocate ahead; 0, or -1 with the size put back.
int fill_tail(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size, std::int64_t new_length);

// The file grows from `size` to `new_length`, the new bytes zero, with room for the whole
// rewrite made sure of before (`space`, from the layer's reserve_space).
Growth grow_file(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size, std::int64_t new_length,
                 Space space);

struct Rewriter {
  FileLayer& files;
  FileHandle file;
  const WorkArea& area;
  Progress& record;          // the plan; where `recording`, the record as the disk has it
  const RewriteSettings& settings;
  const BlockSums& sums;     // every block's bare LFs, in front of where the rewrite stands
  bool recording = false;
  bool syncing = true;       // syncs reach a disk: the file is not in memory
  // Where the rewrite stands: content [done_from, content_length) is rewritten.
  std::int64_t done_from = 0;
  std::int64_t bare_in_front = 0;      // the bare LFs in content [0, done_from)
  std::uint32_t done_checksum = 0;     // the new bytes from content done_from on
  std::uint32_t suffix_checksum = 0;   // content [done_from, content_length) as it was
  std::int64_t relied_from = 0;        // the record on the disk relies on no byte from here on
  std::int64_t next_slot = 0;
  bool record_left = false;  // without `recording`: a record from before that could not be removed
  // The run began with writers held off: the slots are cut only while they still are, so that
  // a writer let in meanwhile never has bytes cut.
  bool guarded = false;
};

// A Rewriter standing where `record` says, before any step of it.
void stand_at_record(Rewriter& rewriter);

// The content's new bytes, where `record` says the rewrite stands: every step down to the
// content's start, the lead included. The record is kept where `recording`.
Rewrite rewrite_steps(Rewriter& rewriter);

// Finds what every piece of the output of the step the record has under way holds, before any
// byte moves: Rewrite::done when each holds its new bytes or its old ones (`*any_written` then
// tells whether one holds its new bytes), Rewrite::changed otherwise, or where what the step
// kept is not whole.
Rewrite verify_step(Rewriter& rewriter, bool* any_written);

// Writes the new bytes of the step the record on the disk has under way: all of them where the
// run that recorded it goes on (`fresh`); after an interruption and `verify_step`, those of
// every piece that does not hold them yet, made from the content in place and the bytes the
// step kept. The rewrite then stands at the step's start.
Rewrite complete_step(Rewriter& rewriter, bool fresh);

// Stores `next` as the record once what it vouches for is on the disk, and makes it reach the
// disk; the record before stays where that fails.
Rewrite advance_record(Rewriter& rewriter, const Progress& next);

// The record that the file has grown to its working length, once the growth is on the disk:
// from then on, the bytes behind the content are the run's.
Rewrite record_growth(Rewriter& rewriter);

// After the rewrite: the new content on the disk; with a record, the slots cut off (bytes
// another process appended behind them moved down first) and the record removed; the file
// closed.
Outcome finish_rewrite(Rewriter& rewriter);

// From a record that says the new content is whole: the bytes appended behind the slots
// moved down, the slots cut off, the record removed.
Rewrite cut_slots(Rewriter& rewriter);

}  // namespace endsnip
