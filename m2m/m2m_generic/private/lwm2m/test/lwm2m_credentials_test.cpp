// The personalisation file: decrypted through a crypto port that holds the
// key the way secure storage would, checked against its digest, and read
// into the three credentials without any of them traced.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>
#include <string.h>

#include <string>

#include "lwm2m_agent_env.h"
#include "oe_credentials_manager.h"
#include "test_fs.h"

namespace {

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

struct fake_ctx {
  mbedtls_aes_context aes;
  bool keyed;
};
fake_ctx g_ctx;
int g_live;

const oe_crypto_ops kCrypto = {
    [](void **ctx) -> int32_t {
      mbedtls_aes_init(&g_ctx.aes);
      g_ctx.keyed = false;
      g_live++;
      *ctx = &g_ctx;
      return 1;
    },
    [](void *ctx, int32_t area, uint32_t item, uint32_t) -> int32_t {
      if (area != OE_PERSO_AREA || item != OE_PERSO_ITEM) return 0;
      auto *c = static_cast<fake_ctx *>(ctx);
      c->keyed = mbedtls_aes_setkey_dec(&c->aes, kKey, 128) == 0;
      return c->keyed ? 1 : 0;
    },
    [](void *ctx, const uint8_t iv[16], const uint8_t *in, uint32_t n, uint8_t *out) -> int32_t {
      uint8_t v[16];
      memcpy(v, iv, 16);
      return mbedtls_aes_crypt_cbc(&static_cast<fake_ctx *>(ctx)->aes, MBEDTLS_AES_DECRYPT, n, v, in, out) == 0 ? 1
                                                                                                               : 0;
    },
    [](void *ctx) -> int32_t {
      mbedtls_aes_free(&static_cast<fake_ctx *>(ctx)->aes);
      g_live--;
      return 1;
    },
};

// The file as production writes it: text, its SHA-256, padding, enciphered.
std::string perso_file(const std::string &text, bool spoil_digest = false) {
  std::string plain = text;
  uint8_t d[32];
  mbedtls_sha256_ret(reinterpret_cast<const uint8_t *>(text.data()), text.size(), d, 0);
  if (spoil_digest) d[0] ^= 1;
  plain.append(reinterpret_cast<char *>(d), 32);
  size_t pad = 16 - plain.size() % 16;
  plain.append(pad, static_cast<char>(pad));
  std::string out(plain.size(), 0);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, kKey, 128);
  uint8_t iv[16] = {};
  mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, plain.size(), iv, reinterpret_cast<const uint8_t *>(plain.data()),
                        reinterpret_cast<uint8_t *>(&out[0]));
  mbedtls_aes_free(&aes);
  return out;
}

const std::string kId(32, 'I'), kPsk = "0123456789abcdef0123456789ABCDEF", kSms(32, 'S');

bool secret_traced() {
  return lat::traced(kPsk.substr(0, 8)) || lat::traced(kSms.substr(0, 8)) || lat::traced(kId.substr(0, 8));
}

TEST(Lwm2mCredentials, AVerifiedFileGivesTheThreeCredentialsAndNoneIsTraced) {
  lat::boot([] {
    Lwm2m_OeKrv_bs_T c;
    EXPECT_EQ(oe_credentials_get_lwm2m_bs(&c), 0) << "the image's crypto library loads no application";
    EXPECT_TRUE(lat::traced("crypto init FAILED"));
    oe_credentials_crypto_set(&kCrypto);
    ASSERT_EQ(lat::put(OE_PERSO_PATH, perso_file("[oe_krv_lwm2m_bs]\ndtls_identity=" + kId + "\ndtls_psk=" +
                                                        kPsk + "\nsms_psk=" + kSms + "\n")),
              0);
    ASSERT_EQ(oe_credentials_get_lwm2m_bs(&c), 1);
    EXPECT_EQ(std::string(c.dtls_identity), kId);
    EXPECT_EQ(std::string(c.dtls_psk), kPsk);
    EXPECT_EQ(std::string(c.sms_psk), kSms);
    EXPECT_TRUE(lat::traced("digest SUCCESS"));
    EXPECT_FALSE(secret_traced());
    EXPECT_EQ(g_live, 0) << "the crypto context is released";
    oe_credentials_crypto_set(nullptr);
  });
}

TEST(Lwm2mCredentials, ASpoiledDigestAMissingKeyOrABadPaddingGiveNoCredentials) {
  lat::boot([] {
    oe_credentials_crypto_set(&kCrypto);
    const std::string good = "[oe_krv_lwm2m_bs]\ndtls_identity=" + kId + "\ndtls_psk=" + kPsk + "\nsms_psk=" + kSms;
    Lwm2m_OeKrv_bs_T c;
    ASSERT_EQ(lat::put(OE_PERSO_PATH, perso_file(good, true)), 0);
    EXPECT_NE(oe_credentials_get_lwm2m_bs(&c), 1);
    EXPECT_EQ(c.dtls_psk[0], 0);
    EXPECT_TRUE(lat::traced("digest FAILED"));
    // No sms_psk: 0, with what came before it filled.
    ASSERT_EQ(lat::put(OE_PERSO_PATH,
                              perso_file("[oe_krv_lwm2m_bs]\ndtls_identity=" + kId + "\ndtls_psk=" + kPsk + "\n")),
              0);
    EXPECT_EQ(oe_credentials_get_lwm2m_bs(&c), 0);
    EXPECT_EQ(std::string(c.dtls_identity), kId);
    EXPECT_EQ(std::string(c.dtls_psk), kPsk);
    EXPECT_TRUE(lat::traced("Wrong section. Status (0)"));
    // A short value takes what follows it, up to 32 characters.
    ASSERT_EQ(lat::put(OE_PERSO_PATH, perso_file("[oe_krv_lwm2m_bs]\ndtls_identity=abc\ndtls_psk=" + kPsk +
                                                        "\nsms_psk=" + kSms)),
              0);
    ASSERT_EQ(oe_credentials_get_lwm2m_bs(&c), 1);
    EXPECT_EQ(std::string(c.dtls_identity), ("abc\ndtls_psk=" + kPsk).substr(0, 32));
    // A padding count that leaves no room for the digest.
    std::string text(16, 'x');
    text.back() = static_cast<char>(200);
    std::string cipher(16, 0);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, kKey, 128);
    uint8_t iv[16] = {};
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, 16, iv, reinterpret_cast<const uint8_t *>(text.data()),
                          reinterpret_cast<uint8_t *>(&cipher[0]));
    mbedtls_aes_free(&aes);
    ASSERT_EQ(lat::put(OE_PERSO_PATH, cipher), 0);
    EXPECT_NE(oe_credentials_get_lwm2m_bs(&c), 1);
    EXPECT_FALSE(secret_traced());
    EXPECT_EQ(g_live, 0);
    oe_credentials_crypto_set(nullptr);
  });
}

}  // namespace
