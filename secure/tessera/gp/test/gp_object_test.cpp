// GP transient objects: sizes at their boundaries, the attribute rules of
// each type, reading back under usage restrictions, reset, copy and the
// handle checks.
#include "gp_crypto_test.h"

namespace {

using GpObject = GpCrypto;

// Sizes are in bits and sit on both sides of each limit. HMAC_SHA256 takes 192 and 1024 and
// refuses 184 and 1032, all four multiples of 8, so the range decides there. 100 is not a multiple
// of 8 and is refused with a message of its own. DSA is coarser: 576 is 9 * 64 and passes, while
// 600 is a multiple of 8 but not of 64 and fails.
TEST_F(GpObject, AllocationTakesExactlyTheSizesOfEachType) {
  const TEE_Result ok = TEE_SUCCESS, no = TEE_ERROR_NOT_SUPPORTED;
  // A null message means that the row checks the result alone.
  struct row {
    uint32_t type, size;
    TEE_Result expect;
    const char *message;
  } rows[] = {
      {TEE_TYPE_AES, 64, no, "TEE_TYPE_AES Incorrect Object Size"},
      {TEE_TYPE_AES, 128, ok, nullptr},
      {TEE_TYPE_AES, 192, ok, nullptr},
      {TEE_TYPE_AES, 256, ok, nullptr},
      {TEE_TYPE_AES, 264, no, nullptr},
      {TEE_TYPE_HMAC_SHA256, 100, no, "TEE_TYPE_HMAC_SHA_X incorrect size."},
      {TEE_TYPE_HMAC_SHA256, 184, no, "TEE_TYPE_HMAC_SHA256 Incorrect Object Size"},
      {TEE_TYPE_HMAC_SHA256, 192, ok, nullptr},
      {TEE_TYPE_HMAC_SHA256, 1024, ok, nullptr},
      {TEE_TYPE_HMAC_SHA256, 1032, no, nullptr},
      {TEE_TYPE_HMAC_SHA1, 72, no, "TEE_TYPE_HMAC_SHA1 Incorrect Object Size"},
      {TEE_TYPE_HMAC_SHA1, 80, ok, nullptr},
      {TEE_TYPE_HMAC_MD5, 512, ok, nullptr},
      {TEE_TYPE_HMAC_MD5, 520, no, nullptr},
      {TEE_TYPE_GENERIC_SECRET, 4096, ok, nullptr},
      {TEE_TYPE_GENERIC_SECRET, 4104, no, "TEE_TYPE_GENERIC_SECRET Incorrect Object Size"},
      {TEE_TYPE_GENERIC_SECRET, 12, no, nullptr},
      {TEE_TYPE_DES, 64, ok, nullptr},
      {TEE_TYPE_DES, 56, no, "TEE_TYPE_DES Incorrect Object Size"},
      {TEE_TYPE_DES3, 192, ok, nullptr},
      {TEE_TYPE_DES3, 64, no, "TEE_TYPE_DES3 Incorrect Object Size"},
      {TEE_TYPE_RSA_PUBLIC_KEY, 248, no, "TEE_TYPE_RSA_PUBLIC_KEY Incorrect Object Size"},
      {TEE_TYPE_RSA_PUBLIC_KEY, 256, ok, nullptr},
      {TEE_TYPE_RSA_KEYPAIR, 4128, ok, nullptr},
      {TEE_TYPE_RSA_KEYPAIR, 4136, no, "TEE_TYPE_RSA_KEYPAIR Incorrect Object Size"},
      {TEE_TYPE_DSA_KEYPAIR, 1088, no, "TEE_TYPE_DSA_PUBLIC_KEY Incorrect Object Size"},
      {TEE_TYPE_DSA_KEYPAIR, 1024, ok, nullptr},
      {TEE_TYPE_DSA_KEYPAIR, 576, ok, nullptr},
      {TEE_TYPE_DSA_KEYPAIR, 600, no, nullptr},
      {TEE_TYPE_DSA_KEYPAIR, 2048, ok, nullptr},
      {TEE_TYPE_DSA_PUBLIC_KEY, 3072, ok, nullptr},
      {TEE_TYPE_DH_KEYPAIR, 2048, ok, nullptr},
      {TEE_TYPE_DH_KEYPAIR, 2056, no, "TEE_TYPE_DH_KEYPAIR Incorrect Object Size"},
      {TEE_TYPE_ECDSA_KEYPAIR, 521, ok, nullptr},
      {TEE_TYPE_ECDH_PUBLIC_KEY, 256, ok, nullptr},
      {0xA0000099u, 128, no, "objectType not supported"},
  };
  // Taken before the first row and compared after the last, so a leak from a refused or a freed
  // object in between would show.
  uint32_t before = heap_allocated();
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.type << " " << std::dec << r.size);
    // Emptied per row so that an expected message has to come from this row's call and not from an
    // earlier one.
    fk.log.clear();
    // The sentinel is compared but never followed. Being non-null, it tells an output left alone
    // from one set to null. TEE_AllocateOperation behaves differently and is expected to store
    // null on refusal.
    auto sentinel = reinterpret_cast<TEE_ObjectHandle>(0x1234);
    TEE_ObjectHandle h = sentinel;
    EXPECT_EQ(TEE_AllocateTransientObject(r.type, r.size, &h), r.expect);
    if (r.message) {
      EXPECT_TRUE(logged(r.message));
    }
    // The handle still holds the sentinel here, so the row must end before the info and free calls
    // below.
    if (r.expect != TEE_SUCCESS) {
      EXPECT_EQ(h, sentinel) << "a refused allocation leaves the handle as it was";
      continue;
    }
    // A fresh object reports the requested maximum but a size of 0, and it starts with all usage
    // bits set. Later restrictions can only clear bits from that mask.
    TEE_ObjectInfo info{};
    ASSERT_EQ(TEE_GetObjectInfo1(h, &info), TEE_SUCCESS);
    EXPECT_EQ(info.objectType, r.type);
    EXPECT_EQ(info.maxObjectSize, r.size);
    EXPECT_EQ(info.objectSize, 0u);
    EXPECT_EQ(info.objectUsage, 0xFFFFFFFFu);
    EXPECT_EQ(info.handleFlags, 0u);
    TEE_FreeTransientObject(h);
  }
  EXPECT_EQ(heap_allocated(), before) << "every object is released whole";
  // A null output pointer panics instead of returning an error.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [] { TEE_AllocateTransientObject(TEE_TYPE_AES, 128, nullptr); }));
  EXPECT_EQ(heap_allocated(), before) << "nor does a null output keep the object";
}

