// The GP big integers on libcrypto's BN. A number stays in the application's
// memory between calls: each call reads the operands' limbs into BN numbers,
// lets BN compute, and writes the result's limbs and header back.
//
// libcrypto 3 keeps its BIGNUM record opaque, so BN cannot be pointed at the
// caller's limbs directly; the limbs are moved in and out instead (BN_ULONG
// is 32 bits in this build, so the byte order is that of the limb array).
#include <openssl/bn.h>

#include <climits>
#include <cstring>

#include "tee_internal_api.h"
#include "tee_internal_bigint.h"
#include "tessera.h"
#include "koru_services.h"

namespace {

// The value put_header places in bits 4 to 7 of each header it writes; the readers below never
// look at it.
constexpr uint32_t kFlagsCallerMemory = 2;
constexpr uint32_t kMaxLimbs = TEE_BIGINT_MAX_LIMBS;

// Word 0 is the header: capacity in limbs from bit 20 up, limbs in use in bits 8 to 19, the sign
// in bit 3. The limbs follow from word 1, least significant first, so the top limb in use is
// b[used].
uint32_t cap_of(const TEE_BigInt *b) { return b[0] >> 20; }
uint32_t used_of(const TEE_BigInt *b) {
  uint32_t used = (b[0] >> 8) & 0xFFF;
  uint32_t cap = cap_of(b);
  // A header damaged by the application must not take the read out of bounds.
  return used > cap ? cap : used;
}
bool neg_of(const TEE_BigInt *b) { return (b[0] >> 3 & 1) != 0; }

// Zero is never written as negative: the sign is dropped when no limb is in use. With cap 4, used
// 1 and neg true the word is 0x00400128. The fields are not masked, so cap and used must each fit
// in 12 bits.
void put_header(TEE_BigInt *b, uint32_t cap, uint32_t used, bool neg) {
  b[0] = cap << 20 | used << 8 | kFlagsCallerMemory << 4 | ((neg && used != 0) ? 1u : 0u) << 3;
}

// One call's BN context; freed (and its numbers wiped) on every way out.
struct bn_frame {
  // A failed allocation leaves ctx null, and get() and load() then return null. Callers therefore
  // test the numbers they took rather than the frame itself.
  BN_CTX *ctx = BN_CTX_secure_new();
  bn_frame() {
    if (ctx != nullptr) BN_CTX_start(ctx);
  }
  ~bn_frame() {
    if (ctx != nullptr) {
      BN_CTX_end(ctx);
      BN_CTX_free(ctx);
    }
  }
  bn_frame(const bn_frame &) = delete;
  bn_frame &operator=(const bn_frame &) = delete;
  // The number belongs to the context and dies with the frame, so it must not be freed or kept.
  // After one failed BN_CTX_get the later ones fail too, which is why some callers test just the
  // last number they took.
  BIGNUM *get() { return ctx != nullptr ? BN_CTX_get(ctx) : nullptr; }
  // A number holding the value of a TEE_BigInt, or null.
  BIGNUM *load(const TEE_BigInt *b) {
    BIGNUM *n = get();
    if (n == nullptr || !load_into(n, b)) return nullptr;
    return n;
  }
  static bool load_into(BIGNUM *n, const TEE_BigInt *b) {
    uint32_t used = used_of(b);
    // Zero limbs in use give a length of 0, which BN reads as the value zero. Zero limbs at the
    // top do no harm here, because BN drops them itself.
    if (BN_lebin2bn(reinterpret_cast<const unsigned char *>(b + 1), static_cast<int>(used * 4), n) == nullptr)
      return false;
    BN_set_negative(n, neg_of(b) && !BN_is_zero(n) ? 1 : 0);
    return true;
  }
};

// The room a result may take: the capacity alone, or with the spare limb.
enum class room { capacity, spare };

// Writes v into dest. With the spare limb a result of capacity + 1 limbs is
// cut to capacity limbs; anything longer is a failed operation, which leaves
// dest as it was (in bounds).
bool store(TEE_BigInt *dest, BIGNUM *v, room r) {
  // The capacity comes from dest's own header, so dest must have been through TEE_BigIntInit (or
  // carry a valid header) before it can receive a result.
  uint32_t cap = cap_of(dest);
  uint32_t limbs = (static_cast<uint32_t>(BN_num_bytes(v)) + 3) / 4;
  uint32_t limit = r == room::spare ? cap + 1 : cap;
  if (limbs > limit) return false;
  // BN_mask_bits keeps the low cap * 32 bits. With capacity 2, the three-limb result
  // 0x1_00000005_00000007 is stored as 0x00000005_00000007; a four-limb one was already refused
  // above.
  if (limbs > cap && !BN_mask_bits(v, static_cast<int>(cap * 32))) return false;
  auto *out = reinterpret_cast<unsigned char *>(dest + 1);
  // The pad length is the whole capacity, so limbs above the value are overwritten with zeros and
  // nothing of an earlier value stays behind. The used count is then found by walking down from
  // the top, which also covers a cut result whose remaining top limbs are zero.
  if (BN_bn2lebinpad(v, out, static_cast<int>(cap * 4)) < 0) return false;
  uint32_t used = cap;
  while (used > 0 && dest[used] == 0) used--;
  put_header(dest, cap, used, BN_is_negative(v) != 0);
  return true;
}

// A modulus below 2 (negative ones included).
bool is_below_two(const TEE_BigInt *n) {
  uint32_t used = used_of(n);
  if (used == 0) return true;
  if (neg_of(n)) return true;
  return used == 1 && n[1] < 2;
}

using bn_binary = int (*)(BIGNUM *, const BIGNUM *, const BIGNUM *);

// Both operands are copied into BN numbers before dest is written, so dest may be the same number
// as a or b. On a failure dest keeps its old value, and the caller gets no sign of it.
void binary_op(TEE_BigInt *dest, const TEE_BigInt *a, const TEE_BigInt *b, bn_binary op) {
  if (dest == nullptr || a == nullptr || b == nullptr) return;
  bn_frame f;
  BIGNUM *x = f.load(a), *y = f.load(b), *z = f.get();
  if (x == nullptr || y == nullptr || z == nullptr || !op(z, x, y)) return;
  store(dest, z, room::spare);
}

using bn_modular = int (*)(BIGNUM *, const BIGNUM *, const BIGNUM *, const BIGNUM *, BN_CTX *);

void modular_op(TEE_BigInt *dest, const TEE_BigInt *a, const TEE_BigInt *b, const TEE_BigInt *n, bn_modular op) {
  if (dest == nullptr || a == nullptr || b == nullptr || n == nullptr) return;
  // The modulus is tested before the frame is built, as a panic does not come back to run the
  // destructor.
  if (is_below_two(n)) TEE_Panic(TEE_ERROR_TARGET_DEAD);
  bn_frame f;
  BIGNUM *x = f.load(a), *y = f.load(b), *m = f.load(n), *z = f.get();
  if (x == nullptr || y == nullptr || m == nullptr || z == nullptr) return;
  // BN's modular operations want their operands reduced already.
  if (!BN_nnmod(x, x, m, f.ctx) || !BN_nnmod(y, y, m, f.ctx) || !op(z, x, y, m, f.ctx)) return;
  store(dest, z, room::spare);
}

// ---- exact division --------------------------------------------------------

// Inverses of the odd bytes modulo 256, indexed by bits 1..7.
constexpr uint8_t make_inverse(uint32_t d) {
  // An odd d has exactly one inverse modulo 256 and it is odd, so stepping through the odd values
  // ends. For d = 3 it stops at 171, since 3 * 171 = 513 = 0x201. An even d would never end the
  // loop.
  uint32_t x = 1;
  while (((d * x) & 0xFF) != 1) x += 2;
  return static_cast<uint8_t>(x);
}
struct inverse_table {
  uint8_t v[128];
  constexpr inverse_table() : v() {
    for (uint32_t i = 0; i < 128; i++) v[i] = make_inverse(2 * i + 1);
  }
};
constexpr inverse_table kOddInverses;

// Newton's step: if d * x = 1 + e, the next product is 1 - e * e, so each line doubles the number
// of correct low bits, from the table's 8 to 32. For d = 3: 171, then 0xFFFEAAAB, then 0xAAAAAAAB.
// d must be odd; an even number has no inverse here.
uint32_t inverse_mod_2_32(uint32_t d) {
  uint32_t x = kOddInverses.v[(d >> 1) & 0x7F];
  x = x * (2 - d * x);  // 16 bits
  x = x * (2 - d * x);  // 32 bits
  return x;
}

// q = a / b for an a known to be a multiple of b (Jebelean). False when b is
// zero, longer than a, or the division is not exact after all.
bool exact_divide(BIGNUM *q, const BIGNUM *a, const BIGNUM *b) {
  // This test comes first, so a zero dividend gives quotient 0 whatever the divisor is. The one
  // caller deals with a zero divisor before it calls.
  if (BN_is_zero(a)) {
    BN_zero(q);
    return true;
  }
  if (BN_is_zero(b) || BN_ucmp(b, a) > 0) return false;
  int an = (BN_num_bytes(a) + 3) / 4, bn = (BN_num_bytes(b) + 3) / 4;
  // One extra limb each keeps the running subtraction in bounds.
  uint32_t *x = static_cast<uint32_t *>(OPENSSL_zalloc(static_cast<size_t>(an + 1) * 4));
  uint32_t *y = static_cast<uint32_t *>(OPENSSL_zalloc(static_cast<size_t>(bn + 1) * 4));
  uint32_t *r = static_cast<uint32_t *>(OPENSSL_zalloc(static_cast<size_t>(an + 1) * 4));
  bool ok = x != nullptr && y != nullptr && r != nullptr;
  if (ok) {
    BN_bn2lebinpad(a, reinterpret_cast<unsigned char *>(x), an * 4);
    BN_bn2lebinpad(b, reinterpret_cast<unsigned char *>(y), bn * 4);
    // Halve both while the divisor is even.
    while (ok && (y[0] & 1) == 0) {
      // An odd dividend over an even divisor cannot divide exactly. Otherwise halving both keeps
      // the quotient: 12 / 4 becomes 6 / 2, then 3 / 1. The loop ends because the divisor is not
      // zero, and it is needed because only an odd low limb has an inverse modulo 2^32.
      if ((x[0] & 1) != 0) {
        ok = false;
        break;
      }
      for (int i = 0; i < an; i++) x[i] = x[i] >> 1 | (i + 1 < an ? x[i + 1] << 31 : 0);
      for (int i = 0; i < bn; i++) y[i] = y[i] >> 1 | (i + 1 < bn ? y[i + 1] << 31 : 0);
    }
  }
  if (ok) {
    while (bn > 1 && y[bn - 1] == 0) bn--;
    // The quotient is built from its lowest limb up, with no trial division. w * x[i] is the one
    // limb whose product with y matches x in limb i, so the subtraction clears that limb. For 21 /
    // 3, w is 0xAAAAAAAB, w * 21 wraps to 7, and 21 - 7 * 3 leaves 0.
    uint32_t w = inverse_mod_2_32(y[0]);
    int qn = an - bn + 1;
    if (qn < 1) ok = false;
    for (int i = 0; ok && i < qn; i++) {
      uint32_t qi = w * x[i];
      r[i] = qi;
      // x -= qi * y << (32 i)
      uint64_t borrow = 0, carry = 0;
      for (int j = 0; j < bn && i + j < an; j++) {
        uint64_t prod = static_cast<uint64_t>(qi) * y[j] + carry;
        carry = prod >> 32;
        // The difference is taken in 64 bits; when it goes below zero it wraps and sets bit 63,
        // which is the borrow for the next limb.
        uint64_t sub = static_cast<uint64_t>(x[i + j]) - static_cast<uint32_t>(prod) - borrow;
        x[i + j] = static_cast<uint32_t>(sub);
        borrow = (sub >> 63) & 1;
      }
      // The product's last carry is taken off the limb just above the divisor's span; after that
      // only a borrow can travel further up.
      for (int j = i + bn; j < an && (carry != 0 || borrow != 0); j++) {
        uint64_t sub = static_cast<uint64_t>(x[j]) - static_cast<uint32_t>(carry) - borrow;
        carry = 0;
        x[j] = static_cast<uint32_t>(sub);
        borrow = (sub >> 63) & 1;
      }
    }
    if (ok) {
      // A limb left over means the dividend was not a multiple of the divisor.
      for (int i = 0; i < an; i++) ok = ok && x[i] == 0;
    }
    if (ok) ok = BN_lebin2bn(reinterpret_cast<unsigned char *>(r), qn * 4, q) != nullptr;
    // A quotient that wrapped past the dividend's limbs would still leave
    // them zero: only a product equal to the dividend proves the division.
    if (ok) {
      // For 4 / 3 the loop gives 0xAAAAAAAC and leaves x at 0, because 3 * 0xAAAAAAAC =
      // 0x200000004 has 4 as its low limb. The full product differs from 4, so the division is
      // refused. Signs play no part in this comparison; they are set afterwards.
      BIGNUM *check = BN_new();
      BN_CTX *ctx = BN_CTX_new();
      ok = check != nullptr && ctx != nullptr && BN_mul(check, q, b, ctx) && BN_ucmp(check, a) == 0;
      BN_free(check);
      BN_CTX_free(ctx);
    }
    if (ok) BN_set_negative(q, (BN_is_negative(a) != BN_is_negative(b)) && !BN_is_zero(q));
  }
  OPENSSL_clear_free(x, x ? static_cast<size_t>(an + 1) * 4 : 0);
  // bn may be smaller than at allocation, but the limbs it dropped are zero, so the shorter wipe
  // still covers the divisor's value.
  OPENSSL_clear_free(y, y ? static_cast<size_t>(bn + 1) * 4 : 0);
  OPENSSL_clear_free(r, r ? static_cast<size_t>(an + 1) * 4 : 0);
  return ok;
}

// ---- primality ---------------------------------------------------------------

int rounds_for(int bits) {
  // The first row that fits wins, so the rows must stay in falling order of bits. 1024 bits falls
  // to the 850 row and gets 3 rounds, 512 bits to the 450 row and gets 6; below 150 bits the count
  // is 27.
  static const struct {
    int bits, rounds;
  } k_rows[] = {{1300, 2}, {850, 3}, {650, 4}, {550, 5}, {450, 6}, {400, 7},
                {350, 8},  {300, 9}, {250, 12}, {200, 15}, {150, 18}};
  for (const auto &r : k_rows)
    if (bits >= r.bits) return r.rounds;
  return 27;
}

// A witness in [1, m - 1] from the crypto engine's random bytes.
bool random_witness(BIGNUM *w, const BIGNUM *m_minus_1, BN_CTX *ctx) {
  // Eight bytes more than m - 1 needs make the bias of the reduction negligible. The reduction
  // gives 0 to m - 2 and the added 1 shifts that to 1 to m - 1. Numbers too long for the stack
  // buffer use the heap.
  int n = BN_num_bytes(m_minus_1) + 8;
  unsigned char buf[520 + 8];
  unsigned char *p = n <= static_cast<int>(sizeof buf) ? buf : static_cast<unsigned char *>(OPENSSL_malloc(n));
  if (p == nullptr) return false;
  bool ok = koru_prng_getdata(p, static_cast<uint32_t>(n)) == static_cast<uint32_t>(n) &&
            BN_bin2bn(p, n, w) != nullptr && BN_nnmod(w, w, m_minus_1, ctx) && BN_add_word(w, 1);
  OPENSSL_cleanse(p, static_cast<size_t>(n));
  if (p != buf) OPENSSL_free(p);
  return ok;
}

// Miller-Rabin: 1 probably prime, 0 composite, -1 failure.
int miller_rabin(const BIGNUM *m, BN_CTX *ctx) {
  // These cases leave an odd m of at least 5, which the rest relies on: Montgomery arithmetic
  // needs an odd modulus, and m - 1 must be even and not zero for the search for its lowest set
  // bit to end.
  if (BN_is_negative(m) || BN_cmp(m, BN_value_one()) <= 0) return 0;
  if (BN_is_word(m, 2) || BN_is_word(m, 3)) return 1;
  if (!BN_is_odd(m)) return 0;
  BN_CTX_start(ctx);
  BIGNUM *m1 = BN_CTX_get(ctx), *d = BN_CTX_get(ctx), *w = BN_CTX_get(ctx), *y = BN_CTX_get(ctx);
  BN_MONT_CTX *mont = BN_MONT_CTX_new();
  int result = -1;
  if (y != nullptr && mont != nullptr && BN_MONT_CTX_set(mont, m, ctx) && BN_copy(m1, m) && BN_sub_word(m1, 1)) {
    int s = 0;
    while (!BN_is_bit_set(m1, s)) s++;
    // Writes m - 1 as d * 2^s with d odd. For m = 13 that is 12 = 3 * 2^2. Witness 2 gives y = 2^3
    // = 8, neither 1 nor 12; one squaring gives 64 mod 13 = 12, so the round passes.
    if (BN_rshift(d, m1, s)) {
      result = 1;
      for (int round = rounds_for(BN_num_bits(m)); round > 0 && result == 1; round--) {
        if (!random_witness(w, m1, ctx) || !BN_mod_exp_mont(y, w, d, m, ctx, mont)) {
          result = -1;
          break;
        }
        if (BN_is_one(y) || BN_cmp(y, m1) == 0) continue;
        bool found = false;
        // At most s - 1 squarings are worth trying. Reaching 1 without meeting m - 1 first shows a
        // square root of 1 other than 1 and m - 1, which a prime modulus does not have.
        for (int i = 1; i < s && !found; i++) {
          if (!BN_mod_mul(y, y, y, m, ctx)) {
            result = -1;
            break;
          }
          if (BN_cmp(y, m1) == 0) found = true;
          else if (BN_is_one(y)) break;
        }
        // An arithmetic failure has already set result to -1 and must not be turned into
        // "composite" here.
        if (result == 1 && !found) result = 0;
      }
    }
  }
  BN_MONT_CTX_free(mont);
  BN_CTX_end(ctx);
  return result;
}

// ---- fast modular multiplication context ---------------------------------------

// Context layout (words): ri, n0, n0 high (0), flags, capacity, N's limb
// count, R² mod N's limb count, reserved; then N and R² mod N at the
// capacity each.
constexpr uint32_t kCtxFixed = 8;
constexpr uint32_t kCtxValid = 1;

struct fmm_view {
  uint32_t ri, n0, cap;
  const uint32_t *n_limbs, *rr_limbs;
  uint32_t n_used, rr_used;
};

// The context lies in the application's memory, so its counts are checked against the capacity
// before a limb is read through the view. The pointers are set before that check: on false the
// view must not be used. The view points into c and lives no longer than c does.
bool fmm_read(const TEE_BigIntFMMContext *c, fmm_view *v) {
  if ((c[3] & kCtxValid) == 0) return false;
  v->ri = c[0];
  v->n0 = c[1];
  v->cap = c[4];
  v->n_used = c[5];
  v->rr_used = c[6];
  v->n_limbs = c + kCtxFixed;
  v->rr_limbs = c + kCtxFixed + v->cap;
  return v->cap <= kMaxLimbs && v->n_used <= v->cap && v->rr_used <= v->cap && v->n_used > 0;
}

// A Montgomery context for the modulus kept in an FMM context.
BN_MONT_CTX *fmm_mont(const TEE_BigIntFMMContext *c, BIGNUM *n, BN_CTX *ctx) {
  fmm_view v;
  if (!fmm_read(c, &v)) return nullptr;
  if (BN_lebin2bn(reinterpret_cast<const unsigned char *>(v.n_limbs), static_cast<int>(v.n_used * 4), n) == nullptr)
    return nullptr;
  BN_MONT_CTX *m = BN_MONT_CTX_new();
  if (m != nullptr && !BN_MONT_CTX_set(m, n, ctx)) {
    BN_MONT_CTX_free(m);
    m = nullptr;
  }
  return m;
}

enum class fmm_step { to, from, mul };

// The three steps fit together through R, a power of two above N: "to" gives x * R, "from" gives x
// / R and "mul" gives x * y / R, all modulo N. With N = 7 and R = 2^32 (4 modulo 7), 3 and 2
// become 5 and 1, "mul" gives 3 and "from" gives 6 = 3 * 2.
void fmm_apply(TEE_BigInt *dest, const TEE_BigInt *a, const TEE_BigInt *b, const TEE_BigIntFMMContext *c,
               fmm_step step) {
  bn_frame f;
  BIGNUM *n = f.get(), *x = f.load(a), *z = f.get();
  BIGNUM *y = b != nullptr ? f.load(b) : nullptr;
  if (n == nullptr || x == nullptr || z == nullptr || (b != nullptr && y == nullptr)) return;
  // This must come before the reductions below, because n has no value until fmm_mont loads it.
  BN_MONT_CTX *m = fmm_mont(c, n, f.ctx);
  if (m == nullptr) return;
  bool ok = BN_nnmod(x, x, n, f.ctx) != 0;
  if (ok && y != nullptr) ok = BN_nnmod(y, y, n, f.ctx) != 0;
  if (ok) {
    switch (step) {
      case fmm_step::to: ok = BN_to_montgomery(z, x, m, f.ctx) != 0; break;
      case fmm_step::from: ok = BN_from_montgomery(z, x, m, f.ctx) != 0; break;
      case fmm_step::mul: ok = BN_mod_mul_montgomery(z, x, y, m, f.ctx) != 0; break;
    }
  }
  BN_MONT_CTX_free(m);
  if (ok) store(dest, z, room::spare);
}

}  // namespace

