// The multiplexer's frame codec. The decoder keeps its place in the frame
// I/O state between input chains, so a frame may arrive split at any byte;
// the encoder adds the frame fields around the information chain in place.
#include "memheap.h"
#include "ds_mux_utils.h"

#include <stdlib.h>

#include <array>

#include "dsm_packet.h"
#include "f3_msg.h"

namespace {

constexpr const char *kFile = __FILE_NAME__;

// The 27.010 FCS register: x^8 + x^2 + x + 1, processed bit-reversed.
constexpr std::array<uint8_t, 256> make_fcs_table() {
  // Entry i is the register after shifting i through eight steps; 0xE0 is the polynomial 0x07 with
  // its bits reversed. For i = 1 the steps are E0, 70, 38, 1C, 0E, 07, E3, 91, so t[1] is 0x91.
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint8_t r = static_cast<uint8_t>(i);
    for (int b = 0; b < 8; ++b) r = static_cast<uint8_t>((r & 1u) ? (r >> 1) ^ 0xE0u : r >> 1);
    t[i] = r;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kFcsTable = make_fcs_table();

inline uint8_t fcs_step(uint8_t reg, uint8_t byte) { return kFcsTable[reg ^ byte]; }

struct ctrl_entry {
  uint8_t type;
  uint8_t control;
};
// Used in both directions. The control values are held without the P/F bit 0x10, which is removed
// before a lookup and added after one.
constexpr ctrl_entry kCtrlTable[] = {
    {DS_MUX_FRAME_SABM, 0x2F}, {DS_MUX_FRAME_UA, 0x63},  {DS_MUX_FRAME_DM, 0x0F},
    {DS_MUX_FRAME_DISC, 0x43}, {DS_MUX_FRAME_UIH, 0xEF}, {DS_MUX_FRAME_UI, 0x03},
};

// Names the last part of the frame taken in. The values index kHandlers, so the two must keep the
// same order.
enum parse_state : uint8_t {
  kHunting = 0,
  kFlagSeen = 1,
  kAddrSeen = 2,
  kCtrlSeen = 3,
  kLenSeen = 4,
  kInfoDone = 5,
  kFcsChecked = 6,
  kStopSeen = 7,
};

// Set in the frame's raw length while only the first of two length octets
// has arrived; a real length never has bit 15.
constexpr uint16_t kLenPending = 0x8000u;

int fcs_over_info(void *user, uint8_t *address, uint16_t count) {
  auto *reg = static_cast<uint8_t *>(user);
  for (uint16_t i = 0; i < count; ++i) *reg = fcs_step(*reg, address[i]);
  return 0;
}

// For UI the sum also covers the information field; for the other types it stops after the length
// octets. It is run once, when the information is complete, and leaves the value expected on the
// wire.
void finish_fcs(ds_mux_frame *f) {
  if (f->frame_type == DS_MUX_FRAME_UI && f->information != nullptr)
    dsm_traverse(f->information, 0, f->length, &f->fcs, fcs_over_info);
  f->fcs = static_cast<uint8_t>(0xFFu - f->fcs);
}

int read_byte(dsm_item_type **input, uint8_t *out) {
  int32_t v = dsm_pull8(input, kFile, __LINE__);
  if (v < 0) return -1;
  *out = static_cast<uint8_t>(v);
  return 0;
}

// One handler per parser state; each consumes from the head of the input and
// gives its verdict.
enum parse_verdict : int { kGoOn = 0, kFrameError = 1, kNeedInput = 2, kDropAndHunt = 3 };

// Serves both kHunting and kStopSeen: bytes are skipped one at a time until a flag turns up.
int ds_mux_util_stop_parsed(dsm_item_type **input, ds_mux_io_rx_info *rx) {
  uint8_t b;
  if (read_byte(input, &b) != 0) return kNeedInput;
  rx->state = (b == DS_MUX_FLAG) ? kFlagSeen : kStopSeen;
  return kGoOn;
}

int ds_mux_util_flag_parsed(dsm_item_type **input, ds_mux_io_rx_info *rx) {
  uint8_t b;
  if (read_byte(input, &b) != 0) return kNeedInput;
  // Repeated flags between frames are swallowed without a change of state.
  if (b == DS_MUX_FLAG) return kGoOn;
  if ((b & 0x01u) == 0) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_util_decode_input(): EA bit is not set in address ");
    return kFrameError;
  }
  // The octet is EA, C/R, then six bits of DLCI: 0x07 gives cr 1 and DLCI 1. The FCS starts from
  // 0xFF with this octet, as the flag is not covered.
  rx->current->cr = static_cast<uint8_t>((b >> 1) & 1u);
  rx->current->dlci = static_cast<uint8_t>(b >> 2);
  rx->current->fcs = fcs_step(0xFF, b);
  rx->state = kAddrSeen;
  return kGoOn;
}

int ds_mux_util_addr_parsed(dsm_item_type **input, ds_mux_io_rx_info *rx) {
  uint8_t b;
  if (read_byte(input, &b) != 0) return kNeedInput;
  uint8_t type = ds_mux_util_ctrl_to_frame_type(b);
  if (type == DS_MUX_FRAME_INVALID) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_util_addr_parsed(): Invalid frame type ");
    return kFrameError;
  }
  ds_mux_frame *f = rx->current;
  f->frame_type = type;
  f->control = b;
  // The lookup ignored the P/F bit, so it is kept here: 0x3F is a SABM (0x2F) with pf 1.
  f->pf = static_cast<uint8_t>((b >> 4) & 1u);
  f->fcs = fcs_step(f->fcs, b);
  rx->state = kCtrlSeen;
  return kGoOn;
}

