// The cost of tessera's GP operation layer: AES-256-GCM, HMAC-SHA256 and
// SHA-256 through the TEE_* calls, through the koru_SW calls directly, and
// through OpenSSL's software path (AES-NI, carry-less multiply and the SHA
// instructions masked) in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "koru_sw.h"
#include "tee_internal_api.h"
#include "tessera_fake_kernel.h"

namespace {

// A repeatable pattern, so runs see equal input: bytes 0, 1 and 2 are 7, 138 and 13 (269 mod 256).
// As 131 is odd, the pattern runs through all 256 values before it repeats.
std::vector<uint8_t> message(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; i++) m[i] = static_cast<uint8_t>(i * 131 + 7);
  return m;
}

// Used in full by the AES-256 and the HMAC rows. keyed reads bits / 8 bytes from it, so a size
// above 256 bits would run past its end.
const uint8_t k_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t k_nonce[12] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};

// tessera started over the test kernel for the GP rows.
struct started {
  started() {
    // g_fake has to point at the kernel before start runs. fk is declared ahead of app, so it is
    // built first and destroyed last.
    g_fake = &fk;
    app.start();
  }
  fake_kernel fk;
  tessera_app app{0x100000};
};
started &library() {
  // Started on the first call and kept until exit. keyed and BM_GpSha256 call this before their
  // first TEE_ call, so the GP rows work in whatever order a filter selects them.
  static started s;
  return s;
}

// Builds an operation that is ready to be initialised: the key goes from k_key into a transient
// object and from there into the operation. The caller owns the returned handle and releases it
// with TEE_FreeOperation.
TEE_OperationHandle keyed(uint32_t alg, uint32_t mode, uint32_t type, uint32_t bits) {
  library();
  TEE_OperationHandle op = TEE_HANDLE_NULL;
  TEE_ObjectHandle o = TEE_HANDLE_NULL;
  TEE_AllocateOperation(&op, alg, mode, bits);
  TEE_AllocateTransientObject(type, bits, &o);
  TEE_Attribute at;
  // The attribute holds just a pointer and a length, 256 / 8 = 32 bytes here;
  // TEE_PopulateTransientObject is what takes the key into the object.
  TEE_InitRefAttribute(&at, TEE_ATTR_SECRET_VALUE, k_key, bits / 8);
  TEE_PopulateTransientObject(o, &at, 1);
  TEE_SetOperationKey(op, o);
  // TEE_SetOperationKey copies the key material into the operation, so the object can go before
  // the operation is used.
  TEE_FreeTransientObject(o);
  return op;
}

void BM_GpAes256Gcm(benchmark::State &state) {
  std::vector<uint8_t> in = message(static_cast<size_t>(state.range(0))), out(in.size()), aad = message(16);
  TEE_OperationHandle op = keyed(TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, TEE_TYPE_AES, 256);
  uint8_t tag[16];
  for (auto _ : state) {
    // Both lengths are in-out: they enter as buffer capacities and return as bytes written, so
    // they are set again for each pass.
    uint32_t n = static_cast<uint32_t>(out.size()), t = sizeof tag;
    // The final call below ends the operation's AE session but leaves its key, so each pass starts
    // here with a new init. The tag length is in bits (128 for the 16-byte tag), while the AAD and
    // payload lengths are in bytes.
    TEE_AEInit(op, k_nonce, 12, 128, 16, static_cast<uint32_t>(in.size()));
    TEE_AEUpdateAAD(op, aad.data(), 16);
    if (TEE_AEEncryptFinal(op, in.data(), static_cast<uint32_t>(in.size()), out.data(), &n, tag, &t) != TEE_SUCCESS)
      state.SkipWithError("gcm failed");
    benchmark::DoNotOptimize(tag);
  }
  TEE_FreeOperation(op);
  // Counts payload only; the 16 bytes of AAD per pass are left out of the rate, as in the other
  // GCM rows.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GpAes256Gcm)->Arg(16384);

void BM_SwAes256Gcm(benchmark::State &state) {
  std::vector<uint8_t> in = message(static_cast<size_t>(state.range(0))), out(in.size()), aad = message(16);
  uint32_t h = 0, mode = KORU_SW_MODE_GCM, dir = KORU_SW_ENCRYPT;
  uint8_t tag[16];
  koru_SW_Cipher_Init(&h, KORU_SW_AES256);
  // Direction and key are set once, ahead of the loop, as the GP row does through keyed. Mode and
  // IV are set again for each message.
  koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4);
  koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, k_key, 32);
  koru_sw_buf b = {in.data(), static_cast<uint32_t>(in.size())}, o = {out.data(), static_cast<uint32_t>(out.size())};
  koru_sw_buf_list ol = {&o, 1};
  for (auto _ : state) {
    koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4);
    koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, k_nonce, 12);
    koru_SW_AE_UpdateAAD(h, aad.data(), 16);
    if (koru_SW_AE_FinalData(h, &b, 1, &ol) != 0) state.SkipWithError("gcm failed");
    // The tag is read back as a parameter once the final call has processed the data.
    koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, tag, 16);
    benchmark::DoNotOptimize(tag);
  }
  koru_SW_Cipher_DeInit(&h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SwAes256Gcm)->Arg(16384);

