/* The host data connection over a serial stream that the device mapper
 * binds to the diagnostic service (service 0). */
#ifndef DIAGCOMM_SIO_H
#define DIAGCOMM_SIO_H

#include <stdbool.h>
#include <stdint.h>

#include "dsm_pool.h"
#include "rdm.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The host transmit pool, the receive queue and the device mapper's open
 * and close handlers; once, from the diagnostic task's start. */
void diagcomm_sio_init(void);
/* The device mapper's handlers: they only signal the diagnostic task. */
void diagcomm_sio_open_cb(sio_port_id port);
void diagcomm_sio_close_cb(void);
/* The diagnostic task's work on those signals; port 0 only. */
void diagcomm_sio_open(uint32_t port);
void diagcomm_sio_close(uint32_t port);
/* Asks the device mapper for device at run time, once its start-up opens
 * are over, while the service has no device and the device no service. */
void diagcomm_sio_request_device(rdm_device_id device);
/* Start-up initialiser after "rdm_opens": the run-time request for the
 * device the restored map gave the service (UART2 on a state of
 * scripts/run), which the port configuration unmaps at every start. */
void diagcomm_sio_rcinit(void);
bool diagcomm_sio_host_flow_on(void);

/* Outbound chains for the host. */
typedef enum {
  DIAGCOMM_SIO_DATA = 0, /* data items, by the forwarding queue */
  DIAGCOMM_SIO_CMD = 1,  /* command responses, written at once */
  DIAGCOMM_SIO_CHAINS = 2,
} diagcomm_sio_chain;
/* An item for the host, a command item from the host command transmit
 * pool (marked 0x7F), a data item from the host transmit pool: it starts
 * the chain of its kind, or with chain is appended to it. *size is the
 * item's room; null and 0 when the pool has none left (counted, logged). */
dsm_item_type *diagcomm_sio_tx_alloc(uint32_t *size, bool chain, bool command);
/* Sends the chain of the kind and forgets it: a data chain that does not
 * start with a command item joins the forwarding queue, the others are
 * written to the host at once. Without send the chain must be empty and is
 * freed. */
void diagcomm_sio_send(diagcomm_sio_chain kind, bool send);
/* Frees the chain of the kind as it is: a response that could not be
 * completed. */
void diagcomm_sio_chain_free(diagcomm_sio_chain kind);
uint32_t diagcomm_sio_cmd_tx_out_of_items(void);
/* The modem's serial diagnostic stream delivered a packet. */
bool diagcomm_sio_remote_first_packet(void);
uint32_t diagcomm_sio_open_failures(void);
uint32_t diagcomm_sio_tx_out_of_items(void);

#ifdef __cplusplus
}
#endif

#endif
