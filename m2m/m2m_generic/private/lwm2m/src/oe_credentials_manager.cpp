// The personalisation file's reader: AES-CBC with the key of secure
// storage's item 3 and a zero IV, then SHA-256 of the text against the 32
// bytes behind it. No credential is traced, and every buffer that held
// plaintext is wiped before it goes.
#define LWM2M_SRC "oe_credentials_manager"
#include "oe_credentials_manager.h"

#include <string.h>

#include "efs.h"
#include "nimb_crypto.h"
#include "nimb_secure_ms.h"
#include "tx_api.h"
#include "ostra_lwm2m_utils_debug.h"
#include "ostra_lwm2m_utils_os.h"

namespace {

// The module's own provider: the nimb crypto library and secure storage.
int32_t nimb_aes_init(void **ctx) {
  nimb_crypto_ctx *c = nullptr;
  int32_t r = nimb_crypto_aes_init(&c);
  *ctx = c;
  return r;
}

int32_t nimb_import_item_key(void *ctx, int32_t area, uint32_t item, uint32_t access) {
  if (item > 0xFFFFu) return 0;
  nimb_secure_ms_item *h = nullptr;
  if (nimb_secure_ms_open(&h, area, static_cast<uint16_t>(item), static_cast<uint16_t>(access)) != 1) {
    LWM2M_ERR("ms open FAILED. Status (%d)", 0);
    return 0;
  }
  int32_t r = static_cast<int32_t>(nimb_secure_ms_crypto_import(h, static_cast<nimb_crypto_ctx *>(ctx), 0));
  if (nimb_secure_ms_close(h) != 1) {
    LWM2M_ERR("ms close FAILED. Status (%d)", 0);
    r = 0;
  }
  return r;
}

int32_t nimb_aes_cbc_decrypt(void *ctx, const uint8_t iv[16], const uint8_t *in, uint32_t length, uint8_t *out) {
  uint8_t chain[16];
  memcpy(chain, iv, sizeof chain);
  return nimb_crypto_aes_cbc_encdec(static_cast<nimb_crypto_ctx *>(ctx), 1, in, out, length, chain);
}

int32_t nimb_aes_deinit(void *ctx) { return nimb_crypto_aes_deinit(static_cast<nimb_crypto_ctx *>(ctx)); }

const oe_crypto_ops kNimbCrypto = {nimb_aes_init, nimb_import_item_key, nimb_aes_cbc_decrypt, nimb_aes_deinit};

const oe_crypto_ops *g_crypto = &kNimbCrypto;

void wipe(void *p, size_t n) {
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  while (n--) *b++ = 0;
}

}  // namespace

extern "C" void oe_credentials_crypto_set(const oe_crypto_ops *ops) { g_crypto = ops; }

extern "C" int32_t oe_credentials_decrypt_file(const char *path, int32_t area, uint32_t item, uint32_t *length,
                                               uint8_t out[OE_PERSO_MAX]) {
  if (!path || !length || !out) {
    LWM2M_ERR("Wrong parameter. Status (%d)", 0);
    return 0;
  }
  *length = 0;
  void *ctx = nullptr;
  int32_t status = g_crypto ? g_crypto->aes_init(&ctx) : 0;
  if (status != 1) {
    LWM2M_ERR("crypto init FAILED. Status (%d)", (int)status);
    return status;
  }
  int32_t result = 0;
  status = g_crypto->import_item_key(ctx, area, item, OE_PERSO_ACCESS);
  if (status != 1) {
    LWM2M_ERR("ms import FAILED. Status (%d)", (int)status);
    result = status;
  } else {
    uint8_t cipher[OE_PERSO_MAX] = {};
    int fd = efs_open(path, EFS_O_RDONLY);
    if (fd < 0) {
      LWM2M_ERR("enc_dec FAILED. Status (%d)", fd);
    } else {
      LWM2M_LOG("file open SUCCESS");
      int32_t n = efs_read(fd, cipher, OE_PERSO_MAX);
      if (efs_close(fd) != 0 || n < 0) {
        LWM2M_ERR("file close FAILED. Status (%d)", (int)n);
      } else {
        uint32_t aligned = (static_cast<uint32_t>(n) + 15u) & ~15u;
        static const uint8_t kIv[16] = {};
        status = aligned ? g_crypto->aes_cbc_decrypt(ctx, kIv, cipher, aligned, out) : 0;
        LWM2M_LOG("enc_dec Status (%d) alignedReadBytes (%d)", (int)status, (int)aligned);
        if (status == 1) {
          *length = static_cast<uint32_t>(n);
          result = 1;
        } else {
          result = status;
        }
      }
    }
  }
  if (g_crypto->aes_deinit(ctx) != 1) {
    LWM2M_ERR("free FAILED. Status (%d)", 0);
    result = 0;
  }
  if (result != 1) wipe(out, OE_PERSO_MAX);
  return result;
}

