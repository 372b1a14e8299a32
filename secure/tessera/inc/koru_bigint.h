/* Fixed-size big integers of tessera: 129-limb records, the limb-array and
 * Montgomery routines that RSA and the elliptic-curve code share, the signed
 * record arithmetic and the byte and text conversions. Nothing here grows:
 * every value fits one record. */
#ifndef KORU_BIGINT_H
#define KORU_BIGINT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { BIGINT_LIMBS = 129, BIGINT_MAX_BYTES = 516 };

/* Limbs least significant first; limbs at index n and above are zero. */
typedef struct BIGINT {
  uint32_t limbs[BIGINT_LIMBS];
  int32_t n;
} BIGINT;

/* A BIGINT followed by its sign (0 non-negative, 1 negative), so every BIGINT
 * routine also takes an s_bigint. */
typedef struct s_bigint {
  uint32_t limbs[BIGINT_LIMBS];
  int32_t n;
  int32_t sign;
} s_bigint;

/* Result codes of the big-integer layer (the koru_* readers and the
 * allocator hand them back negated). */
enum {
  BIGINT_OK = 0,
  BIGINT_ERR_FAILURE = 1,
  BIGINT_ERR_SIZE = 4,
  BIGINT_ERR_NO_MEMORY = 5,
  BIGINT_ERR_INVALID = 6,
  BIGINT_ERR_TEXT = 8
};

int koru_BIGINT_read_unsigned_bin(BIGINT *dst, const uint8_t *data, uint32_t len);
int _ce_util_read_unsigned_bin(s_bigint *dst, const uint8_t *data, uint32_t len);
int koru_BIGINT_read_radix(BIGINT *dst, const char *text, int radix);
int _secmath_BIGINT_to_unsigned_bin(BIGINT *src, uint8_t *out, uint32_t len);
int _ce_util_to_unsigned_bin(s_bigint *src, uint8_t *out, uint32_t *len);
int koru_util_init_s_bigint(s_bigint **out);
int koru_util_free_s_bigint(s_bigint *p);
int koru_util_count_bytes(const s_bigint *p);
int _ce_util_count_bits(const s_bigint *p);
int _ce_util_cmp(const s_bigint *a, const s_bigint *b);
int _ce_util_cmp_word(const s_bigint *a, uint32_t w);
int _ce_util_add(const s_bigint *a, const s_bigint *b, s_bigint *out);
int _ce_util_sub(const s_bigint *a, const s_bigint *b, s_bigint *out);
int _ce_util_mul(const s_bigint *a, const s_bigint *b, s_bigint *out);
int _ce_util_div(const s_bigint *a, const s_bigint *b, s_bigint *quotient, s_bigint *remainder);
int _ce_util_mod(const s_bigint *a, const s_bigint *m, s_bigint *out);
int _ce_util_invmod(const s_bigint *a, const s_bigint *m, s_bigint *out);
int _ce_util_invmod_slow(const s_bigint *a, const s_bigint *m, s_bigint *out);
int _ce_util_gcd(const s_bigint *a, const s_bigint *b, s_bigint *out);
int _ce_util_lcm(const s_bigint *a, const s_bigint *b, s_bigint *out);
uint32_t _bignum_mod_uint32(const uint32_t *limbs, uint32_t m, uint32_t count);

/* Reads bytes into a cleared record, leading zero bytes skipped; the number
 * comes out non-negative. Null pointers do nothing. */
void koru_util_load_s_bigint(s_bigint *dst, const uint8_t *data, uint32_t len);

/* Limb arrays: counts are limb counts, results may alias inputs unless a
 * routine says otherwise. */
