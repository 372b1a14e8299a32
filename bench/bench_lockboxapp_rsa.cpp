// The cost of lockboxapp's RSA row: an RSA-2048 PKCS #1 v1.5 SHA-256
// signature through begin, update and finish (the working key is rebuilt
// from the key material on every finish) beside tessera's own
// koru_rsa_sign_hash on a key that is already loaded, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "koru_bigint.h"
#include "koru_rsa.h"
#include "koru_services.h"
#include "lbx_alg.h"
#include "lbx_crypto.h"
#include "tessera.h"
#include "tessera_fake_kernel.h"

// The key-blob code is not part of this benchmark; nothing here seals keys.
extern "C" int32_t encryptDecryptKeyBlob(uint32_t, uint8_t *, uint32_t, const uint8_t *, uint32_t, uint8_t *, uint32_t,
                                         lbx_operation *) {
  return -1;
}

namespace {

// Random source for the fake kernel, backed by OpenSSL. The two top method numbers succeed without
// doing anything, since the object has no state behind it (its context is 0).
int32_t real_random(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if ((op & 0xffff) >= 0xfffe) return 0;
  // Method 0 with counts 0x10 is the one accepted shape, in which args[0] is the buffer to fill;
  // anything else returns 2, and a failed RAND_bytes returns 1.
  if (op != 0 || counts != 0x10) return 2;
  return RAND_bytes(static_cast<uint8_t *>(args[0].b.ptr), static_cast<int>(args[0].b.size)) == 1 ? 0 : 1;
}

// Starts the library on a fake kernel and makes the RSA-2048 key that both benchmarks use. The
// order matters: g_fake is set before the app starts, and the random service is in place before
// rsa_generate draws on it.
struct started {
  started() {
    g_fake = &fk;
    app.start();
    fk.services[KORU_SVC_RANDOM] = Object{real_random, 0};
    fk.svc = [](int32_t n, const uint32_t *) -> uint64_t { return n == -104 ? 0 : 0xFFFFFFFFu; };
    std::memset(&key, 0, sizeof key);
    key.keyblob.teeParams.algorithm = LBX_ALG_RSA;
    key.keyblob.teeParams.keySize = 2048;
    key.keyblob.teeParams.keySize_present = 1;
    key.keyblob.teeParams.rsaPublicExponent = 65537;
    key.keyblob.teeParams.rsaPublicExponent_present = 1;
    key.keyblob.teeParams.revision = LBX_KEYBLOB_FORMAT_REVISION;
    key.keyblob.teeParams.version = LBX_KEYBLOB_FORMAT_VERSION;
    // Purpose, digest and padding here are the ones BM_LockboxRsa2048SignRow puts in its
    // operation, so change them together.
    key.keyblob.teeParams.purposes[0] = LBX_PURPOSE_SIGN;
    key.keyblob.teeParams.purposeCount = 1;
    key.keyblob.teeParams.digests[0] = LBX_DIGEST_SHA_2_256;
    key.keyblob.teeParams.digestCount = 1;
    key.keyblob.teeParams.paddings[0] = LBX_PAD_RSA_PKCS1_1_5_SIGN;
    key.keyblob.teeParams.paddingCount = 1;
    ok = rsa_generate(&key) == 0;
  }
  // Declared before app, so it is built first and destroyed last.
  fake_kernel fk;
  tessera_app app{0x100000};
  lbx_operation key;
  bool ok = false;
};

// The key is made on the first call and kept until exit. Both benchmarks call this ahead of their
// timed loops, so key generation is not measured.
started &library() {
  static started s;
  return s;
}

const uint8_t k_message[64] = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_LockboxRsa2048SignRow(benchmark::State &state) {
  started &s = library();
  if (!s.ok) {
    state.SkipWithError("key generation failed");
    return;
  }
  std::vector<uint8_t> sig(256);
  for (auto _ : state) {
    lbx_operation op;
    // A new operation is built for every signature, so clearing it and copying the key blob are
    // part of the measured cost.
    std::memset(&op, 0, sizeof op);
    op.keyblob = s.key.keyblob;
    op.algCtx.purpose = LBX_PURPOSE_SIGN;
    op.algCtx.purpose_present = 1;
    op.algCtx.digest = LBX_DIGEST_SHA_2_256;
    op.algCtx.digest_present = 1;
    op.algCtx.padding = LBX_PAD_RSA_PKCS1_1_5_SIGN;
    op.algCtx.padding_present = 1;
    // len goes in as the room in sig and is passed by pointer, so it is set again for each
    // signature.
    uint32_t len = 256, used = 0;
    if (rsa_begin(&op) != 0 || rsa_update(&op, k_message, sizeof k_message, nullptr, nullptr, &used) != 0 ||
        rsa_finish(&op, nullptr, 0, nullptr, 0, sig.data(), &len) != 0) {
      state.SkipWithError("sign failed");
      break;
    }
    rsa_abort(&op);
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_LockboxRsa2048SignRow)->Unit(benchmark::kMillisecond);

void BM_TesseraRsa2048SignHash(benchmark::State &state) {
  started &s = library();
  if (!s.ok) {
    state.SkipWithError("key generation failed");
    return;
  }
  // The same key, loaded once.
  const uint8_t *m = s.key.keyblob.keyMaterial.key_material;
  koru_rsa_key key{};
  // The order must match the table at the head of the key material: eight entries of 8 bytes, with
  // the offset at byte 0 and the length at byte 4.
  s_bigint **slots[] = {&key.n, &key.e, &key.d, &key.p, &key.q, &key.qinv, &key.dp, &key.dq};
  for (int i = 0; i < 8; i++) {
    // Both are read as 16-bit little-endian values, offsets counting from the start of m: bytes 00
    // 01 give 256.
    uint32_t off = m[8 * i] | m[8 * i + 1] << 8, len = m[8 * i + 4] | m[8 * i + 5] << 8;
    lbx2_rsa_init_key(slots[i], m + off, len);
  }
  key.bits = 2048;
  key.type = KORU_RSA_KEY_PRIVATE_CRT;
  uint8_t digest[32];
  // Hashed once outside the loop, so this side measures the private-key operation and padding
  // without the hash, which the other benchmark does on every pass.
  SHA256(k_message, sizeof k_message, digest);
  std::vector<uint8_t> sig(256);
  for (auto _ : state) {
    uint32_t len = 256;
    if (koru_rsa_sign_hash(&key, KORU_RSA_PAD_PKCS1_SIGN, nullptr, KORU_HASH_IDX_SHA256, digest, 32, sig.data(), &len) != 0) {
      state.SkipWithError("sign failed");
      break;
    }
    benchmark::DoNotOptimize(sig.data());
  }
  // The loop leaves by break on failure, so the numbers loaded above are freed on that path too.
  for (s_bigint **p : slots) koru_util_free_s_bigint(*p);
}
BENCHMARK(BM_TesseraRsa2048SignHash)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
