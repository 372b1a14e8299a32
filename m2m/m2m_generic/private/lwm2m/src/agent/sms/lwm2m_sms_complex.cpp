// Protected firmware-update SMS: recognition, AES-128-GCM decryption and
// authentication (mbed TLS), the field checks and the start of the update.
#define LWM2M_SRC "lwm2m_sms_complex"
#include "lwm2m_sms_complex.h"

#include <string.h>

#include <atomic>

#include "mbedtls/gcm.h"
#include "mbedtls/platform_util.h"
#include "oe_credentials_manager.h"
#include "ostra_lwm2m_utils_debug.h"
#include "tx_api.h"

namespace {

// An empty table stands in until the real one is set, so g_ops is never null and the code only has
// to test the single callbacks.
const lwm2m_sms_complex_ops kNone = {};
// Functions load the pointer once and use that table to their end. Only the pointer is stored, so
// a table must stay valid after it has been replaced.
std::atomic<const lwm2m_sms_complex_ops *> g_ops{&kNone};
// Serialises the handling of protected messages. While it is not set, lwm2m_sms_check_complex
// recognises them but does not process them.
nimb_os_mtx_t g_mtx;
char g_imei[21];
char g_sw[64];
std::atomic<uint8_t> g_accepted{0};

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the 6-bit value of a character, or -1 for any other, including the padding "=".
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 2n digits into n bytes, "4F" giving 0x4F. The second digit is not looked at when the first
// is bad, so a text that ends early is not read past its NUL. On failure out may be partly filled.
bool hex_bytes(const char *text, uint8_t *out, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    int hi = hex_value(text[2 * i]), lo = hi < 0 ? -1 : hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The nonce: the IMEI's 15 digits and its first 9, read as hexadecimal.
bool make_nonce(const char *imei, uint8_t nonce[12]) {
  // Exactly 15 characters are needed, as 15 and 9 make the 24 digits of a 12-byte nonce.
  // 123456789012345 becomes 123456789012345123456789, that is the bytes 12 34 56 78 90 12 34 51 23
  // 45 67 89.
  if (strlen(imei) != 15) return false;
  char text[25];
  memcpy(text, imei, 15);
  memcpy(text + 15, imei, 9);
  text[24] = 0;
  return hex_bytes(text, nonce, 12);
}

// The key by the identifier-and-type item: type "1" the personalisation
// credentials' SMS key, anything else the secure data area's.
bool select_key(uint8_t key[16], const char *who) {
  const lwm2m_sms_complex_ops *ops = g_ops.load();
  char tid[48] = {};
  bool perso = false;
  if (ops->get_tid && ops->get_tid(tid, sizeof tid) == 0) {
    const char *comma = strchr(tid, ',');
    // The type must be the single character "1" after the first comma: "X,1" matches, "X,12" does
    // not. A missing or failing callback also leads to the secure data area's key.
    perso = comma && comma[1] == '1' && comma[2] == 0;
  }
  if (perso) {
    auto *bs = static_cast<Lwm2m_OeKrv_bs_T *>(nimb_os_calloc(1, sizeof(Lwm2m_OeKrv_bs_T)));
    if (!bs) {
      LWM2M_ERR("%s: Lwm2m_OeKrv_bs_T allocation FAILED", who);
      return false;
    }
    // The key is stored as text, so it must be 32 hex digits to fill the 16 bytes.
    bool ok = oe_credentials_get_lwm2m_bs(bs) == 0 && strlen(bs->sms_psk) == 32 && hex_bytes(bs->sms_psk, key, 16);
    if (!ok) LWM2M_ERR("%s: oe_perso_krv_lwm2m_keys FAILED", who);
    // The structure holds key text, so it is wiped on success and failure alike before the memory
    // goes back to the heap.
    mbedtls_platform_zeroize(bs, sizeof *bs);
    nimb_os_free(bs);
    return ok;
  }
  return ops->sda_sms_key && ops->sda_sms_key(key) == 0;
}

// The i-th comma-separated field (start and length) of the plaintext.
bool field(const char *p, uint32_t n, uint32_t index, uint32_t *start, uint32_t *length) {
  // For "a,bb,c", index 1 gives start 2 and length 2. The last field runs to the end of the text,
  // and an index beyond it returns false.
  uint32_t at = 0;
  for (uint32_t f = 0; f < index; f++) {
    const char *c = static_cast<const char *>(memchr(p + at, ',', n - at));
    if (!c) return false;
    at = static_cast<uint32_t>(c - p) + 1;
  }
  const char *c = static_cast<const char *>(memchr(p + at, ',', n - at));
  *start = at;
  *length = (c ? static_cast<uint32_t>(c - p) : n) - at;
  return true;
}

uint32_t commas(const char *p, uint32_t n) {
  uint32_t c = 0;
  for (uint32_t i = 0; i < n; i++) c += p[i] == ',';
  return c;
}

// Compares over the shorter of the two lengths, so "1.2" and "1.2.3" count as the same version.
bool same_version(const char *a, uint32_t la, const char *b) {
  uint32_t lb = static_cast<uint32_t>(strlen(b));
  uint32_t n = la < lb ? la : lb;
  return memcmp(a, b, n) == 0;
}

// Fields before the padding, their commas included, then padding of "0"
// up to 96 characters exactly.
bool check_padding(const char *p, uint32_t fields, const char *kind) {
  // Example for F01: the IMEI and its comma take 16 characters and a version of 10 starts there,
  // so used is 16 + 10 + 1 = 27 and 69 zeros must follow.
  uint32_t start = 0, len = 0;
  field(p, SMS_COMPLEX_PLAIN, fields - 1, &start, &len);
  uint32_t used = start + len + 1;  // the last named field and its comma
  if (used > SMS_COMPLEX_PLAIN) {
    LWM2M_ERR("Len SMS > LEN_SMS_COMPLEX_DECRYPTED: NOT %s Format Message", kind);
    return false;
  }
  // The last comma is the final character, so there is no padding to check.
  if (used == SMS_COMPLEX_PLAIN) return true;
  uint32_t ps = 0, pl = 0;
  if (!field(p, SMS_COMPLEX_PLAIN, fields, &ps, &pl)) {
    LWM2M_ERR("NOT %s Format Message", kind);
    return false;
  }
  // A further comma would end the padding field early, and its end would then fall short of the
  // full length.
  if (ps + pl != SMS_COMPLEX_PLAIN) {
    LWM2M_ERR("NOT %s Format Message: len Error", kind);
    return false;
  }
  for (uint32_t i = ps; i < ps + pl; i++)
    if (p[i] != '0') {
      LWM2M_ERR("NOT %s Format Message: padding Error", kind);
      return false;
    }
  return true;
}

}  // namespace

extern "C" void lwm2m_sms_complex_ops_set(const lwm2m_sms_complex_ops *ops) { g_ops.store(ops ? ops : &kNone); }
extern "C" void lwm2m_sms_complex_set_mutex(nimb_os_mtx_t mtx) { g_mtx = mtx; }
// Stores the identity that lwm2m_sms_check_complex hands to smsDecrypt; null is kept as an empty
// string. The copies stop one byte short of the static buffers, whose last byte stays 0, so an
// overlong input is cut but still terminated.
extern "C" void lwm2m_sms_complex_set_device(const char *imei, const char *sw) {
  strncpy(g_imei, imei ? imei : "", sizeof g_imei - 1);
  strncpy(g_sw, sw ? sw : "", sizeof g_sw - 1);
}
extern "C" uint8_t lwm2m_sms_accepted(void) { return g_accepted.load(); }
extern "C" void lwm2m_sms_set_accepted(uint8_t flag) { g_accepted.store(flag); }

extern "C" uint8_t sms_fota_is_busy(void) {
  const lwm2m_sms_complex_ops *ops = g_ops.load();
  return ops->fota_busy ? ops->fota_busy() : 0;
}

// Writes groups of four characters and returns their number, or -1 if out is too small. 112 bytes
// give 38 groups, 152 characters, the last group ending in "==". The buffer is zeroed first, so
// the text is terminated whenever size exceeds that count.
extern "C" int32_t base64_encode(char *out, uint32_t size, const uint8_t *bytes, uint32_t count) {
  if (!out || !bytes) return -1;
  uint32_t need = (count + 2) / 3 * 4;
  if (size < (count + 2) * 4 / 3 || size < need) return -1;
  memset(out, 0, size);
  uint32_t o = 0;
  for (uint32_t i = 0; i < count; i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < count) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < count) v |= bytes[i + 2];
    out[o++] = kB64[(v >> 18) & 63];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = i + 1 < count ? kB64[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < count ? kB64[v & 63] : '=';
  }
  return static_cast<int32_t>(o);
}

