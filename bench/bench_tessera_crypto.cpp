// tessera's software AES-128-CBC, AES-256-GCM and SHA-256 through the koru_SW
// exports, against OpenSSL's libcrypto on the same messages in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "koru_sw.h"

namespace {

// Byte i is i * 131 + 7 cut to eight bits: 7, 138, then 269 - 256 = 13. Since 131 is odd, all 256
// byte values appear before the pattern repeats. The result depends on n alone, so both sides of a
// comparison get identical input without sharing a buffer.
std::vector<uint8_t> message(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; i++) m[i] = (uint8_t)(i * 131 + 7);
  return m;
}

// AES-256 takes all 32 bytes. The AES-128 runs take the first 16: through key_len here, and
// through the cipher's own key length in OpenSSL.
const uint8_t k_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// CBC and CTR use all 16 bytes; the GCM runs use only the first 12.
const uint8_t k_iv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// Encrypts the message of state.range(0) bytes again each iteration under
// the IV set anew, as a caller of one unpadded mode does.
void sw_cipher_run(benchmark::State &state, uint32_t alg, uint32_t mode, uint32_t key_len) {
  // The output is exactly as long as the input, because neither CBC without padding nor CTR adds
  // bytes.
  std::vector<uint8_t> in = message((size_t)state.range(0)), out(in.size());
  uint32_t h = 0, dir = KORU_SW_ENCRYPT;
  koru_SW_Cipher_Init(&h, alg);
  koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4);
  koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4);
  // Direction, mode and key are set once, before the timed loop; only the IV and the data call
  // repeat inside it.
  koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, k_key, key_len);
  koru_sw_buf b = {in.data(), (uint32_t)in.size()}, o = {out.data(), (uint32_t)out.size()};
  koru_sw_buf_list ol = {&o, 1};
  for (auto _ : state) {
    koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, k_iv, 16);
    if (koru_SW_CipherData(h, &b, 1, &ol) != 0) state.SkipWithError("cipher failed");
    benchmark::DoNotOptimize(out.data());
  }
  koru_SW_Cipher_DeInit(&h);
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_SwAes128Cbc(benchmark::State &state) { sw_cipher_run(state, KORU_SW_AES128, KORU_SW_MODE_CBC, 16); }
// Unpadded CBC needs whole 16-byte blocks, so any size added here must be a multiple of 16. These
// give 64 and 1024 blocks.
BENCHMARK(BM_SwAes128Cbc)->Arg(1024)->Arg(16384);

void BM_OpensslAes128Cbc(benchmark::State &state) {
  std::vector<uint8_t> in = message((size_t)state.range(0)), out(in.size() + 16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0, m = 0;
    // The key is passed on every pass, so OpenSSL's key setup is part of the measured time.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k_key, k_iv);
    // Padding is on by default and is turned off once the init call has set up the context. Left
    // on, a 1024-byte message would grow by a full block to 1040 bytes and no longer match the
    // other side's work.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
    // The final call writes after the n bytes already produced. With whole blocks and no padding
    // it adds nothing, and m ends as 0.
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_OpensslAes128Cbc)->Arg(1024)->Arg(16384);

void BM_SwAes256Ctr(benchmark::State &state) { sw_cipher_run(state, KORU_SW_AES256, KORU_SW_MODE_CTR, 32); }
BENCHMARK(BM_SwAes256Ctr)->Arg(16384);

void BM_OpensslAes256Ctr(benchmark::State &state) {
  std::vector<uint8_t> in = message((size_t)state.range(0)), out(in.size());
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, k_key, k_iv);
    // CTR yields one output byte per input byte and holds nothing back, so this single update
    // completes the message and out needs no spare block.
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_OpensslAes256Ctr)->Arg(16384);

