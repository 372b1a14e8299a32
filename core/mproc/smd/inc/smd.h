/* SMD: named full-duplex channels to another processor, each a pair of ring
 * FIFOs and a pair of half-channel control blocks in shared memory. Clients
 * open memcpy ports (their own buffer hooks, optionally packet-framed), DSM
 * ports (watermark queues) or lite ports (synchronous read and write with an
 * event callback). All work on a port runs on its level's context; client
 * calls only queue commands, kick ports and read values.
 * The serial-device face of these ports is in smd_sio.h. */
#ifndef SMD_H
#define SMD_H

#include <stdint.h>

#include "dsm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t smd_port_id; /* remote processor << 8 | channel index */
#define SMD_PORT_INVALID 0xFFFFu

#define SMD_CHANNELS 64u
#define SMD_HOSTS 7u
#define SMD_NAME_LEN 20u
#define SMD_EDGES 19u
#define SMD_APPS_MODEM 0u /* the edge between this processor and the modem */

#define SMD_FIFO_MIN 1024u
#define SMD_FIFO_MAX 0x20000u
#define SMD_FIFO_DEFAULT 8192u
#define SMD_PKT_HDR_SIZE 20u
#define SMD_DSM_MAX_PACKET 204800u

#define SMD_XFR_NONE 0u
#define SMD_XFR_STREAM 1u
#define SMD_XFR_PACKET 2u

#define SMD_PRIORITY_HIGH 0u
#define SMD_PRIORITY_DEFAULT 1u
#define SMD_PRIORITY_LOW 2u
#define SMD_PRIORITY_INLINE 3u

#define SMD_VERSION 0x20000u
#define SMD_LOOPBACK_NAME "LOOPBACK"

/* Open parameters; every field optional. */
#define SMD_OPEN_FIFO_SIZE 0x1u
#define SMD_OPEN_PRIORITY 0x2u
#define SMD_OPEN_XFR_TYPE 0x4u
typedef struct {
  uint8_t flags;
  uint32_t fifo_size;
  uint8_t priority;
  uint8_t xfr_type;
} smd_open_param;

/* Packet header in front of every packet of a packet-mode FIFO. */
typedef struct {
  uint32_t length; /* payload bytes */
  uint32_t word1, word2, word3, word4;
} smd_pkt_hdr;

/* Memcpy port hooks. */
typedef void (*smd_get_tx_fn)(void *data, uint8_t **buf, uint32_t *len);
typedef void (*smd_get_rx_fn)(void *data, uint32_t written, uint8_t **buf, uint32_t *size);
typedef uint32_t (*smd_rx_skip_fn)(void *data, uint32_t count);
typedef void (*smd_close_cb)(void *data);
typedef void (*smd_flush_cb)(void *data, uint32_t result);
typedef void (*smd_signal_cb)(void *data);
typedef void (*smd_plain_cb)(void);

/* Flush results given to the flush-done callback. */
#define SMD_FLUSH_DONE 5u
#define SMD_FLUSH_REMOTE_CLOSED 3u
#define SMD_FLUSH_CLOSING 4u

/* Results of smd_set_xfr_type. */
#define SMD_XFR_RESULT_BAD 1
#define SMD_XFR_RESULT_SET 6
#define SMD_XFR_RESULT_CONFLICT 7

/* Ioctl commands (the serial-port command numbers). */
#define SMD_IOCTL_CD_ASSERT 0u
#define SMD_IOCTL_CD_DEASSERT 1u
#define SMD_IOCTL_GET_CD 2u
#define SMD_IOCTL_RI_ASSERT 3u
#define SMD_IOCTL_RI_DEASSERT 4u
#define SMD_IOCTL_GET_RI 5u
#define SMD_IOCTL_ENABLE_DTR_EVENT 6u
#define SMD_IOCTL_DISABLE_DTR_EVENT 7u
#define SMD_IOCTL_INBOUND_FLOW_ENABLE 8u
#define SMD_IOCTL_INBOUND_FLOW_DISABLE 9u
#define SMD_IOCTL_DSR_ASSERT 10u
#define SMD_IOCTL_DSR_DEASSERT 11u
#define SMD_IOCTL_DTE_READY_ASSERTED 12u
#define SMD_IOCTL_GET_CTS 13u
#define SMD_IOCTL_SET_FLOW_CTL 14u
#define SMD_IOCTL_GET_FLOW_CTL 15u
#define SMD_IOCTL_GET_MAX_XFER 27u
#define SMD_IOCTL_SET_MAX_XFER 28u
#define SMD_IOCTL_NOP 30u
#define SMD_IOCTL_CHANGE_RX_QUEUE 23u /* DSM ports: arg->data the new receive queue */
#define SMD_IOCTL_SET_XFR_TYPE 32u
#define SMD_IOCTL_ENABLE_DTR_EVENT_EXT 33u
#define SMD_IOCTL_DISABLE_DTR_EVENT_EXT 34u
#define SMD_IOCTL_ENABLE_CD_EVENT_EXT 35u
#define SMD_IOCTL_DISABLE_CD_EVENT_EXT 36u
#define SMD_IOCTL_ENABLE_RI_EVENT_EXT 37u
#define SMD_IOCTL_DISABLE_RI_EVENT_EXT 38u
#define SMD_IOCTL_SET_PORT_OPTION 39u
#define SMD_IOCTL_GET_PORT_OPTION 40u
#define SMD_IOCTL_SET_FILL_RX 41u
#define SMD_IOCTL_GET_FILL_RX 42u
#define SMD_IOCTL_SET_XFR_MODE 43u
#define SMD_IOCTL_ABORT_TX 45u
#define SMD_IOCTL_ABORT_RX 46u
#define SMD_IOCTL_ENABLE_CTS_EVENT_EXT 49u
#define SMD_IOCTL_DISABLE_CTS_EVENT_EXT 50u
#define SMD_IOCTL_SET_PKT_RESET_CB 51u
#define SMD_FLOW_HARDWARE 4u

