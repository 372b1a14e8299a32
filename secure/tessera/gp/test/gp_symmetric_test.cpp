// Digests, MACs and ciphers through the GP operation calls: published
// vectors (FIPS 180, RFC 4231, SP 800-38A/B) and OpenSSL computing the same
// in the same test; key installation rules, short buffers and the state
// machine of each class.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include "gp_crypto_test.h"

namespace {

using bytes = std::vector<uint8_t>;

// Reads two digits at a time. The loop tests s[1] only after s[0] is known to be non-zero, so it
// never looks past the terminator, and a lone last digit is dropped.
bytes hex(const char *s) {
  bytes out;
  for (; s[0] && s[1]; s += 2) {
    unsigned v = 0;
    std::sscanf(s, "%2x", &v);
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Deterministic filler, reduced modulo 256: seed 3 gives 3 at index 0, 10 at index 1 and 3 + 56 +
// 1 = 60 at index 8. The i >> 3 term keeps the data from repeating every 256 bytes, so blocks
// taken from the wrong place in a long message would show.
bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 3));
  return b;
}

// The AES-128 example key of SP 800-38A, with its four-block, 64-byte plaintext below. The CMAC
// examples of SP 800-38B use the same pair.
const char *k_key128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char *k_plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";

class GpSymmetric : public GpCrypto {
protected:
  // A transient object of the type holding the secret, for key installation.
  TEE_ObjectHandle secret_object(uint32_t type, uint32_t bits, const bytes &key) {
    TEE_ObjectHandle o = TEE_HANDLE_NULL;
    EXPECT_EQ(TEE_AllocateTransientObject(type, bits, &o), TEE_SUCCESS);
    TEE_Attribute at = ref_attr(TEE_ATTR_SECRET_VALUE, key.data(), static_cast<uint32_t>(key.size()));
    // Populating copies the secret into the object, so key may be a temporary that dies when the
    // caller's statement ends.
    EXPECT_EQ(TEE_PopulateTransientObject(o, &at, 1), TEE_SUCCESS);
    return o;
  }
  // Allocates the operation for exactly the size of the key, since a key of another size is
  // refused. DES sizes count the parity bits here: 8 bytes ask for 64 and 24 bytes for 192.
  TEE_OperationHandle keyed(uint32_t alg, uint32_t mode, uint32_t type, const bytes &key) {
    uint32_t bits = static_cast<uint32_t>(key.size() * 8);
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    EXPECT_EQ(TEE_AllocateOperation(&op, alg, mode, bits), TEE_SUCCESS);
    TEE_ObjectHandle o = secret_object(type, bits, key);
    EXPECT_EQ(TEE_SetOperationKey(op, o), TEE_SUCCESS);
    // The operation holds its own copy of the key, so the object can go before the first use.
    TEE_FreeTransientObject(o);
    return op;
  }
  // Runs one whole message through a single final call. The init at the top restarts the
  // operation, so a test can call this repeatedly on one handle. An empty iv is passed as a null
  // pointer with length 0, the form used for ECB.
  bytes cipher_all(TEE_OperationHandle op, const bytes &iv, const bytes &in) {
    TEE_CipherInit(op, iv.empty() ? nullptr : iv.data(), static_cast<uint32_t>(iv.size()));
    bytes out(in.size() + 16);
    uint32_t n = static_cast<uint32_t>(out.size());
    EXPECT_EQ(TEE_CipherDoFinal(op, in.data(), static_cast<uint32_t>(in.size()), out.data(), &n), TEE_SUCCESS);
    out.resize(n);
    return out;
  }
};

const EVP_MD *md_of(uint32_t alg) {
  // The low four bits of a GP algorithm identifier name the hash in both families: TEE_ALG_SHA256
  // is 0x50000004 and TEE_ALG_HMAC_SHA256 is 0x30000004, so one switch serves the digest and the
  // HMAC tests. SHA-512 falls to the default.
  switch (alg & 0xFu) {
  case 1: return EVP_md5();
  case 2: return EVP_sha1();
  case 3: return EVP_sha224();
  case 4: return EVP_sha256();
  case 5: return EVP_sha384();
  default: return EVP_sha512();
  }
}

