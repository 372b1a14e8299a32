// Finding entries of the start-up table: by name through the sorted name
// index, by group, by entry function.
#include <string.h>

#include "rcinit_hash.h"
#include "rcinit_internal.h"

namespace {

// Answers questions about start-up entries from the table and state held in rcinit_state, changing
// neither. Name queries run a binary search over a sorted index and then read one field of the
// entry found. Group queries scan the lists of the policy in force, which can change while
// start-up runs. An unknown name yields a neutral value such as null, 0 or -1.
const rcinit_table_desc &table() { return *rcinit_state.table; }

// Binary search over rows 0 to count - 2; names compare ignoring case, over
// the key's length and its terminator.
template <typename Row>
const Row *search(const Row *rows, uint32_t count_word, const char *name) {
  // A count of 1 is the terminator row alone, so an empty table may have null rows.
  if (!rows || !name || count_word < 2) return nullptr;
  // Counting the terminator forces a whole-name match: for "rcinit" n is 7, so "rcinit_worker"
  // differs at the seventh character.
  uint32_t n = rcinit_name_length(name) + 1;
  uint32_t lo = 0, hi = count_word - 1;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = rcinit_name_compare(name, rows[mid].name, n);
    if (c == 0) return &rows[mid];
    if (c < 0) hi = mid;
    else lo = mid + 1;
  }
  return nullptr;
}

bool listed(rcinit_group list, const rcinit_info *info) {
  for (; list && *list; ++list)
    if (*list == info) return true;
  return false;
}

// Once start-up has set policy_groups, that list wins; before then the policy number is
// range-checked before it indexes the table.
const rcinit_group *current_groups() {
  if (rcinit_state.policy_groups) return rcinit_state.policy_groups;
  uint32_t policy = rcinit_state.policy;
  return policy < rcinit_policy_count() ? table().policy_table[policy] : nullptr;
}

} // namespace

uint32_t rcinit_policy_count() {
  uint32_t n = 0;
  if (table().policy_table)
    while (table().policy_table[n]) ++n;
  return n;
}

const rcinit_info *rcinit_lookup(const char *name) {
  const rcinit_name_row *row = search(table().name_index, table().name_index_count, name);
  return row ? row->info : nullptr;
}

int16_t rcinit_lookup_prio(const char *name) {
  const rcinit_info *info = rcinit_lookup(name);
  return info ? info->priority : 0;
}

uint32_t rcinit_lookup_stksz(const char *name) {
  const rcinit_info *info = rcinit_lookup(name);
  return info ? info->stack_size : 0;
}

rcinit_initfn rcinit_lookup_entry(const char *name) {
  const rcinit_info *info = rcinit_lookup(name);
  return info ? info->entry.init : nullptr;
}

uint8_t rcinit_lookup_attribute(const char *name) {
  const rcinit_info *info = rcinit_lookup(name);
  return info ? info->attribute : 0;
}

// The number may lie past the end of policy_table, so start-up compares it with
// rcinit_policy_count before indexing.
int32_t rcinit_lookup_policy(const char *name) {
  const rcinit_policy_name *row = search(table().policy_names, table().policy_names_count, name);
  return row ? static_cast<int32_t>(row->policy) : -1;
}

uint32_t rcinit_group_of_name(const char *name) {
  const rcinit_info *info = rcinit_lookup(name);
  const rcinit_group *groups = current_groups();
  if (!info || !groups) return RCINIT_GROUP_NONE;
  for (uint32_t g = 0; g < RCINIT_GROUPS; ++g)
    if (listed(groups[g], info)) return g;
  return RCINIT_GROUP_NONE;
}

// Goes by function address alone, whatever the entry's kind; a function listed in several groups
// gives the lowest.
uint32_t rcinit_group_of_entry(rcinit_initfn function) {
  const rcinit_group *groups = current_groups();
  if (!function || !groups) return RCINIT_GROUP_NONE;
  for (uint32_t g = 0; g < RCINIT_GROUPS; ++g)
    for (rcinit_group list = groups[g]; list && *list; ++list)
      if ((*list)->entry.init == function) return g;
  return RCINIT_GROUP_NONE;
}

uint8_t rcinit_current_group(void) { return rcinit_state.group; }
uint32_t rcinit_current_policy(void) { return rcinit_state.policy; }
uint32_t rcinit_current_phase(void) { return rcinit_state.phase; }

vekt_thread_t rcinit_lookup_tcb(const char *name) {
  const rcinit_info *info = rcinit_lookup(name);
  if (!info || info->kind != RCINIT_KIND_TASK || !info->context) return nullptr;
  return info->context->thread;
}
