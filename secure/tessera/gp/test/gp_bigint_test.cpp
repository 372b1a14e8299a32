// The GP big integers checked against libcrypto's BN computing the same
// thing from the same values: boundaries of size, sign and capacity, the
// octet-string and s32 conversions, and the panics of misuse.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tee_internal_api.h"
#include "tessera_fake_kernel.h"

namespace {

// A TEE_BigInt of a given number of words.
struct big {
  // The vector holds one word more than the library is told about. That last word keeps the fill
  // 0xA5A5A5A5, so a test can see a write past the number: with 66 words, w[66] is the guard.
  explicit big(size_t words = 70) : w(words + 1, 0xA5A5A5A5u) { TEE_BigIntInit(w.data(), words); }
  TEE_BigInt *p() { return w.data(); }
  std::vector<uint32_t> w;
};

struct bn_ptr {
  BIGNUM *b = BN_new();
  ~bn_ptr() { BN_free(b); }
};

// BN's view of a TEE_BigInt, through the octet-string conversion.
std::string hex_of(TEE_BigInt *x) {
  // The top 12 bits of the header hold the capacity in limbs, and the conversion demands room for
  // the full capacity whatever the value. The default 70 words give 68 limbs, so 272 bytes.
  size_t len = 4 * (x[0] >> 20);
  std::vector<uint8_t> buf(len + 1);
  EXPECT_EQ(TEE_BigIntConvertToOctetString(buf.data(), &len, x), TEE_SUCCESS);
  bn_ptr v;
  BN_bin2bn(buf.data(), static_cast<int>(len), v.b);
  // The octets carry just the magnitude, so the sign comes from bit 3 of the header.
  // BN_set_negative leaves a zero positive.
  if ((x[0] >> 3 & 1) != 0) BN_set_negative(v.b, 1);
  char *s = BN_bn2hex(v.b);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

void set_hex(TEE_BigInt *x, const char *hex) {
  bn_ptr v;
  ASSERT_GT(BN_hex2bn(&v.b, hex), 0);
  // Zero still needs a buffer: a null one is refused.
  std::vector<uint8_t> buf(BN_num_bytes(v.b) > 0 ? BN_num_bytes(v.b) : 1);
  BN_bn2binpad(v.b, buf.data(), static_cast<int>(buf.size()));
  ASSERT_EQ(TEE_BigIntConvertFromOctetString(x, buf.data(), buf.size(), BN_is_negative(v.b) ? -1 : 1), TEE_SUCCESS);
}

// BN_bn2hex writes whole bytes in upper case and a bare "0" for zero. hex_of ends in the same
// call, so the two strings compare directly, and expected literals are written as "03", not "3".
std::string bn_hex(const BIGNUM *b) {
  char *s = BN_bn2hex(b);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

class GpBigInt : public TesseraStarted {
protected:
  // The seed is fixed and the fixture is built anew for each test, so a failure repeats with the
  // same values whichever tests run.
  std::mt19937 rng{1234};
  // A random signed value of up to the given number of bits, as hex.
  std::string random_hex(int bits, bool allow_negative = true) {
    bn_ptr v;
    std::vector<uint8_t> bytes((bits + 7) / 8);
    for (auto &b : bytes) b = static_cast<uint8_t>(rng());
    // Clears the excess bits of the leading byte: 33 bits take 5 bytes, 33 % 8 is 1, and the mask
    // 0x01 leaves one bit there.
    if (!bytes.empty() && bits % 8 != 0) bytes[0] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
    BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), v.b);
    if (allow_negative && (rng() & 1) != 0) BN_set_negative(v.b, 1);
    return bn_hex(v.b);
  }
};

// A number of 2048 bits needs 64 limbs plus 2 words, the header and a spare limb, hence 66; one
// bit still takes a whole limb, hence 3.
TEST_F(GpBigInt, SizesAndHeaderFollowTheLayout) {
  EXPECT_EQ(TEE_BigIntFMMContextSizeInU32(2048), 217u);
  EXPECT_EQ(TEE_BigIntFMMSizeInU32(2048), 66u);
  EXPECT_EQ(TEE_BigIntFMMSizeInU32(1), 3u);
  EXPECT_EQ(TEE_BigIntSizeInU32(2048), 66u);
  big a(66);
  EXPECT_EQ(a.w[0], 64u << 20 | 2u << 4) << "capacity 64, nothing used, caller's memory";
  EXPECT_EQ(a.w[1], 0xA5A5A5A5u) << "only the header is written";
  big huge(5000);
  EXPECT_EQ(huge.w[0] >> 20, 4092u);
  int32_t v = 7;
  EXPECT_EQ(TEE_BigIntConvertToS32(&v, a.p()), TEE_SUCCESS);
  EXPECT_EQ(v, 0) << "a fresh number is zero";
  TEE_BigIntInit(nullptr, 10);
}

// 66 words hold 64 limbs, which is 256 bytes or 2048 bits, so 257 bytes of 0xFF are one too many
// and 256 fill the number exactly.
TEST_F(GpBigInt, OctetStringsAtTheCapacityBoundary) {
  big a(66);
  std::vector<uint8_t> in(257, 0xFF);
  EXPECT_EQ(TEE_BigIntConvertFromOctetString(a.p(), in.data(), 257, 0), TEE_ERROR_OVERFLOW);
  EXPECT_EQ(TEE_BigIntConvertFromOctetString(a.p(), in.data(), 256, 0), TEE_SUCCESS);
  EXPECT_EQ(TEE_BigIntGetBitCount(a.p()), 2048u);
  EXPECT_EQ(TEE_BigIntConvertFromOctetString(nullptr, in.data(), 1, 0), TEE_ERROR_OVERFLOW);
  EXPECT_EQ(TEE_BigIntConvertFromOctetString(a.p(), nullptr, 1, 0), TEE_ERROR_OVERFLOW);

  TEE_BigIntConvertFromS32(a.p(), 1);
  std::vector<uint8_t> out(300, 0x77);
  size_t len = 255;
  EXPECT_EQ(TEE_BigIntConvertToOctetString(out.data(), &len, a.p()), TEE_ERROR_SHORT_BUFFER)
      << "the capacity, not the value, sets the size";
  EXPECT_EQ(out[0], 0x77);
  len = 256;
  EXPECT_EQ(TEE_BigIntConvertToOctetString(out.data(), &len, a.p()), TEE_SUCCESS);
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(out[255], 1);
  for (int i = 0; i < 255; i++) ASSERT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[256], 0x77) << "nothing past the buffer";