bytes openssl_cipher(const EVP_CIPHER *c, const bytes &key, const bytes &iv, const bytes &in, bool enc, bool pad) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0);
  // Padding is a setting of the initialised context, so it is changed after the init. With it off,
  // the final call adds nothing and the input must be whole blocks for ECB and CBC; with it on,
  // sixteen bytes of AES input give thirty-two of output.
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  bytes out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST_F(GpSymmetric, DigestsMatchFips180AndOpenSsl) {
  TEE_OperationHandle op = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateOperation(&op, TEE_ALG_SHA256, TEE_MODE_DIGEST, 0), TEE_SUCCESS);
  const bytes abc = hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  uint8_t out[40];
  // The filler makes stray writes visible: the refused call may touch none of the 40 bytes, and
  // the successful one only the first 32.
  std::memset(out, 0xEE, sizeof out);
  uint32_t n = 31;
  EXPECT_EQ(TEE_DigestDoFinal(op, "abc", 3, out, &n), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(n, 32u) << "the size needed";
  for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
  n = sizeof out;
  // A digest takes in the last chunk even when the output buffer is too short. The retry therefore
  // passes no data; passing abc again would hash abcabc.
  ASSERT_EQ(TEE_DigestDoFinal(op, nullptr, 0, out, &n), TEE_SUCCESS) << "the chunk of the short call stays absorbed";
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(bytes(out, out + 32), abc);
  EXPECT_EQ(out[32], 0xEE) << "nothing past the digest";
  // No init call is needed between messages, as the successful final has already reset the hash.
  // The empty update in the middle must not change the result.
  TEE_DigestUpdate(op, "a", 1);
  TEE_DigestUpdate(op, "", 0);
  n = 32;
  ASSERT_EQ(TEE_DigestDoFinal(op, "bc", 2, out, &n), TEE_SUCCESS);
  EXPECT_EQ(bytes(out, out + 32), abc) << "the final restarts the hash";
  TEE_FreeOperation(op);

  const bytes msg = pattern(1000, 3);
  for (uint32_t alg : {TEE_ALG_MD5, TEE_ALG_SHA1, TEE_ALG_SHA224, TEE_ALG_SHA256, TEE_ALG_SHA384, TEE_ALG_SHA512}) {
    SCOPED_TRACE(alg);
    ASSERT_EQ(TEE_AllocateOperation(&op, alg, TEE_MODE_DIGEST, 0), TEE_SUCCESS);
    // The pieces are 1, 130, 500 and 369 bytes, 1000 in all. After the first, one byte is pending,
    // and the second runs across a block boundary for the 64-byte and the 128-byte hashes alike.
    TEE_DigestUpdate(op, msg.data(), 1);
    TEE_DigestUpdate(op, msg.data() + 1, 130);
    TEE_DigestUpdate(op, msg.data() + 131, 500);
    uint8_t mine[64], ref[64];
    uint32_t len = sizeof mine;
    unsigned ref_len = 0;
    ASSERT_EQ(TEE_DigestDoFinal(op, msg.data() + 631, 369, mine, &len), TEE_SUCCESS);
    ASSERT_EQ(EVP_Digest(msg.data(), msg.size(), ref, &ref_len, md_of(alg), nullptr), 1);
    EXPECT_EQ(len, ref_len);
    EXPECT_EQ(bytes(mine, mine + len), bytes(ref, ref + ref_len));
    TEE_FreeOperation(op);
  }
}