// A two-octet length may be cut between its octets: the first is kept in the
// record and the decoder waits for the second, as it does for information.
int ds_mux_util_ctrl_parsed(dsm_item_type **input, ds_mux_io_rx_info *rx) {
  ds_mux_frame *f = rx->current;
  uint8_t b;
  if (read_byte(input, &b) != 0) return kNeedInput;
  f->fcs = fcs_step(f->fcs, b);
  if (f->length & kLenPending) {
    // The first octet carries the low 7 bits, the second the upper 8. Length 300 arrives as 0x58,
    // 0x02: 0x8058 is stored first, then 2 << 7 plus 0x58 >> 1 gives 256 + 44. The largest result
    // is 32767, which leaves bit 15 free as the marker.
    f->length = static_cast<uint16_t>((static_cast<uint16_t>(b) << 7) | ((f->length & 0xFFu) >> 1));
  } else if (b & 0x01u) {
    f->length = static_cast<uint16_t>(b >> 1);
  } else {
    // The state stays the same, so the next byte comes back to this handler and is read as the
    // second octet.
    f->length = static_cast<uint16_t>(kLenPending | b);
    return kGoOn;
  }
  // A length above the DLCI's N1 is no frame of this link: taken at its word
  // it swallowed the frames behind it, and a long one held the port for good.
  if (rx->info_limit != nullptr && f->length > rx->info_limit(f->dlci)) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_util_ctrl_parsed(): length %d above N1 %d, frame dropped", f->length,
             rx->info_limit(f->dlci));
    ++rx->oversize_drops;
    return kDropAndHunt;
  }
  rx->state = kLenSeen;
  return kGoOn;
}

int ds_mux_util_len_parsed(dsm_item_type **input, ds_mux_io_rx_info *rx) {
  ds_mux_frame *f = rx->current;
  uint32_t have = dsm_length_packet(f->information);
  // With length 0 this is false at once and the frame moves on without taking input.
  if (have < f->length) {
    if (*input == nullptr) return kNeedInput;
    uint32_t missing = f->length - have;
    dsm_item_type *rest = nullptr;
    if (dsm_length_packet(*input) > missing) {
      // Cuts the input where the information ends. With length 10, 4 bytes held and 20 in the
      // input, 6 stay in the piece and 14 become the rest for the FCS and later frames.
      dsm_split_packet(input, &rest, static_cast<uint16_t>(missing), &dsm_dup_item_pool, kFile, __LINE__);
      if (rest == nullptr) return kFrameError;  // no item for the cut: the frame cannot be kept
    }
    dsm_item_type *piece = *input;
    *input = rest;
    dsm_append(&f->information, &piece, kFile, __LINE__);
    if (dsm_length_packet(f->information) < f->length) return kNeedInput;
  }
  finish_fcs(f);
  rx->state = kInfoDone;
  return kGoOn;
}

