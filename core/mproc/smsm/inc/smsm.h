/* SMSM: one 32-bit state word per processor entry in shared memory, written
 * only by its owner; watchers are interrupted and called back when bits
 * they asked for change. This processor is host 0 and owns entry 0; the
 * modem (host 1) owns entry 1. */
#ifndef SMSM_H
#define SMSM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMSM_DEFAULT_HOSTS 5u
#define SMSM_DEFAULT_ENTRIES 8u
#define SMSM_MAX_HOSTS 16u
#define SMSM_APPS_STATE 0u
#define SMSM_MODEM_STATE 1u
#define SMSM_THIS_HOST 0u

/* Bits of this system. */
#define SMSM_INIT 0x00000001u
#define SMSM_A2_POWER_CONTROL 0x00000002u
#define SMSM_SMDINIT 0x00000008u
#define SMSM_RESET 0x00000040u /* reported on its own before other changes */
#define SMSM_A2_POWER_CONTROL_ACK 0x00000800u
#define SMSM_DAL_BIT 0x00040000u
#define SMSM_SMD_LOOPBACK 0x00800000u
#define SMSM_PROC_AWAKE 0x08000000u

typedef void (*smsm_cb_type)(uint32_t entry, uint32_t old_state, uint32_t new_state, void *data);

/* Start-up entry "smsm"; does nothing when already set up. */
void smsm_init(void);
uint32_t smsm_state_get(uint32_t entry);
void smsm_state_set(uint32_t entry, uint32_t bits);
void smsm_state_clr(uint32_t entry, uint32_t bits);
void smsm_state_modify(uint32_t entry, uint32_t clear_mask, uint32_t set_mask);
/* The same change under the name the power layer calls it by. */
void smstate_modify(uint32_t entry, uint32_t clear_mask, uint32_t set_mask);
/* 1 added, 2 an existing registration of the same callback and data had its
 * mask widened. */
int smsm_cb_register(uint32_t entry, uint32_t mask, smsm_cb_type cb, void *data);
/* 0 no such callback, 1 its mask was narrowed, 2 it was removed. */
int smsm_cb_deregister(uint32_t entry, uint32_t mask, smsm_cb_type cb);
/* This processor's entry (own non-zero) or the modem's. */
uint32_t smsm_get_entry(int own);
/* Work of an interrupt from host, run in the interrupt layer's deferred
 * routine. */
void smsm_host_isr(uint32_t host);
uint32_t smsm_intr_mask_get(uint32_t entry, uint32_t host);
/* Only this processor's own mask may be written. */
void smsm_intr_mask_set(uint32_t entry, uint32_t host, uint32_t mask);

#ifdef __cplusplus
}
#endif

#endif
