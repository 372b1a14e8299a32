// The multiplexer's protocol engine: the module always responds (the host
// opens DLCI 0 and the channels); received frames are handled on the task,
// the MSC commands the module sends wait for their answer under T2, and
// flow-off reasons per DLCI gate what may be sent.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "memheap.h"
#include "ds_mux_i.h"
#include "dsm_packet.h"
#include "err.h"
#include "f3_msg.h"

namespace {

constexpr const char *kFile = __FILE_NAME__;
constexpr uint16_t kDefaultN1 = 31;

enum msg_code : uint8_t {
  MSG_INVALID = 0,
  MSG_PN = 1,
  MSG_PSC = 2,
  MSG_CLD = 3,
  MSG_TEST = 4,
  MSG_FCON = 5,
  MSG_FCOFF = 6,
  MSG_MSC = 7,
  MSG_NSC = 8,
  MSG_RPN = 9,
  MSG_RLS = 10,
  MSG_SNC = 11,
};

// The single instance below is shared by the receive path, the T2 callback, the MSC sender and the
// shutdown; those entry points take ds_mux_crit() before touching it. A null slot in dlci means
// the channel has no record.
struct engine_state {
  uint8_t mux_state = DS_MUX_STATE_INIT;
  uint8_t is_initiator = 0;
  ds_mux_dlci_conn *dlci[DS_MUX_DLCI_COUNT] = {};
  ds_mux_io_rx_info *rx = nullptr;
  uint32_t cl4_drops = 0;  // layer-4 messages dropped for their length
};
engine_state e;

// Bit 0x02, the command/response bit, is masked off first, so 0xE3 and 0xE1 both give MSG_MSC. An
// octet with bit 0x01 clear matches no case and comes back as MSG_INVALID.
uint8_t ds_mux_get_msg_type(uint8_t octet) {
  switch (octet & ~0x02u) {
  case 0x81: return MSG_PN;
  case 0x41: return MSG_PSC;
  case 0xC1: return MSG_CLD;
  case 0x21: return MSG_TEST;
  case 0xA1: return MSG_FCON;
  case 0x61: return MSG_FCOFF;
  case 0xE1: return MSG_MSC;
  case 0x11: return MSG_NSC;
  case 0x91: return MSG_RPN;
  case 0x51: return MSG_RLS;
  case 0xD1: return MSG_SNC;
  default: return MSG_INVALID;
  }
}

void ds_mux_t2_timer_cb(uint32_t dlci);

// N1 of a DLCI: its record's, or the one a record made now would take. The
// decoder runs inside the critical section.
uint16_t ds_mux_io_info_limit(uint8_t dlci) {
  if (const ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(dlci)) return c->n1;
  const ds_mux_cmux_params *p = ds_mux_stored_params();
  return p ? p->n1 : kDefaultN1;
}

// The record arrives as raw sys_malloc memory, so it is cleared before anything else: the
// pointers, the flow mask and the state all have to start at zero.
void ds_mux_inititialize_dlci_conn(ds_mux_dlci_conn *c, uint8_t dlci) {
  *c = {};
  c->dlci = dlci;
  const ds_mux_cmux_params *p = ds_mux_stored_params();
  c->cl = DS_MUX_CL_1;
  c->priority = 63;
  if (p) {
    c->frame_type = p->subset;
    c->t1 = p->t1;
    c->n1 = p->n1;
    c->n2 = p->n2;
    c->t2 = p->t2;
    c->t3 = static_cast<uint16_t>(p->t3);
    c->k = p->k;
  } else {
    c->frame_type = 0;
    c->t1 = 10;
    c->n1 = kDefaultN1;
    c->n2 = 3;
    c->t2 = 30;
    c->t3 = 10;
    c->k = 2;
  }
  // T1 and T3 have no procedure of the responding side that starts them;
  // each record has them made, stopped, with no work behind them.
  ds_mux_timer_create(&c->t1_timer, dlci, nullptr);
  ds_mux_timer_create(&c->t2_timer, dlci, ds_mux_t2_timer_cb);
  ds_mux_timer_create(&c->t3_timer, dlci, nullptr);
}

void free_cmds(ds_mux_cmd_rec *c) {
  while (c) {
    ds_mux_cmd_rec *n = c->next;
    sys_free(c);
    c = n;
  }
}

// Releases what the record owns but not the record itself; callers free that afterwards and clear
// its slot. The timers go first, while the commands T2 would resend still exist.
void ds_mux_de_inititialize_dlci_conn(ds_mux_dlci_conn *c) {
  ds_mux_timer_delete(&c->t1_timer);
  ds_mux_timer_delete(&c->t2_timer);
  ds_mux_timer_delete(&c->t3_timer);
  sys_free(c->outstanding);
  c->outstanding = nullptr;
  free_cmds(c->pending_head);
  c->pending_head = c->pending_tail = nullptr;
  dsm_free_packet(&c->reassembly, kFile, __LINE__);
  dsm_free_packet(&c->tx_gather, kFile, __LINE__);
}

// Encodes and sends one frame; the chain is consumed either way.
int send_frame(dsm_item_type *chain, const ds_mux_frame_hdr &hdr) {
  // Encoding works through the address of the chain, so on failure the free below acts on whatever
  // head the encoder left, which may be null for a frame without information.
  if (ds_mux_util_encode_frame(&chain, &hdr) != 0 || ds_mux_phys_transmit(chain) != 0) {
    dsm_free_packet(&chain, kFile, __LINE__);
    return 1;
  }
  return 0;
}

int send_ctrl_frame(uint8_t dlci, uint8_t type, bool command, uint8_t pf) {
  ds_mux_frame_hdr hdr;
  ds_mux_util_fill_frame_hdr(&hdr, dlci, type, command, pf, e.is_initiator != 0);
  return send_frame(nullptr, hdr);
}

// Sends the outstanding command of a DLCI; it stays outstanding when DLCI 0
// is flow-controlled.
bool ds_mux_io_transmit_msg_cmd(ds_mux_dlci_conn *c) {
  // The caller must have made sure that c->outstanding is set. Whatever DLCI the command is about,
  // it travels on DLCI 0, so that channel's flow mask decides.
  if (!ds_mux_is_flow_enabled(0)) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_io_transmit_msg_cmd DLCI 0 is flow controlled");
    return false;
  }
  // A fresh packet is built from the stored bytes on each send, so the record keeps its copy for a
  // T2 repeat.
  dsm_item_type *chain = dsm_buf_to_packet(c->outstanding->frame, c->outstanding->len);
  if (chain == nullptr) return false;
  if (ds_mux_phys_transmit(chain) != 0) {
    dsm_free_packet(&chain, kFile, __LINE__);
    return false;
  }
  return true;
}

