/*
 * Checks the conversion of wide names to bytes and back: names, unpaired surrogates among them,
 * must give exact bytes and return unchanged, and bytes that no name gives must be refused.
 */
#include "wide_names.h"

#include <gtest/gtest.h>

#include <string>

namespace endsnip {
namespace {

struct NameCase {
  const char* name;
  std::wstring wide;
  std::string bytes;
};

TEST(WideNames, EveryNameComesBackUnchangedThroughItsBytes) {
  // Literals are split after some \x escapes because a following "b" would be read as one more hex
  // digit.
  const NameCase cases[] = {
      {"empty", L"", ""},
      {"ascii with blanks", L"a b.txt", "a b.txt"},
      {"latin", L"t\u00EBst", "t\xC3\xABst"},
      {"beyond the code page", L"\u4E16\u754C", "\xE4\xB8\x96\xE7\x95\x8C"},
      {"a surrogate pair", L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"an unpaired high surrogate", L"a\xD800" L"b", "a\xED\xA0\x80" "b"},
      {"an unpaired low surrogate", L"\xDC00", "\xED\xB0\x80"},
      {"a high surrogate at the end", L"x\xDBFF", "x\xED\xAF\xBF"},
      {"low before high", L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_of_name(c.wide), c.bytes);
    std::wstring back;
    EXPECT_TRUE(name_of_utf8(c.bytes, &back));
    EXPECT_TRUE(back == c.wide);
  }
}

TEST(WideNames, BytesThatNoNameGivesAreRefused) {
  struct BytesCase {
    const char* name;
    std::string bytes;
  };
  // The pair as two sequences decodes to 0xD83D and 0xDE00, each acceptable alone; together they
  // are refused, since utf8_of_name writes them as the four bytes F0 9F 98 80.
  const BytesCase cases[] = {
      {"a continuation byte alone", "\x80"},
      {"a cut sequence", "\xE4\xB8"},
      {"an overlong slash", "\xC0\xAF"},
      {"an overlong three bytes", "\xE0\x80\xAF"},
      {"beyond the last code point", "\xF4\x90\x80\x80"},
      {"a pair as two sequences", "\xED\xA0\xBD\xED\xB8\x80"},
      {"a lead byte of five", "\xF8\x88\x80\x80\x80"},
      {"no continuation", "\xC3" "a"},
  };
  for (const BytesCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring name;
    EXPECT_FALSE(name_of_utf8(c.bytes, &name));
  }
}

}  // namespace
}  // namespace endsnip
