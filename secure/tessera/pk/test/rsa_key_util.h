// RSA keys of the tests: tessera's koru_rsa_key over heap records, filled
// from or turned into an OpenSSL key, so one test can sign with one side and
// verify with the other.
#pragma once
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string>

#include "koru_rsa.h"
#include "pk_test_util.h"

// Carries RSA keys across in both directions. load_key copies an OpenSSL key's numbers into the
// heap records that a test_key owns, and to_openssl builds a new EVP_PKEY from such records
// without looking at the key's type field. A test_key must outlive each use of its k, since k only
// points to the records.
struct pkey_free_t {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free_t>;
struct pctx_free_t {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using pctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pctx_free_t>;

struct test_key {
  koru_rsa_key k{};
  // Addresses of the pointers inside k, so one loop can allocate the records and another can free
  // them. This is why copying is deleted: a copied slots array would still point into the source
  // object, and both objects would free the same records.
  s_bigint **slots[8] = {&k.e, &k.d, &k.n, &k.p, &k.q, &k.qinv, &k.dp, &k.dq};
  test_key() {
    for (auto s : slots) koru_util_init_s_bigint(s);
  }
  // Frees whatever each pointer holds at that moment, so a test that sets one to null must put it
  // back first.
  ~test_key() {
    for (auto s : slots) koru_util_free_s_bigint(*s);
  }
  test_key(const test_key &) = delete;
  test_key &operator=(const test_key &) = delete;
  uint32_t bytes() const { return (uint32_t)koru_util_count_bytes(k.n); }
};

inline void set_rec(s_bigint *r, const BIGNUM *b) { *r = bn_to_rec(b); }

// An empty vector leaves the record zero and skips the reader.
inline void set_rec_bytes(s_bigint *r, const std::vector<uint8_t> &v) {
  memset(r, 0, sizeof *r);
  if (!v.empty()) _ce_util_read_unsigned_bin(r, v.data(), (uint32_t)v.size());
}

inline bn_ptr get_param(const EVP_PKEY *p, const char *name) {
  BIGNUM *b = nullptr;
  // With b null, OpenSSL allocates the BIGNUM and the returned bn_ptr takes it over.
  EVP_PKEY_get_bn_param(p, name, &b);
  return bn_ptr(b);
}

inline void load_key(test_key &t, const EVP_PKEY *p, uint32_t type) {
  set_rec(t.k.n, get_param(p, OSSL_PKEY_PARAM_RSA_N).get());
  set_rec(t.k.e, get_param(p, OSSL_PKEY_PARAM_RSA_E).get());
  set_rec(t.k.d, get_param(p, OSSL_PKEY_PARAM_RSA_D).get());
  set_rec(t.k.p, get_param(p, OSSL_PKEY_PARAM_RSA_FACTOR1).get());
  set_rec(t.k.q, get_param(p, OSSL_PKEY_PARAM_RSA_FACTOR2).get());
  set_rec(t.k.dp, get_param(p, OSSL_PKEY_PARAM_RSA_EXPONENT1).get());
  set_rec(t.k.dq, get_param(p, OSSL_PKEY_PARAM_RSA_EXPONENT2).get());
  set_rec(t.k.qinv, get_param(p, OSSL_PKEY_PARAM_RSA_COEFFICIENT1).get());
  t.k.type = type;
  // Must follow the copy of n, because bytes() measures n: 256 bytes give 2048.
  t.k.bits = 8 * t.bytes();
}

inline pkey_ptr openssl_key(int bits) {
  pctx_ptr c(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY_keygen_init(c.get());
  EVP_PKEY_CTX_set_rsa_keygen_bits(c.get(), bits);
  EVP_PKEY *p = nullptr;
  EVP_PKEY_generate(c.get(), &p);
  return pkey_ptr(p);
}

// The OpenSSL key of tessera's numbers; private parts when `priv`.
inline pkey_ptr to_openssl(const test_key &t, bool priv) {
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  bn_ptr n = rec_to_bn(*t.k.n), e = rec_to_bn(*t.k.e);
  bn_ptr d = rec_to_bn(*t.k.d), p = rec_to_bn(*t.k.p), q = rec_to_bn(*t.k.q);
  bn_ptr dp = rec_to_bn(*t.k.dp), dq = rec_to_bn(*t.k.dq), qi = rec_to_bn(*t.k.qinv);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  if (priv) {
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
    // A zero p marks a key without CRT parts, as key generation leaves it when none are asked for.
    // Only n, e and d are then handed over.
    if (!BN_is_zero(p.get())) {
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get());
    }
  }
  // The builder keeps only pointers to the pushed numbers until this call, so the bn_ptr variables
  // above must still be alive here.
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  pctx_ptr c(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *out = nullptr;
  EVP_PKEY_fromdata_init(c.get());
  EVP_PKEY_fromdata(c.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return pkey_ptr(out);
}

inline const EVP_MD *md_of(uint32_t hashidx) {
  switch (hashidx) {
  case KORU_HASH_IDX_SHA1: return EVP_sha1();
  case KORU_HASH_IDX_SHA256: return EVP_sha256();
  case KORU_HASH_IDX_SHA224: return EVP_sha224();
  case KORU_HASH_IDX_SHA384: return EVP_sha384();
  case KORU_HASH_IDX_SHA512: return EVP_sha512();
  case KORU_HASH_IDX_MD5: return EVP_md5();
  default: return nullptr;
  }
}
