// The service's statistics and settings commands of subsystem 18 (buffer,
// event and delayed-response counters, drain and framing settings, the mask
// preset, the drop report) and the delayed-response test, plus the id-wrap
// queries of subsystem 50.
#include <string.h>

#include "diag.h"
#include "diag_event.h"
#include "diagbuf.h"
#include "diagcomm_port.h"
#include "diagcomm_remote.h"
#include "diagdiag.h"
#include "diagpkt.h"
#include "f3_msg.h"

namespace {

enum : uint16_t {
  kClearDrop1 = 43, kDrop1 = 44, kClearEventDrop = 45, kEventDrop = 46, kClearDrop2 = 47, kDrop2 = 48,
  kAlloc1 = 49, kEventAlloc = 50, kAlloc2 = 51,
  kClearDelayed = 70, kDelayedFail = 71, kDelayedSuccess = 72,
  kDrainNow = 93, kDrainThreshold = 94, kHdlcEncode = 95,
  kFlowStats = 512, kClearFlowStats = 513, kShortages = 514, kClearShortages = 515, kBusy = 516, kSetPreset = 524, kGetPreset = 525,
  kTracePath = 532, kDelayedTest = 533, kSetDropReport = 534, kDropPercent = 535,
  kWrapSetting = 1, kWrapEnable = 2,
};

constexpr uint8_t kDropReportMin = 5;
constexpr uint16_t kDelayedTestMax = 4095;
constexpr uint16_t kDelayedFirstCount = 0x8000;

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

uint16_t code_of(const void *request) { return diagpkt_subsys_cmd_code_get(request); }

uint8_t *rsp(const void *request, uint32_t length) {
  return static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, code_of(request), length));
}

// One 32-bit counter at byte 4, read after the command's clear if any.
void *counter(void *request, uint16_t) {
  uint32_t value = 0;
  switch (code_of(request)) {
  case kClearDrop1:
    diagbuf_count_clear(DIAGBUF_KIND_1);
    [[fallthrough]];
  case kDrop1:
    value = diagbuf_count_get(DIAGBUF_CNT_DROP_1);
    break;
  case kClearEventDrop:
    diag_event_drop_counts_clear();
    [[fallthrough]];
  case kEventDrop:
    value = diag_event_drop_count();
    break;
  case kClearDrop2:
    diagbuf_count_clear(DIAGBUF_KIND_2);
    [[fallthrough]];
  case kDrop2:
    value = diagbuf_count_get(DIAGBUF_CNT_DROP_2);
    break;
  case kAlloc1:
    value = diagbuf_count_get(DIAGBUF_CNT_ALLOC_1);
    break;
  case kEventAlloc:
    value = diag_event_alloc_count();
    break;
  case kAlloc2:
    value = diagbuf_count_get(DIAGBUF_CNT_ALLOC_2);
    break;
  case kClearDelayed:
    diagpkt_delay_counts_clear();
    [[fallthrough]];
  case kDelayedFail:
    value = diagpkt_delay_fail_count();
    break;
  case kDelayedSuccess:
    value = diagpkt_delay_success_count();
    break;
  }
  uint8_t *r = rsp(request, 8);
  if (r) put32(r + 4, value);
  return r;
}

void *drain_now(void *request, uint16_t length) {
  if (length != 4) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  uint8_t *r = rsp(request, 4);
  if (r && diagcomm_status()) diag_tx_notify();
  return r;
}

void *drain_threshold(void *request, uint16_t length) {
  if (length != 8) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  uint8_t *r = rsp(request, 4);
  if (r) diagbuf_set_tx_threshold(static_cast<const uint8_t *>(request)[4] == 0 ? 0 : DIAGBUF_TX_THRESHOLD);
  return r;
}

// The response still goes out the way it was asked for: the framer reads
// the flag when the response is drained, after this handler, so the tool
// reads the answer in the new form.
void *hdlc_encode(void *request, uint16_t length) {
  if (length != 8) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  uint8_t value = static_cast<const uint8_t *>(request)[4];
  uint8_t *r = rsp(request, 8);
  if (!r) return nullptr;
  memset(r + 4, 0, 4);
  r[4] = value;
  diagbuf_set_hdlc_encode(value == 0);
  return r;
}

