// The AT commands the modem forwards back to the bridge (+IPR, +CMUX) and
// multiplexer mode: the host port AT+CMUX came on (UART1 or the USB modem
// port) under the 27.010 multiplexer, whose DLCIs 1 to 3
// (logical ports 0x0901-0x0903) the bridge joins to the modem's data ports
// 1035, 1036 and 1037.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "memheap.h"
#include "DalUart.h"
#include "atfwd.h"
#include "dsm_packet.h"
#include "err.h"
#include "f3_msg.h"
#include "siors232_mdd.h"
#include "tlx_bridge_i.h"

namespace {

constexpr const char *kFile = __FILE_NAME__;
// The command's argument tells the bridge task which of the two AT commands to serve;
// tlx_bridge_at_cmd_handler_cb sends 0 for a name that is neither.
constexpr uint32_t kKindCmux = 1, kKindIpr = 2;
// The mode, the subset and the port speed, then the six numbers N1, T1, N2, T2, T3 and k:
// tokenize_cmux reads them in this order.
constexpr uint32_t kCmuxTokens = 9;
// Paired by index with kChannelLogical: channel c joins kChannelSmd[c] to kChannelLogical[c],
// which is DLCI c + 1. Channel 0 is thus port 1035 and DLCI 1. A change to one array needs the
// same change in the other.
constexpr sio_port_id kChannelSmd[kTlxMuxChannels] = {1035, 1036, 1037};
constexpr sio_port_id kChannelLogical[kTlxMuxChannels] = {DS_MUX_SIO_PORT_1, DS_MUX_SIO_PORT_2, DS_MUX_SIO_PORT_3};

struct ipr_row {
  uint16_t code;
  uint32_t rate;
};
// Links the serial driver's bit rate code to the number typed in AT+IPR; code 17, with which the
// bridge opens a UART, is 115200. The rows ascend by rate, and AT+IPR=? lists them in this order.
constexpr ipr_row kIpr[] = {{6, 300},        {7, 600},        {8, 1200},       {9, 2400},       {10, 4800},
                            {11, 9600},      {12, 14400},     {13, 19200},     {14, 38400},     {15, 57600},
                            {16, 76800},     {17, 115200},    {18, 230400},    {19, 460800},    {20, 921600},
                            {21, 1000000},   {22, 1200000},   {23, 1209677},   {24, 1250000},   {25, 1293103},
                            {26, 1339286},   {27, 1388889},   {28, 1442308},   {29, 1500000},   {30, 1562500},
                            {31, 1630435},   {32, 1704545},   {33, 1785714},   {34, 2000000},   {35, 2900000},
                            {36, 3000000},   {37, 3200000},   {38, 3686400},   {39, 4000000}};

const ipr_row *ipr_by_code(uint16_t code) {
  for (const ipr_row &r : kIpr)
    if (r.code == code) return &r;
  return nullptr;
}
const ipr_row *ipr_by_rate(uint32_t rate) {
  for (const ipr_row &r : kIpr)
    if (r.rate == rate) return &r;
  return nullptr;
}

// Result 1 is sent with each success and 0 with each refusal; text is null when there is no
// information line to show.
void respond(const char *name, const char *text, int32_t result) { zubo_atfwd_send_response(name, text, result); }

// The context has room for one response buffer. A second call before free_resp would overwrite the
// pointer and leak the first buffer, so each command makes one at most. The result can be null,
// and callers test it.
char *resp_buf() {
  tlx_bridge_ctx.at_resp = static_cast<char *>(sys_calloc(1, kTlxRespBufSize));
  return tlx_bridge_ctx.at_resp;
}
void free_resp() {
  sys_free(tlx_bridge_ctx.at_resp);
  tlx_bridge_ctx.at_resp = nullptr;
}
void free_args() {
  sys_free(tlx_bridge_ctx.at_args);
  tlx_bridge_ctx.at_args = nullptr;
}

// ---- +IPR -----------------------------------------------------------------------

tlx_bridge_port *ipr_uart_record(sio_port_id smd) {
  // A record counts as a UART here once tlx_bridge_restore_port_state has marked its stream in
  // saved_phys_stream. The modem port alone is not enough: a bridged USB port has a record too,
  // but tlx_bridge_sio_open leaves it unmarked.
  for (tlx_bridge_port &r : tlx_bridge_ports)
    if (r.smd_port == smd && r.saved_phys_stream != SIO_NO_STREAM_ID) return &r;
  return nullptr;
}

// A rate text is decimal digits only; anything else is no rate.
bool parse_rate(const char *s, uint32_t *out) {
  // Nine digits keep the sum below within 32 bits: the largest, 999999999, is under 4294967295. On
  // any refusal *out keeps the caller's value.
  if (s == nullptr || *s == '\0' || strlen(s) > 9) return false;
  uint32_t v = 0;
  for (const char *c = s; *c; ++c) {
    if (!isdigit(static_cast<unsigned char>(*c))) return false;
    v = v * 10 + static_cast<uint32_t>(*c - '0');
  }
  *out = v;
  return true;
}

// Runs on the bridge task and answers from the context that tlx_bridge_at_cmd_handler_cb filled. A
// read or a test is finished here. A set only notes the new rate and answers OK; the UART is
// switched later, by tlx_bridge_apply_rate_if_due and tlx_bridge_post_process_at_cmd.
void process_ipr() {
  const uint32_t idx = tlx_bridge_ctx.at_port_idx;
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_process_ipr for %d", idx);
  // The port index becomes a modem port, for example 6 becomes 1025 and 11 becomes 1045. Anything
  // outside 6 to 11 gives 0 and is refused before a record is looked for, since a record not in
  // use also has smd_port 0 and could be confused with it.
  sio_port_id smd = (idx >= 6 && idx <= 11) ? tlx_bridge_idx_to_modem_smd_port(idx) : 0;
  if (smd == 0) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "Incorrect SMD port from modem for IPR %d", idx);
    respond("+IPR", nullptr, 0);
    free_args();
    return;
  }
  tlx_bridge_port *uart = ipr_uart_record(smd);
  switch (tlx_bridge_ctx.at_op) {
  case ATFWD_OP_READ: {
    // The answer for a port with no marked UART, such as a USB port, which has no line rate to
    // fetch.
    uint32_t rate = 115200;
    if (uart) {
      uint16_t code = 0;
      sio_ioctl_param p{};
      p.bitrate_out = &code;
      sio_ioctl(uart->saved_phys_stream, SIO_CTL_GET_BITRATE, &p);
      // Between the OK reaching the host and the end of the flush the UART still runs at the old
      // rate. The host has already been promised the new one, so that is what is reported.
      if (uart->rate_due) code = uart->pending_bitrate;
      const ipr_row *row = ipr_by_code(code);
      if (row == nullptr) {
        F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "Fetched invalid baud rate from UART %d", code);
        respond("+IPR", nullptr, 0);
        break;
      }
      rate = row->rate;
    }
    char *b = resp_buf();
    if (b == nullptr) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, " Not able to allocate memory for at_resp_buf");
      respond("+IPR", nullptr, 0);
      break;
    }
    // No space after the colon here, in the test's list and in +CMUX=?:
    // these are the texts the module's hosts match.
    snprintf(b, kTlxRespBufSize, "+IPR:%u \n\r", rate);
    respond("+IPR", b, 1);
    break;
  }
  case ATFWD_OP_SET: {
    // In multiplexer mode the command can come over a DLCI, whose modem port (1035 to 1037) has no
    // marked record of its own. It is then let through to the search below, which finds the UART
    // itself.
    if (uart == nullptr && !tlx_bridge_ctx.mux_mode) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, " IPR Baud rate setting is not supported on USB");
      respond("+IPR", nullptr, 0);
      break;
    }
    // Without a record of its own the command applies to the first bridge whose marked stream is
    // still the one open. The test against 0 passes over a record that is still all zeros, where
    // both streams would compare equal.
    tlx_bridge_port *target = uart;
    if (target == nullptr)
      for (tlx_bridge_port &r : tlx_bridge_ports)
        if (r.saved_phys_stream != 0 && r.saved_phys_stream != SIO_NO_STREAM_ID &&
            r.saved_phys_stream == r.phys_stream) {
          target = &r;
          break;
        }
    uint32_t rate = 0;
    // The rate stays 0 when the text is no number, so the log below shows 0 for such input. A
    // number such as 115201 parses but has no row, and is refused as well.
    const ipr_row *row = parse_rate(tlx_bridge_ctx.at_args, &rate) ? ipr_by_rate(rate) : nullptr;
    // A rate of the table that the UART cannot run at would answer OK and
    // then leave the line where it was.
    if (row == nullptr || !tlx_bridge_ipr_code_settable(target ? target->phys_port : 0, row->code)) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "Invalid Baud rate from modem for IPR %d", rate);
      respond("+IPR", nullptr, 0);
      break;
    }
    if (target == nullptr) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, " IPR Baud rate setting is not supported on USB");
      respond("+IPR", nullptr, 0);
      break;
    }
    uart = target;
    // Three things must come together before the rate changes: this request (rate_waiting), the
    // daemon's post-process callback (rate_posted) and the OK seen on its way to the host
    // (rate_ok_passed). The last two may come in either order. They are cleared here so that marks
    // left by an earlier command cannot switch the rate before this command's own OK.
    uart->pending_bitrate = row->code;
    uart->rate_waiting = 1;
    uart->rate_posted = uart->rate_ok_passed = 0;
    // ends_ok follows the stream only while something waits for an OK, so a half-finished match
    // from an earlier wait could still be stored. The new wait starts from the first character.
    uart->ok_matched = 0;
    respond("+IPR", nullptr, 1);
    break;
  }
  case ATFWD_OP_TEST: {
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, " Received AT+IPR=?");
    char *b = resp_buf();
    if (b == nullptr) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, " Not able to allocate memory for at_resp_buf");
      respond("+IPR", nullptr, 0);
      break;
    }
    // Only the rates a set would take are offered.
    size_t n = static_cast<size_t>(snprintf(b, kTlxRespBufSize, "+IPR:"));
    // snprintf returns the length it wanted, so n can pass the buffer's size once the list is cut.
    // The test of n keeps the size minus n from wrapping to a huge number. The count starts at 5
    // for the prefix, and a rate of 9600 adds 5 more, its space included.
    for (const ipr_row &r : kIpr)
      if (tlx_bridge_ipr_code_settable(uart ? uart->phys_port : 0, r.code) && n < kTlxRespBufSize)
        n += static_cast<size_t>(snprintf(b + n, kTlxRespBufSize - n, "%u ", r.rate));
    if (n < kTlxRespBufSize) snprintf(b + n, kTlxRespBufSize - n, "\n\r");
    respond("+IPR", b, 1);
    break;
  }
  default: respond("+IPR", nullptr, 0); break;
  }
  // Reached by every case above through its break, after the response has been sent. The argument
  // text is needed until then, since the set parses it in place.
  free_resp();
  free_args();
}

