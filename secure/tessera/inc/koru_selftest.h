/* The crypto self tests of tessera: the state of the library instance, the
 * lite and full known-answer sequences, the gate every crypto provider asks
 * before it works, and the kernel's strict mode. */
#ifndef KORU_SELFTEST_H
#define KORU_SELFTEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SELFTEST_NONE = 0,
  SELFTEST_LITE_PASSED = 1,
  SELFTEST_FULL_PASSED = 2,
  SELFTEST_FAILED = 3,
  SELFTEST_RUNNING = 4
};

/* Where the image's integrity value and the region it covers lie: the four
 * address words the loader relocates. The value is an HMAC-SHA-256 of the
 * region under tessera_integrity_key, stored by the build step. */
typedef struct tessera_integrity_data {
  uintptr_t value_start, value_end, region_start, region_end;
} tessera_integrity_data;
extern tessera_integrity_data tessera_integrity;
extern const uint8_t *const tessera_integrity_key;

uint32_t selftest_gate(uint32_t category);
uint32_t strict_mode(void);
uint32_t selftest_required(void);
uint32_t selftest_lite(void);
uint32_t selftest_full(void);
void selftest_set_state(uint32_t state);
uint32_t selftest_query_state(void);
uint32_t integrity_check_module(void);
uint32_t selftest_hmac(void);
uint32_t selftest_aes(void);
uint32_t selftest_tdes(void);
uint32_t selftest_ecdh(void);
uint32_t selftest_ecdsa(void);
uint32_t selftest_rsa(void);
/* The stored integrity value for koru_get_fips_info: 0, 16, 20 or the
 * integrity check's code. */
uint32_t selftest_integrity_value(void *buf, uint32_t len, uint32_t *out_len);

/* For the tests of the self tests: the known answer of one test (1 HMAC,
 * 2 AES, 3 triple DES, 4 ECDH, 6 RSA; 0 none) is compared with one bit
 * flipped, so that test fails. */
void selftest_plant_failure(uint32_t test);

#ifdef __cplusplus
}
#endif

#endif