TEST_F(GpSymmetric, HmacMatchesRfc4231AndOpenSsl) {
  // Test case 4 of RFC 4231: the key is the bytes 01 to 19 in hexadecimal and the data is fifty
  // times cd.
  bytes key(25);
  for (int i = 0; i < 25; i++) key[i] = static_cast<uint8_t>(i + 1);
  TEE_OperationHandle op = keyed(TEE_ALG_HMAC_SHA256, TEE_MODE_MAC, TEE_TYPE_HMAC_SHA256, key);
  const bytes data(50, 0xcd);
  TEE_MACInit(op, nullptr, 0);
  TEE_MACUpdate(op, data.data(), 20);
  uint8_t mac[64];
  uint32_t n = 31;
  // Unlike the digest final, this one leaves the chunk out when the buffer is short, so the retry
  // passes the same thirty bytes again.
  EXPECT_EQ(TEE_MACComputeFinal(op, data.data() + 20, 30, mac, &n), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(n, 32u);
  n = sizeof mac;
  ASSERT_EQ(TEE_MACComputeFinal(op, data.data() + 20, 30, mac, &n), TEE_SUCCESS) << "a short buffer changed nothing";
  EXPECT_EQ(bytes(mac, mac + n), hex("82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_STATE, [&] { TEE_MACUpdate(op, data.data(), 1); }))
      << "no update after the final without a new init";

  const bytes good(mac, mac + 32);
  // A compare closes the message just as a compute does, so each one below needs its own init.
  TEE_MACInit(op, nullptr, 0);
  EXPECT_EQ(TEE_MACCompareFinal(op, data.data(), 50, good.data(), 32), TEE_SUCCESS);
  TEE_MACInit(op, nullptr, 0);
  // A correct but shortened tag is refused: 31 matching bytes of 32 are not enough.
  EXPECT_EQ(TEE_MACCompareFinal(op, data.data(), 50, good.data(), 31), TEE_ERROR_MAC_INVALID);
  bytes bad = good;
  // The change is in the last byte, so a comparison that stopped early would miss it.
  bad[31] ^= 1;
  TEE_MACInit(op, nullptr, 0);
  EXPECT_EQ(TEE_MACCompareFinal(op, data.data(), 50, bad.data(), 32), TEE_ERROR_MAC_INVALID);
  TEE_FreeOperation(op);

  // Key lengths fall on each side of the hash's block size. The 128-byte key for SHA-256 is longer
  // than its 64-byte block and is hashed first, the SHA-1 and SHA-512 keys fill a block exactly,
  // and the others are padded with zeros.
  struct row {
    uint32_t alg, type, key_bytes;
  } rows[] = {{TEE_ALG_HMAC_MD5, TEE_TYPE_HMAC_MD5, 16},         {TEE_ALG_HMAC_SHA1, TEE_TYPE_HMAC_SHA1, 64},
              {TEE_ALG_HMAC_SHA224, TEE_TYPE_HMAC_SHA224, 14},   {TEE_ALG_HMAC_SHA256, TEE_TYPE_HMAC_SHA256, 128},
              {TEE_ALG_HMAC_SHA384, TEE_TYPE_HMAC_SHA384, 100},  {TEE_ALG_HMAC_SHA512, TEE_TYPE_HMAC_SHA512, 128}};
  const bytes msg = pattern(300, 9);
  for (const row &r : rows) {
    SCOPED_TRACE(r.alg);
    const bytes k = pattern(r.key_bytes, 0x41);
    op = keyed(r.alg, TEE_MODE_MAC, r.type, k);
    TEE_MACInit(op, nullptr, 0);
    TEE_MACUpdate(op, msg.data(), 77);
    TEE_MACUpdate(op, msg.data() + 77, 123);
    uint8_t mine[64], ref[64];
    uint32_t len = sizeof mine;
    unsigned ref_len = 0;
    ASSERT_EQ(TEE_MACComputeFinal(op, msg.data() + 200, 100, mine, &len), TEE_SUCCESS);
    HMAC(md_of(r.alg), k.data(), static_cast<int>(k.size()), msg.data(), msg.size(), ref, &ref_len);
    EXPECT_EQ(bytes(mine, mine + len), bytes(ref, ref + ref_len));
    TEE_FreeOperation(op);
  }
}

TEST_F(GpSymmetric, CmacMatchesSp800_38BWholeOrSplit) {
  const bytes key = hex(k_key128), m = hex(k_plain);
  // Lengths 16 and 64 end on a block and use the first CMAC subkey; 0 and 40 do not, so they are
  // padded and use the second.
  struct row {
    uint32_t len;
    const char *mac;
  } rows[] = {{0, "bb1d6929e95937287fa37d129b756746"},
              {16, "070a16b46b4d4144f79bdd9dd04a287c"},
              {40, "dfa66747de9ae63030ca32611497c827"},
              {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  TEE_OperationHandle op = keyed(TEE_ALG_AES_CMAC, TEE_MODE_MAC, TEE_TYPE_AES, key);
  for (const row &r : rows) {
    SCOPED_TRACE(r.len);
    // Splits at 16 are the delicate ones. The last block is treated specially, so an update that
    // ends on a block boundary must hold that block back until more data or the final arrives.
    // With length 16 the final then receives no bytes at all.
    for (uint32_t split : {0u, 1u, 16u, 17u}) {
      // Without this check r.len - split would wrap around, as both are unsigned.
      if (split > r.len) continue;
      TEE_MACInit(op, nullptr, 0);
      TEE_MACUpdate(op, m.data(), split);
      uint8_t mac[20];
      std::memset(mac, 0xEE, sizeof mac);
      uint32_t n = sizeof mac;
      ASSERT_EQ(TEE_MACComputeFinal(op, m.data() + split, r.len - split, mac, &n), TEE_SUCCESS);
      EXPECT_EQ(n, 16u);
      EXPECT_EQ(bytes(mac, mac + 16), hex(r.mac)) << "split at " << split;
      EXPECT_EQ(mac[16], 0xEE);
    }
  }
  TEE_FreeOperation(op);

  // AES-256 against OpenSSL's CMAC.
  const bytes k256 = pattern(32, 0x10), msg = pattern(100, 2);
  op = keyed(TEE_ALG_AES_CMAC, TEE_MODE_MAC, TEE_TYPE_AES, k256);
  TEE_MACInit(op, nullptr, 0);
  TEE_MACUpdate(op, msg.data(), 33);
  uint8_t mine[16], ref[16];
  uint32_t n = sizeof mine;
  ASSERT_EQ(TEE_MACComputeFinal(op, msg.data() + 33, 67, mine, &n), TEE_SUCCESS);
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  // OpenSSL's CMAC is told its block cipher by the name of a CBC cipher, whose key size must match
  // the 32 bytes given to EVP_MAC_init. The name is a writable array because the parameter
  // constructor takes a char pointer, and its length argument of 0 means that the string is
  // measured.
  char cipher[] = "AES-256-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  size_t ref_len = 0;
  ASSERT_EQ(EVP_MAC_init(ctx, k256.data(), k256.size(), params), 1);
  ASSERT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
  ASSERT_EQ(EVP_MAC_final(ctx, ref, &ref_len, sizeof ref), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_EQ(bytes(mine, mine + 16), bytes(ref, ref + 16));
  TEE_FreeOperation(op);
}

TEST_F(GpSymmetric, CbcMacIsTheLastBlockOfTheChain) {
  const bytes key = hex(k_key128), m = hex(k_plain), zero_iv(16, 0);
  TEE_OperationHandle op = keyed(TEE_ALG_AES_CBC_MAC_PKCS5, TEE_MODE_MAC, TEE_TYPE_AES, key);
  TEE_MACInit(op, nullptr, 0);
  uint8_t mac[16];
  uint32_t n = sizeof mac;
  ASSERT_EQ(TEE_MACComputeFinal(op, m.data(), 16, mac, &n), TEE_SUCCESS);
  // The MAC equals the last block of a CBC encryption under a zero IV. PKCS5 padding always adds
  // something, so a message of exactly one block grows to two, and the MAC is bytes 16 to 31 of
  // the chain.
  bytes chain = openssl_cipher(EVP_aes_128_cbc(), key, zero_iv, bytes(m.begin(), m.begin() + 16), true, true);
  ASSERT_EQ(chain.size(), 32u) << "a full padding block";
  EXPECT_EQ(bytes(mac, mac + 16), bytes(chain.begin() + 16, chain.end()));
  TEE_FreeOperation(op);

  op = keyed(TEE_ALG_AES_CBC_MAC_NOPAD, TEE_MODE_MAC, TEE_TYPE_AES, key);
  TEE_MACInit(op, nullptr, 0);
  // 20 and 44 bytes make up the four blocks, so the unpadded variant accepts the total although
  // neither piece is a whole number of blocks.
  TEE_MACUpdate(op, m.data(), 20);
  n = sizeof mac;
  ASSERT_EQ(TEE_MACComputeFinal(op, m.data() + 20, 44, mac, &n), TEE_SUCCESS);
  const bytes chain64 = openssl_cipher(EVP_aes_128_cbc(), key, zero_iv, m, true, false);
  ASSERT_EQ(chain64.size(), 64u);
  EXPECT_EQ(bytes(mac, mac + 16), bytes(chain64.begin() + 48, chain64.end()));
  TEE_MACInit(op, nullptr, 0);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_MACComputeFinal(op, m.data(), 15, mac, &n); }))
      << "no padding for a partial block";
  TEE_FreeOperation(op);
}

TEST_F(GpSymmetric, AesModesMatchSp800_38AAndOpenSsl) {
  const bytes key = hex(k_key128), m = hex(k_plain);
  const bytes iv = hex("000102030405060708090a0b0c0d0e0f"), ctr = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // The IV is held by pointer so that ECB can have none; the vectors pointed to outlive the loop.
  struct row {
    uint32_t alg;
    const bytes *iv;
    const char *cipher;
  } rows[] = {
      {TEE_ALG_AES_ECB_NOPAD, nullptr,
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f"
       "8223207104725dd4"},
      {TEE_ALG_AES_CBC_NOPAD, &iv,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09"
       "120eca307586e1a7"},
      {TEE_ALG_AES_CTR, &ctr,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1"
       "792170a0f3009cee"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.alg);
    const bytes no_iv;
    const bytes &v = r.iv ? *r.iv : no_iv;
    TEE_OperationHandle enc = keyed(r.alg, TEE_MODE_ENCRYPT, TEE_TYPE_AES, key);
    TEE_OperationHandle dec = keyed(r.alg, TEE_MODE_DECRYPT, TEE_TYPE_AES, key);
    EXPECT_EQ(cipher_all(enc, v, m), hex(r.cipher));
    EXPECT_EQ(cipher_all(dec, v, hex(r.cipher)), m);
    // The same message again, in pieces that do not fall on blocks.
    TEE_CipherInit(enc, v.empty() ? nullptr : v.data(), static_cast<uint32_t>(v.size()));
    bytes out(80);
    // The pieces are 20, 31 and 13 bytes. The first gives one block and keeps 4 bytes, the second
    // has 4 + 31 = 35 and gives two while keeping 3, and the last completes 3 + 13 = 16. CTR is
    // held to the same counts, although a stream mode could release every byte at once.
    uint32_t n = 80, at = 0;
    ASSERT_EQ(TEE_CipherUpdate(enc, m.data(), 20, out.data(), &n), TEE_SUCCESS);
    EXPECT_EQ(n, 16u) << "the whole block out, four bytes kept";
    at += n;
    // n has just returned the bytes written, so it must be set to the remaining room before the
    // next call reads it as capacity.
    n = 80 - at;
    ASSERT_EQ(TEE_CipherUpdate(enc, m.data() + 20, 31, out.data() + at, &n), TEE_SUCCESS);
    EXPECT_EQ(n, 32u) << "two blocks out of the 35 bytes";
    at += n;
    n = 80 - at;
    ASSERT_EQ(TEE_CipherDoFinal(enc, m.data() + 51, 13, out.data() + at, &n), TEE_SUCCESS);
    EXPECT_EQ(n, 16u);
    at += n;
    out.resize(at);
    EXPECT_EQ(out, hex(r.cipher));
    TEE_FreeOperation(enc);
    TEE_FreeOperation(dec);
  }

  // AES-256 CTR over 37 bytes in one final, and in place, against OpenSSL.
  const bytes k256 = pattern(32, 0x77), msg = pattern(37, 5);
  TEE_OperationHandle op = keyed(TEE_ALG_AES_CTR, TEE_MODE_ENCRYPT, TEE_TYPE_AES, k256);
  bytes got = cipher_all(op, ctr, msg);
  // CTR neither pads nor needs whole blocks, so the five bytes after the second block come out as
  // five.
  EXPECT_EQ(got.size(), 37u);
  EXPECT_EQ(got, openssl_cipher(EVP_aes_256_ctr(), k256, ctr, msg, true, false));
  TEE_FreeOperation(op);
  const bytes k192 = pattern(24, 0x33), long_msg = pattern(160, 1);
  op = keyed(TEE_ALG_AES_CBC_NOPAD, TEE_MODE_ENCRYPT, TEE_TYPE_AES, k192);
  bytes buf = long_msg;
  TEE_CipherInit(op, iv.data(), 16);
  // Seven bytes of room are enough, since nothing leaves until a block is full.
  uint32_t n = 7;
  ASSERT_EQ(TEE_CipherUpdate(op, buf.data(), 7, buf.data(), &n), TEE_SUCCESS);
  EXPECT_EQ(n, 0u);
  uint32_t room = 160;
  // The output starts seven bytes before the input. The first block uses the 7 pending bytes and 9
  // new ones, so each output block ends just where the consumed input ends and no unread byte is
  // overwritten. A larger write-ahead would corrupt the message.
  ASSERT_EQ(TEE_CipherDoFinal(op, buf.data() + 7, 153, buf.data(), &room), TEE_SUCCESS);
  EXPECT_EQ(room, 160u);
  EXPECT_EQ(buf, openssl_cipher(EVP_aes_192_cbc(), k192, iv, long_msg, true, false)) << "in place, across a pending block";
  TEE_FreeOperation(op);
}

TEST_F(GpSymmetric, DesOperationsMatchOpenSslForEachKeySize) {
  const bytes iv = hex("fedcba9876543210"), msg = pattern(64, 9), k24 = pattern(24, 0x41);
  const bytes k16(k24.begin(), k24.begin() + 16), k8(k24.begin(), k24.begin() + 8);
  bytes k16x = k16, k8x = k8;
  // Two-key triple DES uses its first key again as the third, so OpenSSL is given the 24-byte
  // form.
  k16x.insert(k16x.end(), k24.begin(), k24.begin() + 8);  // K1 K2 K1
  // With three equal keys the middle decryption cancels the first encryption, which leaves single
  // DES. The triple DES ciphers can thus serve as reference for the single DES rows. The bytes are
  // copied from k8, since a vector may not insert a range of itself.
  for (int i = 0; i < 2; i++) k8x.insert(k8x.end(), k8.begin(), k8.end());  // K K K
  struct row {
    uint32_t alg, type;
    const bytes *key, *ede3;
    const EVP_CIPHER *cipher;
  } rows[] = {
      {TEE_ALG_DES3_CBC_NOPAD, TEE_TYPE_DES3, &k24, &k24, EVP_des_ede3_cbc()},
      {TEE_ALG_DES3_ECB_NOPAD, TEE_TYPE_DES3, &k16, &k16x, EVP_des_ede3_ecb()},
      {TEE_ALG_DES_CBC_NOPAD, TEE_TYPE_DES, &k8, &k8x, EVP_des_ede3_cbc()},
      {TEE_ALG_DES_ECB_NOPAD, TEE_TYPE_DES, &k8, &k8x, EVP_des_ede3_ecb()},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.alg);
    const bool cbc = r.alg == TEE_ALG_DES3_CBC_NOPAD || r.alg == TEE_ALG_DES_CBC_NOPAD;
    const bytes no_iv;
    TEE_OperationHandle enc = keyed(r.alg, TEE_MODE_ENCRYPT, r.type, *r.key);
    TEE_OperationHandle dec = keyed(r.alg, TEE_MODE_DECRYPT, r.type, *r.key);
    bytes ct = cipher_all(enc, cbc ? iv : no_iv, msg);
    // The reference always receives the IV, which OpenSSL ignores for ECB; the operation gets one
    // only for CBC.
    EXPECT_EQ(ct, openssl_cipher(r.cipher, *r.ede3, iv, msg, true, false));
    EXPECT_EQ(cipher_all(dec, cbc ? iv : no_iv, ct), msg);
    TEE_FreeOperation(enc);
    TEE_FreeOperation(dec);
  }
}

TEST_F(GpSymmetric, XtsTakesTwoKeysAndMatchesOpenSsl) {
  for (uint32_t bits : {128u, 256u}) {
    SCOPED_TRACE(bits);
    // The two keys come from different seeds because OpenSSL refuses to encrypt with an XTS key
    // whose halves are equal.
    const bytes k1 = pattern(bits / 8, 0x10), k2 = pattern(bits / 8, 0x90), msg = pattern(96, 3);
    // OpenSSL takes the data key and the tweak key as one string, in that order, while the GP call
    // takes two objects.
    bytes both = k1;
    both.insert(both.end(), k2.begin(), k2.end());
    const EVP_CIPHER *cipher = bits == 128 ? EVP_aes_128_xts() : EVP_aes_256_xts();
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    // The size is that of one key, not of the pair: 128 goes with two 16-byte keys.
    ASSERT_EQ(TEE_AllocateOperation(&op, TEE_ALG_AES_XTS, TEE_MODE_ENCRYPT, bits), TEE_SUCCESS);
    TEE_ObjectHandle o1 = secret_object(TEE_TYPE_AES, bits, k1), o2 = secret_object(TEE_TYPE_AES, bits, k2);
    EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_SetOperationKey(op, o1); })) << "expect two keys";
    EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_SetOperationKey2(op, o1, nullptr); }));
    // The refused calls leave the operation without a key but still usable, so the correct pair
    // can be installed now.
    ASSERT_EQ(TEE_SetOperationKey2(op, o1, o2), TEE_SUCCESS);
    TEE_FreeTransientObject(o1);
    TEE_FreeTransientObject(o2);
    // Two messages with their own tweaks: each starts again from its IV.
    for (uint8_t seed : {1, 2}) {
      const bytes iv = pattern(16, seed);
      EXPECT_EQ(cipher_all(op, iv, msg), openssl_cipher(cipher, both, iv, msg, true, false)) << int(seed);
    }
    // A copy carries both keys.
    TEE_OperationHandle copy = TEE_HANDLE_NULL;
    ASSERT_EQ(TEE_AllocateOperation(&copy, TEE_ALG_AES_XTS, TEE_MODE_ENCRYPT, bits), TEE_SUCCESS);
    // No key was installed in the copy itself, so a correct result shows that both came over with
    // the state. Its algorithm, mode and size match those of the source.
    TEE_CopyOperation(copy, op);
    const bytes iv = pattern(16, 7);
    EXPECT_EQ(cipher_all(copy, iv, msg), openssl_cipher(cipher, both, iv, msg, true, false));
    TEE_FreeOperation(copy);
    TEE_FreeOperation(op);
  }
  // Keys of two sizes, and an operation that takes one key.
  TEE_OperationHandle op = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateOperation(&op, TEE_ALG_AES_XTS, TEE_MODE_ENCRYPT, 256), TEE_SUCCESS);
  TEE_ObjectHandle small = secret_object(TEE_TYPE_AES, 128, pattern(16, 1));
  TEE_ObjectHandle big = secret_object(TEE_TYPE_AES, 256, pattern(32, 2));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_SetOperationKey2(op, small, big); }));
  EXPECT_TRUE(logged("Keys size mismatch"));
  TEE_OperationHandle cbc = TEE_HANDLE_NULL;
  // The key size is right for this operation, so the refusal comes from the number of keys alone.
  ASSERT_EQ(TEE_AllocateOperation(&cbc, TEE_ALG_AES_CBC_NOPAD, TEE_MODE_ENCRYPT, 256), TEE_SUCCESS);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_SetOperationKey2(cbc, big, big); }));
  EXPECT_TRUE(logged("Operation doesn't expect 2 keys"));
  TEE_FreeTransientObject(small);
  TEE_FreeTransientObject(big);
  TEE_FreeOperation(op);
  TEE_FreeOperation(cbc);
}