// The count is the number of times the command has gone out, this send included. When nothing was
// sent, neither the count nor the timer changes, and a command held back by flow control waits for
// ds_mux_dlci_0_flow_enabled.
void send_and_arm(ds_mux_dlci_conn *c, uint8_t count) {
  if (ds_mux_io_transmit_msg_cmd(c)) {
    c->retx_count = count;
    // The parameter is scaled by ten for the timer, so the default T2 of 30 starts it with 300.
    ds_mux_timer_start(c->t2_timer, c->t2 * 10u);
  }
}

// Completes the command in flight and starts the next one queued on the same DLCI, which keeps one
// unanswered command per channel. A late, repeated or unrelated response does not match and
// changes nothing.
void ds_mux_send_outstanding_msg(ds_mux_dlci_conn *c, uint8_t resp_type) {
  if (c->outstanding == nullptr || ds_mux_get_msg_type(c->outstanding->msg_type) != resp_type) return;
  sys_free(c->outstanding);
  c->outstanding = nullptr;
  ds_mux_timer_stop(c->t2_timer);
  c->retx_count = 0;
  if (c->pending_head) {
    c->outstanding = c->pending_head;
    c->pending_head = c->pending_head->next;
    // Once the list is empty the tail must go too, or the next queued MSC would be linked behind a
    // record that has since become the outstanding one and may be freed.
    if (!c->pending_head) c->pending_tail = nullptr;
    c->outstanding->next = nullptr;
    send_and_arm(c, 1);
  }
}

void ds_mux_t2_timer_cb(uint32_t dlci) {
  vekt_mutex_guard lock(ds_mux_crit());
  ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(static_cast<uint8_t>(dlci));
  // The timer can fire just after an answer or a disconnect was handled, so the record is looked
  // up again under the lock and must still hold an unanswered command.
  if (c == nullptr || c->state != DS_MUX_DLCI_CONNECTED || c->outstanding == nullptr) return;
  // With N2 of 3 the first send sets the count to 1 and three timeouts resend with 2, 3 and 4; the
  // fourth timeout finds 4 > 3 and gives up, after one send and three repeats.
  if (c->retx_count > c->n2) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_t2_timer_cb unable to recv msg ack from host %d", dlci);
    // The failed command is given up, so later V.24 changes still reach
    // the host instead of queueing behind it for ever.
    ds_mux_send_outstanding_msg(c, ds_mux_get_msg_type(c->outstanding->msg_type));
    return;
  }
  send_and_arm(c, static_cast<uint8_t>(c->retx_count + 1));
}

// Runs when the last flow-off reason of DLCI 0 is cleared, and walks every record because the
// commands of all channels share that DLCI.
void ds_mux_dlci_0_flow_enabled() {
  for (ds_mux_dlci_conn *c : e.dlci) {
    if (c == nullptr) continue;
    if (c->outstanding) {
      // A command that was never sent still has count 0 and goes out as send 1; one already sent
      // twice goes out as send 3, so a flow stop does not reset its N2 budget.
      send_and_arm(c, static_cast<uint8_t>(c->retx_count + 1));
    } else if (c->pending_head) {
      c->outstanding = c->pending_head;
      c->pending_head = c->pending_head->next;
      if (!c->pending_head) c->pending_tail = nullptr;
      c->outstanding->next = nullptr;
      send_and_arm(c, 1);
    }
  }
}

void ds_mux_dlci_n_flow_enabled(uint8_t dlci) {
  // Nothing is sent here. If data piled up while the channel was stopped, its signal is raised so
  // that the task comes back to it.
  dsm_watermark_type *tx = ds_mux_logical_get_tx_wmk(dlci);
  if (tx && !dsm_is_wm_empty(tx)) ds_mux_set_sig(ds_mux_get_sig_by_id(dlci));
}

// ---- frame handlers