void BM_SwAes256Gcm(benchmark::State &state) {
  std::vector<uint8_t> in = message((size_t)state.range(0)), out(in.size()), aad = message(16);
  uint32_t h = 0, mode = KORU_SW_MODE_GCM, dir = KORU_SW_ENCRYPT;
  uint8_t tag[16];
  koru_SW_Cipher_Init(&h, KORU_SW_AES256);
  koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4);
  koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, k_key, 32);
  koru_sw_buf b = {in.data(), (uint32_t)in.size()}, o = {out.data(), (uint32_t)out.size()};
  // The message goes in whole through the data update, so the final call gets empty buffers and is
  // left only the tag to finish.
  koru_sw_buf empty = {nullptr, 0}, none = {nullptr, 0};
  koru_sw_buf_list ol = {&o, 1}, nl = {&none, 1};
  for (auto _ : state) {
    // Each message binds the mode again, as a GCM message on one context must.
    koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4);
    // Twelve bytes is the IV length GCM uses directly as the start of its counter block; other
    // lengths are hashed first. It is also OpenSSL's default, so both sides start from the same
    // counter.
    koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, k_iv, 12);
    // Additional data has to come before the message data, since GCM hashes it first.
    koru_SW_AE_UpdateAAD(h, aad.data(), (uint32_t)aad.size());
    koru_SW_AE_UpdateData(h, &b, 1, &ol);
    if (koru_SW_AE_FinalData(h, &empty, 1, &nl) != 0) state.SkipWithError("gcm failed");
    koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, tag, 16);
    benchmark::DoNotOptimize(tag);
  }
  koru_SW_Cipher_DeInit(&h);
  // Only the message counts towards the rate; the 16 bytes of additional data are hashed but left
  // out.
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_SwAes256Gcm)->Arg(1024)->Arg(16384);

// GHASH alone: the message is all additional data, so no block is enciphered
// beyond H and the tag's.
void BM_SwGcmAadOnly(benchmark::State &state) {
  std::vector<uint8_t> aad = message((size_t)state.range(0));
  uint32_t h = 0, mode = KORU_SW_MODE_GCM, dir = KORU_SW_ENCRYPT;
  uint8_t tag[16];
  koru_SW_Cipher_Init(&h, KORU_SW_AES256);
  koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4);
  koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, k_key, 32);
  koru_sw_buf empty = {nullptr, 0}, none = {nullptr, 0};
  koru_sw_buf_list nl = {&none, 1};
  for (auto _ : state) {
    koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4);
    koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, k_iv, 12);
    koru_SW_AE_UpdateAAD(h, aad.data(), (uint32_t)aad.size());
    if (koru_SW_AE_FinalData(h, &empty, 1, &nl) != 0) state.SkipWithError("gcm failed");
    koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, tag, 16);
    benchmark::DoNotOptimize(tag);
  }
  koru_SW_Cipher_DeInit(&h);
  // Here the additional data is the whole message, so its length is what the rate counts.
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_SwGcmAadOnly)->Arg(16384);

void BM_OpensslAes256Gcm(benchmark::State &state) {
  std::vector<uint8_t> in = message((size_t)state.range(0)), out(in.size() + 16), aad = message(16);
  uint8_t tag[16];
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k_key, k_iv);
    // A null output pointer tells OpenSSL that these bytes are additional data. The count stored
    // in n is overwritten by the next update.
    EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size());
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
    // The output address is worked out from the old n before the call stores its own count there,
    // so one variable can serve for both. GCM writes no data at this step, but the tag can be read
    // only after it.
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_OpensslAes256Gcm)->Arg(1024)->Arg(16384);

void BM_SwSha256(benchmark::State &state) {
  std::vector<uint8_t> in = message((size_t)state.range(0));
  uint8_t digest[32];
  uint32_t h = 0;
  koru_SW_Hash_Init(&h, KORU_SW_SHA256);
  koru_sw_buf b = {in.data(), (uint32_t)in.size()}, d = {digest, 32};
  koru_sw_buf_list dl = {&d, 1};
  for (auto _ : state) {
    // One handle serves the whole run, so each pass resets it to start a new message after the
    // previous final.
    koru_SW_Hash_Reset(h);
    koru_SW_Hash_Update(h, &b, 1);
    if (koru_SW_Hash_Final(h, &dl) != 0) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(digest);
  }
  koru_SW_Hash_Deinit(&h);
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_SwSha256)->Arg(1024)->Arg(16384);

void BM_OpensslSha256(benchmark::State &state) {
  std::vector<uint8_t> in = message((size_t)state.range(0));
  uint8_t digest[32];
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    unsigned n = 0;
    // Initialising again restarts the digest on the same context, which keeps allocation out of
    // the timed loop.
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, digest, &n);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_OpensslSha256)->Arg(1024)->Arg(16384);

}  // namespace

// This defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