// ---- +CMUX ---------------------------------------------------------------------

// Fills the record from the NUL-separated parameters; false when one does
// not fit its field (a one-character field longer than one, a number longer
// than the 7 digits of its buffer) or the arguments were cut when copied.
bool tokenize_cmux(const char *a, ds_mux_cmux_params *p) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_tokenize_cmux_input()");
  // Set when the copy was cut short. A cut number could still look valid, for example 127
  // shortened to 12, so nothing is read from such a buffer.
  if (tlx_bridge_ctx.at_args_bad) return false;
  const uint32_t end = kTlxArgBufSize - 1;
  // Reads a field of one character at most and moves past its NUL. An empty field leaves the
  // record's 0, which validate_cmux takes as not given. The character is not checked to be a
  // digit: 'A' is stored as 17 and left for the multiplexer's setter to judge.
  auto one_char = [&](uint32_t at, uint8_t *field, uint32_t *next) {
    if (a[at] == '\0') {
      *next = at + 1;
      return true;
    }
    if (a[at + 1] != '\0') return false;
    *field = static_cast<uint8_t>(a[at] - '0');
    *next = at + 2;
    return true;
  };
  uint32_t pos = 0;
  // The mode is the one parameter that must be present, and it must be a single character.
  if (a[0] == '\0' || a[1] != '\0') return false;
  p->mode = static_cast<uint8_t>(a[0] - '0');
  // Past the mode and its NUL. With 0,0,5,127 the bytes are '0' NUL '0' NUL '5' NUL '1' '2' '7'
  // NUL: the subset is read at 2, the port speed at 4, and N1 starts at 6 and ends before the NUL
  // at 9.
  pos = 2;
  if (!one_char(pos, &p->subset, &pos)) return false;
  if (!one_char(pos, &p->port_speed, &pos)) return false;
  uint32_t values[6] = {};
  // The six numbers in the order N1, T1, N2, T2, T3, k. An empty text converts to 0, which stands
  // for not given, the same as a typed 0.
  for (uint32_t &v : values) {
    char tok[8] = {};
    uint32_t n = 0;
    while (pos < end && a[pos] != '\0') {
      // Seven characters and the NUL fill tok, which starts zeroed and so stays terminated. Seven
      // digits also fit 32 bits with room to spare.
      if (n >= sizeof tok - 1) return false;
      tok[n++] = a[pos++];
    }
    // Running into the end of the buffer means that no NUL closed this number, so it may be
    // incomplete.
    if (pos >= end) return false;
    ++pos;
    for (uint32_t i = 0; i < n; ++i)
      if (!isdigit(static_cast<unsigned char>(tok[i]))) return false;
    v = static_cast<uint32_t>(strtoul(tok, nullptr, 10));
  }
  // Clamped rather than cut to the field's width: 65536 cast to 16 bits would be 0 and read as not
  // given. The return below refuses such a value in any case.
  p->n1 = static_cast<uint16_t>(values[0] > 0xFFFF ? 0xFFFF : values[0]);
  p->t1 = static_cast<uint16_t>(values[1] > 0xFFFF ? 0xFFFF : values[1]);
  p->n2 = static_cast<uint8_t>(values[2] > 0xFF ? 0xFF : values[2]);
  p->t2 = static_cast<uint16_t>(values[3] > 0xFFFF ? 0xFFFF : values[3]);
  // Stored at full width, but validate_cmux hands the setter the low 16 bits. The limit in the
  // return below is what keeps 65537 from passing as 1.
  p->t3 = values[4];
  p->k = static_cast<uint8_t>(values[5] > 0xFF ? 0xFF : values[5]);
  // A value that does not fit its field is one no setter takes.
  return values[0] <= 0xFFFF && values[1] <= 0xFFFF && values[2] <= 0xFF && values[3] <= 0xFFFF &&
         values[4] <= 0xFFFF && values[5] <= 0xFF;
}

