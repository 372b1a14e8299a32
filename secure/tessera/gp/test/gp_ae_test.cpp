// Authenticated encryption through the GP calls: the GCM vectors of the
// GCM specification, OpenSSL computing the same, the announced lengths, tag
// sizes and forged tags.
#include <openssl/evp.h>

#include "gp_crypto_test.h"

namespace {

using bytes = std::vector<uint8_t>;

// Two digits make one byte, so "feff" becomes {0xfe, 0xff}. The loop ends at the terminator or at
// a lone last digit, which is dropped.
bytes hex(const char *s) {
  bytes out;
  for (; s[0] && s[1]; s += 2) {
    unsigned v = 0;
    std::sscanf(s, "%2x", &v);
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Repeatable filler in place of random data: byte i is seed * 3 + i * 11, cut to eight bits.
// pattern(32, 1) starts 3, 14, 25 and wraps to 0 at i = 23 (3 + 253 = 256). Different seeds give
// the key, nonce, AAD and plaintext different bytes.
bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed * 3 + i * 11);
  return b;
}

// The key is 16 bytes, so these vectors run AES-128. The nonce is 12 bytes, the plaintext and
// ciphertext are 64 bytes, four whole blocks, and the tag is 16 bytes.
const char *k_key = "feffe9928665731c6d6a8f9467308308";
const char *k_nonce = "cafebabefacedbaddecaf888";
const char *k_plain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b391aafd255";
const char *k_cipher =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
    "3d58e091473f5985";
const char *k_tag = "4d5c2af327cd64a62cf35abd2ba6fab4";

class GpAe : public GpCrypto {
protected:
  // Returns an operation with its key installed, which the caller must free. The key travels
  // through a transient object that is freed before the return, so the operation has to hold the
  // key on its own from then on. The size follows from the key bytes: 16 give 128 bits, 32 give
  // 256. The alg parameter lets the CCM test use the same steps.
  TEE_OperationHandle gcm(uint32_t mode, const bytes &key, uint32_t alg = TEE_ALG_AES_GCM) {
    uint32_t bits = static_cast<uint32_t>(key.size() * 8);
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    EXPECT_EQ(TEE_AllocateOperation(&op, alg, mode, bits), TEE_SUCCESS);
    TEE_ObjectHandle o = TEE_HANDLE_NULL;
    EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, bits, &o), TEE_SUCCESS);
    TEE_Attribute at = ref_attr(TEE_ATTR_SECRET_VALUE, key.data(), static_cast<uint32_t>(key.size()));
    EXPECT_EQ(TEE_PopulateTransientObject(o, &at, 1), TEE_SUCCESS);
    EXPECT_EQ(TEE_SetOperationKey(op, o), TEE_SUCCESS);
    TEE_FreeTransientObject(o);
    return op;
  }
};

// Computes the reference ciphertext and tag with OpenSSL, choosing the AES variant by key length:
// 16, 24 or otherwise 32 bytes. The cipher is chosen first without a key, because the IV length
// has to be set between that step and the one that reads the IV.
void openssl_gcm(const bytes &key, const bytes &iv, const bytes &aad, const bytes &in, bytes *out, bytes *tag,
                 size_t tag_len) {
  const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data());
  int n = 0;
  // A null output pointer tells OpenSSL that these bytes are additional data. They have to go in
  // before the plaintext.
  if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  out->assign(in.size(), 0);
  EVP_EncryptUpdate(ctx, out->data(), &n, in.data(), static_cast<int>(in.size()));
  // GCM is a stream mode, so the final step adds no ciphertext. It completes the tag, which can be
  // read only afterwards.
  EVP_EncryptFinal_ex(ctx, out->data() + n, &n);
  tag->assign(tag_len, 0);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len), tag->data());
  EVP_CIPHER_CTX_free(ctx);
}

