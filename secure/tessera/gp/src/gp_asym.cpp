// The GP asymmetric operations: RSA encryption, decryption, signature and
// verification of a digest over the operation's RSA key record, and key
// derivation; and the RSA key record that objects' attributes are read into.
#include <openssl/bn.h>

#include <cstring>
#include <initializer_list>

#include "gp_crypto.h"
#include "koru_ecc.h"
#include "koru_rsa.h"

namespace {

// Returns the address of the pointer and not the number, so gp_rsa_new can have storage attached
// through it. An id outside the eight gives null; callers that dereference the result untested
// pass ids from k_rsa_ids.
s_bigint **number_of(koru_rsa_key *k, uint32_t id) {
  switch (id) {
  case TEE_ATTR_RSA_MODULUS: return &k->n;
  case TEE_ATTR_RSA_PUBLIC_EXPONENT: return &k->e;
  case TEE_ATTR_RSA_PRIVATE_EXPONENT: return &k->d;
  case TEE_ATTR_RSA_PRIME1: return &k->p;
  case TEE_ATTR_RSA_PRIME2: return &k->q;
  case TEE_ATTR_RSA_EXPONENT1: return &k->dp;
  case TEE_ATTR_RSA_EXPONENT2: return &k->dq;
  case TEE_ATTR_RSA_COEFFICIENT: return &k->qinv;
  default: return nullptr;
  }
}

// Creating, clearing, freeing, loading and storing a record walk this table, so a number added to
// the record needs an entry here and a case in number_of.
const uint32_t k_rsa_ids[] = {TEE_ATTR_RSA_MODULUS,     TEE_ATTR_RSA_PUBLIC_EXPONENT, TEE_ATTR_RSA_PRIVATE_EXPONENT,
                              TEE_ATTR_RSA_PRIME1,      TEE_ATTR_RSA_PRIME2,          TEE_ATTR_RSA_EXPONENT1,
                              TEE_ATTR_RSA_EXPONENT2,   TEE_ATTR_RSA_COEFFICIENT};

// A row ties a GP algorithm to the padding and hash numbers that the koru_rsa calls take.
struct rsa_scheme {
  uint32_t alg;
  uint32_t padding;
  uint32_t hashidx;
  uint32_t overhead;  // encryption: bytes of the modulus the padding takes
};

// The OAEP overhead is twice the hash length plus 2, for SHA-256 2 * 32 + 2 = 66. Signature rows
// carry 0, since the field is read in TEE_AsymmetricEncrypt. An algorithm without a row makes
// scheme_of return null, which its callers refuse.
const rsa_scheme k_schemes[] = {
    {TEE_ALG_RSAES_PKCS1_V1_5, KORU_RSA_PAD_PKCS1_ENCRYPT, 0, 11},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA1, KORU_RSA_PAD_OAEP, KORU_HASH_IDX_SHA1, 42},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA224, KORU_RSA_PAD_OAEP, KORU_HASH_IDX_SHA224, 58},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA256, KORU_RSA_PAD_OAEP, KORU_HASH_IDX_SHA256, 66},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA384, KORU_RSA_PAD_OAEP, KORU_HASH_IDX_SHA384, 98},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA512, KORU_RSA_PAD_OAEP, KORU_HASH_IDX_SHA512, 130},
    {TEE_ALG_RSA_NOPAD, KORU_RSA_NO_PAD, 0, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_MD5, KORU_RSA_PAD_PKCS1_SIGN, KORU_HASH_IDX_MD5, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA1, KORU_RSA_PAD_PKCS1_SIGN, KORU_HASH_IDX_SHA1, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA224, KORU_RSA_PAD_PKCS1_SIGN, KORU_HASH_IDX_SHA224, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, KORU_RSA_PAD_PKCS1_SIGN, KORU_HASH_IDX_SHA256, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA384, KORU_RSA_PAD_PKCS1_SIGN, KORU_HASH_IDX_SHA384, 0},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA512, KORU_RSA_PAD_PKCS1_SIGN, KORU_HASH_IDX_SHA512, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA1, KORU_RSA_PAD_PSS, KORU_HASH_IDX_SHA1, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA224, KORU_RSA_PAD_PSS, KORU_HASH_IDX_SHA224, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA256, KORU_RSA_PAD_PSS, KORU_HASH_IDX_SHA256, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA384, KORU_RSA_PAD_PSS, KORU_HASH_IDX_SHA384, 0},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA512, KORU_RSA_PAD_PSS, KORU_HASH_IDX_SHA512, 0},
};

const rsa_scheme *scheme_of(uint32_t alg) {
  for (const rsa_scheme &s : k_schemes)
    if (s.alg == alg) return &s;
  return nullptr;
}

// Gives the first attribute with the id, or null for an absent list or no match, so an optional
// parameter can be asked for without looking at the count first.
const TEE_Attribute *param_of(const TEE_Attribute *params, uint32_t count, uint32_t id) {
  if (params == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; i++)
    if (params[i].attributeID == id) return &params[i];
  return nullptr;
}

// Translates the codes of koru_rsa_sign_hash. TEE_AsymmetricSignDigest returns a short buffer to
// its caller and panics on the other errors, so moving a code between cases changes which failures
// end the application.
TEE_Result map_rsa(int rc) {
  switch (rc) {
  case 0: return TEE_SUCCESS;
  case -8: return TEE_ERROR_NOT_SUPPORTED;
  case -6: return TEE_ERROR_BAD_PARAMETERS;
  case -5: return TEE_ERROR_OUT_OF_MEMORY;
  case -4: return TEE_ERROR_SHORT_BUFFER;
  default: return TEE_ERROR_GENERIC;
  }
}

// Counted from the number itself and not from key->bits; a 2048-bit modulus gives 256.
uint32_t modulus_bytes(const koru_rsa_key *k) { return static_cast<uint32_t>(koru_util_count_bytes(k->n)); }

// The private form the record can serve: CRT when its five numbers are
// there, else the plain exponent.
uint32_t private_form(const koru_rsa_key *k) {
  // Goes into key->type right before a private operation, because gp_rsa_clear leaves the record
  // marked as public and loading a key does not change that.
  return gp_rsa_has_crt(k) ? KORU_RSA_KEY_PRIVATE_CRT : KORU_RSA_KEY_PRIVATE;
}

