// Random numbers and key generation: the generator's failures, symmetric
// keys drawn and derived at their size boundaries, and the checks of the
// public-key generators.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "gp_crypto_test.h"
#include "koru_services.h"

namespace {

// The crypto engine's key derivation as the tests see it: records what it
// was given and fills the output with a pattern of the label's first byte.
struct kdf_service {
  // The status invoke returns; a test sets it to 2 to make the derivation fail after the output
  // has been filled.
  int32_t result = 0;
  uint32_t out_size = 0;
  std::vector<std::vector<uint8_t>> inputs;
  // Packs this into a 32-bit context, so the pointer must fit 32 bits, and the object must stay
  // where it is for as long as the fake kernel's service table refers to it.
  Object obj() { return Object{invoke, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))}; }
  static int32_t invoke(uint32_t ctx, uint32_t op, ObjectArg *args, ObjectCounts counts) {
    auto *s = reinterpret_cast<kdf_service *>(static_cast<uintptr_t>(ctx));
    // Operations from 0xfffe up succeed without args being read, so the record of the last
    // derivation survives them.
    if (op >= 0xfffe) return 0;
    s->inputs.clear();
    for (uint32_t i = 0; i < ObjectCounts_num_bi(counts); ++i) {
      auto *p = static_cast<uint8_t *>(args[i].b.ptr);
      s->inputs.emplace_back(p, p + args[i].b.size);
    }
    // The three input buffers come first, so the output is the fourth argument. inputs[1] is the
    // label; its first byte starts the pattern, which wraps at 256: a label of 0x40 puts 0x3F at
    // index 511.
    auto *out = static_cast<uint8_t *>(args[3].b.ptr);
    s->out_size = args[3].b.size;
    uint8_t seed = s->inputs[1].empty() ? 0 : s->inputs[1][0];
    for (uint32_t i = 0; i < args[3].b.size; i++) out[i] = static_cast<uint8_t>(seed + i);
    return s->result;
  }
};

// Byte i of what these tests expect from the fake kernel's generator: index 0 gives 0x5A, index 1
// gives 0x5A ^ 0x25 = 0x7F. The cast drops the higher bits, so index 7 (259) gives 0x59.
uint8_t fake_random(uint32_t i) { return static_cast<uint8_t>(0x5A ^ (i * 37)); }

using GpKeygen = GpCrypto;

// A generator that delivers less than asked must not go unnoticed, so a short delivery panics
// rather than returning a partly filled buffer; a request for zero bytes panics with the same
// code.
TEST_F(GpKeygen, RandomBytesComeWholeOrTheApplicationEnds) {
  uint8_t buf[24] = {};
  TEE_GenerateRandom(buf, sizeof buf);
  for (uint32_t i = 0; i < sizeof buf; i++) EXPECT_EQ(buf[i], fake_random(i));
  EXPECT_TRUE(panics(0x80000001u, [&] { TEE_GenerateRandom(buf, 0); }));
  fk.random_short = 1;
  EXPECT_TRUE(panics(0x80000001u, [&] { TEE_GenerateRandom(buf, sizeof buf); })) << "one byte short";
}