int ds_mux_util_info_parsed(dsm_item_type **input, ds_mux_io_rx_info *rx) {
  uint8_t b;
  if (read_byte(input, &b) != 0) return kNeedInput;
  if (b != rx->current->fcs) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_util_info_parsed(): FCS mismatch got 0x%x want 0x%x", b,
             rx->current->fcs);
    return kFrameError;
  }
  rx->state = kFcsChecked;
  return kGoOn;
}

int ds_mux_util_fcs_parsed(dsm_item_type **input, ds_mux_io_rx_info *rx) {
  uint8_t b;
  if (read_byte(input, &b) != 0) return kNeedInput;
  if (b != DS_MUX_FLAG) return kFrameError;
  ds_mux_frame *f = rx->current;
  // Ownership passes to the list, and the null makes the decoder allocate a new record for the
  // next frame. Only frames with a good FCS and a closing flag get this far.
  rx->current = nullptr;
  f->next = nullptr;
  if (rx->tail) rx->tail->next = f;
  else rx->head = f;
  rx->tail = f;
  rx->state = kStopSeen;
  return kGoOn;
}

}  // namespace

// Same sum as the decoder's, over a flat buffer: 03 3F 01, a SABM on DLCI 0, gives 0x1C. With
// count 0 the result is 0.
uint8_t ds_mux_util_fcs(const uint8_t *bytes, uint32_t count) {
  uint8_t reg = 0xFF;
  for (uint32_t i = 0; i < count; ++i) reg = fcs_step(reg, bytes[i]);
  return static_cast<uint8_t>(0xFFu - reg);
}

void ds_mux_util_free_frame(ds_mux_frame *frame) {
  if (frame == nullptr) return;
  dsm_free_packet(&frame->information, kFile, __LINE__);
  sys_free(frame);
}

ds_mux_frame *ds_mux_util_dequeue_frame(ds_mux_io_rx_info *rx) {
  ds_mux_frame *f = rx->head;
  if (f == nullptr) return nullptr;
  rx->head = f->next;
  // The tail must go with the last frame, or the next completed one would be linked behind a frame
  // the caller may have freed.
  if (rx->head == nullptr) rx->tail = nullptr;
  f->next = nullptr;
  return f;
}

// Frees finished frames nobody took as well as the half-built one, then waits for a new flag. The
// limit callback and the drop count are left alone.
void ds_mux_util_reset_rx(ds_mux_io_rx_info *rx) {
  while (ds_mux_frame *f = ds_mux_util_dequeue_frame(rx)) ds_mux_util_free_frame(f);
  ds_mux_util_free_frame(rx->current);
  rx->current = nullptr;
  rx->state = kHunting;
}

