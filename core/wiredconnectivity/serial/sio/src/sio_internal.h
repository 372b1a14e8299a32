// The stream layer's tables as its own files and its tests see them.
#ifndef SIO_INTERNAL_H
#define SIO_INTERNAL_H

#include "sio.h"

// The driver table of a port: the null driver's for a port nobody
// registered (logged), the major's otherwise.
const sio_port_driver_fns *sio_get_port_driver(sio_port_id port);
sio_stream_id sio_stream_alloc(void);
void sio_stream_free(sio_stream_id stream);

#endif