int ds_mux_process_sabm_cmd_frames(ds_mux_frame *f) {
  if (!f->pf) return 1;
  ds_mux_logging_log_connection_status(f->dlci, DS_MUX_LOG_CONN_REQ_RECV, nullptr);
  // An earlier PN may already have made this record, in which case the frame size, layer and
  // timers it negotiated carry over into the connection.
  ds_mux_dlci_conn *c = ds_mux_get_alloc_conn_ptr(f->dlci);
  if (c == nullptr) return 1;
  if (c->state == DS_MUX_DLCI_CONNECTED) return 0;
  if (f->dlci != 0) {
    ds_mux_dlci_conn *c0 = ds_mux_get_dlci_conn_ptr(0);
    if (c0 == nullptr || c0->state != DS_MUX_DLCI_CONNECTED) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "Received SABM for DLCI %d before SABM for DLCI 0", f->dlci);
      return 1;
    }
  } else {
    // The host opened DLCI 0, so it is the initiator. This is set before the UA is built because
    // the role is an input to the frame header.
    ds_mux_set_is_initiator(0);
  }
  c->state = DS_MUX_DLCI_CONNECTED;
  // The UA goes first: the port's MSC about a channel the host does not yet
  // know to be open would reach it out of order.
  int r = send_ctrl_frame(f->dlci, DS_MUX_FRAME_UA, false, f->pf);
  if (f->dlci != 0) ds_mux_logical_notify_conneted_dlci(f->dlci);
  ds_mux_logging_log_result(f->dlci, DS_MUX_LOG_CONNECTED, "Result %d", r, 0);
  return r;
}

// A DM: the host has no connection on the DLCI (any more).
int ds_mux_process_dm_cmd_frames(ds_mux_frame *f) {
  if (ds_mux_get_dlci_conn_ptr(f->dlci) != nullptr) ds_mux_disconnect_dlci(f->dlci);
  return 0;
}

int ds_mux_process_disc_cmd_frames(ds_mux_frame *f) {
  ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(f->dlci);
  // A DISC for a channel without a record is answered with DM instead of UA.
  if (c == nullptr) return send_ctrl_frame(f->dlci, DS_MUX_FRAME_DM, false, f->pf);
  // The answer has to leave before the teardown below, which for DLCI 0 ends in ds_muxi_deinit().
  send_ctrl_frame(f->dlci, DS_MUX_FRAME_UA, false, f->pf);
  if (f->dlci == 0) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH,
             "ds_mux_process_disc_cmd_frames: Received DISC for DLCI%d, treating it as CLD command ", f->dlci);
    ds_mux_close_down_mux();
    return DS_MUX_CLOSED_DOWN;
  }
  ds_mux_disconnect_dlci(f->dlci);
  return 0;
}

int ds_mux_process_pn_msg_cmd(const uint8_t *v, uint32_t len) {
  // Parameter negotiation works on a channel that is not yet connected; the record is made here if
  // need be. A return of 0 makes the caller echo the eight octets back unchanged as the accepted
  // values.
  if (len != 8) return 1;
  uint8_t dlci = static_cast<uint8_t>(v[0] & 0x3Fu);
  ds_mux_dlci_conn *c = ds_mux_get_alloc_conn_ptr(dlci);
  if (c == nullptr || c->state == DS_MUX_DLCI_CONNECTED) return 1;
  uint8_t ft = v[1] & 0x0Fu;
  // The layer is coded one lower than its number: v[1] of 0x30 gives frame type 0 and convergence
  // layer 4.
  uint8_t cl = static_cast<uint8_t>((v[1] >> 4) + 1);
  // N1 comes low octet first, so 0xF4 0x01 is 500.
  uint16_t n1 = static_cast<uint16_t>(v[4] | (v[5] << 8));
  // Pieces of data need room beside a layer's own octet; the codec carries
  // at most 32767 bytes.
  if (ft > 1 || cl > DS_MUX_CL_4 || n1 < 2 || n1 > DS_MUX_MAX_FRAME_LEN) return 1;
  // Nothing is stored until every check has passed, so a refused negotiation leaves the record's
  // parameters as they were.
  c->frame_type = ft;
  c->cl = cl;
  c->priority = v[2];
  c->t1 = v[3];
  c->n1 = n1;
  c->n2 = v[6];
  c->k = v[7];
  F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_MED,
           "ds_mux_update_dlci_params frame type %d cl type %d priority %d T1 %d N1 %d N2 %d ", ft, cl, c->priority,
           c->t1, n1, c->n2);
  ds_mux_logging_log_result(dlci, DS_MUX_LOG_PN_REQ_RECV, "Result %d ", 0, 0);
  return 0;
}

int ds_mux_process_msc_msg_cmd(const uint8_t *v, uint32_t len) {
  if ((len != 2 && len != 3) || (v[0] & 0x01u) == 0) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR,
           "msg_len should be 2 or 3 (dlci v24 [break]) => EA bit must be set, but it is 0 => it means len on 2 bytes!");
    return 1;
  }
  // The two low bits are EA and a fixed bit, the DLCI sits above them: 0x0B is DLCI 2. A third
  // octet, the break, is accepted and echoed by the caller but not acted on.
  uint8_t dlci = static_cast<uint8_t>(v[0] >> 2);
  ds_mux_logical_process_v24_signal(dlci, v[1]);
  ds_mux_logging_log_result(dlci, DS_MUX_LOG_MSC_REQ_RECV, "Result %d Signal byte %d", 0, v[1]);
  return 0;
}

