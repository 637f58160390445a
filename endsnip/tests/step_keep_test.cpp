// What a step keeps against a torn write, as plain functions: every way the output's pieces
// can be torn is finished from the content still in place and the kept bytes alone.
#include "step_keep.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "checksum.h"
#include "line_ends.h"
#include "model.h"
#include "progress_record.h"

namespace endsnip {
namespace {

std::int64_t bare_in(const std::string& content, std::int64_t from, std::int64_t to) {
  std::int64_t bare = 0;
  for (std::int64_t q = from; q < to; ++q) {
    if (content[q] == '\n' && (q == 0 || content[q - 1] != '\r')) ++bare;
  }
  return bare;
}

const unsigned char* bytes_of(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// A step of the rewrite of `content`, with the table and kept bytes its keeper made.
struct KeptStep {
  StepPlace place;
  std::vector<PieceEntry> table;
  std::vector<unsigned char> kept;
  std::string output;  // the step's new bytes, output_begin on
  bool fits = false;
};

KeptStep keep_step(const std::string& content, std::int64_t start, std::int64_t end, std::size_t block) {
  KeptStep step;
  step.place = place_step(start, end, bare_in(content, 0, start), bare_in(content, start, end));
  step.table.resize(static_cast<std::size_t>(piece_count(step.place)) + 1);
  step.kept.resize(static_cast<std::size_t>(end - start) + 1);
  StepKeeper keeper(step.place, step.kept.data(), step.kept.size(), step.table.data(), step.table.size());
  for (std::int64_t at = start; at < end;) {
    std::int64_t to = std::min<std::int64_t>(end, at + static_cast<std::int64_t>(block));
    bool after_return = at > 0 && content[at - 1] == '\r';
    std::string output(2 * (to - at) + kLeadLength, '\0');
    std::size_t length = 0;
    if (at == 0) {
      output[0] = '\r';
      output[1] = '\n';
      length = kLeadLength;
    }
    length += translate_block(bytes_of(content) + at, static_cast<std::size_t>(to - at), after_return,
                              reinterpret_cast<unsigned char*>(output.data()) + length);
    output.resize(length);
    keeper.feed(at, bytes_of(content) + at, static_cast<std::size_t>(to - at), after_return, bytes_of(output),
                output.size());
    step.output += output;
    at = to;
  }
  keeper.finish();
  step.fits = keeper.fits();
  step.table.resize(keeper.table_entries());
  step.kept.resize(keeper.kept_length());
  return step;
}

// The file as the step found it: the content in place, other bytes behind it.
std::string file_before(const std::string& content, const KeptStep& step) {
  std::string file = content;
  file.resize(static_cast<std::size_t>(step.place.output_end) + kPieceLength, 'z');
  return file;
}

// Finishes the torn file from the table and the kept bytes; false where it cannot.
bool finish_torn(const KeptStep& step, std::string& file, std::vector<PieceState>* states) {
  const std::int64_t first = first_piece(step.place);
  std::vector<std::int64_t> kept_at(step.table.size());
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < step.table.size(); ++i) {
    kept_at[i] = offset;
    offset += step.table[i].kept;
  }
  states->assign(step.table.size(), PieceState::old);
  for (std::size_t i = 0; i < step.table.size(); ++i) {
    PieceSpan span = piece_span(step.place, first + static_cast<std::int64_t>(i));
    std::uint32_t output_now = checksum_of(bytes_of(file) + span.output_from, span.output_to - span.output_from);
    std::uint32_t content_now = checksum_of(bytes_of(file) + span.content_from, span.content_to - span.content_from);
    (*states)[i] = classify_piece(step.table[i], output_now, span.content_to > span.content_from, content_now);
    if ((*states)[i] == PieceState::changed) return false;
  }
  std::string rebuilt = file;
  for (std::size_t i = 0; i < step.table.size(); ++i) {
    if ((*states)[i] != PieceState::old) continue;
    std::int64_t piece = first + static_cast<std::int64_t>(i);
    PieceSource source = piece_source(step.place, piece, step.table[i]);
    std::string content(static_cast<std::size_t>(source.to - source.from), '\0');
    gather_source(step.place, source, step.table.data(), kept_at.data(), states->data(), bytes_of(file) + source.from,
                  step.kept.data(), reinterpret_cast<unsigned char*>(content.data()));
    PieceSpan span = piece_span(step.place, piece);
    std::string output(static_cast<std::size_t>(span.output_to - span.output_from), '\0');
    if (!rebuild_piece(step.place, piece, step.table[i], bytes_of(content), reinterpret_cast<unsigned char*>(output.data()))) {
      return false;
    }
    rebuilt.replace(static_cast<std::size_t>(span.output_from), output.size(), output);
  }
  file = rebuilt;
  return true;
}

struct StepCase {
  const char* name;
  std::string content;
  std::int64_t start;
  std::int64_t end;
  std::size_t block;  // the pieces the keeper is fed in
};

std::string lines(std::size_t count, const std::string& line_end, std::size_t width) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += std::string(width, static_cast<char>('a' + i % 26)) + line_end;
  return text + "end";
}

std::vector<StepCase> step_cases() {
  std::mt19937 random(7);
  std::string mixed;
  const char alphabet[] = {'\r', '\n', 'x', 'y', '\n', '\r', 'z'};
  for (int i = 0; i < 30000; ++i) mixed.push_back(alphabet[random() % sizeof alphabet]);
  std::string crlf = lines(900, "\r\n", 40);
  std::string bare = lines(900, "\n", 40);
  return {
      {"CR LF, a middle step", crlf, 8192, 30000, 1000},
      {"CR LF, from the start", crlf, 0, 20000, 4096},
      {"bare LF, a middle step", bare, 4000, 20000, 777},
      {"bare LF, from the start", bare, 0, 15000, 4096},
      {"every mix of CR and LF", mixed, 6000, 26000, 1500},
      {"every mix, from the start", mixed, 0, 12000, 333},
      {"a small file", "one\ntwo\r\nthree", 0, 14, 4096},
  };
}

// Every subset of the output's pieces written (sampled where there are many) is finished to the
// step's new bytes, and no other byte of the file changes.
TEST(StepKeep, EveryTornOutputIsFinishedFromTheContentInPlaceAndTheKeptBytes) {
  std::mt19937 random(11);
  for (const StepCase& c : step_cases()) {
    SCOPED_TRACE(c.name);
    KeptStep step = keep_step(c.content, c.start, c.end, c.block);
    ASSERT_TRUE(step.fits);
    const std::string before = file_before(c.content, step);
    std::string after = before;
    after.replace(static_cast<std::size_t>(step.place.output_begin), step.output.size(), step.output);
    const std::size_t pieces = step.table.size();
    const int rounds = pieces < 12 ? 1 << pieces : 3000;
    for (int round = 0; round < rounds; ++round) {
      std::string torn = before;
      std::string written;
      for (std::size_t i = 0; i < pieces; ++i) {
        bool lands = pieces < 12 ? ((round >> i) & 1) != 0 : random() % 2 == 0;
        written += lands ? '1' : '0';
        if (!lands) continue;
        PieceSpan span = piece_span(step.place, first_piece(step.place) + static_cast<std::int64_t>(i));
        torn.replace(static_cast<std::size_t>(span.output_from), span.output_to - span.output_from,
                     after, static_cast<std::size_t>(span.output_from), span.output_to - span.output_from);
      }
      SCOPED_TRACE("pieces written: " + written);
      std::vector<PieceState> states;
      ASSERT_TRUE(finish_torn(step, torn, &states));
      ASSERT_TRUE(torn == after);
    }
  }
}

TEST(StepKeep, KeepsOnlyWhatCanBeLost) {
  // CR LF content moves by two bytes: two bytes a piece are kept, and a table entry.
  std::string crlf = lines(2000, "\r\n", 60);
  KeptStep step = keep_step(crlf, 8192, 8192 + 40960, 4096);
  ASSERT_TRUE(step.fits);
  EXPECT_EQ(step.kept.size(), 2u * 10);
  // Content that moves by more than a piece keeps every byte the output covers.
  std::string bare = std::string(5000, '\n') + lines(500, "\r\n", 60);
  KeptStep far = keep_step(bare, 12000, 20000, 4096);
  ASSERT_TRUE(far.fits);
  EXPECT_EQ(static_cast<std::int64_t>(far.kept.size()), far.place.end - far.place.output_begin);
}

TEST(StepKeep, APieceThatIsNeitherOldNorNewIsAChange) {
  std::string crlf = lines(900, "\r\n", 40);
  KeptStep step = keep_step(crlf, 8192, 30000, 4096);
  std::string file = file_before(crlf, step);
  file[static_cast<std::size_t>(step.place.output_begin) + 5000] ^= 1;
  std::vector<PieceState> states;
  EXPECT_FALSE(finish_torn(step, file, &states));
}

}  // namespace
}  // namespace endsnip
