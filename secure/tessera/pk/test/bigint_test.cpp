// Fixed-size big integers against OpenSSL's BIGNUM: limb routines on random
// and boundary values, the signed record arithmetic, inverses, conversions
// and the Montgomery primitives.
#include <gtest/gtest.h>

#include "pk_test_util.h"
#include "tessera_deps_test.h"

namespace {

// The six limb counts run from one limb to 129, the full record of 4128 bits. The fixed-size
// results have no room for a carry or a negative sign, so each check first rebuilds the exact
// integer from the limbs and the returned word, then compares it with BIGNUM.
TEST(BigintLimbs, AddSubMulMatchOpenSslUpToFullRecords) {
  ctx_ptr ctx(BN_CTX_new());
  for (uint32_t k : {1u, 2u, 31u, 64u, 128u, 129u}) {
    for (int round = 0; round < 20; ++round) {
      uint32_t a[BIGINT_LIMBS], b[BIGINT_LIMBS], r[BIGINT_LIMBS];
      random_limbs(a, k);
      random_limbs(b, k);
      bn_ptr A = limbs_to_bn(a, k), B = limbs_to_bn(b, k);
      bn_ptr want = bn_new(), got;

      uint32_t carry = bn_limbs_add(r, a, b, k);
      BN_add(want.get(), A.get(), B.get());
      got = limbs_to_bn(r, k);
      // The carry has weight 2^(32k), which r cannot hold. With k = 1, 0xFFFFFFFF + 2 leaves r = 1
      // and carry 1, and setting bit 32 gives back the true sum 0x100000001.
      if (carry) BN_set_bit(got.get(), (int)(32 * k));
      EXPECT_TRUE(bn_eq(got.get(), want.get())) << "add k=" << k;

      uint32_t borrow = bn_limbs_sub(r, a, b, k);
      EXPECT_EQ(borrow, BN_cmp(A.get(), B.get()) < 0 ? 1u : 0u);
      got = limbs_to_bn(r, k);
      if (borrow) {
        // After a borrow r holds a - b + 2^(32k), so 2^(32k) is taken off again to reach the
        // negative value BN_sub gives. With k = 1, 3 - 5 leaves 0xFFFFFFFE, and subtracting 2^32
        // gives -2.
        bn_ptr two_k = bn_new();
        BN_set_bit(two_k.get(), (int)(32 * k));
        BN_sub(got.get(), got.get(), two_k.get());
      }
      BN_sub(want.get(), A.get(), B.get());
      EXPECT_TRUE(bn_eq(got.get(), want.get())) << "sub k=" << k;

      // The same word serves as the divisor further down, so adding 1 keeps it from being zero.
      uint32_t w = random_below(0xFFFFFFFFu) + 1;
      uint32_t top = bn_limbs_mul_word(r, a, w, k);
      BN_copy(want.get(), A.get());
      BN_mul_word(want.get(), w);
      got = limbs_to_bn(r, k);
      bn_ptr t = bn_new();
      // The returned word is limb k of the product, so it is shifted up by 32k bits and added
      // before comparing.
      BN_set_word(t.get(), top);
      BN_lshift(t.get(), t.get(), (int)(32 * k));
      BN_add(got.get(), got.get(), t.get());
      EXPECT_TRUE(bn_eq(got.get(), want.get())) << "mul_word k=" << k;

      uint32_t rem = bn_limbs_div_word(r, a, w, k);
      BN_copy(want.get(), A.get());
      // BN_div_word divides its argument in place and returns the remainder, so want holds the
      // expected quotient after this line.
      EXPECT_EQ(rem, (uint32_t)BN_div_word(want.get(), w));
      EXPECT_TRUE(bn_eq(limbs_to_bn(r, k).get(), want.get()));
      EXPECT_EQ(_bignum_mod_uint32(a, w, k), rem);

      // The product of two k-limb numbers can fill 2k limbs, hence a buffer twice the record size.
      uint32_t wide[2 * BIGINT_LIMBS];
      bn_limbs_mul(wide, a, k, b, k);
      BN_mul(want.get(), A.get(), B.get(), ctx.get());
      EXPECT_TRUE(bn_eq(limbs_to_bn(wide, 2 * k).get(), want.get())) << "mul k=" << k;
    }
  }
}

TEST(BigintLimbs, AddWordCarriesThroughEveryLimbAndOutOfTheTop) {
  uint32_t a[BIGINT_LIMBS], r[BIGINT_LIMBS];
  for (uint32_t &l : a) l = 0xFFFFFFFFu;
  EXPECT_EQ(bn_limbs_add_word(r, a, 1, BIGINT_LIMBS), 1u);
  EXPECT_TRUE(bn_limbs_is_zero(r, BIGINT_LIMBS));
  // Subtracting in place from zero borrows through every limb and restores all ones, which the
  // comparison with a confirms.
  EXPECT_EQ(bn_limbs_sub_word(r, r, 1, BIGINT_LIMBS), 1u);
  EXPECT_EQ(bn_limbs_cmp(r, a, BIGINT_LIMBS), 0);
  // Only the lowest limb differs now, so the comparison has to pass every equal limb above it
  // before it can decide.
  r[0] = 0xFFFFFFFEu;
  EXPECT_EQ(bn_limbs_cmp(r, a, BIGINT_LIMBS), -1);
  EXPECT_EQ(bn_limbs_cmp(a, r, BIGINT_LIMBS), 1);
}

TEST(BigintLimbs, ShiftsMoveWholeLimbsAndBitsAndReturnWhatLeft) {
  // The counts cover no shift, shifts inside a limb, exactly one limb, a limb plus a bit, three
  // limbs plus four bits, and 4127, where a single bit of the 4128 stays in place.
  for (uint32_t bits : {0u, 1u, 31u, 32u, 33u, 100u, 4127u}) {
    uint32_t a[BIGINT_LIMBS], r[BIGINT_LIMBS];
    random_limbs(a, BIGINT_LIMBS);
    bn_ptr A = limbs_to_bn(a, BIGINT_LIMBS);
    bn_ptr want = bn_new();
    uint32_t out = bn_limbs_shl(r, a, BIGINT_LIMBS, bits);
    BN_lshift(want.get(), A.get(), (int)bits);
    // BN_lshift lets the number grow, while the limb routine drops what passes the top. The mask
    // keeps the part a record can hold; a number already shorter is left as it is, so the return
    // value is not needed.
    BN_mask_bits(want.get(), 32 * BIGINT_LIMBS);
    EXPECT_TRUE(bn_eq(limbs_to_bn(r, BIGINT_LIMBS).get(), want.get())) << bits;
    bn_ptr above = bn_new();
    // The returned word is the low 32 bits of what left the top. For a shift of 1 that is the old
    // top bit; for 33 it is the lower 32 of the 33 departed bits; for 0 the right shift by 4128
    // gives zero.
    BN_rshift(above.get(), A.get(), (int)(32 * BIGINT_LIMBS - bits));
    BN_mask_bits(above.get(), 32);
    EXPECT_EQ(out, (uint32_t)BN_get_word(above.get())) << bits;

    bn_limbs_shr(r, a, BIGINT_LIMBS, bits);
    BN_rshift(want.get(), A.get(), (int)bits);
    EXPECT_TRUE(bn_eq(limbs_to_bn(r, BIGINT_LIMBS).get(), want.get())) << bits;
    // In place, as the division's normalisation uses it.
    bn_limbs_shl(a, a, BIGINT_LIMBS, bits);
    // A was converted before the in-place shift overwrote a, so it still holds the original
    // operand.
    BN_lshift(want.get(), A.get(), (int)bits);
    BN_mask_bits(want.get(), 32 * BIGINT_LIMBS);
    EXPECT_TRUE(bn_eq(limbs_to_bn(a, BIGINT_LIMBS).get(), want.get())) << bits;
  }
}

TEST(BigintLimbs, LongDivisionMatchesOpenSsl) {
  ctx_ptr ctx(BN_CTX_new());
  struct shape {
    uint32_t ka, kb;
  };
  // Each pair gives dividend and divisor limbs. They include a one-limb divisor, equal lengths,
  // and a 258-limb dividend, the width of a full product, over a 129-limb divisor.
  for (shape s : {shape{2, 2}, shape{129, 1}, shape{129, 2}, shape{129, 64}, shape{129, 129}, shape{258, 129},
                  shape{65, 33}}) {
    for (int round = 0; round < 20; ++round) {
      // The quotient gets as many limbs as the dividend and the remainder as many as the divisor,
      // and both are compared over that whole length, so high limbs left unwritten would show.
      std::vector<uint32_t> a(s.ka), b(s.kb), q(s.ka), r(s.kb);
      random_limbs(a.data(), s.ka);
      random_limbs(b.data(), s.kb);
      // Divisors whose top limb is small exercise the normalising shift.
      if (round % 3 == 0) b[s.kb - 1] = random_below(0x100) + 1;
      ASSERT_EQ(bn_limbs_divmod(q.data(), r.data(), a.data(), s.ka, b.data(), s.kb), 0);
      bn_ptr A = limbs_to_bn(a.data(), s.ka), B = limbs_to_bn(b.data(), s.kb), Q = bn_new(), R = bn_new();
      BN_div(Q.get(), R.get(), A.get(), B.get(), ctx.get());
      EXPECT_TRUE(bn_eq(limbs_to_bn(q.data(), s.ka).get(), Q.get())) << s.ka << "/" << s.kb;
      EXPECT_TRUE(bn_eq(limbs_to_bn(r.data(), s.kb).get(), R.get())) << s.ka << "/" << s.kb;
    }
  }
  uint32_t zero[2] = {0, 0}, a[2] = {5, 0};
  // The divisor is zero by value, not by length: it has two limbs, both zero, and the call reports
  // 1.
  EXPECT_EQ(bn_limbs_divmod(nullptr, nullptr, a, 2, zero, 2), 1);
}

TEST(BigintMontgomery, MprimeIsMinusTheInverseOfTheLowLimb) {
  for (int round = 0; round < 1000; ++round) {
    // Only odd numbers have an inverse modulo 2^32, so the low bit is forced on.
    uint32_t m0 = random_below(0xFFFFFFFFu) | 1u;
    EXPECT_EQ(bn_mont_inv32(m0) * m0, 1u) << m0;
    // The products wrap modulo 2^32, where -1 is 0xFFFFFFFF. For m0 = 3 the inverse is 0xAAAAAAAB,
    // since 3 * 0xAAAAAAAB = 0x200000001, and its negative 0x55555555 times 3 gives 0xFFFFFFFF.
    EXPECT_EQ(bn_mont_mprime(m0) * m0, 0xFFFFFFFFu) << m0;
  }
  EXPECT_EQ(bn_mont_inv32(1), 1u);
  // 0xFFFFFFFF is -1 modulo 2^32 and so its own inverse.
  EXPECT_EQ(bn_mont_inv32(0xFFFFFFFFu), 0xFFFFFFFFu);
}

// With R = 2^(32k), the test takes a and b into Montgomery form, multiplies them there and
// converts back, comparing with plain modular arithmetic in BIGNUM at the entry and at the end.
TEST(BigintMontgomery, MultiplyConvertAndReduceMatchOpenSsl) {
  ctx_ptr ctx(BN_CTX_new());
  for (uint32_t k : {2u, 8u, 64u, 129u, 132u}) {
    for (int round = 0; round < 10; ++round) {
      std::vector<uint32_t> m(k), a(k), b(k), am(k), bm(k), r(k), back(k);
      random_limbs(m.data(), k);
      // Montgomery reduction needs an odd modulus, because the low limb must be invertible modulo
      // 2^32.
      m[0] |= 1;
      // bn_mont_to refuses a modulus whose top limb is too small, as the end of this test shows;
      // this bit keeps the random moduli above that limit.
      m[k - 1] |= 0x40000000u;
      random_limbs(a.data(), k);
      random_limbs(b.data(), k);
      bn_ptr M = limbs_to_bn(m.data(), k), A = limbs_to_bn(a.data(), k), B = limbs_to_bn(b.data(), k);
      BN_mod(A.get(), A.get(), M.get(), ctx.get());
      BN_mod(B.get(), B.get(), M.get(), ctx.get());
      // The reduced operands are written back, so both libraries start from the same values below
      // the modulus.
      bn_to_limbs(A.get(), a.data(), k);
      bn_to_limbs(B.get(), b.data(), k);
      uint32_t mp = bn_mont_mprime(m[0]);
      ASSERT_EQ(bn_mont_to(am.data(), a.data(), m.data(), k), 0);
      ASSERT_EQ(bn_mont_to(bm.data(), b.data(), m.data(), k), 0);
      bn_ptr Rm = bn_new(), want = bn_new();
      BN_set_bit(Rm.get(), (int)(32 * k));
      BN_mod_mul(want.get(), A.get(), Rm.get(), M.get(), ctx.get());
      EXPECT_TRUE(bn_eq(limbs_to_bn(am.data(), k).get(), want.get())) << k;
      // Multiplying aR by bR and dividing by R leaves abR mod m. bn_mont_from then removes the
      // last R, so back should equal ab mod m.
      ASSERT_EQ(bn_mont_mul(r.data(), am.data(), bm.data(), m.data(), k, mp), 0);
      ASSERT_EQ(bn_mont_from(back.data(), r.data(), m.data(), k, mp), 0);
      BN_mod_mul(want.get(), A.get(), B.get(), M.get(), ctx.get());
      EXPECT_TRUE(bn_eq(limbs_to_bn(back.data(), k).get(), want.get())) << k;
      // In place, and with unreduced operands below 2^(32k).
      for (auto &l : a) l = 0xFFFFFFFFu;
      ASSERT_EQ(bn_mont_mul(a.data(), a.data(), a.data(), m.data(), k, mp), 0);
      // Here both operands are X = 2^(32k) - 1, so the expected value is X * X * R^-1 mod m, which
      // needs the inverse of R explicitly.
      bn_ptr X = bn_new(), Rinv = bn_new();
      BN_set_bit(X.get(), (int)(32 * k));
      BN_sub_word(X.get(), 1);
      BN_mod_inverse(Rinv.get(), Rm.get(), M.get(), ctx.get());
      BN_mod_mul(want.get(), X.get(), X.get(), M.get(), ctx.get());
      BN_mod_mul(want.get(), want.get(), Rinv.get(), M.get(), ctx.get());
      bn_ptr got = limbs_to_bn(a.data(), k);
      // With unreduced operands the test asks only for a result congruent to the right one, so it
      // is reduced before comparing.
      BN_mod(got.get(), got.get(), M.get(), ctx.get());
      EXPECT_TRUE(bn_eq(got.get(), want.get())) << k;
    }
  }
  // The lower limit for the top limb lies exactly here: 0x1FFFFFFF is refused and 0x20000000
  // accepted.
  uint32_t m[2] = {1, 0x1FFFFFFFu}, a[2] = {1, 0}, r[2];
  EXPECT_EQ(bn_mont_to(r, a, m, 2), -1);
  m[1] = 0x20000000u;
  EXPECT_EQ(bn_mont_to(r, a, m, 2), 0);
}

TEST(BigintRecords, ReadersTakeUpTo516Bytes) {
  std::vector<uint8_t> data(517, 0xA5);
  BIGINT x{};
  // 516 bytes are 129 limbs of four bytes. One byte more gives -4, while an empty input or a null
  // pointer gives -6.
  EXPECT_EQ(koru_BIGINT_read_unsigned_bin(&x, data.data(), 516), 0);
  EXPECT_EQ(x.n, 129);
  EXPECT_EQ(x.limbs[128], 0xA5A5A5A5u);
  EXPECT_EQ(koru_BIGINT_read_unsigned_bin(&x, data.data(), 517), -4);
  EXPECT_EQ(koru_BIGINT_read_unsigned_bin(&x, data.data(), 0), -6);
  EXPECT_EQ(koru_BIGINT_read_unsigned_bin(&x, nullptr, 4), -6);
  EXPECT_EQ(koru_BIGINT_read_unsigned_bin(nullptr, data.data(), 4), -6);
  uint8_t zero = 0;
  // A single zero byte yields one limb, not an empty record. Limb 1 still held 0xA5A5A5A5 from the
  // long read, so its check shows that old contents are cleared.
  EXPECT_EQ(koru_BIGINT_read_unsigned_bin(&x, &zero, 1), 0);
  EXPECT_EQ(x.n, 1);
  EXPECT_EQ(x.limbs[0], 0u);
  EXPECT_EQ(x.limbs[1], 0u);

  s_bigint s{};
  // The sign is set beforehand to show that this reader leaves it alone.
  s.sign = 1;
  // Nine bytes would span three limbs, but the five leading zeros do not count, so the record ends
  // up with n = 1.
  const uint8_t five[] = {0, 0, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(_ce_util_read_unsigned_bin(&s, five, sizeof five), 0);
  EXPECT_EQ(s.n, 1);
  EXPECT_EQ(s.limbs[0], 0x01020304u);
  EXPECT_EQ(s.sign, 1);
  // Too long an input is the positive code 4 here, unlike the -4 of the other reader.
  EXPECT_EQ(_ce_util_read_unsigned_bin(&s, data.data(), 517), 4);
}

TEST(BigintRecords, WritersGiveFullLimbsOrMinimalBytes) {
  BIGINT x{};
  x.limbs[0] = 1;
  // n counts a zero top limb, and this writer emits four big-endian bytes for each counted limb,
  // hence eight bytes for the value 1.
  x.n = 2;
  uint8_t out[8];
  ASSERT_EQ(_secmath_BIGINT_to_unsigned_bin(&x, out, 8), 0);
  const uint8_t want[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(memcmp(out, want, 8), 0);
  EXPECT_EQ(_secmath_BIGINT_to_unsigned_bin(&x, out, 7), 4);
  x.n = 130;
  // The buffer is too small as well, yet the expected code is 6, so the check of the limb count
  // takes precedence over that of the size.
  EXPECT_EQ(_secmath_BIGINT_to_unsigned_bin(&x, out, 8), 6);

  s_bigint s{};
  s.limbs[0] = 0x1FF;
  s.n = 3;
  // len carries the buffer's capacity in and the written length out. 0x1FF needs two bytes,
  // whatever the three counted limbs suggest.
  uint32_t len = 2;
  uint8_t two[2];
  ASSERT_EQ(_ce_util_to_unsigned_bin(&s, two, &len), 0);
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 0xFF);
  EXPECT_EQ(len, 2u);
  len = 1;
  EXPECT_EQ(_ce_util_to_unsigned_bin(&s, two, &len), 5);
  s.n = -1;
  EXPECT_EQ(_ce_util_to_unsigned_bin(&s, two, &len), 6);
}

TEST(BigintRecords, CountsAreRoundedToBytes) {
  struct row {
    uint32_t low;
    int32_t n;
    int bits;
  };
  // Bits are rounded up to whole bytes: 0x1FF has nine significant bits and counts as 16. Zero
  // counts as 0 with or without a counted limb, and the zero limbs above 0x80000000 add nothing.
  for (row r : {row{1, 1, 8}, row{0x1FF, 1, 16}, row{0, 0, 0}, row{0, 1, 0}, row{0x80000000u, 4, 32}}) {
    s_bigint s{};
    s.limbs[0] = r.low;
    s.n = r.n;
    EXPECT_EQ(_ce_util_count_bits(&s), r.bits) << r.low;
    EXPECT_EQ(koru_util_count_bytes(&s), r.bits / 8) << r.low;
  }
  s_bigint s{};
  s.limbs[128] = 1;
  s.n = 129;
  // 128 whole limbs lie below the top one, whose single bit rounds up to eight: 4096 + 8 = 4104.
  EXPECT_EQ(_ce_util_count_bits(&s), 32 * 128 + 8);
}

TEST(BigintRecords, HexTextIsReadAsUnsignedHexadecimalOnly) {
  BIGINT x{};
  ASSERT_EQ(koru_BIGINT_read_radix(&x, "abc", 16), 0);
  EXPECT_EQ(x.n, 1);
  EXPECT_EQ(x.limbs[0], 0x0ABCu);
  // The 22 digits are split from the right into groups of eight, eight and six, which gives three
  // limbs, lowest first. Both letter cases are accepted.
  ASSERT_EQ(koru_BIGINT_read_radix(&x, "0123456789ABCDEFabcdef", 16), 0);
  EXPECT_EQ(x.n, 3);
  EXPECT_EQ(x.limbs[0], 0xefabcdefu);
  EXPECT_EQ(x.limbs[1], 0x6789abcdu);
  EXPECT_EQ(x.limbs[2], 0x012345u);
  EXPECT_EQ(koru_BIGINT_read_radix(&x, "-1", 16), -1);
  EXPECT_EQ(koru_BIGINT_read_radix(&x, "10", 10), -1);
  EXPECT_EQ(koru_BIGINT_read_radix(&x, "12g4", 16), -1);
  EXPECT_EQ(koru_BIGINT_read_radix(&x, nullptr, 16), -1);
  // 129 limbs of eight digits each make 1032.
  std::string full(1032, 'f');
  ASSERT_EQ(koru_BIGINT_read_radix(&x, full.c_str(), 16), 0);
  EXPECT_EQ(x.n, 129);
  // One digit more than a record holds is refused, not cut short.
  full += "f";
  EXPECT_EQ(koru_BIGINT_read_radix(&x, full.c_str(), 16), -1);
}

TEST(BigintRecords, AllocatedRecordsAreZeroAndOutOfMemoryIsReported) {
  uint32_t live = test_heap_live();
  s_bigint *p = nullptr;
  ASSERT_EQ(koru_util_init_s_bigint(&p), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->n, 0);
  EXPECT_EQ(p->sign, 0);
  EXPECT_TRUE(bn_limbs_is_zero(p->limbs, BIGINT_LIMBS));
  EXPECT_EQ(koru_util_free_s_bigint(p), 0);
  EXPECT_EQ(koru_util_free_s_bigint(nullptr), 0);
  EXPECT_EQ(koru_util_init_s_bigint(nullptr), -6);
  // Makes the next allocation fail. p still holds the address freed above, so the null check shows
  // that a failed call resets the caller's pointer.
  test_heap_fail_after(0);
  EXPECT_EQ(koru_util_init_s_bigint(&p), -5);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(test_heap_live(), live);
}

TEST(BigintSigned, AddSubMulDivModMatchOpenSslOnSignedValues) {
  ctx_ptr ctx(BN_CTX_new());
  for (int round = 0; round < 300; ++round) {
    // At most 64 limbs each keeps the product within 128 limbs, so the multiplication cannot run
    // out of room.
    uint32_t ka = 1 + random_below(64), kb = 1 + random_below(64);
    s_bigint a = random_rec(ka, random_below(2)), b = random_rec(kb, random_below(2));
    if (round % 10 == 0) b = a;  // equal magnitudes: a - a and a / a
    bn_ptr A = rec_to_bn(a), B = rec_to_bn(b), want = bn_new(), rem = bn_new();
    s_bigint r{};
    ASSERT_EQ(_ce_util_add(&a, &b, &r), 0);
    BN_add(want.get(), A.get(), B.get());
    EXPECT_TRUE(bn_eq(rec_to_bn(r).get(), want.get()));
    ASSERT_EQ(_ce_util_sub(&a, &b, &r), 0);
    BN_sub(want.get(), A.get(), B.get());
    EXPECT_TRUE(bn_eq(rec_to_bn(r).get(), want.get()));
    // Zero must carry sign 0, even when it comes from subtracting two equal negative values.
    if (BN_is_zero(want.get())) {
      EXPECT_EQ(r.sign, 0);
    }
    ASSERT_EQ(_ce_util_mul(&a, &b, &r), 0);
    BN_mul(want.get(), A.get(), B.get(), ctx.get());
    EXPECT_TRUE(bn_eq(rec_to_bn(r).get(), want.get()));
    // A random record may come out as zero, and division refuses a zero divisor.
    if (b.n == 0) continue;
    s_bigint q{}, m{};
    ASSERT_EQ(_ce_util_div(&a, &b, &q, &r), 0);
    BN_div(want.get(), rem.get(), A.get(), B.get(), ctx.get());  // truncating, as ours
    EXPECT_TRUE(bn_eq(rec_to_bn(q).get(), want.get()));
    EXPECT_TRUE(bn_eq(rec_to_bn(r).get(), rem.get()));
    // Unlike the remainder above, the modulus result must be non-negative, so it is checked
    // against BN_nnmod with a positive divisor.
    s_bigint pos = b;
    pos.sign = 0;
    ASSERT_EQ(_ce_util_mod(&a, &pos, &m), 0);
    BN_nnmod(want.get(), A.get(), B.get(), ctx.get());
    EXPECT_TRUE(bn_eq(rec_to_bn(m).get(), want.get()));
  }
}

TEST(BigintSigned, OutputMayBeAnInputAndCarriesGrowTheRecord) {
  s_bigint a = random_rec(128), one{};
  for (uint32_t i = 0; i < 128; ++i) a.limbs[i] = 0xFFFFFFFFu;
  a.n = 128;
  one.limbs[0] = 1;
  one.n = 1;
  // The output is also the first input. 2^4096 - 1 plus 1 carries out of limb 127, so the record
  // grows to 129 limbs.
  ASSERT_EQ(_ce_util_add(&a, &one, &a), 0);
  EXPECT_EQ(a.n, 129);
  EXPECT_EQ(a.limbs[128], 1u);
  EXPECT_TRUE(bn_limbs_is_zero(a.limbs, 128));
  for (uint32_t i = 0; i < 129; ++i) a.limbs[i] = 0xFFFFFFFFu;
  // All 129 limbs are ones now, and the carry would need a 130th, which is reported as 4.
  EXPECT_EQ(_ce_util_add(&a, &one, &a), 4);
  s_bigint b = random_rec(20);
  bn_ptr B = rec_to_bn(b), want = bn_new();
  ctx_ptr ctx(BN_CTX_new());
  // The expected square is taken from B, because the next call uses b as both inputs and the
  // output.
  BN_sqr(want.get(), B.get(), ctx.get());
  ASSERT_EQ(_ce_util_mul(&b, &b, &b), 0);
  EXPECT_TRUE(bn_eq(rec_to_bn(b).get(), want.get()));
}

TEST(BigintSigned, EdgeCasesOfMultiplyDivideAndModulus) {
  s_bigint a = random_rec(65), b = random_rec(64), r{};
  // Forcing a bit in the top limbs makes the lengths real: 65 + 64 limbs are refused with 4, while
  // 64 + 64 are accepted below.
  a.limbs[64] |= 1;
  b.limbs[63] |= 1;
  a.n = 65;
  b.n = 64;
  EXPECT_EQ(_ce_util_mul(&a, &b, &r), 4);
  a.n = 64;
  EXPECT_EQ(_ce_util_mul(&a, &b, &r), 0);

  s_bigint m7{}, two{}, zero{}, q{};
  m7.limbs[0] = 7;
  m7.n = 1;
  m7.sign = 1;
  two.limbs[0] = 2;
  two.n = 1;
  EXPECT_EQ(_ce_util_div(&m7, &zero, &q, &r), 1);
  zero.n = 1;  // a zero divisor that is not normalised
  EXPECT_EQ(_ce_util_div(&m7, &zero, &q, &r), 1);
  EXPECT_EQ(_ce_util_div(nullptr, &two, &q, &r), 1);
  // Division truncates toward zero and the remainder takes the dividend's sign: -7 / 2 gives -3
  // and -1, as -3 * 2 - 1 = -7. The modulus call below gives 1 for the same pair.
  ASSERT_EQ(_ce_util_div(&m7, &two, &q, &r), 0);
  EXPECT_EQ(q.limbs[0], 3u);
  EXPECT_EQ(q.sign, 1);
  EXPECT_EQ(r.limbs[0], 1u);
  EXPECT_EQ(r.sign, 1);
  // Both outputs are optional.
  ASSERT_EQ(_ce_util_div(&m7, &two, nullptr, nullptr), 0);
  ASSERT_EQ(_ce_util_mod(&m7, &two, &r), 0);
  EXPECT_EQ(r.limbs[0], 1u);
  EXPECT_EQ(r.sign, 0);
  // Smaller dividend: the remainder is the dividend, the quotient zero.
  ASSERT_EQ(_ce_util_div(&two, &m7, &q, &r), 0);
  EXPECT_EQ(q.n, 0);
  EXPECT_EQ(r.limbs[0], 2u);
  // A full 129-limb dividend whose top bit is set still divides.
  s_bigint big{}, d = random_rec(3);
  for (uint32_t i = 0; i < 129; ++i) big.limbs[i] = 0xFFFFFFFFu;
  big.n = 129;
  // Bringing 0x100 up to bit 31 takes a shift of 23 bits, which pushes the top of the all-ones
  // dividend beyond its 129 limbs.
  d.limbs[2] = 0x100;
  EXPECT_EQ(_ce_util_div(&big, &d, &q, &r), 0);
  ctx_ptr ctx(BN_CTX_new());
  bn_ptr Q = bn_new(), R = bn_new();
  BN_div(Q.get(), R.get(), rec_to_bn(big).get(), rec_to_bn(d).get(), ctx.get());
  EXPECT_TRUE(bn_eq(rec_to_bn(q).get(), Q.get()));
  EXPECT_TRUE(bn_eq(rec_to_bn(r).get(), R.get()));
}

TEST(BigintSigned, InversesMatchOpenSslAndRefuseCommonFactors) {
  ctx_ptr ctx(BN_CTX_new());
  for (int round = 0; round < 60; ++round) {
    uint32_t km = 1 + random_below(64);
    s_bigint m = random_rec(km), a = random_rec(1 + random_below(km));
    if (m.n == 0 || a.n == 0) continue;
    // Odd rounds use an odd modulus and even rounds an even one, so both kinds are met, and even
    // values under an even modulus have no inverse.
    m.limbs[0] = round % 2 ? (m.limbs[0] | 1u) : (m.limbs[0] & ~1u);
    if (m.n == 1 && m.limbs[0] < 2) continue;
    bn_ptr M = rec_to_bn(m), A = rec_to_bn(a), want = bn_new();
    bool has = BN_mod_inverse(want.get(), A.get(), M.get(), ctx.get()) != nullptr;
    // BN_mod_inverse leaves an entry in OpenSSL's error queue when there is no inverse, which is
    // an expected outcome here.
    ERR_clear_error();
    s_bigint r{}, rs{};
    // Both routines must agree with OpenSSL on whether an inverse exists, returning 1 when it does
    // not, and on its value when it does.
    int rc = _ce_util_invmod(&a, &m, &r);
    int rcs = _ce_util_invmod_slow(&a, &m, &rs);
    if (has) {
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(rcs, 0);
      EXPECT_TRUE(bn_eq(rec_to_bn(r).get(), want.get()));
      EXPECT_TRUE(bn_eq(rec_to_bn(rs).get(), want.get()));
    } else {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(rcs, 1);
    }
  }
  s_bigint two{}, four{}, r{};
  two.limbs[0] = 2;
  two.n = 1;
  four.limbs[0] = 4;
  four.n = 1;
  EXPECT_EQ(_ce_util_invmod_slow(&two, &four, &r), 1);
  EXPECT_EQ(_ce_util_invmod(&two, &four, &r), 1);
  s_bigint zero{}, nine{};
  nine.limbs[0] = 9;
  nine.n = 1;
  EXPECT_EQ(_ce_util_invmod(&zero, &nine, &r), 1);
}

TEST(BigintSigned, GcdAndLcmOfKnownValues) {
  s_bigint a{}, b{}, r{};
  a.limbs[0] = 12;
  a.n = 1;
  b.limbs[0] = 18;
  b.n = 1;
  ASSERT_EQ(_ce_util_gcd(&a, &b, &r), 0);
  EXPECT_EQ(r.limbs[0], 6u);
  // The least common multiple is 12 * 18 / 6 = 36. r still holds the divisor 6 when it is reused
  // for the output.
  ASSERT_EQ(_ce_util_lcm(&a, &b, &r), 0);
  EXPECT_EQ(r.limbs[0], 36u);
  EXPECT_EQ(r.n, 1);
}

TEST(BigintSigned, CompareReadsMagnitudesAndWords) {
  s_bigint a{}, b{};
  a.limbs[0] = 5;
  a.n = 3;  // leading zero limbs
  b.limbs[0] = 5;
  b.n = 1;
  b.sign = 1;
  // This comparison ignores the sign and leading zero limbs, so 5 and -5 are equal. The word
  // comparison below does heed the sign: b, then -(2^32 + 5), is less than 0.
  EXPECT_EQ(_ce_util_cmp(&a, &b), 0);
  b.limbs[1] = 1;
  b.n = 2;
  EXPECT_EQ(_ce_util_cmp(&a, &b), -1);
  EXPECT_EQ(_ce_util_cmp(&b, &a), 1);
  a.n = 500;  // read as 129
  EXPECT_EQ(_ce_util_cmp(&a, &b), -1);
  a.n = 1;
  EXPECT_EQ(_ce_util_cmp_word(&a, 5), 0);
  EXPECT_EQ(_ce_util_cmp_word(&a, 6), -1);
  EXPECT_EQ(_ce_util_cmp_word(&b, 0), -1);
  b.sign = 0;
  EXPECT_EQ(_ce_util_cmp_word(&b, 0xFFFFFFFFu), 1);
  s_bigint z{};
  EXPECT_EQ(_ce_util_cmp_word(&z, 1), -1);
  EXPECT_EQ(_ce_util_cmp_word(&z, 0), 0);
}

}  // namespace