  TEE_BigIntConvertFromS32(a.p(), 0);
  out.assign(300, 0x77);
  len = 260;
  EXPECT_EQ(TEE_BigIntConvertToOctetString(out.data(), &len, a.p()), TEE_SUCCESS);
  for (int i = 0; i < 260; i++) ASSERT_EQ(out[i], 0) << i;

  // A negative number keeps its sign; its bytes are the magnitude.
  const uint8_t mag[3] = {0x01, 0x02, 0x03};
  EXPECT_EQ(TEE_BigIntConvertFromOctetString(a.p(), mag, 3, -1), TEE_SUCCESS);
  EXPECT_EQ(hex_of(a.p()), "-010203");
  EXPECT_EQ(TEE_BigIntCmpS32(a.p(), -0x10203), 0);
  const uint8_t zero[2] = {0, 0};
  EXPECT_EQ(TEE_BigIntConvertFromOctetString(a.p(), zero, 2, -1), TEE_SUCCESS);
  EXPECT_EQ(TEE_BigIntCmpS32(a.p(), 0), 0);
  EXPECT_EQ(a.w[0] >> 3 & 1, 0u) << "zero is never negative";
}

TEST_F(GpBigInt, S32ConversionsAtTheirLimits) {
  big a(4);
  const int32_t values[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX};
  for (int32_t v : values) {
    TEE_BigIntConvertFromS32(a.p(), v);
    int32_t back = 12345;
    EXPECT_EQ(TEE_BigIntConvertToS32(&back, a.p()), TEE_SUCCESS) << v;
    EXPECT_EQ(back, v);
    EXPECT_EQ(TEE_BigIntCmpS32(a.p(), v), 0) << v;
  }
  // The range is lopsided: magnitude 0x80000000 fits with a minus sign and overflows without one.
  // 0x100000000 has a zero low limb, which catches a check that looks at that limb alone.
  const struct {
    const char *hex;
    uint32_t result;
  } k_cases[] = {{"7FFFFFFF", TEE_SUCCESS}, {"80000000", TEE_ERROR_OVERFLOW}, {"-80000000", TEE_SUCCESS},
                 {"-80000001", TEE_ERROR_OVERFLOW}, {"100000000", TEE_ERROR_OVERFLOW}};
  for (const auto &c : k_cases) {
    set_hex(a.p(), c.hex);
    int32_t back;
    EXPECT_EQ(TEE_BigIntConvertToS32(&back, a.p()), c.result) << c.hex;
  }
  EXPECT_EQ(TEE_BigIntConvertToS32(nullptr, a.p()), TEE_ERROR_OVERFLOW);
  // The low limb, 0x34567890, is below INT32_MAX, so comparing that limb alone would give the
  // wrong answer.
  set_hex(a.p(), "1234567890");
  EXPECT_EQ(TEE_BigIntCmpS32(a.p(), INT32_MAX), 1) << "more than one limb compares beyond any s32";
  set_hex(a.p(), "-1234567890");
  EXPECT_EQ(TEE_BigIntCmpS32(a.p(), INT32_MIN), -1);
}

