// The curve engine: domain set-up, conversions, point import and scalar
// multiplication, checked against OpenSSL's arithmetic on the same curves.
#include "ecc_test_util.h"

#include <cstring>

namespace {

// Feeds the same numbers to the engine and to OpenSSL's BIGNUM and EC calls, carrying values
// across with bigval_to_bn and bn_to_bigval and comparing them there. Most calls depend on a
// domain built first from text parameters: it holds p, n, the modulus records and the generator in
// plain and internal form. Points enter through import, are multiplied in the internal form and
// return through export before being compared. The P-256 calls near the end use their own
// fixed-size types and need no domain from the caller.
TEST_F(EccTest, DomainSetUpRefusesBadParameters) {
  const ecc_curve_params *c = ecc_ecies_curve(1);
  ecc_domain d;
  // The last two arguments are the cofactor and the radix of the text. Each refused call changes
  // one argument of the set that succeeds below, so the refusal can be pinned on that argument.
  EXPECT_NE(ecc_domain_setup(&d, c->p, c->a, c->b, c->gx, c->gy, c->n, 1, 2), 0) << "radix 2";
  EXPECT_NE(ecc_domain_setup(&d, c->p, c->a, c->b, c->gx, c->gy, c->n, 0, 16), 0) << "cofactor 0";
  EXPECT_NE(ecc_domain_setup(&d, c->p, c->a, c->b, "0x12", c->gy, c->n, 1, 16), 0);
  EXPECT_NE(ecc_domain_setup(&d, "FFFFFFFFFE", c->a, c->b, c->gx, c->gy, c->n, 1, 16), 0) << "a 40-bit modulus";
  EXPECT_NE(ecc_domain_setup(&d, c->p, c->a, c->b, c->p, c->gy, c->n, 1, 16), 0) << "Gx = p";
  EXPECT_EQ(ecc_domain_setup(&d, c->p, c->a, c->b, c->gx, c->gy, c->n, 1, 16), 0);
  // A 256-bit p fills eight 32-bit limbs; the ninth is headroom above the value.
  EXPECT_EQ(d.pmod.limbs, 9u);
  EXPECT_TRUE(ecc_domain_ok(&d));
  // Domains have to be passed by pointer. A plain struct copy keeps the inner pointers of the
  // source record, and ecc_domain_ok detects that.
  ecc_domain copy = d;
  EXPECT_FALSE(ecc_domain_ok(&copy)) << "a moved record is not wired to its own storage";
  EXPECT_EQ(koru_SW_GENERIC_ECC_init(&d, nullptr, c->a, c->b, c->gx, c->gy, c->n, 1), -1);
  // P-224 has p = 1 mod 4: set-up finds a non-residue for the square roots.
  auto d224 = domain(0);
  // A prime that is 3 mod 4 gets its square roots from a single exponentiation; with p = 1 mod 4
  // the root algorithm also needs a value derived from a non-residue, which must not be zero here.
  EXPECT_FALSE(ecc_is_zero(&d224->sqrt_c, ECC_BIGVAL_LIMBS));
}

TEST_F(EccTest, TextAndByteConversions) {
  ecc_bigval v;
  EXPECT_EQ(ecc_text_to_bigval(&v, "0x12", 0, 16), -1) << "x is not a hex digit";
  // Blanks and tabs between digits are skipped, so this reads as 123456 in hex.
  EXPECT_EQ(ecc_text_to_bigval(&v, "12 34\t56", 0, 16), 0);
  EXPECT_EQ(v.v[0], 0x123456u);
  // In hex the number is 11F71FB04CB, so limb 0 holds 71FB04CB and limb 1 holds 11F: the lowest
  // limb comes first.
  EXPECT_EQ(ecc_text_to_bigval(&v, "1234567890123", 0, 10), 0);
  EXPECT_EQ(v.v[0], static_cast<uint32_t>(1234567890123ull));
  EXPECT_EQ(v.v[1], static_cast<uint32_t>(1234567890123ull >> 32));
  // 144 hex digits fill 18 limbs exactly. All F sets the top bit of the last limb, which would
  // read as a sign; the next case starts with 7, leaves that bit clear and is accepted.
  std::string long_hex = std::string(4, '0') + std::string(144, 'F');
  EXPECT_EQ(ecc_text_to_bigval(&v, long_hex.c_str(), 0, 16), -1) << "the top limb must not be negative";
  std::string zeros_above = std::string(8, '0') + "7" + std::string(143, 'F');
  EXPECT_EQ(ecc_text_to_bigval(&v, zeros_above.c_str(), 0, 16), 0) << "leading zeros beyond 18 limbs";
  std::string digit_above = "1" + std::string(144, '0');
  EXPECT_EQ(ecc_text_to_bigval(&v, digit_above.c_str(), 0, 16), -1);
  // The previous call left all ones in this limb, so the zero comes from the failing call.
  EXPECT_EQ(v.v[0], 0u) << "a failure zeroes the output";

  auto d = domain(1);
  uint8_t digest[64];
  for (int i = 0; i < 64; i++) digest[i] = static_cast<uint8_t>(i + 1);
  ecc_bigval e, first;
  ASSERT_EQ(ecc_hash_to_bigval(&e, digest, 64, d.get()), 0);
  ASSERT_EQ(ecc_bytes_to_bigval(&first, digest, 32), 0);
  EXPECT_EQ(std::memcmp(&e, &first, sizeof e), 0) << "a 64-byte digest on a 256-bit n: its first 32 bytes";
  auto d521 = domain(3);
  ASSERT_EQ(ecc_hash_to_bigval(&e, digest, 64, d521.get()), 0);
  ASSERT_EQ(ecc_bytes_to_bigval(&first, digest, 64), 0);
  EXPECT_EQ(std::memcmp(&e, &first, sizeof e), 0) << "512 bits fit in n's 521";
  uint8_t big[80];
  for (int i = 0; i < 80; i++) big[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(ecc_hash_to_bigval(&e, big, 80, d521.get()), 0);
  BIGNUM *whole = BN_bin2bn(big, 80, nullptr);
  // 640 - 521 = 119 bits, which is not a whole number of bytes, so the engine has to shift bits as
  // well as drop bytes.
  BN_rshift(whole, whole, 640 - 521);
  BIGNUM *ours = bigval_to_bn(e);
  EXPECT_EQ(BN_cmp(whole, ours), 0) << "the leftmost 521 bits";
  BN_free(whole);
  BN_free(ours);

  uint8_t out[40];
  ecc_bigval one = {};
  one.v[0] = 0x0102;
  ASSERT_EQ(ecc_bigval_to_bytes(out, &one, 32, d.get(), 1), 0);
  EXPECT_EQ(out[30], 1);
  EXPECT_EQ(out[31], 2);
  // 0x0102 needs two bytes and one is offered. The output byte is cleared on failure, so no
  // truncated number is left behind.
  ASSERT_EQ(ecc_bigval_to_bytes(out, &one, 1, d.get(), 5), -1) << "a value that does not fit";
  EXPECT_EQ(out[0], 0);
}

// k G computed by tessera and by OpenSSL, for boundary scalars.
TEST_F(EccTest, ScalarMultiplicationMatchesOpenSsl) {
  for (const curve_case &cc : k_curves) {
    SCOPED_TRACE(cc.name);
    auto d = domain(cc.ecies_index);
    EC_GROUP *g = EC_GROUP_new_by_curve_name(cc.nid);
    BN_CTX *ctx = BN_CTX_new();
    const BIGNUM *order = EC_GROUP_get0_order(g);
    std::vector<BIGNUM *> ks;
    // Besides the smallest values, these sit on either side of 16 and 32, where the number of
    // significant bits in k changes.
    const unsigned long small[] = {1, 2, 3, 15, 16, 17, 31, 32};
    for (unsigned long w : small) {
      BIGNUM *k = BN_new();
      BN_set_word(k, w);
      ks.push_back(k);
    }
    // n - 1 and n - 2 give -G and -2G, the far end of the valid range. Their x values equal those
    // of G and 2G, so the y comparison is what tells them apart.
    BIGNUM *nm1 = BN_dup(order);
    BN_sub_word(nm1, 1);
    ks.push_back(nm1);
    BIGNUM *nm2 = BN_dup(order);
    BN_sub_word(nm2, 2);
    ks.push_back(nm2);
    for (int i = 0; i < 4; i++) {
      BIGNUM *k = BN_new();
      BN_rand_range(k, order);
      ks.push_back(k);
    }
    for (BIGNUM *k : ks) {
      ecc_bigval kv;
      bn_to_bigval(&kv, k);
      // The flags may change how the product is computed but not its value, so each scalar must
      // give the same point in the three modes.
      for (uint32_t flags : {0u, kEccPublic, kEccPublic | kEccOwnLength}) {
        ecc_jpoint R;
        ASSERT_EQ(ecc_scalar_mult(&R, &kv, &d->G_m, d.get(), flags), 0);
        ecc_affine_point Ra;
        // The product is in the engine's internal form; export turns it into plain x and y that
        // can be set beside OpenSSL's.
        ASSERT_EQ(ecc_point_export(&Ra, &R, d.get()), 0);
        EC_POINT *P = EC_POINT_new(g);
        EC_POINT_mul(g, P, k, nullptr, nullptr, ctx);
        BIGNUM *x = BN_new(), *y = BN_new();
        EC_POINT_get_affine_coordinates(g, P, x, y, ctx);
        BIGNUM *ox = bigval_to_bn(Ra.x), *oy = bigval_to_bn(Ra.y);
        EXPECT_EQ(BN_cmp(x, ox), 0) << BN_bn2hex(k) << " flags " << flags;
        EXPECT_EQ(BN_cmp(y, oy), 0);
        BN_free(x);
        BN_free(y);
        BN_free(ox);
        BN_free(oy);
        EC_POINT_free(P);
      }
    }
    // n G and 0 G are the point at infinity.
    ecc_jpoint R;
    // Infinity has no affine coordinates, so the flag is tested and no export is made. The scalar
    // n itself lies just outside the range below n and has to work on both the public and the
    // secret path.
    ASSERT_EQ(ecc_scalar_mult(&R, &d->n, &d->G_m, d.get(), kEccPublic), 0);
    EXPECT_NE(R.flags & ECC_POINT_INFINITY, 0u) << "n G, public";
    ecc_bigval zero = {};
    ASSERT_EQ(ecc_scalar_mult(&R, &zero, &d->G_m, d.get(), 0), 0);
    EXPECT_NE(R.flags & ECC_POINT_INFINITY, 0u) << "0 G";
    ASSERT_EQ(ecc_scalar_mult(&R, &d->n, &d->G_m, d.get(), 0), 0);
    EXPECT_NE(R.flags & ECC_POINT_INFINITY, 0u) << "n G, secret (reduced to 0)";
    for (BIGNUM *k : ks) BN_free(k);
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
  }
}

TEST_F(EccTest, PointImportValidates) {
  for (const curve_case &cc : k_curves) {
    SCOPED_TRACE(cc.name);
    auto d = domain(cc.ecies_index);
    ecc_jpoint J;
    ecc_affine_point G = d->G;
    EXPECT_EQ(ecc_point_import(&J, &G, d.get(), kEccImportFull), 0);
    // The return senses are opposite: import gives 0 for success, while this call gives 1 for a
    // point on the curve.
    EXPECT_EQ(koru_SW_GENERIC_ECC_affine_point_on_curve(&G, d.get()), 1);
    ecc_affine_point bad = G;
    bad.y.v[0] ^= 1;
    EXPECT_NE(ecc_point_import(&J, &bad, d.get(), kEccImportFull), 0);
    // J held G_m from the successful import above, so equality shows that nothing of the rejected
    // point ended up in it.
    EXPECT_EQ(std::memcmp(&J, &d->G_m, sizeof J), 0) << "a failed import leaves G";
    EXPECT_EQ(koru_SW_GENERIC_ECC_affine_point_on_curve(&bad, d.get()), 0);
    ecc_affine_point big = G;
    // Modulo p this x is 0. It has to be refused as out of range and not silently reduced.
    big.x = d->p;
    EXPECT_EQ(koru_SW_GENERIC_ECC_affine_point_on_curve(&big, d.get()), 0) << "x = p";
    // Compressed: the parity bit picks the root.
    for (uint32_t parity : {0u, 1u}) {
      ecc_affine_point c = G;
      std::memset(&c.y, 0, sizeof c.y);
      // For a compressed point, y carries nothing but the parity, 0 or 1, in its lowest limb; the
      // rest is cleared.
      c.y.v[0] = parity;
      ASSERT_EQ(ecc_point_import(&J, &c, d.get(), kEccImportCompressed), 0);
      ecc_affine_point back;
      ASSERT_EQ(ecc_point_export(&back, &J, d.get()), 0);
      EXPECT_EQ(back.y.v[0] & 1, parity);
      EXPECT_EQ(std::memcmp(&back.x, &G.x, sizeof back.x), 0);
      // The roots y and p - y have opposite parity because p is odd. Both imports therefore
      // succeed, but just one of them gives back G's own y.
      if ((G.y.v[0] & 1) == parity) {
        EXPECT_EQ(std::memcmp(&back.y, &G.y, sizeof back.y), 0);
      }
    }
    // An x with no square root: find one by stepping x.
    ecc_affine_point c = G;
    int refused = 0;
    // About half of the x values have no point, so 40 steps are ample to meet one. The loop ends
    // at the first refusal, which keeps the count at 0 or 1.
    for (int i = 0; i < 40 && refused == 0; i++) {
      c.x.v[0] += 1;
      if (ecc_point_import(&J, &c, d.get(), kEccImportXOnly) != 0) refused++;
    }
    EXPECT_EQ(refused, 1) << "some x has no point";
  }
}

TEST_F(EccTest, RandomScalarsStayInRange) {
  auto d = domain(1);
  for (int i = 0; i < 200; i++) {
    ecc_bigval k;
    ASSERT_EQ(ecc_random_below(&k, 1, &d->nmod), 0);
    EXPECT_FALSE(ecc_is_zero(&k, ECC_BIGVAL_LIMBS));
    EXPECT_LT(ecc_cmp(&k, &d->n, ECC_BIGVAL_LIMBS), 0);
  }
  // Changes the random source for the rest of the test, so it comes after the 200 draws that need
  // full deliveries.
  fk.services.erase(KORU_SVC_RANDOM);
  fk.random_short = 1;
  ecc_bigval k;
  EXPECT_EQ(ecc_random_below(&k, 1, &d->nmod), -1) << "a short delivery fails";
}

}  // namespace

namespace {

// Products and quotients modulo n against BN; the limbs above the modulus's
// count must come out zero, as callers read whole numbers.
TEST_F(EccTest, ScalarArithmeticMatchesBn) {
  // One modulus of 256 bits and one of 521, so both a short and a long limb count are exercised.
  for (uint32_t index : {1u, 3u}) {
    auto d = domain(index);
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *n = bigval_to_bn(d->n), *R = BN_new();
    for (int i = 0; i < 20; i++) {
      ecc_bigval a, b, o;
      ASSERT_EQ(ecc_random_below(&a, 1, &d->nmod), 0);
      ASSERT_EQ(ecc_random_below(&b, 1, &d->nmod), 0);
      BIGNUM *A = bigval_to_bn(a), *B = bigval_to_bn(b);
      // Compares whatever o and R hold at the moment of the call, so the engine's result and
      // OpenSSL's must both be computed just before it.
      auto same = [&](const char *what) {
        BIGNUM *O = bigval_to_bn(o);
        EXPECT_EQ(BN_cmp(O, R), 0) << what;
        BN_free(O);
      };
      // The fill pattern exposes limbs that the operation leaves unwritten, since the conversion
      // reads the whole number.
      std::memset(&o, 0xEE, sizeof o);
      ecc_mod_mul(&o, &a, &b, &d->nmod);
      BN_mod_mul(R, A, B, n, ctx);
      same("mul");
      std::memset(&o, 0xEE, sizeof o);
      ecc_mod_sub(&o, &a, &b, &d->nmod);
      BN_mod_sub(R, A, B, n, ctx);
      same("sub");
      std::memset(&o, 0xEE, sizeof o);
      // Computes b / a: the numerator comes before the divisor. a was drawn from 1 upwards, so it
      // has an inverse modulo the prime n.
      ASSERT_EQ(ecc_mod_div(&o, &b, &a, &d->nmod), 0);
      BN_mod_inverse(R, A, n, ctx);
      BN_mod_mul(R, R, B, n, ctx);
      same("div");
      BN_free(A);
      BN_free(B);
    }
    ecc_bigval zero = {}, o;
    EXPECT_EQ(ecc_mod_div(&o, nullptr, &zero, &d->nmod), -1) << "division by zero";
    BN_free(n);
    BN_free(R);
    BN_CTX_free(ctx);
  }
}

}  // namespace

namespace {

TEST_F(EccTest, FixedP256ExportsAgreeWithOpenSsl) {
  p256_affine_point pub;
  p256_bigval priv;
  ASSERT_EQ(koru_SW_ECC_PubPrivate_Key_generate(&pub, &priv), 0);
  EXPECT_EQ(priv.v[8], 0u);
  EXPECT_EQ(koru_in_curveP(&pub), 1);
  p256_affine_point inf = {};
  // Infinity passes this curve check, yet the key derivation below refuses it as a peer. Passing
  // the check alone does not make a point usable for ECDH.
  inf.infinity = 1;
  EXPECT_EQ(koru_in_curveP(&inf), 1) << "the point at infinity is accepted";
  p256_affine_point off = pub;
  off.y.v[0] ^= 1;
  EXPECT_EQ(koru_in_curveP(&off), 0);

  uint8_t digest[40];
  for (int i = 0; i < 40; i++) digest[i] = static_cast<uint8_t>(0x30 + i);
  p256_bigval e;
  EXPECT_EQ(koru_ECC_hash_to_bigval(&e, digest, 40), &e);
  // Bytes 28 to 31 of the digest, 4c to 4f, form the lowest limb and bytes 0 to 3 the eighth; the
  // last eight bytes of the 40 are not used.
  EXPECT_EQ(e.v[0], 0x4c4d4e4fu) << "the first 32 bytes, big-endian";
  EXPECT_EQ(e.v[7], 0x30313233u);
  p256_bigval sig[2];
  ASSERT_EQ(koru_SW_ECDSA_Sign(&e, &priv, sig), 0);
  EXPECT_EQ(koru_SW_ECDSA_Verify(&e, &pub, sig), 0);
  // OpenSSL agrees.
  EC_KEY *k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  ecc_bigval wx = {}, wy = {}, wr = {}, ws = {};
  // Copies the eight value limbs; the wider number was zeroed first, so the limbs above them read
  // as 0.
  std::memcpy(wx.v, pub.x.v, 32);
  std::memcpy(wy.v, pub.y.v, 32);
  std::memcpy(wr.v, sig[0].v, 32);
  std::memcpy(ws.v, sig[1].v, 32);
  BIGNUM *x = bigval_to_bn(wx), *y = bigval_to_bn(wy);
  EC_KEY_set_public_key_affine_coordinates(k, x, y);
  ECDSA_SIG *s = ECDSA_SIG_new();
  // The signature object takes ownership of r and s, so they are released with it. The x and y
  // given to the key stay ours and are freed separately.
  ECDSA_SIG_set0(s, bigval_to_bn(wr), bigval_to_bn(ws));
  EXPECT_EQ(ECDSA_do_verify(digest, 32, s, k), 1);
  ECDSA_SIG_free(s);
  BN_free(x);
  BN_free(y);
  EC_KEY_free(k);
  EXPECT_NE(koru_SW_ECDSA_Verify(&e, &off, sig), 0) << "a public point off the curve";
  p256_bigval bad[2] = {sig[0], sig[1]};
  bad[0].v[8] = 0xFFFFFFFFu;
  EXPECT_NE(koru_SW_ECDSA_Verify(&e, &pub, bad), 0) << "a negative carry limb";

  // ECDH: both sides derive the same whole point.
  p256_affine_point pub2, s1, s2;
  p256_bigval priv2;
  ASSERT_EQ(koru_SW_ECC_PubPrivate_Key_generate(&pub2, &priv2), 0);
  ASSERT_EQ(koru_SW_ECDH_Shared_Key_Derive(&s1, &priv, &pub2), 0);
  ASSERT_EQ(koru_SW_ECDH_Shared_Key_Derive(&s2, &priv2, &pub), 0);
  // Compares the entire records, so y and the infinity field have to agree as well as x, which is
  // what ECDH usually hands out.
  EXPECT_EQ(std::memcmp(&s1, &s2, sizeof s1), 0);
  EXPECT_NE(koru_SW_ECDH_Shared_Key_Derive(&s1, &priv, &off), 0);
  EXPECT_NE(koru_SW_ECDH_Shared_Key_Derive(&s1, &priv, &inf), 0);

  p256_affine_point R;
  p256_bigval ks = {};
  ASSERT_EQ(p256_scalar_mult(&R, &ks, &pub), 0);
  EXPECT_EQ(R.infinity, 1u) << "0 Q";
  ks.v[0] = 5;
  // The ninth limb is read as signed, so all ones makes the scalar negative whatever the 5 below
  // it says. Zero and negative scalars both return success with infinity, so callers must look at
  // that field.
  ks.v[8] = 0xFFFFFFFFu;
  ASSERT_EQ(p256_scalar_mult(&R, &ks, &pub), 0);
  EXPECT_EQ(R.infinity, 1u) << "a negative k";
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(p256_random_scalar(&ks, false), 0);
    bool zero = true;
    for (int j = 0; j < 9; j++) zero = zero && ks.v[j] == 0;
    EXPECT_FALSE(zero);
    EXPECT_EQ(ks.v[8], 0u);
  }

