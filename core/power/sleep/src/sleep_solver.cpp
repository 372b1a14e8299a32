// The lookup-table solver: the expected sleep duration picks a row of the
// mode table, and the row's first usable candidate whose enter and exit fit
// the duration and the latency budget is the mode. It also keeps one
// frequency table per processor frequency seen while idle, since the
// latencies' caches are kept per frequency.
#include "sleep_solver.h"

#include "err.h"
#include "memheap.h"
#include "npa.h"

namespace {

// Turns an expected sleep duration into at most one mode. Init binds each row's candidate indices
// to the registry's modes, and solve then finds the row and tries its candidates in order against
// latencies looked up for the caller's frequency table and cycle. The frequency tables form a
// linked list in ascending order, which a find followed by an add keeps sorted. The remembered
// row, the list and its last match live in one state object, so init must come before solve, and
// before any frequency table is added, because it empties that list.
constexpr uint32_t kInfo = 2, kDebug = 4;

// Candidates are indices into the synthesized modes: 0 the deepest (with
// the RPM's sleep set and the digital rail), 2 the processor's power
// collapse alone.
sleep_mode_table_entry g_table[3] = {
    {177275, {0, 1, 2}, {}, 0, 0, 0, ~0ull},
    {170369, {0, 2, -1}, {}, 0, 0, 0, ~0ull},
    {65000, {2, -1, -1}, {}, 0, 0, 0, ~0ull},
};
constexpr uint32_t kEntries = sizeof g_table / sizeof g_table[0];

struct solver_state {
  CLprRegistry *registry = nullptr;
  sleep_freq_lut *head = nullptr;
  sleep_freq_lut *last_found = nullptr;
  uint32_t count = 0;
  // Row of the previous lookup, tried first by the next one; -1 means none yet.
  int32_t last_hit = -1;
};
solver_state S;

void count(sleep_mode_table_entry &e, uint64_t d) {
  e.count++;
  // Unsigned overflow shows as a sum smaller than the old total, which then sticks at the maximum
  // instead of wrapping.
  e.total = e.total + d < e.total ? ~0ull : e.total + d;
  if (d > e.max) e.max = d;
  if (d < e.min) e.min = d;
}

}  // namespace

const sleep_solver_type sleep_lookup_table_solver = {
    .init = lookup_table_solver_init,
    .deinit = nullptr,
    .solve = lookup_table_solver_solve,
    .name = "Lookup Table",
};

extern "C" void lookup_table_solver_init(void) {
  npa_query_type q{};
  if (npa_query_by_name(SLEEP_LPR_RESOURCE, SLEEP_LPR_QUERY_REGISTRY, &q) != NPA_QUERY_SUCCESS ||
      q.type != SLEEP_LPR_QUERY_TYPE_REFERENCE || !q.data.reference)
    ERR_FATAL(q.type, 0, 0);
  S = solver_state{};
  S.registry = static_cast<CLprRegistry *>(q.data.reference);
  CLpr *l = lpr_registry_get_synth_lpr(S.registry, 0);
  for (sleep_mode_table_entry &e : g_table) {
    for (uint32_t i = 0; i < 3; i++) {
      int32_t x = e.candidate_index[i];
      // An index of -1, or a registry without synthesized modes, leaves a null candidate, which
      // ends the row's list in the solver.
      e.candidates[i] = (x >= 0 && l && (uint32_t)x < SLEEP_SYNTH_MODES) ? l->modes[x] : nullptr;
    }
    e.count = 0;
    e.total = 0;
    e.max = 0;
    // Starts at the largest value so that the first duration counted becomes the minimum.
    e.min = ~0ull;
  }
}

extern "C" sleep_mode_table_entry *lookup_table_find(uint64_t d) {
  int32_t hit = -1;
  if (S.last_hit >= 0) {
    const sleep_mode_table_entry &e = g_table[S.last_hit];
    // A row covers durations above its own up to and including those of the row before: 177275
    // belongs to row 1, 177276 to row 0, which has no upper limit.
    if (e.duration < d && (S.last_hit == 0 || d <= g_table[S.last_hit - 1].duration)) hit = S.last_hit;
  }
  if (hit < 0) {
    // At 65000 or less no row applies, and the null tells the solver to choose no mode.
    if (d <= g_table[kEntries - 1].duration) return nullptr;
    // Halving and scan both rely on durations descending from row 0. With three rows mid is 1, so
    // 100000, not above 170369, leaves only row 2 to scan, and 65000 < 100000 makes it the hit.
    uint32_t mid = kEntries / 2, from = 0, to = mid;
    if (d <= g_table[mid].duration) {
      from = mid + 1;
      to = kEntries - 1;
    }
    for (uint32_t i = from; i <= to; i++)
      if (g_table[i].duration < d) {
        hit = (int32_t)i;
        break;
      }
    if (hit < 0) {
      sleep_log_printf(0, 2, "Invalid duration (Value: 0x%llx)", d);
      ERR_FATAL((uint32_t)d, (uint32_t)(d >> 32), 0);
    }
    S.last_hit = hit;
  }
  count(g_table[hit], d);
  return &g_table[hit];
}