// The sizes sit on both sides of the 32-bit limb boundary and run up to 2048 bits; every size
// meets every other, giving 81 pairs.
TEST_F(GpBigInt, ArithmeticAgreesWithBn) {
  bn_ptr x, y, m, r, q;
  BN_CTX *ctx = BN_CTX_new();
  const int sizes[] = {1, 31, 32, 33, 64, 255, 512, 1023, 2048};
  for (int sa : sizes) {
    for (int sb : sizes) {
      std::string ha = random_hex(sa), hb = random_hex(sb);
      SCOPED_TRACE(ha + " , " + hb);
      // Destinations of 140 words have 138 limbs, or 4416 bits, enough for the 4096-bit product of
      // two 2048-bit operands.
      big a, b, d(140), e(140), n;
      set_hex(a.p(), ha.c_str());
      set_hex(b.p(), hb.c_str());
      BN_hex2bn(&x.b, ha.c_str());
      BN_hex2bn(&y.b, hb.c_str());

      TEE_BigIntAdd(d.p(), a.p(), b.p());
      BN_add(r.b, x.b, y.b);
      EXPECT_EQ(hex_of(d.p()), bn_hex(r.b)) << "add";
      TEE_BigIntSub(d.p(), a.p(), b.p());
      BN_sub(r.b, x.b, y.b);
      EXPECT_EQ(hex_of(d.p()), bn_hex(r.b)) << "sub";
      TEE_BigIntMul(d.p(), a.p(), b.p());
      BN_mul(r.b, x.b, y.b, ctx);
      EXPECT_EQ(hex_of(d.p()), bn_hex(r.b)) << "mul";
      EXPECT_EQ(TEE_BigIntCmp(a.p(), b.p()), BN_cmp(x.b, y.b));
      // A zero divisor ends the application, as MisuseEndsTheApplication shows. BN_div truncates
      // toward zero and gives the remainder the dividend's sign: -7 by 5 is -1 remainder -2.
      if (!BN_is_zero(y.b)) {
        TEE_BigIntDiv(d.p(), e.p(), a.p(), b.p());
        BN_div(q.b, r.b, x.b, y.b, ctx);
        EXPECT_EQ(hex_of(d.p()), bn_hex(q.b)) << "quotient";
        EXPECT_EQ(hex_of(e.p()), bn_hex(r.b)) << "remainder";
      }
      // Modular operations on a positive odd modulus of b's size.
      std::string hn = random_hex(sb < 8 ? 8 : sb, false);
      BN_hex2bn(&m.b, hn.c_str());
      // Bit 0 makes the modulus odd and bit 2 keeps it at 5 or more, since a modulus of 0 or 1
      // ends the application.
      BN_set_bit(m.b, 0);
      BN_set_bit(m.b, 2);
      set_hex(n.p(), bn_hex(m.b).c_str());
      TEE_BigIntMod(d.p(), a.p(), n.p());
      // BN_nnmod returns a value from 0 to m - 1 also for a negative x, which is what
      // TEE_BigIntMod must match; the remainder from BN_div would keep the sign.
      BN_nnmod(r.b, x.b, m.b, ctx);
      EXPECT_EQ(hex_of(d.p()), bn_hex(r.b)) << "mod";
      // BN gets reduced operands while the library gets a and b as they are, negative or larger
      // than n, so its own reduction is tested too.
      bn_ptr xr, yr;
      BN_nnmod(xr.b, x.b, m.b, ctx);
      BN_nnmod(yr.b, y.b, m.b, ctx);
      TEE_BigIntAddMod(d.p(), a.p(), b.p(), n.p());
      BN_mod_add(r.b, xr.b, yr.b, m.b, ctx);
      EXPECT_EQ(hex_of(d.p()), bn_hex(r.b)) << "addmod";
      TEE_BigIntSubMod(d.p(), a.p(), b.p(), n.p());
      BN_mod_sub(r.b, xr.b, yr.b, m.b, ctx);
      EXPECT_EQ(hex_of(d.p()), bn_hex(r.b)) << "submod";
      TEE_BigIntMulMod(d.p(), a.p(), b.p(), n.p());
      BN_mod_mul(r.b, xr.b, yr.b, m.b, ctx);
      EXPECT_EQ(hex_of(d.p()), bn_hex(r.b)) << "mulmod";
      TEE_BigIntSquareMod(d.p(), a.p(), n.p());
      BN_mod_sqr(r.b, xr.b, m.b, ctx);
      EXPECT_EQ(hex_of(d.p()), bn_hex(r.b)) << "squaremod";
      if (!BN_is_zero(x.b) && BN_mod_inverse(r.b, x.b, m.b, ctx) != nullptr) {
        TEE_BigIntInvMod(d.p(), a.p(), n.p());
        EXPECT_EQ(hex_of(d.p()), bn_hex(r.b)) << "invmod";
      }
    }
  }
  BN_CTX_free(ctx);
}

