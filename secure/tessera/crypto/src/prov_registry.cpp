// The registries: one table of {key, binding function} rows per object kind,
// scanned in row order. Only the software implementation (kind 1) has rows.
#include "prov.h"

namespace {

template <typename Obj> struct row {
  uint32_t key;
  prov_result (*bind)(Obj *);
};

constexpr uint32_t key(uint32_t alg, uint32_t mode) { return alg << 16 | mode << 8 | 1; }

constexpr row<prov_hash> k_hash_rows[] = {
    {key(PROV_HASH_SHA1, 0), hash_bind_sha1},     {key(PROV_HASH_SHA224, 0), hash_bind_sha256},
    {key(PROV_HASH_SHA256, 0), hash_bind_sha256}, {key(PROV_HASH_SHA384, 0), hash_bind_sha512},
    {key(PROV_HASH_SHA512, 0), hash_bind_sha512}, {key(PROV_HASH_MD5, 0), hash_bind_md5},
    {key(PROV_HASH_SM3, 0), hash_bind_sm3},
};

// Nothing binds the cipher-with-digest modes (no front end selects them),
// so they have no rows: their keys answer not supported.
constexpr row<prov_cphr> k_cphr_rows[] = {
    {key(PROV_CPHR_AES128, PROV_MODE_CCM), aes_bind_ccm},     {key(PROV_CPHR_AES192, PROV_MODE_CCM), aes_bind_ccm},
    {key(PROV_CPHR_AES256, PROV_MODE_CCM), aes_bind_ccm},
    {key(PROV_CPHR_AES128, PROV_MODE_XTS), aes_bind_xts},     {key(PROV_CPHR_AES256, PROV_MODE_XTS), aes_bind_xts},
    {key(PROV_CPHR_DES, PROV_MODE_ECB), des_bind_ecb},        {key(PROV_CPHR_DES, PROV_MODE_CBC), des_bind_cbc},
    {key(PROV_CPHR_TDES, PROV_MODE_ECB), des_bind_ecb},       {key(PROV_CPHR_TDES, PROV_MODE_CBC), des_bind_cbc},
    {key(PROV_CPHR_AES128, PROV_MODE_ECB), aes_bind_ecb},     {key(PROV_CPHR_AES192, PROV_MODE_ECB), aes_bind_ecb},
    {key(PROV_CPHR_AES256, PROV_MODE_ECB), aes_bind_ecb},     {key(PROV_CPHR_AES128, PROV_MODE_CBC), aes_bind_cbc},
    {key(PROV_CPHR_AES192, PROV_MODE_CBC), aes_bind_cbc},     {key(PROV_CPHR_AES256, PROV_MODE_CBC), aes_bind_cbc},
    {key(PROV_CPHR_AES128, PROV_MODE_CTR), aes_bind_ctr},     {key(PROV_CPHR_AES192, PROV_MODE_CTR), aes_bind_ctr},
    {key(PROV_CPHR_AES256, PROV_MODE_CTR), aes_bind_ctr},     {key(PROV_CPHR_AES128, PROV_MODE_CBC_CS2), aes_bind_cbc},
    {key(PROV_CPHR_AES192, PROV_MODE_CBC_CS2), aes_bind_cbc}, {key(PROV_CPHR_AES256, PROV_MODE_CBC_CS2), aes_bind_cbc},
    {key(PROV_CPHR_AES128, PROV_MODE_GCM), aes_bind_gcm},     {key(PROV_CPHR_AES192, PROV_MODE_GCM), aes_bind_gcm},
    {key(PROV_CPHR_AES256, PROV_MODE_GCM), aes_bind_gcm},
};

constexpr row<prov_mac> k_mac_rows[] = {
    {key(PROV_MAC_HMAC, 0), mac_bind_hmac},
    {key(PROV_MAC_CMAC, 0), mac_bind_cmac},
};

constexpr row<prov_xkdf> k_xkdf_rows[] = {
    {key(PROV_KDF_COUNTER, 0), kdf_bind_sp800108},
    {key(PROV_KDF_FEEDBACK, 0), kdf_bind_sp800108},
    {key(PROV_KDF_PIPELINE, 0), kdf_bind_sp800108},
    {key(PROV_KDF_PBKDF2, 0), kdf_bind_pbkdf2},
};

template <typename Obj, size_t N> prov_result (*lookup(const row<Obj> (&rows)[N], uint32_t k))(Obj *) {
  for (const row<Obj> &r : rows)
    if (r.key == k) return r.bind;
  return nullptr;
}

}  // namespace

uint32_t prov_registry_key(uint32_t alg, uint32_t mode, uint32_t kind) {
  return alg << 16 | mode << 8 | (kind == 0 ? 1 : (kind & 0xF));
}

prov_result (*prov_registry_hash(uint32_t k))(prov_hash *) { return lookup(k_hash_rows, k); }
prov_result (*prov_registry_cphr(uint32_t k))(prov_cphr *) { return lookup(k_cphr_rows, k); }
prov_result (*prov_registry_mac(uint32_t k))(prov_mac *) { return lookup(k_mac_rows, k); }
prov_result (*prov_registry_xkdf(uint32_t k))(prov_xkdf *) { return lookup(k_xkdf_rows, k); }
// The public-key provider (SM2, algorithm 2) sits with the curve engine in
// the library's core: a build of the software cryptography alone, without
// the core, finds no row for it.
extern "C++" prov_result sm2_bind(prov_pkey *p) __attribute__((weak));

prov_result (*prov_registry_pkey(uint32_t k))(prov_pkey *) {
  if (k == key(2, 0) && sm2_bind != nullptr) return sm2_bind;
  return nullptr;
}
