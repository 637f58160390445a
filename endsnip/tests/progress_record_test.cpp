// The progress record's bytes and the block checksum, as plain functions.
#include "progress_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "checksum.h"

namespace endsnip {
namespace {

// A record in the middle of a rewrite: a step kept in slot 1.
Progress sample_progress() {
  Progress progress;
  progress.identity = 123456;
  progress.original_size = 10005;
  progress.content_length = 10000;
  progress.bare = 700;
  // Two bytes for the CR LF in front, the content, and one CR for each bare LF: 2 + 10000 + 700 =
  // 10702.
  progress.new_length = 10702;
  progress.block_length = 1024;
  // Four whole steps of 1024; the slot stands for the next one, bytes 4096 to 5119, inside the
  // 10000 of content.
  progress.intact_end = 4096;
  progress.slot_length = 1024;
  progress.slot = 1;
  progress.slot_checksum = 0xfeedface12345678ull;
  progress.bare_in_front = 350;
  return progress;
}

// Compares field by field, since padding could differ between equal records. A field added to
// Progress has to be added here too, or the round trip would not notice its loss.
bool same_progress(const Progress& a, const Progress& b) {
  return a.identity == b.identity && a.original_size == b.original_size && a.content_length == b.content_length &&
         a.bare == b.bare && a.new_length == b.new_length && a.block_length == b.block_length &&
         a.phase == b.phase && a.intact_end == b.intact_end && a.slot_length == b.slot_length &&
         a.slot == b.slot && a.slot_checksum == b.slot_checksum && a.bare_in_front == b.bare_in_front;
}

TEST(ProgressRecord, ARecordReadsBackAsItWasWritten) {
  Progress progress = sample_progress();
  unsigned char bytes[kRecordLength];
  encode_record(progress, bytes);
  Progress read;
  ASSERT_TRUE(decode_record(bytes, kRecordLength, &read));
  EXPECT_TRUE(same_progress(progress, read));
  // Two slots of one step each lie behind the new content: 10702 + 2048 = 12750 bytes in all, with
  // slot 1 one step in, at 11726.
  EXPECT_EQ(working_length(read), 10702 + 2 * 1024);
  EXPECT_EQ(slot_offset(read, 1), 10702 + 1024);
}

TEST(ProgressRecord, AnyChangedByteOrLengthMakesItUntrusted) {
  unsigned char bytes[kRecordLength];
  encode_record(sample_progress(), bytes);
  Progress read;
  for (std::size_t at = 0; at < kRecordLength; ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    unsigned char changed[kRecordLength];
    std::copy(bytes, bytes + kRecordLength, changed);
    // The XOR flips one bit, so the byte differs whatever it held; the fresh copy keeps earlier
    // changes out of this round.
    changed[at] ^= 0x10;
    EXPECT_FALSE(decode_record(changed, kRecordLength, &read));
  }
  EXPECT_FALSE(decode_record(bytes, kRecordLength - 1, &read));
  EXPECT_FALSE(decode_record(bytes, 0, &read));
}

struct InconsistentCase {
  const char* name;
  std::function<void(Progress&)> change;
};

TEST(ProgressRecord, ARecordThatContradictsItselfIsUntrusted) {
  // The second case moves new_length along with bare, 2 + 10000 + 10001 = 20003, so that sum still
  // agrees and the bare count itself must be refused. In the seventh, 9984 + 1024 = 11008 runs
  // past the content.
  const InconsistentCase cases[] = {
      {"a new length that is not the content's", [](Progress& p) { p.new_length += 1; }},
      {"more bare LFs than bytes", [](Progress& p) { p.bare = p.content_length + 1; p.new_length = 2 + 2 * p.content_length + 1; }},
      {"a step that is no multiple of 64", [](Progress& p) { p.block_length = 1000; }},
      {"a step beyond the largest", [](Progress& p) { p.block_length = kLargestBlock * 2; }},
      {"a slot longer than the step", [](Progress& p) { p.slot_length = 2048; }},
      {"a third slot", [](Progress& p) { p.slot = 2; }},
      {"a slot past the content", [](Progress& p) { p.intact_end = 9984; p.slot_length = 1024; }},
      {"work done from no step boundary", [](Progress& p) { p.intact_end = 4000; }},
      {"more bare LFs in front than in all", [](Progress& p) { p.bare_in_front = 701; }},
      {"an unknown phase", [](Progress& p) { p.phase = static_cast<Phase>(7); }},
      {"a size below the content", [](Progress& p) { p.original_size = 9999; }},
      {"a negative length", [](Progress& p) { p.slot_length = -1; }},
  };
  for (const InconsistentCase& c : cases) {
    SCOPED_TRACE(c.name);
    Progress progress = sample_progress();
    c.change(progress);
    unsigned char bytes[kRecordLength];
    // Encoded after the change, so the check value fits the altered fields and the refusal has to
    // come from the fields themselves.
    encode_record(progress, bytes);
    Progress read;
    EXPECT_FALSE(decode_record(bytes, kRecordLength, &read));
  }
}

TEST(BlockChecksum, TheFastCodeGivesWhatThePlainCodeGives) {
  std::vector<unsigned char> bytes(70000);
  // Without the shifted term the pattern would repeat every 256 bytes; with it, byte 0 is 0 and
  // byte 256 is 2.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 7));
  for (std::size_t length : {0u, 1u, 7u, 31u, 32u, 33u, 100u, 4096u, 65537u, 70000u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    EXPECT_EQ(block_checksum(bytes.data(), length), block_checksum_plain(bytes.data(), length));
  }
}

TEST(BlockChecksum, OneChangedOrMovedByteChangesIt) {
  std::vector<unsigned char> bytes(4096, 'x');
  const std::uint64_t original = block_checksum(bytes.data(), bytes.size());
  for (std::size_t at : {0u, 1u, 1023u, 1024u, 4095u}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::vector<unsigned char> changed = bytes;
    changed[at] = 'y';
    EXPECT_NE(block_checksum(changed.data(), changed.size()), original);
  }
  // Both copies hold the same bytes, with 'a' and 'b' exchanged between positions 10 and 3000, so
  // a plain sum would not tell them apart.
  std::vector<unsigned char> swapped = bytes;
  swapped[10] = 'a';
  swapped[3000] = 'b';
  std::vector<unsigned char> swapped_back = bytes;
  swapped_back[10] = 'b';
  swapped_back[3000] = 'a';
  EXPECT_NE(block_checksum(swapped.data(), swapped.size()), block_checksum(swapped_back.data(), swapped_back.size()));
  // All bytes are 'x', so only the length differs.
  EXPECT_NE(block_checksum(bytes.data(), 4095), block_checksum(bytes.data(), 4096));
}

}  // namespace
}  // namespace endsnip
