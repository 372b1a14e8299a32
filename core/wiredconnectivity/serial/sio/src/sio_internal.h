// The stream layer's tables as its own files and its tests see them.
#ifndef SIO_INTERNAL_H
#define SIO_INTERNAL_H

#include "sio.h"

// The slots of sio_driver_init_table, five of them filled at start.
constexpr uint32_t kSioDriverInitSlots = 29;
extern sio_driver_init_fn sio_driver_init_table[kSioDriverInitSlots];

// The driver table of a port: the null driver's for a port nobody
// registered (logged), the major's otherwise.
const sio_port_driver_fns *sio_get_port_driver(sio_port_id port);
sio_stream_id sio_stream_alloc(void);
void sio_stream_free(sio_stream_id stream);

// The init of port 0x0501, registered without a driver.
uint32_t sio_third_party_os_init(sio_register_fn register_fn);

#endif