// Source and destination are the same number in the arithmetic calls, so an operation that wrote
// its result before it had read its operands would fail. -7 mod 5 is 3, not -2.
TEST_F(GpBigInt, AliasedOperandsAndSmallResults) {
  big a, b;
  set_hex(a.p(), "-7");
  set_hex(b.p(), "5");
  TEE_BigIntMod(a.p(), a.p(), b.p());
  EXPECT_EQ(hex_of(a.p()), "03");
  // The carry leaves the first limb: 2^32 - 1 doubled is 2^33 - 2. Its square is 2^66 - 2^35 + 4,
  // and the shift by 34, one limb and two bits, brings that down to 2^32 - 2.
  set_hex(a.p(), "FFFFFFFF");
  TEE_BigIntAdd(a.p(), a.p(), a.p());
  EXPECT_EQ(hex_of(a.p()), "01FFFFFFFE");
  TEE_BigIntSquare(a.p(), a.p());
  EXPECT_EQ(hex_of(a.p()), "03FFFFFFF800000004");
  TEE_BigIntNeg(b.p(), b.p());
  EXPECT_EQ(hex_of(b.p()), "-05");
  TEE_BigIntShiftRight(a.p(), a.p(), 34);
  EXPECT_EQ(hex_of(a.p()), "FFFFFFFE");
  TEE_BigIntShiftRight(a.p(), a.p(), 1000);
  EXPECT_EQ(TEE_BigIntCmpS32(a.p(), 0), 0);
  set_hex(a.p(), "8000000000000001");
  EXPECT_TRUE(TEE_BigIntGetBit(a.p(), 63));
  EXPECT_TRUE(TEE_BigIntGetBit(a.p(), 0));
  EXPECT_FALSE(TEE_BigIntGetBit(a.p(), 62));
  EXPECT_FALSE(TEE_BigIntGetBit(a.p(), 64));
  EXPECT_FALSE(TEE_BigIntGetBit(a.p(), 100000));
  EXPECT_EQ(TEE_BigIntGetBitCount(a.p()), 64u);
  EXPECT_EQ(TEE_BigIntGetBitCount(nullptr), 0u);
}

// The sum of two 2048-bit numbers of all ones needs 65 limbs. The top one, worth 1, is left out of
// the used length, so what remains is 2^2048 - 2: low limb 0xFFFFFFFE, then 63 limbs of all ones.
TEST_F(GpBigInt, ASumOneLimbTooLongIsCutToTheCapacity) {
  big a(66), b(66), d(66);
  std::vector<uint8_t> ff(256, 0xFF);
  ASSERT_EQ(TEE_BigIntConvertFromOctetString(a.p(), ff.data(), 256, 1), TEE_SUCCESS);
  ASSERT_EQ(TEE_BigIntConvertFromOctetString(b.p(), ff.data(), 256, 1), TEE_SUCCESS);
  TEE_BigIntAdd(d.p(), a.p(), b.p());
  EXPECT_EQ(d.w[0] >> 20, 64u);
  EXPECT_EQ((d.w[0] >> 8) & 0xFFF, 64u) << "the sum 2^2049 - 2 cut to 64 limbs";
  EXPECT_EQ(d.w[1], 0xFFFFFFFEu);
  EXPECT_EQ(d.w[64], 0xFFFFFFFFu);
  EXPECT_EQ(d.w[66], 0xA5A5A5A5u) << "nothing written past the spare limb";
  // A product that needs far more than the spare limb fails and leaves the
  // destination in bounds.
  big small(4);
  TEE_BigIntMul(small.p(), a.p(), b.p());
  EXPECT_LE((small.w[0] >> 8) & 0xFFF, 2u);
  EXPECT_EQ(small.w[4], 0xA5A5A5A5u);
}

