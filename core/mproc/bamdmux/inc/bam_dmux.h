/* BAM-DMUX: up to nine logical channels to the modem's data engine over one
 * pair of BAM pipes, every transfer led by an 8-byte mux header. The engine
 * runs only while powered, which the multiplexer votes for over SMSM before
 * it transmits and gives up after a quiet period. */
#ifndef BAM_DMUX_H
#define BAM_DMUX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BAM_DMUX_MAX_CHANNELS 9u
#define BAM_DMUX_HDR_SIZE 8u
#define BAM_DMUX_MAGIC 0x33FCu
#define BAM_DMUX_HEADROOM_SIG 0xF4520BADu

#define BAM_DMUX_CMD_DATA 0u
#define BAM_DMUX_CMD_OPEN 1u
#define BAM_DMUX_CMD_CLOSE 2u
#define BAM_DMUX_CMD_OPEN_NO_PC 4u

/* Open options: bit 1 announces the largest receivable packet in bits 7-6. */
#define BAM_DMUX_OPT_SIZE_PRESENT 0x02u
#define BAM_DMUX_OPT_ANSWER 0x42u /* announcement present, 4096 bytes */

typedef struct {
  uint16_t magic;
  uint8_t options;
  uint8_t cmd;
  uint8_t pad_len;
  uint8_t ch_id;
  uint16_t len;
} bam_dmux_hdr;

enum {
  BAM_DMUX_EVENT_OPENED = 1,
  BAM_DMUX_EVENT_TX_RESUME = 2,
  BAM_DMUX_EVENT_REMOTE_CLOSED = 3,
  BAM_DMUX_EVENT_CLOSED = 4,
  BAM_DMUX_EVENT_POWER = 5,
};

/* Power events given to bam_dmux_power_event. */
#define POWER_OFF 0u
#define POWER_ON 1u
#define POWER_VOTED 2u
#define POWER_UNVOTED 3u
#define POWER_FATAL 0xDEADu
/* The multiplexer's vote states. */
#define POWER_UNVOTED_STATE 0u
#define POWER_UNVOTING_STATE 1u
#define POWER_VOTING_STATE 2u
#define POWER_VOTED_STATE 3u

typedef struct bam_dmux_channel *bam_dmux_handle;
typedef void (*bam_dmux_event_cb)(bam_dmux_handle h, void *priv, uint32_t event, void *data);
typedef void (*bam_dmux_tx_done_cb)(bam_dmux_handle h, void *priv, void *cookie, void *data, uint16_t len,
                                    int32_t status);
typedef void (*bam_dmux_rx_cb)(bam_dmux_handle h, void *priv, void *rx_token, void *payload, uint16_t len);

/* Start-up initialiser "bam_dmux" (group 0). */
void bam_dmux_init(void);
int32_t bam_dmux_open(uint32_t ch_id, void *priv, uint32_t options, bam_dmux_event_cb event_cb,
                      bam_dmux_tx_done_cb tx_done_cb, bam_dmux_rx_cb rx_cb, bam_dmux_handle *handle);
/* data points at the 8 reserved bytes (their first word the headroom
 * signature); data_len counts the payload behind them. */
int32_t bam_dmux_tx(bam_dmux_handle h, void *cookie, void *data, uint16_t data_len);
int32_t bam_dmux_rx_done(bam_dmux_handle h, void *rx_token);
int32_t bam_dmux_close(bam_dmux_handle h);

/* The power handshake (SMSM bits 0x2 and 0x800). */
void bam_dmux_power_init(void);
uint32_t bam_dmux_power_vote(void);
uint32_t bam_dmux_power_unvote(void);
void bam_dmux_power_event(uint32_t event);

#ifdef __cplusplus
}
#endif

#endif