// Collects 6 bits per character and emits a byte whenever 8 are there. Characters outside the
// alphabet are skipped, and bits left at the end are dropped: "QUI=" carries 18 bits, giving two
// bytes and 2 spare bits.
extern "C" int32_t base64_decode(uint8_t *out, uint32_t size, const char *text, uint32_t length) {
  if (!out || !text) return -1;
  uint32_t acc = 0, bits = 0, o = 0;
  for (uint32_t i = 0; i < length; i++) {
    int v = b64_value(text[i]);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (o >= size) return -1;
      out[o++] = static_cast<uint8_t>(acc >> bits);
      // Only the bits not yet written are kept, so the accumulator stays small however long the
      // text is.
      acc &= (1u << bits) - 1;
    }
  }
  return static_cast<int32_t>(o);
}

// Builds the base64 payload of a message: ciphertext, then tag. It reads SMS_COMPLEX_PLAIN bytes
// from plaintext whatever they hold, so the buffer must be that long. Returns 1 on success and 0
// on any failure. smsDecrypt uses it to rebuild a message it has just opened.
extern "C" int32_t smsEncrypt(const char *imei, const char *plaintext, const char *type,
                              char out[SMS_COMPLEX_PAYLOAD + 1]) {
  if (!imei || !plaintext || !type || !out || strlen(type) != 4) {
    LWM2M_ERR("smsEncrypt Wrong parameters");
    return 0;
  }
  LWM2M_DBG("IMEI-MODULE = %s", imei);
  uint8_t nonce[12], key[16];
  if (!make_nonce(imei, nonce) || !select_key(key, "smsEncrypt")) return 0;
  auto *sealed = static_cast<uint8_t *>(nimb_os_malloc(SMS_COMPLEX_DECODED));
  if (!sealed) {
    LWM2M_ERR("smsEncrypt allocation FAILED");
    mbedtls_platform_zeroize(key, sizeof key);
    return 0;
  }
  // The header "KRV:" plus type is authenticated but not encrypted, so a payload moved under the
  // other type fails the tag check. This is why type must be exactly 4 characters.
  char ad[8];
  memcpy(ad, "KRV:", 4);
  memcpy(ad + 4, type, 4);
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int r = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128);
  if (r == 0)
    r = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, SMS_COMPLEX_PLAIN, nonce, sizeof nonce,
                                  reinterpret_cast<const uint8_t *>(ad), sizeof ad,
                                  reinterpret_cast<const uint8_t *>(plaintext), sealed, 16,
                                  sealed + SMS_COMPLEX_PLAIN);
  mbedtls_gcm_free(&gcm);
  mbedtls_platform_zeroize(key, sizeof key);
  int32_t ok = 0;
  if (r != 0)
    LWM2M_ERR("DECODE AES-GCM Error");
  else
    ok = base64_encode(out, SMS_COMPLEX_PAYLOAD + 1, sealed, SMS_COMPLEX_DECODED) == SMS_COMPLEX_PAYLOAD;
  nimb_os_free(sealed);
  return ok;
}