void *shortages(void *request, uint16_t) {
  if (code_of(request) == kClearShortages) {
    diagbuf_tx_shortage_get_clear(0);
    diagbuf_tx_shortage_get_clear(1);
  }
  uint8_t *r = rsp(request, 13);
  if (!r) return nullptr;
  r[4] = 1;
  put32(r + 5, diagbuf_tx_shortage_get(0));
  put32(r + 9, diagbuf_tx_shortage_get(1));
  return r;
}

void *busy(void *request, uint16_t length) {
  if (length != 4) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  uint8_t *r = rsp(request, 16);
  if (!r) return nullptr;
  memset(r + 4, 0, 12);
  put32(r + 4, diag_busy_mask_get());
  put32(r + 8, diag_activity_get());
  r[12] = diag_is_busy() ? 1 : 0;
  return r;
}

void *set_preset(void *request, uint16_t length) {
  if (length != 5) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  uint8_t id = static_cast<const uint8_t *>(request)[4];
  uint8_t *r = rsp(request, 6);
  if (!r) return nullptr;
  r[4] = id;
  r[5] = diag_set_preset_id(id) ? 0 : 1;
  return r;
}

void *get_preset(void *request, uint16_t length) {
  if (length != 4) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  uint8_t *r = rsp(request, 5);
  if (r) r[4] = diag_get_preset_id();
  return r;
}

void *set_drop_report(void *request, uint16_t length) {
  if (length != 6) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  auto *req = static_cast<const uint8_t *>(request);
  uint8_t threshold = req[4] < kDropReportMin ? kDropReportMin : req[4];
  uint8_t step = req[5] < kDropReportMin ? kDropReportMin : req[5];
  uint8_t *r = rsp(request, 6);
  if (!r) return nullptr;
  diag_set_drop_threshold(threshold, step);
  r[4] = threshold;
  r[5] = step;
  return r;
}

// 512 reads the flow-off counts, 513 clears them first.
void *flow_stats(void *request, uint16_t) {
  uint16_t code;
  memcpy(&code, static_cast<uint8_t *>(request) + 2, 2);
  if (code == kClearFlowStats) diagcomm_flow_stats_reset();
  uint8_t *r = rsp(request, 13);
  if (!r) return nullptr;
  r[4] = 1;
  put32(r + 5, diagcomm_flow_stats_get(0));
  put32(r + 9, diagcomm_flow_stats_get(1));
  return r;
}

void *drop_percent(void *request, uint16_t) {
  uint8_t *r = rsp(request, 8);
  if (r) put32(r + 4, diag_drop_percentage());
  return r;
}

// The immediate delayed-form answer with count 0x8000, then n delayed
// responses under the same id: 0x8001, 0x8002, ... and n for the last.
void *delayed_test(void *request, uint16_t length) {
  if (length < 6) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  uint16_t n;
  memcpy(&n, static_cast<const uint8_t *>(request) + 4, 2);
  if (n < 1 || n > kDelayedTestMax) return diagpkt_error_response(DIAG_BAD_PARM_F, request, length);
  auto *r = static_cast<uint8_t *>(diagpkt_delay_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, kDelayedTest, 12));
  if (!r) return nullptr;
  diagpkt_subsys_set_rsp_cnt(r, kDelayedFirstCount);
  uint16_t id = diagpkt_subsys_get_delayed_rsp_id(r);
  // Committed first so that it leaves ahead of its delayed responses.
  diagpkt_response_commit(r);
  for (uint16_t i = 0; i < n; i++) {
    void *d = diagpkt_delay_subsys_alloc(DIAG_SUBSYS_DIAG_SERV, kDelayedTest, id, 12);
    if (!d) {
      F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: delayed response %d of the test not sent", i + 1);
      continue;
    }
    diagpkt_subsys_set_rsp_cnt(d, i + 1 < n ? (uint16_t)(kDelayedFirstCount + i + 1) : n);
    diagpkt_delay_commit(d);
  }
  return r;
}

