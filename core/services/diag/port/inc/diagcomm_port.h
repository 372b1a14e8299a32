/* The host port of the diagnostic service: the operations the service needs
 * of its link to the PC tool, filled once by the binding of the transport
 * below (the serial layer's binding, or a test's), and the calls the
 * diagnostic task and buffer make through them. */
#ifndef DIAGCOMM_PORT_H
#define DIAGCOMM_PORT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dsm_item_struct;

/* A binding's operations. Inbound host data arrives in chunks of framed
 * bytes; outbound frames leave in transmit items the binding hands out. */
typedef struct {
  /* The next inbound chunk, or null when none waits: it stays the
   * binding's, and valid, until rx_release. */
  const uint8_t *(*rx_get)(uint32_t *length);
  void (*rx_release)(const uint8_t *chunk);
  uint32_t (*rx_count)(void);
  /* An empty transmit item with *data and *size set; null when none is
   * left. tx_send gives it back with its first used bytes to send. */
  void *(*tx_alloc)(uint8_t **data, uint32_t *size);
  void (*tx_send)(void *item, uint32_t used);
  /* Nonzero while the host data connection is open. */
  int (*open)(void);
  /* Optional: writes a DSM packet as it is (the binding's from then on).
   * Without it the packet's bytes are copied into transmit items. */
  void (*tx_packet)(struct dsm_item_struct *packet);
} diagcomm_port_ops;

/* Writes a packet to the host data connection at once and gives it away;
 * freed when no port is bound or the port has no room for its copy. */
void diagcomm_port_tx_packet(struct dsm_item_struct *packet);

/* The software trace event the first connection of the host sends, once a
 * boot, to the sink set here: the image sets the software tracer's simple
 * event (tracer_event_simple). */
#define DIAGCOMM_TRACE_EVENT_FIRST_CONN 11u
void diagcomm_trace_event_sink_set(void (*sink)(uint32_t event_id));

/* Binds the host port (null unbinds it) and hands its transmit side to the
 * outbound buffer. */
void diagcomm_port_register(const diagcomm_port_ops *ops);

/* The diagnostic task's receive-notify function. */
void diagcomm_sio_set_rx_notify(void (*notify)(void));

/* The binding's notifications: inbound data waits, and the host came or
 * went (DTR). Any context but interrupts. */
void diagcomm_sio_rx_notify(void);
/* Flushes the host stream's transmit side with diag_flush_done as its done
 * callback when the host data connection is open and waits, on the
 * diagnostic task, for that or the time-out in milliseconds (0: none);
 * then calls done (if any). */
void diagcomm_sio_flush(void (*done)(void), uint32_t timeout_ms);
void diagcomm_sio_conn_changed(bool connected);

/* Open and connected: the service may write to the host. */
bool diagcomm_status(void);
bool diagcomm_connected(void);

/* The next inbound host chunk as the current one; null while none waits or
 * the previous one has not been completed. */
const uint8_t *diagcomm_sio_inbound_pkt(uint32_t *length);
void diagcomm_sio_inbound_complete(const uint8_t *chunk);
uint32_t diagcomm_sio_rx_count(void);
/* Empties the inbound side, then calls callback, if any. */
void diagcomm_sio_drop_inbound(void (*callback)(void));

/* The flow-off counts (index 0 the modem's side, 1 the host's), each
 * stopping at its maximum; reset clears both. */
uint32_t diagcomm_flow_stats_get(uint32_t index);
void diagcomm_flow_stats_reset(void);
/* Counts a flow-off and reports event 2618 with the service's counters. */
void diagcomm_flow_stats_count(uint32_t index);

#ifdef __cplusplus
}
#endif

#endif
