/* G-Link channels to the modem as SIO serial ports: ports 0x401 to 0x434
 * and 0x702, each a data channel and a control channel ("DS" and
 * "DS_CNTL", ...) on the "SMEM" transport to "mpss". All G-Link calls run
 * on the task "glink_sio_task". */
#ifndef GLINK_SIO_H
#define GLINK_SIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The start-up initialiser "glink_sio" (group 0, after "sio"): registers
 * the ports with SIO and starts the task. */
void glink_sio_init(void);

/* The port whose data or control channel is named name (0x400 | minor of
 * the first row that has it), 0 for none. */
uint16_t glink_sio_port_of(const char *name);

/* The data (or control) channel of a port's minor; null for a minor the
 * table does not have. */
const char *glink_sio_channel_name(uint32_t minor, int control);

#ifdef __cplusplus
}
#endif

#endif