// An MSC response completes the command outstanding on its DLCI.
int ds_mux_process_msc_msg_resp(const uint8_t *v, uint32_t len) {
  // The module's own MSC carries two value octets, so its answer must have exactly two as well.
  if (len != 2 || (v[0] & 0x01u) == 0) return 1;
  if (ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(static_cast<uint8_t>(v[0] >> 2)))
    ds_mux_send_outstanding_msg(c, MSG_MSC);
  return 0;
}

// FCon and FCoff start at 1, so control replies can still pass on DLCI 0; power saving starts at 0
// and stops the control channel as well.
void set_flow_all(uint32_t reasons, bool off, uint8_t first) {
  for (uint8_t d = first; d < DS_MUX_DLCI_COUNT; ++d) {
    if (off) ds_mux_disable_flow_mask(d, reasons);
    else ds_mux_enable_flow_mask(d, reasons);
  }
}

// A message's length field: 7 bits an octet, low first, up to the one with
// EA set; three octets carry any information field the codec takes.
constexpr uint8_t kMsgLenOctets = 3;
struct msg_len {
  uint8_t octets[kMsgLenOctets];
  uint8_t count;
  uint32_t value;
};

bool read_msg_len(dsm_item_type **info, msg_len *len) {
  *len = {};
  for (;;) {
    int32_t o = dsm_pull8(info, kFile, __LINE__);
    // The count is tested before the store, so a fourth octet is refused and never written. It
    // also fails when the chain runs out before an octet with EA set.
    if (o < 0 || len->count == kMsgLenOctets) return false;
    len->octets[len->count] = static_cast<uint8_t>(o);
    // A length of 200 arrives as 0x90 0x03: 72 from the first octet plus 1 << 7 from the second.
    // Three octets reach 2097151.
    len->value |= static_cast<uint32_t>(o >> 1) << (7 * len->count);
    ++len->count;
    if (o & 0x01) return true;
  }
}

// Sends a reply on the control channel while DLCI 0 may send; the chain is
// consumed either way. True when it went.
bool send_ctrl_reply(const ds_mux_frame *f, dsm_item_type *resp) {
  if (!ds_mux_is_flow_enabled(0)) {
    dsm_free_packet(&resp, kFile, __LINE__);
    return false;
  }
  ds_mux_frame_hdr hdr;
  // The reply uses the frame type of the request. In a UIH frame the header is marked as a command
  // even though the message inside is a response; in a UI frame it is marked as a response.
  bool as_command = f->frame_type == DS_MUX_FRAME_UIH;
  ds_mux_util_fill_frame_hdr(&hdr, 0, f->frame_type, as_command, f->pf, e.is_initiator != 0);
  hdr.length = static_cast<uint16_t>(dsm_length_packet(resp));
  return send_frame(resp, hdr) == 0;
}

// A command the module does not carry out is answered with NSC naming its
// type octet as received, as 27.010 asks, so the host need not wait for a
// reply that never comes.
void send_nsc(const ds_mux_frame *f, uint8_t type_octet) {
  // The value is one octet long, coded as 0x03 with EA set. A port negotiation command 0x93 is
  // thus answered with 0x11 0x03 0x93.
  const uint8_t nsc[3] = {0x11, 0x03, type_octet};
  dsm_item_type *resp = nullptr;
  if (dsm_pushdown_tail(&resp, nsc, sizeof nsc, &dsm_small_item_pool, kFile, __LINE__) != sizeof nsc) {
    dsm_free_packet(&resp, kFile, __LINE__);
    return;
  }
  send_ctrl_reply(f, resp);
}

// MSG_INVALID stands here for a complete type octet that the table in ds_mux_get_msg_type does not
// know.
bool is_unsupported_cmd(uint8_t type) {
  return type == MSG_INVALID || type == MSG_RPN || type == MSG_RLS || type == MSG_SNC;
}

