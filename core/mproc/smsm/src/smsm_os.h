// SMSM's interrupt layer over the platform: the per-host interrupt table,
// the handlers that defer the work, the outgoing interrupt, and SMSM's
// memory and mutex helpers.
#ifndef SMSM_OS_H
#define SMSM_OS_H

#include <stdint.h>

#include "vekt.h"

constexpr uint32_t kSmsmIntrEntries = 5;
constexpr uint32_t kSmsmNoProc = 6;
constexpr uint32_t kSmsmNoIntr = 0x7FFFFFF;

struct smsm_intr_info {
  uint8_t local_proc;
  uint8_t remote_proc;
  uint32_t out_target;
  uint32_t out_intr;
  uint32_t reserved;
  uint32_t in_intr;
};

void smsm_intr_config(smsm_intr_info *table);
void smsm_intr_init(smsm_intr_info *table);
void smsm_send_interrupt(const smsm_intr_info *entry);
void smsm_isr(void *context);

void *smsm_malloc(uint32_t size);
void smsm_free(void *p);
vekt_mutex_t *smsm_mutex_create(void);
void smsm_mutex_lock(vekt_mutex_t *m);
void smsm_mutex_unlock(vekt_mutex_t *m);
void smsm_mutex_destroy(vekt_mutex_t *m);

// Forgets the interrupt layer (tests).
void smsm_os_reset_state(void);

#endif