// ends_application runs the call and reports whether it ended the application, letting the test
// carry on afterwards. a and b are 16 and 3; z is not set at first, so it is zero.
TEST_F(GpBigInt, MisuseEndsTheApplication) {
  big a, b, z;
  set_hex(a.p(), "10");
  set_hex(b.p(), "3");
  fk.log.clear();
  EXPECT_TRUE(ends_application([&] { TEE_BigIntDiv(nullptr, nullptr, a.p(), b.p()); }));
  ASSERT_FALSE(fk.log.empty());
  EXPECT_NE(fk.log.back().find("PanicCode[0xffff0006]"), std::string::npos) << fk.log.back();
  fk.log.clear();
  EXPECT_TRUE(ends_application([&] { TEE_BigIntDiv(a.p(), nullptr, a.p(), z.p()); }));
  EXPECT_NE(fk.log.back().find("PanicCode[0xffff3024]"), std::string::npos);
  big one;
  TEE_BigIntConvertFromS32(one.p(), 1);
  EXPECT_TRUE(ends_application([&] { TEE_BigIntMod(a.p(), a.p(), one.p()); }));
  EXPECT_TRUE(ends_application([&] { TEE_BigIntMulMod(a.p(), a.p(), a.p(), z.p()); }));
  EXPECT_TRUE(ends_application([&] { TEE_BigIntInvMod(a.p(), z.p(), b.p()); }));
  set_hex(z.p(), "-5");
  EXPECT_TRUE(ends_application([&] { TEE_BigIntSquareMod(a.p(), a.p(), z.p()); }));
  // Null operands are ignored.
  EXPECT_FALSE(ends_application([&] {
    TEE_BigIntAdd(nullptr, a.p(), b.p());
    TEE_BigIntMod(a.p(), a.p(), nullptr);
    TEE_BigIntDiv(a.p(), b.p(), nullptr, b.p());
  }));
  // a was the destination of several calls above, yet neither a panic nor an ignored call changed
  // it.
  EXPECT_EQ(hex_of(a.p()), "10");
}

// Bezout coefficients are not unique: for 240 and 46, both -9, 47 and 14, -73 give 2. The test
// therefore checks the gcd against BN and the coefficients through the identity.
TEST_F(GpBigInt, ExtendedGcdGivesBezoutCoefficients) {
  const char *k_pairs[][2] = {{"F0", "2E"}, {"-F0", "2E"}, {"2E", "-F0"}, {"0", "7"}, {"7", "0"},
                              {"123456789ABCDEF0123456789", "FEDCBA9876543210FEDCBA98"}};
  BN_CTX *ctx = BN_CTX_new();
  for (auto &pr : k_pairs) {
    SCOPED_TRACE(std::string(pr[0]) + " , " + pr[1]);
    big a, b, g, u, v;
    set_hex(a.p(), pr[0]);
    set_hex(b.p(), pr[1]);
    TEE_BigIntComputeExtendedGcd(g.p(), u.p(), v.p(), a.p(), b.p());
    bn_ptr x, y, gg, uu, vv, t, s;
    BN_hex2bn(&x.b, pr[0]);
    BN_hex2bn(&y.b, pr[1]);
    BN_gcd(gg.b, x.b, y.b, ctx);
    EXPECT_EQ(hex_of(g.p()), bn_hex(gg.b));
    BN_hex2bn(&uu.b, hex_of(u.p()).c_str());
    BN_hex2bn(&vv.b, hex_of(v.p()).c_str());
    BN_mul(t.b, uu.b, x.b, ctx);
    BN_mul(s.b, vv.b, y.b, ctx);
    BN_add(t.b, t.b, s.b);
    EXPECT_EQ(bn_hex(t.b), bn_hex(gg.b)) << "u a + v b = gcd";
  }
  big a, b, g, u, v;
  set_hex(a.p(), "F0");
  set_hex(b.p(), "2E");
  TEE_BigIntComputeExtendedGcd(g.p(), u.p(), v.p(), a.p(), b.p());
  EXPECT_EQ(hex_of(g.p()), "02");
  set_hex(b.p(), "2F");
  EXPECT_TRUE(TEE_BigIntRelativePrime(a.p(), b.p()));
  set_hex(b.p(), "2E");
  EXPECT_FALSE(TEE_BigIntRelativePrime(a.p(), b.p()));
  BN_CTX_free(ctx);
}