// Sends the 64 bytes as 32 + 16 + 16 and expects the published result, twice on one operation. The
// key is not installed again for the second round, so TEE_AEInit alone must reset the message
// state.
TEST_F(GpAe, GcmGivesThePublishedCiphertextAndTagInAnySplit) {
  const bytes key = hex(k_key), nonce = hex(k_nonce), plain = hex(k_plain), cipher = hex(k_cipher);
  TEE_OperationHandle enc = gcm(TEE_MODE_ENCRYPT, key);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // The nonce length is in bytes but the tag length is in bits. The last two arguments announce
    // the AAD and payload lengths, here 0 and 64 bytes.
    ASSERT_EQ(TEE_AEInit(enc, nonce.data(), 12, 128, 0, 64), TEE_SUCCESS);
    bytes out(64);
    uint32_t n = 64;
    // n carries the room available on the way in and the bytes produced on the way out: 64 goes
    // in, 32 comes back. It is therefore set again before the next call.
    ASSERT_EQ(TEE_AEUpdate(enc, plain.data(), 32, out.data(), &n), TEE_SUCCESS);
    EXPECT_EQ(n, 32u);
    n = 32;
    ASSERT_EQ(TEE_AEUpdate(enc, plain.data() + 32, 16, out.data() + 32, &n), TEE_SUCCESS);
    // The buffer is four bytes larger than the tag, so tag_len must come back as 16 and not stay
    // at 20.
    uint8_t tag[20];
    std::memset(tag, 0xEE, sizeof tag);
    uint32_t tag_len = sizeof tag;
    n = 16;
    ASSERT_EQ(TEE_AEEncryptFinal(enc, plain.data() + 48, 16, out.data() + 48, &n, tag, &tag_len), TEE_SUCCESS);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(out, cipher);
    EXPECT_EQ(tag_len, 16u);
    EXPECT_EQ(bytes(tag, tag + 16), hex(k_tag)) << "a second message on the operation starts afresh";
  }
  TEE_FreeOperation(enc);

  TEE_OperationHandle dec = gcm(TEE_MODE_DECRYPT, key);
  ASSERT_EQ(TEE_AEInit(dec, nonce.data(), 12, 128, 0, 64), TEE_SUCCESS);
  bytes out(64);
  uint32_t n = 64;
  const bytes tag = hex(k_tag);
  // Decryption takes the whole message in one call, unlike the split encryption above. The tag
  // length given here is in bytes.
  ASSERT_EQ(TEE_AEDecryptFinal(dec, cipher.data(), 64, out.data(), &n, tag.data(), 16), TEE_SUCCESS);
  EXPECT_EQ(out, plain);
  TEE_FreeOperation(dec);
}

TEST_F(GpAe, GcmWithAadAndShortTagsMatchesOpenSsl) {
  const bytes key = pattern(32, 1), nonce = pattern(12, 2), aad = pattern(20, 3), plain = pattern(48, 4);
  // The sizes are in bits, while both tag_len and OpenSSL count bytes: 96 becomes 12 and 104
  // becomes 13.
  for (uint32_t tag_bits : {96u, 104u, 120u, 128u}) {
    SCOPED_TRACE(tag_bits);
    bytes ref, ref_tag;
    openssl_gcm(key, nonce, aad, plain, &ref, &ref_tag, tag_bits / 8);
    TEE_OperationHandle enc = gcm(TEE_MODE_ENCRYPT, key);
    ASSERT_EQ(TEE_AEInit(enc, nonce.data(), 12, tag_bits, 20, 48), TEE_SUCCESS);
    // The AAD goes in as 7 + 13 bytes, which adds up to the 20 announced. The first piece ends
    // inside a block, and the tag must still equal the one OpenSSL makes from a single piece.
    TEE_AEUpdateAAD(enc, aad.data(), 7);
    TEE_AEUpdateAAD(enc, aad.data() + 7, 13);
    bytes out(48);
    uint8_t tag[16];
    // The fill makes a write past a short tag visible: with 96 bits, bytes 12 to 15 must still
    // hold 0xEE afterwards.
    std::memset(tag, 0xEE, sizeof tag);
    uint32_t n = 48, tag_len = 16;
    ASSERT_EQ(TEE_AEEncryptFinal(enc, plain.data(), 48, out.data(), &n, tag, &tag_len), TEE_SUCCESS);
    EXPECT_EQ(out, ref);
    EXPECT_EQ(tag_len, tag_bits / 8);
    EXPECT_EQ(bytes(tag, tag + tag_len), ref_tag);
    for (uint32_t i = tag_len; i < 16; i++) EXPECT_EQ(tag[i], 0xEE) << "nothing past the tag";
    TEE_FreeOperation(enc);

    TEE_OperationHandle dec = gcm(TEE_MODE_DECRYPT, key);
    ASSERT_EQ(TEE_AEInit(dec, nonce.data(), 12, tag_bits, 20, 48), TEE_SUCCESS);
    // The decrypting side gets the AAD in one piece and the payload as 32 + 16, so the two
    // directions do not share a split.
    TEE_AEUpdateAAD(dec, aad.data(), 20);
    bytes back(48);
    n = 32;
    ASSERT_EQ(TEE_AEUpdate(dec, ref.data(), 32, back.data(), &n), TEE_SUCCESS);
    n = 16;
    ASSERT_EQ(TEE_AEDecryptFinal(dec, ref.data() + 32, 16, back.data() + 32, &n, ref_tag.data(), tag_len),
              TEE_SUCCESS);
    EXPECT_EQ(back, plain);
    TEE_FreeOperation(dec);
  }
}