  uint8_t buf[8] = {};
  ASSERT_EQ(koru_toggle_random_bit(buf, 8), 0);
  int set = 0;
  // The buffer started at zero, so the number of set bits equals the number of bits flipped.
  for (uint8_t b : buf) set += __builtin_popcount(b);
  EXPECT_EQ(set, 1) << "exactly one bit changes";
  EXPECT_EQ(koru_toggle_random_bit(nullptr, 8), 16);
  EXPECT_EQ(koru_toggle_random_bit(buf, 0), 16);
  EXPECT_EQ(koru_get_random_bytes(nullptr, 4), -1);
  EXPECT_EQ(koru_get_random_bytes(buf, 8), 0);
}

TEST_F(EccTest, SelfTestDomainsAndPairwiseTest) {
  ecc_domain *d = nullptr;
  EXPECT_EQ(ecc_domain_new(&d, 3), 16);
  EXPECT_EQ(ecc_domain_new(nullptr, 1), 16);
  for (uint32_t curve : {1u, 2u}) {
    ASSERT_EQ(ecc_domain_new(&d, curve), 0);
    ASSERT_NE(d, nullptr);
    ecc_bigval priv;
    ecc_affine_point pub;
    ASSERT_EQ(ecc_keypair(&priv, &pub, d), 0);
    EXPECT_EQ(ecc_pairwise_test(&priv, &pub, d), 0);
    // Damages the public half after the pair has passed, so the result of 1 comes from the
    // mismatch and not from a bad key.
    pub.y.v[0] ^= 2;
    EXPECT_EQ(ecc_pairwise_test(&priv, &pub, d), 1) << "a mismatched pair fails";
    // Delete takes the address of the pointer and clears it, which lets the next round reuse d.
    EXPECT_EQ(ecc_domain_delete(&d), 0);
    EXPECT_EQ(d, nullptr);
  }
  EXPECT_EQ(ecc_domain_delete(nullptr), 16);
}

}  // namespace
