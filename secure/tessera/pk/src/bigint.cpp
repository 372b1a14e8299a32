// Big-integer records: byte and text conversions, the signed record
// arithmetic (_ce_util_*), inverses and the record allocator. Scratch records
// live on the stack and are cleared before they go.
#include <string.h>

#include "koru_bigint.h"
#include "koru_utils.h"
#include "tessera.h"

namespace {

// Turns big-endian bytes and hex text into records of little-endian 32-bit limbs and computes on
// them as sign and magnitude. Signed addition and subtraction choose between two magnitude
// helpers; multiplication and division hand the limb work to the bn_limbs functions; remainder,
// inverse, gcd and lcm build on division. The arithmetic functions form results in stack scratch
// and copy them to the output last, so an output may be the same record as an input. A limb count
// may include leading zero limbs, so comparisons look for the highest non-zero limb instead of
// trusting it.
constexpr int32_t max_limbs = BIGINT_LIMBS;

// Checked before a count is used as a loop bound or cast to unsigned, where a negative value would
// become huge.
bool n_ok(int32_t n) { return n >= 0 && n <= max_limbs; }

// Goes through secure_fill because a compiler may drop a plain memset on an object that is about
// to die.
void wipe(void *p, uint32_t n) { secure_fill(p, 0, n); }

// Clears a record's limbs and sign on the way out of a scope.
struct scratch {
  // Starts as all zeros, so limbs above the count are zero when the whole record is copied out.
  // The destructor covers the early error returns too.
  s_bigint v{};
  ~scratch() { wipe(&v, sizeof v); }
};

// Gives zero a single form, no limbs and sign 0, so there is no negative zero. Limbs {5, 0} with n
// = 2 become n = 1.
void normalise(s_bigint *x) {
  while (x->n > 0 && x->limbs[x->n - 1] == 0) --x->n;
  if (x->n == 0) x->sign = 0;
}

void set_word(s_bigint *x, uint32_t w) {
  memset(x, 0, sizeof *x);
  x->limbs[0] = w;
  x->n = w != 0;
}

// Index of the highest non-zero limb, or -1 for zero. The count is clamped first, so the scan
// stays inside the array even when n is out of range.
int top_index(const s_bigint *p) {
  int32_t n = p->n > max_limbs ? max_limbs : (p->n < 0 ? 0 : p->n);
  while (n > 0 && p->limbs[n - 1] == 0) --n;
  return n - 1;
}

// Writes the limbs and the count only; an s_bigint keeps the sign it had. Empty input is an error,
// not zero.
int read_bytes(uint32_t *limbs, int32_t *n, const uint8_t *data, uint32_t len) {
  if (limbs == nullptr || data == nullptr || len == 0) return BIGINT_ERR_INVALID;
  if (len > BIGINT_MAX_BYTES) return BIGINT_ERR_SIZE;
  memset(limbs, 0, BIGINT_MAX_BYTES);
  // The last byte is the least significant. Bytes 01 02 03 04 05 give limbs[0] = 0x02030405 and
  // limbs[1] = 0x01, with (5 + 3) / 4 = 2 limbs.
  for (uint32_t i = 0; i < len; ++i) limbs[i / 4] |= static_cast<uint32_t>(data[len - 1 - i]) << (8 * (i % 4));
  // Trimming stops at one limb, so a zero value is read as n = 1 with a zero limb, not as the n =
  // 0 that normalise produces.
  int32_t k = static_cast<int32_t>((len + 3) / 4);
  while (k > 1 && limbs[k - 1] == 0) --k;
  *n = k;
  return BIGINT_OK;
}

// |a| + |b| into out; the sign is the caller's.
int add_magnitudes(const s_bigint *a, const s_bigint *b, s_bigint *out, int32_t sign) {
  scratch t;
  int32_t k = a->n > b->n ? a->n : b->n;
  uint32_t carry = 0;
  for (int32_t i = 0; i < k; ++i) {
    // The shorter operand counts as zero above its limbs. The sum is at most 2·(2^32 - 1) + 1, so
    // the carry is 0 or 1.
    uint64_t s = static_cast<uint64_t>(i < a->n ? a->limbs[i] : 0) + (i < b->n ? b->limbs[i] : 0) + carry;
    t.v.limbs[i] = static_cast<uint32_t>(s);
    carry = static_cast<uint32_t>(s >> 32);
  }
  if (carry != 0) {
    // A full record has no place for the carry; out is still unchanged here.
    if (k == max_limbs) return BIGINT_ERR_SIZE;
    t.v.limbs[k++] = carry;
  }
  t.v.n = k;
  t.v.sign = sign;
  normalise(&t.v);
  *out = t.v;
  return BIGINT_OK;
}

// |a| - |b| into out where |a| >= |b|.
void sub_magnitudes(const s_bigint *a, const s_bigint *b, s_bigint *out, int32_t sign) {
  scratch t;
  uint32_t borrow = 0;
  // If b has more limbs than a, the extra ones are zero because |a| >= |b|, so they can be
  // ignored.
  for (int32_t i = 0; i < a->n; ++i) {
    uint64_t d = static_cast<uint64_t>(a->limbs[i]) - (i < b->n ? b->limbs[i] : 0) - borrow;
    t.v.limbs[i] = static_cast<uint32_t>(d);
    // A negative difference wraps in 64 bits and leaves the upper half non-zero: 0 - 1 stores
    // 0xFFFFFFFF and borrows 1.
    borrow = (d >> 32) != 0;
  }
  t.v.n = a->n;
  t.v.sign = sign;
  normalise(&t.v);
  *out = t.v;
}

// a + (b with sign sb).
int signed_add(const s_bigint *a, const s_bigint *b, int32_t sb, s_bigint *out) {
  if (a == nullptr || b == nullptr || out == nullptr) return BIGINT_ERR_INVALID;
  if (!n_ok(a->n) || !n_ok(b->n)) return BIGINT_ERR_INVALID;
  // Reduced to 0 or 1 to be comparable with sb, which the callers pass in that form.
  int32_t sa = a->sign != 0;
  if (sa == sb) return add_magnitudes(a, b, out, sa);
  // With opposite signs the smaller magnitude is taken from the larger, whose sign wins: 3 + (-5)
  // computes 5 - 3 with sb = 1, giving -2.
  if (_ce_util_cmp(a, b) >= 0) {
    sub_magnitudes(a, b, out, sa);
  } else {
    sub_magnitudes(b, a, out, sb);
  }
  return BIGINT_OK;
}

// Zero counts as even, so a loop that halves until the value is odd would never end on zero; the
// inversions rule that out before entering one.
bool is_odd(const s_bigint *x) { return x->n > 0 && (x->limbs[0] & 1u) != 0; }
bool is_zero(const s_bigint *x) { return top_index(x) < 0; }

// Exact halving of an even value, keeping its sign.
void halve(s_bigint *x) {
  bn_limbs_shr(x->limbs, x->limbs, static_cast<uint32_t>(x->n), 1);
  normalise(x);
}

// x = (x + m) / 2 when x is odd, else x / 2.
int halve_mod(s_bigint *x, const s_bigint *m) {
  // m must be odd, so that adding it to an odd x gives an even sum without changing x modulo m.
  // For x = 3, m = 7 the result is 5, and 2·5 = 10 = 3 mod 7.
  if (is_odd(x)) {
    int rc = _ce_util_add(x, m, x);
    if (rc != BIGINT_OK) return rc;
  }
  halve(x);
  return BIGINT_OK;
}

}  // namespace

