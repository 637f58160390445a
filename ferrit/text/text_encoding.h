// The one encoding the caller gets: UTF-8. A clipboard type names how its bytes are encoded;
// this turns them into UTF-8 where it can know how, and says when a type's bytes cannot be
// handed over at all. Plain logic over bytes, shared by every display system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrit {

enum class TextEncoding {
  // UTF8_STRING and text/plain, with a UTF-8 charset or none: the bytes pass as they come.
  as_it_comes,
  // STRING (and TEXT, when an owner labels its answer so): valid UTF-8 passes as it is, as many
  // owners put UTF-8 there; anything else is ISO 8859-1, as the X rules define STRING.
  string,
  // COMPOUND_TEXT: ISO 8859-1 in its initial state; its escape and control sequences switch
  // to encodings that are not converted, so a text that holds one is never handed over.
  compound_text,
};

// The encoding of a clipboard type named `name` (`length` bytes, no NUL needed); false when
// the type is not text.
bool encoding_of_type(const char* name, std::size_t length, TextEncoding* encoding);

// What has been learnt of a text's bytes so far, piece by piece.
struct EncodingScan {
  TextEncoding encoding = TextEncoding::as_it_comes;
  std::uint64_t high_bytes = 0;  // bytes of 0x80 and above: each becomes two when converted
  bool utf8 = true;              // every byte so far can be the start of valid UTF-8
  int continuations = 0;         // bytes the sequence under way still needs
  unsigned char lowest = 0x80;   // the range its next byte must lie in
  unsigned char highest = 0xBF;
  bool refused = false;          // the bytes hold what cannot be handed over
};

// Learns `count` more bytes of the text, in order: nothing of a text that passes as it comes,
// whose first NUL is all that matters of it.
void scan_text(EncodingScan* scan, const unsigned char* bytes, std::size_t count);

// Whether the text, as scanned so far, is converted from ISO 8859-1; `ended`: the text is
// whole, so that a sequence cut off at its end makes it so.
bool is_converted(const EncodingScan& scan, bool ended);

// The length in UTF-8 of the `length` bytes scanned, as far as can be known before the text
// has ended: an unfinished text that is still valid UTF-8 may stay as long as it is.
std::uint64_t encoded_length(const EncodingScan& scan, std::uint64_t length, bool ended);

// Converts the `length` bytes at `bytes` from ISO 8859-1 to UTF-8 where they stand, giving the
// new length; the room at `bytes` must hold `encoded_length` bytes.
std::uint64_t convert_latin1_in_place(unsigned char* bytes, std::uint64_t length, std::uint64_t high_bytes);

}  // namespace ferrit
