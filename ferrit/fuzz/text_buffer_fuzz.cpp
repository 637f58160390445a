// Any sequence of pieces into a received-text buffer of any room: the buffer never writes past
// its room (the sanitizer sees the exact allocation), keeps exactly the stream's bytes before
// its first NUL, and says enough or refused only when the stream calls for it.
//
// Input: two bytes of room (little-endian, up to 65535 text bytes), then pieces, each a byte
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

#include "platform/text_buffer.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

// Smaller than most pieces, so that one piece may take several loans.
constexpr std::size_t kStagingBytes = 48;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint64_t most = static_cast<std::uint64_t>(data[0]) | static_cast<std::uint64_t>(data[1]) << 8;
  // Exactly the room the buffer is given: its text bytes and the NUL after them.
  std::unique_ptr<unsigned char[]> room(new unsigned char[most + 1]);
  std::unique_ptr<unsigned char[]> staging(new unsigned char[kStagingBytes]);
  ferrit::TextBuffer text = ferrit::text_buffer(ferrit::TextSink{ferrit::write_to_memory, room.get()}, staging.get(),
                                                kStagingBytes, most);
  std::vector<unsigned char> stream;  // every byte handed to the buffer, in order
  std::size_t at = 2;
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
      if (taken != ferrit::Take::more) fail();  // never more than free_room said, and never enough
    }
    if (through_buffer < length || free == 0) {
      // What take_bytes says depends on whether the text was whole before its part.
      was_complete = text.complete;
      // A piece may be handed over without bytes when it has none.
      std::size_t rest = length - through_buffer;
      taken = ferrit::take_bytes(&text, rest == 0 ? nullptr : piece + through_buffer, rest);
    }
    const void* nul = stream.empty() ? nullptr : std::memchr(stream.data(), 0, stream.size());
    std::uint64_t before_nul =
        nul == nullptr ? stream.size() : static_cast<std::uint64_t>(static_cast<const unsigned char*>(nul) - stream.data());
    if (text.seen != stream.size()) fail();
    if (taken == ferrit::Take::refused) {
      // Only a text that cannot fit is refused; what reached the sink is the stream's start.
      if (before_nul <= most) fail();
      if (text.length > most) fail();
      if (text.length != 0 && std::memcmp(room.get(), stream.data(), text.length) != 0) fail();
      return 0;  // the receiver stops here
    }
    if (before_nul > most) fail();
    if (text.length != before_nul || text.complete != (nul != nullptr)) fail();
    if (text.length != 0 && std::memcmp(room.get(), stream.data(), text.length) != 0) fail();
    if (taken == ferrit::Take::enough) {
      if (!was_complete || text.seen <= most) fail();
      break;
    }
    // What follows a whole text is taken only as long as it stays within the room's size.
    if (was_complete && text.seen > most) fail();
  }
  if (!ferrit::finish_text(&text) || room[text.length] != 0) fail();
  if (ferrit::block_length(&text) != text.length + 1) fail();
  return 0;
}
