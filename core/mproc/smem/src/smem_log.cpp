// The SMEM event log's writer: the index and the entries change together
// under hardware lock 2, so writers on every processor never share an entry.
#include "smem_log.h"

#include <atomic>

#include "dal.h"
#include "err.h"
#include "f3_msg.h"
#include "smem.h"
#include "smem_internal.h"
#include "timetick.h"

namespace {

struct log_desc {
  bool keep_lock;  // the lock stays held while the entry is written
  uint32_t entries;
  uint32_t events_item, index_item, wrap_item;
  uint32_t lock;
  volatile uint32_t *events, *index, *wrap;
};

constexpr uint32_t kNoItem = SMEM_ITEM_LIMIT;
log_desc g_logs[SMEM_LOG_COUNT];
DalDeviceHandle *g_timer;

void descriptors_reset() {
  g_logs[0] = log_desc{true, SMEM_LOG_ENTRIES, SMEM_SMEM_LOG_EVENTS, SMEM_SMEM_LOG_IDX, SMEM_SMEM_LOG_WRAP,
                       SMEM_LOG_LOCK, nullptr, nullptr, nullptr};
  g_logs[1] = log_desc{true, SMEM_LOG_ENTRIES, 407, 405, 406, SMEM_LOG_LOCK, nullptr, nullptr, nullptr};
}

void setup(uint32_t log) {
  log_desc &d = g_logs[log];
  d.events = static_cast<volatile uint32_t *>(smem_alloc_item(d.events_item, d.entries * SMEM_LOG_ENTRY_SIZE));
  d.index = static_cast<volatile uint32_t *>(smem_alloc_item(d.index_item, 4));
  if (d.wrap_item != kNoItem) d.wrap = static_cast<volatile uint32_t *>(smem_alloc_item(d.wrap_item, 4));
  if (!d.events || !d.index) ERR_FATAL(log, d.events_item, d.index_item);
}

uint32_t timestamp() {
  uint32_t now = 0;
  if (g_timer && Timetick_GetTimetick(g_timer, &now) != DAL_SUCCESS) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "smem_log: time stamp unavailable");
    now = 0;
  }
  return now;
}

void put(volatile uint32_t *entry, uint32_t id, uint32_t stamp, uint32_t a, uint32_t b, uint32_t c) {
  entry[0] = id;
  entry[1] = stamp;
  entry[2] = a;
  entry[3] = b;
  entry[4] = c;
}

// Writes one or two entries; the second is the continuation of a six-word
// record.
void write(uint32_t log, uint32_t id, const uint32_t *data, uint32_t count, bool raw) {
  if (log >= SMEM_LOG_COUNT || !g_logs[log].events) return;
  log_desc &d = g_logs[log];
  uint32_t stamp = timestamp();
  if (raw) {
    smem_spin_lock_raw(d.lock);
  } else {
    smem_spin_lock(d.lock);
  }
  uint32_t i = *d.index;
  uint32_t next = i + count;
  if (next >= d.entries) {
    next -= d.entries;
    if (next >= d.entries) next = 0;
    if (d.wrap) *d.wrap = *d.wrap + 1;
  }
  *d.index = next;
  // The index is the other processors' too: one out of range is skipped
  // rather than written through.
  if (i < d.entries) {
    put(d.events + i * 5, id | SMEM_LOG_FIRST, stamp, data[0], data[1], data[2]);
    if (count == 2) {
      uint32_t j = i + 1 < d.entries ? i + 1 : 0;
      put(d.events + j * 5, id | SMEM_LOG_SECOND, stamp, data[3], data[4], data[5]);
    }
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (raw) {
    smem_spin_unlock_raw(d.lock);
  } else {
    smem_spin_unlock(d.lock);
  }
}

}  // namespace

extern "C" void smem_log_init(void) {
  descriptors_reset();
  if (!g_timer && DalDev_AttachByName(TIMETICK_DEVICE_NAME, &g_timer) != DAL_SUCCESS) {
    g_timer = nullptr;
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "smem_log: SystemTimer cannot be attached");
  }
  setup(0);
}

extern "C" void smem_log_event(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3) {
  const uint32_t data[3] = {d1, d2, d3};
  write(log, id, data, 1, false);
}

extern "C" void smem_log_event6(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3, uint32_t d4,
                                uint32_t d5, uint32_t d6) {
  const uint32_t data[6] = {d1, d2, d3, d4, d5, d6};
  write(log, id, data, 2, false);
}

extern "C" void smem_log_event6_raw(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3, uint32_t d4,
                                    uint32_t d5, uint32_t d6, int raw) {
  const uint32_t data[6] = {d1, d2, d3, d4, d5, d6};
  write(log, id, data, 2, raw != 0);
}

void smem_log_reset_state(void) {
  for (log_desc &d : g_logs) d = log_desc{};
  if (g_timer) DalDev_Detach(g_timer);
  g_timer = nullptr;
}
