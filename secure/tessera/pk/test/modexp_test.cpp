// Modular exponentiation against BN_mod_exp, and the prime tests on known
// primes, products of two primes and Carmichael numbers.
#include <gtest/gtest.h>

#include "pk_fake_services.h"
#include "pk_test_util.h"
#include "tessera_deps_test.h"

namespace {

// Goes through the signed record and drops the sign, so it suits non-negative numbers only.
BIGINT to_big(const BIGNUM *b) {
  s_bigint s = bn_to_rec(b);
  BIGINT x{};
  memcpy(x.limbs, s.limbs, sizeof x.limbs);
  x.n = s.n;
  return x;
}

bn_ptr from_big(const BIGINT &x) { return limbs_to_bn(x.limbs, (uint32_t)x.n); }

bn_ptr random_modulus(int bits) {
  bn_ptr m = bn_new();
  // Setting the two highest bits makes the top limb at least 0xC0000000 for sizes that are
  // multiples of 32, and the low bit makes the modulus odd. The exponentiation refuses moduli that
  // lack either property.
  BN_rand(m.get(), bits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD);
  return m;
}

// Every test starts with fresh fake services and must end with as many live heap blocks as it
// began with, so a leak on an error path fails the test too.
class ModexpTest : public ::testing::Test {
protected:
  void SetUp() override {
    pk_fake_reset();
    live = test_heap_live();
  }
  void TearDown() override { EXPECT_EQ(test_heap_live(), live); }
  uint32_t live = 0;
  ctx_ptr ctx{BN_CTX_new()};
};

TEST_F(ModexpTest, WindowAndLadderMatchOpenSsl) {
  for (int bits : {64, 512, 1024, 2048, 4128}) {
    // The full 129-limb size runs only round 0, and so only with the short 17-bit exponent; the
    // other sizes also get exponents of full length.
    for (int round = 0; round < (bits > 2048 ? 1 : 3); ++round) {
      bn_ptr m = random_modulus(bits), b = bn_new(), e = bn_new(), want = bn_new();
      // The base must lie below the modulus, since a base equal to it is refused.
      BN_rand_range(b.get(), m.get());
      BN_rand(e.get(), round == 0 ? 17 : bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
      BN_mod_exp(want.get(), b.get(), e.get(), m.get(), ctx.get());
      BIGINT M = to_big(m.get()), B = to_big(b.get()), E = to_big(e.get()), out{};
      ASSERT_EQ(_secmath_BIGINT_modexp(&out, &B, &E, &M), 0) << bits;
      // The result takes the modulus's limb count and is not trimmed.
      EXPECT_EQ(out.n, M.n);
      EXPECT_TRUE(bn_eq(from_big(out).get(), want.get())) << bits;
      if (bits > 2048) continue;  // the blinded modulus needs three limbs more
      BIGINT out2{};
      ASSERT_EQ(secmath_BIGINT_modexp_blinded(&out2, &B, &E, &M), 0) << bits;
      EXPECT_EQ(out2.n, M.n);
      EXPECT_TRUE(bn_eq(from_big(out2).get(), want.get())) << bits;
    }
  }
}

TEST_F(ModexpTest, SmallExponentsAndTheResultLength) {
  bn_ptr m = random_modulus(2048);
  BIGINT M = to_big(m.get()), B{}, E{}, out{};
  B.limbs[0] = 7;
  B.n = 1;
  // An exponent without limbs is zero, so the result is 1, padded with zeros to the 64 limbs of
  // the modulus.
  E.n = 0;
  ASSERT_EQ(_secmath_BIGINT_modexp(&out, &B, &E, &M), 0);
  EXPECT_EQ(out.n, 64);
  EXPECT_EQ(out.limbs[0], 1u);
  EXPECT_TRUE(bn_limbs_is_zero(out.limbs + 1, 63));
  E.limbs[0] = 1;
  E.n = 1;
  ASSERT_EQ(_secmath_BIGINT_modexp(&out, &B, &E, &M), 0);
  EXPECT_EQ(out.limbs[0], 7u);
  // The expected values are small enough to see directly: 7^2 = 49, far below the modulus.
  E.limbs[0] = 2;
  ASSERT_EQ(_secmath_BIGINT_modexp(&out, &B, &E, &M), 0);
  EXPECT_EQ(out.n, 64);
  EXPECT_EQ(out.limbs[0], 49u);
  ASSERT_EQ(secmath_BIGINT_modexp_blinded(&out, &B, &E, &M), 0);
  EXPECT_EQ(out.limbs[0], 49u);
  E.n = 0;
  ASSERT_EQ(secmath_BIGINT_modexp_blinded(&out, &B, &E, &M), 0);
  EXPECT_EQ(out.limbs[0], 1u);
}

TEST_F(ModexpTest, ModuliTheMontgomeryCodeCannotUseAreRefused) {
  bn_ptr m = random_modulus(128);
  BIGINT good = to_big(m.get()), B{}, E{}, out{};
  B.limbs[0] = 3;
  B.n = 1;
  E.limbs[0] = 5;
  E.n = 1;
  struct row {
    const char *what;
    BIGINT mod;
    BIGINT base;
  };
  BIGINT one_limb{}, even = good, low_top = good, base_eq = good;
  // This limb is odd and has a high top bit, so the length alone is the reason for refusal.
  one_limb.limbs[0] = 0xC0000001u;
  one_limb.n = 1;
  even.limbs[0] &= ~1u;
  // The 128-bit modulus has four limbs, and this puts the top one just under 0x40000000 while the
  // number stays odd.
  low_top.limbs[3] = 0x3FFFFFFFu;
  for (row r : {row{"one limb", one_limb, B}, row{"even", even, B}, row{"top limb 0x3FFFFFFF", low_top, B},
                row{"base equal to modulus", good, base_eq}}) {
    EXPECT_EQ(_secmath_BIGINT_modexp(&out, &r.base, &E, &r.mod), 1) << r.what;
    EXPECT_EQ(secmath_BIGINT_modexp_blinded(&out, &r.base, &E, &r.mod), 1) << r.what;
  }
  test_heap_fail_after(0);
  // A failed allocation is told apart as 5 here, whereas the blinded variant reports it as 1 like
  // its other failures.
  EXPECT_EQ(_secmath_BIGINT_modexp(&out, &B, &E, &good), 5);
  test_heap_fail_after(0);
  EXPECT_EQ(secmath_BIGINT_modexp_blinded(&out, &B, &E, &good), 1);
  // A random source that comes up short fails the blinding.
  g_pk.prng_short = 1;
  // The fake generator now returns one byte fewer than asked, and the call must fail rather than
  // go on with partial randomness.
  EXPECT_EQ(secmath_BIGINT_modexp_blinded(&out, &B, &E, &good), 1);
}

TEST_F(ModexpTest, PrimesFromOpenSslPassBothTests) {
  for (int bits : {64, 512, 1024}) {
    bn_ptr p = bn_new();
    ASSERT_EQ(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr), 1);
    BIGINT P = to_big(p.get());
    // The verdict comes through the pointer and the return value is only a status. Both verdicts
    // start at 0, so a pass has to be written by the call.
    uint8_t v8 = 0;
    int32_t v32 = 0;
    EXPECT_EQ(_secmath_BIGINT_is_prime(&P, 8, &v8), 0);
    EXPECT_EQ(v8, 1) << bits;
    EXPECT_EQ(_secmath_BIGINT_prime_test(&P, 8, &v32), 0);
    EXPECT_EQ(v32, 1) << bits;
  }
}

// Carmichael numbers (6k+1)(12k+1)(18k+1) with all three factors prime and
// above the trial-division table: only the strong test catches them.
bn_ptr carmichael(uint64_t from) {
  ctx_ptr ctx(BN_CTX_new());
  // Searches upward from the given k until all three factors are prime. The smallest number of
  // this form is k = 1: 7 * 13 * 19 = 1729.
  for (uint64_t k = from;; ++k) {
    bn_ptr f[3];
    bool all = true;
    for (int i = 0; i < 3 && all; ++i) {
      f[i] = bn_new();
      BN_set_word(f[i].get(), (unsigned long)((6 * (i + 1)) * k + 1));
      all = BN_check_prime(f[i].get(), ctx.get(), nullptr) == 1;
    }
    if (!all) continue;
    bn_ptr n = bn_new();
    BN_mul(n.get(), f[0].get(), f[1].get(), ctx.get());
    BN_mul(n.get(), n.get(), f[2].get(), ctx.get());
    return n;
  }
}

TEST_F(ModexpTest, CompositesAndCarmichaelNumbersAreFound) {
  ctx_ptr ctx(BN_CTX_new());
  bn_ptr c2 = carmichael(160000);   // two limbs, top limb above 0x40000000
  bn_ptr c3 = carmichael(25000000);  // three limbs
  ASSERT_GE(BN_num_bits(c2.get()), 63);
  // A Fermat test to base 2 passes them.
  bn_ptr two = bn_new(), nm1 = bn_new(), f = bn_new();
  BN_set_word(two.get(), 2);
  // Confirms the premise: 2^(n-1) mod n is 1 although n is composite, so a plain Fermat test would
  // accept it.
  BN_sub(nm1.get(), c2.get(), BN_value_one());
  BN_mod_exp(f.get(), two.get(), nm1.get(), c2.get(), ctx.get());
  ASSERT_TRUE(BN_is_one(f.get()));
  bn_ptr p = bn_new(), q = bn_new(), pq = bn_new();
  BN_generate_prime_ex(p.get(), 32, 0, nullptr, nullptr, nullptr);
  BN_generate_prime_ex(q.get(), 32, 0, nullptr, nullptr, nullptr);
  BN_mul(pq.get(), p.get(), q.get(), ctx.get());
  for (BIGNUM *c : {c2.get(), c3.get(), pq.get()}) {
    BIGINT C = to_big(c);
    if (C.limbs[C.n - 1] < 0x40000000u) continue;  // the exponentiation's layout
    // The verdicts start at 1 here, so a composite result must be written and cannot be a
    // leftover.
    uint8_t v8 = 1;
    int32_t v32 = 1;
    EXPECT_EQ(_secmath_BIGINT_is_prime(&C, 8, &v8), 0) << BN_num_bits(c);
    EXPECT_EQ(v8, 0);
    EXPECT_EQ(_secmath_BIGINT_prime_test(&C, 8, &v32), 0);
    EXPECT_EQ(v32, 0);
  }
}

TEST_F(ModexpTest, PreliminaryChecksOfThePrimeTests) {
  BIGINT three{}, even{}, big{}, odd{};
  three.limbs[0] = 3;
  three.n = 1;
  int32_t v32 = 1;
  uint8_t v8 = 1;
  EXPECT_EQ(_secmath_BIGINT_prime_test(&three, 8, &v32), 0);
  EXPECT_EQ(v32, 0);  // a table prime
  big.n = 130;
  EXPECT_EQ(_secmath_BIGINT_prime_test(&big, 8, &v32), 1);
  even.limbs[0] = 10;
  even.limbs[1] = 0xC0000000u;
  even.n = 2;
  // The unchanged call count shows that an even number is turned down before any randomness is
  // drawn.
  uint32_t calls = g_pk.prng_calls;
  EXPECT_EQ(_secmath_BIGINT_is_prime(&even, 8, &v8), 0);
  EXPECT_EQ(v8, 0);
  EXPECT_EQ(g_pk.prng_calls, calls);
  EXPECT_EQ(_secmath_BIGINT_is_prime(nullptr, 8, &v8), 1);
  // Round count 0: every odd candidate that passes the preliminaries.
  odd.limbs[0] = 17891 * 17903u;  // product of two primes above the table
  odd.n = 1;
  // With no rounds the strong test does not run, so this composite gets verdict 1. The verdict
  // says little about primality unless rounds are requested.
  EXPECT_EQ(_secmath_BIGINT_prime_test(&odd, 0, &v32), 0);
  EXPECT_EQ(v32, 1);
  EXPECT_EQ(_secmath_BIGINT_is_prime(&odd, 0, &v8), 0);
  EXPECT_EQ(v8, 1);
  // One limb with rounds: the exponentiation refuses, never a "prime".
  EXPECT_EQ(_secmath_BIGINT_prime_test(&odd, 8, &v32), 1);
  EXPECT_EQ(v32, 0);
  // A short random delivery fails the test.
  bn_ptr p = bn_new();
  // A real prime is used so that the short random delivery is the only possible cause of failure.
  BN_generate_prime_ex(p.get(), 256, 0, nullptr, nullptr, nullptr);
  BIGINT P = to_big(p.get());
  g_pk.prng_short = 1;
  EXPECT_EQ(_secmath_BIGINT_prime_test(&P, 8, &v32), 1);
  EXPECT_EQ(v32, 0);
  EXPECT_EQ(_secmath_BIGINT_is_prime(&P, 8, &v8), 1);
  EXPECT_EQ(v8, 0);
}

}  // namespace
