/* tessera's thin clients of the secure kernel: system services, the
 * crypto engine, key derivation, the key manager and the string helpers. */
#ifndef KORU_SERVICES_H
#define KORU_SERVICES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORU_ERR_NOT_OFFERED (-96)

/* Kernel service ids */
enum koru_service_id {
  KORU_SVC_CRYPTO = 11,
  KORU_SVC_DEVICE_INFO = 12,
  KORU_SVC_MEM_TAG = 15,
  KORU_SVC_RANDOM = 17,
  KORU_SVC_UPTIME = 18,
  KORU_SVC_DCACHE = 19,
  KORU_SVC_INTER_APP = 21,
  KORU_SVC_SHARED_BUF = 23,
  KORU_SVC_SECURE_MSG = 26,
  KORU_SVC_FUSE = 28,
  KORU_SVC_GP_OPENER = 32,
  KORU_SVC_CIPHER_BASE = 35,
  KORU_SVC_HASH_SHA1 = 38,
  KORU_SVC_HASH_SHA256 = 39,
  KORU_SVC_HASH_SHA384 = 40,
  KORU_SVC_HMAC_SHA1 = 41,
  KORU_SVC_HMAC_SHA256 = 42,
  KORU_SVC_GPIO = 45,
  KORU_SVC_HASH_SHA512 = 46,
  KORU_SVC_HASH_SHA224 = 47,
  KORU_SVC_LISTENER = 48,
  KORU_SVC_DEVICE_AUTH = 49,
  KORU_SVC_SPIN = 51,
  KORU_SVC_INTMASK = 53,
  KORU_SVC_NS_ADDR = 54,
  KORU_SVC_HMAC_SHA384 = 60,
  KORU_SVC_HMAC_SHA512 = 61,
  KORU_SVC_SELFTEST = 133,
};

/* Listener requests */
int32_t koru_request_service(uint32_t listener, const void *req, uint32_t req_size, void *rsp,
                             uint32_t rsp_size);
int32_t koru_request_service_op1(uint32_t word, uint32_t *out);

/* Device identity and versions */
uint32_t koru_read_jtag_id(void);
uint32_t koru_read_serial_num(void);
int32_t koru_get_device_uuid(void *buf, uint32_t *size);
int32_t koru_get_trusted_os_component_version(void *buf, uint32_t *size);
int32_t koru_get_fw_component_version(void *buf, uint32_t *size);

/* Memory tags and ranges */
bool koru_is_s_tag_area(uint32_t tag, uint64_t start, uint64_t end);
bool koru_is_ns_range(uint64_t address, uint64_t size);
uint32_t koru_vm_mem_count(uint32_t tag);
int32_t koru_tag_mem(uint32_t tag, uint64_t start, uint64_t end);

/* Self-test and strict-mode information */
int32_t koru_get_fips_info(uint32_t type, void *value, uint32_t size, uint32_t *out_size);

/* Device authentication */
int32_t koru_macc_sign_service_data(const void *a, uint32_t a_len, const void *b, uint32_t b_len,
                                    void *out, uint32_t out_len);
int32_t koru_macc_authenticate_device(const void *a, uint32_t a_len, const void *b, uint32_t b_len,
                                      const void *c, uint32_t c_len, void *out, uint32_t out_len);
int32_t koru_macc_provision_service_key(const void *a, uint32_t a_len, const void *b,
                                        uint32_t b_len, void *out, uint32_t *out_len);
int32_t koru_macc_get_ecc_public_key_point(uint32_t curve, void *out, uint32_t out_len);

/* Fuses, GPIO, spin */
int32_t koru_fuse_read(uint64_t address, uint64_t *value, uint32_t *status);
int32_t koru_fuse_write(uint32_t address, uint32_t value, uint32_t mask);
typedef struct koru_gpio_config {
  uint32_t direction;
  uint32_t pull;
  uint32_t drive;
} koru_gpio_config;
int32_t koru_tlmm_get_gpio_id(const char *name, uint32_t *id);
int32_t koru_tlmm_release_gpio_id(uint32_t id);
int32_t koru_tlmm_config_gpio_id(uint32_t id, const koru_gpio_config *config);
int32_t koru_tlmm_gpio_id_out(uint32_t id, uint32_t value);
int32_t koru_tlmm_gpio_id_in(uint32_t id, uint32_t *value);
int32_t koru_tlmm_select_gpio_id_mode(uint32_t id, uint32_t mode);
int32_t koru_spin(uint32_t duration);