TEST_F(GpAe, CcmGivesThePublishedAnswerAndRefusesAForgery) {
  // SP 800-38C, appendix C, example 2: an 8-byte nonce, 16 bytes of AAD
  // and of payload, a 6-byte tag.
  const bytes key = hex("404142434445464748494a4b4c4d4e4f"), nonce = hex("1011121314151617"),
              aad = hex("000102030405060708090a0b0c0d0e0f"), plain = hex("202122232425262728292a2b2c2d2e2f"),
              want = hex("d2a1f0e051ea5f62081a7792073d593d"), want_tag = hex("1fc64fbfaccd");
  TEE_OperationHandle enc = gcm(TEE_MODE_ENCRYPT, key, TEE_ALG_AES_CCM);
  // The 48 is the tag length in bits, 6 bytes. CCM mixes the tag, AAD and payload lengths into its
  // first block, so they must be final before data arrives.
  ASSERT_EQ(TEE_AEInit(enc, nonce.data(), 8, 48, 16, 16), TEE_SUCCESS);
  TEE_AEUpdateAAD(enc, aad.data(), 16);
  bytes out(16);
  uint8_t t[16];
  uint32_t n = 16, tl = 16;
  ASSERT_EQ(TEE_AEEncryptFinal(enc, plain.data(), 16, out.data(), &n, t, &tl), TEE_SUCCESS);
  EXPECT_EQ(out, want);
  EXPECT_EQ(bytes(t, t + tl), want_tag);
  TEE_FreeOperation(enc);
  TEE_OperationHandle dec = gcm(TEE_MODE_DECRYPT, key, TEE_ALG_AES_CCM);
  // One operation takes the genuine tag first and the forged one second, with a new init for each
  // message.
  for (bool forge : {false, true}) {
    SCOPED_TRACE(forge);
    bytes tag = want_tag;
    if (forge) tag[3] ^= 1;
    ASSERT_EQ(TEE_AEInit(dec, nonce.data(), 8, 48, 16, 16), TEE_SUCCESS);
    TEE_AEUpdateAAD(dec, aad.data(), 16);
    // The fill is neither zero nor the plaintext, so zeros after the forged round prove that the
    // buffer was wiped and not just left alone.
    bytes back(16, 0xEE);
    n = 16;
    EXPECT_EQ(TEE_AEDecryptFinal(dec, want.data(), 16, back.data(), &n, tag.data(), 6),
              forge ? TEE_ERROR_MAC_INVALID : TEE_SUCCESS);
    EXPECT_EQ(back, forge ? bytes(16, 0) : plain);
  }
  TEE_FreeOperation(dec);
}

