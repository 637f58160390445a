// The progress record's bytes and the checksum, as plain functions.
#include "progress_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "checksum.h"

namespace endsnip {
namespace {

// A record in the middle of a rewrite: a step under way, what it keeps in the first slot.
Progress sample_progress() {
  // The numbers must agree with one another, because decode_record refuses a record that
  // contradicts itself. The cases further down each start from this valid record and spoil it.
  Progress progress;
  progress.identity = {123456, 0xABCDEF, 1700000000123456789, 2049};
  progress.original_size = 10005;
  progress.trimmed_size = 10001;
  progress.content_length = 10000;
  progress.bare = 700;
  // Two bytes in front, the content, and one more byte for each bare LF: 2 + 10000 + 700 = 10702.
  progress.new_length = 10702;
  progress.slot_length = 8192;
  progress.slots = 2;
  progress.content_checksum = 0x11111111;
  progress.trailing_checksum = 0x22222222;
  progress.grown = true;
  // The rewrite works from the end towards the front. The content from 6000 on is done, and 700 -
  // 400 = 300 of the bare LFs lie in those 4000 bytes.
  progress.done_from = 6000;
  progress.bare_in_front = 400;
  progress.pending_checksum = 0x33333333;
  progress.done_checksum = 0x44444444;
  // The step under way covers 4096 up to done_from, 1904 bytes, and holds 400 - 300 = 100 bare
  // LFs.
  progress.step.start = 4096;
  progress.step.bare_in_front = 300;
  progress.step.head_checksum = 0x55555555;
  progress.step.kept_checksum = 0x66666666;
  progress.step.kept_length = 1000;
  progress.step.table_entries = 2;
  // With the kept bytes in a slot, kept_here stays 0. The trace text of the first test and the
  // case "kept in the record, but nothing there" rely on that.
  progress.step.kept_in = KeptIn::first_slot;
  progress.step.old_end = 6000;
  return progress;
}

// encode_record is given no buffer size, so the buffer has to start at the largest record's
// length. It is then cut to the length returned, so that a comparison or a changed byte touches
// only bytes of the record.
std::vector<unsigned char> encoded(const Progress& progress) {
  std::vector<unsigned char> bytes(kLargestRecordLength);
  bytes.resize(encode_record(progress, bytes.data()));
  return bytes;
}

TEST(ProgressRecord, ARecordReadsBackAsItWasWrittenWithTheBytesItHolds) {
  Progress with_kept = sample_progress();
  // Bytes kept in the record itself need a kept_here above 0. The largest count allowed also makes
  // this the fullest record of its kind.
  with_kept.step.kept_in = KeptIn::record;
  with_kept.kept_here = kLargestKeptInRecord;
  // Multiples of 7 taken modulo 256 repeat only after 256 bytes, so kept bytes that came back
  // shifted or cut short would show.
  for (std::size_t i = 0; i < with_kept.kept_here; ++i) with_kept.kept[i] = static_cast<unsigned char>(i * 7);
  for (const Progress& progress : {sample_progress(), with_kept}) {
    SCOPED_TRACE(progress.kept_here == 0 ? "kept in a slot" : "kept in the record");
    std::vector<unsigned char> bytes = encoded(progress);
    Progress read;
    ASSERT_TRUE(decode_record(bytes.data(), bytes.size(), &read));
    // Encoding the decoded record again compares all that the bytes hold, without naming each
    // field.
    EXPECT_EQ(encoded(read), bytes);
    // The slots lie behind the new content: 10702 + 2 * 8192 = 27086 bytes in all, with slot 1
    // starting at 18894.
    EXPECT_EQ(working_length(read), 10702 + 2 * 8192);
    EXPECT_EQ(slot_offset(read, 1), 10702 + 8192);
    // The pending end is the start of the step under way, 4096, and not done_from, 6000.
    EXPECT_EQ(pending_end(read), 4096);
  }
}

TEST(ProgressRecord, AnyChangedByteOrLengthMakesItUntrusted) {
  std::vector<unsigned char> bytes = encoded(sample_progress());
  Progress read;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::vector<unsigned char> changed = bytes;
    // Flipping one bit changes the byte whatever its value, so no round can pass an unchanged
    // record by chance.
    changed[at] ^= 0x10;
    EXPECT_FALSE(decode_record(changed.data(), changed.size(), &read));
  }
  EXPECT_FALSE(decode_record(bytes.data(), bytes.size() - 1, &read));
  EXPECT_FALSE(decode_record(bytes.data(), 0, &read));
}

struct InconsistentCase {
  const char* name;
  std::function<void(Progress&)> change;
};

// The change is made before encoding, so the bytes are a freshly encoded record and not a damaged
// one. The refusal has to come from comparing the fields with each other.
TEST(ProgressRecord, ARecordThatContradictsItselfIsUntrusted) {
  // Limits are passed by as little as possible where that can be done: 401 bare LFs in front of
  // the step against 400 in front of the work, or an old end of 27087 against a working length of
  // 27086. Where a change would upset a second field, that field is adjusted too: 10001 bare LFs
  // come with a new length of 20003, so the count itself is what is wrong.
  const InconsistentCase cases[] = {
      {"a new length that is not the content's", [](Progress& p) { p.new_length += 1; }},
      {"more bare LFs than bytes", [](Progress& p) { p.bare = p.content_length + 1; p.new_length = 2 + 2 * p.content_length + 1; }},
      {"a trimmed size two past the content", [](Progress& p) { p.trimmed_size = p.content_length + 2; }},
      {"a size below the trimmed one", [](Progress& p) { p.original_size = p.trimmed_size - 1; }},
      {"a third slot", [](Progress& p) { p.slots = 3; }},
      {"slots without room", [](Progress& p) { p.slot_length = 0; }},
      {"kept in a slot the file has not", [](Progress& p) { p.slots = 1; p.step.kept_in = KeptIn::second_slot; }},
      {"done past the content", [](Progress& p) { p.done_from = p.content_length + 1; }},
      {"more bare LFs behind the work than bytes there",
       [](Progress& p) { p.done_from = 9999; p.bare_in_front = 0; }},
      {"a step that begins where it ends", [](Progress& p) { p.step.start = p.done_from; }},
      {"a step with more bare LFs in front than the work", [](Progress& p) { p.step.bare_in_front = 401; }},
      {"a step with no table", [](Progress& p) { p.step.table_entries = 0; }},
      {"kept in the record, but nothing there", [](Progress& p) { p.step.kept_in = KeptIn::record; }},
      {"an unknown place", [](Progress& p) { p.step.kept_in = static_cast<KeptIn>(9); }},
      {"an unknown phase", [](Progress& p) { p.phase = static_cast<Phase>(7); }},
      {"written with work left", [](Progress& p) { p.phase = Phase::written; }},
      {"appended bytes while rewriting", [](Progress& p) { p.appended_length = 5; }},
      {"work done in a file that has not grown", [](Progress& p) { p.grown = false; }},
      {"a table that knows bytes past the slots", [](Progress& p) { p.step.old_end = 10702 + 2 * 8192 + 1; }},
      {"a negative length", [](Progress& p) { p.step.kept_length = -1; }},
  };
  for (const InconsistentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each case keeps one case's change out of the next.
    Progress progress = sample_progress();
    c.change(progress);
    std::vector<unsigned char> bytes = encoded(progress);
    Progress read;
    EXPECT_FALSE(decode_record(bytes.data(), bytes.size(), &read));
  }
}

// The pointer borrows the string's buffer, so the string must outlive its use.
const unsigned char* bytes_of(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

struct CheckCase {
  std::string bytes;
  std::uint32_t checksum;
};

// Fault: the "64-bit" block checksum folded four 32-bit stripe sums into both of its halves,
// so it was no stronger than 32 bits and no known CRC. It is CRC32C now, as published.
TEST(Checksum, IsTheCrc32cOfTheBytes) {
  // The strings of 32 equal bytes are built with a count, so zero bytes stay part of the input.
  // The length passed on is size(), which does not stop at them.
  const CheckCase cases[] = {
      {"", 0x00000000},
      {"123456789", 0xE3069283},
      {"a", 0xC1D04330},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xff'), 0x62A8AB43},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(checksum_of(bytes_of(c.bytes), c.bytes.size()), c.checksum);
    // Holding the plain code to the published values as well gives the later tests a sound
    // yardstick, since they compare the fast code with it.
    EXPECT_EQ(checksum_extend_plain(kEmptyChecksum, bytes_of(c.bytes), c.bytes.size()), c.checksum);
  }
}

// The fast code's three chains and the arithmetic on checksums give what one pass over the
// bytes gives, at every length and split.
TEST(Checksum, JoiningAndTakingOffAgreeWithOnePass) {
  std::vector<unsigned char> bytes(70000);
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(3);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  for (std::size_t length : {0u, 1u, 7u, 4095u, 4096u, 12289u, 65537u, 70000u}) {
    // The splits 0 and length leave one part empty, which must change nothing. Length 7 also
    // splits into 2 and 5 bytes.
    for (std::size_t split : {std::size_t{0}, length / 3, length}) {
      SCOPED_TRACE("length " + std::to_string(length) + ", split " + std::to_string(split));
      std::uint32_t whole = checksum_of(bytes.data(), length);
      std::uint32_t first = checksum_of(bytes.data(), split);
      std::uint32_t second = checksum_of(bytes.data() + split, length - split);
      EXPECT_EQ(whole, checksum_extend_plain(kEmptyChecksum, bytes.data(), length));
      EXPECT_EQ(checksum_extend(first, bytes.data() + split, length - split), whole);
      // Joining and both ways of taking off need the length of the second part, not the first: the
      // bytes that follow determine how far the first part's share of the checksum has moved.
      EXPECT_EQ(checksum_join(first, second, length - split), whole);
      EXPECT_EQ(checksum_without_end(whole, second, length - split), first);
      EXPECT_EQ(checksum_without_start(whole, first, length - split), second);
    }
  }
  std::vector<unsigned char> zeros(100000, 0);
  EXPECT_EQ(checksum_of_zeros(zeros.size()), checksum_of(zeros.data(), zeros.size()));
}

// Long runs go in rounds of three stripes: every length around the edges of the rounds, at
// every alignment, from any register, agrees with the plain code.
TEST(Checksum, LongRunsAgreeWithThePlainCodeAtEveryLengthAndAlignment) {
  // The buffer has to hold the longest run at the largest offset, 29000 + 39 bytes.
  std::vector<unsigned char> bytes(30000);
  std::mt19937 random(5);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  // The lengths 768 (3 * 256) and 24576 (3 * 8192) are taken with one byte less and one more;
  // 25344 is the sum of the two.
  const std::size_t lengths[] = {767, 768, 769, 1023, 1024, 1025, 4096, 8191, 24575, 24576, 24577, 25344, 29000};
  for (std::size_t length : lengths) {
    // The offsets are 0, 13, 26 and 39, which leave the remainders 0, 5, 2 and 7 when divided by
    // 8.
    for (std::size_t offset = 0; offset < 40; offset += 13) {
      // A run may continue from any earlier checksum, so starting values other than the empty one
      // must agree too.
      for (std::uint32_t from : {kEmptyChecksum, 0xFFFFFFFFu, 0x12345678u}) {
        SCOPED_TRACE("length " + std::to_string(length) + ", offset " + std::to_string(offset) + ", from " +
                     std::to_string(from));
        EXPECT_EQ(checksum_extend(from, bytes.data() + offset, length),
                  checksum_extend_plain(from, bytes.data() + offset, length));
      }
    }
  }
  std::vector<unsigned char> ones(5000, 0xFF);
  EXPECT_EQ(checksum_of(ones.data(), ones.size()), checksum_extend_plain(kEmptyChecksum, ones.data(), ones.size()));
}

}  // namespace
}  // namespace endsnip