bool validate_cmux(ds_mux_cmux_params *p) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_validate_cmux_params()");
  bool ok = true;
  // The values to test are taken from this copy, so they stay as the host gave them whatever a
  // setter does to *p.
  ds_mux_cmux_params in = *p;
  // Every setter is tried; each refusal is logged with its own text.
#define TLX_CHECK(given, setter, value, text)                                   \
  if ((given) && setter((value), p) != DS_MUX_SUCCESS) {                        \
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, text, static_cast<uint32_t>(value));   \
    ok = false;                                                                 \
  }
  // The mode is tested even when it is 0, because 0 is a mode in its own right. For the other
  // parameters 0 means that the host left them out, and their setters are not called.
  TLX_CHECK(true, ds_mux_set_oprt_mode, in.mode, "cmux_params invalid operating mode:%d")
  TLX_CHECK(in.subset != 0, ds_mux_set_subset, in.subset, "cmux_params invalid subset:%d")
  TLX_CHECK(in.port_speed != 0, ds_mux_set_port_speed, in.port_speed, "cmux_params invalid port speed:%d")
  TLX_CHECK(in.n1 != 0, ds_mux_set_N1, in.n1, "cmux_params invalid frame_size_N1:%d")
  TLX_CHECK(in.t1 != 0, ds_mux_set_T1, in.t1, "cmux_params invalid response_timer_T1:%d")
  TLX_CHECK(in.n2 != 0, ds_mux_set_N2, in.n2, "cmux_params re_transmissions_N2:%d")
  TLX_CHECK(in.t2 != 0, ds_mux_set_T2, in.t2, "cmux_params response_timer_T2:%d")
  TLX_CHECK(in.t3 != 0, ds_mux_set_T3, in.t3 & 0xFFFFu, "cmux_params wake_up_timer_T3:%d")
  TLX_CHECK(in.k != 0, ds_mux_set_K, in.k, "cmux_params window_size_k:%d")
#undef TLX_CHECK
  return ok;
}

void cmux_current() {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_get_current_cmux_params()");
  char *b = resp_buf();
  if (b == nullptr) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "tlx_bridge_get_current_cmux_params Not able to allocate memory for at_resp_buf");
    return;
  }
  // The multiplexer's own record is asked for in multiplexer mode only. Outside it, or if no
  // record comes back, the fixed text below answers, in the order mode, subset, port speed, N1,
  // T1, N2, T2, T3, k.
  const ds_mux_cmux_params *s = tlx_bridge_ctx.mux_mode ? ds_mux_get_params() : nullptr;
  if (!tlx_bridge_ctx.mux_mode) F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "MUX Mode not ON returning default params");
  if (s)
    snprintf(b, kTlxRespBufSize, "+CMUX: %d,%d,%d,%d,%d,%d,%d,%d,%d\n\r", s->mode, s->subset, s->port_speed, s->n1,
             s->t1, s->n2, s->t2, static_cast<int>(s->t3), s->k);
  else
    snprintf(b, kTlxRespBufSize, "+CMUX: %d,%d,%d,%d,%d,%d,%d,%d,%d\n\r", 0, 0, 1, 31, 10, 3, 30, 10, 2);
  respond("+CMUX", b, 1);
  free_resp();
}