/* Cache, shared buffers, interrupts, address translation */
int32_t koru_dcache_clean_region(void *address, uint32_t length);
int32_t koru_dcache_flush_region(void *address, uint32_t length);
int32_t koru_dcache_inval_region(void *address, uint32_t length);
int32_t koru_register_shared_buffer(uint64_t address, uint64_t size);
int32_t koru_deregister_shared_buffer(uint64_t address);
int32_t koru_prepare_shared_buf_for_nosecure_read(uint64_t address);
int32_t koru_prepare_shared_buf_for_secure_read(uint64_t address);
int32_t koru_disable_all_interrupts(uint32_t *mask);
int32_t koru_set_intmask(uint32_t mask);
int32_t koru_get_intmask(uint32_t *mask);
int32_t koru_trans_ns_addr(uint64_t address, uint64_t *out);

/* Messages between applications */
uint32_t koru_encapsulate_inter_app_message(const char *dest, const void *in, uint32_t in_size,
                                            void *out, uint32_t *out_size);
uint32_t koru_decapsulate_inter_app_message(char *source, const void *in, uint32_t in_size,
                                            void *out, uint32_t *out_size);
int32_t koru_secure_message(const void *words, const void *msg, uint32_t msg_len, void *out,
                            uint32_t *out_len);
int32_t koru_authenticate_decrypt_message(const void *words, const void *msg, uint32_t msg_len,
                                          void *out, uint32_t *out_len);

/* System calls */
int32_t koru_get_secure_state(void *out);
int32_t koru_is_sw_fuse_blown(uint32_t fuse, void *flag, uint32_t size);
int32_t koru_blow_sw_fuse(uint32_t fuse);
int32_t koru_get_tz_app_id(void *buf, uint32_t size);
int32_t koru_ssd_decrypt_img(void *image, uint32_t *size);
int32_t koru_crypto_lock_engine(uint32_t lock);
int32_t koru_set_bandwidth(const char *name, uint32_t name_len, uint32_t a, uint32_t b, uint32_t c);
int32_t koru_cfg_getpropval(const char *name, uint32_t name_size, uint32_t word, void *value,
                            uint32_t value_size, uint32_t *returned);
typedef struct koru_bulletin_record {
  void *data;
  uint32_t length;
  char name[9];
} koru_bulletin_record;
int32_t koru_bulletin_board_post(koru_bulletin_record *rec);
int32_t koru_bulletin_board_read(koru_bulletin_record *rec, void *out);

/* Crypto engine client */
uint32_t koru_prng_getdata(void *buf, uint32_t len);
typedef struct koru_engine_ctx koru_engine_ctx;
typedef koru_engine_ctx koru_cipher_ctx;
typedef koru_engine_ctx koru_hash_ctx;
typedef koru_engine_ctx koru_hmac_ctx;
int32_t koru_cipher_init(uint32_t algorithm, koru_cipher_ctx **ctx);
int32_t koru_cipher_free_ctx(koru_cipher_ctx *ctx);
int32_t koru_cipher_set_param(koru_cipher_ctx *ctx, uint32_t param, const void *value, uint32_t size);
int32_t koru_cipher_get_param(koru_cipher_ctx *ctx, uint32_t param, void *out, uint32_t *length);
int32_t koru_cipher_encrypt(koru_cipher_ctx *ctx, const void *in, uint32_t in_len, void *out,
                            uint32_t *out_len);
int32_t koru_cipher_decrypt(koru_cipher_ctx *ctx, const void *in, uint32_t in_len, void *out,
                            uint32_t *out_len);
