// The normal world's SHA-1 and SHA-256 against FIPS 180's examples and
// OpenSSL at the padding boundaries, in one call and byte by byte, and the
// hash context's refusals.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "crypto_ta_env.h"
#include "nimb_crypto.h"

namespace {

std::string hexs(const uint8_t *d, size_t n) {
  std::string s;
  // Room for two hex digits and the terminator that snprintf adds. The digest is compared as
  // lower-case text, so a failed expectation prints both values in readable form.
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

// Through the hash context: whole, or one byte a call.
std::string hash(uint32_t type, const std::string &m, bool bytewise) {
  nimb_hash_ctx *ctx = nullptr;
  EXPECT_EQ(nimb_hash_init(&ctx, type), 0u);
  if (!bytewise) {
    nimb_hash_buf b{const_cast<char *>(m.data()), (uint32_t)m.size()};
    EXPECT_EQ(nimb_hash_update(ctx, &b, 1), 0u);
  } else {
    for (char c : m) {
      nimb_hash_buf b{&c, 1};
      EXPECT_EQ(nimb_hash_update(ctx, &b, 1), 0u);
    }
  }
  uint8_t d[32];
  // The length goes in as 0 and is read back after the final call, so it is a result here and not
  // a statement of the room in d. The 32 bytes of d hold the longer of the two digests.
  nimb_hash_buf ob{d, 0};
  nimb_hash_out out{&ob, 5};
  out.count = 1;
  EXPECT_EQ(nimb_hash_final(ctx, &out), 0u);
  EXPECT_EQ(ob.len, type == NIMB_HASH_SHA1 ? 20u : 32u);
  return hexs(d, ob.len);
}

TEST(NimbHash, FipsExamplesAndEveryPaddingBoundaryEqualOpenSsl) {
  cte::with_stub_start([] {
    EXPECT_EQ(hash(1, "abc", false), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hash(1, "", false), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hash(2, "abc", false), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hash(2, "", true), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Padding adds one byte and an 8-byte length to fill 64-byte blocks. So 55 bytes still fit one
    // block (55 + 9 = 64), 56 spill into a second, and 119 fill exactly two (119 + 9 = 128).
    for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 128u, 1000u}) {
      std::string m(n, 0);
      for (size_t i = 0; i < n; i++) m[i] = static_cast<char>('a' + i % 26);
      uint8_t w1[20], w2[32];
      SHA1(reinterpret_cast<const uint8_t *>(m.data()), n, w1);
      SHA256(reinterpret_cast<const uint8_t *>(m.data()), n, w2);
      for (bool bytewise : {false, true}) {
        EXPECT_EQ(hash(1, m, bytewise), hexs(w1, 20)) << n << bytewise;
        EXPECT_EQ(hash(2, m, bytewise), hexs(w2, 32)) << n << bytewise;
      }
    }
  });
}

TEST(NimbHash, TheContextRefusesBadArgumentsAndARefusedUpdateEndsIt) {
  cte::with_stub_start([] {
    // Both calls pass a null output pointer. Type 3 yields the invalid code and type 2 the memory
    // code, which pins the order: the type is judged before the pointer.
    EXPECT_EQ(nimb_hash_init(nullptr, 3), NIMB_HASH_INVALID);
    EXPECT_EQ(nimb_hash_init(nullptr, 2), NIMB_HASH_NO_MEMORY);
    nimb_hash_ctx *ctx = nullptr;
    ASSERT_EQ(nimb_hash_init(&ctx, 2), 0u);
    uint8_t d[4] = {};
    nimb_hash_buf b[2] = {{d, 4}, {d, 4}};
    // Two descriptors: refused and the context freed (ASan sees any later use).
    EXPECT_EQ(nimb_hash_update(ctx, b, 2), NIMB_HASH_INVALID);
    // Init must store a new context here, because the refused update has already ended the one ctx
    // pointed to.
    ASSERT_EQ(nimb_hash_init(&ctx, 1), 0u);
    nimb_hash_out out{b, 2};
    EXPECT_EQ(nimb_hash_final(ctx, &out), NIMB_HASH_INVALID);
    EXPECT_EQ(nimb_hash_update(nullptr, b, 1), NIMB_HASH_INVALID);
  });
}

}  // namespace