TEST_F(GpSymmetric, CipherLengthsStatesAndShortBuffers) {
  const bytes key = hex(k_key128), m = hex(k_plain), iv = hex("000102030405060708090a0b0c0d0e0f");
  TEE_OperationHandle op = keyed(TEE_ALG_AES_CBC_NOPAD, TEE_MODE_ENCRYPT, TEE_TYPE_AES, key);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_CipherInit(op, iv.data(), 8); })) << "an 8-byte IV for AES";
  uint8_t out[64];
  uint32_t n = sizeof out;
  TEE_OperationHandle fresh = keyed(TEE_ALG_AES_CBC_NOPAD, TEE_MODE_ENCRYPT, TEE_TYPE_AES, key);
  // Before the first init the code is TEE_ERROR_BAD_PARAMETERS, whereas an update after a final,
  // further down, gives TEE_ERROR_BAD_STATE.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_CipherUpdate(fresh, m.data(), 16, out, &n); }))
      << "an update before any init";
  TEE_FreeOperation(fresh);

  TEE_CipherInit(op, iv.data(), 16);
  n = sizeof out;
  // Sixteen bytes come out and four stay pending. The buffer is then refilled, so that only writes
  // of the final call can show.
  ASSERT_EQ(TEE_CipherUpdate(op, m.data(), 20, out, &n), TEE_SUCCESS);
  std::memset(out, 0xEE, sizeof out);
  n = 15;
  EXPECT_EQ(TEE_CipherDoFinal(op, m.data() + 20, 12, out, &n), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(n, 16u) << "the four pending bytes and the twelve new";
  for (uint8_t b : out) EXPECT_EQ(b, 0xEE) << "nothing written into a short buffer";
  n = 16;
  // The same twelve bytes are passed again, because the short call did not take them in. The
  // result is the second block of the CBC example, which also proves that the chain was left
  // alone.
  ASSERT_EQ(TEE_CipherDoFinal(op, m.data() + 20, 12, out, &n), TEE_SUCCESS) << "the message stayed open";
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(bytes(out, out + 16), hex("5086cb9b507219ee95db113a917678b2"));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_STATE, [&] { TEE_CipherUpdate(op, m.data(), 16, out, &n); }))
      << "a finished message needs a new init";

  TEE_CipherInit(op, iv.data(), 16);
  n = sizeof out;
  ASSERT_EQ(TEE_CipherUpdate(op, m.data(), 20, out, &n), TEE_SUCCESS);
  n = sizeof out;
  // Four pending bytes and thirteen new ones make 17, one more than a block.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_CipherDoFinal(op, m.data() + 20, 13, out, &n); }))
      << "a final that is not a whole number of blocks";
  TEE_FreeOperation(op);
}

