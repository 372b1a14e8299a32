/* rspcom: the packets of a host debugger and the module debugger server,
 * framed as the GDB remote serial protocol ("$payload#cs", "%..." for a
 * notification, "+"/"-" acknowledgements, escapes in binary packets), over
 * one transport for one client. */
#ifndef RSPCOM_H
#define RSPCOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RSPCOM_OK 0
#define RSPCOM_ERR_ARG (-1)
#define RSPCOM_ERR_NOT_INIT (-2)
#define RSPCOM_ERR_NOT_CONNECTED (-3)
#define RSPCOM_ERR_NO_MEM (-4)
#define RSPCOM_ERR_REFUSED (-5) /* inactive, already registered or unsupported */

#define RSPCOM_DISCONNECTED 0u
#define RSPCOM_CONNECTED 1u
#define RSPCOM_CFG_NO_ACK 1u
#define RSPCOM_DEFAULT_PACKET_SIZE 2048u

typedef void *rspcom_handle;

/* The transport writes one frame as three buffers: the start character,
 * the payload and the trailer (a lone acknowledgement is a start buffer
 * with empty others). */
typedef int32_t (*rspcom_write_fn)(void *ctx, const uint8_t *start, uint32_t start_len, const uint8_t *payload,
                                   uint32_t payload_len, const uint8_t *trailer, uint32_t trailer_len);
typedef struct {
  const char *name;
  void *ctx;
} rspcom_xport_info;
typedef struct {
  rspcom_write_fn write;
} rspcom_xport_ops;
/* What the transport calls: its connection state and the bytes it got. */
typedef struct {
  void (*conn_state)(rspcom_handle core, uint32_t state);
  void (*rx)(rspcom_handle core, const uint8_t *bytes, uint32_t len);
} rspcom_core_ops;

typedef struct {
  void *ctx;
  const char *name;
  void (*connect_cb)(rspcom_handle core, void *ctx, uint32_t connected);
  void (*rx_cb)(rspcom_handle core, void *ctx, const uint8_t *payload, uint32_t len);
  uint32_t reserved;
  uint32_t max_packet_size; /* 0: 2048 */
} rspcom_client_info;

/* The debugger server's enable flag (the module debug server's, in
 * lldb_server.h): 0 leaves rspcom off and its start-up entries do nothing. */
extern uint32_t lldb_server_enable;

/* The core, active when the enable flag given is set. */
void rspcom_core_init(uint32_t enabled);
/* The start-up initialisers "rspcom" (the core, from lldb_server_enable)
 * and "rspcom_xport_sio" (the serial transport on device-mapper service
 * 17, port 0x21D, registered with the core as "USB_SER6_SIO"). */
void rspcom_init(void);
void rspcom_xport_sio_init(void);
int32_t rspcom_xport_register(const rspcom_xport_info *info, const rspcom_xport_ops *ops, rspcom_handle *core,
                              const rspcom_core_ops **core_ops);
int32_t rspcom_client_register(const rspcom_client_info *info, rspcom_handle *core);
int32_t rspcom_send_packet(rspcom_handle core, const void *payload, uint32_t len);
int32_t rspcom_send_notification(rspcom_handle core, const void *payload, uint32_t len);
int32_t rspcom_set_cfg(rspcom_handle core, uint32_t cfg);

/* Forget the core and the serial transport (tests). */
void rspcom_reset_state(void);
void rspcom_xport_sio_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