// The object allows 256 bits and the key is 128, so 16 bytes come back while objectSize keeps
// reporting the maximum.
TEST_F(GpKeygen, SymmetricKeysAreDrawnAtTheSizeAsked) {
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 256, &h), TEE_SUCCESS);
  ASSERT_EQ(TEE_GenerateKey(h, 128, nullptr, 0), TEE_SUCCESS);
  uint8_t out[32];
  uint32_t size = sizeof out;
  ASSERT_EQ(TEE_GetObjectBufferAttribute(h, TEE_ATTR_SECRET_VALUE, out, &size), TEE_SUCCESS);
  EXPECT_EQ(size, 16u);
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(out[i], fake_random(i));
  TEE_ObjectInfo info{};
  ASSERT_EQ(TEE_GetObjectInfo1(h, &info), TEE_SUCCESS);
  EXPECT_EQ(info.handleFlags, TEE_HANDLE_FLAG_INITIALIZED);
  EXPECT_EQ(info.objectSize, 256u);
  // An initialized object takes no second key; it survives the panic and still has to be freed.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_GenerateKey(h, 128, nullptr, 0); }));
  EXPECT_TRUE(logged("Object already initialized"));
  TEE_FreeTransientObject(h);

  // Three rules are told apart by message: 264 exceeds the object's maximum, 100 is not a whole
  // number of bytes, and the rest are whole bytes within the maximum but no size the type accepts.
  // 184 sits one step below the 192 accepted further down.
  struct row {
    uint32_t type, max, key;
    const char *message;
  } refused[] = {
      {TEE_TYPE_AES, 256, 120, "invalid key size"},
      {TEE_TYPE_AES, 256, 264, "keySize too long"},
      {TEE_TYPE_AES, 256, 100, "bad key size"},
      {TEE_TYPE_HMAC_SHA256, 1024, 184, "invalid key size"},
      {TEE_TYPE_HMAC_SHA1, 512, 72, "invalid key size"},
      {TEE_TYPE_DES3, 192, 64, "invalid key size"},
  };
  for (const row &r : refused) {
    SCOPED_TRACE(r.key);
    // logged searches the whole log, so an earlier row's message must go first.
    fk.log.clear();
    ASSERT_EQ(TEE_AllocateTransientObject(r.type, r.max, &h), TEE_SUCCESS);
    EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_GenerateKey(h, r.key, nullptr, 0); }));
    EXPECT_TRUE(logged(r.message));
    // The invalid sizes free the object before the panic; the others leave it.
    if (GPMemoryMgmt_verifyHandle(h) == TEE_SUCCESS) TEE_FreeTransientObject(h);
  }
  for (uint32_t key : {192u, 1024u}) {
    ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_HMAC_SHA256, 1024, &h), TEE_SUCCESS);
    EXPECT_EQ(TEE_GenerateKey(h, key, nullptr, 0), TEE_SUCCESS) << key;
    TEE_FreeTransientObject(h);
  }
}

// Given these attributes, TEE_GenerateKey asks the crypto service for a derived key instead of
// drawing random bytes. The fake service records the inputs in the order key, label, context.
TEST_F(GpKeygen, ADerivedSecretNeedsAllThreeInputs) {
  kdf_service ce;
  fk.services[KORU_SVC_CRYPTO] = ce.obj();
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_GENERIC_SECRET, 4096, &h), TEE_SUCCESS);
  uint8_t ikm[16] = {9, 9}, label[3] = {0x40, 1, 2}, context[5] = {7};
  TEE_Attribute params[3] = {ref_attr(KORU_ATTR_KDF_INPUT_KEY, ikm, sizeof ikm),
                             ref_attr(KORU_ATTR_KDF_LABEL, label, sizeof label),
                             ref_attr(KORU_ATTR_KDF_CONTEXT, context, sizeof context)};
  // A count of 2 leaves out the context; this is refused with an error return, not a panic.
  EXPECT_EQ(TEE_GenerateKey(h, 4096, params, 2), TEE_ERROR_BAD_PARAMETERS);
  TEE_ObjectInfo info{};
  ASSERT_EQ(TEE_GetObjectInfo1(h, &info), TEE_SUCCESS);
  EXPECT_EQ(info.handleFlags, 0u) << "refused inputs leave the object empty";

  ASSERT_EQ(TEE_GenerateKey(h, 4096, params, 3), TEE_SUCCESS);
  ASSERT_EQ(ce.inputs.size(), 3u);
  EXPECT_EQ(ce.inputs[0], std::vector<uint8_t>(ikm, ikm + sizeof ikm));
  EXPECT_EQ(ce.inputs[2], std::vector<uint8_t>(context, context + sizeof context));
  EXPECT_EQ(ce.out_size, 512u);
  std::vector<uint8_t> out(600, 0xEE);
  uint32_t size = static_cast<uint32_t>(out.size());
  ASSERT_EQ(TEE_GetObjectBufferAttribute(h, TEE_ATTR_SECRET_VALUE, out.data(), &size), TEE_SUCCESS);
  EXPECT_EQ(size, 512u);
  EXPECT_EQ(out[0], 0x40);
  EXPECT_EQ(out[511], static_cast<uint8_t>(0x40 + 511));
  EXPECT_EQ(out[512], 0xEE);
  TEE_FreeTransientObject(h);

  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 128, &h), TEE_SUCCESS);
  // The service fills its output and then reports failure, so the test can tell whether derived
  // bytes were left behind. The slot is read directly, without the public getter, and must hold
  // zeros.
  ce.result = 2;
  EXPECT_TRUE(panics(TEE_ERROR_GENERIC, [&] { TEE_GenerateKey(h, 128, params, 3); }));
  EXPECT_TRUE(logged("Error in KDF"));
  const TEE_Attribute *slot = gp_find_slot(gp_container(h), TEE_ATTR_SECRET_VALUE);
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(static_cast<const uint8_t *>(slot->content.ref.buffer)[i], 0);
  TEE_FreeTransientObject(h);
}