// A confidence of 0 and one of 200 must give the same verdict. 561 is 3 * 11 * 17 and passes the
// Fermat test for every base coprime to it, and 2^256 - 1 is divisible by 3.
TEST_F(GpBigInt, PrimalityIgnoresConfidenceAndUsesTheEngine) {
  big a;
  const struct {
    const char *hex;
    int32_t result;
  } k_cases[] = {
      {"2", 1}, {"3", 1}, {"1", 0}, {"0", 0}, {"-7", 0}, {"4", 0}, {"231", 0} /* 561, Carmichael */,
      {"FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF", 1} /* P-256 p */,
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 0},
      // The product of two 64-bit primes.
      {"FFFFFFFFFFFFFF9A0000000000000A1D", 0},
  };
  for (const auto &c : k_cases) {
    set_hex(a.p(), c.hex);
    EXPECT_EQ(TEE_BigIntIsProbablePrime(a.p(), 0), c.result) << c.hex;
    EXPECT_EQ(TEE_BigIntIsProbablePrime(a.p(), 200), c.result) << c.hex;
  }
  set_hex(a.p(), "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  fk.random_short = 1;
  EXPECT_EQ(TEE_BigIntIsProbablePrime(a.p(), 0), -1) << "a short delivery of random bytes is a failure";
  fk.random_short = 0;
}

// Montgomery form: ConvertToFMM gives x R mod N, ComputeFMM multiplies two such values and divides
// by R, and ConvertFromFMM removes the last R, so the result must equal a plain MulMod. The
// context must be initialised first, and N must be odd for n0 to exist.
TEST_F(GpBigInt, FastModularMultiplicationMatchesBn) {
  const char *hn = "C7F1B7A5D3E19F0B5A3C2D1E0F9A8B7C6D5E4F30211223344556677889AABBCD";
  big n(10), a(10), b(10), fa(10), fb(10), fr(10), r(10);
  set_hex(n.p(), hn);
  std::vector<uint32_t> ctx(TEE_BigIntFMMContextSizeInU32(32 * 8), 0xDEADBEEF);
  TEE_BigIntInitFMMContext(ctx.data(), ctx.size() - 1, n.p());
  EXPECT_EQ(ctx[0], 0xDEADBEEFu) << "a context one word short is not written";
  TEE_BigIntInitFMMContext(ctx.data(), ctx.size(), n.p());
  std::string ha = random_hex(250, false), hb = random_hex(256, false);
  set_hex(a.p(), ha.c_str());
  set_hex(b.p(), hb.c_str());
  TEE_BigIntMod(b.p(), b.p(), n.p());
  TEE_BigIntConvertToFMM(fa.p(), a.p(), n.p(), ctx.data());
  TEE_BigIntConvertToFMM(fb.p(), b.p(), n.p(), ctx.data());
  TEE_BigIntComputeFMM(fr.p(), fa.p(), fb.p(), n.p(), ctx.data());
  TEE_BigIntConvertFromFMM(r.p(), fr.p(), n.p(), ctx.data());
  big expect(20);
  TEE_BigIntMulMod(expect.p(), a.p(), b.p(), n.p());
  EXPECT_EQ(hex_of(r.p()), hex_of(expect.p()));
  // x R mod N, with R = 2^256 for this modulus.
  bn_ptr x, m, R;
  BN_CTX *bctx = BN_CTX_new();
  BN_hex2bn(&x.b, ha.c_str());
  BN_hex2bn(&m.b, hn);
  BN_lshift(R.b, BN_value_one(), 256);
  BN_mod_mul(x.b, x.b, R.b, m.b, bctx);
  EXPECT_EQ(hex_of(fa.p()), bn_hex(x.b));
  EXPECT_EQ(ctx[0], 256u) << "ri";
  // The product wraps at 32 bits, where all ones mean -1. With a low limb of 3, n0 would be
  // 0x55555555.
  EXPECT_EQ(ctx[1] * n.w[1], 0xFFFFFFFFu) << "n0 = -1/N mod 2^32";
  BN_CTX_free(bctx);
}

}  // namespace