extern "C" {

// Returns the code negated, whereas _ce_util_read_unsigned_bin returns the same code as it is.
int koru_BIGINT_read_unsigned_bin(BIGINT *dst, const uint8_t *data, uint32_t len) {
  if (dst == nullptr) return -BIGINT_ERR_INVALID;
  return -read_bytes(dst->limbs, &dst->n, data, len);
}

int _ce_util_read_unsigned_bin(s_bigint *dst, const uint8_t *data, uint32_t len) {
  if (dst == nullptr) return BIGINT_ERR_INVALID;
  return read_bytes(dst->limbs, &dst->n, data, len);
}

// Accepts bare hex digits only: a minus sign, a 0x prefix, an empty string or another radix gives
// -1. Digits are packed into bytes and then read by read_bytes.
int koru_BIGINT_read_radix(BIGINT *dst, const char *text, int radix) {
  if (dst == nullptr || text == nullptr || text[0] == '-') return -1;
  if (radix != 16) return -1;
  uint32_t len = 0;
  while (len < 2 * BIGINT_MAX_BYTES + 1 && text[len] != '\0') ++len;
  // More digits than a record holds would lose the low end of the number.
  if (len > 2 * BIGINT_MAX_BYTES) return -1;
  uint8_t buf[BIGINT_MAX_BYTES] = {};
  uint32_t out = 0;
  // With an odd digit count the first digit is a low half-byte: "ABC" becomes 0A BC. The |= below
  // then relies on buf having started as zeros.
  bool high = (len % 2) == 0;
  for (uint32_t i = 0; i < len; ++i) {
    char c = text[i];
    uint32_t v;
    if (c >= '0' && c <= '9') {
      v = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      wipe(buf, sizeof buf);
      return -1;
    }
    if (high) {
      buf[out] = static_cast<uint8_t>(v << 4);
    } else {
      buf[out++] |= static_cast<uint8_t>(v);
    }
    high = !high;
  }
  int rc = read_bytes(dst->limbs, &dst->n, buf, out);
  wipe(buf, sizeof buf);
  return rc == BIGINT_OK ? 0 : -1;
}

// Writes whole limbs, leading zero bytes included, so the output length depends only on n: two
// limbs always give 8 bytes, placed at the start of out.
int _secmath_BIGINT_to_unsigned_bin(BIGINT *src, uint8_t *out, uint32_t len) {
  if (src == nullptr || out == nullptr || !n_ok(src->n)) return BIGINT_ERR_INVALID;
  uint32_t bytes = 4u * static_cast<uint32_t>(src->n);
  if (len < bytes) return BIGINT_ERR_SIZE;
  for (uint32_t i = 0; i < bytes; ++i) out[bytes - 1 - i] = static_cast<uint8_t>(src->limbs[i / 4] >> (8 * (i % 4)));
  return BIGINT_OK;
}

int _ce_util_to_unsigned_bin(s_bigint *src, uint8_t *out, uint32_t *len) {
  if (src == nullptr || out == nullptr || len == nullptr || !n_ok(src->n)) return BIGINT_ERR_INVALID;
  // Unlike the whole-limb conversion above, leading zero bytes are left out: a limb of 0x1234
  // gives the two bytes 12 34, and zero gives none.
  uint32_t bytes = static_cast<uint32_t>(koru_util_count_bytes(src));
  if (*len < bytes) return BIGINT_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < bytes; ++i) out[bytes - 1 - i] = static_cast<uint8_t>(src->limbs[i / 4] >> (8 * (i % 4)));
  return BIGINT_OK;
}