// The handle and record of an operation, or a panic with the messages given.
gp_op_record *checked(TEE_OperationHandle operation, const char *no_record) {
  // Callers use the returned record without a null test, which holds as long as GPC_PANIC does not
  // return. The container is read only after the handle has passed verification.
  if (operation == nullptr) GPC_PANIC("NULL operation", TEE_ERROR_BAD_PARAMETERS);
  TEE_Result r = GPMemoryMgmt_verifyHandle(operation);
  if (r != TEE_SUCCESS) GPC_PANIC("Invalid handle", r);
  gp_op_record *rec = gp_record(gp_container(operation));
  if (rec == nullptr) GPC_PANIC(no_record, TEE_ERROR_BAD_PARAMETERS);
  return rec;
}

// Sign and verify share their checks of the digest and the parameters.
void check_digest_args(const char *fn, const gp_op_record *rec, const TEE_Attribute *params, uint32_t paramCount,
                       const void *digest, uint32_t digestLen, const void *signature, const void *signatureLen) {
  // The digest must have exactly the operation's digestLength, 32 bytes for SHA-256. Verification
  // has no length pointer from its caller and passes the address of its own argument, so that null
  // test concerns signing.
  if (digest == nullptr || signature == nullptr || signatureLen == nullptr || digestLen != rec->digestLength) {
    koru_log(KORU_LOG_ERROR, "[%s] [%s] digest=%p, digestLen=%u (vs %u), signature=%p, signatureLen=%p", "tessera",
             fn, digest, static_cast<unsigned>(digestLen), static_cast<unsigned>(rec->digestLength), signature,
             signatureLen);
    GPC_PANIC("Invalid parameter", TEE_ERROR_BAD_PARAMETERS);
  }
  // At most one parameter is accepted, which leaves room for the PSS salt length. A count of 1
  // with a null list is refused before pss_info could miss it and fall back to the default salt.
  if (paramCount > 1 || (paramCount == 1 && params == nullptr))
    GPC_PANIC("Missing parameter", TEE_ERROR_BAD_PARAMETERS);
}

koru_rsa_pss_pad_info pss_info(const rsa_scheme &s, uint32_t digestLen, const TEE_Attribute *params,
                               uint32_t paramCount) {
  // Without a salt attribute the salt is as long as the digest, 32 bytes for SHA-256. The
  // structure is filled for PKCS#1 v1.5 as well, but the callers then pass null in its place.
  koru_rsa_pss_pad_info info{s.hashidx, digestLen};
  if (const TEE_Attribute *salt = param_of(params, paramCount, TEE_ATTR_RSA_PSS_SALT_LENGTH))
    info.saltlen = salt->content.value.a;
  return info;
}

// Compares the top four bits and the low byte and ignores the digits between: 0x70003042 masks to
// 0x70000042 and matches. The DSA test below works the same way with another low byte.
bool is_ecdsa(uint32_t alg) { return (alg & 0xF00000FFu) == 0x70000042u; }

// The operation's buffer slot with the identifier, imported as a number.
bool slot_number(const gp_key_container *c, const ecc_domain *d, uint32_t id, ecc_bigval *out) {
  // False covers both a missing slot and a value that gp_ecc_import refuses; the callers end in a
  // panic for either.
  const TEE_Attribute *s = gp_find_slot(c, id);
  return s != nullptr && gp_ecc_import(d, s->content.ref.buffer, s->content.ref.length, out);
}

// ---- DSA ---------------------------------------------------------------------

bool is_dsa(uint32_t alg) { return (alg & 0xF00000FFu) == 0x70000031u; }

// Null stands for a missing slot, an attribute that holds a value instead of a buffer, and a
// failed allocation, so callers need one test for the three. The BIGNUM belongs to the caller.
BIGNUM *bn_of_slot(const TEE_Attribute *slot) {
  if (slot == nullptr || gp_attr_is_value(slot->attributeID)) return nullptr;
  return BN_bin2bn(static_cast<const uint8_t *>(slot->content.ref.buffer), static_cast<int>(slot->content.ref.length),
                   nullptr);
}

// H: the digest's leftmost bits, as many as q has (FIPS 186-4, 4.6); a
// digest no longer than q is taken whole.
BIGNUM *digest_number(const void *digest, uint32_t len, const BIGNUM *q) {
  BIGNUM *h = BN_bin2bn(static_cast<const uint8_t *>(digest), static_cast<int>(len), nullptr);
  const int n = BN_num_bits(q);
  // With a 160-bit q, a 32-byte digest is shifted right by 256 - 160 = 96 bits; with a 256-bit q,
  // a 20-byte digest stays as it is. The result can still be as large as q or larger, and the
  // modular steps that use it reduce it.
  if (h != nullptr && static_cast<int>(8 * len) > n) BN_rshift(h, h, static_cast<int>(8 * len) - n);
  return h;
}