extern "C" const sleep_mode_table_entry *lookup_table_entries(uint32_t *n) {
  if (n) *n = kEntries;
  return g_table;
}

extern "C" void lookup_table_solver_solve(const sleep_solver_input *in, sleep_solver_output *out) {
  out->mode_count = 0;
  if (lpr_registry_has_enabled_mode(in->registry, 0)) {
    // The earlier of the two limits decides both the row and whether a candidate fits.
    uint64_t d = in->hard_duration < in->soft_duration ? in->hard_duration : in->soft_duration;
    if (sleep_mode_table_entry *e = lookup_table_find(d)) {
      sleep_log_printf(kInfo, 3, "Solver table (mLUT: %d) (Duration: %lld)", (int)(e - g_table), d);
      for (CLprm *m : e->candidates) {
        if (!m) break;
        if (m->disabled) continue;
        uint32_t enter = CLprm_get_enter_latency(m, in->freq_lut, in->cycle_id);
        uint32_t exit = CLprm_get_exit_latency(m, in->freq_lut, in->cycle_id);
        // Added in 64 bits, since two 32-bit latencies could wrap and look short enough to fit.
        uint64_t both = (uint64_t)enter + exit;
        // Both limits are inclusive: enter 2000 and exit 3000 need a duration and a budget of at
        // least 5000 each.
        if (d >= both && both <= in->latency_budget) {
          out->modes[0] = m;
          out->mode_count = 1;
          out->backoff = CLprm_get_backoff(m, in->freq_lut, in->cycle_id);
          out->enter_latency = enter;
          out->exit_latency = exit;
          sleep_log_printf(kInfo, 1, "Mode chosen: (\"%s\")", m->name);
          return;
        }
        sleep_log_printf(kInfo, 7,
                         "Mode skipped (name: \"%s\") (reason: \"Insufficient Time\") (enter latency: 0x%08x) "
                         "(exit latency: 0x%08x) (latency budget: 0x%08x) (duration: 0x%llx)",
                         m->name, enter, exit, in->latency_budget, d);
      }
    }
  }
  sleep_log_printf(kInfo, 0, "No mode chosen");
}

// Returns 1 with the exact match, or 0 with the entry to hand to the add as its reference.
extern "C" int freq_lut_find(uint32_t frequency, sleep_freq_lut **out) {
  if (S.last_found && S.last_found->frequency == frequency) {
    *out = S.last_found;
    return 1;
  }
  sleep_freq_lut *below = S.head;
  for (sleep_freq_lut *f = S.head; f; f = f->next) {
    if (f->frequency == frequency) {
      S.last_found = f;
      *out = f;
      return 1;
    }
    // The list ascends, so the last lower entry seen is the nearest one. If none is lower the head
    // stays, and an empty list gives null.
    if (f->frequency < frequency) below = f;
  }
  *out = below;
  return 0;
}

extern "C" sleep_freq_lut *freq_lut_add(sleep_freq_lut *reference, uint32_t frequency, CLprRegistry *registry) {
  if (!registry) ERR_FATAL(0, 0, 0);
  sleep_solver_lock();
  auto *f = static_cast<sleep_freq_lut *>(sys_calloc(1, sizeof(sleep_freq_lut)));
  if (!f) ERR_FATAL(frequency, 0, 0);
  f->frequency = frequency;
  f->mode_table_index = 0;
  // Slots number the tables in order of creation, not of frequency, so a later insertion never
  // renumbers an earlier table.
  f->data_slot = S.count++;
  // With 300 and 600 listed, adding 200 gets 300 as its reference and becomes the head, while 400
  // also gets 300 and goes right after it.
  if (!reference || frequency < reference->frequency) {
    f->next = S.head;
    S.head = f;
  } else {
    f->next = reference->next;
    reference->next = f;
  }
  sleep_solver_unlock();
  sleep_log_printf(kDebug, 3, "Adding frequency LUT (freq: %d) (mode_LUT_idx: %d) (data_idx: %d)", frequency,
                   f->mode_table_index, f->data_slot);
  sleep_solver_lock();
  lpr_registry_add_slot(registry, f);
  sleep_solver_unlock();
  return f;
}

extern "C" sleep_freq_lut *freq_lut_list_head(int32_t core) {
  if (core != 0) ERR_FATAL(core, 0, 0);
  return S.head;
}

extern "C" void freq_lut_reset(void) { S = solver_state{}; }