// Opens a payload and acts on it, returning 1 only if each step passes: length, decoding,
// authentication, re-encryption, then the field checks. For FA1 it also starts the update, so
// there a 1 means that the start was accepted as well.
extern "C" int32_t smsDecrypt(const char *imei, const char *sw, const char *payload, const char *type) {
  if (!imei || !sw || !payload || !type) {
    LWM2M_ERR("smsDecrypt Wrong parameters");
    return 0;
  }
  if (strlen(payload) != SMS_COMPLEX_PAYLOAD) return 0;
  bool f01 = strcmp(type, "F01,") == 0;
  const char *kind = f01 ? "F01" : "FA1";
  LWM2M_LOG("INCOMING SMS COMPLEX %s...", kind);
  LWM2M_DBG("Device IMEI is %s", imei);
  LWM2M_DBG("SW VERSION is %s", sw);
  // The spare bytes leave room for a payload that decodes to slightly more than expected; the
  // exact length test then rejects it.
  uint8_t decoded[SMS_COMPLEX_DECODED + 3];
  if (base64_decode(decoded, sizeof decoded, payload, SMS_COMPLEX_PAYLOAD) != (int32_t)SMS_COMPLEX_DECODED) {
    LWM2M_ERR("decodedLength != LEN_DEC_OUT");
    return 0;
  }
  uint8_t nonce[12], key[16];
  if (!make_nonce(imei, nonce)) return 0;
  if (!select_key(key, "smsDecrypt")) {
    LWM2M_ERR("SMS DECODE Error");
    return 0;
  }
  char plain[SMS_COMPLEX_PLAIN + 1] = {};
  char ad[8];
  memcpy(ad, "KRV:", 4);
  memcpy(ad + 4, type, 4);
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int r = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128);
  if (r == 0)
    r = mbedtls_gcm_auth_decrypt(&gcm, SMS_COMPLEX_PLAIN, nonce, sizeof nonce, reinterpret_cast<const uint8_t *>(ad),
                                 sizeof ad, decoded + SMS_COMPLEX_PLAIN, 16, decoded,
                                 reinterpret_cast<uint8_t *>(plain));
  mbedtls_gcm_free(&gcm);
  mbedtls_platform_zeroize(key, sizeof key);
  if (r != 0) {
    LWM2M_ERR("SMS DECODE Error");
    return 0;
  }
  // The tag covers the decoded bytes, not the text. As the decoder skips foreign characters and
  // drops spare bits, different texts can give the same bytes; encrypting again and comparing
  // accepts only the exact form that base64_encode writes.
  char again[SMS_COMPLEX_PAYLOAD + 1];
  if (!smsEncrypt(imei, plain, type, again)) {
    LWM2M_ERR("SMS Encryption for Check Integrity Fail");
    return 0;
  }
  if (memcmp(again, payload, SMS_COMPLEX_PAYLOAD) != 0) {
    LWM2M_ERR("SMS Check Integrity Fail");
    return 0;
  }
  LWM2M_DBG("SMS Check Integrity PASS");
  LWM2M_LOG("DECODED SMS COMPLEX %s...", kind);
  // A plaintext that holds a NUL is no text.
  if (memchr(plain, 0, SMS_COMPLEX_PLAIN)) {
    LWM2M_ERR("NOT %s Format Message", kind);
    return 0;
  }
  uint32_t start = 0, len = 0;
  if (f01) {
    // Two commas make three fields: IMEI, target version and padding.
    if (commas(plain, SMS_COMPLEX_PLAIN) != 2) {
      LWM2M_ERR("NOT F01 Format Message");
      return 0;
    }
    field(plain, SMS_COMPLEX_PLAIN, 0, &start, &len);
    if (len != 15) {
      LWM2M_ERR("F01 Message: wrong IMEI len");
      return 0;
    }
    if (memcmp(plain, imei, 15) != 0) {
      LWM2M_ERR("F01 Message not managed: IMEI not matched");
      return 0;
    }
    field(plain, SMS_COMPLEX_PLAIN, 1, &start, &len);
    if (same_version(plain + start, len, sw)) {
      LWM2M_ERR("F01 Message not managed: SWTargetVersion NOT DIFFERENT");
      return 0;
    }
    if (!check_padding(plain, 2, "F01")) return 0;
  } else {
    // Five commas make five named fields and the padding; the target version is the fifth, index
    // 4.
    if (commas(plain, SMS_COMPLEX_PLAIN) != 5) {
      LWM2M_ERR("NOT FA1 Format Message");
      return 0;
    }
    field(plain, SMS_COMPLEX_PLAIN, 4, &start, &len);
    if (same_version(plain + start, len, sw)) {
      LWM2M_ERR("FA1 message not managed: ");
      LWM2M_ERR("target sw_version equal to current sw_version");
      return 0;
    }
    if (!check_padding(plain, 5, "FA1")) return 0;
    const lwm2m_sms_complex_ops *ops = g_ops.load();
    if (ops->remove_sync_files) ops->remove_sync_files();
    LWM2M_LOG("Removed FOTA_LWM2M synch files during FA1 message management");
    // Static, so its contents outlast the call and the next FA1 message overwrites them.
    // lwm2m_sms_check_complex holds the mutex around this use.
    static char slots[SMS_FOTA_SLOTS][SMS_FOTA_SLOT_SIZE];
    memset(slots, 0, sizeof slots);
    for (uint32_t i = 0; i < SMS_FOTA_SLOTS; i++) {
      if (!field(plain, SMS_COMPLEX_PLAIN, i, &start, &len)) break;
      // An overlong field is cut to leave one byte, which the memset has already made the
      // terminator.
      if (len >= SMS_FOTA_SLOT_SIZE) len = SMS_FOTA_SLOT_SIZE - 1;
      memcpy(slots[i], plain + start, len);
    }
    // Without a start callback the message counts as failed, since no update would run.
    if (!ops->fota_start || ops->fota_start(slots) != 0) {
      LWM2M_ERR("Start Fota Error");
      return 0;
    }
  }
  LWM2M_LOG("SMS COMPLEX CHECKED OK");
  return 1;
}

