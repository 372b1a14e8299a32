// Compile-time construction of a start-up table: entries with their hashes,
// and the name index sorted without regard to case, built from the group
// lists so that adding an entry to its group is all an addition takes.
#ifndef RCINIT_TABLE_BUILD_H
#define RCINIT_TABLE_BUILD_H

#include <algorithm>
#include <array>
#include <cstddef>

#include "rcinit.h"
#include "rcinit_hash.h"

static_assert(sizeof(rcinit_info) == 32, "rcinit_info is 32 bytes");
static_assert(offsetof(rcinit_info, hash) == 4);
static_assert(offsetof(rcinit_info, kind) == 8);
static_assert(offsetof(rcinit_info, entry) == 12);
static_assert(offsetof(rcinit_info, priority) == 16);
static_assert(offsetof(rcinit_info, stack_size) == 20);
static_assert(offsetof(rcinit_info, attribute) == 24);
static_assert(offsetof(rcinit_info, context) == 28);

namespace rcinit_build {

constexpr rcinit_info init(const char *name, rcinit_initfn fn) {
  return rcinit_info{name,    rcinit_elf_hash(name), RCINIT_KIND_INIT, rcinit_entry{.init = fn}, RCINIT_PRIO_INIT, 0,
                     RCINIT_ATTRIBUTE, nullptr};
}

constexpr rcinit_info task(const char *name, rcinit_taskfn fn, int16_t priority, uint32_t stack_size,
                           rcinit_task_context *context) {
  return rcinit_info{name,       rcinit_elf_hash(name), RCINIT_KIND_TASK, rcinit_entry{.task = fn}, priority,
                     stack_size, RCINIT_ATTRIBUTE,      context};
}

constexpr bool name_less(const rcinit_name_row &a, const rcinit_name_row &b) {
  return rcinit_name_compare(a.name, b.name, rcinit_name_length(a.name) + 1) < 0;
}

template <std::size_t N>
constexpr std::size_t entries_in(const rcinit_info *const (&)[N]) {
  static_assert(N >= 1, "a group list ends with a null pointer");
  return N - 1;
}

// One row per entry of all the given group lists, sorted by name.
template <std::size_t Total, std::size_t... N>
constexpr std::array<rcinit_name_row, Total> name_index(const rcinit_info *const (&...lists)[N]) {
  std::array<rcinit_name_row, Total> rows{};
  std::size_t k = 0;
  auto add = [&](const rcinit_info *const *list) {
    for (; *list; ++list) rows[k++] = rcinit_name_row{(*list)->name, *list};
  };
  (add(lists), ...);
  std::sort(rows.begin(), rows.end(), name_less);
  return rows;
}

// Names are unique in the table, whatever their case.
template <std::size_t Total>
constexpr bool names_unique(const std::array<rcinit_name_row, Total> &rows) {
  for (std::size_t i = 1; i < Total; ++i)
    if (!name_less(rows[i - 1], rows[i])) return false;
  return true;
}

// Every list ends with its null pointer and holds no null before it.
template <std::size_t N>
constexpr bool list_well_formed(const rcinit_info *const (&list)[N]) {
  for (std::size_t i = 0; i + 1 < N; ++i)
    if (!list[i]) return false;
  return list[N - 1] == nullptr;
}

} // namespace rcinit_build

// An initialiser; pass nullptr for an entry whose function lives elsewhere.
#define RCINIT_INIT(name, fn) constexpr rcinit_info rcinit_entry_##name = rcinit_build::init(#name, fn)

// A task with its run-time context; fn nullptr for a task whose own service
// creates its thread.
#define RCINIT_TASK(name, fn, priority, stack_size)                                                                  \
  rcinit_task_context rcinit_context_##name;                                                                         \
  constexpr rcinit_info rcinit_entry_##name = rcinit_build::task(#name, fn, priority, stack_size,                    \
                                                                 &rcinit_context_##name)

#define RCINIT_REF(name) (&rcinit_entry_##name)

// The name index over a policy's eight group lists; also checks the lists.
#define RCINIT_NAME_INDEX(var, g0, g1, g2, g3, g4, g5, g6, g7)                                                       \
  static_assert(rcinit_build::list_well_formed(g0) && rcinit_build::list_well_formed(g1) &&                          \
                rcinit_build::list_well_formed(g2) && rcinit_build::list_well_formed(g3) &&                          \
                rcinit_build::list_well_formed(g4) && rcinit_build::list_well_formed(g5) &&                          \
                rcinit_build::list_well_formed(g6) && rcinit_build::list_well_formed(g7),                            \
                "group lists end with nullptr and hold no other null");                                              \
  constexpr auto var = rcinit_build::name_index<                                                                     \
      rcinit_build::entries_in(g0) + rcinit_build::entries_in(g1) + rcinit_build::entries_in(g2) +                   \
      rcinit_build::entries_in(g3) + rcinit_build::entries_in(g4) + rcinit_build::entries_in(g5) +                   \
      rcinit_build::entries_in(g6) + rcinit_build::entries_in(g7)>(g0, g1, g2, g3, g4, g5, g6, g7);                  \
  static_assert(rcinit_build::names_unique(var), "entry names are unique, whatever their case")

// A whole table of the one policy "default" from its eight group lists: the
// policy, its name index, the policy list and table, and the descriptor.
#define RCINIT_TABLE(var, g0, g1, g2, g3, g4, g5, g6, g7)                                                            \
  constexpr rcinit_group var##_groups[RCINIT_GROUPS] = {g0, g1, g2, g3, g4, g5, g6, g7};                             \
  RCINIT_NAME_INDEX(var##_index, g0, g1, g2, g3, g4, g5, g6, g7);                                                    \
  constexpr rcinit_policy_name var##_policy_names[] = {{"default", 0}};                                              \
  constexpr const rcinit_group *var##_policies[] = {var##_groups, nullptr};                                          \
  const rcinit_table_desc var = {var##_index.data(), static_cast<uint32_t>(var##_index.size() + 1),                  \
                                 var##_policy_names, 2, var##_policies}

#endif
