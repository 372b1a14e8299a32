// The public-key provider: SM2 signatures, encryption and key exchange
// (GB/T 32918) with SM3, on the generic curve engine, as the PKEY object of
// the provider framework and the koru_pkey_* exports.
#include <string.h>

#include "ecc_internal.h"
#include "koru_pkey.h"
#include "prov.h"
#include "tessera_deps.h"

namespace {

constexpr uint32_t N = ECC_BIGVAL_LIMBS;
constexpr uint32_t kSm2Alg = 2;

constexpr prov_result kConvert = 1;
// Stands for more than an absent key or state: the methods also return it for buffers that are too
// short, identities that are too long and numbers that fail ecc_check_below.
constexpr prov_result kMissing = 2;
constexpr prov_result kNotSupported = 5;
constexpr prov_result kNoMemory = 7;
constexpr prov_result kBadSignature = 0x900006;
constexpr prov_result kInfinity = 0x90000B;
constexpr prov_result kBadNumber = 0x90000C;
constexpr prov_result kTooWide = 0x90000D;
// Used when a private key or a point cannot be parsed in sm2_ctrl, so that a caller can tell it
// from the kConvert given for a curve value.
constexpr prov_result kKeyConvert = 0xFFFFFFFFu;
constexpr prov_result kOk = PROV_OK;

struct blob {
  uint8_t *data;
  uint32_t len;
};

// Everything one key object knows. sm2_ctrl fills it piece by piece; sign, verify, encrypt,
// decrypt and derive test the pieces they need and return kMissing if one is null. The record owns
// all its pointers, and sm2_cleanup releases them. A null pointer means "not set", so the record
// must start out zeroed.
struct sm2_state {
  ecc_domain *domain;
  // Holding area for the curve values until build_domain has a full set. They are dropped once the
  // domain has been set up, so these slots are normally null while the key is in use.
  ecc_bigval *curve[6];  // p, a, b, Gx, Gy, n
  // Zero means "not given yet", which is why build_domain waits for a value other than zero.
  uint64_t cofactor;
  ecc_bigval *priv;
  ecc_affine_point *pub;
  ecc_affine_point *peer;
  // The identity hashed together with pub. Verification reads this slot too, so there it must hold
  // the signer's identity; peer_id is used in sm2_derive only.
  blob own_id;
  blob peer_id;
  ecc_bigval *eph_priv;
  ecc_affine_point *eph_pub;
  ecc_affine_point *peer_eph;
  // Decides which side's identity hash comes first in sm2_derive. The two parties must hold
  // opposite values or their keys differ.
  uint32_t initiator;
  uint32_t reserved;
};

sm2_state *state_of(prov_pkey *p) { return static_cast<sm2_state *>(p->state); }

// Wipes the whole record before release and clears the caller's pointer, so the slot reads as "not
// set" afterwards. renew and sm2_cleanup call it on empty slots as well, so prov_wipe_free has to
// accept a null pointer.
template <typename T> void drop(prov_env *env, T *&p) {
  prov_wipe_free(env, p, sizeof *p);
  p = nullptr;
}

void drop_blob(prov_env *env, blob &b) {
  prov_wipe_free(env, b.data, b.len);
  b = blob{nullptr, 0};
}

// Replaces *slot with a fresh zeroed record.
template <typename T> T *renew(prov_env *env, T *&slot) {
  drop(env, slot);
  slot = static_cast<T *>(prov_alloc(env, sizeof(T)));
  return slot;
}

// Width of one coordinate in hashes, key derivation and ciphertexts, taken from the bit length of
// n: 256 bits give 32 bytes. The local buffers allow 72 bytes for each coordinate.
uint32_t coord_bytes(const ecc_domain *d) { return d->nmod.bits / 8; }
// 8 x the limbs of p in use: the encoded size of a point.
uint32_t point_size(const ecc_domain *d) {
  uint32_t used = N;
  while (used > 0 && d->p.v[used - 1] == 0) used--;
  return 8 * used;
}

// Splits the buffer into two equal halves, x then y, so 64 bytes give two numbers of 32. There is
// no leading format byte, and an odd or zero length is refused. Clearing the record first also
// leaves the infinity flag unset. No domain is needed, so points may be set before the curve.
bool read_point(ecc_affine_point *out, const uint8_t *buf, uint32_t len) {
  memset(out, 0, sizeof *out);
  if (len == 0 || len % 2 != 0) return false;
  return ecc_bytes_to_bigval(&out->x, buf, len / 2) == 0 && ecc_bytes_to_bigval(&out->y, buf + len / 2, len / 2) == 0;
}

// SM3 over parts, on a HASH object.
prov_result sm3(const uint8_t *const *parts, const uint32_t *lens, uint32_t count, uint8_t out[32], prov_env *env) {
  prov_handle h = prov_hash_new(env);
  if (h == 0) return kNoMemory;
  prov_result r = prov_hash_init(h, PROV_HASH_SM3, 1);
  for (uint32_t i = 0; i < count && r == PROV_OK; i++)
    if (lens[i] > 0) r = prov_hash_update(h, parts[i], lens[i]);
  if (r == PROV_OK) r = prov_hash_final(h, out, 32);
  prov_hash_free(h);
  return r;
}

// Z = SM3(ENTL || ID || a || b || Gx || Gy || x || y).
prov_result user_hash(const ecc_domain *d, const blob &id, const ecc_affine_point *P, uint8_t z[32], prov_env *env) {
  uint32_t e = coord_bytes(d);
  // ENTL is the identity length in bits and has only 16 bits of room. 0x1FFF bytes are 65528 bits,
  // 0xFFF8, which still fits; one byte more would wrap to 0.
  if (id.len > 0x1FFF) return kMissing;
  uint8_t entl[2] = {static_cast<uint8_t>((id.len * 8) >> 8), static_cast<uint8_t>(id.len * 8)};
  uint8_t vals[6][72];
  const ecc_bigval *src[6] = {&d->a, &d->b, &d->G.x, &d->G.y, &P->x, &P->y};
  for (int i = 0; i < 6; i++)
    if (ecc_bigval_to_bytes(vals[i], src[i], e, d, 1) != 0) return kTooWide;
  const uint8_t *parts[8] = {entl, id.data, vals[0], vals[1], vals[2], vals[3], vals[4], vals[5]};
  const uint32_t lens[8] = {2, id.len, e, e, e, e, e, e};
  return sm3(parts, lens, 8, z, env);
}

// KDF(Z, klen): SM3(Z || ct), ct a big-endian counter from 1.
prov_result kdf(const uint8_t *z, uint32_t zlen, uint8_t *out, uint32_t klen, prov_env *env) {
  uint8_t block[32];
  prov_result r = PROV_OK;
  for (uint32_t ct = 1, done = 0; done < klen && r == PROV_OK; ct++) {
    uint8_t c[4] = {static_cast<uint8_t>(ct >> 24), static_cast<uint8_t>(ct >> 16), static_cast<uint8_t>(ct >> 8),
                    static_cast<uint8_t>(ct)};
    const uint8_t *parts[2] = {z, c};
    const uint32_t lens[2] = {zlen, 4};
    r = sm3(parts, lens, 2, block, env);
    uint32_t take = klen - done < 32 ? klen - done : 32;
    if (r == PROV_OK) memcpy(out + done, block, take);
    done += take;
  }
  ecc_wipe(block, sizeof block);
  return r;
}

// d P, exported; 0, kInfinity, or kConvert.
prov_result mult(ecc_affine_point *out, const ecc_bigval *k, const ecc_jpoint *P, const ecc_domain *d, uint32_t flags) {
  ecc_jpoint R;
  if (ecc_scalar_mult(&R, k, P, d, flags) != 0) return kConvert;
  // The point at infinity has no affine coordinates, so it is sorted out before the export.
  prov_result r = (R.flags & ECC_POINT_INFINITY) != 0 ? kInfinity : (ecc_point_export(out, &R, d) == 0 ? kOk : kConvert);
  ecc_wipe(&R, sizeof R);
  return r;
}

// The cofactor times Q is not the point at infinity.
prov_result cofactor_check(const ecc_jpoint *Q, const ecc_domain *d) {
  ecc_bigval h = {};
  // The 64-bit cofactor is held as two 32-bit limbs, low limb first.
  h.v[0] = d->cofactor[0];
  h.v[1] = d->cofactor[1];
  ecc_jpoint R;
  if (ecc_scalar_mult(&R, &h, Q, d, kEccPublic | kEccOwnLength) != 0) return kConvert;
  return (R.flags & ECC_POINT_INFINITY) != 0 ? kInfinity : kOk;
}

// e = SM3(Z || M) as a number modulo n.
prov_result message_number(sm2_state *s, const uint8_t *m, uint32_t mlen, ecc_bigval *e, prov_env *env) {
  uint8_t z[32], h[32];
  prov_result r = user_hash(s->domain, s->own_id, s->pub, z, env);
  const uint8_t *parts[2] = {z, m};
  const uint32_t lens[2] = {32, mlen};
  if (r == PROV_OK) r = sm3(parts, lens, 2, h, env);
  ecc_bigval t;
  if (r == PROV_OK && ecc_hash_to_bigval(&t, h, 32, s->domain) != 0) r = kConvert;
  if (r == PROV_OK) ecc_reduce_full(e, &t, &s->domain->nmod);
  return r;
}

// Called after each curve value and does nothing until all six numbers and the cofactor are
// present, so they may arrive in any order. The result of the setup therefore comes back from
// whichever command completes the set.
prov_result build_domain(prov_pkey *p) {
  sm2_state *s = state_of(p);
  for (ecc_bigval *v : s->curve)
    if (v == nullptr) return PROV_OK;
  if (s->cofactor == 0) return PROV_OK;
  if (s->domain == nullptr) {
    s->domain = static_cast<ecc_domain *>(prov_alloc(p->env, sizeof(ecc_domain)));
    if (s->domain == nullptr) return kNoMemory;
  } else {
    // An existing domain stays in use until a complete new set has arrived, and is then rebuilt in
    // place.
    prov_zero(p->env, s->domain, sizeof(ecc_domain));
  }
  ecc_bigval v[6];
  for (int i = 0; i < 6; i++) v[i] = *s->curve[i];
  int rc = ecc_domain_setup_values(s->domain, v, s->cofactor);
  // The values are used up whether or not the setup worked, so a later change of curve has to send
  // all seven again.
  for (ecc_bigval *&c : s->curve) drop(p->env, c);
  s->cofactor = 0;
  if (rc != 0) {
    // A half-built domain must not stay behind: with a null pointer the other operations return
    // kMissing.
    drop(p->env, s->domain);
    return kConvert;
  }
  return PROV_OK;
}

// Commands 6 and 17 to 22 supply the curve, 7, 8, 9 and 27 the keys, 23 and 24 the identities, 25
// asks for the point size, 26 hands out the ephemeral public point and 28 sets the role. The
// remaining numbers in the range end in the default case.
prov_result sm2_ctrl(prov_pkey *p, uint32_t cmd, uint32_t value, void *buf, uint32_t len, void *arg) {
  sm2_state *s = state_of(p);
  if (s == nullptr) return kMissing;
  auto *b = static_cast<uint8_t *>(buf);
  auto *len_out = static_cast<uint32_t *>(arg);
  prov_env *env = p->env;
  if (cmd < 6 || cmd > 28) return kNotSupported;
  // Commands 25, 26 and 28 can do without an input buffer; for the others a null buffer is refused
  // before the switch.
  bool sets = cmd != 25 && cmd != 26 && cmd != 28;
  if (sets && b == nullptr) return kMissing;
  switch (cmd) {
    case 6:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: {
      // Command 6 goes to slot 0 (p), and 17 to 21 go to slots 1 to 5. For example, 19 gives slot
      // 3, Gx.
      ecc_bigval *&slot = s->curve[cmd == 6 ? 0 : cmd - 16];
      if (renew(env, slot) == nullptr) return kNoMemory;
      if (ecc_bytes_to_bigval(slot, b, len) != 0) {
        drop(env, slot);
        return kConvert;
      }
      return build_domain(p);
    }
    case 22: {
      if (len < 8) return kMissing;
      uint64_t h = 0;
      // The cofactor arrives as 8 bytes, lowest first, so 01 followed by seven zero bytes is 1.
      // Bytes after the eighth are ignored.
      for (int i = 7; i >= 0; i--) h = h << 8 | b[i];
      s->cofactor = h;
      return build_domain(p);
    }
    case 7:
    case 9:
    case 27: {
      ecc_affine_point *&slot = cmd == 7 ? s->pub : (cmd == 9 ? s->peer : s->peer_eph);
      if (renew(env, slot) == nullptr) return kNoMemory;
      if (!read_point(slot, b, len)) {
        drop(env, slot);
        return kKeyConvert;
      }
      return PROV_OK;
    }
    case 8:
      if (renew(env, s->priv) == nullptr) return kNoMemory;
      if (ecc_bytes_to_bigval(s->priv, b, len) != 0) {
        drop(env, s->priv);
        return kKeyConvert;
      }
      return PROV_OK;
    case 23:
    case 24: {
      blob &id = cmd == 23 ? s->own_id : s->peer_id;
      // The old identity is released first and the length is set only after the copy succeeds, so
      // a failed copy leaves an empty blob. The length limit is applied later, in user_hash.
      drop_blob(env, id);
      id.data = static_cast<uint8_t *>(prov_dup(env, b, len));
      if (id.data == nullptr) return kNoMemory;
      id.len = len;
      return PROV_OK;
    }
    case 25:
      if (s->domain == nullptr) return kMissing;
      return prov_put_word(buf, len, len_out, point_size(s->domain));
    case 26: {
      if (s->domain == nullptr) return kMissing;
      // The ephemeral pair is made on the first call, even one that only asks for the size, and
      // later calls return the same point. It has to stay the same, because sm2_derive uses the
      // private half that belongs to the point already sent to the peer.
      if (s->eph_priv == nullptr) {
        s->eph_priv = static_cast<ecc_bigval *>(prov_alloc(env, sizeof(ecc_bigval)));
        s->eph_pub = static_cast<ecc_affine_point *>(prov_alloc(env, sizeof(ecc_affine_point)));
        if (s->eph_priv == nullptr || s->eph_pub == nullptr || ecc_keypair(s->eph_priv, s->eph_pub, s->domain) != 0) {
          // Both halves are dropped together, so a private number is never left without its point.
          drop(env, s->eph_priv);
          drop(env, s->eph_pub);
          return kNoMemory;
        }
      }
      uint32_t size = point_size(s->domain);
      if (len_out != nullptr) *len_out = size;
      // With no buffer this is a size query; the size has already been stored through len_out.
      if (b == nullptr) return PROV_OK;
      if (len < size) return kMissing;
      if (ecc_bigval_to_bytes(b, &s->eph_pub->x, len / 2, s->domain, 1) != 0 ||
          ecc_bigval_to_bytes(b + len / 2, &s->eph_pub->y, len / 2, s->domain, 1) != 0)
        return kTooWide;
      return PROV_OK;
    }
    case 28:
      s->initiator = value != 0 ? 1 : 0;
      return PROV_OK;
    default:
      return kNotSupported;
  }
}

// Computes r = e + x1 and s = (k - r d) / (1 + d) modulo n, where x1 is the x coordinate of k G.
// With n = 11, d = 2, k = 5 and r = 4: k - r d is -3, or 8; the inverse of 3 is 4; s is 32 mod 11
// = 10. sm2_verify gets k G back because s + (r + s) d = 10 + 3 * 2 = 16, which is 5 mod 11.
prov_result sm2_sign(prov_pkey *p, const uint8_t *m, uint32_t mlen, uint8_t *sig, uint32_t sig_len, void *arg) {
  sm2_state *s = state_of(p);
  if (s == nullptr || s->domain == nullptr || s->priv == nullptr || s->pub == nullptr || s->own_id.data == nullptr)
    return kMissing;
  const ecc_domain *d = s->domain;
  const ecc_modulus *n = &d->nmod;
  uint32_t E = point_size(d);
  if (sig_len < E) return kMissing;
  if (ecc_check_below(s->priv, 1, n) != 0) return kMissing;
  ecc_bigval e;
  prov_result r = message_number(s, m, mlen, &e, p->env);
  if (r != PROV_OK) return r;
  // The working numbers share one array so that a single wipe at the end covers them all.
  ecc_bigval slots[8] = {};
  ecc_bigval &k = slots[0], &r_ = slots[1], &sv = slots[2], &t = slots[3], &inv = slots[4], &x1 = slots[5],
             &one = slots[6], &sum = slots[7];
  one.v[0] = 1;
  ecc_affine_point R;
  for (;;) {
    if (ecc_random_below(&k, 1, n) != 0 || mult(&R, &k, &d->G_m, d, 0) != PROV_OK) {
      r = kConvert;
      break;
    }
    ecc_reduce_full(&x1, &R.x, n);
    ecc_mod_add(&r_, &e, &x1, n);
    ecc_mod_add(&sum, &r_, &k, n);
    // A zero r would take the private key out of the formula. If r + k is 0 modulo n, s comes out
    // equal to k, which would reveal the private key. Both cases start again with a fresh k.
    if (ecc_is_zero(&r_, N) || ecc_is_zero(&sum, N)) continue;
    // s = (k - r d) / (1 + d)
    ecc_mod_add(&t, s->priv, &one, n);
    // With no numerator the division yields the inverse of 1 + d, which is multiplied in below.
    if (ecc_mod_div(&inv, nullptr, &t, n) != 0) {
      r = kConvert;
      break;
    }
    ecc_mod_mul(&t, &r_, s->priv, n);
    ecc_mod_sub(&t, &k, &t, n);
    ecc_mod_mul(&sv, &inv, &t, n);
    if (ecc_is_zero(&sv, N)) continue;
    break;
  }
  if (r == PROV_OK) {
    memset(sig, 0, sig_len);
    if (ecc_bigval_to_bytes(sig, &r_, E / 2, d, 5) != 0 || ecc_bigval_to_bytes(sig + sig_len / 2, &sv, E / 2, d, 5) != 0)
      r = kTooWide;
    if (r == PROV_OK && arg != nullptr) *static_cast<uint32_t *>(arg) = E;
  }
  // k must not survive: with k and the signature, anyone can solve d = (k - s) / (r + s).
  ecc_wipe(slots, sizeof slots);
  ecc_wipe(&R, sizeof R);
  return r;
}

// Rebuilds the signer's point as s G + (r + s) P and accepts if e plus its x coordinate gives r
// again. A plain mismatch returns kBadSignature; malformed input or failed arithmetic has other
// codes, so callers must treat any result but PROV_OK as a rejection.
prov_result sm2_verify(prov_pkey *p, const uint8_t *m, uint32_t mlen, uint8_t *sig, uint32_t sig_len, void *) {
  sm2_state *s = state_of(p);
  if (s == nullptr || s->domain == nullptr || s->pub == nullptr || s->own_id.data == nullptr) return kMissing;
  const ecc_domain *d = s->domain;
  const ecc_modulus *n = &d->nmod;
  ecc_bigval rv, sv;
  if (ecc_bytes_to_bigval(&rv, sig, sig_len / 2) != 0 || ecc_bytes_to_bigval(&sv, sig + sig_len / 2, sig_len / 2) != 0)
    return kConvert;
  // Both numbers are checked against the bounds 1 and n before any curve work, so that a zero or
  // unreduced value is not taken as another form of a signature.
  if (ecc_check_below(&rv, 1, n) != 0 || ecc_check_below(&sv, 1, n) != 0) return kMissing;
  if ((s->pub->flags & ECC_POINT_INFINITY) != 0) return kInfinity;
  ecc_jpoint P;
  if (ecc_point_import(&P, s->pub, d, kEccImportFull) != 0) return kConvert;
  ecc_bigval e, t;
  prov_result r = message_number(s, m, mlen, &e, p->env);
  if (r != PROV_OK) return r;
  ecc_mod_add(&t, &rv, &sv, n);
  // With r + s equal to 0 the public key would drop out of the equation, and the result would no
  // longer depend on the signer.
  if (ecc_is_zero(&t, N)) return kConvert;
  ecc_jpoint A, B, X;
  if (ecc_scalar_mult(&A, &sv, &d->G_m, d, kEccPublic) != 0 || ecc_scalar_mult(&B, &t, &P, d, kEccPublic) != 0)
    return kConvert;
  ecc_point_add(&X, &A, &B, d);
  if ((X.flags & ECC_POINT_INFINITY) != 0) return kInfinity;
  ecc_affine_point Xa;
  // A sum from ecc_point_add has to be made affine before its export; mult exports the result of
  // ecc_scalar_mult directly.
  if (ecc_to_affine(&X, d) != 0 || ecc_point_export(&Xa, &X, d) != 0) return kConvert;
  ecc_bigval x1, R;
  ecc_reduce_full(&x1, &Xa.x, n);
  ecc_mod_add(&R, &e, &x1, n);
  return ecc_cmp(&R, &rv, N) == 0 ? kOk : kBadSignature;
}

// Writes 0x04, the point k G, the masked message and a 32-byte hash, in that order. With 32-byte
// coordinates a 16-byte message takes 1 + 64 + 16 + 32 = 113 bytes. The message must not overlap
// out, because it is read again for the hash after the masked bytes are written.
prov_result sm2_encrypt(prov_pkey *p, const uint8_t *m, uint32_t mlen, uint8_t *out, uint32_t cap, void *arg) {
  sm2_state *s = state_of(p);
  if (s == nullptr || s->domain == nullptr || s->pub == nullptr) return kMissing;
  const ecc_domain *d = s->domain;
  uint32_t e = coord_bytes(d);
  // The sum is done in 64 bits; in 32 bits a huge mlen could wrap and pass the test.
  if (static_cast<uint64_t>(cap) < 2ull * e + mlen + 33) return kMissing;
  if ((s->pub->flags & ECC_POINT_INFINITY) != 0) return kInfinity;
  ecc_jpoint P;
  if (ecc_point_import(&P, s->pub, d, kEccImportFull) != 0) return kConvert;
  prov_result r = cofactor_check(&P, d);
  if (r != PROV_OK) return r;
  prov_env *env = p->env;
  uint8_t *t = static_cast<uint8_t *>(prov_alloc(env, mlen));
  if (t == nullptr) return kNoMemory;
  ecc_bigval k;
  ecc_affine_point C1, S;
  uint8_t xy[2 * 72];
  for (;;) {
    if (ecc_random_below(&k, 1, &d->nmod) != 0) {
      r = kConvert;
      break;
    }
    r = mult(&C1, &k, &d->G_m, d, 0);
    if (r == PROV_OK) r = mult(&S, &k, &P, d, 0);
    if (r == PROV_OK && (ecc_bigval_to_bytes(xy, &S.x, e, d, 1) != 0 || ecc_bigval_to_bytes(xy + e, &S.y, e, d, 1) != 0))
      r = kTooWide;
    if (r == PROV_OK) r = kdf(xy, 2 * e, t, mlen, env);
    if (r != PROV_OK) break;
    uint8_t any = 0;
    for (uint32_t i = 0; i < mlen; i++) any |= t[i];
    // An all-zero key stream would leave the message unmasked, so a new k is drawn.
    if (any != 0) break;
  }
  if (r == PROV_OK) {
    out[0] = 0x04;
    if (ecc_bigval_to_bytes(out + 1, &C1.x, e, d, 1) != 0 || ecc_bigval_to_bytes(out + 1 + e, &C1.y, e, d, 1) != 0)
      r = kTooWide;
  }
  if (r == PROV_OK) {
    uint8_t *c2 = out + 1 + 2 * e;
    for (uint32_t i = 0; i < mlen; i++) c2[i] = m[i] ^ t[i];
    // The hash covers x, the message and y of the shared point, with the message in the middle.
    // sm2_decrypt must use the same order.
    const uint8_t *parts[3] = {xy, m, xy + e};
    const uint32_t lens[3] = {e, mlen, e};
    r = sm3(parts, lens, 3, c2 + mlen, env);
  }
  if (r == PROV_OK && arg != nullptr) *static_cast<uint32_t *>(arg) = 1 + 2 * e + mlen + 32;
  // Clears what may already have been written, so no partial ciphertext is left after a failure in
  // this part.
  if (r != PROV_OK) memset(out, 0, cap < 2 * e + mlen + 33 ? cap : 2 * e + mlen + 33);
  prov_wipe_free(env, t, mlen);
  ecc_wipe(&k, sizeof k);
  ecc_wipe(&S, sizeof S);
  ecc_wipe(xy, sizeof xy);
  return r;
}

// The caller states the plaintext length in mlen; it also fixes where the hash begins, right after
// the masked bytes. The shared point is the private key times the point in the ciphertext, the
// same as k times the public key in sm2_encrypt.
prov_result sm2_decrypt(prov_pkey *p, const uint8_t *c, uint32_t len, uint8_t *out, uint32_t mlen, void *arg) {
  sm2_state *s = state_of(p);
  if (s == nullptr || s->domain == nullptr || s->priv == nullptr || ecc_is_zero(s->priv, N)) return kMissing;
  const ecc_domain *d = s->domain;
  uint32_t e = coord_bytes(d);
  if (static_cast<uint64_t>(len) < 2ull * e + mlen + 33) return kMissing;
  ecc_affine_point C1 = {};
  if (ecc_bytes_to_bigval(&C1.x, c + 1, e) != 0 || ecc_bytes_to_bigval(&C1.y, c + 1 + e, e) != 0) return kBadNumber;
  ecc_jpoint J;
  if (ecc_point_import(&J, &C1, d, kEccImportFull) != 0) return kConvert;
  prov_result r = cofactor_check(&J, d);
  if (r != PROV_OK) return r;
  prov_env *env = p->env;
  uint8_t *t = static_cast<uint8_t *>(prov_alloc(env, mlen));
  if (t == nullptr) return kNoMemory;
  ecc_affine_point S;
  uint8_t xy[2 * 72], u[32];
  r = mult(&S, s->priv, &J, d, 0);
  if (r == PROV_OK && (ecc_bigval_to_bytes(xy, &S.x, e, d, 1) != 0 || ecc_bigval_to_bytes(xy + e, &S.y, e, d, 1) != 0))
    r = kTooWide;
  if (r == PROV_OK) r = kdf(xy, 2 * e, t, mlen, env);
  if (r == PROV_OK) {
    uint8_t any = 0;
    for (uint32_t i = 0; i < mlen; i++) any |= t[i];
    // Encryption never uses an all-zero key stream, so one here means the ciphertext is not valid.
    if (any == 0) r = kConvert;
  }
  const uint8_t *c2 = c + 1 + 2 * e;
  if (r == PROV_OK) {
    for (uint32_t i = 0; i < mlen; i++) t[i] ^= c2[i];
    const uint8_t *parts[3] = {xy, t, xy + e};
    const uint32_t lens[3] = {e, mlen, e};
    r = sm3(parts, lens, 3, u, env);
    if (r == PROV_OK && timesafe_memcmp(u, c2 + mlen, 32) != 0) r = kConvert;
  }
  if (r == PROV_OK) {
    // The plaintext is built in t and copied out only once the hash matches, so a rejected
    // ciphertext leaves out untouched.
    memcpy(out, t, mlen);
    if (arg != nullptr) *static_cast<uint32_t *>(arg) = mlen;
  }
  prov_wipe_free(env, t, mlen);
  ecc_wipe(&S, sizeof S);
  ecc_wipe(xy, sizeof xy);
  ecc_wipe(u, sizeof u);
  return r;
}

// x-bar = 2^w + (x mod 2^w).
void x_bar(ecc_bigval *out, const ecc_bigval *x, uint32_t w) {
  memset(out, 0, sizeof *out);
  for (uint32_t i = 0; i < w; i++) out->v[i / 32] |= x->v[i / 32] & (1u << (i % 32));
  out->v[w / 32] |= 1u << (w % 32);
}

// Both sides reach the same point: each multiplies its own secret h (d + x-bar r) by the peer's P
// + x-bar R, where r and R are the ephemeral pair. Command 26 must have run first to create that
// pair, and the peer's ephemeral point must have been set with command 27.
prov_result sm2_derive(prov_pkey *p, uint8_t *key, uint32_t klen, void *arg) {
  sm2_state *s = state_of(p);
  if (s == nullptr || s->domain == nullptr || s->own_id.data == nullptr || s->peer_id.data == nullptr ||
      s->priv == nullptr || s->pub == nullptr || s->peer == nullptr || s->eph_priv == nullptr ||
      s->eph_pub == nullptr || s->peer_eph == nullptr)
    return kMissing;
  const ecc_domain *d = s->domain;
  const ecc_modulus *n = &d->nmod;
  // Half the bit length of n, rounded up, less one: 256 bits give 127, so x_bar sets the top bit
  // of the fourth limb.
  uint32_t w = (d->nmod.bits + 1) / 2 - 1;
  uint32_t e = coord_bytes(d);
  ecc_bigval xb, t, h = {};
  x_bar(&xb, &s->eph_pub->x, w);
  ecc_mod_mul(&t, &xb, s->eph_priv, n);
  ecc_mod_add(&t, s->priv, &t, n);
  if (ecc_is_zero(&t, N)) return kConvert;
  h.v[0] = d->cofactor[0];
  h.v[1] = d->cofactor[1];
  ecc_mod_mul(&t, &t, &h, n);
  ecc_jpoint Rp, Pp, X, sum, U;
  if (ecc_point_import(&Rp, s->peer_eph, d, kEccImportFull) != 0 || ecc_point_import(&Pp, s->peer, d, kEccImportFull) != 0)
    return kConvert;
  x_bar(&xb, &s->peer_eph->x, w);
  prov_result r = PROV_OK;
  if (ecc_scalar_mult(&X, &xb, &Rp, d, kEccPublic) != 0) r = kConvert;
  if (r == PROV_OK) {
    ecc_point_add(&sum, &Pp, &X, d);
    // ecc_point_add leaves a sum that must be made affine before it can be multiplied. Infinity is
    // refused before and after the multiplication, as it would give no usable secret.
    if ((sum.flags & ECC_POINT_INFINITY) != 0 || ecc_to_affine(&sum, d) != 0 || ecc_scalar_mult(&U, &t, &sum, d, 0) != 0 ||
        (U.flags & ECC_POINT_INFINITY) != 0)
      r = kConvert;
  }
  ecc_affine_point Ua;
  uint8_t z[2 * 72 + 64];
  if (r == PROV_OK && ecc_point_export(&Ua, &U, d) != 0) r = kConvert;
  if (r == PROV_OK && (ecc_bigval_to_bytes(z, &Ua.x, e, d, 1) != 0 || ecc_bigval_to_bytes(z + e, &Ua.y, e, d, 1) != 0))
    r = kTooWide;
  uint8_t zown[32], zpeer[32];
  if (r == PROV_OK) r = user_hash(d, s->own_id, s->pub, zown, p->env);
  if (r == PROV_OK) r = user_hash(d, s->peer_id, s->peer, zpeer, p->env);
  if (r == PROV_OK) {
    // The initiator's hash goes first on both sides. Each party sees the other's hash as zpeer, so
    // the role flag is what makes the two inputs equal. With 32-byte coordinates the hashes sit at
    // offsets 64 and 96.
    memcpy(z + 2 * e, s->initiator ? zown : zpeer, 32);
    memcpy(z + 2 * e + 32, s->initiator ? zpeer : zown, 32);
    r = kdf(z, 2 * e + 64, key, klen, p->env);
  }
  if (r == PROV_OK && arg != nullptr) *static_cast<uint32_t *>(arg) = klen;
  ecc_wipe(&t, sizeof t);
  ecc_wipe(&U, sizeof U);
  ecc_wipe(&Ua, sizeof Ua);
  ecc_wipe(z, sizeof z);
  return r;
}

// Releases the members before the record that points to them. Clearing p->state makes a second
// call harmless and lets the other methods return kMissing.
prov_result sm2_cleanup(prov_pkey *p) {
  sm2_state *s = state_of(p);
  if (s == nullptr) return PROV_OK;
  prov_env *env = p->env;
  drop(env, s->domain);
  for (ecc_bigval *&c : s->curve) drop(env, c);
  drop(env, s->priv);
  drop(env, s->pub);
  drop(env, s->peer);
  drop_blob(env, s->own_id);
  drop_blob(env, s->peer_id);
  drop(env, s->eph_priv);
  drop(env, s->eph_pub);
  drop(env, s->peer_eph);
  prov_wipe_free(env, s, sizeof *s);
  p->state = nullptr;
  p->state_size = 0;
  return PROV_OK;
}

}  // namespace