// Returns 1 when the text is a protected message of this type, even if it is then refused, and 0
// when it is not one. The verdict travels separately: through g_accepted for F01, and through
// set_fota_busy for FA1.
extern "C" uint8_t lwm2m_sms_check_complex(const char *text, const char *type) {
  if (!text || !type) return 0;
  if (strlen(text) != SMS_COMPLEX_LEN || strncmp(text, "KRV:", 4) != 0 || strncmp(text + 4, type, 4) != 0 ||
      (strcmp(type, "F01,") != 0 && strcmp(type, "FA1,") != 0))
    return 0;
  bool fa1 = strcmp(type, "FA1,") == 0;
  if (!g_mtx) {
    LWM2M_ERR("Multiple FA1 protection: mtx Fail");
    g_accepted.store(0);
    return 1;
  }
  if (nimb_os_mtx_get(g_mtx, TX_WAIT_FOREVER) != 0) {
    LWM2M_ERR("Multiple FA1 protection: mtx_get Fail");
    g_accepted.store(0);
    return 1;
  }
  const lwm2m_sms_complex_ops *ops = g_ops.load();
  // Asked while the mutex is held, so a second message cannot slip in between this test and the
  // busy flag set below.
  if (sms_fota_is_busy()) {
    LWM2M_ERR("Incoming SMS complex not managed: FOTA process already ongoing, try later");
    g_accepted.store(0);
  } else {
    // The 8 skipped characters are "KRV:" and the type.
    uint8_t ok = smsDecrypt(g_imei, g_sw, text + 8, type) == 1 ? 1 : 0;
    if (fa1) {
      if (ops->set_fota_busy) ops->set_fota_busy(ok);
    } else {
      g_accepted.store(ok);
    }
  }
  nimb_os_mtx_put(g_mtx);
  return 1;
}
