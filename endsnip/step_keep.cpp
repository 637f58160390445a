#include "step_keep.h"

#include <algorithm>
#include <cstring>

#include "checksum.h"
#include "line_ends.h"
#include "progress_record.h"

namespace endsnip {
namespace {

std::int64_t piece_of(std::int64_t at) { return at / kPieceLength; }
std::int64_t piece_start(std::int64_t piece) { return piece * kPieceLength; }
std::int64_t piece_end(std::int64_t piece) { return (piece + 1) * kPieceLength; }

void put(unsigned char* bytes, std::uint64_t value, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get(const unsigned char* bytes, std::size_t length) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}

constexpr unsigned char kLead[kLeadLength] = {kCarriageReturn, kLineFeed};

}  // namespace

StepPlace place_step(std::int64_t start, std::int64_t end, std::int64_t bare_in_front, std::int64_t bare_in_step) {
  StepPlace place;
  place.start = start;
  place.end = end;
  place.bare_in_front = bare_in_front;
  place.output_begin = output_begin(start, bare_in_front);
  place.output_end = new_offset(end, bare_in_front + bare_in_step);
  place.old_end = end;
  return place;
}

void encode_entry(const PieceEntry& entry, unsigned char* bytes) {
  put(bytes, entry.new_checksum, 4);
  put(bytes + 4, entry.old_checksum, 4);
  put(bytes + 8, entry.bare_from_start, 4);
  put(bytes + 12, entry.kept, 2);
  bytes[14] = entry.flags;
  bytes[15] = 0;
}

PieceEntry decode_entry(const unsigned char* bytes) {
  PieceEntry entry;
  entry.new_checksum = static_cast<std::uint32_t>(get(bytes, 4));
  entry.old_checksum = static_cast<std::uint32_t>(get(bytes + 4, 4));
  entry.bare_from_start = static_cast<std::uint32_t>(get(bytes + 8, 4));
  entry.kept = static_cast<std::uint16_t>(get(bytes + 12, 2));
  entry.flags = bytes[14];
  return entry;
}

std::int64_t first_piece(const StepPlace& place) { return piece_of(place.output_begin); }

std::int64_t piece_count(const StepPlace& place) {
  return place.output_end > place.output_begin ? piece_of(place.output_end - 1) - first_piece(place) + 1 : 0;
}

StepKeeper::StepKeeper(const StepPlace& place, unsigned char* kept, std::size_t kept_room, PieceEntry* table,
                       std::size_t table_room)
    : place_(place), kept_(kept), kept_room_(kept_room), table_(table), table_room_(table_room) {
  first_piece_ = first_piece(place);
  cursor_ = place.output_begin;
  next_edge_ = piece_start(first_piece_);
  if (place.start == 0) {
    // The output opens with the lead, in front of content 0.
    enter_piece(false, kInLead);
    cursor_ = static_cast<std::int64_t>(kLeadLength);
  }
}

// The next piece of the output begins with the content byte that lands next.
void StepKeeper::enter_piece(bool after_return, std::uint8_t flags) {
  if (static_cast<std::size_t>(pieces_) >= table_room_) {
    fits_ = false;
    return;
  }
  PieceEntry entry;
  entry.bare_from_start = static_cast<std::uint32_t>(bare_);
  entry.flags = static_cast<std::uint8_t>((after_return ? kAfterReturn : 0) | flags);
  table_[pieces_] = entry;
  ++pieces_;
  next_edge_ = piece_end(first_piece_ + pieces_ - 1);
}

// Keeps content [from, to), all in one piece, of the block that begins at content `at`.
void StepKeeper::keep(std::int64_t from, std::int64_t to, const unsigned char* content, std::int64_t at) {
  if (from >= to) return;
  auto count = static_cast<std::size_t>(to - from);
  std::int64_t index = piece_of(from) - first_piece_;
  if (!fits_ || kept_length_ + count > kept_room_ || index < 0 || index >= pieces_) {
    fits_ = false;
    return;
  }
  std::memcpy(kept_ + kept_length_, content + (from - at), count);
  kept_length_ += count;
  table_[index].kept = static_cast<std::uint16_t>(table_[index].kept + count);
}

// Extends the checksums of the pieces that file bytes [from, to) fall in, the new ones where
// `output`, else the old ones; `bytes` holds the file's bytes from `bytes_at` on.
void StepKeeper::check_spans(std::int64_t from, std::int64_t to, const unsigned char* bytes, std::int64_t bytes_at,
                             bool output) {
  while (from < to && fits_) {
    std::int64_t index = piece_of(from) - first_piece_;
    if (index < 0 || index >= pieces_) {
      fits_ = false;
      return;
    }
    std::int64_t until = std::min(to, piece_end(piece_of(from)));
    std::uint32_t& checksum = output ? table_[index].new_checksum : table_[index].old_checksum;
    checksum = checksum_extend(checksum, bytes + (from - bytes_at), static_cast<std::size_t>(until - from));
    from = until;
  }
}

void StepKeeper::feed(std::int64_t at, const unsigned char* content, std::size_t length, bool after_return,
                      const unsigned char* output, std::size_t output_length) {
  const std::int64_t end = at + static_cast<std::int64_t>(length);
  if (at == place_.start && place_.start > 0) enter_piece(after_return, 0);
  const std::int64_t output_at = at == 0 ? 0 : cursor_;
  // The new bytes tell whether the block holds a bare LF at all.
  const bool any_bare =
      static_cast<std::int64_t>(output_length) > static_cast<std::int64_t>(length + (at == 0 ? kLeadLength : 0));
  // Walks the content from one bare LF to the next: between them every byte moves by the same
  // distance, so that piece edges and kept bytes follow by arithmetic.
  std::int64_t q = at;
  while (q < end && fits_) {
    const std::int64_t shift = cursor_ - q;
    // The next bare LF at or after q, or the block's end.
    std::int64_t bare_at = end;
    for (std::int64_t look = q; any_bare && look < end;) {
      const void* found = std::memchr(content + (look - at), kLineFeed, static_cast<std::size_t>(end - look));
      if (found == nullptr) break;
      std::int64_t line_feed = at + (static_cast<const unsigned char*>(found) - content);
      bool follows_return = line_feed == at ? after_return : content[line_feed - at - 1] == kCarriageReturn;
      if (!follows_return) {
        bare_at = line_feed;
        break;
      }
      look = line_feed + 1;
    }
    // Content [q, bare_at) lands at [q + shift, bare_at + shift): each piece that begins there
    // begins with the content byte that lands on its edge.
    while (next_edge_ < bare_at + shift && fits_) {
      std::int64_t first = next_edge_ - shift;
      enter_piece(first == at ? after_return : content[first - at - 1] == kCarriageReturn, 0);
    }
    // A byte is kept where it lands in a later piece than its own.
    for (std::int64_t from = std::max(q, place_.output_begin); from < bare_at;) {
      std::int64_t piece_limit = piece_end(piece_of(from));
      std::int64_t until = std::min(bare_at, piece_limit);
      keep(std::max(from, piece_limit - shift), until, content, at);
      from = until;
    }
    cursor_ += bare_at - q;
    q = bare_at;
    if (q == end) break;
    // The bare LF: its CR lands at the cursor, its LF right behind.
    bool before_is_return = q == at ? after_return : content[q - at - 1] == kCarriageReturn;
    if (next_edge_ == cursor_) enter_piece(before_is_return, 0);
    if (next_edge_ == cursor_ + 1) enter_piece(before_is_return, kSplit);
    if (q >= place_.output_begin && cursor_ + 1 >= piece_end(piece_of(q))) keep(q, q + 1, content, at);
    cursor_ += 2;
    ++bare_;
    ++q;
  }
  std::int64_t head_to = std::min(end, place_.output_begin);
  if (head_to > at) head_checksum_ = checksum_extend(head_checksum_, content, static_cast<std::size_t>(head_to - at));
  check_spans(std::max(at, place_.output_begin), std::min(end, place_.end), content, at, false);
  check_spans(std::max(output_at, place_.output_begin),
              std::min(output_at + static_cast<std::int64_t>(output_length), place_.output_end), output, output_at,
              true);
  if (cursor_ != output_at + static_cast<std::int64_t>(output_length)) fits_ = false;
}

// The content's and the new bytes' checksums, joined from the head's and the pieces', so that
// each byte is checksummed once; before the bytes behind the content join the pieces' old ones.
void StepKeeper::join_checksums() {
  if (joined_) return;
  joined_ = true;
  content_checksum_ = head_checksum_;
  output_checksum_ = kEmptyChecksum;
  for (std::int64_t i = 0; i < pieces_; ++i) {
    const std::int64_t piece = first_piece_ + i;
    const std::int64_t from = std::max(piece_start(piece), place_.output_begin);
    const std::int64_t output_to = std::min(piece_end(piece), place_.output_end);
    const std::int64_t content_to = std::min(piece_end(piece), place_.end);
    if (output_to > from) {
      output_checksum_ =
          checksum_join(output_checksum_, table_[i].new_checksum, static_cast<std::uint64_t>(output_to - from));
    }
    if (content_to > from) {
      content_checksum_ =
          checksum_join(content_checksum_, table_[i].old_checksum, static_cast<std::uint64_t>(content_to - from));
    }
  }
}

void StepKeeper::feed_behind(std::int64_t at, const unsigned char* bytes, std::size_t length) {
  join_checksums();
  check_spans(std::max(at, place_.output_begin), std::min(at + static_cast<std::int64_t>(length), place_.old_end), bytes,
              at, false);
}

void StepKeeper::finish() {
  join_checksums();
  if (pieces_ != piece_count(place_) || cursor_ != place_.output_end) fits_ = false;
}

PieceState classify_piece(const PieceEntry& entry, std::uint32_t output_now, bool has_content,
                          std::uint32_t content_now) {
  if (output_now == entry.new_checksum) return PieceState::written;
  if (!has_content || content_now == entry.old_checksum) return PieceState::old;
  return PieceState::changed;
}

PieceSpan piece_span(const StepPlace& place, std::int64_t piece) {
  PieceSpan span;
  span.output_from = std::max(piece_start(piece), place.output_begin);
  span.output_to = std::min(piece_end(piece), place.output_end);
  span.content_from = std::max(piece_start(piece), place.output_begin);
  span.content_to = std::min(piece_end(piece), place.old_end);
  if (span.content_to < span.content_from) span.content_to = span.content_from;
  return span;
}

PieceSource piece_source(const StepPlace& place, std::int64_t piece, const PieceEntry& entry) {
  PieceSpan span = piece_span(place, piece);
  PieceSource source;
  if ((entry.flags & kInLead) != 0) {
    source.from = 0;
  } else {
    std::int64_t split = (entry.flags & kSplit) != 0 ? 1 : 0;
    std::int64_t bare = place.bare_in_front + entry.bare_from_start;
    source.from = span.output_from - split - static_cast<std::int64_t>(kLeadLength) - bare;
  }
  // Every content byte makes one new byte at least.
  source.to = std::min(place.end, source.from + (span.output_to - span.output_from) + 1);
  if (source.from < place.start || source.from > source.to) source.from = source.to = place.start;
  return source;
}

void gather_source(const StepPlace& place, const PieceSource& source, const PieceEntry* table,
                   const std::int64_t* kept_at, const PieceState* states, const unsigned char* in_place,
                   const unsigned char* kept, unsigned char* content) {
  const std::int64_t first = first_piece(place);
  for (std::int64_t q = source.from; q < source.to;) {
    std::int64_t index = piece_of(q) - first;
    std::int64_t until = std::min(source.to, piece_end(piece_of(q)));
    if (q < place.output_begin || index < 0 || states[index] != PieceState::written) {
      // In front of the output, or in a piece that still holds its old bytes.
      until = std::min(until, q < place.output_begin ? place.output_begin : until);
      std::memcpy(content + (q - source.from), in_place + (q - source.from), static_cast<std::size_t>(until - q));
    } else {
      std::int64_t suffix_end = std::min(piece_end(piece_of(q)), place.end);
      std::int64_t suffix_from = suffix_end - table[index].kept;
      // The piece's bytes in front of its kept ones are not needed where it is written.
      std::int64_t gap_to = std::min(until, suffix_from);
      if (q < gap_to) {
        std::memset(content + (q - source.from), 0, static_cast<std::size_t>(gap_to - q));
        q = gap_to;
      }
      if (q < until) {
        std::memcpy(content + (q - source.from), kept + kept_at[index] + (q - suffix_from),
                    static_cast<std::size_t>(until - q));
      }
    }
    q = until;
  }
}

bool rebuild_piece(const StepPlace& place, std::int64_t piece, const PieceEntry& entry, const unsigned char* content,
                   unsigned char* output) {
  PieceSpan span = piece_span(place, piece);
  PieceSource source = piece_source(place, piece, entry);
  auto wanted = static_cast<std::size_t>(span.output_to - span.output_from);
  // The lead, then at most twice the content, in a piece's room.
  unsigned char made[kLeadLength + 2 * (kPieceLength + 1)];
  std::size_t length = 0;
  std::size_t skip = (entry.flags & kSplit) != 0 ? 1 : 0;
  if ((entry.flags & kInLead) != 0) {
    std::memcpy(made, kLead, kLeadLength);
    length = kLeadLength;
    skip = static_cast<std::size_t>(span.output_from);
  }
  length += translate_block(content, static_cast<std::size_t>(source.to - source.from),
                            (entry.flags & kAfterReturn) != 0, made + length);
  if (length < skip + wanted) return false;
  std::memcpy(output, made + skip, wanted);
  return checksum_of(output, wanted) == entry.new_checksum;
}

}  // namespace endsnip