// Drives the heap to a state where the allocation fails partway, then checks that the pieces
// already taken were given back.
TEST_F(GpObject, AFailedAllocationLeavesNothingBehind) {
  // One free 4 KiB block: the container, the slot array and the first slot
  // buffers of an 8-slot RSA pair of 4128 bits fit, the last buffers do not.
  TEE_ObjectHandle h = nullptr;
  std::vector<void *> held;
  uint32_t before = heap_allocated();
  // Reserved before the filling starts, so that the loops below cannot use this block.
  void *room = TEE_Malloc(4096, 0);
  ASSERT_NE(room, nullptr);
  // Each inner loop ends at the first null. Going down from 4096 to 16 bytes takes the large
  // spaces in few calls and then closes the gaps, which leaves no other room for the object under
  // test.
  for (uint32_t n : {4096u, 256u, 16u})
    while (void *p = TEE_Malloc(n, 0)) held.push_back(p);
  // Opens the one block that the next allocations can work with.
  TEE_Free(room);
  // Measured after the block is freed, so the comparison below sees just what the failed
  // allocation did.
  uint32_t mid = heap_allocated();
  // A 4128-bit value is 516 bytes, and eight of those make 4128 bytes, more than the 4096 of the
  // open block even before the container is counted.
  EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, 4128, &h), TEE_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(logged("Malloc Failed"));
  EXPECT_EQ(heap_allocated(), mid);
  // A smaller pair from the same block shows that the returned pieces can be used again, which the
  // heap count alone would not prove.
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, 1024, &h), TEE_SUCCESS) << "the room is still there";
  TEE_FreeTransientObject(h);
  for (void *p : held) TEE_Free(p);
  EXPECT_EQ(heap_allocated(), before);
}

