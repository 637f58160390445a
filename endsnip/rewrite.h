// The machinery of a rewrite in place, shared by the prepend and by the recovery of an
// interrupted one: the work area, the growth of the file, the steps from the content's end
// towards its start with the progress record kept, and the end of the rewrite.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file.h"
#include "outcome.h"
#include "progress_record.h"

namespace endsnip {

inline std::int64_t as_length(std::size_t length) { return static_cast<std::int64_t>(length); }
inline std::size_t as_count(std::int64_t length) { return static_cast<std::size_t>(length); }

// One allocation for a rewrite: a block of content, the byte in front of it, and room for its
// translation, which at most doubles it.
struct WorkArea {
  unsigned char* bytes = nullptr;
  std::size_t block = 0;
  unsigned char* content() const;
  unsigned char* translated() const { return content() + block; }
  std::size_t translated_length() const { return 2 * block; }
};

bool allocate_area(WorkArea* area, std::size_t block);
void release_area(WorkArea* area);

// What the measure pass found of one block, where timestamps are too coarse to show a change:
// the rewrite holds each block it reads again against it.
struct BlockSum {
  std::uint64_t checksum = 0;
  std::int64_t bare = 0;
};

struct BlockSums {
  BlockSum* blocks = nullptr;
  std::int64_t count = 0;
};

void release_sums(BlockSums* sums);

enum class Growth { done, no_space, read_failed, changed };
enum class Rewrite { done, read_failed, write_failed, changed };

Outcome outcome_of(Rewrite rewrite);
Outcome outcome_of(Growth growth);

// Writes zeros over the new tail, from `size` to `new_length`, where the file system cannot
// allocate ahead; 0, or -1 with the size put back.
int fill_tail(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size, std::int64_t new_length);

// The file grows to `new_length`, the new bytes zero, with room for the whole rewrite made
// sure of before.
Growth grow_file(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t size, std::int64_t new_length);

// A checksum of the content's first and last blocks as the file holds them now; 0 when they
// cannot be read.
std::uint64_t ends_checksum(FileLayer& files, FileHandle file, const WorkArea& area, std::int64_t length);

// The rewrite in steps of one block from the content's end towards its start: each block lands
// behind where it stood, so that no byte is overwritten before it has been read. With a
// record, no byte the record vouches for is overwritten either: a step that would overwrite
// its own bytes keeps them in a slot first, and the record moves on before a step would
// overwrite bytes it names as still to be read.
struct Rewriter {
  FileLayer& files;
  FileHandle file;
  const WorkArea& area;
  Progress& record;   // as stored with the file, while `recording`
  bool recording;
  const BlockSums* sums;  // where a change can only be seen by the bytes
  bool slots = false;     // the file has grown by the slots, to be cut off at the end
};

// Stores `next` as the file's record; 0, or -1 when it cannot be kept.
int store(Rewriter& rewriter, const Progress& next);

// Rewrites content [0, end), whose bare LFs number `bare_in_front`, in front of what is done.
Rewrite rewrite_backwards(Rewriter& rewriter, std::int64_t end, std::int64_t bare_in_front);

// After the rewrite: the record says the file is whole, the slots are cut off and the record
// goes, the file is closed.
Outcome finish_file(Rewriter& rewriter, std::int64_t length_now);

}  // namespace endsnip