// The caller owns the record and releases it with koru_util_free_s_bigint, which also wipes it. On
// a failed allocation *out is null.
int koru_util_init_s_bigint(s_bigint **out) {
  if (out == nullptr) return -BIGINT_ERR_INVALID;
  *out = static_cast<s_bigint *>(koru_malloc(sizeof(s_bigint)));
  if (*out == nullptr) return -BIGINT_ERR_NO_MEMORY;
  memset(*out, 0, sizeof(s_bigint));
  return 0;
}

int koru_util_free_s_bigint(s_bigint *p) {
  if (p == nullptr) return 0;
  // Records carry key components: nothing of them stays in the heap.
  wipe(p, sizeof *p);
  koru_free(p);
  return 0;
}

// Counts in whole bytes, so the result is a multiple of 8 and the division in
// koru_util_count_bytes is exact. A single limb 0x1FF takes 2 bytes and yields 16.
int _ce_util_count_bits(const s_bigint *p) {
  if (p == nullptr) return 0;
  int t = top_index(p);
  if (t < 0) return 0;
  uint32_t top = p->limbs[t];
  int bytes = 0;
  while (top != 0) {
    ++bytes;
    top >>= 8;
  }
  return 32 * t + 8 * bytes;
}

int koru_util_count_bytes(const s_bigint *p) { return _ce_util_count_bits(p) / 8; }

// Compares magnitudes and ignores the signs, so -5 ranks above 3. signed_add and the division
// depend on this.
int _ce_util_cmp(const s_bigint *a, const s_bigint *b) {
  int ta = top_index(a);
  int tb = top_index(b);
  if (ta != tb) return ta > tb ? 1 : -1;
  if (ta < 0) return 0;
  return bn_limbs_cmp(a->limbs, b->limbs, static_cast<uint32_t>(ta + 1));
}

// Takes the sign into account, unlike _ce_util_cmp: a negative a is below every w.
int _ce_util_cmp_word(const s_bigint *a, uint32_t w) {
  int t = top_index(a);
  if (t >= 0 && a->sign != 0) return -1;
  if (t < 0) return w != 0 ? -1 : 0;
  if (t > 0) return 1;
  if (a->limbs[0] == w) return 0;
  return a->limbs[0] > w ? 1 : -1;
}