// FIPS 186 signing: k < q drawn from |q| random bytes (never 0), r = (g^k
// mod p) mod q and s = k^-1 (H + x r) mod q, both in |q| bytes.
TEE_Result dsa_sign(const TEE_Attribute *ps, const TEE_Attribute *qs, const TEE_Attribute *gs,
                    const TEE_Attribute *xs, const void *digest, uint32_t digestLen, void *signature,
                    uint32_t *signatureLen) {
  // The stored length of q sets the size of the random draw and of both halves of the signature.
  const uint32_t ql = qs->content.ref.length;
  // 64 is the size of draw below. A short signature buffer has already been answered with the
  // needed size by TEE_AsymmetricSignDigest, so here it is a plain failure.
  if (*signatureLen < 2 * ql || ql == 0 || ql > 64) return TEE_ERROR_GENERIC;
  BN_CTX *ctx = BN_CTX_secure_new();
  // x is made by BN_secure_new and not by bn_of_slot, and so are the nonce, its inverse and the
  // values computed from them: one known nonce is enough to work out the private value from a
  // signature.
  BIGNUM *p = bn_of_slot(ps), *q = bn_of_slot(qs), *g = bn_of_slot(gs), *x = BN_secure_new();
  BIGNUM *k = BN_secure_new(), *kinv = BN_secure_new(), *r = BN_new(), *sv = BN_secure_new(), *t = BN_secure_new();
  BIGNUM *h = q != nullptr ? digest_number(digest, digestLen, q) : nullptr;
  // Allocation failures and a zero q are gathered in ok, so there is one exit that wipes and frees
  // whatever was made. The private value is loaded last, once x is known to exist.
  bool ok = ctx != nullptr && p != nullptr && q != nullptr && g != nullptr && x != nullptr && k != nullptr &&
            kinv != nullptr && r != nullptr && sv != nullptr && t != nullptr && h != nullptr && !BN_is_zero(q) &&
            BN_bin2bn(static_cast<const uint8_t *>(xs->content.ref.buffer), static_cast<int>(xs->content.ref.length),
                      x) != nullptr;
  uint8_t draw[64];
  // Draws again until k, r and s are usable. A draw not below q is thrown away and not reduced,
  // which keeps k evenly spread; a q with its top bit set accepts about half the draws or more.
  // The bound of 1000 ends the loop when usable draws fail to come.
  for (uint32_t tries = 0; ok; tries++) {
    if (tries == 1000) {
      ok = false;
      break;
    }
    TEE_GenerateRandom(draw, ql);
    ok = BN_bin2bn(draw, static_cast<int>(ql), k) != nullptr;
    if (!ok || BN_is_zero(k) || BN_cmp(k, q) >= 0) continue;
    // The time taken by g^k could otherwise reveal bits of k.
    BN_set_flags(k, BN_FLG_CONSTTIME);
    ok = BN_mod_exp_mont_consttime(t, g, k, p, ctx, nullptr) == 1 && BN_nnmod(r, t, q, ctx) == 1;
    // A zero r would be refused by the verifier, so a fresh k is drawn; when ok is false, the
    // continue ends the loop through its condition. In the next step sv is first the exponent q -
    // 2 and then s itself. For q = 11 and k = 2 the inverse is 2^9 mod 11 = 6, and 2 * 6 = 12 is 1
    // mod 11.
    if (!ok || BN_is_zero(r)) continue;
    // s = k^-1 (H + x r) mod q; the inverse by Fermat (q is prime), in constant time.
    ok = BN_mod_mul(t, x, r, q, ctx) == 1 && BN_mod_add(t, t, h, q, ctx) == 1 && BN_copy(sv, q) != nullptr &&
         BN_sub_word(sv, 2) == 1 && BN_mod_exp_mont_consttime(kinv, k, sv, q, ctx, nullptr) == 1 &&
         BN_mod_mul(sv, kinv, t, q, ctx) == 1;
    if (!ok || BN_is_zero(sv)) continue;
    auto *out = static_cast<uint8_t *>(signature);
    // BN_bn2binpad adds leading zeros up to ql bytes, so the halves have fixed places: with a
    // 20-byte q, r takes bytes 0 to 19 and s bytes 20 to 39. The length is reported after both
    // have been written.
    ok = BN_bn2binpad(r, out, static_cast<int>(ql)) >= 0 && BN_bn2binpad(sv, out + ql, static_cast<int>(ql)) >= 0;
    if (ok) *signatureLen = 2 * ql;
    break;
  }
  // Reached on success and failure alike. Numbers that depend on the private value or the nonce
  // are cleared as they are freed. Both free functions accept null, so a partial allocation needs
  // no path of its own.
  secure_fill(draw, 0, sizeof draw);
  for (BIGNUM *b : {x, k, kinv, sv, t}) BN_clear_free(b);
  for (BIGNUM *b : {p, q, g, r, h}) BN_free(b);
  BN_CTX_free(ctx);
  return ok ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

}  // namespace

// Computes w = s^-1, u1 = H w and u2 = r w mod q, and compares (g^u1 y^u2 mod p) mod q with r. A
// signature that does not fit gives TEE_ERROR_SIGNATURE_INVALID, while a failed allocation or
// BIGNUM step leaves TEE_ERROR_GENERIC, on which TEE_AsymmetricVerifyDigest panics. qs must not be
// null, as its length is read first.
extern "C" TEE_Result GPCrypto_DSAVerifyDigest(const TEE_Attribute *ps, const TEE_Attribute *qs,
                                               const TEE_Attribute *gs, const TEE_Attribute *ys, const void *digest,
                                               uint32_t digestLen, const void *signature, uint32_t signatureLen) {
  const uint32_t ql = qs->content.ref.length;
  // Both halves must have q's stored length, so a signature whose leading zeros were trimmed is
  // refused.
  if (signatureLen != 2 * ql || ql == 0) return TEE_ERROR_SIGNATURE_INVALID;
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *p = bn_of_slot(ps), *q = bn_of_slot(qs), *g = bn_of_slot(gs), *y = bn_of_slot(ys);
  const auto *sig = static_cast<const uint8_t *>(signature);
  BIGNUM *r = BN_bin2bn(sig, static_cast<int>(ql), nullptr), *sv = BN_bin2bn(sig + ql, static_cast<int>(ql), nullptr);
  BIGNUM *w = BN_new(), *u1 = BN_new(), *u2 = BN_new(), *a = BN_new(), *b = BN_new();
  BIGNUM *h = q != nullptr ? digest_number(digest, digestLen, q) : nullptr;
  TEE_Result res = TEE_ERROR_GENERIC;
  if (ctx != nullptr && p != nullptr && q != nullptr && g != nullptr && y != nullptr && r != nullptr && sv != nullptr &&
      w != nullptr && u1 != nullptr && u2 != nullptr && a != nullptr && b != nullptr && h != nullptr) {
    // r and s must lie between 1 and q - 1 before the arithmetic starts. Zero has no inverse, and
    // s + q would verify just as s does, giving one signature a second valid form.
    if (BN_is_zero(r) || BN_is_zero(sv) || BN_cmp(r, q) >= 0 || BN_cmp(sv, q) >= 0 || BN_is_zero(p) || BN_is_zero(q)) {
      res = TEE_ERROR_SIGNATURE_INVALID;
    } else if (BN_mod_inverse(w, sv, q, ctx) != nullptr && BN_mod_mul(u1, h, w, q, ctx) == 1 &&
               BN_mod_mul(u2, r, w, q, ctx) == 1 && BN_mod_exp(a, g, u1, p, ctx) == 1 &&
               BN_mod_exp(b, y, u2, p, ctx) == 1 && BN_mod_mul(a, a, b, p, ctx) == 1 && BN_nnmod(a, a, q, ctx) == 1) {
      res = BN_cmp(a, r) == 0 ? TEE_SUCCESS : TEE_ERROR_SIGNATURE_INVALID;
    }
  }
  for (BIGNUM *n : {p, q, g, y, r, sv, w, u1, u2, a, b, h}) BN_free(n);
  BN_CTX_free(ctx);
  return res;
}

