#include "ferrit/text/text_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ferrit {
namespace {

// Fills the room that the buffer does not own, to show that nothing is written there.
constexpr unsigned char kUntouched = 0xA5;
// A staging buffer smaller than most texts here, so that a piece may take several loans.
constexpr std::size_t kStagingBytes = 3;

// A buffer over a room in memory, received through `staging`.
TextBuffer memory_buffer(std::vector<unsigned char>* room, std::uint64_t most, unsigned char* staging = nullptr,
                         std::size_t staging_bytes = 0) {
  return text_buffer(TextSink{write_to_memory, read_from_memory, room->data()}, staging, staging_bytes, most);
}

struct BufferCase {
  std::string name;
  std::uint64_t most;                // text bytes the room holds
  std::vector<std::string> pieces;   // as they arrive, in order
  std::vector<Take> takes;           // what each piece gives
  std::string text;                  // what is kept
  bool complete;                     // whether a NUL ended the text
};

std::string bytes_of(const char* text, std::size_t count) { return std::string(text, count); }

TEST(TextBuffer, KeepsTheTextUpToItsNulAndNeverPastItsRoom) {
  const std::string endless_tail(9, 'x');
  const BufferCase cases[] = {
      {"a NUL in the middle", 8, {bytes_of("ab\0cd", 5)}, {Take::more}, "ab", true},
      {"text exactly filling the room", 3, {"abc"}, {Take::more}, "abc", false},
      {"text and its NUL exactly filling the room", 3, {bytes_of("abc\0", 4)}, {Take::more}, "abc", true},
      {"one byte over", 3, {"abcd"}, {Take::refused}, "", false},
      {"one byte over in a later piece", 3, {"ab", "cd"}, {Take::more, Take::refused}, "ab", false},
      {"one byte over, the NUL after it", 3, {bytes_of("abcd\0", 5)}, {Take::refused}, "", false},
      {"bytes after the NUL", 8, {bytes_of("ab\0cd", 5), "ef"}, {Take::more, Take::more}, "ab", true},
      {"a second NUL after the first", 8, {bytes_of("a\0b\0", 4), "c"}, {Take::more, Take::more}, "a", true},
      {"an endless input after the NUL", 8, {bytes_of("a\0", 2), endless_tail}, {Take::more, Take::enough}, "a",
       true},
      {"after the NUL, enough once all bytes received pass the room", 4, {bytes_of("a\0", 2), "xx", "x"},
       {Take::more, Take::more, Take::enough}, "a", true},
      {"an endless input without a NUL", 8, {"abcd", "efgh", "i"}, {Take::more, Take::more, Take::refused},
       "abcdefgh", false},
      {"pieces of one byte", 3, {"a", "b", "c", bytes_of("\0", 1), "x"},
       {Take::more, Take::more, Take::more, Take::more, Take::enough}, "abc", true},
      {"pieces of one byte, one over", 3, {"a", "b", "c", "d"}, {Take::more, Take::more, Take::more, Take::refused},
       "abc", false},
      {"an empty piece", 3, {""}, {Take::more}, "", false},
      {"an empty piece between two", 3, {"ab", "", "c"}, {Take::more, Take::more, Take::more}, "abc", false},
      {"an empty piece after the NUL", 3, {bytes_of("a\0", 2), ""}, {Take::more, Take::more}, "a", true},
      {"room for the NUL alone", 0, {bytes_of("\0", 1)}, {Take::more}, "", true},
      {"room for the NUL alone, one byte over", 0, {"a"}, {Take::refused}, "", false},
  };
  for (const BufferCase& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.pieces.size(), row.takes.size());
    // One byte more than the buffer owns, to catch a write past its room.
    std::vector<unsigned char> room(row.most + 2, kUntouched);
    TextBuffer text = memory_buffer(&room, row.most);
    for (std::size_t index = 0; index < row.pieces.size(); ++index) {
      SCOPED_TRACE("piece " + std::to_string(index));
      const std::string& piece = row.pieces[index];
      EXPECT_EQ(take_bytes(&text, reinterpret_cast<const unsigned char*>(piece.data()), piece.size()),
                row.takes[index]);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(room.data()), text.length), row.text);
    EXPECT_EQ(text.complete, row.complete);
    for (std::size_t at = text.length; at < room.size(); ++at) EXPECT_EQ(room[at], kUntouched) << "at " << at;