// The control-channel messages of one UIH or UI frame on DLCI 0.
int ds_mux_process_rx_msgs_frames(ds_mux_frame *f) {
  int result = 0;
  dsm_item_type **info = &f->information;
  // One frame may carry several messages back to back. Each pass takes one off the front until the
  // chain is used up; a malformed message ends the pass through the frame, because the start of
  // the next one can no longer be trusted.
  while (*info != nullptr) {
    int32_t type_octet = dsm_pull8(info, kFile, __LINE__);
    if (type_octet < 0) return 1;
    uint8_t type = ds_mux_get_msg_type(static_cast<uint8_t>(type_octet));
    bool command = (type_octet & 0x02) != 0;
    // An extended type field: where its length begins is not known.
    if ((type_octet & 0x01) == 0) {
      if (command) send_nsc(f, static_cast<uint8_t>(type_octet));
      return 1;
    }
    msg_len len;
    if (!read_msg_len(info, &len)) return 1;
    uint32_t vlen = len.value;
    uint32_t avail = dsm_length_packet(*info);
    if (command && is_unsupported_cmd(type)) {
      // Compared before the length is narrowed to 16 bits below, since the length field can name
      // far more than the frame holds.
      if (vlen > avail) return 1;
      // With no destination the value is just skipped, which puts the next message at the front of
      // the chain.
      dsm_pullup(info, nullptr, static_cast<uint16_t>(vlen), kFile, __LINE__);
      send_nsc(f, static_cast<uint8_t>(type_octet));
      continue;
    }
    // An NSC response from the host passes this test, has its value pulled and is then ignored;
    // the command it refers to stays outstanding until T2 gives it up.
    if (type == MSG_INVALID || (command && type == MSG_NSC)) return 1;
    // The reply repeats the type with the command bit cleared, 0xE3 becoming 0xE1, followed by the
    // length octets just as they were received.
    uint8_t head[1 + kMsgLenOctets] = {static_cast<uint8_t>(type_octet & ~0x02)};
    memcpy(head + 1, len.octets, len.count);
    const uint16_t head_len = static_cast<uint16_t>(1 + len.count);
    dsm_item_type *resp = nullptr;
    if (type == MSG_TEST) {
      // The whole rest is echoed, in place: a Test may be as long as N1.
      if (!command) return result;
      // The chain moves from the frame to the reply. Clearing the frame's pointer keeps it from
      // being freed twice and also ends the loop.
      resp = *info;
      *info = nullptr;
      if (dsm_pushdown_packed(&resp, head, head_len, &dsm_small_item_pool, kFile, __LINE__) != head_len) {
        dsm_free_packet(&resp, kFile, __LINE__);
        return 1;
      }
    } else {
      uint8_t values[128];
      // Both limits matter: the first keeps the pull inside the frame, the second inside the local
      // buffer.
      if (vlen > avail || vlen > sizeof values) return 1;
      dsm_pullup(info, values, static_cast<uint16_t>(vlen), kFile, __LINE__);
      if (!command) {
        if (type == MSG_MSC && ds_mux_process_msc_msg_resp(values, vlen) != 0) return 1;
        if (type == MSG_PN)
          if (ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(static_cast<uint8_t>(values[0] & 0x3Fu)))
            ds_mux_send_outstanding_msg(c, type);
        continue;
      }
      int r = 0;
      switch (type) {
      case MSG_PN: r = ds_mux_process_pn_msg_cmd(values, vlen); break;
      case MSG_MSC: r = ds_mux_process_msc_msg_cmd(values, vlen); break;
      default: break;  // PSC, CLD, FCon, FCoff act once answered
      }
      // A refused PN or MSC gets no reply at all, and the messages behind it in the frame are left
      // unread.
      if (r != 0) return r;
      if (dsm_pushdown_tail(&resp, head, head_len, &dsm_small_item_pool, kFile, __LINE__) != head_len ||
          (vlen && dsm_pushdown_tail(&resp, values, static_cast<uint16_t>(vlen), &dsm_small_item_pool, kFile,
                                     __LINE__) != vlen)) {
        dsm_free_packet(&resp, kFile, __LINE__);
        return 1;
      }
    }
    // When the reply could not go out, the effects below are skipped too, so FCoff, PSC or CLD
    // does not take hold without the host having been answered.
    if (!send_ctrl_reply(f, resp)) continue;
    switch (type) {
    case MSG_FCON: set_flow_all(DS_MUX_FLOW_FCOFF, false, 1); break;
    case MSG_FCOFF: set_flow_all(DS_MUX_FLOW_FCOFF, true, 1); break;
    case MSG_PSC:
      // DLCI 0 is stopped as well, which is why the reply had to be sent first. ds_mux_psc_input
      // lifts this reason again when the host wakes the link.
      set_flow_all(DS_MUX_FLOW_PSC, true, 0);
      ds_mux_set_mux_state(DS_MUX_STATE_PSC);
      break;
    // The connection records and the receive state are gone after this call, so nothing more of
    // the frame may be handled.
    case MSG_CLD: ds_mux_close_down_mux(); return DS_MUX_CLOSED_DOWN;
    case MSG_TEST:
      F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_process_rx_msgs_frames test command processing is done \n");
      return result;
    default: break;
    }
  }
  return result;
}

// Convergence layer 4: the first octet says where the piece belongs.
void ds_mux_process_rx_frag_data_frames(ds_mux_dlci_conn *c, dsm_item_type **data) {
  int32_t head = dsm_pull8(data, kFile, __LINE__);
  auto drop = [&](dsm_item_type **chain) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_process_rx_frag_data_frames(): dropping dsm ptr ");
    dsm_free_packet(chain, kFile, __LINE__);
  };
  // A message longer than the port's receive queue may ever hold is dropped
  // as it grows: pieces that never ended took every item of the pool.
  auto bound = [&] {
    // After a drop reassembly is null, so the remaining middle and last pieces of that message are
    // discarded as well, until a piece that begins a new one.
    if (dsm_length_packet(c->reassembly) <= ds_mux_logical_rx_limit(c->dlci)) return;
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_process_rx_frag_data_frames(): message above %d bytes dropped",
             ds_mux_logical_rx_limit(c->dlci));
    ++e.cl4_drops;
    drop(&c->reassembly);
  };
  // Bit 0x40 marks the first piece and 0x80 the last: 0x41 begins a message, 0x01 continues it,
  // 0x81 ends it and 0xC1 is a whole message in one piece.
  switch (head) {
  case 0x41:
    if (c->reassembly) drop(&c->reassembly);
    c->reassembly = *data;
    *data = nullptr;
    bound();
    break;
  case 0x01:
  case 0x81:
    if (c->reassembly == nullptr) {
      drop(data);
      break;
    }
    dsm_append(&c->reassembly, data, kFile, __LINE__);
    bound();
    // The size check just above may have dropped the message, so a last piece does not prove there
    // is something to deliver.
    if (head == 0x81 && c->reassembly) {
      dsm_item_type *whole = c->reassembly;
      c->reassembly = nullptr;
      ds_mux_logical_input_rx_data(c->dlci, whole);
    }
    break;
  case 0xC1:
    if (c->reassembly) drop(&c->reassembly);
    ds_mux_logical_input_rx_data(c->dlci, *data);
    *data = nullptr;
    break;
  default: drop(data); break;
  }
}