namespace {

// The signature is two numbers of gp_ecc_size bytes, one after the other, so a size of 32 makes 64
// bytes. The length is settled before the private value is imported, so asking for the size does
// not bring the key onto the stack.
TEE_Result ecdsa_sign(TEE_OperationHandle operation, const gp_op_record *rec, const void *digest, uint32_t digestLen,
                      void *signature, uint32_t *signatureLen) {
  koru_log(KORU_LOG_TRACE, "ECDSA Sign");
  const ecc_domain *d = gp_ecc_of(rec);
  if (d == nullptr || !(rec->handleState & TEE_HANDLE_FLAG_KEY_SET)) GPC_PANIC("Key not set", TEE_ERROR_BAD_PARAMETERS);
  const uint32_t nc = gp_ecc_size(d);
  if (*signatureLen < 2 * nc) {
    *signatureLen = 2 * nc;
    return TEE_ERROR_SHORT_BUFFER;
  }
  ecc_bigval priv{}, sig[2] = {};
  if (!slot_number(gp_container(operation), d, TEE_ATTR_ECC_PRIVATE_VALUE, &priv))
    GPC_PANIC("Bad private value", TEE_ERROR_BAD_PARAMETERS);
  int32_t rc = koru_SW_GENERIC_ECDSA_sign(static_cast<const uint8_t *>(digest), digestLen, &priv, sig, d);
  // Wiped before rc is tested, because the panic on failure would leave the copy of the private
  // value behind.
  secure_fill(&priv, 0, sizeof priv);
  if (rc != 0) GPC_PANIC("koru_SW_GENERIC_ECDSA_sign failed", TEE_ERROR_BAD_PARAMETERS);
  auto *out = static_cast<uint8_t *>(signature);
  // The second number starts at out + nc, so a first export of another length would leave a gap or
  // an overlap.
  if (gp_ecc_export(d, &sig[0], out, nc) != nc || gp_ecc_export(d, &sig[1], out + nc, nc) != nc)
    GPC_PANIC("Signature export failed", TEE_ERROR_BAD_PARAMETERS);
  *signatureLen = 2 * nc;
  return TEE_SUCCESS;
}

TEE_Result ecdsa_verify(TEE_OperationHandle operation, const gp_op_record *rec, const void *digest,
                        uint32_t digestLen, const void *signature, uint32_t signatureLen) {
  koru_log(KORU_LOG_TRACE, "ECDSA Verify");
  const ecc_domain *d = gp_ecc_of(rec);
  if (d == nullptr || !(rec->handleState & TEE_HANDLE_FLAG_KEY_SET)) GPC_PANIC("Key not set", TEE_ERROR_BAD_PARAMETERS);
  const uint32_t nc = gp_ecc_size(d);
  // A wrong length is an invalid signature and not a short buffer, since the caller has nothing to
  // enlarge.
  if (signatureLen != 2 * nc) return TEE_ERROR_SIGNATURE_INVALID;
  ecc_affine_point pub{};
  const gp_key_container *c = gp_container(operation);
  // The public point belongs to the key, so a failed import means a broken operation and panics.
  // The signature's numbers come from outside, and a failed import of those is an ordinary
  // refusal.
  if (!slot_number(c, d, TEE_ATTR_ECC_PUBLIC_VALUE_X, &pub.x) || !slot_number(c, d, TEE_ATTR_ECC_PUBLIC_VALUE_Y, &pub.y))
    GPC_PANIC("Bad public value", TEE_ERROR_BAD_PARAMETERS);
  ecc_bigval sig[2] = {};
  const auto *in = static_cast<const uint8_t *>(signature);
  if (!gp_ecc_import(d, in, nc, &sig[0]) || !gp_ecc_import(d, in + nc, nc, &sig[1]))
    return TEE_ERROR_SIGNATURE_INVALID;
  return koru_SW_GENERIC_ECDSA_verify(static_cast<const uint8_t *>(digest), digestLen, &pub, sig, d) == 0
             ? TEE_SUCCESS
             : TEE_ERROR_SIGNATURE_INVALID;
}

}  // namespace

// TEE_Malloc with hint 0 returns zeroed memory, so pointers not yet initialised are null and
// gp_rsa_free can take a half-built record. The caller owns the result and returns it through
// gp_rsa_free.
koru_rsa_key *gp_rsa_new() {
  auto *k = static_cast<koru_rsa_key *>(TEE_Malloc(sizeof(koru_rsa_key), 0));
  if (k == nullptr) return nullptr;
  for (uint32_t id : k_rsa_ids) {
    if (koru_util_init_s_bigint(number_of(k, id)) != 0) {
      gp_rsa_free(k);
      return nullptr;
    }
  }
  return k;
}

// Empties the numbers but keeps their storage, so the record can be loaded again. gp_rsa_load
// builds on this: a number the new key lacks reads as zero and not as a leftover of the previous
// key.
void gp_rsa_clear(koru_rsa_key *k) {
  if (k == nullptr) return;
  for (uint32_t id : k_rsa_ids)
    if (s_bigint *n = *number_of(k, id)) secure_fill(n, 0, sizeof *n);
  k->bits = 0;
  k->type = KORU_RSA_KEY_PUBLIC;
}

// The order is fixed: the numbers are wiped while the record still points to them, then their
// storage is freed, and the record itself is wiped before its memory goes. Null is accepted, as
// are null number pointers.
void gp_rsa_free(koru_rsa_key *k) {
  if (k == nullptr) return;
  gp_rsa_clear(k);
  for (uint32_t id : k_rsa_ids)
    if (s_bigint **n = number_of(k, id); *n != nullptr) koru_util_free_s_bigint(*n);
  secure_fill(k, 0, sizeof *k);
  TEE_Free(k);
}

// Zero counts as missing, so a key loaded with both primes but no coefficient gives false, and
// private_form falls back to the private exponent.
bool gp_rsa_has_crt(const koru_rsa_key *k) {
  const s_bigint *crt[] = {k->p, k->q, k->dp, k->dq, k->qinv};
  for (const s_bigint *n : crt)
    if (n == nullptr || _ce_util_cmp_word(n, 0) == 0) return false;
  return true;
}

// Replaces the record's key with the container's slots. The modulus and the public exponent are
// required, the other numbers may be absent. After false the record can hold part of a key and
// must not be used until a later load succeeds.
bool gp_rsa_load(koru_rsa_key *k, const gp_key_container *c) {
  gp_rsa_clear(k);
  for (uint32_t id : k_rsa_ids) {
    const TEE_Attribute *slot = gp_find_slot(c, id);
    // An absent or empty slot leaves its number cleared; the private numbers of a public key take
    // this path.
    if (slot == nullptr || slot->content.ref.length == 0) continue;
    if (slot->content.ref.length > BIGINT_MAX_BYTES) return false;
    koru_util_load_s_bigint(*number_of(k, id), static_cast<const uint8_t *>(slot->content.ref.buffer),
                            slot->content.ref.length);
  }
  if (_ce_util_cmp_word(k->n, 0) == 0 || _ce_util_cmp_word(k->e, 0) == 0) return false;
  // Counted from the modulus and not from the slot's length, so leading zero bytes do not enlarge
  // the key: 257 bytes that start with 0x00 and then 0x80 still give 2048.
  k->bits = static_cast<uint32_t>(_ce_util_count_bits(k->n));
  return true;
}