uint32_t bn_limbs_add(uint32_t *r, const uint32_t *a, const uint32_t *b, uint32_t k);
uint32_t bn_limbs_sub(uint32_t *r, const uint32_t *a, const uint32_t *b, uint32_t k);
uint32_t bn_limbs_add_word(uint32_t *r, const uint32_t *a, uint32_t w, uint32_t k);
uint32_t bn_limbs_sub_word(uint32_t *r, const uint32_t *a, uint32_t w, uint32_t k);
int bn_limbs_cmp(const uint32_t *a, const uint32_t *b, uint32_t k);
int bn_limbs_is_zero(const uint32_t *a, uint32_t k);
/* Shifts by any number of bits, zero filled; returns the lowest 32 bits that
 * left the array (left shift: those above the top, right shift: below 0). */
uint32_t bn_limbs_shl(uint32_t *r, const uint32_t *a, uint32_t k, uint32_t bits);
uint32_t bn_limbs_shr(uint32_t *r, const uint32_t *a, uint32_t k, uint32_t bits);
/* r = a * w over k limbs; returns the limb above the top. */
uint32_t bn_limbs_mul_word(uint32_t *r, const uint32_t *a, uint32_t w, uint32_t k);
/* r += a * w over k limbs; returns the carry limb. */
uint32_t bn_limbs_mul_add_word(uint32_t *r, const uint32_t *a, uint32_t w, uint32_t k);
/* q = a / w over k limbs (w not 0); returns the remainder. */
uint32_t bn_limbs_div_word(uint32_t *q, const uint32_t *a, uint32_t w, uint32_t k);
/* r (ka + kb limbs, must not alias a or b) = a * b. */
void bn_limbs_mul(uint32_t *r, const uint32_t *a, uint32_t ka, const uint32_t *b, uint32_t kb);
/* Long division of a (ka limbs) by b (kb limbs, top limb of the value
 * anywhere): q gets ka limbs, rem kb limbs; either may be null. Returns 0, or
 * 1 for a zero divisor or ka, kb above 130. */
int bn_limbs_divmod(uint32_t *q, uint32_t *rem, const uint32_t *a, uint32_t ka, const uint32_t *b, uint32_t kb);

/* Montgomery arithmetic modulo an odd m of k limbs, R = 2^(32k), mp = -m^-1
 * mod 2^32. */
uint32_t bn_mont_inv32(uint32_t m0);
uint32_t bn_mont_mprime(uint32_t m0);
/* out = a * b / R mod m, below 2^(32k) but possibly >= m; 0 or -1. out may
 * alias a or b. */
int bn_mont_mul(uint32_t *out, const uint32_t *a, const uint32_t *b, const uint32_t *m, uint32_t k, uint32_t mp);
/* out = a / R mod m, fully reduced; 0 or the borrow of the last subtraction. */
int bn_mont_from(uint32_t *out, const uint32_t *a, const uint32_t *m, uint32_t k, uint32_t mp);
/* out = in / R after k reduction steps only: out <= m. in is k limbs. */
void bn_mont_redc(uint32_t *out, const uint32_t *in, const uint32_t *m, uint32_t k, uint32_t mp);
/* out = a * R mod m (a of k limbs); 0, or -1 when the top limb of m is not
 * above 0x1FFFFFFF. */
int bn_mont_to(uint32_t *out, const uint32_t *a, const uint32_t *m, uint32_t k);

/* Modular exponentiation and the probabilistic prime tests. The modulus has
 * at least 2 limbs, is odd, its top limb is at least 0x40000000 and the base
 * is below it; anything else is refused with 1. */
int _secmath_BIGINT_modexp(BIGINT *out, BIGINT *base, BIGINT *exp, BIGINT *mod);
/* The same power by a Montgomery ladder over a randomly blinded base and
 * modulus, for private exponents: 0 or 1. */
int secmath_BIGINT_modexp_blinded(BIGINT *out, BIGINT *base, BIGINT *exp, BIGINT *mod);
int _secmath_BIGINT_is_prime(BIGINT *cand, uint32_t rounds, uint8_t *verdict);
int _secmath_BIGINT_prime_test(BIGINT *cand, uint32_t rounds, int32_t *verdict);

#ifdef __cplusplus
}
#endif

#endif