extern "C" {

// Sizes are in 32-bit words. For 2048 bits this is 3 * 64 + 25 = 217, which covers the 8 fixed
// words plus two runs of 64 limbs that the context setup writes.
size_t TEE_BigIntFMMContextSizeInU32(size_t bits) { return 3 * ((bits + 31) / 32) + 25; }
// Two words more than the limbs, to match TEE_BigIntInit, which takes 2 off the length to get the
// capacity: 2048 bits give 66 words and a capacity of 64.
size_t TEE_BigIntFMMSizeInU32(size_t bits) { return (bits + 31) / 32 + 2; }

void TEE_BigIntInit(TEE_BigInt *b, size_t len) {
  // Too short a length leaves the header unwritten. Otherwise only the header is set: the limbs
  // keep what was in memory, and the used count of 0 makes the number read as zero.
  if (b == nullptr || len < 3) return;
  uint32_t cap = len > kMaxLimbs + 2 ? kMaxLimbs : static_cast<uint32_t>(len - 2);
  put_header(b, cap, 0, false);
}

void TEE_BigIntInitFMM(TEE_BigIntFMM *b, size_t len) { TEE_BigIntInit(b, len); }

void TEE_BigIntInitFMMContext(TEE_BigIntFMMContext *c, size_t len, const TEE_BigInt *modulus) {
  if (c == nullptr || modulus == nullptr) return;
  uint32_t cap = cap_of(modulus);
  // The size asked for follows the modulus's capacity, not its value, because both limb runs are
  // laid out at that capacity. A short buffer is left untouched.
  if (len < TEE_BigIntFMMContextSizeInU32(32 * static_cast<size_t>(cap))) return;
  bn_frame f;
  BIGNUM *n = f.load(modulus);
  BN_MONT_CTX *m = BN_MONT_CTX_new();
  if (f.ctx == nullptr || n == nullptr || m == nullptr) {
    BN_MONT_CTX_free(m);
    koru_log(KORU_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", "TEE_BigIntInitFMMContext", __LINE__, "Out of memory",
             0xffff000cu);
    TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  }
  // Clearing the block also clears the valid flag. A zero or even modulus, or a BN failure,
  // therefore leaves a context that fmm_read refuses, and later FMM calls keep their dest
  // unchanged.
  std::memset(c, 0, len * 4);
  BN_set_negative(n, 0);
  bool ok = !BN_is_zero(n) && BN_is_odd(n) && BN_MONT_CTX_set(m, n, f.ctx);
  BIGNUM *rr = f.get();
  if (ok && rr != nullptr) {
    uint32_t ri = 32 * static_cast<uint32_t>((BN_num_bits(n) + 31) / 32);
    // R² mod N, R = 2^ri.
    ok = BN_lshift(rr, BN_value_one(), static_cast<int>(2 * ri)) && BN_nnmod(rr, rr, n, f.ctx);
    if (ok) {
      c[0] = ri;
      // This is -1/N modulo 2^32, taken from the lowest limb alone; the oddness test above is what
      // makes the inverse exist. For a low limb of 3 it is 0x55555555, and 3 * 0x55555555 =
      // 0xFFFFFFFF.
      c[1] = 0u - inverse_mod_2_32(modulus[1]);
      c[2] = 0;
      c[4] = cap;
      c[5] = static_cast<uint32_t>((BN_num_bytes(n) + 3) / 4);
      c[6] = static_cast<uint32_t>((BN_num_bytes(rr) + 3) / 4);
      BN_bn2lebinpad(n, reinterpret_cast<unsigned char *>(c + kCtxFixed), static_cast<int>(cap * 4));
      BN_bn2lebinpad(rr, reinterpret_cast<unsigned char *>(c + kCtxFixed + cap), static_cast<int>(cap * 4));
      // The flag is set last, once the counts and both limb runs are in place.
      c[3] = kCtxValid;
    }
  }
  BN_MONT_CTX_free(m);
}

uint32_t TEE_BigIntConvertFromOctetString(TEE_BigInt *dest, const uint8_t *buf, size_t len, int32_t sign) {
  if (dest == nullptr || buf == nullptr) return TEE_ERROR_OVERFLOW;
  uint32_t cap = cap_of(dest);
  // The test is on the length given, so leading zero bytes count towards it. Bytes 01 02 03 04 05
  // need a capacity of 2 and give the limbs 0x02030405 and 0x01.
  if (len > 4 * static_cast<size_t>(cap) || len > INT_MAX) return TEE_ERROR_OVERFLOW;
  bn_frame f;
  BIGNUM *v = f.get();
  if (v == nullptr || BN_bin2bn(buf, static_cast<int>(len), v) == nullptr) return TEE_ERROR_OVERFLOW;
  BN_set_negative(v, sign < 0 && !BN_is_zero(v) ? 1 : 0);
  return store(dest, v, room::capacity) ? TEE_SUCCESS : TEE_ERROR_OVERFLOW;
}

uint32_t TEE_BigIntConvertToOctetString(uint8_t *buf, size_t *len, const TEE_BigInt *src) {
  if (buf == nullptr || src == nullptr || len == nullptr) return TEE_ERROR_SHORT_BUFFER;
  // The buffer must hold the full capacity, however small the value is. That bound also keeps the
  // backward writes below inside the buffer. The value 0x102 at capacity 1 in a 6-byte buffer
  // comes out as 00 00 00 00 01 02. The sign is not written.
  if (*len < 4 * static_cast<size_t>(cap_of(src))) return TEE_ERROR_SHORT_BUFFER;
  std::memset(buf, 0, *len);
  uint32_t used = used_of(src);
  // Big-endian magnitude, right-aligned at the buffer's end.
  uint8_t *p = buf + *len;
  for (uint32_t i = 0; i < used; i++) {
    uint32_t w = src[1 + i];
    for (int k = 0; k < 4; k++) *--p = static_cast<uint8_t>(w >> (8 * k));
  }
  return TEE_SUCCESS;
}

void TEE_BigIntConvertFromS32(TEE_BigInt *dest, int32_t v) {
  if (dest == nullptr || cap_of(dest) == 0) return;
  // Negating as unsigned gives the right magnitude for the smallest value too: -2^31 becomes
  // 0x80000000, where a signed negation would overflow.
  uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  dest[1] = mag;
  put_header(dest, cap_of(dest), mag != 0 ? 1 : 0, v < 0);
}

uint32_t TEE_BigIntConvertToS32(int32_t *dest, const TEE_BigInt *src) {
  if (dest == nullptr || src == nullptr) return TEE_ERROR_OVERFLOW;
  uint32_t used = used_of(src);
  if (used > 1) return TEE_ERROR_OVERFLOW;
  uint32_t mag = used == 0 ? 0 : src[1];
  if (!neg_of(src)) {
    if (mag > 0x7FFFFFFFu) return TEE_ERROR_OVERFLOW;
    *dest = static_cast<int32_t>(mag);
  } else {
    // The negative side reaches one further than the positive: a magnitude of 0x80000000 is
    // accepted here as -2^31 but refused above.
    if (mag > 0x80000000u) return TEE_ERROR_OVERFLOW;
    *dest = static_cast<int32_t>(0u - mag);
  }
  return TEE_SUCCESS;
}

// 0 means equal, but it is also the answer for a null operand or a failed load.
int32_t TEE_BigIntCmp(const TEE_BigInt *a, const TEE_BigInt *b) {
  if (a == nullptr || b == nullptr) return 0;
  bn_frame f;
  BIGNUM *x = f.load(a), *y = f.load(b);
  if (x == nullptr || y == nullptr) return 0;
  int c = BN_cmp(x, y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int32_t TEE_BigIntCmpS32(const TEE_BigInt *a, int32_t v) {
  if (a == nullptr) return 0;
  uint32_t used = used_of(a);
  // A number of two or more limbs is replaced by 0xFFFFFFFF, which lies beyond the range of v on
  // either side, so the order still comes out right without BN. The 64-bit type lets that
  // magnitude be negated.
  int64_t mag = used == 0 ? 0 : (used == 1 ? static_cast<int64_t>(a[1]) : static_cast<int64_t>(0xFFFFFFFFu));
  int64_t x = neg_of(a) ? -mag : mag;
  return x > v ? 1 : (x < v ? -1 : 0);
}

void TEE_BigIntShiftRight(TEE_BigInt *dest, const TEE_BigInt *op, size_t bits) {
  if (dest == nullptr || op == nullptr) return;
  bn_frame f;
  BIGNUM *x = f.load(op), *z = f.get();
  if (x == nullptr || z == nullptr) return;
  // Shifting out all the bits is answered directly, which also keeps the cast to int below within
  // range. The magnitude is shifted and the sign kept: -5 shifted by 1 is -2.
  if (bits >= static_cast<size_t>(BN_num_bits(x))) BN_zero(z);
  else if (!BN_rshift(z, x, static_cast<int>(bits))) return;
  store(dest, z, room::spare);
}

bool TEE_BigIntGetBit(const TEE_BigInt *src, uint32_t i) {
  if (src == nullptr) return false;
  uint32_t limb = i / 32;
  if (limb >= used_of(src)) return false;
  return (src[1 + limb] >> (i % 32) & 1) != 0;
}

// Counts the bits of the magnitude. Zero limbs at the top are skipped first, since __builtin_clz
// has no defined result for 0. The limbs 0 and 1 (2^32) give 32 + 1 = 33.
uint32_t TEE_BigIntGetBitCount(const TEE_BigInt *src) {
  if (src == nullptr) return 0;
  uint32_t used = used_of(src);
  while (used > 0 && src[used] == 0) used--;
  if (used == 0) return 0;
  return 32 * (used - 1) + (32 - static_cast<uint32_t>(__builtin_clz(src[used])));
}

void TEE_BigIntAdd(TEE_BigInt *dest, const TEE_BigInt *a, const TEE_BigInt *b) { binary_op(dest, a, b, BN_add); }
void TEE_BigIntSub(TEE_BigInt *dest, const TEE_BigInt *a, const TEE_BigInt *b) { binary_op(dest, a, b, BN_sub); }

void TEE_BigIntNeg(TEE_BigInt *dest, const TEE_BigInt *op) {
  if (dest == nullptr || op == nullptr) return;
  bn_frame f;
  BIGNUM *x = f.load(op);
  if (x == nullptr) return;
  if (!BN_is_zero(x)) BN_set_negative(x, !BN_is_negative(x));
  // Unlike the sum and the product, a negated value is never cut: if it does not fit dest's
  // capacity, dest stays as it was.
  store(dest, x, room::capacity);
}

void TEE_BigIntMul(TEE_BigInt *dest, const TEE_BigInt *a, const TEE_BigInt *b) {
  if (dest == nullptr || a == nullptr || b == nullptr) return;
  bn_frame f;
  BIGNUM *x = f.load(a), *y = f.load(b), *z = f.get();
  if (x == nullptr || y == nullptr || z == nullptr || !BN_mul(z, x, y, f.ctx)) return;
  store(dest, z, room::spare);
}

void TEE_BigIntSquare(TEE_BigInt *dest, const TEE_BigInt *a) {
  if (dest == nullptr || a == nullptr) return;
  bn_frame f;
  BIGNUM *x = f.load(a), *z = f.get();
  if (x == nullptr || z == nullptr || !BN_sqr(z, x, f.ctx)) return;
  store(dest, z, room::spare);
}

void TEE_BigIntDiv(TEE_BigInt *q, TEE_BigInt *r, const TEE_BigInt *a, const TEE_BigInt *b) {
  if (a == nullptr || b == nullptr) return;
  if (q == nullptr && r == nullptr) {
    koru_log(KORU_LOG_TRACE, "[%s] dest_q AND dest_r are NULL", "TEE_BigIntDiv");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  if (used_of(b) == 0) TEE_Panic(TEE_ERROR_TARGET_DEAD);
  bn_frame f;
  BIGNUM *x = f.load(a), *y = f.load(b), *zq = f.get(), *zr = f.get();
  // BN_div rounds towards zero and the remainder takes the dividend's sign: -7 / 2 gives -3 and
  // -1. Both results are complete before either is stored, so q or r may share memory with an
  // operand.
  if (x == nullptr || y == nullptr || zr == nullptr || !BN_div(zq, zr, x, y, f.ctx)) return;
  if (q != nullptr) store(q, zq, room::capacity);
  if (r != nullptr) store(r, zr, room::capacity);
}

void TEE_BigIntMod(TEE_BigInt *dest, const TEE_BigInt *op, const TEE_BigInt *n) {
  if (dest == nullptr || op == nullptr || n == nullptr) return;
  if (is_below_two(n)) TEE_Panic(TEE_ERROR_TARGET_DEAD);
  bn_frame f;
  BIGNUM *x = f.load(op), *m = f.load(n), *z = f.get();
  if (x == nullptr || m == nullptr || z == nullptr || !BN_nnmod(z, x, m, f.ctx)) return;
  store(dest, z, room::spare);
}

void TEE_BigIntAddMod(TEE_BigInt *d, const TEE_BigInt *a, const TEE_BigInt *b, const TEE_BigInt *n) {
  modular_op(d, a, b, n, BN_mod_add);
}
void TEE_BigIntSubMod(TEE_BigInt *d, const TEE_BigInt *a, const TEE_BigInt *b, const TEE_BigInt *n) {
  modular_op(d, a, b, n, BN_mod_sub);
}
void TEE_BigIntMulMod(TEE_BigInt *d, const TEE_BigInt *a, const TEE_BigInt *b, const TEE_BigInt *n) {
  modular_op(d, a, b, n, BN_mod_mul);
}

void TEE_BigIntSquareMod(TEE_BigInt *dest, const TEE_BigInt *a, const TEE_BigInt *n) {
  if (dest == nullptr || a == nullptr || n == nullptr) return;
  if (is_below_two(n)) TEE_Panic(TEE_ERROR_TARGET_DEAD);
  bn_frame f;
  BIGNUM *x = f.load(a), *m = f.load(n), *z = f.get();
  if (x == nullptr || m == nullptr || z == nullptr || !BN_nnmod(x, x, m, f.ctx) || !BN_mod_sqr(z, x, m, f.ctx))
    return;
  store(dest, z, room::spare);
}

void TEE_BigIntInvMod(TEE_BigInt *dest, const TEE_BigInt *op, const TEE_BigInt *n) {
  if (dest == nullptr || op == nullptr || n == nullptr) return;
  if (is_below_two(n) || used_of(op) == 0) TEE_Panic(TEE_ERROR_TARGET_DEAD);
  bn_frame f;
  BIGNUM *x = f.load(op), *m = f.load(n), *z = f.get();
  // When op and n share a factor there is no inverse, and dest keeps its old value.
  if (x == nullptr || m == nullptr || z == nullptr || BN_mod_inverse(z, x, m, f.ctx) == nullptr) return;
  store(dest, z, room::spare);
}

bool TEE_BigIntRelativePrime(const TEE_BigInt *a, const TEE_BigInt *b) {
  if (a == nullptr || b == nullptr) return false;
  uint32_t bits = TEE_BigIntGetBitCount(a);
  uint32_t bb = TEE_BigIntGetBitCount(b);
  if (bb > bits) bits = bb;
  // Sized from the longer operand, which bounds the gcd unless both are zero. In that case words
  // is 2, TEE_BigIntInit does nothing, and the zero-filled block reads as a number of capacity 0;
  // the gcd 0 is not 1, so the answer is false.
  uint32_t words = (bits + 31) / 32 + 2;
  auto *g = static_cast<TEE_BigInt *>(TEE_Malloc(words * 4, 0));
  // Without room for the gcd nothing is known about the pair: not coprime.
  if (g == nullptr) return false;
  TEE_BigIntInit(g, words);
  bool result = false;
  {
    bn_frame f;
    BIGNUM *x = f.load(a), *y = f.load(b), *z = f.get();
    if (x != nullptr && y != nullptr && z != nullptr && BN_gcd(z, x, y, f.ctx) && store(g, z, room::spare))
      result = TEE_BigIntCmpS32(g, 1) == 0;
  }
  TEE_Free(g);
  return result;
}

void TEE_BigIntComputeExtendedGcd(TEE_BigInt *gcd, TEE_BigInt *u, TEE_BigInt *v, const TEE_BigInt *a,
                                  const TEE_BigInt *b) {
  if (gcd == nullptr || u == nullptr || v == nullptr || a == nullptr || b == nullptr) return;
  uint32_t gcap = cap_of(gcd), ucap = cap_of(u), vcap = cap_of(v);
  bool ok = false;
  {
    bn_frame f;
    BIGNUM *A = f.load(a), *B = f.load(b);
    BIGNUM *s0 = f.get(), *s1 = f.get(), *x = f.get(), *y = f.get(), *q = f.get(), *r = f.get(), *t = f.get();
    BIGNUM *vv = f.get();
    // BN_zero yields no value, so the comma expression supplies the true that keeps the chain
    // going.
    ok = A != nullptr && B != nullptr && vv != nullptr && BN_one(s0) && (BN_zero(s1), true) && BN_copy(x, A) &&
         BN_copy(y, B);
    // Euclid's algorithm carrying a's coefficient alone: x - a * s0 stays a multiple of b, and so
    // does y - a * s1. For a = 5, b = 3, x runs 5, 3, 2, 1 and s0 runs 1, 0, 1, -1. That gives gcd
    // 1 and u = -1; v then follows as (1 + 5) / 3 = 2.
    while (ok && !BN_is_zero(y)) {
      ok = BN_div(q, r, x, y, f.ctx) && BN_mul(t, q, s1, f.ctx) && BN_sub(t, s0, t) && BN_copy(s0, s1) &&
           BN_copy(s1, t) && BN_copy(x, y) && BN_copy(y, r);
    }
    if (ok && BN_is_negative(x)) {
      // With negative operands the last remainder can be negative. Changing the sign of both x and
      // s0 keeps the relation and makes the gcd positive.
      BN_set_negative(x, 0);
      BN_set_negative(s0, !BN_is_negative(s0) && !BN_is_zero(s0));
    }
    // v = (gcd - a u) / b; with b = 0 the gcd is |a| and v is taken as 0.
    if (ok) ok = BN_mul(t, A, s0, f.ctx) && BN_sub(t, x, t);
    if (ok) {
      if (BN_is_zero(B)) ok = BN_is_zero(t) ? (BN_zero(vv), true) : false;
      else ok = exact_divide(vv, t, B);
    }
    // The explicit limb test rules out the cut that the spare limb would otherwise allow, so a gcd
    // too long for its number counts as a failure.
    if (ok) ok = (BN_num_bytes(x) + 3) / 4 <= static_cast<int>(gcap) && store(gcd, x, room::spare);
    if (ok) ok = store(u, s0, room::capacity);
    if (ok) ok = store(v, vv, room::capacity);
  }
  if (!ok) {
    // The values are unspecified then; the headers still describe the limbs.
    put_header(gcd, gcap, 0, false);
    put_header(u, ucap, 0, false);
    put_header(v, vcap, 0, false);
  }
}

// The round count comes from the number's bit length, not from the second argument. A null op
// gives 0, the same as a composite; -1 reports a failure.
int32_t TEE_BigIntIsProbablePrime(const TEE_BigInt *op, uint32_t) {
  if (op == nullptr) return 0;
  bn_frame f;
  BIGNUM *x = f.load(op);
  if (x == nullptr) return -1;
  return miller_rabin(x, f.ctx);
}

void TEE_BigIntConvertToFMM(TEE_BigIntFMM *dest, const TEE_BigInt *src, const TEE_BigInt *n,
                            const TEE_BigIntFMMContext *c) {
  if (dest == nullptr || src == nullptr || n == nullptr || c == nullptr) return;
  // The modulus is taken from the context c; n is only tested for null, here and in the two calls
  // below.
  fmm_apply(dest, src, nullptr, c, fmm_step::to);
}

void TEE_BigIntConvertFromFMM(TEE_BigInt *dest, const TEE_BigIntFMM *src, const TEE_BigInt *n,
                              const TEE_BigIntFMMContext *c) {
  if (dest == nullptr || src == nullptr || n == nullptr || c == nullptr) return;
  fmm_apply(dest, src, nullptr, c, fmm_step::from);
}

void TEE_BigIntComputeFMM(TEE_BigIntFMM *dest, const TEE_BigIntFMM *a, const TEE_BigIntFMM *b, const TEE_BigInt *n,
                          const TEE_BigIntFMMContext *c) {
  if (dest == nullptr || a == nullptr || b == nullptr || n == nullptr || c == nullptr) return;
  fmm_apply(dest, a, b, c, fmm_step::mul);
}

}  // extern "C"
