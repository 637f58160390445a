// What a step of the rewrite keeps so that its output, torn anywhere in pieces, can be
// finished by the next run: pure functions over bytes.
//
// A step rewrites content [start, end) into the new bytes [output begin, output end). Where
// the output covers the step's own content, a write cut short by a kill, or a power cut that
// leaves any subset of the output's pieces on the disk, destroys content the step still needs.
// Before its output is written, a step therefore keeps:
// - a table entry for every piece of the output (kPieceLength bytes of the file, aligned): the
//   checksum of its new bytes, the checksum of the content it held, and where its new bytes
//   begin in the content;
// - the content bytes whose new place lies in a later piece than their own (the kept bytes):
//   only those can be lost, with a piece that reached the disk while the one they move to did
//   not; elsewhere a byte is still in place or has reached its new place in the same piece.
// A piece of the output then reads either as its new bytes or as its old ones, and the new
// bytes of each old piece follow from content that is still in place or kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace endsnip {

// The unit in which a write reaches the disk after a power cut: a page of the page cache.
inline constexpr std::int64_t kPieceLength = 4096;
inline constexpr std::size_t kTableEntryLength = 16;

struct StepPlace {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t bare_in_front = 0;  // the bare LFs in content [0, start)
  std::int64_t output_begin = 0;
  std::int64_t output_end = 0;
  // The old bytes of the output's pieces are known up to here: the content's end, or, where
  // the file behind the content holds bytes a step knows (the first step, before any other
  // has written there), further.
  std::int64_t old_end = 0;
};

// Where content [start, end) goes, with `bare_in_step` bare LFs among it.
StepPlace place_step(std::int64_t start, std::int64_t end, std::int64_t bare_in_front, std::int64_t bare_in_step);

struct PieceEntry {
  std::uint32_t new_checksum = 0;     // the piece's new bytes, within the output
  std::uint32_t old_checksum = 0;     // the content it held, within [output begin, end)
  std::uint32_t bare_from_start = 0;  // bare LFs in content [start, first): `first` is the
                                      // content byte whose new bytes begin the piece's output
  std::uint16_t kept = 0;             // its last `kept` content bytes are kept
  std::uint8_t flags = 0;
};
// The byte in front of `first` is a CR.
inline constexpr std::uint8_t kAfterReturn = 1;
// `first` is a bare LF whose CR ends the piece before.
inline constexpr std::uint8_t kSplit = 2;
// The piece's output begins in the lead CR LF, in front of content 0.
inline constexpr std::uint8_t kInLead = 4;

void encode_entry(const PieceEntry& entry, unsigned char* bytes);
PieceEntry decode_entry(const unsigned char* bytes);

// The pieces of the file that hold the step's output, first and count.
std::int64_t first_piece(const StepPlace& place);
std::int64_t piece_count(const StepPlace& place);

// Builds a step's kept bytes and table from its content, fed in order from start to end, and
// its translation (translate_block's, with the lead in front of content 0).
class StepKeeper {
 public:
  // `kept` and `table` have room for `kept_room` bytes and `table_room` entries; more than that
  // overflows, which `fits` then tells.
  StepKeeper(const StepPlace& place, unsigned char* kept, std::size_t kept_room, PieceEntry* table,
             std::size_t table_room);
  // Content [at, at + length), the byte in front of it a CR or not, and its new bytes.
  void feed(std::int64_t at, const unsigned char* content, std::size_t length, bool after_return,
            const unsigned char* output, std::size_t output_length);
  // The file's bytes [at, at + length) behind the content, up to the place's old end, as the
  // step's output will find them.
  void feed_behind(std::int64_t at, const unsigned char* bytes, std::size_t length);
  // Completes the table once the whole step has been fed.
  void finish();

  bool fits() const { return fits_; }
  std::size_t kept_length() const { return kept_length_; }
  std::size_t table_entries() const { return static_cast<std::size_t>(pieces_); }
  // Once finished: content [start, end), and the new bytes.
  std::uint32_t content_checksum() const { return content_checksum_; }
  std::uint32_t output_checksum() const { return output_checksum_; }
  std::uint32_t head_checksum() const { return head_checksum_; }         // content [start, output begin)

 private:
  void enter_piece(bool after_return, std::uint8_t flags);
  void keep(std::int64_t from, std::int64_t to, const unsigned char* content, std::int64_t at);
  void check_spans(std::int64_t from, std::int64_t to, const unsigned char* bytes, std::int64_t bytes_at,
                   bool output);
  void join_checksums();

  StepPlace place_;
  unsigned char* kept_;
  std::size_t kept_room_;
  PieceEntry* table_;
  std::size_t table_room_;
  bool fits_ = true;
  std::int64_t first_piece_ = 0;
  std::int64_t pieces_ = 0;          // entries entered so far
  std::int64_t cursor_ = 0;          // where the next new byte goes
  std::int64_t next_edge_ = 0;       // where the next piece begins
  std::int64_t bare_ = 0;            // bare LFs in content [start, next)
  std::size_t kept_length_ = 0;
  std::uint32_t content_checksum_ = 0;
  std::uint32_t output_checksum_ = 0;
  std::uint32_t head_checksum_ = 0;
  bool joined_ = false;
};

// What a piece of the output holds now, told from the checksums of its output part and of its
// content part (`has_content` false where the piece holds none of the step's content).
enum class PieceState { written, old, changed };
PieceState classify_piece(const PieceEntry& entry, std::uint32_t output_now, bool has_content,
                          std::uint32_t content_now);

// Where a piece's output part begins and ends in the file, and its content part.
struct PieceSpan {
  std::int64_t output_from = 0, output_to = 0;
  std::int64_t content_from = 0, content_to = 0;  // its old bytes that are known; empty where none
};
PieceSpan piece_span(const StepPlace& place, std::int64_t piece);

// The content the new bytes of a piece are made from: [from, to), then what `rebuild_piece`
// needs of it.
struct PieceSource {
  std::int64_t from = 0;
  std::int64_t to = 0;
};
PieceSource piece_source(const StepPlace& place, std::int64_t piece, const PieceEntry& entry);

// The content a piece is rebuilt from, [source.from, source.to): from `in_place` (the file's
// bytes from source.from on) where a byte's own piece is old or lies in front of the output,
// from the kept bytes where it is written; `kept_at[i]` is where the kept bytes of the step's
// i-th piece begin among `kept`. A byte in neither place lies beyond what the piece is made
// from; it reads as 0, and where the table and the file disagree, the rebuilt bytes' checksum
// tells.
void gather_source(const StepPlace& place, const PieceSource& source, const PieceEntry* table,
                   const std::int64_t* kept_at, const PieceState* states, const unsigned char* in_place,
                   const unsigned char* kept, unsigned char* content);

// The new bytes of a piece, `span.output_to - span.output_from` of them, made from `content`
// (content [source.from, source.to)); false where the content does not make them.
bool rebuild_piece(const StepPlace& place, std::int64_t piece, const PieceEntry& entry, const unsigned char* content,
                   unsigned char* output);

}  // namespace endsnip
