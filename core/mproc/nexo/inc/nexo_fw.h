/* The start-up entry "nexo_fw" (group 0): NEXO's frameworks and their
 * transports over the IPC router. */
#ifndef NEXO_FW_H
#define NEXO_FW_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs once; a second call does nothing. */
void nexo_fw_init(void);

#ifdef __cplusplus
}
#endif

#endif