TEST_F(GpObject, PopulatedSecretReadsBackAndAShortBufferLearnsItsSize) {
  TEE_ObjectHandle h = nullptr;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 256, &h), TEE_SUCCESS);
  uint8_t key[32];
  // The bytes run from 1 to 32, so a shifted or partial copy differs from the key, and none of
  // them equals the 0xEE fill used below.
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i + 1);
  TEE_Attribute at = ref_attr(TEE_ATTR_SECRET_VALUE, key, sizeof key);
  ASSERT_EQ(TEE_PopulateTransientObject(h, &at, 1), TEE_SUCCESS);
  TEE_ObjectInfo info{};
  ASSERT_EQ(TEE_GetObjectInfo1(h, &info), TEE_SUCCESS);
  EXPECT_EQ(info.objectSize, 256u);
  // The flags were 0 after allocation. Populating sets this one, and the object's size becomes 32
  // * 8 = 256 bits.
  EXPECT_EQ(info.handleFlags, TEE_HANDLE_FLAG_INITIALIZED);

  // One byte longer than the key: out[32] must still hold 0xEE after the successful read, which
  // shows that the copy stops at 32 bytes.
  uint8_t out[33];
  std::memset(out, 0xEE, sizeof out);
  // Half of what the key needs. The call must fail, replace 16 with 32 and leave the buffer alone.
  uint32_t size = 16;
  EXPECT_EQ(TEE_GetObjectBufferAttribute(h, TEE_ATTR_SECRET_VALUE, out, &size), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(size, 32u) << "the size needed";
  for (uint8_t b : out) EXPECT_EQ(b, 0xEE) << "nothing written into a short buffer";
  // The way to ask for a length: a null buffer with size 0 gives the short-buffer result and the
  // size to allocate.
  size = 0;
  EXPECT_EQ(TEE_GetObjectBufferAttribute(h, TEE_ATTR_SECRET_VALUE, nullptr, &size), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(size, 32u);
  // With no size pointer the call cannot know the room in out, so it reports a short buffer even
  // though 33 bytes are there. It does not panic.
  EXPECT_EQ(TEE_GetObjectBufferAttribute(h, TEE_ATTR_SECRET_VALUE, out, nullptr), TEE_ERROR_SHORT_BUFFER);
  size = 32;
  ASSERT_EQ(TEE_GetObjectBufferAttribute(h, TEE_ATTR_SECRET_VALUE, out, &size), TEE_SUCCESS);
  EXPECT_EQ(std::memcmp(out, key, 32), 0);
  EXPECT_EQ(out[32], 0xEE);
  // An attribute that the type does not have is an ordinary error here, whereas populating with
  // one panics.
  EXPECT_EQ(TEE_GetObjectBufferAttribute(h, TEE_ATTR_RSA_MODULUS, out, &size), TEE_ERROR_ITEM_NOT_FOUND);
  TEE_FreeTransientObject(h);
}

TEST_F(GpObject, PopulateKeepsToTheAttributesOfTheType) {
  // The attributes stay on the stack: a panic jumps past every destructor.
  uint8_t bytes[64] = {1, 2, 3};
  // Allocates, populates and frees one object. Cases that should panic pass a null out, because
  // control does not come back from the populate call and there is no result to store.
  auto with = [&](uint32_t type, uint32_t size, std::initializer_list<TEE_Attribute> attrs, TEE_Result *out) {
    TEE_ObjectHandle h = nullptr;
    EXPECT_EQ(TEE_AllocateTransientObject(type, size, &h), TEE_SUCCESS);
    TEE_Result r = TEE_PopulateTransientObject(h, attrs.begin(), static_cast<uint32_t>(attrs.size()));
    if (out) *out = r;
    TEE_ObjectInfo info{};
    TEE_GetObjectInfo1(h, &info);
    if (r != TEE_SUCCESS) {
      EXPECT_EQ(info.handleFlags, 0u) << "a refused list leaves the object empty";
    }
    TEE_FreeTransientObject(h);
  };
  TEE_Result r = TEE_SUCCESS;
  // The 64-byte modulus fills a 512-bit object exactly, so the refusals that follow come from
  // identifiers and counts and not from length.
  TEE_Attribute mod = ref_attr(TEE_ATTR_RSA_MODULUS, bytes, 64), exp = ref_attr(TEE_ATTR_RSA_PUBLIC_EXPONENT, bytes, 3);
  TEE_Attribute secret = ref_attr(TEE_ATTR_SECRET_VALUE, bytes, 16);
  TEE_Attribute ecc_x = ref_attr(TEE_ATTR_ECC_PUBLIC_VALUE_X, bytes, 32);

  // Identifiers of another type panic; wrong counts panic with the type's message.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { with(TEE_TYPE_AES, 128, {mod}, nullptr); }));
  EXPECT_TRUE(logged("Incorrect attrCount or ID"));
  // Two attributes is the right count for this type. The foreign identifier alone causes the
  // panic.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { with(TEE_TYPE_RSA_PUBLIC_KEY, 512, {mod, ecc_x}, nullptr); }));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { with(TEE_TYPE_RSA_PUBLIC_KEY, 512, {mod}, nullptr); }));
  EXPECT_TRUE(logged("RSA pub key: need 2 attrs"));
  // A secret type takes exactly one attribute: two panic even though both identifiers are valid,
  // and so does the empty list below.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { with(TEE_TYPE_AES, 128, {secret, secret}, nullptr); }));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { with(TEE_TYPE_AES, 128, {}, nullptr); }));

  // The right count without the required set is refused and returns.
  with(TEE_TYPE_RSA_PUBLIC_KEY, 512, {mod, mod}, &r);
  // Count and identifiers both pass, but the modulus appears twice and the exponent is missing.
  // That case comes back as a result, so a caller can handle it, unlike the panics above.
  EXPECT_EQ(r, TEE_ERROR_BAD_PARAMETERS);
  uint8_t p[32] = {7}, g[32] = {2}, pub[32] = {9}, priv[32] = {5}, q[20] = {3};
  // All of these are buffers except the bit count, which is a value attribute. Its 160 matches the
  // 20 bytes of q.
  TEE_Attribute dh_p = ref_attr(TEE_ATTR_DH_PRIME, p, 32), dh_g = ref_attr(TEE_ATTR_DH_BASE, g, 32),
                dh_pub = ref_attr(TEE_ATTR_DH_PUBLIC_VALUE, pub, 32), dh_priv = ref_attr(TEE_ATTR_DH_PRIVATE_VALUE, priv, 32),
                dh_q = ref_attr(TEE_ATTR_DH_SUBPRIME, q, 20), dh_x = value_attr(TEE_ATTR_DH_X_BITS, 160, 0);
  with(TEE_TYPE_DH_KEYPAIR, 256, {dh_p, dh_g, dh_pub, dh_priv, dh_q}, &r);
  EXPECT_EQ(r, TEE_SUCCESS);
  // The bit count stands in for the private value, so the total is still five. This shows that the
  // required set is checked apart from the count.
  with(TEE_TYPE_DH_KEYPAIR, 256, {dh_p, dh_g, dh_pub, dh_q, dh_x}, &r);
  EXPECT_EQ(r, TEE_ERROR_BAD_PARAMETERS) << "five without the private value";
  with(TEE_TYPE_DH_KEYPAIR, 256, {dh_p, dh_g, dh_pub, dh_priv, dh_q, dh_x}, &r);
  EXPECT_EQ(r, TEE_SUCCESS);
  // Three is below the smallest accepted count, so this panics before the missing private value
  // could be returned as an error.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { with(TEE_TYPE_DH_KEYPAIR, 256, {dh_p, dh_g, dh_pub}, nullptr); }));
  EXPECT_TRUE(logged("DH pub key, needs 4/5/6 attrs"));

  // Attributes larger than the object.
  uint8_t big[33] = {};
  // 33 bytes against 256 / 8 = 32, one byte over. The curve is a value attribute and has no length
  // to check.
  TEE_Attribute curve = value_attr(TEE_ATTR_ECC_CURVE, 3, 0), x33 = ref_attr(TEE_ATTR_ECC_PUBLIC_VALUE_X, big, 33),
                y = ref_attr(TEE_ATTR_ECC_PUBLIC_VALUE_Y, bytes, 32);
  fk.log.clear();
  EXPECT_TRUE(
      panics(TEE_ERROR_BAD_PARAMETERS, [&] { with(TEE_TYPE_ECDSA_PUBLIC_KEY, 256, {curve, x33, y}, nullptr); }));
  EXPECT_TRUE(logged("Attribute missing or too big"));
  // The same list with a 32-byte X is accepted, which pins the panic above on the extra byte.
  with(TEE_TYPE_ECDSA_PUBLIC_KEY, 256, {curve, ecc_x, y}, &r);
  EXPECT_EQ(r, TEE_SUCCESS);
  // The secret types follow the same limit: 17 bytes do not fit 128 / 8 = 16. The modulus below is
  // also one byte over, 65 against 512 / 8 = 64.
  TEE_Attribute seventeen = ref_attr(TEE_ATTR_SECRET_VALUE, bytes, 17);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { with(TEE_TYPE_AES, 128, {seventeen}, nullptr); }));
  TEE_Attribute mod65 = ref_attr(TEE_ATTR_RSA_MODULUS, bytes, 65);
  fk.log.clear();
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { with(TEE_TYPE_RSA_PUBLIC_KEY, 512, {mod65, exp}, nullptr); }));
  EXPECT_TRUE(logged("Attribute too big"));
}

