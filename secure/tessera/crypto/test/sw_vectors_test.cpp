// Published vectors (FIPS 180-4 examples, GB/T 32905, RFC 1321, RFC 2202,
// RFC 4231, RFC 6070, FIPS 197, SP 800-38A, SP 800-38B, the GCM
// specification's test cases and NIST's GCM vectors) through the koru_SW
// exports.
#include <gtest/gtest.h>

#include "tessera_deps_test.h"
#include "test_util.h"

namespace {

// The 56 bytes fit in one 64-byte block, but the 0x80 padding byte and the 8-byte length need 9
// more. 56 + 9 = 65, so the padding spills into a second block.
const char *k_two_block_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same edge for the hashes with 128-byte blocks: 112 bytes plus one padding byte and a 16-byte
// length make 129, one more than a block holds.
const char *k_two_block_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// The digest is a hex string whose length also sets how much output the test asks for, so a row
// needs no separate size field.
struct hash_case {
  uint32_t id;
  bytes msg;
  const char *digest;
};

// Hashes msg through one handle with a single Update and returns out_len bytes of output. Failures
// are recorded but do not stop the run, so after a failed call the caller still gets a buffer to
// compare.
bytes digest_of(uint32_t id, const bytes &msg, uint32_t out_len) {
  uint32_t h = 0;
  // ASSERT_EQ would not compile here, as it returns without a value and this function returns
  // bytes. Hence EXPECT_EQ throughout the helper.
  EXPECT_EQ(koru_SW_Hash_Init(&h, id), 0u);
  koru_sw_buf b = in_buf(msg);
  // data() of an empty vector may be null, which the MD5 row with no message can hit. The pointer
  // is swapped for a non-null one and the length stays 0, so the call sees a zero-length piece.
  if (b.data == nullptr) b.data = const_cast<char *>("");
  EXPECT_EQ(koru_SW_Hash_Update(h, &b, 1), 0u);
  bytes out(out_len);
  // out_list keeps a raw pointer and length taken from out, so out must have its final size before
  // this line and must not be resized while o is in use.
  out_list o(out);
  EXPECT_EQ(koru_SW_Hash_Final(h, o.get()), 0u);
  EXPECT_EQ(koru_SW_Hash_Deinit(&h), 0u);
  return out;
}

// Runs each row through digest_of, so every message here goes in as one piece; the million-byte
// test below covers split input.
TEST(SwVectors, DigestsMatchPublishedValues) {
  // The long message follows the block size: 56 bytes for the hashes with 64-byte blocks, 112
  // bytes for SHA-384 and SHA-512. The second SM3 message is exactly 64 bytes, so its padding
  // takes up a whole block of its own.
  const hash_case cases[] = {
      {KORU_SW_SHA1, str("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {KORU_SW_SHA1, str(k_two_block_448), "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {KORU_SW_SHA224, str("abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {KORU_SW_SHA224, str(k_two_block_448), "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {KORU_SW_SHA256, str("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {KORU_SW_SHA256, str(k_two_block_448), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {KORU_SW_SHA384, str("abc"),
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {KORU_SW_SHA384, str(k_two_block_896),
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {KORU_SW_SHA512, str("abc"),
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {KORU_SW_SHA512, str(k_two_block_896),
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
       "c7d329eeb6dd26545e96e55b874be909"},
      {KORU_SW_MD5, bytes(), "d41d8cd98f00b204e9800998ecf8427e"},
      {KORU_SW_MD5, str("abc"), "900150983cd24fb0d6963f7d28e17f72"},
      {KORU_SW_SM3, str("abc"), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {KORU_SW_SM3, str("abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd"),
       "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
  };
  for (const hash_case &c : cases) {
    // The expected length comes from the hex text: 40 digits give 20 bytes for SHA-1, 64 digits
    // give 32 for SHA-256.
    bytes want = hex(c.digest);
    EXPECT_EQ(digest_of(c.id, c.msg, (uint32_t)want.size()), want) << "hash id " << c.id << " len " << c.msg.size();
  }
  // Counts the koru_malloc blocks still live in the whole process, not just in this test, so a
  // block left behind by an earlier test in the same run shows up here too.
  EXPECT_EQ(test_heap_live(), 0u);
}

// The long-message example: a million 'a', fed in pieces that end
// mid-block, and in one piece.
TEST(SwVectors, DigestsOfAMillionAMatchPublishedValues) {
  const struct {
    uint32_t id;
    const char *digest;
  } cases[] = {
      {KORU_SW_SHA224, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
      {KORU_SW_SHA256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // 1,000,000 is 15,625 blocks of 64 bytes, so the data ends exactly on a block boundary and the
  // padding forms a block of its own.
  const bytes msg = repeat('a', 1000000);
  for (const auto &c : cases) {
    const bytes want = hex(c.digest);
    EXPECT_EQ(digest_of(c.id, msg, (uint32_t)want.size()), want) << "hash id " << c.id;
    uint32_t h = 0;
    ASSERT_EQ(koru_SW_Hash_Init(&h, c.id), 0u);
    // 1000 leaves 40 over when divided by 64, so the bytes waiting in a partial block run 40, 16,
    // 56, 32, 8, 48, 24, 0 and then repeat. The pieces therefore start at eight different places
    // within a block.
    for (size_t off = 0; off < msg.size(); off += 1000) {
      // 1000 divides the message length exactly, so a fixed piece length never reads past the end.
      // Another step size would need the last piece shortened.
      koru_sw_buf b = {const_cast<uint8_t *>(msg.data()) + off, 1000};
      ASSERT_EQ(koru_SW_Hash_Update(h, &b, 1), 0u);
    }
    bytes out(want.size());
    out_list o(out);
    ASSERT_EQ(koru_SW_Hash_Final(h, o.get()), 0u);
    EXPECT_EQ(out, want) << "hash id " << c.id << " in pieces of 1000";
    EXPECT_EQ(koru_SW_Hash_Deinit(&h), 0u);
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

// As in hash_case, the length of the hex MAC sets the output size. The key is held as bytes, so a
// row can use any key length.
struct hmac_case {
  uint32_t id;
  bytes key;
  bytes msg;
  const char *mac;
};

// Each row is one koru_SW_Hmac call with no handle to open or release. The rows cover keys shorter
// than the block and, for SHA-256 and SHA-512, one that is longer.
TEST(SwVectors, HmacMatchesRfc2202AndRfc4231) {
  // HMAC hashes a key longer than the block before using it. 131 bytes is over both the 64-byte
  // and the 128-byte block size, so key131 takes that path for SHA-256 and SHA-512 alike.
  const bytes key20 = repeat(0x0b, 20), jefe = str("Jefe"), key131 = repeat(0xaa, 131);
  const bytes hi = str("Hi There"), want = str("what do ya want for nothing?");
  const bytes big = str("Test Using Larger Than Block-Size Key - Hash Key First");
  const hmac_case cases[] = {
      {KORU_SW_SHA1, key20, hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {KORU_SW_SHA1, jefe, want, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {KORU_SW_MD5, repeat(0x0b, 16), hi, "9294727a3638bb1c13f48ef8158bfc9d"},
      {KORU_SW_MD5, jefe, want, "750c783e6ab0b503eaa86e310a5db738"},
      {KORU_SW_SHA224, key20, hi, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {KORU_SW_SHA256, key20, hi, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {KORU_SW_SHA384, key20, hi,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {KORU_SW_SHA512, key20, hi,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
       "be9d914eeb61f1702e696c203a126854"},
      {KORU_SW_SHA224, jefe, want, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
      {KORU_SW_SHA256, jefe, want, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {KORU_SW_SHA384, jefe, want,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {KORU_SW_SHA512, jefe, want,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
       "caeab1a34d4a6b4b636e070a38bce737"},
      {KORU_SW_SHA256, key131, big, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {KORU_SW_SHA512, key131, big,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
       "95e64f73f63f0aec8b915a985d786598"},
  };
  for (const hmac_case &c : cases) {
    // out is sized from expect, which works because the declarators of one statement are
    // initialised from left to right.
    bytes expect = hex(c.mac), out(expect.size());
    out_list o(out);
    // m only points at the bytes of c.msg; the row outlives the call, so nothing is copied.
    koru_sw_buf m = in_buf(c.msg);
    ASSERT_EQ(koru_SW_Hmac(c.key.data(), (uint32_t)c.key.size(), &m, 1, o.get(), c.id), 0u) << c.mac;
    EXPECT_EQ(out, expect) << "hash id " << c.id;
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

// PBKDF2 with HMAC-SHA-1 yields 20 bytes per block. The rows ask for 20, 25 and 16 bytes, which
// covers one full block, a second block cut to 5 bytes and a first block cut short.
TEST(SwVectors, Pbkdf2MatchesRfc6070) {
  struct {
    bytes pass, salt;
    uint32_t iterations;
    const char *dk;
  } cases[] = {
      {str("password"), str("salt"), 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {str("password"), str("salt"), 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {str("password"), str("salt"), 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {str("passwordPASSWORDpassword"), str("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {bytes{'p', 'a', 's', 's', 0, 'w', 'o', 'r', 'd'}, bytes{'s', 'a', 0, 'l', 't'}, 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (auto &c : cases) {
    bytes want = hex(c.dk), out(want.size());
    ASSERT_EQ(koru_SW_pbkdf2(KORU_SW_SHA1, c.pass.data(), (uint32_t)c.pass.size(), c.salt.data(),
                             (uint32_t)c.salt.size(), c.iterations, out.data(), (uint32_t)out.size()),
              0u);
    EXPECT_EQ(out, want) << c.dk;
  }
}

// One complete cipher pass through koru_SW_CipherData.
bytes cipher_pass(uint32_t index, uint32_t mode, uint32_t direction, const bytes &key, const bytes &iv,
                  const bytes &in) {
  // The handle is set up in a fixed order of direction, mode, key and IV before any data goes in.
  // Each pass uses a new handle, so no chaining state carries over from one row or direction to
  // the next.
  uint32_t h = 0;
  EXPECT_EQ(koru_SW_Cipher_Init(&h, index), 0u);
  // Number parameters are passed by address with their size; the 4 is the size of a uint32_t.
  EXPECT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &direction, 4), 0u);
  EXPECT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4), 0u);
  EXPECT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, key.data(), (uint32_t)key.size()), 0u);
  // ECB has no IV, so those rows leave it empty and the parameter is not set at all.
  if (!iv.empty()) {
    EXPECT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, iv.data(), (uint32_t)iv.size()), 0u);
  }
  // The output is as long as the input because no padding is added. The ECB and CBC rows rely on
  // this and use whole 16-byte blocks: 16 or 64 bytes.
  bytes out(in.size());
  out_list o(out);
  koru_sw_buf b = in_buf(in);
  EXPECT_EQ(koru_SW_CipherData(h, &b, 1, o.get()), 0u);
  EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
  return out;
}

TEST(SwVectors, AesModesMatchFips197AndSp80038a) {
  const bytes k128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const bytes k256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  // Four blocks, so the chaining in CBC and the counter steps in CTR are tested beyond the first
  // block.
  const bytes pt = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
      "f69f2445df4f9b17ad2b417be66c3710");
  // The starting counter block ends in ff, so the first increment already carries: ...fcfdfeff
  // becomes ...fcfdff00. Code that stepped only the last byte would get the second block wrong.
  const bytes iv = hex("000102030405060708090a0b0c0d0e0f"), ctr = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // ct stays a hex string so that a failure message can print it and identify the row.
  struct {
    uint32_t index, mode;
    bytes key, iv, pt;
    const char *ct;
  } cases[] = {
      {KORU_SW_AES128, KORU_SW_MODE_ECB, hex("000102030405060708090a0b0c0d0e0f"), {},
       hex("00112233445566778899aabbccddeeff"), "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {KORU_SW_AES192, KORU_SW_MODE_ECB, hex("000102030405060708090a0b0c0d0e0f1011121314151617"), {},
       hex("00112233445566778899aabbccddeeff"), "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {KORU_SW_AES256, KORU_SW_MODE_ECB, hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
       {}, hex("00112233445566778899aabbccddeeff"), "8ea2b7ca516745bfeafc49904b496089"},
      {KORU_SW_AES128, KORU_SW_MODE_ECB, k128, {}, pt,
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed030688"
       "7b0c785e27e8ad3f8223207104725dd4"},
      {KORU_SW_AES256, KORU_SW_MODE_ECB, k256, {}, pt,
       "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d"
       "23304b7a39f9f3ff067d8d8f9e24ecc7"},
      {KORU_SW_AES128, KORU_SW_MODE_CBC, k128, iv, pt,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22229516"
       "3ff1caa1681fac09120eca307586e1a7"},
      {KORU_SW_AES256, KORU_SW_MODE_CBC, k256, iv, pt,
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461"
       "b2eb05e2c39be9fcda6c19078c6a9d1b"},
      {KORU_SW_AES128, KORU_SW_MODE_CTR, k128, ctr, pt,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab"
       "1e031dda2fbe03d1792170a0f3009cee"},
      {KORU_SW_AES256, KORU_SW_MODE_CTR, k256, ctr, pt,
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988d"
       "dfc9c58db67aada613c2dd08457941a6"},
  };
  for (auto &c : cases) {
    bytes want = hex(c.ct);
    EXPECT_EQ(cipher_pass(c.index, c.mode, KORU_SW_ENCRYPT, c.key, c.iv, c.pt), want) << c.ct;
    // Decryption starts from the published ciphertext and not from the output of the line above,
    // so an error in encryption cannot be cancelled out by a matching one in decryption.
    EXPECT_EQ(cipher_pass(c.index, c.mode, KORU_SW_DECRYPT, c.key, c.iv, want), c.pt) << c.ct;
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

// Every string is hex, and "" means that the part is absent. The test loop then skips the AAD or
// data call for it.
struct gcm_case {
  uint32_t index;
  const char *key, *iv, *pt, *aad, *ct, *tag;
};

// Runs each row in both directions on a new handle. Encryption must produce the published
// ciphertext and tag; decryption is given that tag and must return the plaintext.
TEST(SwVectors, GcmMatchesPublishedTestCases) {
  // 60 bytes are three whole blocks and a 12-byte tail, so the last keystream block is only partly
  // used and GHASH must zero-pad the last ciphertext block.
  const char *p60 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
      "b16aedf5aa0de657ba637b39";
  // 20 bytes, one block and 4 more, so the AAD needs zero padding of its own before the ciphertext
  // is hashed.
  const char *aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
  const char *k3 = "feffe9928665731c6d6a8f9467308308";
  // IV length selects how GCM builds its first counter block: a 12-byte IV gets a 32-bit counter
  // of 1 appended, any other length goes through GHASH. The rows with 8-byte and 60-byte IVs test
  // that second path.
  const gcm_case cases[] = {
      {KORU_SW_AES128, "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {KORU_SW_AES128, "00000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {KORU_SW_AES128, k3, "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
       "b16aedf5aa0de657ba637b391aafd255",
       "",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
       "1ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {KORU_SW_AES128, k3, "cafebabefacedbaddecaf888", p60, aad,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
       "1ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {KORU_SW_AES128, k3, "cafebabefacedbad", p60, aad,
       "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b42"
       "4989b5e1ebac0f07c23f4598",
       "3612d2e79e3b0785561be14aaca2fccb"},
      {KORU_SW_AES128, k3,
       "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b5254"
       "16aedbf5a0de6a57a637b39b",
       p60, aad,
       "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6f"
       "d62875d2aca417034c34aee5",
       "619cc5aefffe0bfa462af43c1699d050"},
      // AAD and no data: the AAD chain is raised to H^0.
      {KORU_SW_AES128, "77be63708971c4e240d1cb79e8d77feb", "e0e00f19fed7ba0136a797f3", "",
       "7a43ec1d9c0a5a78a0b16533a6213cab", "", "209fcc8d3675ed938e9c7166709dd946"},
      {KORU_SW_AES256, "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {KORU_SW_AES256, "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const gcm_case &c : cases) {
    const bytes key = hex(c.key), iv = hex(c.iv), pt = hex(c.pt), a = hex(c.aad), ct = hex(c.ct), tag = hex(c.tag);
    // The casts give the list one element type, uint32_t, so that &dir below points at the 4 bytes
    // that SetParam is told to read.
    for (uint32_t dir : {(uint32_t)KORU_SW_ENCRYPT, (uint32_t)KORU_SW_DECRYPT}) {
      uint32_t h = 0, mode = KORU_SW_MODE_GCM;
      ASSERT_EQ(koru_SW_Cipher_Init(&h, c.index), 0u);
      ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4), 0u);
      ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4), 0u);
      ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, key.data(), (uint32_t)key.size()), 0u);
      ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, iv.data(), (uint32_t)iv.size()), 0u);
      // AAD goes in after the key and IV and before any data, because GHASH takes in the whole AAD
      // first and then the ciphertext.
      if (!a.empty()) {
        ASSERT_EQ(koru_SW_AE_UpdateAAD(h, a.data(), (uint32_t)a.size()), 0u);
      }
      // When decrypting, the expected tag is handed over before the data. When encrypting, the tag
      // exists only after FinalData and is read back further down.
      if (dir == KORU_SW_DECRYPT) {
        ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_TAG, tag.data(), 16), 0u);
      }
      const bytes &in = dir == KORU_SW_ENCRYPT ? pt : ct;
      // The spare byte keeps the vector non-empty in rows without data, so the output list has a
      // real address. The resize below drops it again before the comparison.
      bytes out(in.size() + 1);
      out_list o(out);
      // Rows without data skip this call and go from set-up, or from the AAD, straight to
      // FinalData.
      if (!in.empty()) {
        koru_sw_buf b = in_buf(in);
        ASSERT_EQ(koru_SW_AE_UpdateData(h, &b, 1, o.get()), 0u);
      }
      // All data has already gone through UpdateData, so the last piece is empty. On decryption a
      // result of 0 is required here too, with the published tag set.
      koru_sw_buf empty = {nullptr, 0};
      ASSERT_EQ(koru_SW_AE_FinalData(h, &empty, 1, o.get()), 0u) << c.tag;
      out.resize(in.size());
      EXPECT_EQ(out, dir == KORU_SW_ENCRYPT ? ct : pt) << c.tag;
      if (dir == KORU_SW_ENCRYPT) {
        bytes got(16);
        ASSERT_EQ(koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, got.data(), 16), 0u);
        EXPECT_EQ(got, tag);
      }
      EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
    }
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

// The published cases with AAD and four blocks of data (the last one
// partial), the AAD cut at every byte and the data at every byte: the
// partial head, the pairs of whole blocks, the single block and the tail of
// each call must join into the one-call result. Odd cuts run in place.
TEST(SwVectors, GcmCutAtEveryByteGivesPublishedResult) {
  // Same 60-byte text and 20-byte AAD as in the test above, so the uncut result is already covered
  // there and a failure here points at the joining of pieces.
  const char *p60 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
      "b16aedf5aa0de657ba637b39";
  const char *aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
  const gcm_case cases[] = {
      {KORU_SW_AES128, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p60, aad,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
       "1ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {KORU_SW_AES256, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       p60, aad,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const gcm_case &c : cases) {
    const bytes key = hex(c.key), iv = hex(c.iv), pt = hex(c.pt), a = hex(c.aad), ct = hex(c.ct), tag = hex(c.tag);
    for (uint32_t dir : {(uint32_t)KORU_SW_ENCRYPT, (uint32_t)KORU_SW_DECRYPT}) {
      const bytes &in = dir == KORU_SW_ENCRYPT ? pt : ct;
      const bytes &want = dir == KORU_SW_ENCRYPT ? ct : pt;
      // Both ends are included: cuts 0 and 60 send the data in one call, the 59 between them in
      // two. With two rows and two directions that makes 244 passes.
      for (uint32_t cut = 0; cut <= in.size(); cut++) {
        // The AAD has 20 bytes and so 21 possible cuts. Cut 25 gives 25 % 21 = 4, cut 41 gives 20.
        // Since 21 is odd, cut and cut + 21 differ in parity, so each AAD cut is run both in place
        // and with a separate output.
        const uint32_t aad_cut = cut % (uint32_t)(a.size() + 1);
        const bool in_place = cut % 2 == 1;
        uint32_t h = 0, mode = KORU_SW_MODE_GCM;
        ASSERT_EQ(koru_SW_Cipher_Init(&h, c.index), 0u);
        ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4), 0u);
        ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4), 0u);
        ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, key.data(), (uint32_t)key.size()), 0u);
        ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, iv.data(), (uint32_t)iv.size()), 0u);
        bytes aad_copy = a;
        // Empty AAD pieces are skipped: a cut at 0 makes only the second call, a cut at 20 only
        // the first.
        if (aad_cut > 0) {
          ASSERT_EQ(koru_SW_AE_UpdateAAD(h, aad_copy.data(), aad_cut), 0u);
        }
        if (aad_cut < a.size()) {
          ASSERT_EQ(koru_SW_AE_UpdateAAD(h, aad_copy.data() + aad_cut, (uint32_t)a.size() - aad_cut), 0u);
        }
        if (dir == KORU_SW_DECRYPT) {
          ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_TAG, tag.data(), 16), 0u);
        }
        // src must be a copy, because an in-place pass overwrites it while in refers to the
        // published bytes that later cuts still need.
        bytes src = in, out(in.size());
        uint8_t *dst = in_place ? src.data() : out.data();
        // Each entry is an offset and a length. Cut 17 gives {0, 17} and {17, 43}: the first call
        // stops 1 byte into the second block, and the next one has to use up 15 bytes to finish
        // it, then one whole block, then a 12-byte tail.
        const uint32_t pieces[2][2] = {{0, cut}, {cut, (uint32_t)in.size() - cut}};
        for (const auto &p : pieces) {
          if (p[1] == 0) continue;
          koru_sw_buf b = {src.data() + p[0], p[1]};
          // Input and output use the same offset, so when running in place the two ranges coincide
          // exactly and never overlap partly.
          koru_sw_buf o = {dst + p[0], p[1]};
          koru_sw_buf_list ol = {&o, 1};
          ASSERT_EQ(koru_SW_AE_UpdateData(h, &b, 1, &ol), 0u);
        }
        // FinalData gets neither input nor room for output. All 60 bytes, the partial last block
        // included, must therefore have come out of the UpdateData calls.
        koru_sw_buf empty = {nullptr, 0}, none = {nullptr, 0};
        koru_sw_buf_list nl = {&none, 1};
        ASSERT_EQ(koru_SW_AE_FinalData(h, &empty, 1, &nl), 0u) << "cut " << cut;
        // dst points at src or out depending on the pass, so the result is copied from there and
        // not from a fixed vector.
        EXPECT_EQ(bytes(dst, dst + in.size()), want) << "cut " << cut << " aad cut " << aad_cut;
        if (dir == KORU_SW_ENCRYPT) {
          bytes got(16);
          ASSERT_EQ(koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, got.data(), 16), 0u);
          // The tag depends on every AAD and ciphertext byte, so it also catches a wrongly joined
          // AAD piece, which would leave the ciphertext unchanged.
          EXPECT_EQ(got, tag) << "cut " << cut << " aad cut " << aad_cut;
        }
        EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
      }
    }
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

}  // namespace
