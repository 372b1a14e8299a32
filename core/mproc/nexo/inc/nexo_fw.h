/* The start-up entry "nexo_fw" (group 0): NEXO's frameworks and their
 * transports over the IPC router. */
#ifndef NEXO_FW_H
#define NEXO_FW_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs once; a second call does nothing. */
void nexo_fw_init(void);

/* A test's chip reset: the frameworks' records went with the heap and the
 * kernel of the boot before, so they are dropped, not freed, and the next
 * nexo_fw_init() starts NEXO again. */
void nexo_fw_forget_boot(void);

#ifdef __cplusplus
}
#endif

#endif