// Follows one object through populate, refusal, reset and populate again.
TEST_F(GpObject, PopulatingTwiceIsRefusedUntilAReset) {
  TEE_ObjectHandle h = nullptr;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_HMAC_SHA256, 256, &h), TEE_SUCCESS);
  uint8_t key[32];
  std::memset(key, 0xA5, sizeof key);
  TEE_Attribute at = ref_attr(TEE_ATTR_SECRET_VALUE, key, sizeof key);
  ASSERT_EQ(TEE_PopulateTransientObject(h, &at, 1), TEE_SUCCESS);
  // Narrowed on purpose. Without this the mask would be full before the reset, and the check that
  // it is full afterwards would prove nothing.
  ASSERT_EQ(TEE_RestrictObjectUsage1(h, TEE_USAGE_MAC | TEE_USAGE_EXTRACTABLE), TEE_SUCCESS);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_PopulateTransientObject(h, &at, 1); }));
  EXPECT_TRUE(logged("Object already initialized"));

  TEE_ResetTransientObject(h);
  TEE_ObjectInfo info{};
  ASSERT_EQ(TEE_GetObjectInfo1(h, &info), TEE_SUCCESS);
  EXPECT_EQ(info.objectSize, 0u);
  EXPECT_EQ(info.handleFlags, 0u);
  EXPECT_EQ(info.objectUsage, 0xFFFFFFFFu) << "a reset gives every usage back";
  // Looks at the slot directly, since the getter panics on an empty object and cannot show the
  // wipe. The slot must still be found after a reset, because the next populate fills it again.
  const TEE_Attribute *slot = gp_find_slot(gp_container(h), TEE_ATTR_SECRET_VALUE);
  ASSERT_NE(slot, nullptr);
  const auto *held = static_cast<const uint8_t *>(slot->content.ref.buffer);
  for (uint32_t i = 0; i < 32; i++) EXPECT_EQ(held[i], 0) << "the secret is wiped at reset";
  uint32_t size = 32;
  uint8_t out[32];
  // Being empty counts as misuse and panics. It is not reported as a missing attribute.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS,
                     [&] { TEE_GetObjectBufferAttribute(h, TEE_ATTR_SECRET_VALUE, out, &size); }))
      << "an empty object has nothing to read";

  key[0] = 0x11;
  // 24 bytes in an object made for 32. The length read back must be that of the new secret, not
  // the capacity and not the length of the old key.
  at = ref_attr(TEE_ATTR_SECRET_VALUE, key, 24);
  ASSERT_EQ(TEE_PopulateTransientObject(h, &at, 1), TEE_SUCCESS);
  ASSERT_EQ(TEE_GetObjectBufferAttribute(h, TEE_ATTR_SECRET_VALUE, out, &size), TEE_SUCCESS);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(out[0], 0x11);
  TEE_CloseObject(h);
}