int _ce_util_add(const s_bigint *a, const s_bigint *b, s_bigint *out) {
  if (b == nullptr) return BIGINT_ERR_INVALID;
  return signed_add(a, b, b->sign != 0, out);
}

int _ce_util_sub(const s_bigint *a, const s_bigint *b, s_bigint *out) {
  if (b == nullptr) return BIGINT_ERR_INVALID;
  // Subtraction is addition with b's sign flipped; b itself is not modified.
  return signed_add(a, b, b->sign == 0, out);
}

int _ce_util_mul(const s_bigint *a, const s_bigint *b, s_bigint *out) {
  if (a == nullptr || b == nullptr || out == nullptr) return BIGINT_ERR_INVALID;
  if (!n_ok(a->n) || !n_ok(b->n)) return BIGINT_ERR_INVALID;
  // The limit applies to the stated counts, leading zero limbs included, and keeps the product at
  // least one limb below a full record.
  if (a->n + b->n > max_limbs - 1) return BIGINT_ERR_SIZE;
  scratch t;
  bn_limbs_mul(t.v.limbs, a->limbs, static_cast<uint32_t>(a->n), b->limbs, static_cast<uint32_t>(b->n));
  t.v.n = a->n + b->n;
  t.v.sign = (a->sign != 0) ^ (b->sign != 0);
  normalise(&t.v);
  *out = t.v;
  return BIGINT_OK;
}

// Truncates toward zero, and the remainder takes the dividend's sign: -7 / 3 gives quotient -2 and
// remainder -1. Either output pointer may be null.
int _ce_util_div(const s_bigint *a, const s_bigint *b, s_bigint *quotient, s_bigint *remainder) {
  if (a == nullptr || b == nullptr || b->n < 1 || b->n > max_limbs) return BIGINT_ERR_FAILURE;
  if (!n_ok(a->n)) return BIGINT_ERR_INVALID;
  // A divisor can have n >= 1 and still be zero when its limbs are all zero.
  if (is_zero(b)) return BIGINT_ERR_FAILURE;
  scratch q;
  scratch r;
  // A dividend smaller in magnitude is itself the remainder, sign included, and the quotient stays
  // zero.
  if (_ce_util_cmp(a, b) < 0) {
    r.v = *a;
  } else {
    if (bn_limbs_divmod(q.v.limbs, r.v.limbs, a->limbs, static_cast<uint32_t>(a->n), b->limbs,
                        static_cast<uint32_t>(b->n)) != 0)
      return BIGINT_ERR_FAILURE;
    q.v.n = a->n;
    q.v.sign = (a->sign != 0) ^ (b->sign != 0);
    r.v.n = b->n;
    r.v.sign = a->sign != 0;
  }
  normalise(&q.v);
  normalise(&r.v);
  if (quotient != nullptr) *quotient = q.v;
  if (remainder != nullptr) *remainder = r.v;
  return BIGINT_OK;
}

int _ce_util_mod(const s_bigint *a, const s_bigint *m, s_bigint *out) {
  if (out == nullptr) return BIGINT_ERR_FAILURE;
  scratch r;
  if (_ce_util_div(a, m, nullptr, &r.v) != BIGINT_OK) return BIGINT_ERR_FAILURE;
  // A non-zero remainder must have the modulus's sign; otherwise m is added once. -7 mod 3 has
  // remainder -1 and becomes 2, so a positive m gives 0 to m - 1.
  if (is_zero(&r.v) || (r.v.sign != 0) == (m->sign != 0)) {
    *out = r.v;
    return BIGINT_OK;
  }
  return _ce_util_add(&r.v, m, out) == BIGINT_OK ? BIGINT_OK : BIGINT_ERR_FAILURE;
}

