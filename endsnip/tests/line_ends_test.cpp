#include "line_ends.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "model.h"

namespace endsnip {
namespace {

const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string trimmed(const std::string& content) {
  return content.substr(0, content.size() - count_trailing_line_ends(bytes_of(content), content.size()));
}

// The prepended file with the 0x1A already gone, built piece by piece at the given capacity.
std::string prepended(const std::string& content, std::size_t capacity) {
  std::string out;
  std::string piece(capacity, '\0');
  PrependCursor cursor;
  for (;;) {
    std::size_t filled = next_prepended_piece(bytes_of(content), content.size(), cursor,
                                              reinterpret_cast<unsigned char*>(piece.data()), capacity);
    if (filled == 0) break;
    EXPECT_LE(filled, capacity);
    out.append(piece, 0, filled);
  }
  return out;
}

struct TrimCase {
  const char* name;
  std::string before;
  std::string after;
};

TEST(CountTrailingLineEnds, CutsOnlyTheRunAtTheEnd) {
  const TrimCase cases[] = {
      {"empty", "", ""},
      {"no line end", "abc", "abc"},
      {"CR LF", "abc\r\n", "abc"},
      {"mixed run", "abc\n\r\n\n\r", "abc"},
      {"inner line ends stay", "a\r\n\r\nb\r\n", "a\r\n\r\nb"},
      {"blank stays", "abc \r\n", "abc "},
      {"Ctrl-Z ends the run", "abc\r\n\x1a", "abc\r\n\x1a"},
      {"only LF", "\n", ""},
      {"only line ends", "\r\n\r\n", ""},
      {"NUL ends the run", std::string("a\0\n", 3), std::string("a\0", 2)},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimmed(c.before), c.after);
  }
}

struct PrependCase {
  const char* name;
  std::string content;  // after the final 0x1A is gone
  std::string after;
};

TEST(NextPrependedPiece, PutsCrLfInFrontAndACrBeforeEachBareLf) {
  const PrependCase cases[] = {
      {"empty", "", "\r\n"},
      {"CR LF kept", "AB\r\nC", "\r\nAB\r\nC"},
      {"bare LF gains CR", "A\nB", "\r\nA\r\nB"},
      {"lone CR kept", "A\rB", "\r\nA\rB"},
      {"CR CR LF", "A\r\r\nB", "\r\nA\r\r\nB"},
      {"inner Ctrl-Z", "A\x1a" "B", "\r\nA\x1a" "B"},
      {"first byte LF", "\nA", "\r\n\r\nA"},
      {"LF LF", "\n\n", "\r\n\r\n\r\n"},
      {"final CR", "X\r", "\r\nX\r"},
      {"NUL and FF", std::string("\0\xff\n", 3), std::string("\r\n\0\xff\r\n", 6)},
  };
  for (const PrependCase& c : cases) {
    for (std::size_t capacity : {2u, 3u, 5u, 4096u}) {
      SCOPED_TRACE(std::string(c.name) + ", capacity " + std::to_string(capacity));
      EXPECT_EQ(prepended(c.content, capacity), c.after);
      EXPECT_EQ(prepended_length(bytes_of(c.content), c.content.size()), c.after.size());
    }
  }
}

TEST(ByteRules, AgreeWithTheTextModeModelOnRandomContent) {
  // Few distinct bytes, so that every pairing of CR, LF and Ctrl-Z comes up often.
  const char alphabet[] = {'a', '\r', '\n', '\x1a', '\0', '\xff'};
  std::mt19937 random(20261222);
  for (int round = 0; round < 5000; ++round) {
    std::size_t length = std::uniform_int_distribution<std::size_t>(0, 40)(random);
    std::string file;
    for (std::size_t i = 0; i < length; ++i) file.push_back(alphabet[random() % sizeof alphabet]);
    std::size_t capacity = std::uniform_int_distribution<std::size_t>(2, 9)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", capacity " + std::to_string(capacity));
    ASSERT_EQ(trimmed(file), endsnip_model::trim(file));
    std::string content = file;
    if (!content.empty() && content.back() == '\x1a') content.pop_back();
    ASSERT_EQ(prepended(content, capacity), endsnip_model::prepend(file));
  }
}

}  // namespace
}  // namespace endsnip