void BM_OpensslSoftAes256Gcm(benchmark::State &state) {
  std::vector<uint8_t> in = message(static_cast<size_t>(state.range(0))), out(in.size() + 16), aad = message(16);
  uint8_t tag[16];
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    // The key is passed on each pass, so this row's time includes the AES key setup that the other
    // two GCM rows do before their loops. No IV length is set because 12 bytes is the default for
    // GCM.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k_key, k_nonce);
    // A null output pointer marks the input as AAD: it is authenticated and yields no ciphertext.
    EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), 16);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    // n holds the 16384 bytes just written, so the pointer is at the end of the ciphertext. GCM
    // adds no bytes here, but the call computes the tag and has to come before the tag is fetched.
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpensslSoftAes256Gcm)->Arg(16384);

void BM_GpHmacSha256(benchmark::State &state) {
  std::vector<uint8_t> in = message(static_cast<size_t>(state.range(0)));
  TEE_OperationHandle op = keyed(TEE_ALG_HMAC_SHA256, TEE_MODE_MAC, TEE_TYPE_HMAC_SHA256, 256);
  uint8_t mac[32];
  for (auto _ : state) {
    uint32_t n = sizeof mac;
    // Starts a new MAC under the key already in the operation; the final call ended the previous
    // one.
    TEE_MACInit(op, nullptr, 0);
    if (TEE_MACComputeFinal(op, in.data(), static_cast<uint32_t>(in.size()), mac, &n) != TEE_SUCCESS)
      state.SkipWithError("hmac failed");
    benchmark::DoNotOptimize(mac);
  }
  TEE_FreeOperation(op);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GpHmacSha256)->Arg(16384);

void BM_SwHmacSha256(benchmark::State &state) {
  std::vector<uint8_t> in = message(static_cast<size_t>(state.range(0)));
  uint8_t mac[32];
  koru_sw_buf b = {in.data(), static_cast<uint32_t>(in.size())}, m = {mac, 32};
  koru_sw_buf_list ml = {&m, 1};
  for (auto _ : state) {
    // The whole life of the handle, key setting included, is inside the timed loop. That matches
    // the one-shot HMAC call of the OpenSSL row, whereas the GP row keeps one keyed operation.
    uint32_t h = 0;
    koru_SW_Hmac_Init(&h, KORU_SW_SHA256);
    koru_SW_Hash_SetParam(h, KORU_SW_HASH_PARAM_HMAC_KEY, k_key, 32, KORU_SW_SHA256);
    koru_SW_Hmac_Update(h, &b, 1);
    if (koru_SW_Hmac_Final(h, &ml) != 0) state.SkipWithError("hmac failed");
    koru_SW_Hmac_Deinit(&h);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SwHmacSha256)->Arg(16384);

void BM_OpensslSoftHmacSha256(benchmark::State &state) {
  std::vector<uint8_t> in = message(static_cast<size_t>(state.range(0)));
  uint8_t mac[32];
  for (auto _ : state) {
    unsigned n = 0;
    // One-shot call that takes the key each time, so key setup is part of each pass.
    HMAC(EVP_sha256(), k_key, 32, in.data(), in.size(), mac, &n);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpensslSoftHmacSha256)->Arg(16384);

void BM_GpSha256(benchmark::State &state) {
  std::vector<uint8_t> in = message(static_cast<size_t>(state.range(0)));
  library();
  TEE_OperationHandle op = TEE_HANDLE_NULL;
  // A digest has no key, so the key size is 0 and keyed is not used.
  TEE_AllocateOperation(&op, TEE_ALG_SHA256, TEE_MODE_DIGEST, 0);
  uint8_t digest[32];
  for (auto _ : state) {
    uint32_t n = sizeof digest;
    // Hashes the message and puts the operation back in its initial state, so the loop needs no
    // init call.
    if (TEE_DigestDoFinal(op, in.data(), static_cast<uint32_t>(in.size()), digest, &n) != TEE_SUCCESS)
      state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(digest);
  }
  TEE_FreeOperation(op);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GpSha256)->Arg(16384);

void BM_SwSha256(benchmark::State &state) {
  std::vector<uint8_t> in = message(static_cast<size_t>(state.range(0)));
  uint8_t digest[32];
  uint32_t h = 0;
  koru_SW_Hash_Init(&h, KORU_SW_SHA256);
  koru_sw_buf b = {in.data(), static_cast<uint32_t>(in.size())}, d = {digest, 32};
  koru_sw_buf_list dl = {&d, 1};
  for (auto _ : state) {
    // One handle serves the whole run; the reset clears the previous message's state before new
    // data goes in.
    koru_SW_Hash_Reset(h);
    koru_SW_Hash_Update(h, &b, 1);
    if (koru_SW_Hash_Final(h, &dl) != 0) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(digest);
  }
  koru_SW_Hash_Deinit(&h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SwSha256)->Arg(16384);

void BM_OpensslSoftSha256(benchmark::State &state) {
  std::vector<uint8_t> in = message(static_cast<size_t>(state.range(0)));
  uint8_t digest[32];
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    unsigned n = 0;
    // Initialising the same context again starts a new digest without allocating a context per
    // pass.
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, digest, &n);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpensslSoftSha256)->Arg(16384);

}  // namespace

// libcrypto reads its capability mask when it is loaded, before main: the
// run starts itself again with AES-NI (bit 57), PCLMULQDQ (bit 33) and the
// SHA extensions (bit 29 of the second word) masked.
int main(int argc, char **argv) {
  // The variable is also the guard against restarting without end: the second start inherits it
  // and goes straight to the benchmarks. A value set by the caller is kept, and then no restart
  // takes place.
  if (std::getenv("OPENSSL_ia32cap") == nullptr) {
    setenv("OPENSSL_ia32cap", "~0x200000200000000:~0x20000000", 1);
    // Replaces the process with the same binary and arguments and the changed environment; on
    // success it does not return.
    execv("/proc/self/exe", argv);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
