// tessera's ECDSA P-256 signing and verification and ECDH P-256 beside
// OpenSSL's libcrypto in the same run.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>

#include "koru_ecc.h"

// The crypto engine's random bytes, from OpenSSL here (the benchmark runs
// without a secure kernel).
extern "C" uint32_t koru_prng_getdata(void *buf, uint32_t len) {
  // RAND_bytes returns 1 on success, so a full fill reports len and anything else reports 0 bytes.
  return RAND_bytes(static_cast<unsigned char *>(buf), static_cast<int>(len)) == 1 ? len : 0;
}

namespace {

// The P-256 domain parameters as big-endian hex. k_a ends in FC where k_p ends in FF, so a = p -
// 3. OpenSSL names the same curve prime256v1, so both libraries work on equal parameters.
const char *k_p = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
const char *k_a = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC";
const char *k_b = "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B";
const char *k_gx = "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
const char *k_gy = "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
const char *k_n = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

struct tessera_p256 {
  ecc_domain d;
  ecc_bigval priv, peer_priv;
  ecc_affine_point pub, peer;
  tessera_p256() {
    // The domain has to be filled in first, because both key pairs are generated over it. The
    // second pair plays the other party of the key agreement, which uses only its public point.
    koru_SW_GENERIC_ECC_init(&d, k_p, k_a, k_b, k_gx, k_gy, k_n, 1);
    koru_SW_GENERIC_ECC_keypair_generate(&priv, &pub, &d);
    koru_SW_GENERIC_ECC_keypair_generate(&peer_priv, &peer, &d);
  }
};

const uint8_t k_digest[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                              0xcc, 0xdd, 0xee, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x12};

void BM_TesseraEcdsaP256Sign(benchmark::State &state) {
  // The benchmark library may call this function several times while it settles on an iteration
  // count. The static keeps one domain and key pair across those calls, and its setup stays
  // outside the timed loop.
  static tessera_p256 t;
  ecc_bigval sig[2];
  for (auto _ : state) {
    if (koru_SW_GENERIC_ECDSA_sign(k_digest, 32, &t.priv, sig, &t.d) != 0) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_TesseraEcdsaP256Sign);

void BM_TesseraEcdsaP256Verify(benchmark::State &state) {
  static tessera_p256 t;
  ecc_bigval sig[2];
  // One signature made before the loop serves each pass, so signing is not part of the
  // verification time.
  koru_SW_GENERIC_ECDSA_sign(k_digest, 32, &t.priv, sig, &t.d);
  for (auto _ : state) {
    if (koru_SW_GENERIC_ECDSA_verify(k_digest, 32, &t.pub, sig, &t.d) != 0) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_TesseraEcdsaP256Verify);

void BM_TesseraEcdhP256(benchmark::State &state) {
  static tessera_p256 t;
  ecc_bigval x;
  for (auto _ : state) {
    if (koru_SW_GENERIC_ECDH_shared_key_derive(&x, &t.priv, &t.peer, &t.d) != 0) state.SkipWithError("ecdh failed");
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_TesseraEcdhP256);

struct openssl_p256 {
  EC_KEY *key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EC_KEY *peer = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  openssl_p256() {
    EC_KEY_generate_key(key);
    EC_KEY_generate_key(peer);
  }
};

void BM_OpensslEcdsaP256Sign(benchmark::State &state) {
  static openssl_p256 o;
  for (auto _ : state) {
    // ECDSA_do_sign returns a newly allocated signature, so its allocation and release are timed
    // along with the signing.
    ECDSA_SIG *s = ECDSA_do_sign(k_digest, 32, o.key);
    benchmark::DoNotOptimize(s);
    ECDSA_SIG_free(s);
  }
}
BENCHMARK(BM_OpensslEcdsaP256Sign);

void BM_OpensslEcdsaP256Verify(benchmark::State &state) {
  static openssl_p256 o;
  ECDSA_SIG *s = ECDSA_do_sign(k_digest, 32, o.key);
  for (auto _ : state) {
    // ECDSA_do_verify returns 1 for a valid signature, 0 for an invalid one and -1 on error, hence
    // the comparison with 1 instead of a test for non-zero.
    if (ECDSA_do_verify(k_digest, 32, s, o.key) != 1) state.SkipWithError("verify failed");
  }
  ECDSA_SIG_free(s);
}
BENCHMARK(BM_OpensslEcdsaP256Verify);

void BM_OpensslEcdhP256(benchmark::State &state) {
  static openssl_p256 o;
  uint8_t out[32];
  for (auto _ : state) {
    // With no key derivation function the result is the raw x coordinate of the shared point, 32
    // bytes for a 256-bit field.
    ECDH_compute_key(out, 32, EC_KEY_get0_public_key(o.peer), o.key, nullptr);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OpensslEcdhP256);

}  // namespace

BENCHMARK_MAIN();