    EXPECT_TRUE(finish_text(&text));
    EXPECT_EQ(block_length(&text), text.length + 1);
    EXPECT_EQ(room[text.length], 0);
    EXPECT_EQ(room[row.most + 1], kUntouched);
  }
}

// Receives a piece as a reader does that reads into the staging buffer while the text has
// room, as much as it lends each time, and into a piece of its own after that.
Take receive_straight(TextBuffer* text, const std::string& piece) {
  std::size_t done = 0;
  for (;;) {
    unsigned char* at = nullptr;
    std::size_t room = free_room(text, &at);
    std::size_t next = std::min(room, piece.size() - done);
    if (next == 0) break;
    std::memcpy(at, piece.data() + done, next);
    done += next;
    Take taken = keep_received(text, next);
    if (taken != Take::more || done == piece.size()) return taken;
  }
  return take_bytes(text, reinterpret_cast<const unsigned char*>(piece.data()) + done, piece.size() - done);
}

TEST(TextBuffer, ReceivedThroughTheStagingBufferKeepsTheSameTextAndNeverPassesIt) {
  const BufferCase cases[] = {
      {"a NUL in the middle", 8, {bytes_of("ab\0cd", 5)}, {Take::more}, "ab", true},
      {"text exactly filling the room", 3, {"abc"}, {Take::more}, "abc", false},
      {"text and its NUL exactly filling the room", 3, {bytes_of("abc\0", 4)}, {Take::more}, "abc", true},
      {"one byte over", 3, {"abcd"}, {Take::refused}, "abc", false},
      {"one byte over in a later piece", 3, {"ab", "cd"}, {Take::more, Take::refused}, "abc", false},
      {"one byte over, the NUL after it", 3, {bytes_of("abcd\0", 5)}, {Take::refused}, "abc", false},
      {"bytes after the NUL", 8, {bytes_of("ab\0cd", 5), "ef"}, {Take::more, Take::more}, "ab", true},
      {"an endless input after the NUL", 8, {bytes_of("a\0", 2), std::string(9, 'x')}, {Take::more, Take::enough},
       "a", true},
      {"an endless input without a NUL", 8, {"abcd", "efgh", "i"}, {Take::more, Take::more, Take::refused},
       "abcdefgh", false},
      {"a piece longer than the staging buffer", 8, {bytes_of("abcdefg\0h", 9)}, {Take::enough}, "abcdefg", true},
      {"pieces of one byte", 3, {"a", "b", "c", bytes_of("\0", 1), "x"},
       {Take::more, Take::more, Take::more, Take::more, Take::enough}, "abc", true},
      {"room for the NUL alone", 0, {bytes_of("\0", 1)}, {Take::more}, "", true},
      {"room for the NUL alone, one byte over", 0, {"a"}, {Take::refused}, "", false},
  };
  for (const BufferCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<unsigned char> room(row.most + 2, kUntouched);
    unsigned char staging[kStagingBytes];
    TextBuffer text = memory_buffer(&room, row.most, staging, sizeof staging);
    Take last = Take::more;
    for (std::size_t index = 0; index < row.pieces.size(); ++index) {
      SCOPED_TRACE("piece " + std::to_string(index));
      last = receive_straight(&text, row.pieces[index]);
      EXPECT_EQ(last, row.takes[index]);
    }
    // A refused text is never handed over; what reached the room before is the text's start.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(room.data()), text.length), row.text);
    EXPECT_EQ(text.complete, row.complete);
    // Nothing after the NUL, or past the room, is passed on.
    for (std::size_t at = text.length; at < room.size(); ++at) EXPECT_EQ(room[at], kUntouched) << "at " << at;
    unsigned char* at = nullptr;
    EXPECT_EQ(keep_received(&text, free_room(&text, &at) + 1), Take::refused);
  }
}

