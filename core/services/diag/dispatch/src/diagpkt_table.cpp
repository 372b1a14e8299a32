// The master table of command tables: services register theirs from any
// task during start-up; the diag task searches it for every request.
#include <string.h>

#include "atomic_ops.h"
#include "diagpkt_internal.h"
#include "err.h"
#include "f3_msg.h"
#include "memheap.h"
#include "osal.h"

namespace {

diagpkt_table_desc *g_master[DIAGPKT_MASTER_TBL_SIZE];
uint8_t g_next_free;
uint32_t g_init_claimed;
volatile uint32_t g_initialised;
vekt_mutex_t g_master_cs; // "MUTEX_DIAG_MASTER_TBL_REG"
vekt_mutex_t g_slave_cs;  // "MUTEX_DIAG_SLAVE_TBL_REG": the modem's table

// The tables the modem registered over its control channel: their rows
// hold what it sent, matched only, never called.
diagpkt_table_desc *g_remote[DIAGPKT_MASTER_TBL_SIZE];
uint8_t g_remote_count;
uint8_t g_remote_special;

#define LOG1(...) F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, __VA_ARGS__)

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// Commands that the version and mode routing hands to the modem when it
// registered them.
bool special(const diagpkt_table_desc *d) {
  if (d->cmd_code != 0xFF) return false;
  static const struct {
    uint16_t subsys, code;
  } kSpecial[] = {{0xFF, 12}, {4, 14}, {8, 2}, {50, 3}, {87, 14}};
  for (uint16_t r = 0; r < d->count; r++)
    for (const auto &k : kSpecial)
      if (d->subsysid == k.subsys && k.code >= d->user_table[r].cmd_code_lo && k.code <= d->user_table[r].cmd_code_hi)
        return true;
  return false;
}

void recount_special() {
  g_remote_special = 0;
  for (uint32_t i = 0; i < g_remote_count; i++)
    if (special(g_remote[i])) g_remote_special = 1;
}

void free_remote(diagpkt_table_desc *d) {
  if (!d) return;
  sys_free(const_cast<diagpkt_table_entry *>(d->user_table));
  sys_free(d);
}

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

// The payload of a registration or deregistration: {u32, u16 command code,
// u16 subsystem id, u16 rows, u16 processor, rows of {u16 first, u16 last,
// u32 handler word}}. The modem's bytes are outside input: a payload that
// disagrees with its row count is logged and ignored.
static bool remote_payload(const uint8_t *p, uint32_t n, uint16_t *rows) {
  if (!p || n < 12) return false;
  *rows = get16(p + 8);
  if (n - 12 != 8u * *rows) {
    LOG1("diag: a table of the modem's with %d bytes disagrees with its rows", n);
    return false;
  }
  return true;
}

extern "C" bool diagpkt_remote_register(const uint8_t *p, uint32_t n, uint32_t port) {
  uint16_t rows = 0;
  if (port != 0 || !remote_payload(p, n, &rows) || rows == 0) return false;
  if (!g_initialised) diagpkt_init();
  osal_enter_crit_sect(&g_slave_cs);
  bool taken = false;
  bool known = false;
  for (uint32_t i = 0; i < g_remote_count && !known; i++) {
    const diagpkt_table_desc *d = g_remote[i];
    known = d->cmd_code == get16(p + 4) && d->subsysid == get16(p + 6) && d->count == rows &&
            d->user_table[0].cmd_code_lo == get16(p + 12) && d->user_table[0].cmd_code_hi == get16(p + 14);
  }
  if (known) {
    // A modem that restarted registers its tables again.
  } else if (g_remote_count >= DIAGPKT_MASTER_TBL_SIZE) {
    LOG1("diag: the modem's table is full (%d)", g_remote_count);
  } else if (!g_remote[g_remote_count]) {
    auto *d = static_cast<diagpkt_table_desc *>(sys_calloc(1, sizeof(diagpkt_table_desc)));
    if (!d) {
      LOG1("diag: no memory for a table of the modem's (%d rows)", rows);
    } else {
      d->cmd_code = get16(p + 4);
      d->subsysid = get16(p + 6);
      d->proc_id = get16(p + 10);
      d->port = 0;
      auto *r = static_cast<diagpkt_table_entry *>(sys_calloc(rows, sizeof(diagpkt_table_entry)));
      if (r) {
        for (uint16_t i = 0; i < rows; i++) {
          const uint8_t *row = p + 12 + 8u * i;
          r[i].cmd_code_lo = get16(row);
          r[i].cmd_code_hi = get16(row + 2);
          memcpy(&r[i].match_word, row + 4, 4);
        }
        d->count = rows;
        d->user_table = r;
      } else {
        // The table still counts, with no rows to match.
        LOG1("diag: no memory for the rows of a table of the modem's (%d)", rows);
      }
      g_remote[g_remote_count++] = d;
      if (special(d)) g_remote_special = 1;
      taken = true;
    }
  }
  osal_exit_crit_sect(&g_slave_cs);
  return taken;
}

extern "C" bool diagpkt_remote_deregister(const uint8_t *p, uint32_t n, uint32_t port) {
  uint16_t rows = 0;
  if (port != 0 || !remote_payload(p, n, &rows) || rows == 0 || !g_initialised) return false;
  const uint16_t cmd = get16(p + 4), subsys = get16(p + 6), first = get16(p + 12), last = get16(p + 14);
  bool removed = false;
  osal_enter_crit_sect(&g_slave_cs);
  for (uint32_t i = 0; i < g_remote_count; i++) {
    diagpkt_table_desc *d = g_remote[i];
    if (d->cmd_code != cmd || d->subsysid != subsys || d->count == 0 || d->user_table[0].cmd_code_lo != first ||
        d->user_table[0].cmd_code_hi != last)
      continue;
    free_remote(d);
    g_remote[i] = g_remote[g_remote_count - 1];
    g_remote[--g_remote_count] = nullptr;
    recount_special();
    removed = true;
    break;
  }
  osal_exit_crit_sect(&g_slave_cs);
  return removed;
}

extern "C" void diagpkt_remote_clear(void) {
  if (!g_initialised) return;
  osal_enter_crit_sect(&g_slave_cs);
  for (uint32_t i = 0; i < g_remote_count; i++) {
    free_remote(g_remote[i]);
    g_remote[i] = nullptr;
  }
  g_remote_count = 0;
  g_remote_special = 0;
  osal_exit_crit_sect(&g_slave_cs);
}

extern "C" uint32_t diagpkt_remote_count(void) { return g_remote_count; }
extern "C" bool diagpkt_remote_special(void) { return g_remote_special != 0; }

bool diagpkt_remote_find(uint16_t cmd_code, uint16_t subsys_id, uint16_t key) {
  if (!g_initialised) return false;
  bool found = false;
  osal_enter_crit_sect(&g_slave_cs);
  for (uint32_t i = 0; i < g_remote_count && !found; i++) {
    const diagpkt_table_desc *d = g_remote[i];
    if (d->cmd_code != cmd_code || d->subsysid != subsys_id) continue;
    for (uint16_t r = 0; r < d->count && !found; r++)
      found = key >= d->user_table[r].cmd_code_lo && key <= d->user_table[r].cmd_code_hi;
  }
  osal_exit_crit_sect(&g_slave_cs);
  return found;
}

const diagpkt_table_desc *diagpkt_remote_slot(uint32_t slot) {
  return slot < g_remote_count ? g_remote[slot] : nullptr;
}
