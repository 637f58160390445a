#include "ferrit/text/text_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ferrit {
namespace {

TEST(TextEncoding, NamesTheEncodingOfEachTextType) {
  struct TypeCase {
    std::string name;
    bool text;
    TextEncoding encoding;
  };
  const TypeCase cases[] = {
      {"UTF8_STRING", true, TextEncoding::as_it_comes},
      {"text/plain;charset=utf-8", true, TextEncoding::as_it_comes},
      {"text/plain;charset=UTF-8", true, TextEncoding::as_it_comes},
      {"text/plain", true, TextEncoding::as_it_comes},
      {"STRING", true, TextEncoding::string},
      {"TEXT", true, TextEncoding::string},
      {"COMPOUND_TEXT", true, TextEncoding::compound_text},
      {"string", false, TextEncoding::as_it_comes},
      {"TEXT/PLAIN", false, TextEncoding::as_it_comes},
      {"text/plain;charset=iso-8859-1", false, TextEncoding::as_it_comes},
      {"text/plain;charset=utf-16", false, TextEncoding::as_it_comes},
      {"UTF8_STRIN", false, TextEncoding::as_it_comes},
      {"image/png", false, TextEncoding::as_it_comes},
      {"ATOM", false, TextEncoding::as_it_comes},
      {"", false, TextEncoding::as_it_comes},
  };
  for (const TypeCase& row : cases) {
    SCOPED_TRACE(row.name);
    TextEncoding encoding = TextEncoding::as_it_comes;
    EXPECT_EQ(encoding_of_type(row.name.data(), row.name.size(), &encoding), row.text);
    if (row.text) {
      EXPECT_EQ(encoding, row.encoding);
    }
  }
}

TEST(TextEncoding, TurnsWhatItCanIntoUtf8AndRefusesEscapes) {
  struct ScanCase {
    std::string name;
    TextEncoding encoding;
    std::vector<std::string> pieces;  // as they arrive
    bool refused;
    std::string utf8;  // the text handed over, when not refused
  };
  const ScanCase cases[] = {
      {"UTF-8 as it comes", TextEncoding::as_it_comes, {"caf\xC3\xA9"}, false, "caf\xC3\xA9"},
      {"ISO 8859-1 under a UTF-8 type, as it comes", TextEncoding::as_it_comes, {"caf\xE9"}, false, "caf\xE9"},
      {"STRING of ASCII", TextEncoding::string, {"plain"}, false, "plain"},
      {"STRING of valid UTF-8", TextEncoding::string, {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"}, false,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"STRING of UTF-8 split between pieces", TextEncoding::string, {"caf\xC3", "\xA9"}, false, "caf\xC3\xA9"},
      {"STRING of ISO 8859-1", TextEncoding::string, {"caf\xE9"}, false, "caf\xC3\xA9"},
      {"STRING cut off in a sequence", TextEncoding::string, {"caf\xC3"}, false, "caf\xC3\x83"},
      {"STRING, an overlong form", TextEncoding::string, {"\xC0\xAF"}, false, "\xC3\x80\xC2\xAF"},
      {"STRING, an overlong three-byte form", TextEncoding::string, {"\xE0\x80\xAF"}, false,
       "\xC3\xA0\xC2\x80\xC2\xAF"},
      {"STRING, a surrogate", TextEncoding::string, {"\xED\xA0\x80"}, false, "\xC3\xAD\xC2\xA0\xC2\x80"},
      {"STRING, past U+10FFFF", TextEncoding::string, {"\xF4\x90\x80\x80"}, false,
       "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
      {"STRING, a lone continuation byte", TextEncoding::string, {"a\x80z"}, false, "a\xC2\x80z"},
      {"STRING, UTF-8 then a byte that breaks it", TextEncoding::string, {"\xC3\xA9", "\xFF"}, false,
       "\xC3\x83\xC2\xA9\xC3\xBF"},
      {"COMPOUND_TEXT of ASCII", TextEncoding::compound_text, {"plain\ttext\n"}, false, "plain\ttext\n"},
      {"COMPOUND_TEXT in ISO 8859-1", TextEncoding::compound_text, {"caf\xE9"}, false, "caf\xC3\xA9"},
      {"COMPOUND_TEXT with an escape", TextEncoding::compound_text, {"a\x1B-Ab"}, true, ""},
      {"COMPOUND_TEXT with a control sequence", TextEncoding::compound_text, {"a", "\x9B" "1]"}, true, ""},
      {"COMPOUND_TEXT with a C1 byte", TextEncoding::compound_text, {"\x85"}, true, ""},
      {"an escape is text under STRING", TextEncoding::string, {"a\x1B"}, false, "a\x1B"},
      {"nothing at all", TextEncoding::string, {}, false, ""},
  };
  for (const ScanCase& row : cases) {
    SCOPED_TRACE(row.name);
    EncodingScan scan;
    scan.encoding = row.encoding;
    std::string bytes;
    for (const std::string& piece : row.pieces) {
      scan_text(&scan, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
      bytes += piece;
      // Before the end, a text that is still valid UTF-8 is counted as it stands.
      EXPECT_LE(encoded_length(scan, bytes.size(), false), encoded_length(scan, bytes.size(), true));
    }
    EXPECT_EQ(scan.refused, row.refused);
    if (row.refused) continue;
    std::uint64_t length = encoded_length(scan, bytes.size(), true);
    ASSERT_EQ(length, row.utf8.size());
    std::vector<unsigned char> room(length + 1, 0xA5);
    std::memcpy(room.data(), bytes.data(), bytes.size());
    if (is_converted(scan, true)) {
      EXPECT_EQ(convert_latin1_in_place(room.data(), bytes.size(), scan.high_bytes), length);
    }
    EXPECT_EQ(std::string(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(length)), row.utf8);
    EXPECT_EQ(room[length], 0xA5) << "written past the converted text";
  }
}

TEST(TextEncoding, KnowsTheLengthOnceAByteHasBrokenTheUtf8) {
  // Once a byte is not UTF-8, the text will be converted: the room it needs is known at once.
  EncodingScan scan;
  scan.encoding = TextEncoding::string;
  const std::string first = "\xE9\xE9";
  scan_text(&scan, reinterpret_cast<const unsigned char*>(first.data()), first.size());
  EXPECT_EQ(encoded_length(scan, first.size(), false), 4u);
  // A text that is still valid UTF-8 counts as it stands until it ends.
  EncodingScan pending;
  pending.encoding = TextEncoding::string;
  const std::string lead = "\xC3";
  scan_text(&pending, reinterpret_cast<const unsigned char*>(lead.data()), lead.size());
  EXPECT_EQ(encoded_length(pending, 1, false), 1u);
  EXPECT_EQ(encoded_length(pending, 1, true), 2u);
}

// The scan of one byte at a time, which takes no shortcut: what a scan of whole pieces must learn.
EncodingScan scanned_byte_by_byte(TextEncoding encoding, const std::string& bytes) {
  EncodingScan scan;
  scan.encoding = encoding;
  for (char byte : bytes) scan_text(&scan, reinterpret_cast<const unsigned char*>(&byte), 1);
  return scan;
}

TEST(TextEncoding, LearnsFromWholePiecesWhatItLearnsByteByByte) {
  std::string long_ascii;
  for (int line = 0; line < 40; ++line) long_ascii += "plain text, line " + std::to_string(line) + "\r\n";
  struct ScanCase {
    std::string name;
    std::string bytes;
  };
  // Each thing that changes what the scan learns, at every place within an eight-byte word.
  std::vector<ScanCase> cases = {
      {"ASCII only", long_ascii},
      {"UTF-8 throughout", long_ascii + "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80" + long_ascii},
      {"ISO 8859-1 throughout", std::string(100, '\xE9') + long_ascii + std::string(37, '\xFF')},
  };
  const std::string kinds[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xE9", "\xC3", "\x1B", "\x85", "\x9B", "\xA0"};
  // Before the text is known not to be UTF-8, and after.
  const std::string starts[] = {"", "\xFF"};
  for (const std::string& start : starts) {
    for (const std::string& kind : kinds) {
      for (std::size_t at = 0; at < 17; ++at) {
        std::string bytes = start + long_ascii.substr(0, 40 + at) + kind + long_ascii.substr(0, 50);
        cases.push_back({"one odd byte sequence after " + std::to_string(40 + at) + " bytes", bytes});
      }
    }
  }
  // A sequence that ASCII breaks off, however far it is from the next continuation byte.
  for (std::size_t at = 0; at < 9; ++at) {
    for (std::size_t gap = 0; gap < 17; ++gap) {
      std::string bytes = long_ascii.substr(0, 40 + at) + "\xC3" + std::string(gap, 'a') + "\xA9" + "end";
      cases.push_back({"a sequence broken off by " + std::to_string(gap) + " bytes", bytes});
    }
  }
  for (const ScanCase& row : cases) {
    for (TextEncoding encoding : {TextEncoding::string, TextEncoding::compound_text}) {
      SCOPED_TRACE(row.name + (encoding == TextEncoding::string ? ", STRING" : ", COMPOUND_TEXT"));
      EncodingScan expected = scanned_byte_by_byte(encoding, row.bytes);
      // The whole text in one piece, and in pieces of each length up to two words and a byte.
      for (std::size_t piece = 1; piece <= 17; ++piece) {
        std::size_t length = piece == 1 ? row.bytes.size() : piece;
        EncodingScan scan;
        scan.encoding = encoding;
        for (std::size_t at = 0; at < row.bytes.size(); at += length) {
          std::size_t count = std::min(length, row.bytes.size() - at);
          scan_text(&scan, reinterpret_cast<const unsigned char*>(row.bytes.data() + at), count);
        }
        EXPECT_EQ(scan.high_bytes, expected.high_bytes);
        EXPECT_EQ(scan.utf8, expected.utf8);
        EXPECT_EQ(scan.continuations, expected.continuations);
        EXPECT_EQ(scan.refused, expected.refused);
        EXPECT_EQ(is_converted(scan, true), is_converted(expected, true));
      }
    }
  }
}

}  // namespace
}  // namespace ferrit