// Reading a secret part needs TEE_USAGE_EXTRACTABLE, while public parts stay readable without it.
TEST_F(GpObject, ProtectedAttributesNeedTheExtractableUsage) {
  TEE_ObjectHandle aes = nullptr, rsa = nullptr, ecc = nullptr;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 128, &aes), TEE_SUCCESS);
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, 512, &rsa), TEE_SUCCESS);
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_ECDH_KEYPAIR, 256, &ecc), TEE_SUCCESS);
  uint8_t bytes[64] = {0x80, 1, 2, 3};
  TEE_Attribute secret = ref_attr(TEE_ATTR_SECRET_VALUE, bytes, 16);
  ASSERT_EQ(TEE_PopulateTransientObject(aes, &secret, 1), TEE_SUCCESS);
  // A pair is accepted with these three attributes alone. The copy test below fills all eight.
  TEE_Attribute rsa3[] = {ref_attr(TEE_ATTR_RSA_MODULUS, bytes, 64), ref_attr(TEE_ATTR_RSA_PUBLIC_EXPONENT, bytes, 3),
                          ref_attr(TEE_ATTR_RSA_PRIVATE_EXPONENT, bytes, 64)};
  ASSERT_EQ(TEE_PopulateTransientObject(rsa, rsa3, 3), TEE_SUCCESS);
  TEE_Attribute ecc4[] = {value_attr(TEE_ATTR_ECC_CURVE, 3, 0), ref_attr(TEE_ATTR_ECC_PRIVATE_VALUE, bytes, 32),
                          ref_attr(TEE_ATTR_ECC_PUBLIC_VALUE_X, bytes, 32), ref_attr(TEE_ATTR_ECC_PUBLIC_VALUE_Y, bytes, 32)};
  ASSERT_EQ(TEE_PopulateTransientObject(ecc, ecc4, 4), TEE_SUCCESS);

  // ENCRYPT is the one bit left, so the extractable right is gone from all three objects, and it
  // cannot be added back.
  for (TEE_ObjectHandle h : {aes, rsa, ecc}) ASSERT_EQ(TEE_RestrictObjectUsage1(h, TEE_USAGE_ENCRYPT), TEE_SUCCESS);
  uint8_t out[64];
  uint32_t size = sizeof out;
  EXPECT_TRUE(panics(TEE_ERROR_ACCESS_DENIED,
                     [&] { TEE_GetObjectBufferAttribute(aes, TEE_ATTR_SECRET_VALUE, out, &size); }));
  EXPECT_TRUE(logged("Attribute protected and not extractable"));
  EXPECT_TRUE(panics(TEE_ERROR_ACCESS_DENIED,
                     [&] { TEE_GetObjectBufferAttribute(rsa, TEE_ATTR_RSA_PRIVATE_EXPONENT, out, &size); }));
  // The same object that just refused its private exponent gives out its modulus, so protection
  // belongs to the attribute and not to the whole object.
  ASSERT_EQ(TEE_GetObjectBufferAttribute(rsa, TEE_ATTR_RSA_MODULUS, out, &size), TEE_SUCCESS);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(out[0], 0x80);
  // vb starts at 9 so that the 0 expected below proves the call wrote it.
  uint32_t va = 0, vb = 9;
  ASSERT_EQ(TEE_GetObjectValueAttribute(ecc, TEE_ATTR_ECC_CURVE, &va, &vb), TEE_SUCCESS);
  EXPECT_EQ(va, 3u);
  EXPECT_EQ(vb, 0u);
  // Either half can be skipped by passing null, as is done here for the first.
  ASSERT_EQ(TEE_GetObjectValueAttribute(ecc, TEE_ATTR_ECC_CURVE, nullptr, &vb), TEE_SUCCESS);

  // The wrong getter for the kind of attribute panics.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS,
                     [&] { TEE_GetObjectBufferAttribute(ecc, TEE_ATTR_ECC_CURVE, out, &size); }));
  EXPECT_TRUE(logged("Value Attribute requested"));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS,
                     [&] { TEE_GetObjectValueAttribute(ecc, TEE_ATTR_ECC_PUBLIC_VALUE_X, &va, &vb); }));
  EXPECT_TRUE(logged("Ref Attribute requested"));
  // The identifier is of the value kind, so it suits this getter. The RSA pair simply has no such
  // attribute, which gives an error and not a panic.
  EXPECT_EQ(TEE_GetObjectValueAttribute(rsa, TEE_ATTR_DH_X_BITS, &va, &vb), TEE_ERROR_ITEM_NOT_FOUND);

  // Usage only shrinks.
  ASSERT_EQ(TEE_RestrictObjectUsage1(aes, 0xFFFFFFFFu), TEE_SUCCESS);
  // The call above asked for all bits and succeeded, yet the mask is the old one ANDed with the
  // new: ENCRYPT & 0xFFFFFFFF is still ENCRYPT.
  TEE_ObjectInfo info{};
  ASSERT_EQ(TEE_GetObjectInfo(aes, &info), TEE_SUCCESS);
  EXPECT_EQ(info.objectUsage, TEE_USAGE_ENCRYPT);
  for (TEE_ObjectHandle h : {aes, rsa, ecc}) TEE_FreeTransientObject(h);
}

