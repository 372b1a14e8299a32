// MD5 against the RFC 1321 test suite, fed whole and in uneven pieces.
#include "md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Checks MD5 digests with two helpers: md5_pieces feeds a message through init, update and final
// in chunks of a chosen size, and hex turns the digest into the lower-case text that the expected
// values use. The tests compare known digests, different chunkings of one message, and the context
// left after finishing.
std::string hex(const uint8_t d[MD5_DIGEST_LEN]) {
  char out[2 * MD5_DIGEST_LEN + 1];
  for (unsigned i = 0; i < MD5_DIGEST_LEN; i++) std::snprintf(&out[2 * i], 3, "%02x", d[i]);
  return out;
}

std::string md5_pieces(const std::string &msg, size_t piece) {
  md5_context_type ctx;
  md5_init(&ctx);
  // piece must not be 0, or the loop would never advance through a non-empty message.
  for (size_t at = 0; at < msg.size(); at += piece) {
    size_t n = std::min(piece, msg.size() - at);
    md5_update(&ctx, reinterpret_cast<const uint8_t *>(msg.data()) + at, (uint32_t)n);
  }
  // The loop does not run for an empty message, so this covers a zero-length update; the pointer
  // is non-null because md5_update treats null as fatal.
  if (msg.empty()) md5_update(&ctx, reinterpret_cast<const uint8_t *>(""), 0);
  uint8_t digest[MD5_DIGEST_LEN];
  md5_final(digest, &ctx);
  return hex(digest);
}

TEST(Md5, Rfc1321SuiteMatchesWholeAndInPieces) {
  const struct {
    const char *msg;
    const char *digest;
  } suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &t : suite) {
    // 1000 exceeds each message, so that pass is a single update. Pieces of 7 straddle the block
    // edge: in the 80-byte message the tenth piece covers bytes 63 to 69.
    for (size_t piece : {size_t{1000}, size_t{1}, size_t{7}, size_t{64}})
      EXPECT_EQ(md5_pieces(t.msg, piece), t.digest) << t.msg << " in pieces of " << piece;
  }
}

TEST(Md5, LengthsAroundThePaddingBoundaryDigestAsOneStream) {
  // 55, 56 and 64 bytes straddle the point where the length no longer fits
  // the last block; a byte-at-a-time feed must agree with a single update.
  for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string msg(n, '\0');
    for (size_t i = 0; i < n; i++) msg[i] = (char)(i * 131 + 7);
    // 55 bytes, the 0x80 mark and the 8 length bytes fill one block exactly; from 56 on, the
    // length needs another block.
    EXPECT_EQ(md5_pieces(msg, 1), md5_pieces(msg, n)) << n;
  }
  // A million 'a's: the long-message vector of the MD5 literature.
  EXPECT_EQ(md5_pieces(std::string(1000000, 'a'), 4096), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, FinalWipesTheContext) {
  md5_context_type ctx;
  md5_init(&ctx);
  md5_update(&ctx, reinterpret_cast<const uint8_t *>("abc"), 3);
  uint8_t first[MD5_DIGEST_LEN];
  md5_final(first, &ctx);

  md5_context_type zero;
  std::memset(&zero, 0, sizeof zero);
  // Comparing raw bytes works because the 88-byte context has no padding between its fields.
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
  uint8_t again[MD5_DIGEST_LEN];
  // The zeroed state lacks the four starting words, so finishing it again gives a different
  // digest.
  md5_final(again, &ctx);
  EXPECT_NE(hex(again), hex(first));
}

}  // namespace
