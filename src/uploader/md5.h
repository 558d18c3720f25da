#pragma once
// MD5 (RFC 1321) over buffers held in memory, for comparing the digest of an uploaded body with
// the ETag that object storage answers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mavrel::uploader {

using Md5State = std::array<std::uint32_t, 4>;

// The RFC 1321 block transform over `count` consecutive 64-byte blocks, in order.
void md5_compress(Md5State& state, const std::uint8_t* blocks, std::size_t count);

// 32 lower-case hexadecimal characters, the high half of each byte first.
std::string hex_lower(const std::array<std::uint8_t, 16>& bytes);

// The digest of the whole buffer as 32 lower-case hexadecimal characters. The whole blocks are
// read straight from the buffer; only the tail is copied.
std::string md5_hex(std::span<const std::uint8_t> bytes);
std::string md5_hex(std::string_view bytes);
// The digest's 16 bytes.
std::array<std::uint8_t, 16> md5_digest(std::string_view bytes);

// The same digest over bytes that arrive piece by piece (a body hashed frame by frame while it is
// sent). Whole blocks are read straight from each piece; only a block split between two pieces is
// gathered in the small buffer.
class Md5 {
 public:
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far, as md5_hex writes it. The object is spent afterwards.
  std::string finish();
  // The same digest as its 16 bytes.
  std::array<std::uint8_t, 16> finish_bytes();

 private:
  Md5State state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::uint64_t length_ = 0;
  std::array<std::uint8_t, 64> partial_{};
  std::size_t partial_size_ = 0;
};

}  // namespace mavrel::uploader
