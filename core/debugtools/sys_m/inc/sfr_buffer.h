/* The failure-reason (SFR) buffer: one NUL-terminated line that the modem and
 * the dump tools read after a crash. The system monitor owns it. */
#ifndef SFR_BUFFER_H
#define SFR_BUFFER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ERR_SFR_BUFFER_SIZE 90u

/* The buffer's address. */
char *sys_m_sfr_get(void);
/* Nonzero once the buffer holds a remote processor's failure text, which the
 * error path must then leave alone. */
int sys_m_sfr_locked(void);
void sys_m_sfr_lock(void);
/* A fresh boot for tests. */
void sys_m_sfr_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
