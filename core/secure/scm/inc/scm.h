/* Secure monitor calls into the secure world: the ARMv8 convention (a
 * function id and up to ten argument words) and the legacy one (a command
 * buffer, or arguments in registers), probed once; the secure register write,
 * the download-mode cookie and boot-service command 9. Results are 0 or a
 * negative code. */
#ifndef SCM_H
#define SCM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SCM_ARG_BLOCK_WORDS 32 /* the cleared 128-byte argument block */

/* The ARMv8 call descriptor, the caller's. */
typedef struct {
  uint32_t arginfo; /* low four bits: the number of arguments */
  uint64_t args[10];
  uint64_t ret[3]; /* the monitor's second to fourth result registers */
  void *ext_arg_buf;
  uint64_t x5;
} scm_desc;

#define SCM_CONVENTION_UNKNOWN 0u
#define SCM_CONVENTION_LEGACY 1u
#define SCM_CONVENTION_ARMV8_32 2u
#define SCM_CONVENTION_ARMV8_64 3u

int scm_init(void);
/* The start-up entry "scm": scm_init, whose result callers see again on their calls. */
void scm_rcinit(void);
/* 1 when the monitor accepts the ARMv8 calling convention (probed once). */
int scm_armv8_supported(void);
int scm_call2(uint32_t fn_id, scm_desc *desc);
int scm_call2_nolock(uint32_t fn_id, scm_desc *desc);
int scm_call(uint32_t svc_id, uint32_t cmd_id, const void *cmd_buf, uint32_t cmd_len, void *resp_buf,
             uint32_t resp_len);
/* The same exchange without the call lock, for the error path with
 * interrupts masked. */
int scm_call_nolock(uint32_t svc_id, uint32_t cmd_id, const void *cmd_buf, uint32_t cmd_len, void *resp_buf,
                    uint32_t resp_len);
int tz_secure_io_write(uint32_t addr, uint32_t value);
int tz_secure_io_write_nolock(uint32_t addr, uint32_t value);
/* The twin of the write: the register's value, 0 when the secure world refuses. */
uint32_t tz_secure_io_read(uint32_t addr);
uint32_t tz_secure_io_read_nolock(uint32_t addr);
int tz_boot_cmd9_send(const uint32_t *words);
int tz_boot_cmd9_send_nolock(const uint32_t *words);
/* The reset path's secure configuration call: boot-service command 9 with
 * {1, 0}, without the lock. */
int tz_secure_cfg_call(const uint32_t *words);

/* The download-mode cookie (0x193D100), a secure register the boot loader
 * reads after a reset. A failed locked write is a fatal error; the lock-free
 * form, for the error and reset paths, answers -1. */
int tz_dload_cookie_write(uint32_t value);
int tz_dload_cookie_write_nolock(uint32_t value);
uint32_t tz_dload_cookie_read(void);

/* The boot path's calls that the board's monitor answers itself (the
 * warm-boot address, the low-power notification): an argument block of
 * SCM_ARG_BLOCK_WORDS words, without the call lock. */
int scm_call_block_nolock(uint32_t service_id, const uint32_t *args);
/* The legacy convention: r0, r1, r2; returns r0. */
int32_t scm_legacy_call(uint32_t r0, uint32_t r1, uint32_t r2);

/* Test hooks: the convention as probed, and a fresh state. */
uint32_t scm_convention(void);
void scm_reset_for_test(void);

#ifdef __cplusplus
}
#endif

#endif
