// The BAM connections of the USB functions and the all-pipe operations the
// no-ECM state machine drives. In this system only the KELP trace
// connection has BAM-to-BAM pipes; without a registered connection the
// operations only keep their flags and logs.
#include "hsu_al_bam.h"

#include "err.h"
#include "hsu_log.h"

namespace {

struct hsu_al_bam_state {
  uint8_t initialised, ul_enabled, dl_enabled;
  uint32_t count;
  hsu_al_bam_connection *connections[HSU_AL_BAM_MAX_CONNECTIONS];
  uint32_t actions[HSU_AL_BAM_ACTS];
};

hsu_al_bam_state g;

uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

} // namespace

extern "C" void hsu_al_bam_init(void) {
  // The BAM device itself is opened only for a composition that uses BAM
  // (waits for the configuration selector and the OBEX function's BAM mode).
  g.initialised = 1;
}

extern "C" void hsu_al_bam_register_connection(hsu_al_bam_connection *conn) {
  if (conn == nullptr || g.count >= HSU_AL_BAM_MAX_CONNECTIONS) ERR_FATAL(g.count, 0, 0);
  if (conn->kind == HSU_AL_BAM_CONN_KELP) {
    conn->producer_ep = HSU_AL_BAM_NO_EP;
    conn->pipe_index = 0;
  } else if (conn->kind != HSU_AL_BAM_CONN_GENERIC) {
    ERR_FATAL(conn->kind, 0, 0);
  }
  g.connections[g.count++] = conn;
}

extern "C" int hsu_al_bam_allocate_pipes(hsu_al_bam_connection *conn) {
  HSU_ULOG_FN(HSU_LOG_BAM, "%s, connection 0x%08X", word(conn));
  if (conn->producer_pipe == nullptr && conn->consumer_pipe == nullptr) hsu_al_bam_register_connection(conn);
  return 1;
}

extern "C" void hsu_al_bam_reset(void) {
  g.actions[HSU_AL_BAM_ACT_RESET]++;
  g.ul_enabled = g.dl_enabled = 0;
  // Resetting the hardware needs the open BAM device (waits for the BAM
  // composition); the flags drop all the same.
}

extern "C" void hsu_al_bam_utils_disable_all_pipe(uint32_t ul, uint32_t dl) {
  g.actions[HSU_AL_BAM_ACT_DISABLE_ALL]++;
  if (ul && g.ul_enabled) g.ul_enabled = 0;
  else HSU_ULOG_FN(HSU_LOG_BAM, "%s, filtered, ul");
  if (dl && g.dl_enabled) g.dl_enabled = 0;
  else HSU_ULOG_FN(HSU_LOG_BAM, "%s, filtered, dl");
}

extern "C" void hsu_al_bam_utils_enable_all_pipes(uint32_t ul, uint32_t dl) {
  g.actions[HSU_AL_BAM_ACT_ENABLE_ALL]++;
  if (ul && !g.ul_enabled) {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, rst_bam, enable_all_ul_pipe");
    g.ul_enabled = 1;
  } else {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, filtered, rst_bam, enable_all_ul_pipe");
  }
  if (dl && !g.dl_enabled) {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, rst_bam, enable_all_dl_pipe");
    g.dl_enabled = 1;
  } else {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, filtered, rst_bam, enable_all_dl_pipe");
  }
}

extern "C" void hsu_al_bam_utils_peer_all_pipe_disable(void) {
  g.actions[HSU_AL_BAM_ACT_PEER_DISABLE]++;
  for (uint32_t i = 0; i < g.count; i++)
    if (g.connections[i]->kind == HSU_AL_BAM_CONN_KELP)
      HSU_ULOG_FN(HSU_LOG_BAM, "%s, kelp_bam_pipe_disable"); // the trace side waits for KELP's BAM sink
}

extern "C" void hsu_al_bam_utils_peer_all_pipe_enable(void) {
  g.actions[HSU_AL_BAM_ACT_PEER_ENABLE]++;
  for (uint32_t i = 0; i < g.count; i++)
    if (g.connections[i]->kind == HSU_AL_BAM_CONN_KELP) HSU_ULOG_FN(HSU_LOG_BAM, "%s, kelp_bam_pipe_enable");
}

extern "C" void hsu_al_bam_enable_read_write_infinite_kelp_bam_ep(void) {
  g.actions[HSU_AL_BAM_ACT_INFINITE]++;
  for (uint32_t i = 0; i < g.count; i++)
    if (g.connections[i]->kind == HSU_AL_BAM_CONN_KELP)
      HSU_ULOG_FN(HSU_LOG_BAM, "%s, not_bam_mode"); // waits for the OBEX function's BAM mode
}

extern "C" int hsu_al_bam_is_used(void) { return 1; }

extern "C" uint32_t hsu_al_bam_action_count(uint32_t action) {
  return action < HSU_AL_BAM_ACTS ? g.actions[action] : 0;
}

void hsu_al_bam_utils_reset_state() { g = hsu_al_bam_state{}; }
