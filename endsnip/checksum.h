// A checksum of a block of bytes, to tell whether bytes read again are still the bytes read
// before, and whether a block kept for an interrupted rewrite is whole. Every processor gives
// the same value; processors with the CRC32C instruction give it fastest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace endsnip {

std::uint64_t block_checksum(const unsigned char* bytes, std::size_t length);

// The same checksum by the plain code alone, for tests to hold the fast one against.
std::uint64_t block_checksum_plain(const unsigned char* bytes, std::size_t length);

}  // namespace endsnip