void *wrap_setting(void *, uint16_t) {
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_PARAMS, kWrapSetting, 8));
  if (!r) return nullptr;
  uint16_t flag = diagpkt_get_wrap_flag();
  memcpy(r + 4, &flag, 2);
  memset(r + 6, 0, 2);
  return r;
}

void *wrap_enable(void *, uint16_t) {
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_PARAMS, kWrapEnable, 8));
  if (r) put32(r + 4, diagpkt_set_wrap_flag(1));
  return r;
}

// The log trace path switch {version 2, selection bits, value}: bit 0 is
// the modem's path, sent to it as control message 21; bit 3 is the local
// path, which is not built (the log service says why), so it stays off and
// its state bit reads 0. The answer shows each side's support and state.
void *trace_path(void *request, uint16_t length) {
  auto *req = static_cast<const uint8_t *>(request);
  if (length != 7) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  if (req[4] != 2 || req[6] > 2) return diagpkt_error_response(DIAG_BAD_PARM_F, request, length);
  uint8_t remote[2];
  const bool modem_has = diagcomm_feature_mask_remote(remote) && (remote[1] & DIAG_FEATURE2_TRACE_PATH);
  const bool local_has = diagcomm_feature_mask_local()[1] & DIAG_FEATURE2_TRACE_PATH;
  if (req[6] <= 1 && (req[5] & 0x01) && modem_has && diagcomm_remote_status(DIAGCOMM_REMOTE_CTRL))
    diagcomm_ctrl_trace_path_set(req[6]);
  uint8_t *r = rsp(request, 9);
  if (!r) return nullptr;
  memcpy(r + 4, req + 4, 3);
  r[7] = static_cast<uint8_t>((modem_has ? 0x01 : 0) | (local_has ? 0x08 : 0));
  r[8] = diagcomm_ctrl_trace_path() == 1 ? 0x01 : 0;
  return r;
}

const diagpkt_table_entry kRows[] = {
    {kClearDrop1, kAlloc2, counter, 0},
    {kClearDelayed, kDelayedSuccess, counter, 0},
    {kDrainNow, kDrainNow, drain_now, 0},
    {kDrainThreshold, kDrainThreshold, drain_threshold, 0},
    {kHdlcEncode, kHdlcEncode, hdlc_encode, 0},
    {kFlowStats, kClearFlowStats, flow_stats, 0},
    {kShortages, kClearShortages, shortages, 0},
    {kBusy, kBusy, busy, 0},
    {kSetPreset, kSetPreset, set_preset, 0},
    {kGetPreset, kGetPreset, get_preset, 0},
    {kTracePath, kTracePath, trace_path, 0},
    {kSetDropReport, kSetDropReport, set_drop_report, 0},
    {kDropPercent, kDropPercent, drop_percent, 0},
};
const diagpkt_table_entry kDelayedRows[] = {{kDelayedTest, kDelayedTest, delayed_test, 0}};
const diagpkt_table_entry kWrapRows[] = {
    {kWrapSetting, kWrapSetting, wrap_setting, 0},
    {kWrapEnable, kWrapEnable, wrap_enable, 0},
};

diagpkt_table_desc g_stats = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, sizeof kRows / sizeof kRows[0], DIAGPKT_PROC_LOCAL,
                              DIAGPKT_NO_PORT, kRows};
diagpkt_table_desc g_delayed = {1, DIAG_SUBSYS_CMD_VER_2_F, DIAG_SUBSYS_DIAG_SERV, 1, DIAGPKT_PROC_LOCAL,
                                DIAGPKT_NO_PORT, kDelayedRows};
diagpkt_table_desc g_wrap = {0, 0xFF, DIAG_SUBSYS_PARAMS, 2, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kWrapRows};

} // namespace

extern "C" void diagdiag_stats_init(void) {
  diagpkt_table_register(&g_stats);
  diagpkt_table_register(&g_delayed);
  diagpkt_table_register(&g_wrap);
}