// The destination comes first and must be empty, and the source must be populated.
TEST_F(GpObject, CopyTakesTheSameTypeOrThePublicHalfOfAPair) {
  uint8_t bytes[64];
  for (int i = 0; i < 64; i++) bytes[i] = static_cast<uint8_t>(0xC0 + i);
  TEE_ObjectHandle pair = nullptr, pub = nullptr, pair2 = nullptr, aes = nullptr;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, 512, &pair), TEE_SUCCESS);
  // Larger than the source on purpose, so the size reported after the copy shows where it came
  // from.
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_RSA_PUBLIC_KEY, 1024, &pub), TEE_SUCCESS);
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, 512, &pair2), TEE_SUCCESS);
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 128, &aes), TEE_SUCCESS);
  const uint32_t ids[] = {TEE_ATTR_RSA_MODULUS, TEE_ATTR_RSA_PUBLIC_EXPONENT, TEE_ATTR_RSA_PRIVATE_EXPONENT,
                          TEE_ATTR_RSA_PRIME1,  TEE_ATTR_RSA_PRIME2,          TEE_ATTR_RSA_EXPONENT1,
                          TEE_ATTR_RSA_EXPONENT2, TEE_ATTR_RSA_COEFFICIENT};
  TEE_Attribute all[8];
  // Attribute i starts at bytes + i, so the modulus begins with 0xC0 and the coefficient with
  // 0xC7. A value that landed in the wrong slot would not compare equal.
  for (int i = 0; i < 8; i++) all[i] = ref_attr(ids[i], bytes + i, i == 1 ? 3 : 32);
  ASSERT_EQ(TEE_PopulateTransientObject(pair, all, 8), TEE_SUCCESS);
  ASSERT_EQ(TEE_RestrictObjectUsage1(pair, TEE_USAGE_VERIFY | TEE_USAGE_EXTRACTABLE), TEE_SUCCESS);
  // ENCRYPT is allowed here but not in the source. The copy must intersect the two masks, which
  // leaves VERIFY and EXTRACTABLE.
  ASSERT_EQ(TEE_RestrictObjectUsage1(pub, TEE_USAGE_VERIFY | TEE_USAGE_ENCRYPT | TEE_USAGE_EXTRACTABLE), TEE_SUCCESS);

  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_CopyObjectAttributes1(aes, pair); }));
  EXPECT_TRUE(logged("Objects not compatible"));
  // The types are not reached as the reason here: the logged message is about state, since pub has
  // not been filled yet.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_CopyObjectAttributes1(pair, pub); }))
      << "an empty source";
  EXPECT_TRUE(logged("Invalid object initialization state"));

  ASSERT_EQ(TEE_CopyObjectAttributes1(pub, pair), TEE_SUCCESS);
  TEE_ObjectInfo info{};
  ASSERT_EQ(TEE_GetObjectInfo1(pub, &info), TEE_SUCCESS);
  // Neither the 1024 that pub was made for nor the 256 bits of the 32-byte modulus.
  EXPECT_EQ(info.objectSize, 512u) << "the source's size";
  EXPECT_EQ(info.objectUsage, TEE_USAGE_VERIFY | TEE_USAGE_EXTRACTABLE);
  EXPECT_EQ(info.handleFlags, TEE_HANDLE_FLAG_INITIALIZED);
  uint8_t out[128];
  uint32_t size = sizeof out;
  ASSERT_EQ(TEE_GetObjectBufferAttribute(pub, TEE_ATTR_RSA_MODULUS, out, &size), TEE_SUCCESS);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(std::memcmp(out, bytes, 32), 0);
  size = sizeof out;
  ASSERT_EQ(TEE_GetObjectBufferAttribute(pub, TEE_ATTR_RSA_PUBLIC_EXPONENT, out, &size), TEE_SUCCESS);
  EXPECT_EQ(size, 3u);
  // The public type has no place for the primes, so the copy leaves them behind.
  EXPECT_EQ(TEE_GetObjectBufferAttribute(pub, TEE_ATTR_RSA_PRIME1, out, &size), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_CopyObjectAttributes1(pub, pair); }))
      << "an initialised destination";

  TEE_CopyObjectAttributes(pair2, pair);
  size = sizeof out;
  // The source kept EXTRACTABLE and pair2 was never restricted, so the intersection still allows
  // this private part to be read.
  ASSERT_EQ(TEE_GetObjectBufferAttribute(pair2, TEE_ATTR_RSA_COEFFICIENT, out, &size), TEE_SUCCESS);
  EXPECT_EQ(std::memcmp(out, bytes + 7, 32), 0) << "a pair into a pair keeps the private parts";
  for (TEE_ObjectHandle h : {pair, pub, pair2, aes}) TEE_FreeTransientObject(h);
}

