/* The application layer's client of the modem's AT service. */
#ifndef M2M_NEXO_AT_H
#define M2M_NEXO_AT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the client once; 0 when it is ready. */
/* The modem AT service's object for exactly IDL 1.0 and library version 6,
 * else null. */
const struct nexo_idl_service_object *m2m_at_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

int m2m_nexo_at_clnt_start(void);
int m2m_nexo_at_client_start(void); /* the same, for the client's other users */
/* Sends one line to the modem's AT parser and waits for its reply; 0 when
 * the modem answered it. */
int m2m_nexo_at_send_cmd(const char *line, uint32_t reserved1, uint32_t reserved2);
/* The same, with the modem's reply text (its information lines and final
 * result code, as a host on the port would read them) into reply, cut to
 * reply_size - 1 characters and ended with a NUL; reply may be null. 0
 * when the modem answered with a final result other than an error. */
int m2m_nexo_at_send_line(const char *line, char *reply, uint32_t reply_size);

#ifdef __cplusplus
}
#endif

#endif
