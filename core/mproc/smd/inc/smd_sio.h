/* SMD ports presented to the serial layer: port ids 0x401 to 0x434 and
 * 0x702 name SMD ports on the edge to the modem, each a DSM port over the
 * stream's watermark queues, with a control port ("..._CNTL") beside it. */
#ifndef SMD_SIO_H
#define SMD_SIO_H

#include <stdint.h>

#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A driver init in the serial layer's form: registers every port id above
 * through register_fn (a refusal is fatal); 1. */
uint32_t smd_sio_register(sio_register_fn register_fn);

#ifdef __cplusplus
}

/* The SMD port name of a minor (1 to 52; fatal outside), data or control. */
const char *smd_sio_port_name(uint32_t minor, bool control);
/* The "+++" detector of raw mode: the escape state after a received packet
 * of len bytes (bytes holds at least min(len, 3) of them), and after a
 * guard time of silence. */
uint8_t smd_sio_escape_data(uint8_t state, const uint8_t *bytes, uint32_t len);
uint8_t smd_sio_escape_timeout(uint8_t state);
#endif

#endif