TEST_F(GpObject, HandlesAreCheckedAndNullsHandled) {
  // Real heap memory, so that the tag is what gives it away. KOBX differs in its last letter from
  // the KOBJ tag used in the operation tests.
  auto *untagged = static_cast<uint8_t *>(TEE_Malloc(64, 0));
  ASSERT_NE(untagged, nullptr);
  std::memcpy(untagged, "KOBX", 4);
  auto bad = reinterpret_cast<TEE_ObjectHandle>(untagged);
  TEE_ObjectInfo info{};
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_FreeTransientObject(bad); }));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_ResetTransientObject(bad); }));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_GetObjectInfo1(bad, &info); }));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_CloseObject(bad); }));
  // Null is treated in three ways: populate panics, the info and restrict calls below return an
  // error, and free, reset and close do nothing.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_PopulateTransientObject(nullptr, nullptr, 0); }));
  TEE_Free(untagged);
  EXPECT_EQ(TEE_GetObjectInfo1(nullptr, &info), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(TEE_RestrictObjectUsage1(nullptr, 0), TEE_ERROR_BAD_PARAMETERS);
  TEE_FreeTransientObject(nullptr);
  TEE_ResetTransientObject(nullptr);
  TEE_CloseObject(nullptr);

  TEE_ObjectHandle h = nullptr;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 128, &h), TEE_SUCCESS);
  EXPECT_EQ(TEE_GetObjectInfo1(h, nullptr), TEE_ERROR_BAD_PARAMETERS);
  TEE_FreeTransientObject(h);
  EXPECT_EQ(GPMemoryMgmt_verifyHandle(h), TEE_ERROR_BAD_PARAMETERS) << "a freed handle no longer passes";
}