int ds_mux_util_decode_input(dsm_item_type **input, ds_mux_io_rx_info *rx) {
  if (input == nullptr || rx == nullptr) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_util_decode_input(): Invalid params dsm item 0x%x  rx info 0x%x",
             reinterpret_cast<uintptr_t>(input), reinterpret_cast<uintptr_t>(rx));
    return DS_MUX_DECODE_BAD_PARAM;
  }
  using handler = int (*)(dsm_item_type **, ds_mux_io_rx_info *);
  // One handler a parse state, in the states' order.
  static constexpr handler kHandlers[] = {
      ds_mux_util_stop_parsed,  // kHunting
      ds_mux_util_flag_parsed,  // kFlagSeen
      ds_mux_util_addr_parsed,  // kAddrSeen
      ds_mux_util_ctrl_parsed,  // kCtrlSeen
      ds_mux_util_len_parsed,   // kLenSeen
      ds_mux_util_info_parsed,  // kInfoDone
      ds_mux_util_fcs_parsed,   // kFcsChecked
      ds_mux_util_stop_parsed,  // kStopSeen
  };
  static_assert(sizeof kHandlers / sizeof kHandlers[0] == kStopSeen + 1, "a handler for each parse state");
  // The length state runs even without input, so that a frame with no information gets its FCS
  // finished as soon as its length is known.
  while (*input != nullptr || rx->state == kLenSeen) {
    if (rx->current == nullptr) {
      // Zeroed memory matters: the length handler tests the pending bit in length, and the
      // information chain must start empty.
      rx->current = static_cast<ds_mux_frame *>(sys_calloc(1, sizeof(ds_mux_frame)));
      if (rx->current == nullptr) {
        F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_util_decode_input(): Failed: memory alloc for frame ");
        dsm_free_packet(input, kFile, __LINE__);
        return DS_MUX_DECODE_OK;
      }
    }
    int r = kHandlers[rx->state](input, rx);
    if (r == kNeedInput) break;
    // The header could be read but its length is refused, so the remaining input is kept and
    // searched for the next flag.
    if (r == kDropAndHunt) {
      ds_mux_util_free_frame(rx->current);
      rx->current = nullptr;
      rx->state = kHunting;
      continue;
    }
    // After an error the rest of this input is thrown away too; frames completed earlier stay in
    // the list for the caller to dequeue.
    if (r == kFrameError) {
      ds_mux_util_free_frame(rx->current);
      rx->current = nullptr;
      rx->state = kHunting;
      dsm_free_packet(input, kFile, __LINE__);
      return DS_MUX_DECODE_FRAME_ERROR;
    }
  }
  return DS_MUX_DECODE_OK;
}

uint8_t ds_mux_util_frame_type_to_ctrl(uint8_t frame_type) {
  for (const ctrl_entry &e : kCtrlTable)
    if (e.type == frame_type) return e.control;
  // No control value in the table is 0, so encode_frame can take 0 to mean an unknown type.
  return 0;
}

uint8_t ds_mux_util_ctrl_to_frame_type(uint8_t control) {
  control = static_cast<uint8_t>(control & ~0x10u);
  for (const ctrl_entry &e : kCtrlTable)
    if (e.control == control) return e.type;
  return DS_MUX_FRAME_INVALID;
}

uint8_t ds_mux_util_data_frame_type(uint8_t pn_frame_type) {
  switch (pn_frame_type) {
  case 0: return DS_MUX_FRAME_UIH;
  case 1: return DS_MUX_FRAME_UI;
  default: return DS_MUX_FRAME_INVALID;
  }
}

void ds_mux_util_fill_frame_hdr(ds_mux_frame_hdr *hdr, uint8_t dlci, uint8_t frame_type, bool is_command, uint8_t pf,
                                bool is_initiator) {
  *hdr = {};
  // The length is left at 0 by both fill functions; the caller must set it before encoding, which
  // takes the length from the header and not from the chain.
  hdr->dlci = dlci;
  hdr->frame_type = frame_type;
  hdr->pf = pf;
  // 27.010 sets C/R to 1 for the initiator's commands and the responder's responses, and to 0 for
  // the other two cases, which is just when the two flags are equal.
  hdr->cr = static_cast<uint8_t>(is_command == is_initiator ? 1 : 0);
}

void ds_mux_util_fill_data_frame_hdr(ds_mux_frame_hdr *hdr, uint8_t dlci, uint8_t frame_type) {
  *hdr = {};
  hdr->dlci = dlci;
  hdr->frame_type = frame_type;
}

