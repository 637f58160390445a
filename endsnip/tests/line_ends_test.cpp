#include "line_ends.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The prepended file for content whose final 0x1A is already gone, translated in blocks of
// `block_length` bytes, each knowing only the byte in front of it.
std::string prepended(const std::string& content, std::size_t block_length) {
  std::string out = "\r\n";
  std::uint64_t bare = 0;
  for (std::size_t start = 0; start < content.size(); start += block_length) {
    std::size_t count = std::min(block_length, content.size() - start);
    bool after_return = start > 0 && content[start - 1] == '\r';
    std::string translated(2 * count, '\0');
    std::size_t produced = translate_block(bytes_of(content) + start, count, after_return,
                                           reinterpret_cast<unsigned char*>(translated.data()));
    EXPECT_LE(produced, 2 * count);
    out.append(translated, 0, produced);
    bare += count_bare_line_feeds(bytes_of(content) + start, count, after_return);
  }
  EXPECT_EQ(prepended_length(content.size(), bare), out.size());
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

TEST(TranslateBlock, PutsCrLfInFrontAndACrBeforeEachBareLf) {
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
    for (std::size_t block : {1u, 2u, 3u, 4096u}) {
      SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(block));
      EXPECT_EQ(prepended(c.content, block), c.after);
    }
  }
}

TEST(ByteRules, AgreeWithTheTextModeModelOnRandomContent) {
  // Few distinct bytes, so that every pairing of CR, LF and Ctrl-Z comes up often.
  const char alphabet[] = {'a', '\r', '\n', '\x1a', '\0', '\xff'};
  std::mt19937 random(20261222);
  // Short blocks split CR LF pairs everywhere; long ones reach the lane-wide paths.
  const std::size_t blocks[] = {1, 2, 3, 5, 15, 16, 17, 33, 100, 4096};
  for (int round = 0; round < 8000; ++round) {
    std::size_t longest = round % 2 == 0 ? 40 : 400;
    std::size_t length = std::uniform_int_distribution<std::size_t>(0, longest)(random);
    std::string file;
    // Every few rounds the bytes are mostly plain, as in real text with long lines.
    bool sparse = round % 4 == 1;
    for (std::size_t i = 0; i < length; ++i) {
      file.push_back(sparse && random() % 8 != 0 ? 'a' : alphabet[random() % sizeof alphabet]);
    }
    std::size_t block = blocks[random() % std::size(blocks)];
    SCOPED_TRACE("round " + std::to_string(round) + ", blocks of " + std::to_string(block));
    ASSERT_EQ(trimmed(file), endsnip_model::trim(file));
    std::string content = file;
    if (!content.empty() && content.back() == '\x1a') content.pop_back();
    ASSERT_EQ(prepended(content, block), endsnip_model::prepend(file));
  }
}

}  // namespace
}  // namespace endsnip