int _ce_util_invmod(const s_bigint *a, const s_bigint *m, s_bigint *out) {
  if (a == nullptr || m == nullptr || out == nullptr) return BIGINT_ERR_INVALID;
  if (!n_ok(a->n) || !n_ok(m->n)) return BIGINT_ERR_INVALID;
  // The halving of x1 and x2 below needs an odd modulus, so an even one takes the extended Euclid
  // path.
  if (!is_odd(m)) return _ce_util_invmod_slow(a, m, out);
  // Binary inversion: u = x1·a and v = x2·a modulo m hold throughout.
  scratch absm, u, v, x1, x2;
  absm.v = *m;
  absm.v.sign = 0;
  u.v = *a;
  u.v.sign = 0;
  if (_ce_util_mod(&u.v, &absm.v, &u.v) != BIGINT_OK) return BIGINT_ERR_FAILURE;
  v.v = absm.v;
  set_word(&x1.v, 1);
  set_word(&x2.v, 0);
  // Zero has no inverse, and the first halving loop would not end on it.
  if (is_zero(&u.v)) return BIGINT_ERR_FAILURE;
  // Each pass makes both values odd, then subtracts the smaller from the larger. For a = 3, m = 7,
  // v goes 7, 4, 2, 1 while x2 goes 0, -1, 3, 5; the answer is 5, as 3·5 = 15 = 1 mod 7.
  while (_ce_util_cmp_word(&u.v, 1) != 0 && _ce_util_cmp_word(&v.v, 1) != 0) {
    while (!is_odd(&u.v)) {
      halve(&u.v);
      if (halve_mod(&x1.v, &absm.v) != BIGINT_OK) return BIGINT_ERR_FAILURE;
    }
    while (!is_odd(&v.v)) {
      halve(&v.v);
      if (halve_mod(&x2.v, &absm.v) != BIGINT_OK) return BIGINT_ERR_FAILURE;
    }
    if (_ce_util_cmp(&u.v, &v.v) >= 0) {
      if (_ce_util_sub(&u.v, &v.v, &u.v) != BIGINT_OK || _ce_util_sub(&x1.v, &x2.v, &x1.v) != BIGINT_OK)
        return BIGINT_ERR_FAILURE;
      // u reaching zero means u and v met at a common factor above 1.
      if (is_zero(&u.v)) return BIGINT_ERR_FAILURE;
    } else {
      if (_ce_util_sub(&v.v, &u.v, &v.v) != BIGINT_OK || _ce_util_sub(&x2.v, &x1.v, &x2.v) != BIGINT_OK)
        return BIGINT_ERR_FAILURE;
    }
  }
  const s_bigint *x = _ce_util_cmp_word(&u.v, 1) == 0 ? &x1.v : &x2.v;
  scratch res;
  if (_ce_util_mod(x, &absm.v, &res.v) != BIGINT_OK) return BIGINT_ERR_FAILURE;
  // A negative a gets the negated inverse: for -3 and 7 the result is -5, whose product with -3 is
  // 15 = 1 mod 7.
  res.v.sign = is_zero(&res.v) ? 0 : a->sign != 0;
  *out = res.v;
  return BIGINT_OK;
}

int _ce_util_invmod_slow(const s_bigint *a, const s_bigint *m, s_bigint *out) {
  if (a == nullptr || m == nullptr || out == nullptr) return BIGINT_ERR_INVALID;
  if (!n_ok(a->n) || !n_ok(m->n)) return BIGINT_ERR_INVALID;
  scratch x, y, u, v, ca, cb, cc, cd;
  y.v = *m;
  y.v.sign = 0;
  if (_ce_util_mod(a, &y.v, &x.v) != BIGINT_OK) return BIGINT_ERR_FAILURE;
  // Two even numbers share the factor 2, so no inverse exists. halve_pair also needs x or y to be
  // odd.
  if (is_zero(&x.v) || (!is_odd(&x.v) && !is_odd(&y.v))) return BIGINT_ERR_FAILURE;
  // The binary extended Euclid: u = A·x + B·y and v = C·x + D·y hold throughout.
  u.v = x.v;
  v.v = y.v;
  set_word(&ca.v, 1);
  set_word(&cb.v, 0);
  set_word(&cc.v, 0);
  set_word(&cd.v, 1);
  // Halves a coefficient pair. Adding y to one and subtracting x from the other leaves the sum p·x
  // + q·y unchanged and makes both even. With x = 3, y = 8, the pair (0, 1) for 8 becomes (8, -2),
  // then (4, -1), and 4·3 - 8 = 4.
  auto halve_pair = [&](s_bigint *p, s_bigint *q) {
    if (is_odd(p) || is_odd(q)) {
      if (_ce_util_add(p, &y.v, p) != BIGINT_OK || _ce_util_sub(q, &x.v, q) != BIGINT_OK) return false;
    }
    halve(p);
    halve(q);
    return true;
  };
  while (!is_zero(&u.v)) {
    // u is non-zero here by the outer test, and v stays above zero because it is reduced only when
    // u < v, so both halving loops end.
    while (!is_odd(&u.v)) {
      halve(&u.v);
      if (!halve_pair(&ca.v, &cb.v)) return BIGINT_ERR_FAILURE;
    }
    while (!is_odd(&v.v)) {
      halve(&v.v);
      if (!halve_pair(&cc.v, &cd.v)) return BIGINT_ERR_FAILURE;
    }
    int rc;
    if (_ce_util_cmp(&u.v, &v.v) >= 0) {
      rc = _ce_util_sub(&u.v, &v.v, &u.v) | _ce_util_sub(&ca.v, &cc.v, &ca.v) | _ce_util_sub(&cb.v, &cd.v, &cb.v);
    } else {
      rc = _ce_util_sub(&v.v, &u.v, &v.v) | _ce_util_sub(&cc.v, &ca.v, &cc.v) | _ce_util_sub(&cd.v, &cb.v, &cd.v);
    }
    if (rc != BIGINT_OK) return BIGINT_ERR_FAILURE;
  }
  // With u at zero, v holds the gcd; anything but 1 means there is no inverse.
  if (_ce_util_cmp_word(&v.v, 1) != 0) return BIGINT_ERR_FAILURE;
  scratch res;
  // v = 1 = C·x + D·y, so C is the inverse modulo y. It may be negative or too large, and the
  // reduction brings it into range.
  if (_ce_util_mod(&cc.v, &y.v, &res.v) != BIGINT_OK) return BIGINT_ERR_FAILURE;
  *out = res.v;
  return BIGINT_OK;
}

