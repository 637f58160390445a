#include "platform/text_buffer.h"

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
  return text_buffer(TextSink{write_to_memory, room->data()}, staging, staging_bytes, most);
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
    TextBuffer text = text_buffer(TextSink{write_until_failing, &sink}, row.straight ? staging : nullptr,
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

}  // namespace
}  // namespace ferrit
