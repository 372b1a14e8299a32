/* The modem's side of the diagnostic service: three IPC-router datagram
 * connections (data and control as named servers of service 0x1001,
 * instances 2 and 0; command as a client of the modem's instance 1), the
 * reader thread "diagcomm_udp" that receives into their buffers, the
 * control channel (batched control messages, their resend queue, the
 * feature masks and the pending mask updates) and the command channel
 * (requests to the modem, its responses framed for the host). */
#ifndef DIAGCOMM_REMOTE_H
#define DIAGCOMM_REMOTE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAGCOMM_SERVICE 0x1001u
#define DIAGCOMM_INSTANCE_CTRL 0u
#define DIAGCOMM_INSTANCE_CMD 1u
#define DIAGCOMM_INSTANCE_DATA 2u
#define DIAGCOMM_SOCKETS_MAX 6u

#define DIAGCOMM_PORT_SMD 0u /* remote side */
#define DIAGCOMM_PORT_SIO 1u /* host side */

typedef enum {
  DIAGCOMM_REMOTE_CTRL = 0,
  DIAGCOMM_REMOTE_DATA = 1,
  DIAGCOMM_REMOTE_CMD = 2,
  DIAGCOMM_REMOTE_COUNT = 3,
} diagcomm_remote_conn;

/* Control message types. */
#define DIAG_CTRL_MSG_REG 1u
#define DIAG_CTRL_MSG_MODE 3u
#define DIAG_CTRL_MSG_FEATURE_MASK 8u
#define DIAG_CTRL_MSG_EVENT_MASK 10u
#define DIAG_CTRL_MSG_EVENT_MASK_PRESET 15u
#define DIAG_CTRL_MSG_LAST_EVENT_ID 22u
#define DIAG_CTRL_MSG_DEREG 27u
#define DIAG_CTRL_MSG_TRACE_PATH 21u /* one byte: the log trace path off (0) or on (1) */
/* Feature-mask bits of the first byte. */
#define DIAG_FEATURE_LOG_ON_DEMAND 0x04u
#define DIAG_FEATURE_PRESETS 0x20u
#define DIAG_FEATURE_FWD_RESPONSES 0x40u
/* Feature-mask bits of the second byte. */
#define DIAG_FEATURE2_TRACE_PATH 0x02u
#define DIAG_CTRL_BUF_SIZE 4096u
#define DIAG_CTRL_HEAP_SIZE 16384u

/* Pending mask bits of a control connection. */
#define DIAG_CTRL_MASK_F3 1u
#define DIAG_CTRL_MASK_EVENT 2u
#define DIAG_CTRL_MASK_LOG 4u
/* Mask kinds of a remote update. */
#define DIAG_REMOTE_MASK_F3 1u
#define DIAG_REMOTE_MASK_EVENT 2u
#define DIAG_REMOTE_MASK_LOG 4u
#define DIAG_REMOTE_MASK_F3_PRESET 8u
#define DIAG_REMOTE_MASK_LOG_PRESET 16u

/* Opens the remote control and data connections (the diagnostic task, at
 * the host port's open); 0, or the first failure's negative code. */
int diagcomm_remote_open(void);
void diagcomm_remote_close(void);
bool diagcomm_remote_status(diagcomm_remote_conn conn);
/* The diagnostic task's work on its control signal: the pending control
 * datagram parsed, the modem's data framed for the host, its command
 * responses forwarded. */
void diagcomm_remote_process(void);

/* The control and command connections of a port type (DIAGCOMM_PORT_SMD
 * or DIAGCOMM_PORT_SIO; port 0 only): initialised at the task's start,
 * opened with the host port (the modem's command connection when its
 * feature mask arrives). The host's have no transport on a serial port. */
void diagcomm_ctrl_init(uint8_t port_type, uint8_t port);
bool diagcomm_ctrl_open(uint8_t port_type, uint8_t port);
void diagcomm_ctrl_close(uint8_t port_type, uint8_t port);
bool diagcomm_ctrl_status(uint8_t port_type, uint8_t port);
/* The diagnostic task's control signal: the modem's control datagram taken
 * and parsed. */
void diagcomm_ctrl_rx(void);
void diagcomm_cmd_init(uint8_t port_type, uint8_t port);
void diagcomm_cmd_open(uint8_t port_type, uint8_t port);
void diagcomm_cmd_close(uint8_t port_type, uint8_t port);
/* Frames the modem's pending command response for the host; false while
 * host items are short. */
bool diagcomm_cmd_fwd_response(uint8_t port_type, uint8_t port);

/* The control channel. */
uint32_t diagcomm_ctrl_send_mult_pkt(const void *msg, uint32_t msg_len, const void *tail, uint32_t tail_len,
                                     bool send_now, bool *sent);
bool diagcomm_ctrl_mask_pending(uint32_t bits, uint8_t stream, uint8_t preset);
void diagcomm_ctrl_mask_set(uint32_t bits, uint8_t stream, uint8_t preset);
void diagcomm_ctrl_mask_clear(uint32_t bits, uint8_t stream, uint8_t preset);
void diagcomm_ctrl_send_feature_mask(void);
void diagcomm_ctrl_send_mode(uint8_t mode);
/* The modem's log trace path setting (0xFF until set): stored, then sent
 * to the modem as control message 21 by the diagnostic task (internal bit
 * 0x100000) while the control connection is up. */
void diagcomm_ctrl_trace_path_set(uint8_t value);
uint8_t diagcomm_ctrl_trace_path(void);
void diagcomm_ctrl_send_trace_path(void);
void diagcomm_ctrl_resend(void);
/* A mask changed here that the modem must apply too: marked pending, then
 * sent at once with send_now, else by the diagnostic task's resend. */
void diag_update_remote_masks(uint32_t kind, uint8_t stream, uint8_t preset, bool send_now);
/* The diagnostic task's resend: every pending mask of every preset. */
void diag_remote_masks_resend(void);
/* Parses one received control datagram: back-to-back {u32 type, u32
 * length, body}; a message that runs past the datagram ends the parse.
 * The count of messages taken. */
uint32_t diagcomm_ctrl_parse(const uint8_t *buf, uint32_t length);
/* The feature masks: the local one's first byte, and the one received. */
const uint8_t *diagcomm_feature_mask_local(void);
bool diagcomm_feature_mask_remote(uint8_t out[2]);
/* Our feature mask went out to the modem. */
bool diagcomm_feature_mask_sent(void);
/* Both sides carry the bit in their first byte. */
bool diagcomm_feature_both(uint8_t bit);
uint32_t diagcomm_ctrl_heap_failures(void);

/* The command channel: a request to the modem (port_num 0 only); the
 * bytes written, or a negative code. */
int32_t diagcomm_send(const void *buf, uint32_t length, uint32_t port_num, uint32_t flag);

#ifdef __cplusplus
}
#endif

#endif