// Writes the numbers into the slots the container has and passes over those it lacks. A slot's
// buffer must hold gp_bytes_of_bits(maxSize) bytes, 256 for 2048 bits, as that is the limit tested
// here. After false, earlier slots may already carry new numbers.
bool gp_rsa_store(const koru_rsa_key *k, gp_key_container *c) {
  for (uint32_t id : k_rsa_ids) {
    TEE_Attribute *slot = gp_find_slot(c, id);
    // The cast serves number_of, which takes a writable record; the record is not changed here.
    s_bigint *n = *number_of(const_cast<koru_rsa_key *>(k), id);
    if (slot == nullptr || n == nullptr) continue;
    // The stored length is the number's own, without leading zeros: a public exponent of 65537
    // takes 3 bytes.
    uint32_t len = static_cast<uint32_t>(koru_util_count_bytes(n));
    if (len > gp_bytes_of_bits(c->maxSize)) return false;
    if (_ce_util_to_unsigned_bin(n, static_cast<uint8_t *>(slot->content.ref.buffer), &len) != 0) return false;
    slot->content.ref.length = len;
  }
  return true;
}

namespace {

void derive_ecdh(TEE_OperationHandle operation, const gp_op_record *rec, const TEE_Attribute *params,
                 uint32_t paramCount, TEE_ObjectHandle derivedKey) {
  // Failures after the argument check are collected in ok and r, and the panic comes after the
  // wipes, so the private value and the shared secret do not stay on the stack.
  const ecc_domain *d = gp_ecc_of(rec);
  if (paramCount != 2 || params == nullptr || d == nullptr) GPC_PANIC("Bad ECDH parameters", TEE_ERROR_BAD_PARAMETERS);
  const TEE_Attribute *x = param_of(params, 2, TEE_ATTR_ECC_PUBLIC_VALUE_X),
                      *y = param_of(params, 2, TEE_ATTR_ECC_PUBLIC_VALUE_Y);
  ecc_affine_point peer{};
  ecc_bigval priv{}, shared{};
  // A peer point off the curve would leak the private value through an
  // invalid-curve attack: it is refused before any multiplication.
  bool ok = x != nullptr && y != nullptr && gp_ecc_import(d, x->content.ref.buffer, x->content.ref.length, &peer.x) &&
            gp_ecc_import(d, y->content.ref.buffer, y->content.ref.length, &peer.y) &&
            koru_SW_GENERIC_ECC_affine_point_on_curve(&peer, d) == 1 &&
            slot_number(gp_container(operation), d, TEE_ATTR_ECC_PRIVATE_VALUE, &priv) &&
            koru_SW_GENERIC_ECDH_shared_key_derive(&shared, &priv, &peer, d) == 0;
  // 66 bytes hold a coordinate of a 521-bit curve, as 521 bits round up to 66 bytes. The export
  // has to give exactly nc bytes, so the secret's length depends on the curve and not on the
  // value.
  uint8_t secret[66] = {};
  const uint32_t nc = gp_ecc_size(d);
  ok = ok && gp_ecc_export(d, &shared, secret, sizeof secret) == nc;
  TEE_Result r = TEE_ERROR_BAD_PARAMETERS;
  if (ok) {
    TEE_Attribute attr;
    // attr merely refers to secret, so the object has to be populated before the wipe below.
    TEE_InitRefAttribute(&attr, TEE_ATTR_SECRET_VALUE, secret, nc);
    r = TEE_PopulateTransientObject(derivedKey, &attr, 1);
  }
  secure_fill(&priv, 0, sizeof priv);
  secure_fill(&shared, 0, sizeof shared);
  secure_fill(secret, 0, sizeof secret);
  if (r != TEE_SUCCESS) GPC_PANIC("ECDH derivation failed", TEE_ERROR_BAD_PARAMETERS);
}

}  // namespace

