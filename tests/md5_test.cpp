/*
 * Checks the uploader's MD5 against fixed input and digest pairs and against OpenSSL's EVP MD5,
 * across random inputs of many lengths, the padding edges of the last 64-byte block, and inputs
 * fed in arbitrary pieces. The incremental Md5 (update, then finish), the one-shot md5_hex, the
 * block function md5_compress and hex_lower are each compared with the reference or with one
 * another, so a failure names the length or split that caused it.
 */
#include "uploader/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace mavrel::uploader {
namespace {

// Reference digest: EVP_Digest writes the digest and its length into out and len, and the 16 bytes
// of an MD5 digest are copied out and formatted with the same hex_lower, so both sides are
// compared as lowercase hex.
std::string openssl_md5(const std::vector<std::uint8_t>& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr), 1);
  std::array<std::uint8_t, 16> d{};
  std::copy(out, out + 16, d.begin());
  return hex_lower(d);
}

TEST(Md5, Rfc1321TestSuite) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(md5_hex(in), want) << '"' << in << '"';
}

TEST(Md5, MatchesOpenSslAcrossBlockBoundaries) {
  std::mt19937_64 rng(12345);
  std::vector<std::size_t> lengths;
  // Every length from 0 to 300 crosses several 64-byte block edges; the longer lengths sit on
  // either side of larger powers of two, and the fixed seed keeps the bytes the same on every run.
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {1023u, 1024u, 4095u, 65536u, 65537u, 1048575u, 1048576u, 1048577u}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    std::vector<std::uint8_t> buf(n);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    // ASSERT stops at the first length that disagrees instead of reporting every length after it.
    ASSERT_EQ(md5_hex(buf), openssl_md5(buf)) << "length " << n;
  }
}

TEST(Md5, TailPaddingBoundaries) {
  // 55 bytes of tail fit the length in one padding block; 56 to 63 need a second; 64 bytes are one
  // whole block followed by a block that starts with 0x80.
  const std::pair<std::size_t, std::string> cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
  };
  for (const auto& [n, want] : cases) {
    EXPECT_EQ(md5_hex(std::string(n, 'a')), want) << n;
    // Each fixed digest is also checked against OpenSSL, so a wrong expected string cannot pass on
    // its own.
    EXPECT_EQ(md5_hex(std::string(n, 'a')), openssl_md5(std::vector<std::uint8_t>(n, 'a'))) << n;
  }
}

TEST(Md5, PiecesInAnySplitGiveTheDigestOfTheWhole) {
  // Pieces that end inside a block, exactly on a block's end, empty pieces, and single bytes.
  std::mt19937_64 rng(99);
  std::vector<std::uint8_t> buf(5000);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  const std::vector<std::vector<std::size_t>> splits = {
      {}, {0, 0}, {1}, {63}, {64}, {65}, {55, 1}, {56}, {64, 64, 0, 1}, {3, 61, 7, 100, 1, 1, 1}};
  for (std::size_t total : {0u, 1u, 63u, 64u, 119u, 120u, 128u, 1000u, 5000u}) {
    const std::span<const std::uint8_t> whole(buf.data(), total);
    for (const auto& split : splits) {
      Md5 md5;
      std::size_t at = 0;
      for (std::size_t piece : split) {
        // Clamps a piece to what is left, so splits longer than the input still work: with total
        // 63 and split {64, 64, 0, 1}, the first update takes 63 bytes and the rest take 0.
        const std::size_t k = std::min(piece, total - at);
        md5.update(whole.subspan(at, k));
        at += k;
      }
      md5.update(whole.subspan(at));  // the rest in one piece
      ASSERT_EQ(md5.finish(), openssl_md5({whole.begin(), whole.end()})) << total << " bytes";
    }
    // Byte by byte.
    Md5 md5;
    for (std::size_t i = 0; i < total; ++i) md5.update(whole.subspan(i, 1));
    // Compared with md5_hex, so one-byte feeding must agree with the one-shot path over the same
    // bytes.
    ASSERT_EQ(md5.finish(), md5_hex(whole)) << total << " bytes, one at a time";
  }
}

TEST(Md5, CompressOverManyBlocksEqualsOneBlockAtATime) {
  std::vector<std::uint8_t> buf(64 * 5);
  // i * 7 + 3 wraps modulo 256, so bytes are not repeated within a 64-byte block and blocks differ
  // from one another.
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 7 + 3);
  Md5State all{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  Md5State each = all;
  // One call over five blocks against five one-block calls from the same starting state; no
  // padding is involved, so only the block loop is tested.
  md5_compress(all, buf.data(), 5);
  for (std::size_t b = 0; b < 5; ++b) md5_compress(each, buf.data() + 64 * b, 1);
  EXPECT_EQ(all, each);
}

TEST(Md5, HexIsLowerCaseHighNibbleFirst) {
  std::array<std::uint8_t, 16> d{};
  d[0] = 0xAB;
  d[15] = 0x0F;
  EXPECT_EQ(hex_lower(d), "ab00000000000000000000000000000f");
}

}  // namespace
}  // namespace mavrel::uploader
