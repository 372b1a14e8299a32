// RSA operations on koru_rsa_key: the raw power (public, blinded private,
// CRT private), the padded encryption, decryption, signature and
// verification, and key generation with its pairwise check.
//
// Every operation asks the self-test gate first (category 5).
#include <string.h>

#include "koru_selftest.h"
#include "koru_services.h"
#include "prov.h"
#include "koru_sw.h"
#include "koru_utils.h"
#include "rsa_internal.h"
#include "tessera.h"

namespace {

using rsa::buffer;

// Each exported function checks the gate, runs one internal function and negates its result.
// Encryption, decryption, signing and verification all pass through raw, which turns a byte block
// into a number, picks the exponentiation that fits key->type and writes a result of exactly the
// modulus length. Padding is applied before raw or checked after it, in scratch blocks. Key
// generation searches for primes, proves the exponents on a probe value and, in strict mode, runs
// sign_hash and verify on the new key.
constexpr int32_t L = BIGINT_LIMBS;
// Primes of CRT keys fill at most half a record.
constexpr int32_t max_prime_limbs = 64;

// The limb count is bounded here before other code uses it as an index.
bool rec_ok(const s_bigint *x) { return x != nullptr && x->n >= 0 && x->n <= L; }

// The exponentiations write n and limbs through this view and never a sign, so callers set the
// sign of a result themselves.
BIGINT *as_big(s_bigint *x) { return reinterpret_cast<BIGINT *>(x); }

// Exact bit length, for the PSS and OAEP block sizes.
uint32_t exact_bits(const s_bigint *x) {
  // Leading zero limbs are skipped, then the top limb's bits are counted. With 64 limbs, a top
  // limb of 0x80000000 gives 32 * 63 + 32 = 2048 and 0x7FFFFFFF gives 2047, a difference that a
  // byte count would hide.
  int32_t t = x->n;
  while (t > 0 && x->limbs[t - 1] == 0) --t;
  if (t == 0) return 0;
  uint32_t top = x->limbs[t - 1], b = 0;
  while (top != 0) {
    ++b;
    top >>= 1;
  }
  return 32u * static_cast<uint32_t>(t - 1) + b;
}

uint32_t modulus_bytes(const koru_rsa_key *key) { return static_cast<uint32_t>(koru_util_count_bytes(key->n)); }

// Two heap records cleared and released on every path.
struct rec_pair {
  s_bigint *a = nullptr;
  s_bigint *b = nullptr;
  // The constructor reports nothing, so every user has to ask ok() before touching a or b.
  bool ok() const { return a != nullptr && b != nullptr; }
  rec_pair() {
    koru_util_init_s_bigint(&a);
    koru_util_init_s_bigint(&b);
  }
  ~rec_pair() {
    koru_util_free_s_bigint(a);
    koru_util_free_s_bigint(b);
  }
};

// A stack record cleared when it goes.
struct local_rec {
  s_bigint v{};
  ~local_rec() { secure_fill(&v, 0, sizeof v); }
};

// These are the conditions modexp puts on a modulus: odd, with a top limb of at least 0x40000000.
// The test for n >= 1 must come before limbs[n - 1] is read.
bool crt_prime_ok(const s_bigint *p) {
  return p != nullptr && p->n >= 1 && p->n <= max_prime_limbs && p->limbs[p->n - 1] >= 0x40000000u &&
         (p->limbs[0] & 1u) != 0;
}

bool crt_part_ok(const s_bigint *x) { return x != nullptr && x->n >= 0 && x->n <= max_prime_limbs; }

// Y = X^d by the Chinese remainder theorem and Garner's recombination.
int crt_private(const koru_rsa_key *key, const s_bigint *x, s_bigint *y) {
  if (!crt_prime_ok(key->p) || !crt_prime_ok(key->q) || !crt_part_ok(key->qinv) || !crt_part_ok(key->dp) ||
      !crt_part_ok(key->dq) || x->n > L)
    return KORU_RSA_ERR_INVALID;
  // The half-size values live on the heap: the stack of a trusted
  // application is small.
  buffer block(4 * sizeof(s_bigint));
  if (block.p == nullptr) return KORU_RSA_ERR_NO_MEMORY;
  s_bigint *cp = reinterpret_cast<s_bigint *>(block.p), *m1 = cp + 1, *m2 = cp + 2, *h = cp + 3;
  // Two slots serve twice: cq shares h, and t shares cp. This holds because both residues are
  // spent once m1 and m2 exist, and h and t are first written after that. Moving a use of cp or cq
  // further down would read overwritten data.
  s_bigint *cq = h, *t = cp;
  // The exponentiation refuses a base that is not below its modulus, so x is reduced by each prime
  // first.
  int rc = _ce_util_mod(x, key->p, cp) | _ce_util_mod(x, key->q, cq);
  if (rc != 0) return KORU_RSA_ERR_FAILURE;
  rc = _secmath_BIGINT_modexp(as_big(m1), as_big(cp), as_big(key->dp), as_big(key->p));
  if (rc == 0) rc = _secmath_BIGINT_modexp(as_big(m2), as_big(cq), as_big(key->dq), as_big(key->q));
  // Code 5 is the exponentiation's report that its scratch allocation failed.
  if (rc != 0) return rc == 5 ? KORU_RSA_ERR_NO_MEMORY : KORU_RSA_ERR_FAILURE;
  // The subtraction below is signed, and the exponentiation left these signs unset.
  m1->sign = m2->sign = 0;
  // h = (m1 - m2) qinv mod p, brought into [0, p) whatever the sizes of p, q.
  if (_ce_util_sub(m1, m2, h) != 0 || _ce_util_mod(h, key->p, h) != 0) return KORU_RSA_ERR_FAILURE;
  rc = _ce_util_mul(h, key->qinv, t);
  if (rc != 0) return rc == BIGINT_ERR_SIZE ? KORU_RSA_ERR_SIZE : KORU_RSA_ERR_FAILURE;
  if (_ce_util_mod(t, key->p, h) != 0) return KORU_RSA_ERR_FAILURE;
  rc = _ce_util_mul(h, key->q, t);
  if (rc != 0) return rc == BIGINT_ERR_SIZE ? KORU_RSA_ERR_SIZE : KORU_RSA_ERR_FAILURE;
  // No final reduction is needed: h is at most p - 1 and m2 at most q - 1, so the sum is at most
  // pq - 1.
  rc = _ce_util_add(t, m2, y);
  if (rc != 0) return rc == BIGINT_ERR_SIZE ? KORU_RSA_ERR_SIZE : KORU_RSA_ERR_FAILURE;
  return KORU_RSA_OK;
}

// which 0 raises to e and 1 applies the private key. On success out holds exactly as many bytes as
// the modulus and *outlen says so.
int raw(koru_rsa_key *key, const uint8_t *in, uint32_t inlen, uint8_t *out, uint32_t *outlen, uint32_t which) {
  if (which > 1 || key == nullptr || in == nullptr || out == nullptr || outlen == nullptr) return KORU_RSA_ERR_INVALID;
  if (key->type > KORU_RSA_KEY_PRIVATE_CRT) return KORU_RSA_ERR_INVALID;
  // The key type must fit the direction: a public key cannot run the private operation, nor a
  // private key the public one.
  if (which == 0 ? key->type != KORU_RSA_KEY_PUBLIC : key->type == KORU_RSA_KEY_PUBLIC) return KORU_RSA_ERR_INVALID;
  if (!rec_ok(key->n)) return KORU_RSA_ERR_INVALID;
  s_bigint *exp = which == 0 ? key->e : key->d;
  // A CRT key is worked from p, q, dp, dq and qinv, so its d is neither used nor checked.
  if (key->type != KORU_RSA_KEY_PRIVATE_CRT && !rec_ok(exp)) return KORU_RSA_ERR_INVALID;
  // An exponent of 0 maps every block to 1 and one not below n is no RSA
  // key: both would let a forged block pass.
  if (key->type != KORU_RSA_KEY_PRIVATE_CRT &&
      (_ce_util_cmp_word(exp, 0) == 0 || exp->sign != 0 || _ce_util_cmp(exp, key->n) >= 0))
    return KORU_RSA_ERR_INVALID;
  rec_pair s;
  if (!s.ok()) return KORU_RSA_ERR_NO_MEMORY;
  s_bigint *x = s.a, *y = s.b;
  int rc = _ce_util_read_unsigned_bin(x, in, inlen);
  if (rc != 0) return rc;
  // The limb count follows the input length, rounded up: 256 bytes make 64 limbs and 5 bytes make
  // 2, leading zeros included.
  x->n = static_cast<int32_t>((inlen + 3) / 4);
  // Every form checks the range: a CRT key would otherwise take c + n for c
  // and answer as if it had been given a valid block.
  if (x->sign != 0 || _ce_util_cmp(x, key->n) >= 0) return KORU_RSA_ERR_INVALID;
  if (which == 0) {
    rc = _secmath_BIGINT_modexp(as_big(y), as_big(x), as_big(exp), as_big(key->n));
  } else if (key->type == KORU_RSA_KEY_PRIVATE) {
    // Without the primes, the private power takes the blinded ladder, whose working values change
    // from call to call.
    rc = secmath_BIGINT_modexp_blinded(as_big(y), as_big(x), as_big(exp), as_big(key->n));
  } else {
    rc = crt_private(key, x, y);
  }
  if (rc != 0) return rc;
  const uint32_t k = modulus_bytes(key);
  // A short buffer is left untouched, and *outlen tells the caller the size to come back with.
  if (*outlen < k) {
    *outlen = k;
    return KORU_RSA_ERR_SIZE;
  }
  y->sign = 0;
  uint32_t ylen = static_cast<uint32_t>(koru_util_count_bytes(y));
  if (ylen > k) return KORU_RSA_ERR_FAILURE;
  *outlen = k;
  // The number is written right-aligned, because a result can be shorter than the modulus. If k is
  // 256 and y has 255 bytes, out[0] stays zero and the value starts at out + 1.
  memset(out, 0, k);
  return _ce_util_to_unsigned_bin(y, out + (k - ylen), &ylen) == 0 ? KORU_RSA_OK : KORU_RSA_ERR_FAILURE;
}

bool modulus_ok(const koru_rsa_key *key) { return key != nullptr && rec_ok(key->n); }

// The padded block is built in scratch and then raised with raw. Bad pointers or a bad modulus
// give KORU_RSA_ERR_INVALID; every later failure, whatever its cause, is folded into
// KORU_RSA_ERR_FAILURE.
int encrypt(koru_rsa_key *key, uint32_t padding, const koru_rsa_oaep_pad_info *info, const uint8_t *msg,
            uint32_t msglen, uint8_t *out, uint32_t *outlen) {
  if (key == nullptr || out == nullptr || outlen == nullptr || (msg == nullptr && padding == KORU_RSA_NO_PAD) ||
      !modulus_ok(key))
    return KORU_RSA_ERR_INVALID;
  if (padding != KORU_RSA_PAD_PKCS1_ENCRYPT && padding != KORU_RSA_PAD_OAEP && padding != KORU_RSA_NO_PAD)
    return KORU_RSA_ERR_FAILURE;
  const uint32_t k = modulus_bytes(key);
  if (*outlen < k) {
    *outlen = k;
    return KORU_RSA_ERR_FAILURE;
  }
  // k < 11 is tested first so that k - 11 cannot wrap. A 256-byte modulus takes up to 245 message
  // bytes; OAEP passes this same limit before its own encoder decides. Unpadded input must fill
  // the block exactly.
  if (padding == KORU_RSA_NO_PAD ? msglen != k : (k < 11 || msglen > k - 11)) return KORU_RSA_ERR_FAILURE;
  buffer block(k);
  if (block.p == nullptr) return KORU_RSA_ERR_FAILURE;
  uint32_t space = k;
  int rc;
  if (padding == KORU_RSA_PAD_PKCS1_ENCRYPT) {
    rc = rsa::pkcs1_encrypt_encode(msg, msglen, block.p, &space, k);
  } else if (padding == KORU_RSA_PAD_OAEP) {
    rc = info == nullptr ? KORU_RSA_ERR_FAILURE : rsa::oaep_encode(info, msg, msglen, 8 * k, block.p, &space);
  } else {
    memcpy(block.p, msg, k);
    rc = KORU_RSA_OK;
  }
  if (rc == KORU_RSA_OK) rc = raw(key, block.p, k, out, outlen, 0);
  return rc == KORU_RSA_OK ? KORU_RSA_OK : KORU_RSA_ERR_FAILURE;
}

int decrypt(koru_rsa_key *key, uint32_t padding, const koru_rsa_oaep_pad_info *info, const uint8_t *in,
            uint32_t inlen, uint8_t *out, uint32_t *outlen) {
  if (key == nullptr || in == nullptr || out == nullptr || outlen == nullptr || !modulus_ok(key) ||
      (padding != KORU_RSA_PAD_PKCS1_ENCRYPT && padding != KORU_RSA_PAD_OAEP && padding != KORU_RSA_NO_PAD))
    return KORU_RSA_ERR_INVALID;
  const uint32_t k = modulus_bytes(key);
  if (k < 11 || inlen != k) return KORU_RSA_ERR_INPUT_LENGTH;
  buffer block(inlen);
  if (block.p == nullptr) return KORU_RSA_ERR_NO_MEMORY;
  uint32_t blen = inlen;
  // The power goes to scratch rather than to out, so the caller's buffer needs room for the
  // message and not for the whole padded block.
  int rc = raw(key, in, inlen, block.p, &blen, 1);
  if (rc != KORU_RSA_OK) return rc;
  if (padding == KORU_RSA_NO_PAD) {
    if (*outlen < blen) return KORU_RSA_ERR_SIZE;
    memcpy(out, block.p, blen);
    *outlen = blen;
    return KORU_RSA_OK;
  }
  if (padding == KORU_RSA_PAD_OAEP) {
    if (info == nullptr) return KORU_RSA_ERR_INVALID;
    // The size is given as 8 * k, the same figure encrypt passes to the encoder; the two have to
    // stay equal or the block layouts would differ.
    return rsa::oaep_decode(info, block.p, blen, 8 * k, out, outlen);
  }
  return rsa::pkcs1_encrypt_decode(block.p, blen, out, outlen, k);
}

int sign_hash(koru_rsa_key *key, uint32_t padding, const koru_rsa_pss_pad_info *info, uint32_t hashidx,
              const uint8_t *hash, uint32_t hashlen, uint8_t *sig, uint32_t *siglen) {
  if (key == nullptr || (hash == nullptr && padding == KORU_RSA_NO_PAD) || sig == nullptr || siglen == nullptr ||
      !modulus_ok(key))
    return KORU_RSA_ERR_INVALID;
  if (padding != KORU_RSA_PAD_PKCS1_SIGN && padding != KORU_RSA_PAD_PSS && padding != KORU_RSA_NO_PAD &&
      padding != KORU_RSA_PAD_PSS_ANY_SALT)
    return KORU_RSA_ERR_FAILURE;
  const uint32_t k = modulus_bytes(key);
  if (*siglen < k) return KORU_RSA_ERR_FAILURE;
  buffer block(k);
  if (block.p == nullptr) return KORU_RSA_ERR_FAILURE;
  uint32_t len = k;
  int rc;
  if (padding == KORU_RSA_PAD_PKCS1_SIGN) {
    rc = rsa::pkcs1_sign_encode(hashidx, hash, hashlen, block.p, &len, k);
  } else if (padding == KORU_RSA_NO_PAD) {
    rc = hashlen <= k ? KORU_RSA_OK : KORU_RSA_ERR_FAILURE;
    if (rc == KORU_RSA_OK) memcpy(block.p, hash, hashlen);
    // An unpadded hash is raised as a number of its own length, not widened first. A 32-byte hash
    // under a 256-byte modulus still yields a 256-byte signature, since raw pads its output.
    len = hashlen;
  } else {
    // Both PSS paddings arrive here and sign with info->saltlen; they differ in verify alone.
    rc = info == nullptr ? KORU_RSA_ERR_FAILURE
                         : rsa::pss_encode(info->hashidx, info->saltlen, hash, hashlen, exact_bits(key->n), block.p,
                                           &len);
  }
  // raw gets a copy of the size, so *siglen changes only when signing succeeds.
  uint32_t out = *siglen;
  if (rc == KORU_RSA_OK) rc = raw(key, block.p, len, sig, &out, 1);
  if (rc != KORU_RSA_OK) return KORU_RSA_ERR_FAILURE;
  *siglen = k;
  return KORU_RSA_OK;
}

// Recovers the block with the public exponent and then judges it by padding.
// KORU_RSA_ERR_SIGNATURE is this function's code for a mismatch; other codes report unusable
// arguments, sizes or failed steps.
int verify(koru_rsa_key *key, uint32_t padding, const koru_rsa_pss_pad_info *info, uint32_t hashidx,
           const uint8_t *hash, uint32_t hashlen, const uint8_t *sig, uint32_t siglen) {
  if (sig == nullptr || key == nullptr || (hash == nullptr && padding == KORU_RSA_NO_PAD) || !modulus_ok(key))
    return KORU_RSA_ERR_INVALID;
  if (padding < 1 || padding > 6 || padding == KORU_RSA_PAD_PKCS1_ENCRYPT || padding == KORU_RSA_PAD_OAEP)
    return KORU_RSA_ERR_INVALID;
  const uint32_t k = modulus_bytes(key);
  if (padding != KORU_RSA_NO_PAD && siglen != k) return KORU_RSA_ERR_SIZE;
  buffer block(siglen);
  if (block.p == nullptr) return KORU_RSA_ERR_NO_MEMORY;
  uint32_t blen = siglen;
  int rc = raw(key, sig, siglen, block.p, &blen, 0);
  if (rc != KORU_RSA_OK) return rc;
  // raw sets blen to the modulus length, so an unpadded signature longer than that stops here. A
  // shorter one has already failed in raw with KORU_RSA_ERR_SIZE.
  if (blen != siglen) return KORU_RSA_ERR_FAILURE;
  switch (padding) {
  case KORU_RSA_PAD_PKCS1_SIGN: {
    // The expected block is built afresh and compared whole instead of parsing the recovered one,
    // so altered padding or extra bytes around the hash cannot match.
    buffer want(k);
    if (want.p == nullptr) return KORU_RSA_ERR_NO_MEMORY;
    uint32_t wlen = k;
    if (rsa::pkcs1_sign_encode(hashidx, hash, hashlen, want.p, &wlen, k) != KORU_RSA_OK || wlen != blen)
      return KORU_RSA_ERR_FAILURE;
    return timesafe_memcmp(want.p, block.p, blen) == 0 ? KORU_RSA_OK : KORU_RSA_ERR_SIGNATURE;
  }
  case KORU_RSA_PAD_PSS:
  case KORU_RSA_PAD_PSS_ANY_SALT:
    if (info == nullptr) return KORU_RSA_ERR_INVALID;
    // No block holds a salt that long; it must not read as "any length".
    if (padding == KORU_RSA_PAD_PSS && info->saltlen > 0x7FFFFFFFu) return KORU_RSA_ERR_SIGNATURE;
    // The value -1 stands for any salt length. A saltlen of 0xFFFFFFFF would convert to that same
    // -1, which the range test above prevents.
    return rsa::pss_verify(info->hashidx, padding == KORU_RSA_PAD_PSS ? static_cast<int32_t>(info->saltlen) : -1,
                           hash, hashlen, exact_bits(key->n), block.p, blen);
  default:
    // A raw block compares its leading bytes; a hash longer than the block
    // can never match.
    if (hashlen > blen) return KORU_RSA_ERR_SIGNATURE;
    return timesafe_memcmp(block.p, hash, hashlen) == 0 ? KORU_RSA_OK : KORU_RSA_ERR_SIGNATURE;
  }
}

// Digest of a message for the _ex forms: 0, or the code to return.
int digest_of(uint32_t hashidx, const uint8_t *msg, uint32_t msglen, buffer &out) {
  // Callers size out from hashidx before this check runs, so the index is judged ahead of the
  // buffer: a bad index reports an invalid argument, not a lack of memory.
  if (hashidx < KORU_HASH_IDX_SHA1 || hashidx > KORU_HASH_IDX_MD5) return KORU_RSA_ERR_INVALID;
  if (out.p == nullptr) return KORU_RSA_ERR_NO_MEMORY;
  if (msg == nullptr && msglen != 0) return KORU_RSA_ERR_INVALID;
  // The incremental hash takes an empty message as well.
  rsa::hash_span whole = {msg, msglen};
  return rsa::hash_parts(hashidx, &whole, 1, out.p);
}

// ---- key generation ----

constexpr char bandwidth_client[] = "prng_cnoc";
// A random source that keeps coming up short ends the generation instead
// of spinning forever.
constexpr uint32_t max_short_draws = 64;

// A failed query counts as not strict.
bool strict_mode() {
  uint32_t word = 0;
  return koru_get_fips_info(1, &word, 4, nullptr) == 0 && word == 1;
}

// One prime of s bytes (s a multiple of 4): the top two bits set so that two
// of them make a modulus of exactly 8 * 2s bits, and p - 1 prime to e.
int prime_candidate(s_bigint *p, uint32_t s, const s_bigint *e) {
  const int32_t limbs = static_cast<int32_t>(s / 4);
  // The count covers the whole search for this prime and is not reset by a good draw, so 64 short
  // reads in total end it.
  uint32_t shorts = 0;
  local_rec t, pm1;
  for (;;) {
    cyWait(0);
    memset(p, 0, sizeof *p);
    if (koru_prng_getdata(p->limbs, s) != s) {
      if (++shorts >= max_short_draws) return KORU_RSA_ERR_FAILURE;
      continue;
    }
    p->limbs[0] |= 1u;
    // Each prime is then at least 3/4 of 2^(8s), so the product is at least 9/16 of 2^(16s). That
    // is above one half, which keeps the modulus at full length.
    p->limbs[limbs - 1] |= 0xC0000000u;
    p->n = limbs;
    pm1.v = *p;
    // p is odd, so clearing its lowest bit gives p - 1 without a subtraction.
    pm1.v.limbs[0] &= ~1u;
    if (_ce_util_mod(&pm1.v, e, &t.v) != 0) return KORU_RSA_ERR_FAILURE;
    // A zero remainder means e divides p - 1, and then e has no inverse. With e = 3 and p = 7, 6
    // mod 3 is 0 and the candidate is dropped.
    if (t.v.n == 0) continue;
    int32_t verdict = 0;
    // An error from the test discards the candidate just as a composite verdict does, and a new
    // one is drawn.
    if (_secmath_BIGINT_prime_test(as_big(p), 8, &verdict) == 0 && verdict == 1) return KORU_RSA_OK;
  }
}

// Signs and verifies a fixed value with the fresh key (strict mode, keys of
// 1024 bits and more).
int pairwise_test(koru_rsa_key *key, uint32_t pair_type) {
  buffer sig(key->bits / 8);
  if (sig.p == nullptr) return KORU_RSA_ERR_NO_MEMORY;
  uint8_t value[32];
  for (uint32_t i = 0; i < sizeof value; ++i) value[i] = static_cast<uint8_t>(0xA5 ^ i);
  // raw ties each direction to key->type, so the type is switched to a private form for signing
  // and to public for verifying. The pair type must be put back on every path after this line.
  key->type = pair_type == KORU_RSA_KEY_PAIR_CRT ? KORU_RSA_KEY_PRIVATE_CRT : KORU_RSA_KEY_PRIVATE;
  uint32_t slen = sig.len;
  int rc = sign_hash(key, KORU_RSA_PAD_PKCS1_SIGN, nullptr, KORU_HASH_IDX_SHA256, value, sizeof value, sig.p, &slen);
  if (rc == KORU_RSA_OK) {
    uint32_t n = slen < 32 ? slen : 32;
    // A signature that begins with the input value itself is rejected, even if it would verify.
    if (memcmp(sig.p, value, n) == 0) rc = KORU_RSA_ERR_FAILURE;
  }
  if (rc == KORU_RSA_OK) {
    key->type = KORU_RSA_KEY_PUBLIC;
    rc = verify(key, KORU_RSA_PAD_PKCS1_SIGN, nullptr, KORU_HASH_IDX_SHA256, value, sizeof value, sig.p, slen);
  }
  key->type = pair_type;
  // The failure is also recorded in the self-test state, so it reaches beyond this one key.
  if (rc != KORU_RSA_OK) selftest_set_state(SELFTEST_FAILED);
  return rc == KORU_RSA_OK ? KORU_RSA_OK : KORU_RSA_ERR_FAILURE;
}

// The records of the search live on the heap: the arithmetic below already
// keeps several on the stack.
struct keygen_scratch {
  s_bigint *r[8] = {};
  bool ok() const {
    for (s_bigint *p : r) {
      if (p == nullptr) return false;
    }
    return true;
  }
  keygen_scratch() {
    for (s_bigint *&p : r) koru_util_init_s_bigint(&p);
  }
  ~keygen_scratch() {
    for (s_bigint *p : r) koru_util_free_s_bigint(p);
  }
};

// The caller supplies the records and asks for the CRT parts by presetting key->type. A step that
// fails inside the loop usually restarts it with two new primes; an error from prime_candidate or
// a lack of memory ends it. The key's records may have been overwritten by then.
int key_gen(koru_rsa_key *key, uint32_t size_bytes, const uint8_t *pubexp, uint32_t pubexp_len) {
  cyWait(1);
  if (key == nullptr || size_bytes == 0 || pubexp == nullptr || key->n == nullptr || key->d == nullptr ||
      key->e == nullptr)
    return KORU_RSA_ERR_INVALID;
  const bool want_crt = key->type == KORU_RSA_KEY_PAIR_CRT;
  if (want_crt && (key->qinv == nullptr || key->dp == nullptr || key->dq == nullptr || key->p == nullptr ||
                   key->q == nullptr))
    return KORU_RSA_ERR_INVALID;
  // Each prime takes half the bytes in whole limbs, at least two of them so
  // the exponentiation accepts it: sizes that split unevenly would give a
  // shorter modulus than asked.
  if (size_bytes % 8 != 0 || size_bytes < 16 || size_bytes > BIGINT_MAX_BYTES || pubexp_len > 5 || pubexp_len == 0)
    return KORU_RSA_ERR_INVALID;
  // The public exponent must be odd and at least 3, or no d exists.
  uint32_t high = 0;
  // high gathers all bytes but the last. 01 00 01 gives high 1 and low 1 and is accepted; 00 01
  // gives high 0 and low 1 and is refused, since the exponent is 1.
  for (uint32_t i = 0; i + 1 < pubexp_len; ++i) high |= pubexp[i];
  const uint8_t low = pubexp[pubexp_len - 1];
  if ((low & 1u) == 0 || (high == 0 && low < 3)) return KORU_RSA_ERR_INVALID;

  keygen_scratch s;
  if (!s.ok()) return KORU_RSA_ERR_NO_MEMORY;
  s_bigint *p = s.r[0], *q = s.r[1], *lambda = s.r[2], *pm1 = s.r[3], *qm1 = s.r[4], *probe = s.r[5],
           *c = s.r[6], *back = s.r[7];
  // The type stays a plain pair until the CRT parts exist, so want_crt had to be read before this
  // line.
  key->type = KORU_RSA_KEY_PAIR;
  key->bits = 8 * size_bytes;
  _ce_util_read_unsigned_bin(key->e, pubexp, pubexp_len);
  key->e->sign = 0;
  const uint8_t test_value[3] = {0x01, 0x02, 0x03};
  _ce_util_read_unsigned_bin(probe, test_value, sizeof test_value);
  probe->sign = 0;

  // From here on the function must leave through the end, not by return, because the second call
  // there withdraws this request.
  if (koru_set_bandwidth(bandwidth_client, sizeof bandwidth_client - 1, 4, 3, 0) != 0) return KORU_RSA_ERR_FAILURE;
  const uint32_t s_bytes = size_bytes / 2;
  s_bigint one{};
  one.limbs[0] = 1;
  one.n = 1;
  int rc = KORU_RSA_OK;
  for (;;) {
    cyWait(0);
    rc = prime_candidate(p, s_bytes, key->e);
    if (rc == KORU_RSA_OK) rc = prime_candidate(q, s_bytes, key->e);
    if (rc != KORU_RSA_OK) break;
    // Equal primes would make the modulus a square, for which this private exponent does not work.
    if (_ce_util_cmp(p, q) == 0) continue;
    if (_ce_util_sub(p, &one, pm1) != 0 || _ce_util_sub(q, &one, qm1) != 0 || _ce_util_lcm(pm1, qm1, lambda) != 0)
      continue;
    if (_ce_util_mul(p, q, key->n) != 0) continue;
    // d is the inverse of e modulo lcm(p - 1, q - 1). With p = 5, q = 11 and e = 3, the lcm is 20
    // and d = 7, since 21 mod 20 is 1.
    if (_ce_util_invmod_slow(key->e, lambda, key->d) != 0) continue;
    int x = _secmath_BIGINT_modexp(as_big(c), as_big(probe), as_big(key->e), as_big(key->n));
    // Raising the probe to e and then to d must give it back. In the small example modulo 55, 2
    // becomes 8, and 8^7 is 2 again.
    if (x == 0) x = _secmath_BIGINT_modexp(as_big(back), as_big(c), as_big(key->d), as_big(key->n));
    if (x == 5) {
      rc = KORU_RSA_ERR_NO_MEMORY;
      break;
    }
    if (x != 0 || _ce_util_cmp(back, probe) != 0) continue;
    if (want_crt) {
      *key->p = *p;
      *key->q = *q;
      // These are the forms crt_private expects: d reduced by each prime less one, and the inverse
      // of q modulo p. Swapping p and q in the last call would break its recombination.
      if (_ce_util_mod(key->d, pm1, key->dp) != 0 || _ce_util_mod(key->d, qm1, key->dq) != 0 ||
          _ce_util_invmod_slow(q, p, key->qinv) != 0)
        continue;
      key->type = KORU_RSA_KEY_PAIR_CRT;
    }
    break;
  }
  // Keys under 1024 bits skip this check even in strict mode.
  if (rc == KORU_RSA_OK && strict_mode() && key->bits >= 1024) rc = pairwise_test(key, key->type);
  // The request is withdrawn after a failed generation as well, and an error here replaces a
  // success but never an earlier error.
  if (koru_set_bandwidth(bandwidth_client, sizeof bandwidth_client - 1, 4, 0, 0) != 0 && rc == KORU_RSA_OK)
    rc = KORU_RSA_ERR_FAILURE;
  return rc;
}

int negated(int code) { return -code; }

// The gate is asked on every exported call, before any argument is looked at.
bool gate_open() { return prov_gate_allows(prov_default_env(), 5); }

}  // namespace

