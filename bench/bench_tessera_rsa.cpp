// tessera's RSA-2048 signature (CRT private key) and verification with
// PKCS #1 v1.5 and SHA-256, against OpenSSL's libcrypto on the same key and
// digest in the same run.
#include <benchmark/benchmark.h>

#include "rsa_key_util.h"

using rsa_bytes = std::vector<uint8_t>;

namespace {

// One 2048-bit key shared by both libraries. The digest is a fixed 32-byte value, since signing
// takes an already computed hash, and the signature has the modulus size, 2048 / 8 = 256 bytes.
struct fixture {
  pkey_ptr key = openssl_key(2048);
  test_key priv, pub;
  rsa_bytes digest = rsa_bytes(32, 0x5A);
  rsa_bytes sig = rsa_bytes(256);
  fixture() {
    load_key(priv, key.get(), KORU_RSA_KEY_PRIVATE_CRT);
    load_key(pub, key.get(), KORU_RSA_KEY_PUBLIC);
    // A tessera signature made once at setup. Both verify benchmarks check this one, so OpenSSL's
    // row also confirms that it accepts tessera's output.
    uint32_t len = 256;
    koru_rsa_sign_hash(&priv.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, KORU_HASH_IDX_SHA256, digest.data(), 32, sig.data(),
                       &len);
  }
};

fixture &fx() {
  // Key generation is slow and its time varies, so it happens once, on first use, outside the
  // timed loops.
  static fixture f;
  return f;
}

void BM_TesseraRsa2048Sign(benchmark::State &state) {
  fixture &f = fx();
  rsa_bytes sig(256);
  for (auto _ : state) {
    // Set again for each pass because the call receives it by pointer along with the output
    // buffer.
    uint32_t len = 256;
    if (koru_rsa_sign_hash(&f.priv.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, KORU_HASH_IDX_SHA256, f.digest.data(), 32,
                           sig.data(), &len) != 0)
      state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_TesseraRsa2048Sign)->Unit(benchmark::kMillisecond);

void BM_TesseraRsa2048Verify(benchmark::State &state) {
  fixture &f = fx();
  for (auto _ : state) {
    if (koru_rsa_verify_signature(&f.pub.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, KORU_HASH_IDX_SHA256, f.digest.data(), 32,
                                  f.sig.data(), 256) != 0)
      state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_TesseraRsa2048Verify)->Unit(benchmark::kMicrosecond);

void BM_OpensslRsa2048Sign(benchmark::State &state) {
  fixture &f = fx();
  pctx_ptr c(EVP_PKEY_CTX_new(f.key.get(), nullptr));
  // The context is prepared once, in this order: padding and digest can be set only after the sign
  // init. The loop then times EVP_PKEY_sign alone.
  EVP_PKEY_sign_init(c.get());
  EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING);
  // Naming the digest makes PKCS #1 v1.5 wrap the 32 bytes in the SHA-256 DigestInfo, so both
  // libraries sign the same encoded block.
  EVP_PKEY_CTX_set_signature_md(c.get(), EVP_sha256());
  rsa_bytes sig(256);
  for (auto _ : state) {
    size_t len = sig.size();
    if (EVP_PKEY_sign(c.get(), sig.data(), &len, f.digest.data(), 32) != 1) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_OpensslRsa2048Sign)->Unit(benchmark::kMillisecond);

void BM_OpensslRsa2048Verify(benchmark::State &state) {
  fixture &f = fx();
  pctx_ptr c(EVP_PKEY_CTX_new(f.key.get(), nullptr));
  EVP_PKEY_verify_init(c.get());
  EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(c.get(), EVP_sha256());
  for (auto _ : state) {
    // Success is exactly 1 here, whereas the koru calls report it as 0.
    if (EVP_PKEY_verify(c.get(), f.sig.data(), 256, f.digest.data(), 32) != 1) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_OpensslRsa2048Verify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