extern "C" int32_t oe_credentials_read_perso(char out[OE_PERSO_MAX], uint32_t *length) {
  if (!out) return 0;
  uint8_t plain[OE_PERSO_MAX];
  uint32_t read = 0;
  int32_t status = oe_credentials_decrypt_file(OE_PERSO_PATH, OE_PERSO_AREA, OE_PERSO_ITEM, &read, plain);
  if (status != 1) {
    LWM2M_ERR("decrypt FAILED. Status (%d)", (int)status);
    wipe(plain, sizeof plain);
    return status;
  }
  uint32_t total = read < OE_PERSO_MAX ? (read + 15u) & ~15u : read;
  uint32_t padding = total ? plain[total - 1] : 0;
  LWM2M_LOG("padding_bytes_num DECRYPT (%d)", (int)padding);
  int32_t result = 0;
  // A padding count that leaves no room for the digest is a damaged file.
  if (padding + 32u > total) {
    LWM2M_ERR("digest FAILED. Status (%d)", -1);
  } else {
    uint32_t text = total - padding - 32u;
    uint8_t digest[32];
    lwm2m_sha256_ctx *sha = ostra_lwm2m_utils_sha256_new();
    if (!sha) {
      LWM2M_ERR("init FAILED. Status (%d)", 0);
    } else {
      bool ok = ostra_lwm2m_utils_sha256_update(sha, plain, text) == 0 &&
                ostra_lwm2m_utils_sha256_final(sha, digest) == 0;
      if (ostra_lwm2m_utils_sha256_hex(sha, nullptr, 0) != -1) LWM2M_ERR("free FAILED. Status (%d)", 0);
      if (!ok) {
        LWM2M_ERR("setup FAILED. Status (%d)", 0);
      } else if (memcmp(digest, plain + text, 32) != 0) {
        LWM2M_ERR("digest FAILED. Status (%d)", -1);
      } else {
        LWM2M_LOG("digest SUCCESS");
        memcpy(out, plain, text);
        if (text < OE_PERSO_MAX) out[text] = 0;
        if (length) *length = text;
        result = 1;
      }
    }
  }
  wipe(plain, sizeof plain);
  return result;
}

extern "C" int32_t oe_credentials_get_lwm2m_bs(Lwm2m_OeKrv_bs_T *out) {
  if (!out) {
    LWM2M_ERR("Wrong parameter. Status (%d)", 0);
    return 0;
  }
  memset(out, 0, sizeof *out);
  char text[OE_PERSO_MAX + 1] = {};
  uint32_t length = 0;
  int32_t status = oe_credentials_read_perso(text, &length);
  if (status != 1) {
    LWM2M_ERR("file decrypt FAILED. Status (%d)", (int)status);
    wipe(text, sizeof text);
    return status;
  }
  text[length < OE_PERSO_MAX ? length : OE_PERSO_MAX] = 0;
  struct field {
    const char *key;
    char *dst;
  } fields[] = {{"dtls_identity=", out->dtls_identity}, {"dtls_psk=", out->dtls_psk}, {"sms_psk=", out->sms_psk}};
  int32_t result = 1;
  if (!strstr(text, "[oe_krv_lwm2m_bs]")) {
    result = 0;
  } else {
    for (const auto &f : fields) {
      const char *at = strstr(text, f.key);
      if (!at) {
        result = 0;
        break;
      }
      at += strlen(f.key);
      size_t n = strnlen(at, OE_CREDENTIAL_LEN);
      memcpy(f.dst, at, n);
      f.dst[n] = 0;
    }
  }
  if (result != 1) LWM2M_ERR("Wrong section. Status (%d)", 0);
  wipe(text, sizeof text);
  return result;
}
