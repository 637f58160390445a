// Any sequence of pieces into a received-text buffer of any room, in any encoding: the buffer
// never writes past its room (the sanitizer sees the exact allocation), keeps exactly the
// stream's bytes before its first NUL, says enough or refused only when the stream calls for
// it, and converts the whole text to exactly the UTF-8 its encoding gives, in its room.
//
// Input: two bytes of room (little-endian, up to 65535 text bytes), a byte whose value modulo
// 4 tells the encoding (none told, as it comes, STRING, COMPOUND_TEXT), then pieces, each a byte
// of length followed by that many bytes (the last one cut by the end of the input). A length
// byte with its top bit set hands the piece over as the Wayland display does: as much as
// `free_room` lends received into the staging buffer and kept with `keep_received`, loan after
// loan, the rest through `take_bytes`; its low 7 bits are the length. The buffer writes into a
// memory sink of exactly the room's size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ferrit/text/text_buffer.h"
#include "ferrit/text/text_encoding.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

// Smaller than most pieces, so that one piece may take several loans.
constexpr std::size_t kStagingBytes = 48;

// The stream's text as the buffer is to hand it over: its kept bytes, in UTF-8 where its
// encoding asks for it, and the length that counts against the room.
struct Expected {
  std::vector<unsigned char> text;
  std::uint64_t counted = 0;
};

Expected expected_text(const std::vector<unsigned char>& stream, std::uint64_t kept, bool ended, bool scanned,
                       ferrit::TextEncoding encoding) {
  Expected expected;
  expected.text.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(kept));
  expected.counted = kept;
  if (!scanned) return expected;
  ferrit::EncodingScan scan;
  scan.encoding = encoding;
  ferrit::scan_text(&scan, expected.text.data(), expected.text.size());
  expected.counted = ferrit::encoded_length(scan, kept, ended);
  if (ferrit::is_converted(scan, ended)) {
    expected.text.resize(static_cast<std::size_t>(kept + scan.high_bytes));
    ferrit::convert_latin1_in_place(expected.text.data(), kept, scan.high_bytes);
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::uint64_t most = static_cast<std::uint64_t>(data[0]) | static_cast<std::uint64_t>(data[1]) << 8;
  bool scanned = data[2] % 4 != 0;
  const ferrit::TextEncoding encodings[] = {ferrit::TextEncoding::as_it_comes, ferrit::TextEncoding::as_it_comes,
                                            ferrit::TextEncoding::string, ferrit::TextEncoding::compound_text};
  ferrit::TextEncoding encoding = encodings[data[2] % 4];
  // Exactly the room the buffer is given: its text bytes and the NUL after them.
  std::unique_ptr<unsigned char[]> room(new unsigned char[most + 1]);
  std::unique_ptr<unsigned char[]> staging(new unsigned char[kStagingBytes]);
  ferrit::TextBuffer text = ferrit::text_buffer(ferrit::TextSink{ferrit::write_to_memory, ferrit::read_from_memory, room.get()}, staging.get(),
                                                kStagingBytes, most);
  if (scanned) ferrit::expect_encoding(&text, encoding);
  std::vector<unsigned char> stream;  // every byte handed to the buffer, in order
  std::size_t at = 3;
  while (at < size) {
    bool straight = (data[at] & 0x80) != 0;
    std::size_t length = data[at++] & 0x7F;
    if (length > size - at) length = size - at;
    const unsigned char* piece = data + at;
    at += length;
    stream.insert(stream.end(), piece, piece + length);
    bool was_complete = text.complete;
    ferrit::Take taken = ferrit::Take::more;
    std::size_t through_buffer = 0;
    std::size_t free = 0;
    while (straight && through_buffer < length && taken == ferrit::Take::more) {
      unsigned char* place = nullptr;
      free = ferrit::free_room(&text, &place);
      if (free == 0) break;
      if (place != staging.get() || free > kStagingBytes) fail();
      std::size_t loan = length - through_buffer < free ? length - through_buffer : free;
      std::memcpy(place, piece + through_buffer, loan);
      through_buffer += loan;
      taken = ferrit::keep_received(&text, loan);
      // Never more than free_room said, and never enough; refused only once converted.
      if (taken == ferrit::Take::enough || (taken == ferrit::Take::refused && !scanned)) fail();
    }
    if (taken == ferrit::Take::more && (through_buffer < length || free == 0)) {
      // What take_bytes says depends on whether the text was whole before its part.
      was_complete = text.complete;
      // A piece may be handed over without bytes when it has none.
      std::size_t rest = length - through_buffer;
      taken = ferrit::take_bytes(&text, rest == 0 ? nullptr : piece + through_buffer, rest);
    }
    const void* nul = stream.empty() ? nullptr : std::memchr(stream.data(), 0, stream.size());
    std::uint64_t before_nul =
        nul == nullptr ? stream.size() : static_cast<std::uint64_t>(static_cast<const unsigned char*>(nul) - stream.data());
    Expected expected = expected_text(stream, before_nul, nul != nullptr, scanned, encoding);
    if (taken != ferrit::Take::refused && text.seen != stream.size()) fail();
    if (taken == ferrit::Take::refused) {
      // Only a text that cannot fit is refused; what reached the sink is the stream's start.
      if (expected.counted <= most) fail();
      if (text.length > most) fail();
      if (text.length != 0 && std::memcmp(room.get(), stream.data(), text.length) != 0) fail();
      return 0;  // the receiver stops here
    }
    if (expected.counted > most) fail();
    if (text.length != before_nul || text.complete != (nul != nullptr)) fail();
    if (text.length != 0 && std::memcmp(room.get(), stream.data(), text.length) != 0) fail();
    if (taken == ferrit::Take::enough) {
      if (!was_complete || text.seen <= most) fail();
      break;
    }
    // What follows a whole text is taken only as long as it stays within the room's size.
    if (was_complete && text.seen > most) fail();
  }
  Expected expected = expected_text(stream, text.length, true, scanned, encoding);
  bool converted = ferrit::convert_latin1(&text);
  // The whole text fits converted exactly when its length in UTF-8, now that it has ended, does.
  if (converted != (expected.counted <= most)) fail();
  if (!converted) return 0;
  if (text.length != expected.text.size()) fail();
  if (text.length != 0 && std::memcmp(room.get(), expected.text.data(), text.length) != 0) fail();
  if (!ferrit::finish_text(&text) || room[text.length] != 0) fail();
  if (ferrit::block_length(&text) != text.length + 1) fail();
  return 0;
}