// A SABM for a DLCI the module does not offer is refused with DM and F set,
// as 27.010 answers it: left unanswered, the host retries until T1 runs out.
int ds_mux_refuse_sabm(const ds_mux_frame *f) {
  if (!f->pf) return 1;
  ds_mux_frame_hdr hdr;
  ds_mux_util_fill_frame_hdr(&hdr, f->dlci, DS_MUX_FRAME_DM, false, 1, e.is_initiator != 0);
  dsm_item_type *chain = nullptr;
  if (ds_mux_util_encode_dm(&chain, &hdr) != 0 || ds_mux_phys_transmit(chain) != 0) {
    dsm_free_packet(&chain, kFile, __LINE__);
    return 1;
  }
  return 0;
}

int ds_mux_process_frame(ds_mux_frame *f) {
  // Tested ahead of the general validation, so that the refusal goes out whatever that check makes
  // of a DLCI beyond the offered ones.
  if (f->frame_type == DS_MUX_FRAME_SABM && f->dlci > DS_MUX_MAX_DLCI) return ds_mux_refuse_sabm(f);
  if (!ds_mux_io_validate_frame(f)) return 1;
  switch (f->frame_type) {
  case DS_MUX_FRAME_SABM: return ds_mux_process_sabm_cmd_frames(f);
  case DS_MUX_FRAME_UA: return 0;
  case DS_MUX_FRAME_DM: return ds_mux_process_dm_cmd_frames(f);
  case DS_MUX_FRAME_DISC: return ds_mux_process_disc_cmd_frames(f);
  default: break;
  }
  ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(f->dlci);
  // A record alone is not enough, since a PN makes one before the SABM; data and control messages
  // need the connected state.
  if (c == nullptr || c->state != DS_MUX_DLCI_CONNECTED) return 1;
  if (f->dlci == 0) return ds_mux_process_rx_msgs_frames(f);
  if (c->cl == DS_MUX_CL_4) {
    ds_mux_process_rx_frag_data_frames(c, &f->information);
  } else if (f->information) {
    dsm_item_type *data = f->information;
    // The data now belongs to this function and then to the logical port; the caller still frees
    // the frame afterwards.
    f->information = nullptr;
    if (c->cl == DS_MUX_CL_2) {
      // In convergence layer 2 the first octet carries the V.24 signals. They are applied before
      // the data, and a frame with nothing behind that octet delivers none.
      int32_t v24 = dsm_pull8(&data, kFile, __LINE__);
      if (v24 < 0) {
        F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_logical_process_rx_data_frames unable to pull up signal octet ");
        return 1;
      }
      ds_mux_logical_process_v24_signal(f->dlci, static_cast<uint8_t>(v24));
      if (data == nullptr) return 0;
    }
    ds_mux_logical_input_rx_data(f->dlci, data);
  }
  return 0;
}

// Power saving: flags wake the module and are echoed; the first valid frame
// brings it back to running.
int ds_mux_psc_input(dsm_item_type **item) {
  uint32_t n = dsm_length_packet(*item);
  bool has_flag = false, only_flags = true;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t b = 0;
    dsm_peek_byte(*item, static_cast<uint16_t>(i), &b);
    if (b == DS_MUX_FLAG) has_flag = true;
    else only_flags = false;
  }
  // While asleep, an item with at least one flag is echoed whole and moves the state to waking,
  // without being decoded. An item without a flag is discarded and the state stays.
  if (e.mux_state == DS_MUX_STATE_PSC) {
    if (has_flag && ds_mux_phys_transmit(*item) == 0) {
      *item = nullptr;
      ds_mux_set_mux_state(DS_MUX_STATE_WAKING);
    }
    dsm_free_packet(item, kFile, __LINE__);
    return 0;
  }
  // Already waking: the host is still sending flags, so they are echoed and the wait for a real
  // frame goes on.
  if (only_flags) {
    if (ds_mux_phys_transmit(*item) == 0) *item = nullptr;
    dsm_free_packet(item, kFile, __LINE__);
    return 0;
  }
  int r = ds_mux_util_decode_input(item, e.rx);
  // A clean decode is not enough, a finished frame must be queued. Otherwise the decoder is reset
  // and a partial frame is forgotten, so the waking frame has to be complete within one item.
  if (r != 0 || e.rx->head == nullptr) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_util_decode_input(): DS MUX is expecting valid frame ");
    ds_mux_util_reset_rx(e.rx);
    return 0;
  }
  ds_mux_set_mux_state(DS_MUX_STATE_RUNNING);
  // Clearing the reason on DLCI 0 can send waiting commands at once, so the state is set to
  // running first. The decoded frame stays queued for ds_mux_io_process_rx_frames.
  set_flow_all(DS_MUX_FLOW_PSC, false, 0);
  return 0;
}

}  // namespace