TEST_F(GpAe, LengthsTagsAndForgeriesAreRefused) {
  const bytes key = hex(k_key), nonce = hex(k_nonce), plain = hex(k_plain), cipher = hex(k_cipher),
              tag = hex(k_tag);
  TEE_OperationHandle enc = gcm(TEE_MODE_ENCRYPT, key);
  // Tags of 64 and 100 bits are answered with an error, not a panic, and the same operation then
  // accepts an init with 96 bits.
  EXPECT_EQ(TEE_AEInit(enc, nonce.data(), 12, 64, 0, 64), TEE_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(TEE_AEInit(enc, nonce.data(), 12, 100, 0, 64), TEE_ERROR_NOT_SUPPORTED);
  ASSERT_EQ(TEE_AEInit(enc, nonce.data(), 12, 96, 0, 64), TEE_SUCCESS);
  bytes out(64, 0xEE);
  uint32_t n = 64;
  // 20 bytes is not a multiple of the 16-byte AES block. The panic is caught by the helper, and
  // the operation goes on being used below.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_AEUpdate(enc, plain.data(), 20, out.data(), &n); }));
  // 31 bytes of room for 32 of output: the call reports 32 and writes nothing. It must not consume
  // the input either, since the next update sends the first 48 bytes from the start.
  n = 31;
  EXPECT_EQ(TEE_AEUpdate(enc, plain.data(), 32, out.data(), &n), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(n, 32u);
  for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
  n = 64;
  ASSERT_EQ(TEE_AEUpdate(enc, plain.data(), 48, out.data(), &n), TEE_SUCCESS);
  uint8_t t[16];
  // The tag of this message is 12 bytes long, yet a 12-byte buffer is refused and 16 is asked for.
  uint32_t tl = 12;
  n = 16;
  EXPECT_EQ(TEE_AEEncryptFinal(enc, plain.data() + 48, 16, out.data() + 48, &n, t, &tl), TEE_ERROR_SHORT_BUFFER)
      << "the tag buffer takes a whole block";
  EXPECT_EQ(tl, 16u);
  tl = 16;
  // 48 of the 64 announced bytes have gone in. The refused final above did not count, so a final
  // with no data leaves 16 missing.
  n = 0;
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_AEEncryptFinal(enc, nullptr, 0, out.data(), &n, t, &tl); }));
  EXPECT_TRUE(logged("Wrong lengths")) << "a final one block short of the payload announced";
  TEE_FreeOperation(enc);

  // A forged tag: the plaintext is withheld; a tag of another length is not even tried.
  TEE_OperationHandle dec = gcm(TEE_MODE_DECRYPT, key);
  bytes forged = tag;
  // One flipped bit is enough to make the tag wrong while its length stays right.
  forged[5] ^= 0x10;
  ASSERT_EQ(TEE_AEInit(dec, nonce.data(), 12, 128, 0, 64), TEE_SUCCESS);
  // The order of the next two attempts matters. The wrong length leaves the 0xEE fill in place,
  // and the forged tag then turns it into zeros. Both run after a single init, so a refused final
  // must leave the operation able to take another.
  bytes back(64, 0xEE);
  n = 64;
  EXPECT_EQ(TEE_AEDecryptFinal(dec, cipher.data(), 64, back.data(), &n, tag.data(), 12), TEE_ERROR_MAC_INVALID);
  for (uint8_t b : back) EXPECT_EQ(b, 0xEE) << "nothing decrypted for a tag of the wrong length";
  EXPECT_EQ(TEE_AEDecryptFinal(dec, cipher.data(), 64, back.data(), &n, forged.data(), 16), TEE_ERROR_MAC_INVALID);
  for (uint8_t b : back) EXPECT_EQ(b, 0) << "the plaintext of a forgery is wiped";
  // Even with the genuine tag, 63 bytes of room are refused and the 64 needed are reported.
  n = 63;
  EXPECT_EQ(TEE_AEDecryptFinal(dec, cipher.data(), 64, back.data(), &n, tag.data(), 16), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(n, 64u);
  TEE_FreeOperation(dec);

  // This operation has its key but no TEE_AEInit yet, so the panic comes from the missing init and
  // not from a missing key.
  TEE_OperationHandle fresh = gcm(TEE_MODE_ENCRYPT, key);
  n = 64;
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_AEUpdate(fresh, plain.data(), 16, out.data(), &n); }))
      << "no data before the init";
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_AEInit(fresh, nullptr, 0, 128, 0, 0); }));
  TEE_FreeOperation(fresh);
}

}  // namespace