bool ds_mux_io_validate_frame(const ds_mux_frame *f) {
  if (f->dlci <= DS_MUX_MAX_DLCI && f->frame_type != DS_MUX_FRAME_INVALID && f->length <= DS_MUX_MAX_FRAME_LEN)
    return true;
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_io_validate_frame(): Invalid frame dlci id %d frame type %d len %d",
           f->dlci, f->frame_type, f->length);
  return false;
}

namespace {

// Builds the frame around the information already in the chain. A failure may come after the
// header was pushed, so a chain that returns 1 must not be encoded again; it remains the caller's.
int encode_frame(dsm_item_type **chain, const ds_mux_frame_hdr *hdr, uint8_t max_dlci) {
  uint8_t len_octets[2] = {0, 0};
  uint16_t len_count;
  if (hdr->length <= 127) {
    len_octets[0] = static_cast<uint8_t>((hdr->length << 1) | 1u);
    len_count = 1;
  } else if (hdr->length <= DS_MUX_MAX_FRAME_LEN) {
    // Bit 0 stays clear to announce a second octet: 300 becomes 0x58, 0x02, whereas 127 still fits
    // in the single octet 0xFF.
    len_octets[0] = static_cast<uint8_t>(hdr->length << 1);
    len_octets[1] = static_cast<uint8_t>(hdr->length >> 7);
    len_count = 2;
  } else {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_util_insert_len(): Invalid len %d", hdr->length);
    return 1;
  }
  uint8_t ctrl = ds_mux_util_frame_type_to_ctrl(hdr->frame_type);
  if (ctrl == 0 || hdr->dlci > max_dlci) return 1;
  if (hdr->pf) ctrl = static_cast<uint8_t>(ctrl | 0x10u);
  uint8_t head[4];
  head[0] = static_cast<uint8_t>((hdr->dlci << 2) | (hdr->cr ? 0x02u : 0u) | 0x01u);
  head[1] = ctrl;
  head[2] = len_octets[0];
  head[3] = len_octets[1];
  // With a one-octet length the head is 3 bytes, and the unused zero in head[3] is not sent.
  uint16_t head_len = static_cast<uint16_t>(2 + len_count);
  if (dsm_pushdown_packed(chain, head, head_len, &dsm_small_item_pool, kFile, __LINE__) != head_len) return 1;
  // With a length of 300 the FCS covers 304 bytes of a UI frame but only the 4 header bytes of a
  // UIH frame.
  uint32_t covered = head_len + (hdr->frame_type == DS_MUX_FRAME_UI ? hdr->length : 0u);
  uint32_t total = dsm_length_packet(*chain);
  if (total < covered) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_util_generate_fcs(): invalid len %d pkt len %d", covered, total);
    return 1;
  }
  uint8_t reg = 0xFF;
  // Runs before the opening flag is pushed, so offset 0 is the address octet, where the receiver's
  // sum starts too.
  dsm_traverse(*chain, 0, static_cast<uint16_t>(covered), &reg, fcs_over_info);
  uint8_t tail[2] = {static_cast<uint8_t>(0xFFu - reg), DS_MUX_FLAG};
  uint8_t flag = DS_MUX_FLAG;
  if (dsm_pushdown_tail(chain, tail, 2, &dsm_small_item_pool, kFile, __LINE__) != 2) return 1;
  if (dsm_pushdown_packed(chain, &flag, 1, &dsm_small_item_pool, kFile, __LINE__) != 1) return 1;
  return 0;
}

}  // namespace

int ds_mux_util_encode_frame(dsm_item_type **chain, const ds_mux_frame_hdr *hdr) {
  return encode_frame(chain, hdr, DS_MUX_MAX_DLCI);
}

// A DM refuses a channel, so it may name any DLCI the address octet carries,
// the ones the module does not offer included.
int ds_mux_util_encode_dm(dsm_item_type **chain, const ds_mux_frame_hdr *hdr) {
  // Other types are refused here, so the wider DLCI range cannot be used for anything but a DM.
  if (hdr->frame_type != DS_MUX_FRAME_DM) return 1;
  return encode_frame(chain, hdr, DS_MUX_MAX_ADDR_DLCI);
}
