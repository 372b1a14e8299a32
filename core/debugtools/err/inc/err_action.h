/* The error action (what a fatal error does with the download cookie), the
 * non-volatile item groups that hold it and the F3 trace ring's settings,
 * and the error log of recurring non-fatal errors. */
#ifndef ERR_ACTION_H
#define ERR_ACTION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error actions and the download-cookie values they write. */
#define ERR_ACTION_REBOOT 0u
#define ERR_ACTION_DLOAD 1u
#define ERR_ACTION_KEEP 2u
#define ERR_DLOAD_COOKIE_NORMAL 0x00u
#define ERR_DLOAD_COOKIE_DLOAD 0x10u

void err_action_init(void);
void err_action_set(uint8_t action);
uint8_t err_action_get(void);
/* The crash path's step: writes the cookie the action asks for (nothing
 * for action 2). */
void err_action_apply_nolock(void);
/* Download mode now: cookie 0x10, IRQ and FIQ masked, immediate bite. */
void dload_reset_now(void) __attribute__((noreturn));
/* The same reset with another cookie (1: emergency download). */
void dload_reset_cookie(uint32_t cookie) __attribute__((noreturn));
/* Start-up entry "dloadwritemagic": 0x10 at every boot. */
void dloadwritemagic(void);

/* The download cookie is written through the hooks the image registers
 * (err_hooks.h): it is the secure world's register. */

/* Item groups of small item files under /nv/item_files. */
#define NV_ITEM_NAME_SIZE 60u
#define NV_PATH_MAX 120u
typedef struct {
  char name[NV_ITEM_NAME_SIZE];
  uint32_t size;
  uint32_t reserved;
} nv_item_entry;

typedef struct nv_group_instance nv_group_instance;
extern nv_group_instance nv_group_err;      /* "dnt" root, list files "dnt_err" */
extern nv_group_instance nv_group_f3_trace; /* "f3_trace" root, list files "f3_trace" */

/* 1 on success, 0 on failure. */
uint32_t nv_group_register(nv_group_instance *inst, uint32_t slot, uint8_t first, uint8_t last,
                           const nv_item_entry *items, const char *folder);
uint32_t nv_group_write_default(nv_group_instance *inst, uint32_t index, const nv_item_entry *items,
                                const char *folder, uint8_t value);
#define NV_GROUP_READ_OK 0u
#define NV_GROUP_READ_MISSING 1u
#define NV_GROUP_READ_BAD 3u
uint32_t nv_group_read(nv_group_instance *inst, uint8_t id, uint32_t size, void *out);
/* 1 read (or counted as read), 0 failed. */
uint32_t err_nv_read(uint8_t id, uint32_t size, void *out);

/* The error log. */
#define ERR_LOG_ROWS 20u
typedef struct __attribute__((packed)) {
  uint8_t row;
  uint8_t count; /* 0 empty, saturates at 255 */
  char name[8];
  uint16_t line;
  uint8_t mark;
  uint8_t reserved;
} err_log_row;

typedef struct {
  uint8_t enabled;
  uint8_t initialised;
  uint32_t stored;
  uint32_t failures;
  err_log_row rows[ERR_LOG_ROWS];
} err_log_type;

extern err_log_type err_log;

void err_log_init(void);
uint32_t err_log_put(uint16_t line, const char *path);
void err_log_enable(void);
void err_log_disable(void);

#ifdef __cplusplus
}
#endif

#endif
