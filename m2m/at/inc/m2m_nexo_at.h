/* The application layer's client of the modem's AT service. */
#ifndef M2M_NEXO_AT_H
#define M2M_NEXO_AT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the client once; 0 when it is ready. */
int m2m_nexo_at_clnt_start(void);
/* Sends one line to the modem's AT parser and waits for its reply; 0 when
 * the modem answered it. */
int m2m_nexo_at_send_cmd(const char *line, uint32_t reserved1, uint32_t reserved2);

#ifdef __cplusplus
}
#endif

#endif