/* An ioctl argument: a value, a value read back, or a callback with data. */
typedef struct {
  uint32_t value;
  uint32_t value2;
  void (*cb)(void *data);
  void *data;
  uint32_t *out;  /* the reading commands write here */
  uint32_t *out2; /* the second flow-control type */
} smd_ioctl_arg;

/* Start-up entry "smd" and the task "smdtask". */
void smd_init(void);
void smd_task(uint32_t argument);

/* Memcpy ports. */
smd_port_id smd_open_memcpy_3(const char *name, uint32_t edge, void *data, smd_get_tx_fn get_tx,
                              smd_get_rx_fn get_rx, smd_rx_skip_fn rx_skip, const smd_open_param *param);
smd_port_id smd_open_memcpy_2(const char *name, uint32_t edge, void *tx_data, void *rx_data, void *skip_data,
                              smd_get_tx_fn get_tx, smd_get_rx_fn get_rx, smd_rx_skip_fn rx_skip,
                              const smd_open_param *param);
void smd_close(smd_port_id port, smd_close_cb cb, void *data, int flush);
void smd_flush(smd_port_id port, smd_flush_cb cb, void *data);
void smd_ioctl(smd_port_id port, uint32_t command, smd_ioctl_arg *arg);
void smd_kick_read(smd_port_id port);
void smd_kick_write(smd_port_id port);
int smd_is_valid_port(smd_port_id port);
int smd_find_channel(const char *name, uint32_t edge);
int smd_set_xfr_type(smd_port_id port, uint32_t type);

/* For the sleep code: the incoming SMD interrupt of a processor off / on.
 * 0, -2 processor of 7 or more, -3 no interrupt controller, -1 refused. */
int smd_intr_disable(uint32_t proc);
int smd_intr_enable(uint32_t proc);

/* DSM ports. */
typedef void (*smd_wm_rx_cb)(smd_port_id port, dsm_item_type *packet, void *data);
smd_port_id smd_wm_open_3(const char *name, uint32_t edge, dsm_watermark_type *tx_wm, dsm_watermark_type *rx_wm,
                          smd_wm_rx_cb rx_cb, void *rx_data, uint32_t reserved, dsm_pool_id pool,
                          const smd_open_param *param);
smd_port_id smd_wm_open_xfr(const char *name, uint32_t edge, dsm_watermark_type *tx_wm, dsm_watermark_type *rx_wm,
                            uint32_t xfr_type);
smd_port_id smd_wm_open_xfr_fifo(const char *name, uint32_t edge, dsm_watermark_type *tx_wm,
                                 dsm_watermark_type *rx_wm, uint32_t xfr_type, uint32_t fifo_size);
void smd_wm_close(smd_port_id port, smd_close_cb cb, void *data, int flush);
void smd_wm_ioctl(smd_port_id port, uint32_t command, smd_ioctl_arg *arg);
void smd_wm_transmit_kick(smd_port_id port);

/* Lite ports. */
typedef struct smdl_handle_s *smdl_handle_type;
#define SMDL_OPEN_FLAGS_PRIORITY_MASK 0x3u
#define SMDL_OPEN_FLAGS_MODE_STREAM 0x4u
#define SMDL_WRITE_FLAG_NOINTR 0x1u
enum {
  SMDL_EVENT_OPEN = 1,
  SMDL_EVENT_READ = 2,
  SMDL_EVENT_WRITE = 3,
  SMDL_EVENT_CLOSE = 4,
  SMDL_EVENT_DSR = 5,
  SMDL_EVENT_CTS = 6,
  SMDL_EVENT_CD = 7,
  SMDL_EVENT_RI = 8,
  SMDL_EVENT_REMOTE_CLOSE = 9,
  SMDL_EVENT_READ_PARTIAL = 10,
};
typedef void (*smdl_callback_t)(smdl_handle_type port, int event, void *data);
smdl_handle_type smdl_open(const char *name, uint32_t edge, uint32_t flags, uint32_t fifo_size,
                           smdl_callback_t notify, void *data);
int smdl_close(smdl_handle_type port);
int32_t smdl_rx_peek(smdl_handle_type port);
int32_t smdl_tx_peek(smdl_handle_type port);
int32_t smdl_read(smdl_handle_type port, uint32_t len, void *buffer);
int32_t smdl_write(smdl_handle_type port, uint32_t len, const void *buffer, uint32_t flags);
int smdl_is_port_open(const char *name, uint32_t edge);

#ifdef __cplusplus
}
#endif

#endif