TEST_F(GpSymmetric, KeysMustFitTheOperation) {
  const bytes k128 = hex(k_key128);
  TEE_OperationHandle op = TEE_HANDLE_NULL;
  // A 128-bit key is below the 256-bit size of the operation, yet it is refused: the size has to
  // match and not merely fit.
  ASSERT_EQ(TEE_AllocateOperation(&op, TEE_ALG_AES_CBC_NOPAD, TEE_MODE_ENCRYPT, 256), TEE_SUCCESS);
  TEE_ObjectHandle small = secret_object(TEE_TYPE_AES, 128, k128);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_SetOperationKey(op, small); }));
  EXPECT_TRUE(logged("Key size mismatch"));
  TEE_FreeOperation(op);

  ASSERT_EQ(TEE_AllocateOperation(&op, TEE_ALG_AES_CBC_NOPAD, TEE_MODE_ENCRYPT, 128), TEE_SUCCESS);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_STATE, [&] { TEE_SetOperationKey(op, nullptr); })) << "nothing to clear";
  // From here the size matches, so only the usage can be at fault. Encryption needs a right that
  // the object has now lost. Restricting cannot be undone, which is why a fresh object is made for
  // the successful case below.
  ASSERT_EQ(TEE_RestrictObjectUsage1(small, TEE_USAGE_DECRYPT), TEE_SUCCESS);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_SetOperationKey(op, small); }));
  EXPECT_TRUE(logged("Key usage mismatch"));
  TEE_ObjectHandle hmac = secret_object(TEE_TYPE_GENERIC_SECRET, 128, pattern(16, 1));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_SetOperationKey(op, hmac); }));
  EXPECT_TRUE(logged("Key not TEE_TYPE_AES"));
  // Allocated but never populated, so the type and size are right and only the value is absent.
  TEE_ObjectHandle empty = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 128, &empty), TEE_SUCCESS);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_SetOperationKey(op, empty); }));
  EXPECT_TRUE(logged("Source key object not set"));

  TEE_ObjectHandle good = secret_object(TEE_TYPE_AES, 128, k128);
  ASSERT_EQ(TEE_SetOperationKey(op, good), TEE_SUCCESS);
  TEE_OperationInfo info{};
  TEE_GetOperationInfo(op, &info);
  EXPECT_EQ(info.keySize, 128u);
  // Only the key flag is set: having a key does not make the operation initialised, which takes
  // TEE_CipherInit.
  EXPECT_EQ(info.handleState, TEE_HANDLE_FLAG_KEY_SET);
  TEE_CipherInit(op, hex("000102030405060708090a0b0c0d0e0f").data(), 16);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_STATE, [&] { TEE_SetOperationKey(op, good); })) << "only an initial operation";
  // A reset ends the message but keeps the key, bringing the operation back to the state in which
  // its key may be changed. Passing null then removes the key, which was refused above while there
  // was none.
  TEE_ResetOperation(op);
  ASSERT_EQ(TEE_SetOperationKey(op, nullptr), TEE_SUCCESS);
  TEE_GetOperationInfo(op, &info);
  EXPECT_EQ(info.keySize, 0u);
  EXPECT_EQ(info.handleState, 0u);
  // The public information only tells that no key is set, so the test reads the key bytes through
  // the internal container.
  const TEE_Attribute *slot = &gp_container(op)->slots[0];
  for (uint32_t i = 0; i < slot->content.ref.length; i++)
    EXPECT_EQ(static_cast<const uint8_t *>(slot->content.ref.buffer)[i], 0) << "the cleared key is wiped";
  for (TEE_ObjectHandle h : {small, hmac, empty, good}) TEE_FreeTransientObject(h);
  TEE_FreeOperation(op);
}

