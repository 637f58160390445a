// The caller's shared object as the sink of the received text on Linux: each piece lands below
// the size the object has when it is written, so that the object never grows, and the bytes it
// writes over are kept first, in memory of ferrit's own, so that a run that fails gives the
// object back as the caller left it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrit {

struct CallerObject {
  int descriptor = -1;
  // 0 where pieces go in with positioned writes; otherwise the size of the pages through whose
  // passing mapping they go, where a positioned write cannot place them (a descriptor opened for
  // appending writes at the end whatever the offset; a huge-page object takes no write at all).
  std::size_t mapped_page_bytes = 0;
  std::size_t block_bytes = 1;    // the file system's block, of which its holes are made
  std::uint64_t kept_end = 0;     // every byte below this is kept, or was a hole
  std::uint64_t hole_end = 0;     // from `kept_end` up to here the object held no data when looked at
  // The object holds a block for each of its bytes: every byte is kept, since SEEK_DATA tells a
  // block that was only reserved (fallocate) as a hole, and a hole given back would free it.
  bool allocated_whole = false;
  // Its file system writes each block written over anew (copy-on-write), so that putting the
  // caller's bytes back takes room as well.
  bool writes_anew = false;
  int kept = -1;                  // a memfd of ferrit's own holding the bytes written over, at their offsets
};

// Takes the caller's open `descriptor` as the object, with nothing written yet; 0, or the errno
// of what could not be learnt of it.
int take_caller_object(CallerObject* object, int descriptor);

// The text sink's calls on a CallerObject (the context): the write refuses, with ENOSPC, a piece
// that does not fit below the object's size as it is now, and with ETIMEDOUT any piece once the
// run's bound has passed.
int write_to_caller_object(void* context, std::uint64_t offset, const unsigned char* bytes, std::size_t count);
int read_from_caller_object(void* context, std::uint64_t offset, unsigned char* bytes, std::size_t count);

// True while bytes have been written into the object that are neither given back nor let go.
bool holds_written_bytes(const CallerObject& object);

// Puts every byte written into the object back as the caller left it, as far as the object's
// size is now: a hole where it was a hole, the caller's bytes elsewhere. 0, or the errno of the
// first part that could not be put back (every other part is put back all the same).
int give_back_caller_object(CallerObject* object);

// Lets the first `length` bytes written stay, whatever comes, and gives back what was written
// past them (an earlier answer's longer text); 0, or the errno as for the whole object, and then
// nothing is let stay: the object is given back whole by `give_back_caller_object`.
int keep_caller_object_text(CallerObject* object, std::uint64_t length);

}  // namespace ferrit