// Attaches a fresh state and the SM2 methods to the object. It overwrites p->state without
// releasing it, so an earlier state must have been cleaned up first. If the allocation fails, the
// method table is left as it was.
prov_result sm2_bind(prov_pkey *p) {
  p->state = prov_alloc(p->env, sizeof(sm2_state));
  if (p->state == nullptr) return kNoMemory;
  p->state_size = sizeof(sm2_state);
  p->cleanup = sm2_cleanup;
  p->ctrl = sm2_ctrl;
  // Long-term keys are not generated here; they are set with commands 7 and 8.
  p->keygen = nullptr;
  p->sign = sm2_sign;
  p->verify = sm2_verify;
  p->encrypt = sm2_encrypt;
  p->decrypt = sm2_decrypt;
  p->derive = sm2_derive;
  return PROV_OK;
}

extern "C" {

uint32_t koru_pkey_new(void) { return prov_pkey_new(prov_default_env()); }

uint32_t koru_pkey_init(uint32_t h, uint32_t variant, uint32_t kind) {
  // Variant 0 selects SM2 and any other value selects algorithm 3. Kinds above 5 are treated as 5.
  return prov_pkey_init(h, variant == 0 ? kSm2Alg : 3, kind >= 5 ? 5 : kind);
}

uint32_t koru_pkey_reset(uint32_t h) { return prov_pkey_reset(h); }
uint32_t koru_pkey_free(uint32_t h) { return prov_pkey_free(h); }

uint32_t koru_pkey_ctrl(uint32_t h, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *len_out) {
  // Moves the public command numbers to the internal ones: 0 to 5 become 4 to 9, and 6 to 21
  // become 13 to 28. So 2 sets p (6), 10 sets a (17) and 19 fetches the ephemeral point (26).
  // Larger numbers become 29, which sm2_ctrl does not support.
  uint32_t internal = cmd <= 5 ? cmd + 4 : (cmd <= 21 ? cmd + 7 : 29);
  return prov_pkey_ctrl(h, internal, value, buf, len, len_out);
}

uint32_t koru_pkey_keygen(uint32_t h, void *arg) { return prov_pkey_keygen(h, arg); }

uint32_t koru_pkey_sign(uint32_t h, const void *msg, uint32_t msg_len, void *sig, uint32_t sig_cap, uint32_t *sig_len) {
  return prov_pkey_sign(h, msg, msg_len, sig, sig_cap, sig_len);
}

uint32_t koru_pkey_verify(uint32_t h, const void *msg, uint32_t msg_len, const void *sig, uint32_t sig_len) {
  // Signing and verification share one parameter list with a writable signature, hence the cast;
  // sm2_verify only reads it.
  return prov_pkey_verify(h, msg, msg_len, const_cast<void *>(sig), sig_len, nullptr);
}

uint32_t koru_pkey_encrypt(uint32_t h, const void *msg, uint32_t msg_len, void *out, uint32_t cap, uint32_t *out_len) {
  return prov_pkey_encrypt(h, msg, msg_len, out, cap, out_len);
}

uint32_t koru_pkey_decrypt(uint32_t h, const void *ct, uint32_t ct_len, void *out, uint32_t plain_len,
                           uint32_t *plain_out) {
  return prov_pkey_decrypt(h, ct, ct_len, out, plain_len, plain_out);
}

uint32_t koru_pkey_derive(uint32_t h, void *key, uint32_t key_len, uint32_t *key_out) {
  return prov_pkey_derive(h, key, key_len, key_out);
}

}  // extern "C"