TEST_F(GpSymmetric, CopiesOfKeyedOperationsContinueAlike) {
  const bytes key = pattern(32, 0x21), msg = pattern(90, 4);
  TEE_OperationHandle a = keyed(TEE_ALG_HMAC_SHA256, TEE_MODE_MAC, TEE_TYPE_HMAC_SHA256, key);
  TEE_OperationHandle b = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateOperation(&b, TEE_ALG_HMAC_SHA256, TEE_MODE_MAC, 256), TEE_SUCCESS);
  TEE_MACInit(a, nullptr, 0);
  TEE_MACUpdate(a, msg.data(), 40);
  // The copy is made in the middle of a message, after 40 of its 90 bytes. The target was never
  // given a key or an init, so everything it needs must come from the source.
  TEE_CopyOperation(b, a);
  uint8_t ma[32], mb[32], ref[32];
  uint32_t na = 32, nb = 32;
  unsigned nr = 0;
  ASSERT_EQ(TEE_MACComputeFinal(a, msg.data() + 40, 50, ma, &na), TEE_SUCCESS);
  // The source has already finished its message at this point. The copy still reaches the right
  // MAC, so the two do not share a running hash.
  ASSERT_EQ(TEE_MACComputeFinal(b, msg.data() + 40, 50, mb, &nb), TEE_SUCCESS);
  HMAC(EVP_sha256(), key.data(), 32, msg.data(), msg.size(), ref, &nr);
  EXPECT_EQ(bytes(ma, ma + 32), bytes(ref, ref + 32));
  EXPECT_EQ(bytes(mb, mb + 32), bytes(ref, ref + 32));
  TEE_FreeOperation(a);
  TEE_FreeOperation(b);

  const bytes k128 = hex(k_key128), m = hex(k_plain), iv = hex("000102030405060708090a0b0c0d0e0f");
  TEE_OperationHandle c = keyed(TEE_ALG_AES_CBC_NOPAD, TEE_MODE_ENCRYPT, TEE_TYPE_AES, k128);
  TEE_OperationHandle d = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateOperation(&d, TEE_ALG_AES_CBC_NOPAD, TEE_MODE_ENCRYPT, 128), TEE_SUCCESS);
  TEE_CipherInit(c, iv.data(), 16);
  uint8_t out[64];
  uint32_t n = sizeof out;
  // Of the 24 bytes one block is put out and eight bytes stay pending, so the copy has both a
  // chaining value and a partial block to carry.
  ASSERT_EQ(TEE_CipherUpdate(c, m.data(), 24, out, &n), TEE_SUCCESS);
  TEE_CopyOperation(d, c);
  // Eight pending bytes and the last forty make exactly 48, blocks two to four of the example.
  uint8_t oc[48], od[48];
  uint32_t nc = sizeof oc, nd = sizeof od;
  ASSERT_EQ(TEE_CipherDoFinal(c, m.data() + 24, 40, oc, &nc), TEE_SUCCESS);
  ASSERT_EQ(TEE_CipherDoFinal(d, m.data() + 24, 40, od, &nd), TEE_SUCCESS);
  const bytes want =
      hex("5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  EXPECT_EQ(bytes(oc, oc + nc), want);
  EXPECT_EQ(bytes(od, od + nd), want) << "the copy took the key, the chain and the pending bytes";
  TEE_FreeOperation(c);
  TEE_FreeOperation(d);
}

}  // namespace
