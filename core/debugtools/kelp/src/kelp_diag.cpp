// The KELP diagnostic commands of subsystem 90: status, sink, ETM, STM, the
// trace memory controller's settings and data, the funnel ports, the trace
// pins and the test command. Only the low byte of a code selects it.
#include <string.h>

#include "debug_agent.h"
#include "diagpkt.h"
#include "kelp.h"
#include "kelp_control_internal.h"
#include "kelp_hal.h"
#include "tlmm.h"
#include "tracer.h"

using kelp_ctl::g;

namespace {

constexpr uint8_t kErrBadCmd = 19, kErrBadLen = 21;
constexpr uint32_t kReadMax = 4000, kReadRsp = 4020;

uint16_t code_of(const uint8_t *req) { return uint16_t(req[2] | req[3] << 8); }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

uint8_t *rsp(const uint8_t *req, uint32_t length) {
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(TRACER_DIAG_SUBSYS_ID, code_of(req), length));
  if (r) memset(r + 4, 0, length - 4);
  return r;
}

void *answer(const uint8_t *req, int code) {
  uint8_t *r = rsp(req, 5);
  if (r) r[4] = uint8_t(code);
  return r;
}

// The funnel ports by number (the test command's numbering).
const char *funnel_port_name(uint8_t n) {
  static const char *const kNames[] = {"port_rpm",  "port_mpss",     "port_adsp",  "port_system_noc", "port_apps_etm",
                                       "port_mmss_noc", "port_peripheral_noc", "invalid", "port_rpm_itm", "port_mmss",
                                       "port_tabrin", "port_bimc",   "port_modem", "port_ocmem_noc", "invalid",
                                       "port_stm",   "port_debug_ui"};
  return n < sizeof kNames / sizeof kNames[0] ? kNames[n] : "invalid";
}

struct trace_pin_entry {
  uint8_t pin, function, out;
};
constexpr trace_pin_entry kTracePins[] = {{62, 1, 1}, {62, 2, 0}, {8, 6, 1},  {9, 6, 0},  {52, 2, 1},  {53, 2, 0},
                                    {63, 1, 0}, {63, 2, 1}, {67, 1, 1}, {70, 1, 0}, {92, 3, 1}, {93, 3, 0}};

// ---- 0x130: the trace memory controller ----------------------------------------

void *tmc_settings(const uint8_t *req, uint16_t length) {
  const uint16_t sub = length >= 6 ? le16(req + 4) : 0;
  static const uint16_t kSubLen[] = {0, 9, 16, 9, 12, 12};
  if (sub == 0 || sub > 5) return diagpkt_error_response(1, req, length);
  if (length < kSubLen[sub]) return diagpkt_error_response(kErrBadLen, req, length);
  if (!g.initialised) return diagpkt_error_response(2, req, length);
  vekt_mutex_guard hold(&g.lock);
  int rc = kelp_devices_attach();
  if (rc != KELP_OK) return diagpkt_error_response(uint8_t(rc), req, length);
  if (sub == 2) {
    uint32_t want = le32(req + 12);
    if (want > kReadMax) want = kReadMax;
    uint8_t *r = rsp(req, kReadRsp);
    if (!r) return nullptr;
    uint32_t got = 0;
    int read = Tmc_ReadTrace(g.tmc_dev, r + 20, want, &got);
    put16(r + 4, sub);
    put16(r + 6, uint16_t(read));
    put32(r + 12, got);
    return r;
  }
  int ans = 0;
  switch (sub) {
  case 1: ans = Tmc_Flush(g.tmc_dev, TMC_FLUSH_STOP); break;
  case 3:
    kelp_trace_sink_disable();
    kelp_trace_sink_enable();
    break;
  case 4: {
    uint32_t v = le32(req + 8);
    if (v >= 16 && v <= g.etr_size)
      g.drain_threshold = v;
    else
      ans = KELP_ERR_PARAM;
    break;
  }
  case 5: {
    uint32_t ms = le32(req + 8);
    if (ms >= 100)
      g.drain_period_us = ms * 1000;
    else
      ans = KELP_ERR_PARAM;
    break;
  }
  default: break;
  }
  uint8_t *r = rsp(req, 9);
  if (!r) return nullptr;
  put16(r + 4, sub);
  put16(r + 6, uint16_t(ans));
  return r;
}

// ---- 0x146: the trace packet generators ----------------------------------------------