// The identifier itself says whether an attribute holds a buffer or a pair of numbers, and each
// initialiser panics on the other kind.
TEST_F(GpObject, AttributeInitialisersCheckTheValueBit) {
  TEE_Attribute at{};
  uint8_t b[4];
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_InitRefAttribute(&at, TEE_ATTR_ECC_CURVE, b, 4); }));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_InitValueAttribute(&at, TEE_ATTR_SECRET_VALUE, 1, 2); }));
  // A null attribute is logged and ignored, without a panic.
  TEE_InitRefAttribute(nullptr, TEE_ATTR_SECRET_VALUE, b, 4);
  EXPECT_TRUE(logged("attr==NULL"));
  TEE_InitRefAttribute(&at, TEE_ATTR_SECRET_VALUE, b, 4);
  EXPECT_EQ(at.attributeID, TEE_ATTR_SECRET_VALUE);
  // The attribute keeps the caller's pointer and makes no copy, so the buffer must stay valid for
  // as long as the attribute is used.
  EXPECT_EQ(at.content.ref.buffer, b);
  EXPECT_EQ(at.content.ref.length, 4u);
  TEE_InitValueAttribute(&at, TEE_ATTR_DH_X_BITS, 160, 7);
  EXPECT_EQ(at.content.value.a, 160u);
  EXPECT_EQ(at.content.value.b, 7u);
}

// The text has 32 digits and 4 dashes, 36 characters, and the terminator makes 37.
TEST_F(GpObject, UuidTextNeedsThirtySevenBytesAndKeepsEveryDigit) {
  // Small values make each field depend on zero padding: 1 must become 00000001 and 0x0A must
  // become 0A.
  TEE_UUID u{1, 2, 3, {0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A}};
  char text[40];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(GPUtils_uuidToString(&u, text, 36), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(text[0], 'x');
  // A missing UUID shares the short-buffer code, although 40 bytes are enough.
  EXPECT_EQ(GPUtils_uuidToString(nullptr, text, 40), TEE_ERROR_SHORT_BUFFER);
  ASSERT_EQ(GPUtils_uuidToString(&u, text, 37), TEE_SUCCESS);
  EXPECT_STREQ(text, "00000001-0002-0003-0A0A-0A0A0A0A0A0A");
}

}  // namespace