// The answer is a fixed text, not derived from the setters. If the limits that validate_cmux gets
// from them change, this text has to be changed by hand.
void cmux_supported() {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_get_supported_cmux_params()");
  char *b = resp_buf();
  if (b == nullptr) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "tlx_bridge_get_supported_cmux_params Not able to allocate memory for at_resp_buf");
    return;
  }
  // The ranges the multiplexer's setters take: the subsets whose frames it
  // builds (UIH, UI) and the longest information field its codec carries.
  snprintf(b, kTlxRespBufSize, "+CMUX:(0),(0-1),(1-6),(1-32767),(1-255),(0-100),(2-255),(1-255),(1-7)\n\r");
  respond("+CMUX", b, 1);
  free_resp();
}

// The bridge whose modem port the command was typed on. Taking bridge 0
// whatever the port, AT+CMUX on the USB modem port answered OK and then put
// UART1 under the multiplexer (or nothing, with UART1 not bridged), while the
// USB host's frames went to the modem's AT processor as text.
uint32_t cmux_bridge() {
  // Index 11 gives modem port 1045, which bridge 1 holds, and index 6 gives 1025 of bridge 0. A
  // record counts only while its host stream is open. Bridge 0 is the answer when nothing matches.
  const uint32_t idx = tlx_bridge_ctx.at_port_idx;
  const sio_port_id smd = (idx >= 6 && idx <= 11) ? tlx_bridge_idx_to_modem_smd_port(idx) : 0;
  for (uint32_t b = 0; smd != 0 && b < TLX_BRIDGE_COUNT; ++b)
    if (tlx_bridge_ports[b].smd_port == smd && tlx_bridge_ports[b].phys_stream != SIO_NO_STREAM_ID) return b;
  return 0;
}

// A set only prepares the multiplexer. After the OK, enter_mux_pending makes
// tlx_bridge_sio_forward watch the text to the host, and when the OK has gone out it calls
// ds_mux_active_init. The event callback then enters multiplexer mode.
void process_cmux() {
  switch (tlx_bridge_ctx.at_op) {
  case ATFWD_OP_NAME:
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Received AT+CMUX with Name only which is not supported");
    respond("+CMUX", nullptr, 0);
    break;
  case ATFWD_OP_SET: {
    // Channel mode opens these three modem ports itself, so none may be held by a bridge. The
    // check looks at the bridge records and not at the multiplexer's channels, whose modem streams
    // stay open after a session and must not block the next one.
    for (const tlx_bridge_port &r : tlx_bridge_ports)
      if ((r.smd_port == 1035 || r.smd_port == 1036 || r.smd_port == 1037) && r.smd_stream != SIO_NO_STREAM_ID) {
        F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR,
                 "tlx_bridge_validate_atfwd_cmux_params: SMD port  intended for CMUX already in use %d", r.smd_port);
        respond("+CMUX", nullptr, 0);
        // This return passes by the free at the end of the function, so the arguments are released
        // here.
        free_args();
        return;
      }
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "Received AT+CMUX =<parameters>");
    auto *p = static_cast<ds_mux_cmux_params *>(sys_calloc(1, sizeof(ds_mux_cmux_params)));
    if (p == nullptr) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR,
             "tlx_bridge_validate_atfwd_cmux_params: Not able to allocate memory for cmux_params");
      break;
    }
    tlx_bridge_ctx.cmux_params = p;
    bool ok = tlx_bridge_ctx.at_args && tokenize_cmux(tlx_bridge_ctx.at_args, p) && validate_cmux(p);
    // Already in multiplexer mode, or started and not yet up: the
    // multiplexer would refuse the start after the OK.
    ok = ok && !tlx_bridge_ctx.mux_mode && !tlx_bridge_ctx.enter_mux_pending;
    // The order of the tests matters: the multiplexer is not touched unless the parameters are
    // good and no session is running or starting, so a repeated AT+CMUX leaves a live session
    // alone.
    if (ok && ds_mux_passive_init(p) == DS_MUX_SUCCESS) {
      respond("+CMUX", nullptr, 1);
      // Setting this after the response is in time: the modem's OK comes back as a queued command,
      // and the bridge task takes that one up after this one has ended.
      tlx_bridge_ctx.enter_mux_pending = 1;
      // Kept for the whole session and after it: forwarding, the DTR changes and the dropping of
      // trailing flags all refer to this bridge.
      tlx_bridge_ctx.mux_bridge = static_cast<uint8_t>(cmux_bridge());
      tlx_bridge_ports[tlx_bridge_ctx.mux_bridge].ok_matched = 0;
    } else {
      respond("+CMUX", nullptr, 0);
    }
    sys_free(p);
    tlx_bridge_ctx.cmux_params = nullptr;
    break;
  }
  case ATFWD_OP_READ:
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "Received AT+CMUX?");
    cmux_current();
    break;
  case ATFWD_OP_TEST:
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "Received AT+CMUX=?");
    cmux_supported();
    break;
  default: break;
  }
  free_args();
}

// ---- multiplexer channels ---------------------------------------------------------

tlx_bridge_mux_channel *channel(uint32_t c) {
  // Null until enter_mux_mode first makes the channel records. Commands and callbacks that come
  // before that, or carry an index above 2, therefore end without effect in the callers that test
  // the result.
  if (tlx_bridge_ctx.mux_info == nullptr || c >= kTlxMuxChannels) return nullptr;
  return &tlx_bridge_ctx.mux_info->ch[c];
}

// The receive callback is handed the packet chain and nothing else, so the channel number is built
// into a separate function for each channel. The chain is taken over by clearing the caller's
// pointer; from then on the command owns it.
template <uint32_t C>
void ch_smd_rx(dsm_item_type **chain) {
  if (chain == nullptr || *chain == nullptr) return;
  tlx_bridge_cmd *c = tlx_bridge_must_get_cmd_buf();
  c->id = TLX_CMD_MUX_SMD_TO_LOGICAL;
  c->arg = C;
  c->packet = *chain;
  *chain = nullptr;
  // Queued first, signalled second: a task woken before the command is in the queue could find
  // nothing to do and go back to waiting.
  tlx_bridge_enqueue_cmd(c);
  tlx_bridge_notify_task();
}
constexpr sio_rx_func_ptr kChSmdRx[kTlxMuxChannels] = {ch_smd_rx<0>, ch_smd_rx<1>, ch_smd_rx<2>};