extern "C" {

// Wrong use of the handle, mode, key or arguments panics. A short destination is returned with the
// needed size in *destLen, and an encryption that fails in the RSA layer as TEE_ERROR_GENERIC.
TEE_Result TEE_AsymmetricEncrypt(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                                 const void *srcData, uint32_t srcLen, void *destData, uint32_t *destLen) {
  koru_log(KORU_LOG_TRACE, "[%s] +", __func__);
  gp_op_record *rec = checked(operation, "NULL crypto handle");
  if (rec->mode != TEE_MODE_ENCRYPT) GPC_PANIC("Mode not encrypt", TEE_ERROR_BAD_PARAMETERS);
  const rsa_scheme *s = scheme_of(rec->algorithm);
  if (s == nullptr || rec->algoClass != TEE_OPERATION_ASYMMETRIC_CIPHER) {
    koru_log(KORU_LOG_ERROR, "[%s] Unsupported algorithm: 0x%08X", __func__, static_cast<unsigned>(rec->algorithm));
    GPC_PANIC("Unexpected error", TEE_ERROR_GENERIC);
  }
  koru_rsa_key *key = gp_rsa_of(rec);
  if (key == nullptr || !(rec->handleState & TEE_HANDLE_FLAG_KEY_SET))
    GPC_PANIC("Missing key?", TEE_ERROR_BAD_PARAMETERS);
  if (destLen == nullptr || destData == nullptr || (srcData == nullptr && srcLen != 0))
    GPC_PANIC("Invalid parameter", TEE_ERROR_BAD_PARAMETERS);
  const uint32_t k = modulus_bytes(key);
  // The ciphertext is as long as the modulus whatever the message's length, so this can be
  // answered before the message is looked at.
  if (*destLen < gp_bytes_of_bits(key->bits)) {
    *destLen = k;
    return TEE_ERROR_SHORT_BUFFER;
  }
  if (params == nullptr && paramCount > 0) GPC_PANIC("Missing param", TEE_ERROR_BAD_PARAMETERS);
  // Without a label attribute the label is empty. The structure is passed on for OAEP and replaced
  // by null for the other paddings.
  koru_rsa_oaep_pad_info oaep{s->hashidx, nullptr, 0};
  if (const TEE_Attribute *label = param_of(params, paramCount, TEE_ATTR_RSA_OAEP_LABEL)) {
    oaep.label = static_cast<const uint8_t *>(label->content.ref.buffer);
    oaep.labellen = label->content.ref.length;
  }
  // A 2048-bit key with OAEP over SHA-256 leaves 256 - 66 = 190 bytes. A 1024-bit key with SHA-512
  // has 128 against 130, and the comparison makes that 0 where the subtraction would wrap to a
  // huge limit.
  const uint32_t limit = k > s->overhead ? k - s->overhead : 0;
  if (srcLen > limit) GPC_PANIC("Inconsistent length", TEE_ERROR_BAD_PARAMETERS);
  const auto *msg = static_cast<const uint8_t *>(srcData);
  uint8_t *block = nullptr;
  uint32_t msglen = srcLen;
  if (s->padding == KORU_RSA_NO_PAD && srcLen < k) {
    // A short raw message is the low end of a k-byte number.
    block = static_cast<uint8_t *>(TEE_Malloc(k, 0));
    if (block == nullptr) GPC_PANIC("Out of memory", TEE_ERROR_OUT_OF_MEMORY);
    // The block came zeroed, so the bytes ahead of the message are the number's leading zeros:
    // with k = 256, a 3-byte message sits at 253 to 255. The length test spares memcpy a null
    // srcData.
    if (srcLen != 0) std::memcpy(block + k - srcLen, srcData, srcLen);
    msg = block;
    msglen = k;
  }
  key->type = KORU_RSA_KEY_PUBLIC;
  int rc = koru_rsa_encrypt(key, s->padding, s->padding == KORU_RSA_PAD_OAEP ? &oaep : nullptr, msg, msglen,
                            static_cast<uint8_t *>(destData), destLen);
  if (block != nullptr) {
    // The block holds the plaintext, so it is wiped before it returns to the heap.
    secure_fill(block, 0, k);
    TEE_Free(block);
  }
  if (rc == -4) return TEE_ERROR_SHORT_BUFFER;
  if (rc != 0) {
    koru_log(KORU_LOG_ERROR, "Error on encrypt: %x", static_cast<unsigned>(rc));
    koru_log(KORU_LOG_ERROR, "algo_type: %d", static_cast<int>(s->padding));
    koru_log(KORU_LOG_ERROR, "oaep_pad_info.hashidx: %d", static_cast<int>(oaep.hashidx));
    return TEE_ERROR_GENERIC;
  }
  koru_log(KORU_LOG_TRACE, "[%s] -", __func__);
  return TEE_SUCCESS;
}

TEE_Result TEE_AsymmetricDecrypt(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                                 const void *srcData, uint32_t srcLen, void *destData, uint32_t *destLen) {
  koru_log(KORU_LOG_TRACE, "[%s] +", __func__);
  gp_op_record *rec = checked(operation, "Invalid crypto handle");
  if (rec->mode != TEE_MODE_DECRYPT) GPC_PANIC("Invalid mode", TEE_ERROR_BAD_PARAMETERS);
  const rsa_scheme *s = scheme_of(rec->algorithm);
  if (s == nullptr || rec->algoClass != TEE_OPERATION_ASYMMETRIC_CIPHER) return TEE_ERROR_BAD_PARAMETERS;
  koru_rsa_key *key = gp_rsa_of(rec);
  if (key == nullptr || !(rec->handleState & TEE_HANDLE_FLAG_KEY_SET)) GPC_PANIC("Key not set", TEE_ERROR_BAD_PARAMETERS);
  if (params == nullptr && paramCount > 0) GPC_PANIC("Missing param", TEE_ERROR_BAD_PARAMETERS);
  // A null destData is accepted with *destLen at 0, which lets a caller ask for the size: a
  // non-empty plaintext then gives TEE_ERROR_SHORT_BUFFER and its length.
  if (srcData == nullptr || destLen == nullptr || (destData == nullptr && *destLen != 0))
    GPC_PANIC("Invalid parameter", TEE_ERROR_BAD_PARAMETERS);
  key->type = private_form(key);
  const uint32_t k = modulus_bytes(key);
  // Ciphertext has the modulus's full length, so one whose leading zeros were trimmed is refused
  // too.
  if (srcLen < k) return TEE_ERROR_BAD_PARAMETERS;
  koru_rsa_oaep_pad_info oaep{s->hashidx, nullptr, 0};
  if (const TEE_Attribute *label = param_of(params, paramCount, TEE_ATTR_RSA_OAEP_LABEL)) {
    oaep.label = static_cast<const uint8_t *>(label->content.ref.buffer);
    oaep.labellen = label->content.ref.length;
  }
  // The plaintext's length is known only once it is decoded: it is decoded
  // into a buffer of the modulus's size, so a short buffer is answered with
  // the size it needs and nothing is written into it.
  auto *plain = static_cast<uint8_t *>(TEE_Malloc(k, 0));
  if (plain == nullptr) GPC_PANIC("Out of memory", TEE_ERROR_OUT_OF_MEMORY);
  uint32_t plen = k;
  int rc = koru_rsa_decrypt(key, s->padding, s->padding == KORU_RSA_PAD_OAEP ? &oaep : nullptr,
                            static_cast<const uint8_t *>(srcData), srcLen, plain, &plen);
  TEE_Result result = TEE_SUCCESS;
  // This reads the caller's buffer size, so it must come before *destLen takes the plaintext's
  // length. A 20-byte plaintext and a 16-byte buffer give TEE_ERROR_SHORT_BUFFER and *destLen =
  // 20; an empty plaintext succeeds without a copy.
  if (rc == 0 && plen > *destLen) {
    result = TEE_ERROR_SHORT_BUFFER;
  } else if (rc == 0 && plen != 0) {
    std::memcpy(destData, plain, plen);
  }
  if (rc == 0 || rc == -4) *destLen = plen;
  // Done ahead of the error branches, since one returns and the other panics. The full k bytes are
  // wiped, so whatever a failed decode left there goes too.
  secure_fill(plain, 0, k);
  TEE_Free(plain);
  if (rc == -4) return TEE_ERROR_SHORT_BUFFER;
  if (rc != 0) {
    koru_log(KORU_LOG_ERROR, "[%s] Failed to decrypt: 0x%08X", __func__, static_cast<unsigned>(rc));
    GPC_PANIC("koru_rsa_decrypt failed", TEE_ERROR_GENERIC);
  }
  koru_log(KORU_LOG_TRACE, "[%s] -", __func__);
  return result;
}

TEE_Result TEE_AsymmetricSignDigest(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                                    const void *digest, uint32_t digestLen, void *signature, uint32_t *signatureLen) {
  koru_log(KORU_LOG_TRACE, "[%s] [%s]+", "tessera", __func__);
  gp_op_record *rec = checked(operation, "Invalid crypto handle");
  if (rec->mode != TEE_MODE_SIGN) GPC_PANIC("Invalid mode", TEE_ERROR_BAD_PARAMETERS);
  check_digest_args(__func__, rec, params, paramCount, digest, digestLen, signature, signatureLen);
  // The families part here, after the checks they share: ECDSA and DSA read their keys from the
  // container's slots, while RSA uses the record from gp_rsa_of.
  if (is_ecdsa(rec->algorithm)) return ecdsa_sign(operation, rec, digest, digestLen, signature, signatureLen);
  if (is_dsa(rec->algorithm)) {
    koru_log(KORU_LOG_TRACE, "DSA Sign");
    const gp_key_container *c = gp_container(operation);
    const TEE_Attribute *p = gp_find_slot(c, TEE_ATTR_DSA_PRIME), *q = gp_find_slot(c, TEE_ATTR_DSA_SUBPRIME),
                        *g = gp_find_slot(c, TEE_ATTR_DSA_BASE), *x = gp_find_slot(c, TEE_ATTR_DSA_PRIVATE_VALUE);
    if (p == nullptr || q == nullptr || g == nullptr || x == nullptr)
      GPC_PANIC("Required attribute missing", TEE_ERROR_GENERIC);
    // r and s each take the length of q's slot, so a 20-byte q asks for 40 bytes.
    if (*signatureLen < 2 * q->content.ref.length) {
      *signatureLen = 2 * q->content.ref.length;
      return TEE_ERROR_SHORT_BUFFER;
    }
    // With the buffer's size settled above, what can still fail is the key or the computation, and
    // that panics.
    if (dsa_sign(p, q, g, x, digest, digestLen, signature, signatureLen) != TEE_SUCCESS)
      GPC_PANIC("DSA Sign", TEE_ERROR_GENERIC);
    koru_log(KORU_LOG_TRACE, "[%s] [%s]-", "tessera", __func__);
    return TEE_SUCCESS;
  }
  const rsa_scheme *s = scheme_of(rec->algorithm);
  if (s == nullptr || rec->algoClass != TEE_OPERATION_ASYMMETRIC_SIGNATURE) {
    koru_log(KORU_LOG_ERROR, "[%s] [%s] Unknown algorithm: 0x%08X", "tessera", __func__,
             static_cast<unsigned>(rec->algorithm));
    GPC_PANIC("Unknown algorithm", TEE_ERROR_BAD_PARAMETERS);
  }
  koru_rsa_key *key = gp_rsa_of(rec);
  if (key == nullptr || !(rec->handleState & TEE_HANDLE_FLAG_KEY_SET)) GPC_PANIC("Key not set", TEE_ERROR_BAD_PARAMETERS);
  const uint32_t k = modulus_bytes(key);
  // The signer refuses a short buffer as a failure; the caller is owed the
  // size it needs instead.
  if (*signatureLen < k) {
    *signatureLen = k;
    return TEE_ERROR_SHORT_BUFFER;
  }
  key->type = private_form(key);
  koru_rsa_pss_pad_info pss = pss_info(*s, digestLen, params, paramCount);
  int rc = koru_rsa_sign_hash(key, s->padding, s->padding == KORU_RSA_PAD_PSS ? &pss : nullptr, s->hashidx,
                              static_cast<const uint8_t *>(digest), digestLen, static_cast<uint8_t *>(signature),
                              signatureLen);
  TEE_Result r = map_rsa(rc);
  // A caller that gets control back from the RSA path sees either success or a short buffer.
  if (r != TEE_SUCCESS && r != TEE_ERROR_SHORT_BUFFER) GPC_PANIC("Unexpected error code", r);
  koru_log(KORU_LOG_TRACE, "[%s] [%s]-", "tessera", __func__);
  return r;
}

TEE_Result TEE_AsymmetricVerifyDigest(TEE_OperationHandle operation, const TEE_Attribute *params,
                                      uint32_t paramCount, const void *digest, uint32_t digestLen,
                                      const void *signature, uint32_t signatureLen) {
  koru_log(KORU_LOG_TRACE, "[%s] [%s]+", "tessera", __func__);
  gp_op_record *rec = checked(operation, "Invalid crypto handle");
  if (rec->mode != TEE_MODE_VERIFY) GPC_PANIC("Invalid mode", TEE_ERROR_BAD_PARAMETERS);
  check_digest_args(__func__, rec, params, paramCount, digest, digestLen, signature, &signatureLen);
  if (is_ecdsa(rec->algorithm)) return ecdsa_verify(operation, rec, digest, digestLen, signature, signatureLen);
  if (is_dsa(rec->algorithm)) {
    koru_log(KORU_LOG_TRACE, "DSA Verify");
    const gp_key_container *c = gp_container(operation);
    const TEE_Attribute *p = gp_find_slot(c, TEE_ATTR_DSA_PRIME), *q = gp_find_slot(c, TEE_ATTR_DSA_SUBPRIME),
                        *g = gp_find_slot(c, TEE_ATTR_DSA_BASE), *y = gp_find_slot(c, TEE_ATTR_DSA_PUBLIC_VALUE);
    if (p == nullptr || q == nullptr || g == nullptr || y == nullptr)
      GPC_PANIC("Required attribute missing", TEE_ERROR_GENERIC);
    TEE_Result r = GPCrypto_DSAVerifyDigest(p, q, g, y, digest, digestLen, signature, signatureLen);
    // An invalid signature is an ordinary answer. Other codes mean that memory or arithmetic
    // failed, and the panic keeps them from being read as a verdict on the signature.
    if (r != TEE_SUCCESS && r != TEE_ERROR_SIGNATURE_INVALID) GPC_PANIC("Unexpected error code", r);
    koru_log(KORU_LOG_TRACE, "[%s] [%s]-", "tessera", __func__);
    return r;
  }
  const rsa_scheme *s = scheme_of(rec->algorithm);
  if (s == nullptr || rec->algoClass != TEE_OPERATION_ASYMMETRIC_SIGNATURE) {
    koru_log(KORU_LOG_ERROR, "[%s] [%s] Unsupported algorithm for this operation: 0x%08X", "tessera", __func__,
             static_cast<unsigned>(rec->algorithm));
    GPC_PANIC("Unexpected error code", TEE_ERROR_BAD_PARAMETERS);
  }
  koru_rsa_key *key = gp_rsa_of(rec);
  if (key == nullptr || !(rec->handleState & TEE_HANDLE_FLAG_KEY_SET)) GPC_PANIC("Key not set", TEE_ERROR_BAD_PARAMETERS);
  // Verification needs the public numbers alone, so the type is set to public even when the record
  // also holds private ones.
  key->type = KORU_RSA_KEY_PUBLIC;
  koru_rsa_pss_pad_info pss = pss_info(*s, digestLen, params, paramCount);
  int rc = koru_rsa_verify_signature(key, s->padding, s->padding == KORU_RSA_PAD_PSS ? &pss : nullptr, s->hashidx,
                                     static_cast<const uint8_t *>(digest), digestLen,
                                     static_cast<const uint8_t *>(signature), signatureLen);
  koru_log(KORU_LOG_TRACE, "[%s] [%s]-", "tessera", __func__);
  // Non-zero codes of whatever kind become an invalid signature, so an internal error cannot pass
  // for a verified one.
  return rc == 0 ? TEE_SUCCESS : TEE_ERROR_SIGNATURE_INVALID;
}

// Stores the shared secret in derivedKey as TEE_ATTR_SECRET_VALUE. The function returns nothing,
// so a derivation that fails is reported by a panic.
void TEE_DeriveKey(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                   TEE_ObjectHandle derivedKey) {
  gp_op_record *rec = checked(operation, "NULL crypto handle");
  if (rec->algoClass != TEE_OPERATION_KEY_DERIVATION || rec->mode != TEE_MODE_DERIVE ||
      !(rec->handleState & TEE_HANDLE_FLAG_KEY_SET))
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  if (rec->algorithm == TEE_ALG_ECDH_DERIVE_SHARED_SECRET) {
    derive_ecdh(operation, rec, params, paramCount, derivedKey);
    return;
  }
  if (rec->algorithm != TEE_ALG_DH_DERIVE_SHARED_SECRET) return;
  if (paramCount != 1 || params == nullptr || params[0].attributeID != TEE_ATTR_DH_PUBLIC_VALUE)
    GPC_PANIC("Bad DH parameters", TEE_ERROR_BAD_PARAMETERS);
  const gp_key_container *c = gp_container(operation);
  const TEE_Attribute *prime = gp_find_slot(c, TEE_ATTR_DH_PRIME), *x = gp_find_slot(c, TEE_ATTR_DH_PRIVATE_VALUE);
  if (prime == nullptr || x == nullptr || prime->content.ref.length > BIGINT_MAX_BYTES ||
      params[0].content.ref.length > BIGINT_MAX_BYTES || params[0].content.ref.buffer == nullptr)
    GPC_PANIC("Bad DH key", TEE_ERROR_BAD_PARAMETERS);
  // The four numbers share one heap block, so a single wipe and a single free cover the private
  // exponent and the result.
  auto *nums = static_cast<BIGINT *>(TEE_Malloc(4 * sizeof(BIGINT), 0));
  if (nums == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  BIGINT *p = &nums[0], *peer = &nums[1], *exp = &nums[2], *out = &nums[3];
  const uint32_t plen = prime->content.ref.length;
  bool ok = koru_BIGINT_read_unsigned_bin(p, static_cast<const uint8_t *>(prime->content.ref.buffer), plen) == 0 &&
            koru_BIGINT_read_unsigned_bin(peer, static_cast<const uint8_t *>(params[0].content.ref.buffer),
                                          params[0].content.ref.length) == 0 &&
            koru_BIGINT_read_unsigned_bin(exp, static_cast<const uint8_t *>(x->content.ref.buffer),
                                          x->content.ref.length) == 0;
  // A peer value of 0, 1 or p - 1 (or not below p) forces the secret into a
  // set of at most two values: refused instead of derived.
  if (ok) {
    BIGINT pm1 = *p;
    bn_limbs_sub_word(pm1.limbs, pm1.limbs, 1, BIGINT_LIMBS);
    // The lowest limb comes first, so {2} with zeros behind it is the number 2. The accepted range
    // is 2 to p - 2: for p = 23, the values 2 and 21 pass while 1 and 22 are refused.
    uint32_t two[BIGINT_LIMBS] = {2};
    ok = bn_limbs_cmp(peer->limbs, two, BIGINT_LIMBS) >= 0 && bn_limbs_cmp(peer->limbs, pm1.limbs, BIGINT_LIMBS) < 0;
    secure_fill(&pm1, 0, sizeof pm1);
  }
  // exp is the operation's private value, hence the blinded exponentiation. A refused peer value
  // does not reach it, because ok is already false.
  ok = ok && secmath_BIGINT_modexp_blinded(out, peer, exp, p) == 0;
  auto *secret = static_cast<uint8_t *>(TEE_Malloc(4 * BIGINT_LIMBS, 0));
  ok = ok && secret != nullptr && _secmath_BIGINT_to_unsigned_bin(out, secret, 4 * BIGINT_LIMBS) == 0;
  TEE_Result r = TEE_ERROR_BAD_PARAMETERS;
  if (ok) {
    // The secret in exactly the prime's length: the low plen bytes of the
    // limbs written out.
    const uint32_t written = 4u * static_cast<uint32_t>(out->n);
    // Limbs are written as whole 4-byte words: 33 limbs give 132 bytes, so for a 130-byte prime
    // the secret starts 2 bytes in.
    uint8_t *start = secret + written - plen;
    // With 32 limbs, 128 bytes, and a 130-byte prime, the number moves up by 2 and two zeros go in
    // front, so the key's length does not depend on the secret's value. The ranges overlap, hence
    // memmove, and zeroing first would destroy the number's leading bytes.
    if (written < plen) {
      std::memmove(secret + plen - written, secret, written);
      std::memset(secret, 0, plen - written);
      start = secret;
    }
    TEE_Attribute attr;
    TEE_InitRefAttribute(&attr, TEE_ATTR_SECRET_VALUE, start, plen);
    r = TEE_PopulateTransientObject(derivedKey, &attr, 1);
  }
  // Both blocks are wiped before the final panic, and after TEE_PopulateTransientObject, whose
  // attribute points into secret.
  if (secret != nullptr) {
    secure_fill(secret, 0, 4 * BIGINT_LIMBS);
    TEE_Free(secret);
  }
  secure_fill(nums, 0, 4 * sizeof(BIGINT));
  TEE_Free(nums);
  if (r != TEE_SUCCESS) GPC_PANIC("DH derivation failed", TEE_ERROR_BAD_PARAMETERS);
}

}  // extern "C"
