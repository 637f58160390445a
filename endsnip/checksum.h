// CRC32C (the Castagnoli polynomial, as iSCSI, ext4 and btrfs use it): a 32-bit check of a
// run of bytes, which a random change passes with a chance of one in 2^32, and the arithmetic
// that joins the checks of two adjacent runs or takes one off the other. Every processor gives
// the same value; processors with the CRC32 instruction give it fastest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace endsnip {

// The CRC32C of no bytes; `checksum_extend` from it gives the CRC32C of the bytes.
inline constexpr std::uint32_t kEmptyChecksum = 0;

// The CRC32C of `length` bytes.
std::uint32_t checksum_of(const unsigned char* bytes, std::size_t length);
// The CRC32C of the bytes `checksum` was taken of, followed by `length` more.
std::uint32_t checksum_extend(std::uint32_t checksum, const unsigned char* bytes, std::size_t length);
// The same by the plain code alone, for tests to hold the fast one against.
std::uint32_t checksum_extend_plain(std::uint32_t checksum, const unsigned char* bytes, std::size_t length);

// The CRC32C of a run A followed by a run B, from the CRC32C of each and B's length.
std::uint32_t checksum_join(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);
// The CRC32C of A, from the CRC32C of A followed by B, that of B and B's length.
std::uint32_t checksum_without_end(std::uint32_t whole, std::uint32_t end, std::uint64_t end_length);
// The CRC32C of B, from the CRC32C of A followed by B, that of A and B's length.
std::uint32_t checksum_without_start(std::uint32_t whole, std::uint32_t start, std::uint64_t end_length);
// The CRC32C of `length` zero bytes, as a hole of a sparse file reads.
std::uint32_t checksum_of_zeros(std::uint64_t length);

}  // namespace endsnip