// Returns the attribute at the length the library reports; the 512-byte buffer limits it to
// 4096-bit values.
std::vector<uint8_t> buffer_attr(TEE_ObjectHandle h, uint32_t id) {
  std::vector<uint8_t> b(512);
  uint32_t n = static_cast<uint32_t>(b.size());
  EXPECT_EQ(TEE_GetObjectBufferAttribute(h, id, b.data(), &n), TEE_SUCCESS) << std::hex << id;
  b.resize(n);
  return b;
}

BIGNUM *bn_of(const std::vector<uint8_t> &b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

TEST_F(GpKeygen, DsaAndDhPairsHoldYEqualGToTheX) {
  // RFC 2409's 1024-bit group: a safe prime, so (p - 1) / 2 serves as DSA's q
  // and 4 generates its subgroup.
  BIGNUM *p = BN_get_rfc2409_prime_1024(nullptr), *q = BN_dup(p), *g = BN_new(), *t = BN_new();
  // p = 2q + 1, so q follows from taking off one and halving; the base 4 is 2 squared and thus
  // lies in the subgroup of order q.
  BN_sub_word(q, 1);
  BN_rshift1(q, q);
  // Braces make one-element vectors holding the values 2 and 4; parentheses would give 2 and 4
  // zero bytes.
  std::vector<uint8_t> pb(128), qb(128), two{2}, four{4};
  BN_bn2binpad(p, pb.data(), 128);
  BN_bn2binpad(q, qb.data(), 128);
  BN_CTX *ctx = BN_CTX_new();
  for (bool dsa : {false, true}) {
    SCOPED_TRACE(dsa ? "DSA" : "DH");
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    ASSERT_EQ(TEE_AllocateTransientObject(dsa ? TEE_TYPE_DSA_KEYPAIR : TEE_TYPE_DH_KEYPAIR, 1024, &h), TEE_SUCCESS);
    std::vector<TEE_Attribute> params;
    if (dsa) {
      params = {ref_attr(TEE_ATTR_DSA_PRIME, pb.data(), 128), ref_attr(TEE_ATTR_DSA_SUBPRIME, qb.data(), 128),
                ref_attr(TEE_ATTR_DSA_BASE, four.data(), 1)};
    } else {
      params = {ref_attr(TEE_ATTR_DH_PRIME, pb.data(), 128), ref_attr(TEE_ATTR_DH_BASE, two.data(), 1),
                value_attr(TEE_ATTR_DH_X_BITS, 160, 0)};
    }
    ASSERT_EQ(TEE_GenerateKey(h, 1024, params.data(), static_cast<uint32_t>(params.size())), TEE_SUCCESS);
    std::vector<uint8_t> x = buffer_attr(h, dsa ? TEE_ATTR_DSA_PRIVATE_VALUE : TEE_ATTR_DH_PRIVATE_VALUE);
    std::vector<uint8_t> y = buffer_attr(h, dsa ? TEE_ATTR_DSA_PUBLIC_VALUE : TEE_ATTR_DH_PUBLIC_VALUE);
    // x takes as many bytes as q, whose 1023 bits need 128, or the 160 bits asked for with DH,
    // which need 20.
    EXPECT_EQ(x.size(), dsa ? 128u : 20u);
    EXPECT_EQ(y.size(), 128u);
    BIGNUM *xb = bn_of(x), *yb = bn_of(y);
    BN_set_word(g, dsa ? 4 : 2);
    BN_mod_exp(t, g, xb, p, ctx);
    EXPECT_EQ(BN_cmp(t, yb), 0);
    if (dsa) {
      // t has served its comparison and now holds q - 2. Together the checks put x between 2 and q
      // - 2: a comparison with 1 that yields 1 means x is at least 2.
      BN_copy(t, q);
      BN_sub_word(t, 2);
      EXPECT_GE(BN_cmp(xb, BN_value_one()), 1);
      EXPECT_LE(BN_cmp(xb, t), 0);
    } else {
      uint32_t a = 0, b = 1;
      ASSERT_EQ(TEE_GetObjectValueAttribute(h, TEE_ATTR_DH_X_BITS, &a, &b), TEE_SUCCESS);
      EXPECT_EQ(a, 160u);
      EXPECT_EQ(b, 0u);
    }
    BN_free(xb);
    BN_free(yb);
    TEE_FreeTransientObject(h);
  }
  // A DH x of more than 3072 bits is refused, and the object stays empty.
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_DH_KEYPAIR, 1024, &h), TEE_SUCCESS);
  TEE_Attribute big[] = {ref_attr(TEE_ATTR_DH_PRIME, pb.data(), 128), ref_attr(TEE_ATTR_DH_BASE, two.data(), 1),
                         value_attr(TEE_ATTR_DH_X_BITS, 3080, 0)};
  EXPECT_EQ(TEE_GenerateKey(h, 1024, big, 3), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_TRUE(logged("xBits too large"));
  TEE_FreeTransientObject(h);
  BN_CTX_free(ctx);
  for (BIGNUM *b : {p, q, g, t}) BN_free(b);
}

