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
    TextBuffer text{room.data(), row.most};
    for (std::size_t index = 0; index < row.pieces.size(); ++index) {
      SCOPED_TRACE("piece " + std::to_string(index));
      const std::string& piece = row.pieces[index];
      EXPECT_EQ(take_bytes(&text, reinterpret_cast<const unsigned char*>(piece.data()), piece.size()),
                row.takes[index]);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(room.data()), text.length), row.text);
    EXPECT_EQ(text.complete, row.complete);
    for (std::size_t at = text.length; at < room.size(); ++at) EXPECT_EQ(room[at], kUntouched) << "at " << at;

    const unsigned char* finished = finish_text(&text);
    EXPECT_EQ(finished, room.data());
    EXPECT_EQ(room[text.length], 0);
    EXPECT_EQ(room[row.most + 1], kUntouched);
  }
}

// Receives a piece as a reader does that reads straight into the text while it has room, and
// into a piece of its own after that.
Take receive_straight(TextBuffer* text, const std::string& piece) {
  unsigned char* at = nullptr;
  std::size_t room = free_room(text, &at);
  std::size_t first = std::min(room, piece.size());
  if (first == 0) return take_bytes(text, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  std::memcpy(at, piece.data(), first);
  Take taken = keep_received(text, first);
  if (taken != Take::more || first == piece.size()) return taken;
  return take_bytes(text, reinterpret_cast<const unsigned char*>(piece.data()) + first, piece.size() - first);
}

TEST(TextBuffer, ReceivedStraightIntoTheRoomKeepsTheSameTextAndNeverPassesIt) {
  const BufferCase cases[] = {
      {"a NUL in the middle", 8, {bytes_of("ab\0cd", 5)}, {Take::more}, "ab", true},
      {"text exactly filling the room", 3, {"abc"}, {Take::more}, "abc", false},
      {"text and its NUL exactly filling the room", 3, {bytes_of("abc\0", 4)}, {Take::more}, "abc", true},
      {"one byte over", 3, {"abcd"}, {Take::refused}, "", false},
      {"one byte over in a later piece", 3, {"ab", "cd"}, {Take::more, Take::refused}, "", false},
      {"one byte over, the NUL after it", 3, {bytes_of("abcd\0", 5)}, {Take::refused}, "", false},
      {"bytes after the NUL", 8, {bytes_of("ab\0cd", 5), "ef"}, {Take::more, Take::more}, "ab", true},
      {"an endless input after the NUL", 8, {bytes_of("a\0", 2), std::string(9, 'x')}, {Take::more, Take::enough},
       "a", true},
      {"an endless input without a NUL", 8, {"abcd", "efgh", "i"}, {Take::more, Take::more, Take::refused}, "",
       false},
      {"pieces of one byte", 3, {"a", "b", "c", bytes_of("\0", 1), "x"},
       {Take::more, Take::more, Take::more, Take::more, Take::enough}, "abc", true},
      {"room for the NUL alone", 0, {bytes_of("\0", 1)}, {Take::more}, "", true},
      {"room for the NUL alone, one byte over", 0, {"a"}, {Take::refused}, "", false},
  };
  for (const BufferCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<unsigned char> room(row.most + 2, kUntouched);
    TextBuffer text{room.data(), row.most};
    Take last = Take::more;
    for (std::size_t index = 0; index < row.pieces.size(); ++index) {
      SCOPED_TRACE("piece " + std::to_string(index));
      last = receive_straight(&text, row.pieces[index]);
      EXPECT_EQ(last, row.takes[index]);
    }
    // A refused text is never handed over, so only a kept one is compared.
    if (last != Take::refused) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(room.data()), text.length), row.text);
      EXPECT_EQ(text.complete, row.complete);
    }
    // Bytes after a NUL may land in the room, but never past it.
    EXPECT_EQ(room[row.most + 1], kUntouched);
    unsigned char* at = nullptr;
    EXPECT_EQ(keep_received(&text, free_room(&text, &at) + 1), Take::refused);
  }
}

TEST(TextBuffer, TakesAnEmptyPieceWithoutBytes) {
  unsigned char room[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
  TextBuffer text{room, 3};
  EXPECT_EQ(take_bytes(&text, nullptr, 0), Take::more);
  EXPECT_EQ(text.length, 0u);
  EXPECT_FALSE(text.complete);
}

TEST(TextBuffer, FinishesNothingWithoutRoom) {
  TextBuffer text;
  EXPECT_EQ(finish_text(&text), nullptr);
}

}  // namespace
}  // namespace ferrit