uint8_t ds_mux_get_mux_state() { return e.mux_state; }
void ds_mux_set_mux_state(uint8_t s) { e.mux_state = s; }
uint8_t ds_mux_get_is_initiator() { return e.is_initiator; }
void ds_mux_set_is_initiator(uint8_t v) { e.is_initiator = v; }

ds_mux_dlci_conn *ds_mux_get_dlci_conn_ptr(uint8_t dlci) {
  // DLCIs taken from received octets can be beyond the table, so the range is tested before the
  // slot is read.
  if (dlci >= DS_MUX_DLCI_COUNT || e.dlci[dlci] == nullptr || e.dlci[dlci]->dlci != dlci) return nullptr;
  return e.dlci[dlci];
}

// An existing record is returned untouched. A new one is not connected; apart from failed memory
// and a bad DLCI the result is never null.
ds_mux_dlci_conn *ds_mux_get_alloc_conn_ptr(uint8_t dlci) {
  if (dlci >= DS_MUX_DLCI_COUNT) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_get_alloc_conn_ptr Invalid DLCI ID %d", dlci);
    return nullptr;
  }
  if (e.dlci[dlci] == nullptr) {
    auto *c = static_cast<ds_mux_dlci_conn *>(sys_malloc(sizeof(ds_mux_dlci_conn)));
    if (c == nullptr) return nullptr;
    ds_mux_inititialize_dlci_conn(c, dlci);
    e.dlci[dlci] = c;
  }
  return e.dlci[dlci];
}

// Counts messages that outgrew the port's limit; pieces dropped for arriving out of sequence are
// not included.
uint32_t ds_mux_io_cl4_drops() { return e.cl4_drops; }

bool ds_mux_is_flow_enabled(uint8_t dlci) {
  ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(dlci);
  // A DLCI without a record counts as stopped. Each mask bit is a separate reason, so a channel
  // halted by both FCoff and power saving stays halted after FCon.
  return c != nullptr && c->flow_mask == 0;
}

void ds_mux_disable_flow_mask(uint8_t dlci, uint32_t reasons) {
  if (ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(dlci)) c->flow_mask |= reasons;
}

void ds_mux_enable_flow_mask(uint8_t dlci, uint32_t reasons) {
  ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(dlci);
  // Leaving early when nothing was stopped means the resume work below runs just on the change
  // from stopped to free, not on each repeated enable.
  if (c == nullptr || c->flow_mask == 0) return;
  c->flow_mask &= ~reasons;
  if (c->flow_mask != 0) return;
  if (dlci == 0) ds_mux_dlci_0_flow_enabled();
  else ds_mux_dlci_n_flow_enabled(dlci);
}

void ds_mux_prepare_and_send_msc_message(uint8_t dlci, uint8_t fc, uint8_t rtc, uint8_t dv, uint8_t ic, uint8_t rtr) {
  vekt_mutex_guard lock(ds_mux_crit());
  ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(dlci);
  if (c == nullptr || c->state != DS_MUX_DLCI_CONNECTED) return;
  // The octets are the MSC command, a length of 2, the DLCI and the signals. For DLCI 1 with rtc,
  // rtr and dv set they are 0xE3 0x05 0x07 0x8D. The signal arguments must be 0 or 1, or they
  // spill into neighbouring bits.
  uint8_t msg[4] = {0xE3, 0x05, static_cast<uint8_t>((dlci << 2) | 0x03),
                    static_cast<uint8_t>(0x01 | fc << 1 | rtc << 2 | rtr << 3 | ic << 6 | dv << 7)};
  dsm_item_type *chain = dsm_buf_to_packet(msg, sizeof msg);
  auto *rec = static_cast<ds_mux_cmd_rec *>(sys_calloc(1, sizeof(ds_mux_cmd_rec)));
  if (chain == nullptr || rec == nullptr) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_prepare_and_send_msc_message unable to allocate DSM item");
    dsm_free_packet(&chain, kFile, __LINE__);
    sys_free(rec);
    return;
  }
  ds_mux_frame_hdr hdr;
  // The frame is addressed to DLCI 0, while the record is kept on the channel it describes. It is
  // encoded once here and stored, so repeats are identical.
  ds_mux_util_fill_data_frame_hdr(&hdr, 0, DS_MUX_FRAME_UIH);
  hdr.length = sizeof msg;
  if (ds_mux_util_encode_frame(&chain, &hdr) != 0) {
    dsm_free_packet(&chain, kFile, __LINE__);
    sys_free(rec);
    return;
  }
  rec->msg_type = msg[0];
  rec->len = static_cast<uint8_t>(dsm_packet_to_buf(&chain, rec->frame, sizeof rec->frame));
  // A command goes out at once when none is unanswered, else it joins the tail, so the host sees
  // signal changes in the order they happened.
  if (c->outstanding == nullptr) {
    c->outstanding = rec;
    send_and_arm(c, 1);
  } else {
    if (c->pending_tail) c->pending_tail->next = rec;
    else c->pending_head = rec;
    c->pending_tail = rec;
  }
}

