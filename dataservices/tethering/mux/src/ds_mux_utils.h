// The 27.010 basic-option frame codec: a streaming decoder over DSM chains of
// any split, and an encoder that wraps an information chain in place.
#ifndef DS_MUX_UTILS_H
#define DS_MUX_UTILS_H

#include <stdint.h>

#include "dsm_pool.h"

#define DS_MUX_FLAG 0xF9u
#define DS_MUX_MAX_DLCI 3u
#define DS_MUX_MAX_ADDR_DLCI 63u
#define DS_MUX_MAX_FRAME_LEN 32767u

enum ds_mux_frame_type : uint8_t {
  DS_MUX_FRAME_INVALID = 0,
  DS_MUX_FRAME_SABM = 1,
  DS_MUX_FRAME_UA = 2,
  DS_MUX_FRAME_DM = 3,
  DS_MUX_FRAME_DISC = 4,
  DS_MUX_FRAME_UIH = 5,
  DS_MUX_FRAME_UI = 6,
};

struct ds_mux_frame {
  ds_mux_frame *next;
  uint8_t frame_type;
  uint8_t dlci;
  uint8_t control;
  uint8_t cr;
  uint8_t pf;
  uint16_t length;
  dsm_item_type *information;
  uint8_t fcs;
};

struct ds_mux_frame_hdr {
  uint8_t frame_type;
  uint8_t dlci;
  uint8_t spare0;
  uint8_t cr;
  uint8_t pf;
  uint8_t spare1;
  uint16_t length;
  dsm_item_type *information;
};

// The largest information field a DLCI takes (its N1).
typedef uint16_t (*ds_mux_info_limit_fn)(uint8_t dlci);

// Owned by the frame I/O layer: the decoded-frame queue and the decoder.
// Without an information limit only the codec's own bound holds.
struct ds_mux_io_rx_info {
  ds_mux_frame *head;
  ds_mux_frame *tail;
  uint8_t state;
  ds_mux_frame *current;
  ds_mux_info_limit_fn info_limit;
  uint32_t oversize_drops;
};

enum ds_mux_decode_result : int { DS_MUX_DECODE_OK = 0, DS_MUX_DECODE_FRAME_ERROR = 1, DS_MUX_DECODE_BAD_PARAM = 3 };

int ds_mux_util_decode_input(dsm_item_type **input, ds_mux_io_rx_info *rx);
int ds_mux_util_encode_frame(dsm_item_type **chain, const ds_mux_frame_hdr *hdr);
// The same for a DM frame on any DLCI of the address octet (0 to 63).
int ds_mux_util_encode_dm(dsm_item_type **chain, const ds_mux_frame_hdr *hdr);
void ds_mux_util_fill_frame_hdr(ds_mux_frame_hdr *hdr, uint8_t dlci, uint8_t frame_type, bool is_command, uint8_t pf,
                                bool is_initiator);
void ds_mux_util_fill_data_frame_hdr(ds_mux_frame_hdr *hdr, uint8_t dlci, uint8_t frame_type);
uint8_t ds_mux_util_data_frame_type(uint8_t pn_frame_type);
uint8_t ds_mux_util_frame_type_to_ctrl(uint8_t frame_type);
uint8_t ds_mux_util_ctrl_to_frame_type(uint8_t control);
bool ds_mux_io_validate_frame(const ds_mux_frame *frame);
uint8_t ds_mux_util_fcs(const uint8_t *bytes, uint32_t count);

// Frees a frame record and its information.
void ds_mux_util_free_frame(ds_mux_frame *frame);
// Takes the first decoded frame off the queue, or null.
ds_mux_frame *ds_mux_util_dequeue_frame(ds_mux_io_rx_info *rx);
// Frees the queued frames and the frame in progress, and resets the decoder.
void ds_mux_util_reset_rx(ds_mux_io_rx_info *rx);

#endif
