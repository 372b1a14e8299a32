// SHA-256 for the agent's digests, over mbed TLS's software SHA-256 (the
// agent's DTLS library is mbed TLS here, in tinydtls's place).
#include <mbedtls/sha256.h>
#include <string.h>

#include "nimb_os.h"
#include "tx_api.h"
#include "ostra_lwm2m_utils_os.h"

struct lwm2m_sha256_ctx {
  mbedtls_sha256_context sha;
};

extern "C" lwm2m_sha256_ctx *ostra_lwm2m_utils_sha256_new(void) {
  auto *ctx = static_cast<lwm2m_sha256_ctx *>(nimb_os_malloc(sizeof(lwm2m_sha256_ctx)));
  if (!ctx) return nullptr;
  mbedtls_sha256_init(&ctx->sha);
  mbedtls_sha256_starts_ret(&ctx->sha, 0);
  return ctx;
}

extern "C" int32_t ostra_lwm2m_utils_sha256_update(lwm2m_sha256_ctx *ctx, const void *data, uint32_t length) {
  if (!ctx || !data) return -1;
  return mbedtls_sha256_update_ret(&ctx->sha, static_cast<const unsigned char *>(data), length) == 0 ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_sha256_final(lwm2m_sha256_ctx *ctx, uint8_t digest[32]) {
  if (!ctx || !digest) return -1;
  return mbedtls_sha256_finish_ret(&ctx->sha, digest) == 0 ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_sha256_hex(lwm2m_sha256_ctx *ctx, char *out, uint32_t size) {
  if (!ctx) return -1;
  int32_t result = -1;
  uint8_t digest[32];
  if (out && size == 65 && ostra_lwm2m_utils_sha256_final(ctx, digest) == 0) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
      out[2 * i] = kHex[digest[i] >> 4];
      out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    out[64] = 0;
    result = 65;
  }
  mbedtls_sha256_free(&ctx->sha);
  nimb_os_free(ctx);
  return result;
}
