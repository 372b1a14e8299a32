// The table report (subsystem 18, code 518): an immediate response naming
// how many tables are registered, then delayed responses that list them,
// sent by the diag task when it serves internal signal 0x8.
#include <string.h>

#include "diag.h"
#include "diagpkt_internal.h"

namespace {

constexpr uint16_t kReportCmd = 518;
constexpr uint16_t kReportReqLen = 5;
constexpr uint32_t kReportRspLen = 14;
constexpr uint32_t kHdrLen = sizeof(diagpkt_subsys_hdr_v2_type);
constexpr uint8_t kSelectRemote = 0;
constexpr uint8_t kSelectMaster = 1;
constexpr uint8_t kSelectNone = 3;

bool g_pending;
uint16_t g_delayed_id;
uint8_t g_select;

uint32_t set_count(uint8_t select) {
  return select == kSelectMaster ? diagpkt_master_count() : select == kSelectRemote ? diagpkt_remote_count() : 0;
}
const diagpkt_table_desc *set_slot(uint32_t slot) {
  return g_select == kSelectMaster ? diagpkt_master_slot(slot) : diagpkt_remote_slot(slot);
}

uint32_t table_bytes(const diagpkt_table_desc *d) { return 8u + 4u * d->count; }

void put16(uint8_t *&p, uint16_t v) {
  memcpy(p, &v, 2);
  p += 2;
}

void *report_cmd(void *request, uint16_t length) {
  auto *req = static_cast<const uint8_t *>(request);
  if (length != kReportReqLen) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  uint8_t select = req[4];
  if (select != kSelectRemote && select != kSelectMaster && select != kSelectNone)
    return diagpkt_error_response(DIAG_BAD_CMD_F, request, length);
  auto *rsp = static_cast<uint8_t *>(diagpkt_delay_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, kReportCmd,
                                                                          kReportRspLen));
  if (!rsp) return nullptr;
  uint32_t tables = set_count(select);
  rsp[12] = select;
  rsp[13] = (uint8_t)tables;
  uint16_t id = diagpkt_subsys_get_delayed_rsp_id(rsp);
  // Committed here so that it leaves ahead of the delayed responses.
  diagpkt_response_commit(rsp);
  if (tables) {
    g_pending = true;
    g_delayed_id = id;
    g_select = select;
    diag_set_internal_sigs(DIAG_INT_SEND_REG_TBL_SIG);
  }
  return rsp;
}

const diagpkt_table_entry kRows[] = {{kReportCmd, kReportCmd, report_cmd, 0}};

diagpkt_table_desc g_table = {1, DIAG_SUBSYS_CMD_VER_2_F, DIAG_SUBSYS_DIAG_SERV, 1, DIAGPKT_PROC_LOCAL,
                              DIAGPKT_NO_PORT, kRows};

} // namespace

extern "C" void diagpkt_table_report_register(void) { diagpkt_table_register(&g_table); }

extern "C" void diagpkt_table_report_send(void) {
  if (!g_pending) return;
  g_pending = false;
  uint32_t count = set_count(g_select);
  uint32_t slot = 0;
  uint16_t rsp_cnt = 0;
  while (slot < count) {
    // As many whole tables as fit; a table too large for any response is
    // left out rather than sent cut.
    uint32_t first = slot, bytes = 0;
    for (; slot < count; slot++) {
      const diagpkt_table_desc *d = set_slot(slot);
      uint32_t n = d ? table_bytes(d) : 0;
      if (bytes + n > DIAGPKT_DELAY_MAX_LEN) break;
      bytes += n;
    }
    if (slot == first) {
      slot++;
      continue;
    }
    auto *rsp = static_cast<uint8_t *>(
        diagpkt_delay_subsys_alloc(DIAG_SUBSYS_DIAG_SERV, kReportCmd, g_delayed_id, kHdrLen + bytes));
    if (!rsp) return;
    diagpkt_subsys_set_rsp_cnt(rsp, ++rsp_cnt);
    uint8_t *p = rsp + kHdrLen;
    for (uint32_t i = first; i < slot; i++) {
      const diagpkt_table_desc *d = set_slot(i);
      if (!d) continue;
      put16(p, d->cmd_code);
      put16(p, d->subsysid);
      put16(p, (uint16_t)d->proc_id);
      put16(p, d->count);
      for (uint16_t r = 0; r < d->count; r++) {
        put16(p, d->user_table[r].cmd_code_lo);
        put16(p, d->user_table[r].cmd_code_hi);
      }
    }
    diagpkt_delay_commit(rsp);
  }
}