int _ce_util_gcd(const s_bigint *a, const s_bigint *b, s_bigint *out) {
  if (a == nullptr || b == nullptr || out == nullptr) return BIGINT_ERR_INVALID;
  if (!n_ok(a->n) || !n_ok(b->n)) return BIGINT_ERR_INVALID;
  scratch x, y, r;
  x.v = *a;
  y.v = *b;
  // Signs are dropped, so the gcd is never negative. With one operand zero the result is the
  // other's magnitude, and two zeros give zero.
  x.v.sign = y.v.sign = 0;
  if (_ce_util_cmp(&x.v, &y.v) < 0) {
    r.v = x.v;
    x.v = y.v;
    y.v = r.v;
  }
  while (!is_zero(&y.v)) {
    if (_ce_util_mod(&x.v, &y.v, &r.v) != BIGINT_OK) return BIGINT_ERR_FAILURE;
    x.v = y.v;
    y.v = r.v;
  }
  // When the loop does not run, x is still a copy of an input and may have leading zero limbs.
  normalise(&x.v);
  *out = x.v;
  return BIGINT_OK;
}

int _ce_util_lcm(const s_bigint *a, const s_bigint *b, s_bigint *out) {
  if (a == nullptr || b == nullptr || out == nullptr) return BIGINT_ERR_INVALID;
  scratch g, big, small, q;
  int rc = _ce_util_gcd(a, b, &g.v);
  if (rc != BIGINT_OK) return rc;
  // The gcd is zero only when both inputs are zero, and dividing by it would fail.
  if (is_zero(&g.v)) return BIGINT_ERR_FAILURE;
  bool a_big = _ce_util_cmp(a, b) >= 0;
  big.v = a_big ? *a : *b;
  small.v = a_big ? *b : *a;
  big.v.sign = small.v.sign = 0;
  // Dividing before multiplying keeps the product small enough to fit more often: for 12 and 18,
  // 18 / 6 = 3 and 3·12 = 36.
  rc = _ce_util_div(&big.v, &g.v, &q.v, nullptr);
  if (rc != BIGINT_OK) return rc;
  return _ce_util_mul(&q.v, &small.v, out);
}

uint32_t _bignum_mod_uint32(const uint32_t *limbs, uint32_t m, uint32_t count) {
  // Also answers 0 for these inputs, which a caller cannot tell from an exact division.
  if (limbs == nullptr || m == 0 || count == 0) return 0;
  uint64_t r = 0;
  // Works down from the top limb. r stays below m, so r shifted by 32 plus a limb fits 64 bits.
  // Limbs {1, 1} modulo 7 give r = 1, then (2^32 + 1) mod 7 = 5.
  for (uint32_t i = count; i-- > 0;) r = ((r << 32) | limbs[i]) % m;
  return static_cast<uint32_t>(r);
}

}  // extern "C"
