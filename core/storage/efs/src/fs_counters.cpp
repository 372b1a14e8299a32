// Flash counters by operation kind and purpose, and the profiling of the
// public calls. The profiling switches are all off in this system, so a
// call only counts (ids below 8) and the flash counters are kept.
#include "fs_counters.h"

#include <string.h>

#include "board.h"
#include "err.h"
#include "fs_lib_internal.h"

namespace {

struct counters {
  uint32_t total[FS_FOP_KINDS];
  uint32_t count[FS_FOP_KINDS][FS_COUNTER_IDS];
  fs_counter_time time[FS_FOP_KINDS];
};
counters g_c;

struct api_detail {
  uint32_t sums[6];
  uint32_t start[6];
  uint64_t elapsed;
};
struct api_counter {
  uint8_t id;
  uint32_t calls;
  api_detail *detail;
};
api_detail g_details[FS_API_COUNTED];
api_counter g_api[FS_API_COUNTED];

// Time per call, flash counters per call, extensive log, thread names, log
// files, longest logged string.
constexpr uint8_t kProfileConfig[6] = {0, 0, 0, 0, 5, 50};
bool g_profile_ready;

bool timed(uint32_t kind) { return kind == FS_FOP_READ || kind == FS_FOP_WRITE || kind == FS_FOP_ERASE || kind == FS_FOP_ERASE_STATUS; }

uint64_t now_us() { return board_clock_now() * 1000000ull / BOARD_COUNTS_PER_SECOND; }

void check(const fs_profile_handle *h) {
  if (!h || h->state != FS_PROFILE_RUNNING) ERR_FATAL(h ? h->state : 0, 0, 0);
}

}  // namespace

extern "C" {

void fs_counters_init(void) {
  g_c = counters{};
  for (fs_counter_time &t : g_c.time) t.min = 0xFFFFFFFFu;
}

void fs_counters_add(uint32_t kind, uint32_t id, uint32_t count, uint32_t elapsed) {
  if (kind >= FS_FOP_KINDS || id >= FS_COUNTER_IDS) ERR_FATAL(kind, id, count);
  g_c.total[kind] += count;
  g_c.count[kind][id] += count;
  if (!timed(kind)) return;
  fs_counter_time &t = g_c.time[kind];
  if (elapsed < t.min) t.min = elapsed;
  if (elapsed > t.max) t.max = elapsed;
  t.sum += elapsed;
}

void fs_counters_totals(uint32_t out[6]) {
  out[0] = g_c.total[FS_FOP_WRITE];
  out[1] = g_c.total[FS_FOP_PARTIAL_WRITE];
  out[2] = g_c.total[FS_FOP_READ];
  out[3] = g_c.total[FS_FOP_ERASE];
  out[4] = g_c.total[FS_FOP_BEGIN_ERASE];
  out[5] = g_c.total[FS_FOP_ERASE_STATUS];
}

uint32_t fs_counters_count(uint32_t kind, uint32_t id) {
  return kind < FS_FOP_KINDS && id < FS_COUNTER_IDS ? g_c.count[kind][id] : 0;
}

void fs_counters_time(uint32_t kind, fs_counter_time *out) {
  if (kind < FS_FOP_KINDS && out) *out = g_c.time[kind];
}

void fs_profile_init(void) {
  for (uint32_t i = 0; i < FS_API_COUNTED; i++) g_api[i] = api_counter{(uint8_t)i, 0, &g_details[i]};
  memset(g_details, 0, sizeof g_details);
  // The extensive log (switch 2) keeps its files under the private profile
  // directory; with the switch off it is never started.
  g_profile_ready = true;
}

void fs_profile_start(fs_profile_handle *h, uint32_t api_id) {
  if (!g_profile_ready) return;
  if (!h) ERR_FATAL(0, 0, 0);
  h->api_id = api_id;
  h->state = FS_PROFILE_RUNNING;
  h->start = 0;
  if (api_id < FS_API_COUNTED && kProfileConfig[1]) {
    uint32_t totals[6];
    fs_counters_totals(totals);
    memcpy(g_details[api_id].start, totals, sizeof totals);
  }
  if (kProfileConfig[0] != 0 || kProfileConfig[2] != 0) h->start = now_us();
}

void fs_profile_stop(fs_profile_handle *h) {
  if (!g_profile_ready) return;
  check(h);
  if (h->api_id >= FS_API_COUNTED) return;
  api_detail &d = g_details[h->api_id];
  if (kProfileConfig[0]) d.elapsed += now_us() - h->start;
  if (kProfileConfig[1]) {
    uint32_t totals[6];
    fs_counters_totals(totals);
    for (int i = 0; i < 6; i++) d.sums[i] += totals[i] - d.start[i];
  }
  g_api[h->api_id].calls++;
}

void fs_profile_add_int(fs_profile_handle *h, int32_t) {
  if (!g_profile_ready) return;
  check(h);
}

void fs_profile_add_string(fs_profile_handle *h, const char *) {
  if (!g_profile_ready) return;
  check(h);
}

void fs_profile_end(fs_profile_handle *h) {
  if (!g_profile_ready) return;
  check(h);
  h->state = FS_PROFILE_IDLE;
}

void fs_api_counters_export(uint8_t entries[96], uint8_t details[448]) {
  memset(entries, 0, 96);
  for (uint32_t i = 0; i < FS_API_COUNTED; i++) {
    uint8_t *e = entries + 12 * i;
    // The reference to the detail record is stored as its index: an address
    // means nothing in a file.
    const uint32_t words[2] = {g_api[i].calls, i};
    e[0] = g_api[i].id;
    memcpy(e + 4, words, sizeof words);
    uint8_t *d = details + 56 * i;
    memcpy(d, g_details[i].sums, 24);
    memcpy(d + 24, g_details[i].start, 24);
    memcpy(d + 48, &g_details[i].elapsed, 8);
  }
}

uint32_t fs_api_call_count(uint32_t api_id) { return api_id < FS_API_COUNTED ? g_api[api_id].calls : 0; }

}  // extern "C"