void *tpdm_command(const uint8_t *req, uint16_t length) {
  static const uint16_t kSubLen[] = {0, 10, 11, 10, 16, 12, 10, 16, 10, 16};
  const uint16_t sub = le16(req + 4);
  if (sub == 0 || sub > 9) return diagpkt_error_response(1, req, length);
  if (length < kSubLen[sub]) return diagpkt_error_response(kErrBadLen, req, length);
  uint32_t value = 0;
  int rc = kelp_tpdm_op(uint8_t(sub), req[8], le16(req + 6), req + 8, &value);
  const bool read = sub == 3 || sub == 6 || sub == 8;
  uint8_t *r = rsp(req, read ? 12 : 9);
  if (!r) return nullptr;
  put16(r + 4, sub);
  put16(r + 6, uint16_t(rc));
  if (read) put32(r + 8, value);
  return r;
}

// ---- 0x1FF: the test command -------------------------------------------------------

// The KELP tests by number: test 1 is the tracer's self-test; others are
// not in this build (3).
int kelp_test_dispatch(uint8_t test, uint8_t param, uint16_t, uint32_t, uint32_t, uint32_t) {
  return test == 1 ? tracer_test(int8_t(param)) : 3;
}

int test_data(uint8_t count) {
  if (!g.test_client && tracer_register(&g.test_client, TRACER_ENTITY_TDS, 1) != 0) return 1;
  for (uint8_t i = 0; i < count; i++)
    if (tracer_data(g.test_client, TRACER_OPT_TIMESTAMP | TRACER_OPT_GUARANTEED, 0, "KELP tracer test data %d",
                    int(g.test_counter++)) != 0)
      return 1;
  return 0;
}

void *test_command(const uint8_t *req, uint16_t length) {
  switch (req[4]) {
  case 1: return answer(req, test_data(req[5]));
  case 2:
    if (length < 7) return answer(req, 7);
    return answer(req, req[5] == 255 ? kelp_funnel_disable_all() : kelp_funnel_port_set(funnel_port_name(req[5]), req[6]));
  case 3: {
    if (length < 21) return answer(req, 7);
    int rc = kelp_test_dispatch(req[5], req[6], le16(req + 7), le32(req + 9), le32(req + 13), le32(req + 17));
    return answer(req, rc == 0 || rc == 1 ? rc : rc == 2 ? 7 : rc == 3 ? 3 : 1);
  }
  default: return answer(req, 1);
  }
}

// The trace pins go through the pin multiplexer (the caller holds the lock).
int trace_pin(uint32_t entry) {
  if (entry >= sizeof kTracePins / sizeof kTracePins[0]) return -1;
  const trace_pin_entry &p = kTracePins[entry];
  DalDeviceHandle *tlmm = nullptr;
  if (DalDev_AttachByIdChecked(0, DALDEVICEID_TLMM, DAL_VERSION(1, 0), &tlmm) != 0) return 1;
  uint32_t config = p.function | uint32_t(p.pin) << 4 | uint32_t(p.out) << 14 | 0x20000000u;
  int rc = TLMM_ConfigGpio(tlmm, config, 1);
  DalDev_Detach(tlmm);
  return rc;
}

// Minimum lengths by low byte; 0 marks a code of the range that is not a command.
uint16_t min_length(uint8_t low) {
  switch (low) {
  case 0x00: return 4;
  case 0x01: case 0x02: case 0x03: case 0x04: return 5;
  case 0x30: return 6;
  case 0x31: return 12;
  case 0x32: case 0x33: return 8;
  case 0x34: case 0x35: return 71;
  case 0x36: return 68;
  case 0x37: return 69;
  case 0x38: return 5;
  case 0x39: return 70;
  case 0x46: return 9;
  case 0x47: return 16;
  case 0xFE: return 8;
  case 0xFF: return 6;
  default: return 0;
  }
}