TEST(TextBuffer, TakesAnEmptyPieceWithoutBytes) {
  std::vector<unsigned char> room(4, kUntouched);
  TextBuffer text = memory_buffer(&room, 3);
  EXPECT_EQ(take_bytes(&text, nullptr, 0), Take::more);
  EXPECT_EQ(text.length, 0u);
  EXPECT_FALSE(text.complete);
}

TEST(TextBuffer, FinishesNothingWithoutASink) {
  TextBuffer text;
  EXPECT_FALSE(finish_text(&text));
  unsigned char* at = nullptr;
  EXPECT_EQ(free_room(&text, &at), 0u);
}

// A sink that takes `allowed` writes and fails the next with `error`, as a full or limited
// object does.
struct FailingSink {
  int allowed;
  int error;
  std::string written;
};

int write_until_failing(void* context, std::uint64_t offset, const unsigned char* bytes, std::size_t count) {
  FailingSink* sink = static_cast<FailingSink*>(context);
  if (sink->allowed-- == 0) return sink->error;
  sink->written.resize(offset);
  sink->written.append(reinterpret_cast<const char*>(bytes), count);
  return 0;
}

TEST(TextBuffer, RefusesTheTextOnceTheSinkFailsAndFinishesNothing) {
  struct SinkCase {
    std::string name;
    int allowed;        // writes that succeed before the failure
    bool straight;      // received through the staging buffer
    std::string kept;   // what reached the sink
  };
  const SinkCase cases[] = {
      {"the first piece fails", 0, false, ""},
      {"a later piece fails", 1, false, "ab"},
      {"a later loan fails", 1, true, "abc"},
      {"only the NUL fails", 2, false, "abcd"},
  };
  for (const SinkCase& row : cases) {
    SCOPED_TRACE(row.name);
    FailingSink sink{row.allowed, 28, {}};  // ENOSPC
    unsigned char staging[kStagingBytes];
    TextBuffer text = text_buffer(TextSink{write_until_failing, nullptr, &sink}, row.straight ? staging : nullptr,
                                  sizeof staging, 16);
    auto piece = [&](const std::string& straight, const std::string& taken) {
      return row.straight ? receive_straight(&text, straight)
                          : take_bytes(&text, reinterpret_cast<const unsigned char*>(taken.data()), taken.size());
    };
    Take first = piece("abc", "ab");
    Take second = piece("d", "cd");
    bool fails_in_text = row.allowed < 2;
    EXPECT_EQ(first, row.allowed == 0 ? Take::refused : Take::more);
    EXPECT_EQ(second, fails_in_text ? Take::refused : Take::more);
    EXPECT_FALSE(finish_text(&text));
    EXPECT_EQ(text.failed, 28);
    EXPECT_EQ(sink.written, row.kept);
    // Once failed, nothing more is lent or passed on.
    unsigned char* at = nullptr;
    EXPECT_EQ(free_room(&text, &at), 0u);
    EXPECT_EQ(take_bytes(&text, reinterpret_cast<const unsigned char*>("e"), 1), Take::refused);
  }
}