// The channel's queue towards the modem has drained, so the host's side may send again. The change
// is queued so that the bridge task makes it; it ends in tlx_bridge_ds_mux_set_flow_ctl with side
// 0. ch_wm_high is the opposite step.
void ch_wm_low(dsm_watermark_type *, void *d) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_enable_logical() ");
  tlx_bridge_queue_simple(TLX_CMD_MUX_SMD_WM_LOW, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d)));
}
void ch_wm_high(dsm_watermark_type *, void *d) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_enable_logical() ");
  tlx_bridge_queue_simple(TLX_CMD_MUX_SMD_WM_HIGH, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d)));
}
// The queues of the logical stream only log their marks; they start and stop no flow.
void log_wm(dsm_watermark_type *, void *d) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "tlx_bridge_ds_mux_logical_wm_%u ", reinterpret_cast<uintptr_t>(d));
}

// Host data of DLCI c+1, on the thread that queued it (the multiplexer's).
void logical_rx_drain(dsm_watermark_type *, void *d) {
  uint32_t c = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d));
  tlx_bridge_mux_channel *ch = channel(c);
  if (ch == nullptr) return;
  // Takes packets until none is left, going straight to the modem's stream without the command
  // queue. Without a modem stream the data is freed, as there is nowhere to keep it.
  while (dsm_item_type *p = ds_mux_logical_dequeue_rx(static_cast<uint8_t>(c + 1))) {
    if (ch->smd_stream == SIO_NO_STREAM_ID)
      dsm_free_packet(&p, kFile, __LINE__);
    else
      tlx_bridge_transmit_items(ch->smd_stream, p);
  }
}

template <uint32_t C, int8_t ID>
void ch_line_cb(void *) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_ds_mux_line_cb_%u ", C);
  tlx_bridge_queue_simple(ID, C);
}
template <uint32_t C>
struct ch_lines {
  // The order DTR, carrier, ring must match the watch array in logical_sio_open, which registers
  // entry i of these tables for line i.
  static constexpr void (*smd[3])(void *) = {ch_line_cb<C, TLX_CMD_MUX_SMD_DTR>, ch_line_cb<C, TLX_CMD_MUX_SMD_CD>,
                                             ch_line_cb<C, TLX_CMD_MUX_SMD_RI>};
  static constexpr void (*logical[3])(void *) = {ch_line_cb<C, TLX_CMD_MUX_LOG_DTR>,
                                                 ch_line_cb<C, TLX_CMD_MUX_LOG_CD>, ch_line_cb<C, TLX_CMD_MUX_LOG_RI>};
};
void (*const *const kChSmdLines[kTlxMuxChannels])(void *) = {ch_lines<0>::smd, ch_lines<1>::smd, ch_lines<2>::smd};
void (*const *const kChLogLines[kTlxMuxChannels])(void *) = {ch_lines<0>::logical, ch_lines<1>::logical,
                                                             ch_lines<2>::logical};

// The close's completion carries no argument, hence one function for each channel. It only queues
// a command, so the queues are dealt with on the bridge task.
template <uint32_t C>
void logical_close_done() {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_ds_mux_logical_sio_close, channel id %u ", C);
  tlx_bridge_queue_simple(TLX_CMD_MUX_LOG_CLOSE, C);
}
constexpr sio_done_cb kLogicalCloseDone[kTlxMuxChannels] = {logical_close_done<0>, logical_close_done<1>,
                                                            logical_close_done<2>};

// Called while enter_mux_mode builds the channels, when the record is sure to exist, so channel()
// is not tested. If the open fails the stream stays unset, and the DTR change and the data path
// from the host both pass over it.
void smd_sio_open(uint32_t c, sio_port_id port) {
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_ds_mux_smd_sio_open: smd_port_id%d, index %d", port, c);
  tlx_bridge_mux_channel *ch = channel(c);
  void *data = reinterpret_cast<void *>(static_cast<uintptr_t>(c));
  tlx_bridge_init_wm(&ch->smd_tx_wm, &ch->smd_tx_q, ch_wm_low, ch_wm_high, data);
  uint32_t block[4] = {};
  sio_open_type o;
  tlx_bridge_init_open_record(&o, &ch->smd_tx_wm, kChSmdRx[c], block);
  o.port_id = port;
  ch->smd_stream = sio_open(&o);
  tlx_bridge_change_dtr(1, ch->smd_stream);
}

