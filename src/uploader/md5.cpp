/*
 * Computes MD5 digests over bytes held in memory. md5_compress runs the block transform on whole
 * 64-byte blocks. Md5 keeps a running state, a byte count and a 64-byte buffer for a block split
 * between two update calls. finish_bytes pads the last bytes, appends the length and writes the
 * state out as the digest; hex_lower formats it as text. Call update any number of times, then
 * finish or finish_bytes once; the free functions wrap one such Md5 for a single buffer.
 */
#include "uploader/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace mavrel::uploader {
namespace {

// Every shift used below lies between 4 and 23, so neither shift here is by 0 or 32, which would
// be undefined for a 32-bit value.
inline std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// MD5 reads each message word low byte first. On a little-endian host memcpy gives that word
// directly and needs no alignment; otherwise the bytes are assembled by hand.
inline std::uint32_t load_le(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  }
}

// Writes the 64-bit value low byte first into p[0..7], as MD5's length field needs.
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The four auxiliary functions, in forms that need fewer operations than the textbook ones but
// give the same bits: F = (x & y) | (~x & z), G = (x & z) | (y & ~z), H = x ^ y ^ z, I = y ^ (x | ~z).
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Each step macro expands to two statements without braces, so it must stand as a whole statement
// of its own. The calls rotate the roles of a, b, c and d, so each step updates a different
// variable.
#define MD5_STEP_F(a, b, c, d, k, s, t) \
  a += MD5_F(b, c, d) + w[k] + (t);     \
  a = rotl(a, s) + b
// G's two terms never share a set bit, so they can be added rather than or-ed.
#define MD5_STEP_G(a, b, c, d, k, s, t)                  \
  a += w[k] + (t) + ((~(d)) & (c)) + ((d) & (b));        \
  a = rotl(a, s) + b
#define MD5_STEP_H(a, b, c, d, k, s, t) \
  a += MD5_H(b, c, d) + w[k] + (t);     \
  a = rotl(a, s) + b
#define MD5_STEP_I(a, b, c, d, k, s, t) \
  a += MD5_I(b, c, d) + w[k] + (t);     \
  a = rotl(a, s) + b

}  // namespace

// The state stays in locals across all blocks and is stored back once at the end. With a count of
// 0 the state is left unchanged.
void md5_compress(Md5State& state, const std::uint8_t* blocks, std::size_t count) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (std::size_t n = 0; n < count; ++n, blocks += 64) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_le(blocks + 4 * i);
    // The values from before the block's 64 steps, added back at the end as the feed-forward.
    const std::uint32_t aa = a, bb = b, cc = c, dd = d;

    MD5_STEP_F(a, b, c, d, 0, 7, 0xd76aa478);
    MD5_STEP_F(d, a, b, c, 1, 12, 0xe8c7b756);
    MD5_STEP_F(c, d, a, b, 2, 17, 0x242070db);
    MD5_STEP_F(b, c, d, a, 3, 22, 0xc1bdceee);
    MD5_STEP_F(a, b, c, d, 4, 7, 0xf57c0faf);
    MD5_STEP_F(d, a, b, c, 5, 12, 0x4787c62a);
    MD5_STEP_F(c, d, a, b, 6, 17, 0xa8304613);
    MD5_STEP_F(b, c, d, a, 7, 22, 0xfd469501);
    MD5_STEP_F(a, b, c, d, 8, 7, 0x698098d8);
    MD5_STEP_F(d, a, b, c, 9, 12, 0x8b44f7af);
    MD5_STEP_F(c, d, a, b, 10, 17, 0xffff5bb1);
    MD5_STEP_F(b, c, d, a, 11, 22, 0x895cd7be);
    MD5_STEP_F(a, b, c, d, 12, 7, 0x6b901122);
    MD5_STEP_F(d, a, b, c, 13, 12, 0xfd987193);
    MD5_STEP_F(c, d, a, b, 14, 17, 0xa679438e);
    MD5_STEP_F(b, c, d, a, 15, 22, 0x49b40821);

    MD5_STEP_G(a, b, c, d, 1, 5, 0xf61e2562);
    MD5_STEP_G(d, a, b, c, 6, 9, 0xc040b340);
    MD5_STEP_G(c, d, a, b, 11, 14, 0x265e5a51);
    MD5_STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa);
    MD5_STEP_G(a, b, c, d, 5, 5, 0xd62f105d);
    MD5_STEP_G(d, a, b, c, 10, 9, 0x02441453);
    MD5_STEP_G(c, d, a, b, 15, 14, 0xd8a1e681);
    MD5_STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8);
    MD5_STEP_G(a, b, c, d, 9, 5, 0x21e1cde6);
    MD5_STEP_G(d, a, b, c, 14, 9, 0xc33707d6);
    MD5_STEP_G(c, d, a, b, 3, 14, 0xf4d50d87);
    MD5_STEP_G(b, c, d, a, 8, 20, 0x455a14ed);
    MD5_STEP_G(a, b, c, d, 13, 5, 0xa9e3e905);
    MD5_STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8);
    MD5_STEP_G(c, d, a, b, 7, 14, 0x676f02d9);
    MD5_STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a);

    MD5_STEP_H(a, b, c, d, 5, 4, 0xfffa3942);
    MD5_STEP_H(d, a, b, c, 8, 11, 0x8771f681);
    MD5_STEP_H(c, d, a, b, 11, 16, 0x6d9d6122);
    MD5_STEP_H(b, c, d, a, 14, 23, 0xfde5380c);
    MD5_STEP_H(a, b, c, d, 1, 4, 0xa4beea44);
    MD5_STEP_H(d, a, b, c, 4, 11, 0x4bdecfa9);
    MD5_STEP_H(c, d, a, b, 7, 16, 0xf6bb4b60);
    MD5_STEP_H(b, c, d, a, 10, 23, 0xbebfbc70);
    MD5_STEP_H(a, b, c, d, 13, 4, 0x289b7ec6);
    MD5_STEP_H(d, a, b, c, 0, 11, 0xeaa127fa);
    MD5_STEP_H(c, d, a, b, 3, 16, 0xd4ef3085);
    MD5_STEP_H(b, c, d, a, 6, 23, 0x04881d05);
    MD5_STEP_H(a, b, c, d, 9, 4, 0xd9d4d039);
    MD5_STEP_H(d, a, b, c, 12, 11, 0xe6db99e5);
    MD5_STEP_H(c, d, a, b, 15, 16, 0x1fa27cf8);
    MD5_STEP_H(b, c, d, a, 2, 23, 0xc4ac5665);

    MD5_STEP_I(a, b, c, d, 0, 6, 0xf4292244);
    MD5_STEP_I(d, a, b, c, 7, 10, 0x432aff97);
    MD5_STEP_I(c, d, a, b, 14, 15, 0xab9423a7);
    MD5_STEP_I(b, c, d, a, 5, 21, 0xfc93a039);
    MD5_STEP_I(a, b, c, d, 12, 6, 0x655b59c3);
    MD5_STEP_I(d, a, b, c, 3, 10, 0x8f0ccc92);
    MD5_STEP_I(c, d, a, b, 10, 15, 0xffeff47d);
    MD5_STEP_I(b, c, d, a, 1, 21, 0x85845dd1);
    MD5_STEP_I(a, b, c, d, 8, 6, 0x6fa87e4f);
    MD5_STEP_I(d, a, b, c, 15, 10, 0xfe2ce6e0);
    MD5_STEP_I(c, d, a, b, 6, 15, 0xa3014314);
    MD5_STEP_I(b, c, d, a, 13, 21, 0x4e0811a1);
    MD5_STEP_I(a, b, c, d, 4, 6, 0xf7537e82);
    MD5_STEP_I(d, a, b, c, 11, 10, 0xbd3af235);
    MD5_STEP_I(c, d, a, b, 2, 15, 0x2ad7d2bb);
    MD5_STEP_I(b, c, d, a, 9, 21, 0xeb86d391);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state = {a, b, c, d};
}

