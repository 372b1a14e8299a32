/* The system monitor: the orderly end of the system (reset, power-off), the
 * modem's failure reports over SMP2P kept in the SFR, and its mode-change
 * diagnostic command. */
#ifndef SYS_M_H
#define SYS_M_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SYS_M_SHUTDOWN_TIMEOUT_MS 9500u
#define SYS_M_SFR_ITEM 421u /* the modem's own failure text in shared memory */
#define SYS_M_MODEM_WDOG_IRQ 56u

/* SMP2P bits of the modem's "slave-kernel" entry. */
#define SYS_M_SMP2P_ERR_FATAL 0x01u
#define SYS_M_SMP2P_ERR_ACK 0x08u
#define SYS_M_SMP2P_RESET 0x10u
#define SYS_M_SMP2P_POWEROFF 0x20u
#define SYS_M_SMP2P_SHUTDOWN_NOW 0x80u

/* Start-up entries: the tasks "sys_m" and "sys_m_smp2p" (group 0) and the
 * initialisers sys_m_gpio_init (group 0) and sys_m_init (group 1). */
void sys_m_task(uint32_t argument);
void sys_m_smp2p_task(uint32_t argument);
/* The task "sys_m_nexo" (group 0, after "nexo_fw"): the subsystem-control
 * service the modem calls. */
void sys_m_nexo_task(uint32_t argument);
void sys_m_gpio_init(void);
void sys_m_init(void);

void sys_m_request_reset(void);
void sys_m_request_poweroff(void);
/* Shuts down and then hibernates for ms (more than the shutdown time-out):
 * 0 once the command has gone to the RPM, 1 for a time too short. Blocks. */
uint32_t sys_m_hibernation(uint32_t ms);
/* Nonzero on a platform with an external host. */
uint32_t sys_m_host_attached(void);
/* On a host-attached platform: the host's error line goes high. */
void sys_m_error_line_raise(void);
/* On a host-attached platform with its stream open: the text goes to the
 * host. The bytes sent, 0 when none were. */
uint32_t sys_m_send_to_host(const char *text, uint32_t length);
/* -3 when the entry is not open. */
int32_t sys_m_smp2p_set(uint32_t value, uint32_t entry);
/* The error path's form: no lock taken, the modem entry only. */
int32_t sys_m_smp2p_set_nolock(uint32_t value);
/* 8 once the modem has acknowledged the error. */
uint32_t sys_m_smp2p_get_ack(void);

/* The subsystem-control service's description for IDL 2.4 and library 6,
 * else null. */
struct nexo_idl_service_object;
const struct nexo_idl_service_object *ssctl_get_service_object_v02(uint32_t major, uint32_t minor, uint32_t library);

/* A fresh boot for tests. */
void sys_m_reset_state(void);
/* The state tests look at. */
uint8_t sys_m_shutting_down(void);
uint8_t sys_m_reset_requested(void);

#ifdef __cplusplus
}
#endif

#endif