// Checks the public point against d times the curve's generator, computed by libcrypto. A
// coordinate is as wide as the field: 521 bits round up to 66 bytes.
TEST_F(GpKeygen, EccPairsArePointsOfTheirPrivateValue) {
  struct row {
    uint32_t type, bits, curve;
    int nid;
    uint32_t size;
  } rows[] = {{TEE_TYPE_ECDSA_KEYPAIR, 256, 3, NID_X9_62_prime256v1, 32},
              {TEE_TYPE_ECDH_KEYPAIR, 384, 4, NID_secp384r1, 48},
              {TEE_TYPE_ECDSA_KEYPAIR, 521, 5, NID_secp521r1, 66}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.bits);
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    ASSERT_EQ(TEE_AllocateTransientObject(r.type, r.bits, &h), TEE_SUCCESS);
    TEE_Attribute curve = value_attr(TEE_ATTR_ECC_CURVE, r.curve, 0);
    ASSERT_EQ(TEE_GenerateKey(h, r.bits, &curve, 1), TEE_SUCCESS);
    std::vector<uint8_t> d = buffer_attr(h, TEE_ATTR_ECC_PRIVATE_VALUE), x = buffer_attr(h, TEE_ATTR_ECC_PUBLIC_VALUE_X),
                         y = buffer_attr(h, TEE_ATTR_ECC_PUBLIC_VALUE_Y);
    EXPECT_EQ(d.size(), r.size);
    EXPECT_EQ(x.size(), r.size);
    EXPECT_EQ(y.size(), r.size);
    EC_GROUP *grp = EC_GROUP_new_by_curve_name(r.nid);
    EC_POINT *P = EC_POINT_new(grp);
    BIGNUM *db = bn_of(d), *px = BN_new(), *py = BN_new();
    EC_POINT_mul(grp, P, db, nullptr, nullptr, nullptr);
    EC_POINT_get_affine_coordinates(grp, P, px, py, nullptr);
    BIGNUM *xb = bn_of(x), *yb = bn_of(y);
    EXPECT_EQ(BN_cmp(px, xb), 0);
    EXPECT_EQ(BN_cmp(py, yb), 0);
    for (BIGNUM *b : {db, px, py, xb, yb}) BN_free(b);
    EC_POINT_free(P);
    EC_GROUP_free(grp);
    TEE_FreeTransientObject(h);
  }
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_ECDSA_KEYPAIR, 256, &h), TEE_SUCCESS);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_GenerateKey(h, 256, nullptr, 0); }));
  EXPECT_TRUE(logged("Required attrib missing"));
}

