/* What the error services reach above the platform, as hooks the image
 * fills: the error library sits below every subsystem that raises a fatal
 * error, so it calls them only through this table. A hook left null is a
 * step skipped; the path still freezes its record and resets the board. */
#ifndef ERR_HOOKS_H
#define ERR_HOOKS_H

#include <stdint.h>

#include "err.h"
#include "err_action.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The failure-reason buffer's size, for the dump. */
#define ERR_SFR_BYTES 90u
/* The secure monitor's argument block: 32 cleared words. */
#define ERR_SCM_ARG_BLOCK_WORDS 32u

typedef struct {
  /* err_init. Attaches return 0 when the device is there; the handles are
   * the driver layer's and are only kept and handed back. */
  int (*attach_power_device)(void **device); /* the reset and power device */
  int (*attach_system_timer)(void **timer);
  int (*read_system_timer)(void *timer, uint64_t *tick);
  /* The error settings' item group under /nv/item_files/dnt (1 done, 0 not;
   * a read answers the group's NV_GROUP_READ_ codes). */
  uint32_t (*register_settings)(uint32_t slot, uint8_t first, uint8_t last, const nv_item_entry *items,
                                const char *folder);
  uint32_t (*write_setting_default)(uint32_t index, const nv_item_entry *items, const char *folder, uint8_t value);
  uint32_t (*read_setting)(uint8_t id, uint32_t size, void *out);
  /* Nonzero when a host debugger is attached: the action is then download. */
  uint32_t (*host_attached)(void);

  /* The path's own F3 messages. */
  void (*report_init_done)(void);
  void (*report_no_power_device)(void);
  void (*report_setting_unread)(uint32_t id);
  void (*report_exception)(uint32_t fault_address, uint32_t instruction, uint32_t thread);

  /* The fatal path, with interrupts masked: nothing here may take a lock
   * or wait. */
  /* The system's time of day as a time stamp (the time services' base),
   * read without a lock. */
  void (*read_time_of_day)(uint64_t *stamp);
  void (*kick_watchdog)(void);
  void (*bite_watchdog)(void);
  void (*trace_fatal_error)(const err_fatal_const *record, uint32_t p1, uint32_t p2, uint32_t p3);
  /* Puts the F3 trace ring into the board's dump. */
  void (*retain_trace)(void);
  /* The crash notice: a legacy buffered secure monitor call. */
  int (*notify_secure_world)(uint32_t service, uint32_t command, const void *request, uint32_t request_size,
                             void *response, uint32_t response_size);
  /* One six-word record of the shared event log (the path writes two). */
  void (*write_shared_log)(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3, uint32_t d4,
                           uint32_t d5, uint32_t d6, int raw);
  /* The failure-reason buffer (ERR_SFR_BYTES), and nonzero once it holds a
   * remote processor's text, which the path then leaves alone. */
  char *(*sfr_buffer)(void);
  int (*sfr_locked)(void);
  /* The outbound SMP2P entry that tells the modem, and its answer. */
  int32_t (*tell_modem)(uint32_t value);
  uint32_t (*modem_ack)(void);

  /* The error action: told to the secure world through an argument block
   * of ERR_SCM_ARG_BLOCK_WORDS words, and the download cookie it writes
   * (the lock-free form on the fatal path). */
  int (*tell_secure_world_action)(uint32_t call_id, const uint32_t *args);
  int (*write_dload_cookie)(uint32_t value);
  int (*write_dload_cookie_nolock)(uint32_t value);
} err_fatal_hooks;

/* Kept, not copied: the table lives as long as the image. Null takes every
 * hook away. Set before the boot, never while a fatal error runs. */
void err_fatal_hooks_set(const err_fatal_hooks *hooks);

#ifdef __cplusplus
}
#endif

#endif