extern "C" {

int koru_rsa_exptmod(koru_rsa_key *key, const uint8_t *in, uint32_t inlen, uint8_t *out, uint32_t *outlen,
                     uint32_t which) {
  if (!gate_open()) return -KORU_RSA_ERR_SELFTEST;
  return negated(raw(key, in, inlen, out, outlen, which));
}

int koru_rsa_encrypt(koru_rsa_key *key, uint32_t padding, const koru_rsa_oaep_pad_info *info, const uint8_t *msg,
                     uint32_t msglen, uint8_t *out, uint32_t *outlen) {
  if (!gate_open()) return -KORU_RSA_ERR_SELFTEST;
  return negated(encrypt(key, padding, info, msg, msglen, out, outlen));
}

int koru_rsa_decrypt(koru_rsa_key *key, uint32_t padding, const koru_rsa_oaep_pad_info *info, const uint8_t *in,
                     uint32_t inlen, uint8_t *out, uint32_t *outlen) {
  if (!gate_open()) return -KORU_RSA_ERR_SELFTEST;
  return negated(decrypt(key, padding, info, in, inlen, out, outlen));
}

// The caller brings a finished hash; koru_rsa_sign_ex is the form that takes the message itself.
int koru_rsa_sign_hash(koru_rsa_key *key, uint32_t padding, const koru_rsa_pss_pad_info *info, uint32_t hashidx,
                       const uint8_t *hash, uint32_t hashlen, uint8_t *sig, uint32_t *siglen) {
  if (!gate_open()) return -KORU_RSA_ERR_SELFTEST;
  return negated(sign_hash(key, padding, info, hashidx, hash, hashlen, sig, siglen));
}

int koru_rsa_sign_ex(koru_rsa_key *key, uint32_t padding, const koru_rsa_pss_pad_info *info, uint32_t hashidx,
                     const uint8_t *msg, uint32_t msglen, uint8_t *sig, uint32_t *siglen) {
  if (!gate_open()) return -KORU_RSA_ERR_SELFTEST;
  buffer digest(rsa::hash_len(hashidx));
  int rc = digest_of(hashidx, msg, msglen, digest);
  if (rc != KORU_RSA_OK) return negated(rc);
  // The digest was made with hashidx, while the PSS encoder is handed info->hashidx. The two are
  // separate inputs, and nothing here compares them.
  return negated(sign_hash(key, padding, info, hashidx, digest.p, digest.len, sig, siglen));
}

int koru_rsa_verify_signature(koru_rsa_key *key, uint32_t padding, const koru_rsa_pss_pad_info *info,
                              uint32_t hashidx, const uint8_t *hash, uint32_t hashlen, const uint8_t *sig,
                              uint32_t siglen) {
  if (!gate_open()) return -KORU_RSA_ERR_SELFTEST;
  return negated(verify(key, padding, info, hashidx, hash, hashlen, sig, siglen));
}

int koru_rsa_verify_signature_ex(koru_rsa_key *key, uint32_t padding, const koru_rsa_pss_pad_info *info,
                                 uint32_t hashidx, const uint8_t *msg, uint32_t msglen, const uint8_t *sig,
                                 uint32_t siglen) {
  if (!gate_open()) return -KORU_RSA_ERR_SELFTEST;
  buffer digest(rsa::hash_len(hashidx));
  int rc = digest_of(hashidx, msg, msglen, digest);
  if (rc != KORU_RSA_OK) return negated(rc);
  // The signature and key are first examined in verify, so a bad message or hash index is reported
  // ahead of a bad key.
  return negated(verify(key, padding, info, hashidx, digest.p, digest.len, sig, siglen));
}

int koru_rsa_key_gen(koru_rsa_key *key, uint32_t size_bytes, const uint8_t *pubexp, uint32_t pubexp_len) {
  if (!gate_open()) return -KORU_RSA_ERR_SELFTEST;
  return negated(key_gen(key, size_bytes, pubexp, pubexp_len));
}

}  // extern "C"