// ISO 8859-1 in UTF-8, to compare a long converted text with.
std::string latin1_as_utf8(const std::string& latin1) {
  std::string utf8;
  for (unsigned char byte : latin1) {
    if (byte < 0x80) {
      utf8 += static_cast<char>(byte);
    } else {
      utf8 += static_cast<char>(0xC0 | (byte >> 6));
      utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return utf8;
}

// Every byte but the NUL, over and over, so that each staging chunk holds high bytes.
std::string long_latin1(std::size_t length) {
  std::string text;
  for (std::size_t at = 0; at < length; ++at) text += static_cast<char>(1 + at % 255);
  return text;
}

struct EncodingCase {
  std::string name;
  TextEncoding encoding;
  std::uint64_t most;                // text bytes the room holds, in UTF-8
  std::vector<std::string> pieces;   // as they arrive, in order
  std::size_t staging_bytes;         // the staging buffer's size, which bounds the chunks converted
  bool fits;                         // whether the text, in UTF-8, is handed over
  std::string text;                  // what the room holds then
};

TEST(TextBuffer, HandsOverTheTextInUtf8AndStopsAsSoonAsItCannotFit) {
  const std::string big = long_latin1(1000);
  const std::string big_utf8 = latin1_as_utf8(big);
  const EncodingCase cases[] = {
      {"Latin-1 in one piece", TextEncoding::string, 16, {"caf\xE9"}, 8, true, "caf\xC3\xA9"},
      {"UTF-8 in STRING passes as it is", TextEncoding::string, 16, {"caf\xC3\xA9"}, 8, true, "caf\xC3\xA9"},
      {"a UTF-8 sequence split between pieces", TextEncoding::string, 16, {"caf\xC3", "\xA9!"}, 8, true,
       "caf\xC3\xA9!"},
      {"a four-byte sequence split into single bytes", TextEncoding::string, 8, {"\xF0", "\x9F", "\x98", "\x80"}, 2,
       true, "\xF0\x9F\x98\x80"},
      {"a sequence cut off by the text's end is Latin-1", TextEncoding::string, 16, {"ab\xC3"}, 8, true,
       "ab\xC3\x83"},
      {"a sequence cut off by the NUL is Latin-1", TextEncoding::string, 16, {bytes_of("ab\xC3\0\xA9", 5)}, 8, true,
       "ab\xC3\x83"},
      {"valid UTF-8, then a Latin-1 byte in a later piece", TextEncoding::string, 16, {"\xC3\xA9", "x\xE9"}, 8, true,
       "\xC3\x83\xC2\xA9x\xC3\xA9"},
      {"Latin-1 split by a NUL", TextEncoding::string, 16, {bytes_of("\xE9\0\xE9", 3)}, 8, true, "\xC3\xA9"},
      {"UTF8_STRING keeps Latin-1 bytes as they come", TextEncoding::as_it_comes, 16, {"caf\xE9"}, 8, true,
       "caf\xE9"},
      {"COMPOUND_TEXT is Latin-1 even where it reads as UTF-8", TextEncoding::compound_text, 16, {"\xC3\xA9"}, 8,
       true, "\xC3\x83\xC2\xA9"},
      {"the converted text exactly fills the room", TextEncoding::string, 5, {"caf\xE9"}, 8, true, "caf\xC3\xA9"},
      {"the converted text one byte over, known only at its end", TextEncoding::string, 4, {"caf\xE9"}, 8, false,
       ""},
      {"the converted text one byte over, known in the middle", TextEncoding::string, 3, {"\xE9x", "y"}, 8, false,
       ""},
      {"a long text converted across many staging chunks", TextEncoding::string, big_utf8.size(), {big}, 7, true,
       big_utf8},
      {"a long text in many pieces, one byte over once converted", TextEncoding::string, big_utf8.size() - 1,
       {big.substr(0, 333), big.substr(333, 333), big.substr(666)}, 7, false, ""},
      {"a staging buffer of two bytes converts one byte at a time", TextEncoding::string, 64,
       {"\xE0\xE9", "t\xE9 \xFF"}, 2, true, "\xC3\xA0\xC3\xA9t\xC3\xA9 \xC3\xBF"},
  };
  for (const EncodingCase& row : cases) {
    for (bool straight : {false, true}) {
      SCOPED_TRACE(row.name + (straight ? ", through the staging buffer" : ", as pieces"));
      std::vector<unsigned char> room(row.most + 2, kUntouched);
      std::vector<unsigned char> staging(row.staging_bytes);
      TextBuffer text = memory_buffer(&room, row.most, staging.data(), staging.size());
      expect_encoding(&text, row.encoding);
      Take last = Take::more;
      for (const std::string& piece : row.pieces) {
        last = straight ? receive_straight(&text, piece)
                        : take_bytes(&text, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        if (last == Take::refused) break;
      }
      bool handed_over = last != Take::refused && convert_latin1(&text) && finish_text(&text);
      EXPECT_EQ(handed_over, row.fits);
      // Nothing is ever written past the room, whether the text fits or not.
      EXPECT_EQ(room[row.most + 1], kUntouched);
      if (!row.fits) continue;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(room.data()), text.length), row.text);
      EXPECT_EQ(block_length(&text), row.text.size() + 1);
      EXPECT_EQ(room[text.length], 0);
      // A second conversion finds the text in UTF-8 already.
      EXPECT_TRUE(convert_latin1(&text));
      EXPECT_EQ(text.length, row.text.size());
    }
  }
}

// A display asks an owner for its next text type with the same buffer: the answer is taken as
// a fresh one whatever the one before it left, into the same room through the same staging.
TEST(TextBuffer, RestartsEmptyForTheNextAnswerWithItsSinkStagingAndRoom) {
  struct EarlierCase {
    std::string name;
    TextEncoding encoding;
    std::vector<std::string> pieces;  // the earlier answer, as it arrived
  };
  const EarlierCase cases[] = {
      {"nothing", TextEncoding::as_it_comes, {}},
      {"a COMPOUND_TEXT answer refused at its escape", TextEncoding::compound_text, {bytes_of("a\x1B\xE9", 3)}},
      {"a whole text, and more after its NUL than the room", TextEncoding::as_it_comes,
       {bytes_of("ab\0", 3), std::string(16, 'x')}},
      {"a text one byte longer than the room", TextEncoding::as_it_comes, {"abcdefg"}},
      {"ISO 8859-1 that fills the room once converted", TextEncoding::string, {"\xE9\xE9\xE9"}},
      {"ISO 8859-1 too long once converted", TextEncoding::string, {"\xE9\xE9\xE9\xE9"}},
      {"UTF-8 cut off in a sequence", TextEncoding::string, {"ab\xC3"}},
  };
  for (const EarlierCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<unsigned char> room(8, kUntouched);
    unsigned char staging[kStagingBytes];
    TextBuffer text = memory_buffer(&room, 6, staging, sizeof staging);
    expect_encoding(&text, row.encoding);
    for (const std::string& piece : row.pieces) {
      if (receive_straight(&text, piece) != Take::more) break;
    }
    restart_text(&text);
    // The next type's answer: ISO 8859-1 that fills the room exactly once converted, its NUL,
    // and bytes after it that stay within what the room allows to follow.
    expect_encoding(&text, TextEncoding::string);
    EXPECT_EQ(receive_straight(&text, "\xE9\xE9"), Take::more);
    EXPECT_EQ(receive_straight(&text, bytes_of("\xE9\0z", 3)), Take::more);
    EXPECT_EQ(take_bytes(&text, reinterpret_cast<const unsigned char*>("z"), 1), Take::more);
    EXPECT_FALSE(text.scan.refused);
    ASSERT_TRUE(convert_latin1(&text));
    ASSERT_TRUE(finish_text(&text));
    EXPECT_EQ(block_length(&text), 7u);
    EXPECT_EQ(std::string(room.begin(), room.end()), bytes_of("\xC3\xA9\xC3\xA9\xC3\xA9\0\xA5", 8));
  }
}

// A memory sink whose bytes another process changes between the scan and the conversion, as
// the caller may do with its own shared memory.
TEST(TextBuffer, NeverWritesPastTheRoomWhenTheTextChangesBeforeItsConversion) {
  // Exactly the room, so that the sanitizer sees a write past it.
  std::vector<unsigned char> room(6);
  unsigned char staging[4];
  TextBuffer text = memory_buffer(&room, 5, staging, sizeof staging);
  expect_encoding(&text, TextEncoding::string);
  EXPECT_EQ(take_bytes(&text, reinterpret_cast<const unsigned char*>("abc\xE9"), 4), Take::more);
  std::memset(room.data(), 0xE9, 4);
  EXPECT_FALSE(convert_latin1(&text));
}

int read_failing(void*, std::uint64_t, unsigned char*, std::size_t) { return 5; }  // EIO

TEST(TextBuffer, ConvertsNothingWhenTheSinkCannotBeRead) {
  std::vector<unsigned char> room(8, kUntouched);
  unsigned char staging[kStagingBytes];
  TextBuffer text = text_buffer(TextSink{write_to_memory, read_failing, room.data()}, staging, sizeof staging, 6);
  expect_encoding(&text, TextEncoding::string);
  EXPECT_EQ(take_bytes(&text, reinterpret_cast<const unsigned char*>("\xE9"), 1), Take::more);
  EXPECT_FALSE(convert_latin1(&text));
  EXPECT_EQ(text.failed, 5);
  EXPECT_FALSE(finish_text(&text));
}

}  // namespace
}  // namespace ferrit