bool logical_sio_open(uint32_t c) {
  sio_port_id port = kChannelLogical[c];
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_ds_mux_logical_sio_open: logical_sio_port_id%d, index %d", port, c);
  tlx_bridge_mux_channel *ch = channel(c);
  if (ch == nullptr) return false;
  // Both the start of multiplexer mode and a device mapper open can ask for the same channel. The
  // second request finds it open and succeeds without opening it twice.
  if (ch->logical_stream != SIO_NO_STREAM_ID) return true;
  void *data = reinterpret_cast<void *>(static_cast<uintptr_t>(c));
  // The queues are made again after tlx_bridge_ds_mux_sio_close has destroyed them. If an earlier
  // open failed they still exist, and are used as they are instead of being initialised twice.
  if (!ch->wms_made) {
    tlx_bridge_init_wm(&ch->logical_tx_wm, &ch->logical_tx_q, log_wm, log_wm, data);
    tlx_bridge_init_wm(&ch->logical_rx_wm, &ch->logical_rx_q, log_wm, log_wm, data);
    ch->logical_rx_wm.on_non_empty = logical_rx_drain;
    ch->logical_rx_wm.non_empty_data = data;
    ch->wms_made = true;
  }
  uint32_t block[4] = {};
  sio_open_type o;
  // No receive function is given: host data arrives in logical_rx_wm, set on the next line, and
  // logical_rx_drain takes it from there.
  tlx_bridge_init_open_record(&o, &ch->logical_tx_wm, nullptr, block);
  o.rx_queue = &ch->logical_rx_wm;
  o.port_id = port;
  ch->logical_stream = sio_open(&o);
  if (ch->logical_stream == SIO_NO_STREAM_ID) return false;
  // Line changes are relayed between two streams, so they are watched only if the modem side is
  // open. That is why enter_mux_mode opens the modem streams first.
  if (ch->smd_stream != SIO_NO_STREAM_ID) {
    const sio_ioctl_cmd watch[3] = {SIO_CTL_WATCH_DTR_ARG, SIO_CTL_WATCH_CARRIER_ARG, SIO_CTL_WATCH_RING_ARG};
    for (uint32_t i = 0; i < 3; ++i) {
      sio_ioctl_param a{};
      a.cb_arg = {kChSmdLines[c][i], nullptr};
      sio_ioctl(ch->smd_stream, watch[i], &a);
      sio_ioctl_param b{};
      b.cb_arg = {kChLogLines[c][i], nullptr};
      sio_ioctl(ch->logical_stream, watch[i], &b);
    }
  }
  // Both directions start with receive flow on. Later the channel's watermark commands switch side
  // 0 only.
  tlx_bridge_ds_mux_set_flow_ctl(c, 0, true);
  tlx_bridge_ds_mux_set_flow_ctl(c, 1, true);
  return true;
}

void logical_ch_open() {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_ds_mux_logical_ch_open ");
  if (tlx_bridge_ctx.mux_info == nullptr) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "tlx_bridge_ds_mux_info is not initialized ");
    return;
  }
  // The results are not used: one channel that fails does not keep the others from opening, and
  // modem data for it is freed in tlx_bridge_ds_mux_sio_forward.
  for (uint32_t c = 0; c < kTlxMuxChannels; ++c) logical_sio_open(c);
}

void enter_mux_mode() {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_ds_mux_enter_mux_mode");
  // The host port now carries frames, so the modem's AT port that served it is shown a dropped
  // line. cmux_closed raises it again.
  tlx_bridge_change_dtr(0, tlx_bridge_ports[tlx_bridge_ctx.mux_bridge].smd_stream);
  if (!tlx_bridge_ctx.channels_created) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_ds_mux_smd_ch_open ");
    auto *info = static_cast<tlx_bridge_ds_mux_info *>(sys_calloc(1, sizeof(tlx_bridge_ds_mux_info)));
    if (info == nullptr) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_FATAL, "Unable to allocate memory for tlx_bridge_ds_mux_smd_ch_open, Assert");
      ERR_FATAL(0, 0, 0);
    }
    // The zeroed memory holds stream 0, which is not the mark for no stream, so the mark has to be
    // written before anything tests these fields.
    for (tlx_bridge_mux_channel &ch : info->ch) ch.smd_stream = ch.logical_stream = SIO_NO_STREAM_ID;
    // Set before the opens below, because smd_sio_open and logical_sio_open reach their records
    // through channel(), which gives null without it.
    tlx_bridge_ctx.mux_info = info;
    for (uint32_t c = 0; c < kTlxMuxChannels; ++c) smd_sio_open(c, kChannelSmd[c]);
    logical_ch_open();
    tlx_bridge_ctx.channels_created = 1;
  } else {
    // From the second session on the modem streams are still open from the first; only their DTR,
    // dropped by cmux_closed, has to come back. The logical streams were closed and are opened
    // anew.
    for (tlx_bridge_mux_channel &ch : tlx_bridge_ctx.mux_info->ch) tlx_bridge_change_dtr(1, ch.smd_stream);
    logical_ch_open();
  }
  // From here tlx_bridge_sio_forward gives the host port's data to the multiplexer and frees
  // whatever the modem's AT port sends to it.
  tlx_bridge_ctx.mux_mode = 1;
  tlx_bridge_ctx.drop_mux_flags = 0;
}

// Undoes enter_mux_mode, but keeps the channel records and their modem streams for the next
// session. Only the logical streams are closed.
void cmux_closed() {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_ds_mux_cmux_closed");
  tlx_bridge_ds_mux_info *info = tlx_bridge_ctx.mux_info;
  if (info) {
    for (tlx_bridge_mux_channel &ch : info->ch) tlx_bridge_change_dtr(0, ch.smd_stream);
    for (uint32_t c = 0; c < kTlxMuxChannels; ++c) {
      tlx_bridge_mux_channel &ch = info->ch[c];
      if (ch.logical_stream != SIO_NO_STREAM_ID) sio_close(ch.logical_stream, kLogicalCloseDone[c]);
      ch.logical_stream = SIO_NO_STREAM_ID;
    }
  }
  tlx_bridge_change_dtr(1, tlx_bridge_ports[tlx_bridge_ctx.mux_bridge].smd_stream);
  if (tlx_bridge_at_client) tlx_bridge_at_client->send_cmd("cmux_closed_sig", 0, 0);
  // Destroys the queues of the closed channels. The command that logical_close_done queues comes
  // to the same function later and finds wms_made already cleared, so it does nothing.
  for (uint32_t c = 0; c < kTlxMuxChannels; ++c) tlx_bridge_ds_mux_sio_close(c, TLX_CMD_MUX_LOG_CLOSE);
  tlx_bridge_ctx.mux_mode = 0;
  // Makes tlx_bridge_sio_forward strip leading 0xF9 bytes from the host until another byte comes:
  // F9 F9 41 54 reaches the modem as 41 54, the text AT.
  tlx_bridge_ctx.drop_mux_flags = 1;
}

}  // namespace

// The set and the test of +IPR both ask here, so the rates offered and the rates accepted agree
// for the same port. A code must have a baud rate, a clock setting for it and the port's support.
bool tlx_bridge_ipr_code_settable(sio_port_id port, uint16_t code) {
  uint32_t baud = siors_mdd_bitrate_to_baud(code);
  uint32_t div = 0;
  if (baud == 0 || DalUart_BaudClock(baud, &div) == 0) return false;
  // The UART's clock decides whether the rate's input clock can be made
  // (the fractional rows' cannot on this board); a port another driver
  // serves has only the table to go by.
  return siors_mdd_bitrate_supported(port, code) != 0;
}