int32_t koru_cipher_reset(koru_cipher_ctx *ctx);
int32_t koru_hash_init(uint32_t algorithm, koru_hash_ctx **ctx);
int32_t koru_hash_free_ctx(koru_hash_ctx *ctx);
int32_t koru_hash_update(koru_hash_ctx *ctx, const void *data, uint32_t len);
int32_t koru_hash_final(koru_hash_ctx *ctx, void *digest, uint32_t len);
int32_t koru_hash_set_param(koru_hash_ctx *ctx, uint32_t param, const void *value, uint32_t size);
int32_t koru_hash_reset(koru_hash_ctx *ctx);
int32_t koru_hash(uint32_t algorithm, const void *data, uint32_t len, void *digest, uint32_t digest_len);
int32_t koru_hashcipher_encrypt(koru_hash_ctx *hctx, koru_cipher_ctx *cctx, const void *in,
                                uint32_t in_len, void *out, uint32_t out_len, void *digest,
                                uint32_t digest_len);
int32_t koru_hashcipher_decrypt(koru_hash_ctx *hctx, koru_cipher_ctx *cctx, const void *in,
                                uint32_t in_len, void *out, uint32_t out_len, void *digest,
                                uint32_t digest_len);
int32_t koru_hmac_init(uint32_t algorithm, koru_hmac_ctx **ctx);
int32_t koru_hmac_free_ctx(koru_hmac_ctx *ctx);
int32_t koru_hmac_update(koru_hmac_ctx *ctx, const void *data, uint32_t len);
int32_t koru_hmac_final(koru_hmac_ctx *ctx, void *mac, uint32_t len);
int32_t koru_hmac_set_param(koru_hmac_ctx *ctx, uint32_t param, const void *value, uint32_t size);
int32_t koru_hmac(uint32_t algorithm, const void *data, uint32_t len, const void *key,
                  uint32_t key_len, void *mac);
int32_t koru_cmac(uint32_t algorithm, const void *a, uint32_t a_len, const void *b, uint32_t b_len,
                  void *mac, uint32_t mac_len);

/* Key derivation and the key manager */
int32_t koru_kdf(const void *key, uint32_t key_len, const void *label, uint32_t label_len,
                 const void *context, uint32_t context_len, void *out, uint32_t out_len);
int32_t koru_km_init(uint32_t a);
int32_t koru_km_open_cm_session(uint32_t a);
int32_t koru_km_cmd_service(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
int32_t koru_km_getkey(uint32_t a, uint32_t b, uint32_t c);
int32_t koru_km_close_cm_session(uint32_t a);
int32_t koru_km_deinit(uint32_t a);

/* Uptime in milliseconds since boot */
uint64_t koru_get_uptime(void);

/* Strings */
int32_t koru_strnicmp(const char *a, const char *b, uint32_t n);
uint32_t koru_strlcpy(char *dst, const char *src, uint32_t size);
uint32_t koru_strlcat(char *dst, const char *src, uint32_t size);
uint32_t koru_wstrlen(const uint16_t *s);
uint32_t koru_wstrlcpy(uint16_t *dst, const uint16_t *src, uint32_t size);
uint32_t koru_wstrlcat(uint16_t *dst, const uint16_t *src, uint32_t size);
uint16_t *koru_strtowstr(const char *src, uint16_t *dst, uint32_t dst_size);
char *koru_wstrtostr(const uint16_t *src, char *dst, uint32_t n);
const uint16_t *koru_wstrchr(const uint16_t *s, uint16_t c);
int32_t koru_wstrcmp(const uint16_t *a, const uint16_t *b);

/* Normal-world time */
int32_t time_getutcsec(void *out8);
int32_t time_getsystime(void *out36);
int32_t time_getmsec(void);
int32_t time_end(void);
int32_t time_is_leap_year(uint32_t year);

/* Base64 of a byte string, for the property API */
typedef struct GPUtils_buffer {
  void *ptr;
  uint32_t len;
} GPUtils_buffer;
uint32_t GPUtils_byteStringToBase64Encode(const GPUtils_buffer *in, GPUtils_buffer *out);

/* The cooperative wait of long computations */
void cyWait(uint32_t what);

#ifdef __cplusplus
}
#endif

#endif
