// The master table of command tables: services register theirs from any
// task during start-up; the diag task searches it for every request.
#include "atomic_ops.h"
#include "diagpkt_internal.h"
#include "err.h"
#include "osal.h"

namespace {

diagpkt_table_desc *g_master[DIAGPKT_MASTER_TBL_SIZE];
uint8_t g_next_free;
uint32_t g_init_claimed;
volatile uint32_t g_initialised;
vekt_mutex_t g_master_cs; // "MUTEX_DIAG_MASTER_TBL_REG"
vekt_mutex_t g_slave_cs;  // "MUTEX_DIAG_SLAVE_TBL_REG": the modem's table, with its control channel

bool served_here(const diagpkt_table_desc *d) {
  // Other processors stay registered but are never dispatched here; tables
  // of loaded applications (port 0 or more) come with their kernel calls.
  return (d->proc_id == DIAGPKT_PROC_LOCAL || d->proc_id == DIAGPKT_PROC_MIRRORED) && d->port < 0;
}

} // namespace

extern "C" void diagpkt_init(void) {
  if (!atomic_cas(&g_init_claimed, 0, 1)) {
    // Another task is setting it up.
    while (!g_initialised) vekt_thread_yield();
    return;
  }
  for (auto &slot : g_master) slot = nullptr;
  g_next_free = 0;
  if (osal_init_crit_sect(&g_master_cs) != 0 || osal_init_crit_sect(&g_slave_cs) != 0) ERR_FATAL(0, 0, 0);
  g_initialised = 1;
}

extern "C" void diagpkt_table_register(diagpkt_table_desc *desc) {
  if (desc && desc->proc_id == DIAGPKT_PROC_ANY) desc->proc_id = DIAGPKT_PROC_LOCAL;
  diagpkt_table_add(desc);
}

extern "C" void diagpkt_table_add(diagpkt_table_desc *desc) {
  if (!desc || desc->count == 0) return;
  if (!g_initialised) diagpkt_init();
  osal_enter_crit_sect(&g_master_cs);
  for (uint32_t i = g_next_free; i < DIAGPKT_MASTER_TBL_SIZE; i++) {
    if (g_master[i]) continue;
    g_master[i] = desc;
    g_next_free = (uint8_t)(i + 1);
    break;
  }
  // A full master table loses the registration without notice.
  osal_exit_crit_sect(&g_master_cs);
}

const diagpkt_table_entry *diagpkt_find(uint16_t cmd_code, uint16_t subsys_id, uint16_t key,
                                        const diagpkt_table_desc **desc) {
  if (!g_initialised) return nullptr;
  const diagpkt_table_entry *found = nullptr;
  osal_enter_crit_sect(&g_master_cs);
  for (uint32_t i = 0; i < DIAGPKT_MASTER_TBL_SIZE && !found; i++) {
    const diagpkt_table_desc *d = g_master[i];
    if (!d || d->cmd_code != cmd_code || d->subsysid != subsys_id || !served_here(d)) continue;
    for (uint16_t r = 0; r < d->count; r++) {
      const diagpkt_table_entry &row = d->user_table[r];
      if (key >= row.cmd_code_lo && key <= row.cmd_code_hi) {
        found = &row;
        *desc = d;
        break;
      }
    }
  }
  osal_exit_crit_sect(&g_master_cs);
  return found;
}

uint32_t diagpkt_master_count(void) { return g_initialised ? g_next_free : 0; }

const diagpkt_table_desc *diagpkt_master_slot(uint32_t slot) {
  return slot < DIAGPKT_MASTER_TBL_SIZE && g_initialised ? g_master[slot] : nullptr;
}
