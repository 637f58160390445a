#include "line_ends.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "line_end_code.h"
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

namespace endsnip {
namespace {

// The codes this processor runs, each named for SCOPED_TRACE.
std::vector<const LineEndCode*> runnable_codes() {
  std::size_t count = 0;
  const LineEndCode* codes = line_end_codes(&count);
  std::vector<const LineEndCode*> runnable;
  for (std::size_t i = 0; i < count; ++i) {
    if (codes[i].runs_here()) runnable.push_back(&codes[i]);
  }
  return runnable;
}

// Random bytes with CR, LF and their neighbours in every pairing: `density` in 16ths says how
// many bytes are drawn from the line-end alphabet rather than plain text.
std::string random_bytes(std::mt19937& random, std::size_t length, unsigned density) {
  const char alphabet[] = {'\r', '\n', '\n', '\x1a', '\0', '\xff', 'a'};
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) {
    bytes.push_back(random() % 16 < density ? alphabet[random() % sizeof alphabet] : 'x');
  }
  return bytes;
}

// Runs `code` on `content` placed `offset` bytes into a buffer of its own, into an output of
// exactly twice its length, so that a sanitizer sees any read or write past either.
std::string translated_by(const LineEndCode& code, const std::string& content, std::size_t offset,
                          bool after_return, std::uint64_t* bare) {
  std::vector<unsigned char> input(offset + content.size());
  std::copy(content.begin(), content.end(), input.begin() + static_cast<std::ptrdiff_t>(offset));
  std::vector<unsigned char> output(2 * content.size());
  const unsigned char* block = input.data() + offset;
  *bare = code.count_bare_line_feeds(block, content.size(), after_return);
  std::size_t produced = code.translate_block(block, content.size(), after_return, output.data());
  EXPECT_LE(produced, output.size());
  return std::string(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(produced));
}

TEST(LineEndCodes, ThePlainCodeIsAlwaysThereAndTheWidestRunnableIsUsed) {
  std::vector<const LineEndCode*> codes = runnable_codes();
  ASSERT_FALSE(codes.empty());
  EXPECT_STREQ(codes.front()->name, "plain");
  const std::string sample = "a\nb\r\nc\n\n\r" + std::string(100, 'x') + "\n";
  std::uint64_t bare = 0;
  std::string widest = translated_by(*codes.back(), sample, 0, false, &bare);
  std::string used(2 * sample.size(), '\0');
  used.resize(translate_block(bytes_of(sample), sample.size(), false, reinterpret_cast<unsigned char*>(used.data())));
  EXPECT_EQ(used, widest);
  EXPECT_EQ(count_bare_line_feeds(bytes_of(sample), sample.size(), false), bare);
}

TEST(LineEndCodes, EveryCodeAgreesWithThePlainOneAtEveryLengthAndOffset) {
  std::vector<const LineEndCode*> codes = runnable_codes();
  const LineEndCode& plain = *codes.front();
  std::mt19937 random(7221);
  // Lengths around every lane and double-lane boundary of the widest code, and offsets that
  // put the block at every position within a cache line.
  for (std::size_t length = 0; length <= 200; ++length) {
    for (unsigned density : {0u, 1u, 4u, 16u}) {
      std::string content = random_bytes(random, length, density);
      std::size_t offset = random() % 64;
      bool after_return = random() % 2 == 0;
      std::uint64_t plain_bare = 0;
      std::string expected = translated_by(plain, content, offset, after_return, &plain_bare);
      for (const LineEndCode* code : codes) {
        SCOPED_TRACE(std::string(code->name) + ", length " + std::to_string(length) + ", density " +
                     std::to_string(density) + (after_return ? ", after a CR" : ""));
        std::uint64_t bare = 0;
        ASSERT_EQ(translated_by(*code, content, offset, after_return, &bare), expected);
        ASSERT_EQ(bare, plain_bare);
        ASSERT_EQ(expected.size(), content.size() + plain_bare);
      }
    }
  }
}

TEST(LineEndCodes, EveryCodeAgreesWithTheTextModeModelOnLongRandomFiles) {
  std::mt19937 random(1229);
  // Block lengths that split lanes, CR LF pairs and the widest step everywhere.
  const std::size_t blocks[] = {31, 32, 33, 63, 64, 65, 127, 1000, 4096, 100000};
  for (const LineEndCode* code : runnable_codes()) {
    for (int round = 0; round < 300; ++round) {
      std::size_t length = std::uniform_int_distribution<std::size_t>(0, 20000)(random);
      std::string file = random_bytes(random, length, static_cast<unsigned>(random() % 17));
      std::size_t block = blocks[random() % std::size(blocks)];
      SCOPED_TRACE(std::string(code->name) + ", round " + std::to_string(round) + ", blocks of " +
                   std::to_string(block));
      std::string content = file;
      if (!content.empty() && content.back() == '\x1a') content.pop_back();
      std::string out = "\r\n";
      std::uint64_t bare_total = 0;
      for (std::size_t start = 0; start < content.size(); start += block) {
        std::size_t count = std::min(block, content.size() - start);
        bool after_return = start > 0 && content[start - 1] == '\r';
        std::uint64_t bare = 0;
        out += translated_by(*code, content.substr(start, count), start % 64, after_return, &bare);
        bare_total += bare;
      }
      ASSERT_EQ(out, endsnip_model::prepend(file));
      ASSERT_EQ(prepended_length(content.size(), bare_total), out.size());
    }
  }
}

}  // namespace
}  // namespace endsnip
