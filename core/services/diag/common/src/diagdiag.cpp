// The common diagnostic commands the service answers itself: the version
// (command 0) and extended build id (124), the time stamp echo and the
// maximum response size of subsystem 18, and the time and chip queries of
// subsystem 50.
#include "diagdiag.h"

#include <string.h>

#include "chipinfo.h"
#include "dal.h"
#include "diagbuf.h"
#include "diagpkt.h"
#include "time_svc.h"

namespace {

constexpr uint16_t kTimeEcho = 40;
constexpr uint16_t kMaxRsp = 85;
constexpr uint32_t kMaxRspValue = 16384;
constexpr uint16_t kUptime = 0;
constexpr uint16_t kZeros = 3;
constexpr uint16_t kChipValues = 6;

// The build's identification: compile date and time, and the build id the
// build system passes in.
#ifndef DIAGDIAG_BUILD_ID
#define DIAGDIAG_BUILD_ID "unknown"
#endif
constexpr char kDate[] = __DATE__;  // "Mmm dd yyyy"
constexpr char kTime[] = __TIME__;  // "hh:mm:ss"
constexpr char kBuildId[] = DIAGDIAG_BUILD_ID;
static_assert(sizeof kDate == 12 && sizeof kTime == 9);

// Chip values A (the chip version) and B (the chip id); 0 without the
// device.
void chip_values(uint32_t *a, uint32_t *b) {
  *a = *b = 0;
  DalDeviceHandle *h = nullptr;
  if (DalDev_AttachById(DALDEVICEID_CHIPINFO, &h) != DAL_SUCCESS || !h) return;
  if (ChipInfo_GetChipVersion(h, a) != 0) *a = 0;
  if (ChipInfo_GetChipId(h, b) != 0) *b = 0;
  DalDev_Detach(h);
}

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

void *verno(void *, uint16_t) {
  auto *r = static_cast<uint8_t *>(diagpkt_response_alloc(DIAG_VERNO_F, DIAG_VERNO_RSP_LEN));
  if (!r) return nullptr;
  memset(r, 0, DIAG_VERNO_RSP_LEN);
  uint8_t *p = r + 1;
  memcpy(p, kDate, 11);
  memcpy(p + 11, kTime, 8);
  // The release is this build.
  memcpy(p + 19, kDate, 11);
  memcpy(p + 30, kTime, 8);
  size_t id = strnlen(kBuildId, 8);
  memcpy(p + 38, kBuildId, id);
  r[49] = 0xFF;
  uint32_t a, b;
  chip_values(&a, &b);
  r[53] = (uint8_t)(a >> 8);
  r[54] = (uint8_t)a;
  return r;
}

// The chip families this build knows, by their model code.
struct family_model {
  uint32_t family;
  uint32_t model;
};
constexpr family_model kModels[] = {{CHIPINFO_FAMILY_VCX7705, 7705}};

void *ext_build_id(void *, uint16_t) {
  auto *r = static_cast<uint8_t *>(diagpkt_response_alloc(DIAG_EXT_BUILD_ID_F, 16));
  if (!r) return nullptr;
  // The allocation wrote the command code into byte 0; the clearing keeps it.
  memset(r + 1, 0, 15);
  r[1] = 1;
  uint32_t a, b, family = 0, model = 0;
  chip_values(&a, &b);
  DalDeviceHandle *h = nullptr;
  if (DalDev_AttachById(DALDEVICEID_CHIPINFO, &h) == DAL_SUCCESS && h) {
    if (ChipInfo_GetChipFamily(h, &family) != 0) family = 0xFFFFFFFFu;
    DalDev_Detach(h);
  }
  for (const family_model &m : kModels)
    if (m.family == family) model = m.model;
  put32(r + 4, a * 16 | b);
  put32(r + 8, model);
  // Two empty strings: the mobile software revision and the model string.
  return r;
}

void *time_echo(void *request, uint16_t length) {
  if (length < 4) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  auto *req = static_cast<const uint8_t *>(request);
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, kTimeEcho, length + 9u));
  if (!r) return nullptr;
  r[0] = req[0];
  uint64_t ts = diag_time_stamp();
  memcpy(r + 4, &ts, 8);
  memcpy(r + 12, req + 4, length - 4u);
  r[length + 8] = 0;
  return r;
}

void *max_rsp(void *, uint16_t) {
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, kMaxRsp, 8));
  if (!r) return nullptr;
  put32(r + 4, kMaxRspValue);
  return r;
}

void *uptime(void *, uint16_t) {
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_PARAMS, kUptime, 12));
  if (!r) return nullptr;
  uint64_t ms = time_get_uptime_ms();
  memcpy(r + 4, &ms, 8);
  return r;
}

void *zeros(void *, uint16_t) {
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_PARAMS, kZeros, 16));
  if (!r) return nullptr;
  memset(r + 4, 0, 12);
  return r;
}

void *chip_query(void *request, uint16_t length) {
  if (length != 4) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_PARAMS, kChipValues, 16));
  if (!r) return nullptr;
  memset(r + 4, 0, 4);
  uint32_t a, b;
  chip_values(&a, &b);
  put32(r + 8, a);
  put32(r + 12, b);
  return r;
}

const diagpkt_table_entry kVersionRows[] = {
    {DIAG_VERNO_F, DIAG_VERNO_F, verno, 0},
    {DIAG_EXT_BUILD_ID_F, DIAG_EXT_BUILD_ID_F, ext_build_id, 0},
};
const diagpkt_table_entry kDiagRows[] = {
    {kTimeEcho, kTimeEcho, time_echo, 0},
    {kMaxRsp, kMaxRsp, max_rsp, 0},
};
const diagpkt_table_entry kParamRows[] = {
    {kUptime, kUptime, uptime, 0},
    {kZeros, kZeros, zeros, 0},
    {kChipValues, kChipValues, chip_query, 0},
};
diagpkt_table_desc g_version = {0, 0xFF, DIAGPKT_NO_SUBSYS_ID, 2, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kVersionRows};
diagpkt_table_desc g_diag = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, 2, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kDiagRows};
diagpkt_table_desc g_params = {0, 0xFF, DIAG_SUBSYS_PARAMS, 3, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kParamRows};

}  // namespace

extern "C" void diagdiag_init(void) {
  diagpkt_table_register(&g_version);
  diagpkt_table_register(&g_diag);
  diagpkt_table_register(&g_params);
  diagdiag_stats_init();
  diagdiag_dload_init();
  diagdiag_stress_init();
}