void tlx_bridge_change_dtr(uint8_t status, sio_stream_id stream) {
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_change_dtr status %d, stream_id %d", status, stream);
  // Lets callers run over all channels without testing which of them opened.
  if (stream == SIO_NO_STREAM_ID) return;
  // The bridge stands between two ends, so the DTR meant for one of them is driven as DSR on the
  // stream, just as tlx_bridge_ds_mux_sio_set_line reads DTR on one side and sets DSR on the
  // other.
  sio_ioctl(stream, status ? SIO_CTL_DSR_ON : SIO_CTL_DSR_OFF, nullptr);
}

void tlx_bridge_process_at_cmds(uint32_t kind) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_process_at_cmds cmd id %d", kind);
  if (kind == kKindCmux)
    process_cmux();
  else if (kind == kKindIpr)
    process_ipr();
  else
    free_args();
}

// The rate changes once the transmitter has drained the OK: changed at
// once it was refused while the OK still went out (and so lost), or the OK
// went at the new rate when it had not reached the UART yet. The flush's
// completion comes back as command 13 with the drained flag and the bridge.
constexpr uint32_t kRateDrained = 0x100;
// The flush callback has no argument, so each bridge has its own. Bridge 1 sends 0x101: the flag
// above the low byte, the bridge number in it. The daemon's callback sends 0, and so the two uses
// of the command are told apart.
template <uint32_t B>
void rate_drained() {
  tlx_bridge_queue_simple(TLX_CMD_AT_POST, kRateDrained | B);
}
constexpr sio_done_cb kRateDrainedCb[TLX_BRIDGE_COUNT] = {rate_drained<0>, rate_drained<1>, rate_drained<2>,
                                                          rate_drained<3>, rate_drained<4>};

// Called after the daemon's callback and after the OK has passed; whichever comes last finds all
// three marks set and starts the flush. The marks are cleared first, so one set causes one flush.
// rate_due is left alone until the flush is done. The record must be an element of
// tlx_bridge_ports, as its position there picks the callback.
void tlx_bridge_apply_rate_if_due(tlx_bridge_port &r) {
  if (!r.rate_waiting || !r.rate_posted || !r.rate_ok_passed || r.phys_stream == SIO_NO_STREAM_ID) return;
  r.rate_waiting = r.rate_posted = r.rate_ok_passed = 0;
  sio_flush_tx(r.phys_stream, kRateDrainedCb[&r - tlx_bridge_ports]);
}

void tlx_bridge_post_process_at_cmd(uint32_t arg) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_post_process_at_cmd");
  if (arg & kRateDrained) {
    // The remainder keeps the index inside the table whatever the low byte holds.
    tlx_bridge_port &r = tlx_bridge_ports[(arg & 0xFF) % TLX_BRIDGE_COUNT];
    // Cleared before the stream is tested, so a port closed during the flush does not go on
    // reporting a rate that was not set.
    r.rate_due = 0;
    if (r.phys_stream == SIO_NO_STREAM_ID) return;
    sio_ioctl_param p{};
    p.bitrate = r.pending_bitrate;
    sio_ioctl(r.phys_stream, SIO_CTL_SET_BITRATE_NOW, &p);
    return;
  }
  // The daemon's callback names no port, so the first bridge with a live marked stream is taken.
  // If no rate is waiting there, only rate_posted is left set, and the next +IPR set clears it.
  for (tlx_bridge_port &r : tlx_bridge_ports)
    if (r.saved_phys_stream != SIO_NO_STREAM_ID && r.saved_phys_stream == r.phys_stream) {
      r.rate_posted = 1;
      tlx_bridge_apply_rate_if_due(r);
      return;
    }
  F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Unable to fetch UART stream ID");
}

// Runs on the bridge task, through the command that tlx_bridge_nexo_service_up_cb queues when the
// forwarding service is there to register with.
void tlx_bridge_register_at_cmds() {
  zubo_atfwd_register("+CMUX;+IPR", tlx_bridge_at_cmd_handler_cb);
  atfwd_set_post_process_cb(tlx_bridge_at_cmd_post_process_cb, nullptr);
}

void tlx_bridge_ds_mux_event_cb(uint32_t event, uint32_t, void *) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_ds_mux_event_cb event name %d ", event);
  switch (event) {
  case DS_MUX_EVENT_UP: enter_mux_mode(); break;
  case DS_MUX_EVENT_CLOSED_DOWN: cmux_closed(); break;
  default: F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "tlx_bridge_ds_mux_event_cb unhandled evt %d ", event);
  }
}

// Carries modem data to the host. The packet is used up on both paths, sent or freed, because
// run_cmd drops its pointer after the call.
void tlx_bridge_ds_mux_sio_forward(uint32_t c, dsm_item_type *packet) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, "tlx_bridge_ds_mux_sio_forward ");
  tlx_bridge_mux_channel *ch = channel(c);
  if (ch == nullptr || ch->logical_stream == SIO_NO_STREAM_ID) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "tlx_bridge_ds_mux_sio_forward: stream_id == SIO_NO_STREAM_ID\n ");
    dsm_free_packet(&packet, kFile, __LINE__);
    return;
  }
  sio_transmit(ch->logical_stream, packet);
}

// Side 0 is the logical stream (stopped when the channel's queue towards
// the modem fills), side 1 the channel's SMD stream.
void tlx_bridge_ds_mux_set_flow_ctl(uint32_t c, uint32_t side, bool enable) {
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_ds_mux_set_flow_ctl : bridge Id %u, port type %d,enable %d ", c, side,
           enable);
  tlx_bridge_mux_channel *ch = channel(c);
  if (ch == nullptr || side > 1) return;
  sio_stream_id s = side == 0 ? ch->logical_stream : ch->smd_stream;
  // A watermark command can still be in the queue when its channel is closed; it then has no
  // stream to act on.
  if (s == SIO_NO_STREAM_ID) return;
  sio_ioctl(s, enable ? SIO_CTL_RX_FLOW_ON : SIO_CTL_RX_FLOW_OFF, nullptr);
}