TEST_F(GpKeygen, PublicKeyGeneratorsCheckTheirInputs) {
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, 2048, &h), TEE_SUCCESS);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_GenerateKey(h, 1000, nullptr, 0); }));
  EXPECT_TRUE(logged("invalid RSA key size"));
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, 2048, &h), TEE_SUCCESS);
  // The checks go by value, not length: 00 FF FF is 65535 and too small despite three bytes. 65536
  // gets past that check and fails for being even, so 65537 is the smallest exponent that could
  // pass. 33 bytes are too long, and an empty value has a message of its own.
  struct row {
    std::vector<uint8_t> e;
    const char *message;
  } exponents[] = {
      {{0x03}, "public exponent too small"},
      {{0x00, 0xFF, 0xFF}, "public exponent too small"},
      {{0x01, 0x00, 0x00}, "public exponent must be odd"},
      {std::vector<uint8_t>(33, 0x01), "public exponent too big"},
      {{}, "public exponent invalid"},
  };
  for (const row &r : exponents) {
    // Two rows expect the same text, so the log is emptied to keep the first from satisfying the
    // second.
    fk.log.clear();
    TEE_Attribute e = ref_attr(TEE_ATTR_RSA_PUBLIC_EXPONENT, r.e.empty() ? nullptr : r.e.data(),
                               static_cast<uint32_t>(r.e.size()));
    // These refusals return an error instead of panicking, so one object serves every row.
    EXPECT_EQ(TEE_GenerateKey(h, 2048, &e, 1), TEE_ERROR_BAD_PARAMETERS) << r.message;
    EXPECT_TRUE(logged(r.message));
  }
  TEE_Attribute wrong = ref_attr(TEE_ATTR_RSA_MODULUS, exponents[0].e.data(), 1);
  EXPECT_EQ(TEE_GenerateKey(h, 2048, &wrong, 1), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_TRUE(logged("invalid RSA parameters"));
  TEE_FreeTransientObject(h);

  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_DSA_KEYPAIR, 2048, &h), TEE_SUCCESS);
  // 1088 is a multiple of 64 below the object's 2048 and still no accepted DSA size.
  EXPECT_TRUE(panics(TEE_ERROR_NOT_SUPPORTED, [&] { TEE_GenerateKey(h, 1088, nullptr, 0); }));
  EXPECT_TRUE(logged("TEE_TYPE_DSA_KEYPAIR Incorrect Object Size"));
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_DH_KEYPAIR, 512, &h), TEE_SUCCESS);
  uint8_t p[64] = {0xFF};
  // A prime without a base is incomplete, which is a panic and not an error return.
  TEE_Attribute only_p = ref_attr(TEE_ATTR_DH_PRIME, p, sizeof p);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_GenerateKey(h, 512, &only_p, 1); }));
  EXPECT_TRUE(logged("TEE_TYPE_DH_KEYPAIR Missing Attribute"));

  // A public key has nothing to generate, and says so.
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_RSA_PUBLIC_KEY, 2048, &h), TEE_SUCCESS);
  EXPECT_EQ(TEE_GenerateKey(h, 2048, nullptr, 0), TEE_ERROR_NOT_SUPPORTED);
  TEE_ObjectInfo info{};
  ASSERT_EQ(TEE_GetObjectInfo1(h, &info), TEE_SUCCESS);
  EXPECT_EQ(info.handleFlags, 0u);
  TEE_FreeTransientObject(h);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [] { TEE_GenerateKey(nullptr, 128, nullptr, 0); }));
  EXPECT_TRUE(logged("NULL object"));
}

}  // namespace
