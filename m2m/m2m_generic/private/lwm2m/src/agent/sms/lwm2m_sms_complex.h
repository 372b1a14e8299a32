/* Protected firmware-update SMS: "KRV:" with "F01," or "FA1," and 152
 * Base64 characters, AES-128-GCM under the device's SMS key with a nonce
 * from its IMEI and the first eight characters as additional data. An F01
 * lets the agent fetch the update; an FA1 starts the SMS-triggered update
 * with the parameters it carries. */
#ifndef LWM2M_SMS_COMPLEX_H
#define LWM2M_SMS_COMPLEX_H

#include <stdint.h>

#include "nimb_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMS_COMPLEX_LEN 160u
#define SMS_COMPLEX_PAYLOAD 152u
#define SMS_COMPLEX_DECODED 112u
#define SMS_COMPLEX_PLAIN 96u
#define SMS_FOTA_SLOTS 6u
#define SMS_FOTA_SLOT_SIZE 96u

/* What the protected message needs of the device beyond the agent: the
 * info API's identifier-and-type item, the secure data area's SMS key and
 * the SMS-triggered firmware update. Missing entries make the message fail
 * (no key: no authentication; no update: "Start Fota Error"). */
typedef struct lwm2m_sms_complex_ops {
  int32_t (*get_tid)(char *out, uint32_t size);
  int32_t (*sda_sms_key)(uint8_t key[16]);
  uint8_t (*fota_busy)(void);
  void (*set_fota_busy)(uint8_t busy);
  int32_t (*fota_start)(const char slots[SMS_FOTA_SLOTS][SMS_FOTA_SLOT_SIZE]);
  void (*remove_sync_files)(void);
} lwm2m_sms_complex_ops;
void lwm2m_sms_complex_ops_set(const lwm2m_sms_complex_ops *ops);

/* The serialising mutex (the SMS manager's fa1_mutex). */
void lwm2m_sms_complex_set_mutex(nimb_os_mtx_t mtx);
/* The device facts the check compares with. */
void lwm2m_sms_complex_set_device(const char *imei, const char *sw_version);
/* The result of the last F01 message. */
uint8_t lwm2m_sms_accepted(void);
void lwm2m_sms_set_accepted(uint8_t flag);

uint8_t lwm2m_sms_check_complex(const char *text, const char *type);
int32_t smsDecrypt(const char *imei, const char *sw_version, const char *payload, const char *type);
int32_t smsEncrypt(const char *imei, const char *plaintext, const char *type, char out[SMS_COMPLEX_PAYLOAD + 1]);
int32_t base64_encode(char *out, uint32_t size, const uint8_t *bytes, uint32_t count);
int32_t base64_decode(uint8_t *out, uint32_t size, const char *text, uint32_t length);
uint8_t sms_fota_is_busy(void);

#ifdef __cplusplus
}
#endif

#endif