#undef MD5_F
#undef MD5_H
#undef MD5_I
#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

// Each byte gives its high nibble first, so 0x3c becomes "3c".
std::string hex_lower(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(32, '\0');
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

// The byte count is kept for the length field in finish_bytes. Example: with 60 bytes buffered and
// 10 given, 4 bytes fill the buffer, which is compressed, and the other 6 become the new buffer.
void Md5::update(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  if (partial_size_ > 0) {
    const std::size_t k = std::min(bytes.size(), partial_.size() - partial_size_);
    std::memcpy(partial_.data() + partial_size_, bytes.data(), k);
    partial_size_ += k;
    bytes = bytes.subspan(k);
    // The piece did not fill the buffer, so bytes is now empty and there is nothing more to do.
    if (partial_size_ < partial_.size()) return;
    md5_compress(state_, partial_.data(), 1);
    partial_size_ = 0;
  }
  // With the buffer empty, whole blocks are hashed straight from the caller's memory and only the
  // remainder is copied.
  const std::size_t whole = bytes.size() / 64;
  if (whole > 0) md5_compress(state_, bytes.data(), whole);
  const std::size_t tail = bytes.size() % 64;
  if (tail > 0) std::memcpy(partial_.data(), bytes.data() + whole * 64, tail);
  partial_size_ = tail;
}

std::string Md5::finish() { return hex_lower(finish_bytes()); }

// Padding is 0x80, then zeros, then the bit count in the last 8 bytes. With 55 bytes buffered,
// 0x80 sits at byte 55 and the length at 56..63, so one block is enough. With 56 bytes buffered,
// 0x80 takes byte 56 and the length moves to 120..127, so two blocks are needed.
std::array<std::uint8_t, 16> Md5::finish_bytes() {
  std::uint8_t block[128] = {};
  std::memcpy(block, partial_.data(), partial_size_);
  block[partial_size_] = 0x80;
  const std::size_t blocks = partial_size_ >= 56 ? 2 : 1;
  store_le64(block + blocks * 64 - 8, length_ * 8);
  md5_compress(state_, block, blocks);

  // The digest is the four state words in order, each written low byte first.
  std::array<std::uint8_t, 16> digest;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<std::uint8_t>(state_[i] >> (8 * k));
  return digest;
}

std::string md5_hex(std::span<const std::uint8_t> bytes) {
  Md5 md5;
  md5.update(bytes);
  return md5.finish();
}

std::string md5_hex(std::string_view bytes) {
  return md5_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 16> md5_digest(std::string_view bytes) {
  Md5 md5;
  md5.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return md5.finish_bytes();
}

}  // namespace mavrel::uploader