void *kelp_diag_handler(void *request, uint16_t length) {
  auto *req = static_cast<const uint8_t *>(request);
  if (!req || length < 4) return diagpkt_error_response(kErrBadLen, request, length);
  const uint8_t low = uint8_t(code_of(req));
  const uint16_t min = min_length(low);
  if (min == 0) return diagpkt_error_response(kErrBadCmd, request, length);
  if (length < min) return diagpkt_error_response(kErrBadLen, request, length);
  switch (low) {
  case 0x00: {
    uint8_t *r = rsp(req, 7);
    if (!r) return nullptr;
    uint8_t sink = 0;
    bool on = false;
    if (kelp_sink_get(&sink) != KELP_OK) return r;
    r[4] = sink;
    if (kelp_stm_state_get(&on) != KELP_OK) return r;
    r[5] = on;
    if (kelp_hwevent_state_get(&on) != KELP_OK) return r;
    r[6] = on;
    return r;
  }
  case 0x01: return answer(req, kelp_sink_set(req[4]));
  case 0x02: return answer(req, kelp_etm_set(req[4]));
  case 0x03: return answer(req, kelp_stm_set(req[4]));
  case 0x04: return answer(req, kelp_hwevent_set(req[4]));
  case 0x31: return answer(req, kelp_hwevent_reg_set(le32(req + 4), le32(req + 8)));
  case 0x32: return answer(req, kelp_hwevent_enable_mask_set(le32(req + 4)));
  case 0x33: return answer(req, kelp_hwevent_trigger_mask_set(le32(req + 4)));
  case 0x30: return tmc_settings(req, length);
  case 0x38: {
    if (!g.initialised) return answer(req, KELP_ERR_NOT_READY);
    vekt_mutex_guard hold(&g.lock);
    return answer(req, trace_pin(req[4]));
  }
  case 0x46: return tpdm_command(req, length);
  case 0x47: {
    if (le16(req + 4) != 1) return diagpkt_error_response(1, request, length);
    uint8_t *r = rsp(req, 9);
    if (!r) return nullptr;
    put16(r + 4, 1);
    put16(r + 6, uint16_t(kelp_tpda_param_set(req[8], req[9], le32(req + 12))));
    return r;
  }
  case 0xFE: {
    uint8_t *r = rsp(req, 10);
    if (!r) return nullptr;
    if (req[4] != 1) {  // not a run request: "not run"
      put16(r + 4, 0xFFFF), put16(r + 6, 0xFFFF), put16(r + 8, 0xFFFF);
      return r;
    }
    uint32_t position = 0, spare = 0;
    uint32_t result = debug_agent_run(req[5], &position, &spare);
    put16(r + 4, uint16_t(result)), put16(r + 6, uint16_t(position)), put16(r + 8, uint16_t(spare));
    return r;
  }
  case 0xFF: return test_command(req, length);
  case 0x34:
  case 0x35:
  case 0x36:
  case 0x37:
  case 0x39: {
    char name[64];
    memcpy(name, req + 4, 63);
    name[63] = '\0';  // byte 67 of the request is always taken as the end
    if (low == 0x34) return answer(req, kelp_cti_map(name, req[68], req[69], req[70]));
    if (low == 0x35) return answer(req, kelp_cti_unmap(name, req[68], req[69], req[70]));
    if (low == 0x36) return answer(req, kelp_cti_reset(name));
    if (low == 0x39) return answer(req, kelp_cti_trigger(name, req[68], req[69]));
    uint8_t *r = rsp(req, 134);
    if (!r) return nullptr;
    uint8_t count = 0;
    uint32_t values[32] = {};
    r[4] = uint8_t(kelp_cti_query(name, req[68], 32, &count, values));
    r[5] = count;
    for (int i = 0; i < 32; i++) put32(r + 6 + 4 * i, values[i]);
    return r;
  }
  default: return diagpkt_error_response(kErrBadCmd, request, length);
  }
}

const diagpkt_table_entry kRows1[] = {{0x100, 0x104, kelp_diag_handler, 0}};
const diagpkt_table_entry kRows2[] = {{0x130, 0x147, kelp_diag_handler, 0}, {0x1FE, 0x1FF, kelp_diag_handler, 0}};
diagpkt_table_desc g_table1 = {0, 0xFF, TRACER_DIAG_SUBSYS_ID, 1, DIAGPKT_PROC_ANY, DIAGPKT_NO_PORT, kRows1};
diagpkt_table_desc g_table2 = {0, 0xFF, TRACER_DIAG_SUBSYS_ID, 2, DIAGPKT_PROC_ANY, DIAGPKT_NO_PORT, kRows2};
bool g_registered;

}  // namespace

void kelp_ctl::diag_register() {
  if (g_registered) return;
  g_registered = true;
  diagpkt_table_register(&g_table1);
  diagpkt_table_register(&g_table2);
}

void kelp_ctl::diag_forget() { g_registered = false; }

extern "C" int kelp_trace_pin_config(uint32_t entry) { return trace_pin(entry); }