void tlx_bridge_ds_mux_sio_set_line(uint32_t c, int8_t cmd) {
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_ds_mux_sio_set_dtr; evt id %d bridge Id %u ", cmd, c);
  tlx_bridge_mux_channel *ch = channel(c);
  if (ch == nullptr) return;
  bool from_smd = cmd <= TLX_CMD_MUX_SMD_RI;
  sio_stream_id src = from_smd ? ch->smd_stream : ch->logical_stream;
  sio_stream_id dst = from_smd ? ch->logical_stream : ch->smd_stream;
  uint32_t line = static_cast<uint32_t>(cmd - (from_smd ? TLX_CMD_MUX_SMD_DTR : TLX_CMD_MUX_LOG_DTR));
  static constexpr sio_ioctl_cmd kRead[3] = {SIO_CTL_READ_DTR, SIO_CTL_READ_CARRIER, SIO_CTL_READ_RING};
  static constexpr sio_ioctl_cmd kOn[3] = {SIO_CTL_DSR_ON, SIO_CTL_CARRIER_ON, SIO_CTL_RING_ON};
  static constexpr sio_ioctl_cmd kOff[3] = {SIO_CTL_DSR_OFF, SIO_CTL_CARRIER_OFF, SIO_CTL_RING_OFF};
  // The command says which line changed but not to what, so the level is read now; after several
  // quick changes the last level is what gets relayed. It counts as off if the read fills in
  // nothing.
  uint8_t v = 0;
  sio_ioctl_param p{};
  p.state = &v;
  sio_ioctl(src, kRead[line], &p);
  sio_ioctl(dst, v ? kOn[line] : kOff[line], nullptr);
}

void tlx_bridge_ds_mux_sio_close(uint32_t c, int8_t id) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "tlx_bridge_ds_mux_sio_close : bridge Id %u ", c);
  tlx_bridge_mux_channel *ch = channel(c);
  // Destroys the queues once at most for each time they were made. A channel that was opened again
  // before a late close command arrived has a stream, and its new queues are left alone.
  if (id != TLX_CMD_MUX_LOG_CLOSE || ch == nullptr || !ch->wms_made || ch->logical_stream != SIO_NO_STREAM_ID) return;
  dsm_queue_destroy(&ch->logical_tx_wm, kFile, __LINE__);
  dsm_queue_destroy(&ch->logical_rx_wm, kFile, __LINE__);
  ch->wms_made = false;
}

// Serves the device mapper's opens of the logical ports. Before the channel records exist
// logical_sio_open returns false, and the mapper is told that the open failed.
bool tlx_bridge_ds_mux_open_logical_port(sio_port_id port) {
  for (uint32_t c = 0; c < kTlxMuxChannels; ++c)
    if (kChannelLogical[c] == port) return logical_sio_open(c);
  return false;
}

extern "C" void tlx_bridge_nexo_service_up_cb(void) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_nexo_service_up_cb() ");
  tlx_bridge_queue_simple(TLX_CMD_ATFWD_UP, 0);
}

extern "C" void tlx_bridge_at_cmd_post_process_cb(void *) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_at_cmd_post_process_cb() ");
  // The argument 0 lacks the drained flag, so the bridge task takes this as the daemon's word and
  // not as the end of a flush.
  tlx_bridge_queue_simple(TLX_CMD_AT_POST, 0);
}

// On the AT forwarding daemon's thread: the daemon forwards no other
// command to the bridge before this one's response, so the context is ours.
extern "C" void tlx_bridge_at_cmd_handler_cb(int32_t, const char *name, const char *args, uint8_t op, uint32_t handle) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "tlx_bridge_at_cmd_handler_cb() ");
  if (op == 0) {
    F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, "Last registered AT Command %s", name ? name : "");
    return;
  }
  tlx_bridge_cmd *c = tlx_bridge_get_cmd_buf();
  if (c == nullptr) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Cannot obtain command buffer");
    return;
  }
  c->id = TLX_CMD_AT;
  // Compares just the prefix and ignores case, so +cmux matches too. A null name gives kind 0.
  c->arg = name && strncasecmp(name, "+CMUX", 5) == 0 ? kKindCmux : name && strncasecmp(name, "+IPR", 4) == 0 ? kKindIpr : 0;
  // The context is filled before the command is queued, as the bridge task may start on it at
  // once.
  tlx_bridge_ctx.at_op = op;
  tlx_bridge_ctx.at_port_idx = handle;
  // Zeroed, so the bytes after the copied texts are NULs and every text in the buffer is
  // terminated.
  tlx_bridge_ctx.at_args = static_cast<char *>(sys_calloc(1, kTlxArgBufSize));
  if (tlx_bridge_ctx.at_args == nullptr) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "at_fwd_mux_params buffer allocation failed");
    sys_free(c);
    return;
  }
  // The parameters are NUL-ended texts; the copy takes the nine of AT+CMUX
  // at most and stops short of the buffer's end, so it reads no byte past
  // them and the buffer always ends in a NUL.
  tlx_bridge_ctx.at_args_bad = false;
  if (args) {
    uint32_t n = 0, ended = 0;
    while (ended < kCmuxTokens && n < kTlxArgBufSize - 1) {
      char ch = args[n];
      tlx_bridge_ctx.at_args[n++] = ch;
      if (ch == '\0') ++ended;
    }
    // The buffer filled up before the ninth NUL and the next byte still belongs to a text, so the
    // last parameter was cut.
    if (ended < kCmuxTokens && args[n] != '\0') tlx_bridge_ctx.at_args_bad = true;
  }
  // From here the command belongs to the bridge task, which frees it after running it; the
  // arguments are freed by the handler of the AT command.
  tlx_bridge_enqueue_cmd(c);
  tlx_bridge_notify_task();
}