// The opener's callbacks that a frame caused run after that frame, outside
// the critical section.
int ds_mux_io_rx_sig_hdlr(uint8_t, void *) {
  for (;;) {
    {
      vekt_mutex_guard lock(ds_mux_crit());
      dsm_watermark_type *wm = ds_mux_phy_get_rx_wmk();
      // The watermark can be gone when the multiplexer was closed down between two passes, as the
      // lock is released in between.
      if (wm == nullptr) return 0;
      dsm_item_type *item = dsm_dequeue(wm, kFile, __LINE__);
      if (item == nullptr) return 0;
      switch (e.mux_state) {
      case DS_MUX_STATE_RUNNING: {
        int r = ds_mux_util_decode_input(&item, e.rx);
        // A decoding error is logged and no more: frames completed before the bad bytes are still
        // handled below.
        if (r != 0)
          F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR,
                   "ds_mux_io_rx_sig_hdlr(): Aborting Rx processing fordsm ptr 0x%x result %d ",
                   reinterpret_cast<uintptr_t>(item), r);
        break;
      }
      case DS_MUX_STATE_PSC:
      case DS_MUX_STATE_WAKING: ds_mux_psc_input(&item); break;
      default: dsm_free_packet(&item, kFile, __LINE__); break;
      }
    }
    if (ds_mux_io_process_rx_frames() == DS_MUX_CLOSED_DOWN) return 0;
  }
}

// Every frame decoded so far, one at a time; DS_MUX_CLOSED_DOWN when one
// closed the multiplexer down (the frames behind it went with it).
int ds_mux_io_process_rx_frames() {
  for (;;) {
    int r;
    {
      vekt_mutex_guard lock(ds_mux_crit());
      // Checked each time round, because a deferred call of the previous frame may have closed the
      // multiplexer and freed the receive state.
      ds_mux_frame *f = e.rx ? ds_mux_util_dequeue_frame(e.rx) : nullptr;
      if (f == nullptr) return 0;
      r = ds_mux_process_frame(f);
      // The frame was taken off the queue beforehand, so it is still this function's to free even
      // when handling it tore down the receive state.
      ds_mux_util_free_frame(f);
    }
    // Comes before the test for closing down, so that callbacks caused by the closing frame itself
    // are run too.
    ds_mux_run_deferred_calls();
    if (r == DS_MUX_CLOSED_DOWN) return r;
    if (r != 0) F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_io_rx_sig_hdlr():  Rx frame processing   result %d ", r);
  }
}

void ds_mux_disconnect_dlci(uint8_t dlci) {
  ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(dlci);
  if (c == nullptr) return;
  if (dlci != 0) {
    // The port is told while the record still exists. DLCI 0 has neither a logical port nor a
    // signal of its own here.
    ds_mux_logical_notify_disconneted_dlci(dlci);
    ds_mux_disable_sig(ds_mux_get_sig_by_id(dlci));
  }
  ds_mux_de_inititialize_dlci_conn(c);
  sys_free(c);
  // With the slot empty, lookups find no connection and a later SABM or PN starts from a fresh
  // record.
  e.dlci[dlci] = nullptr;
}

// Frees the records alone: unlike ds_mux_disconnect_dlci it neither notifies the logical ports nor
// disables their signals.
void ds_mux_free_all_dlci() {
  for (uint8_t d = 0; d < DS_MUX_DLCI_COUNT; ++d) {
    if (e.dlci[d] == nullptr) continue;
    ds_mux_de_inititialize_dlci_conn(e.dlci[d]);
    sys_free(e.dlci[d]);
    e.dlci[d] = nullptr;
  }
}

void ds_mux_close_down_mux() {
  // The DISC and CLD handlers get here with this lock already held by the same thread, so the
  // mutex has to allow nested locking.
  vekt_mutex_guard lock(ds_mux_crit());
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "ds_mux_close_down_mux Closing down MUX functionality");
  // The data channels go first and the control channel last.
  for (uint8_t d : {1, 2, 3, 0}) ds_mux_disconnect_dlci(d);
  ds_mux_report_event(DS_MUX_EVENT_CLOSED_DOWN);
  ds_muxi_deinit();
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "ds_mux_close_down_mux MUX Closed down ");
}

void ds_mux_update_phy_port_open_status(int status) {
  vekt_mutex_guard lock(ds_mux_crit());
  // A status of 0 means the physical port is open. The record of DLCI 0 is made here, unconnected,
  // for the host's SABM to find; failing to make it counts as a failed start.
  if (status == 0 && ds_mux_get_alloc_conn_ptr(0) != nullptr) {
    ds_mux_set_mux_state(DS_MUX_STATE_RUNNING);
    ds_mux_logical_rdm_assign_ports();
    ds_mux_report_event(DS_MUX_EVENT_UP);
    return;
  }
  ds_mux_report_event(DS_MUX_EVENT_START_FAILED);
  ds_muxi_deinit();
}

bool ds_mux_io_init() {
  e.rx = static_cast<ds_mux_io_rx_info *>(sys_calloc(1, sizeof(ds_mux_io_rx_info)));
  if (e.rx == nullptr) return false;
  // Lets the decoder hold each frame to the N1 of its own DLCI, including values a PN has just
  // changed.
  e.rx->info_limit = ds_mux_io_info_limit;
  return true;
}

void ds_mux_io_deinit() {
  // Makes a second call, or one after a failed ds_mux_io_init, do nothing.
  if (e.rx == nullptr) return;
  // Frames still queued hang off the receive state, so they are released before it is freed.
  ds_mux_util_reset_rx(e.rx);
  sys_free(e.rx);
  e.rx = nullptr;
}
