// The start-up entries the deferred-service workers look up (their priorities
// and stacks), and the boot that gives each test fresh workers and locks.
#include "core_utils_env.h"

#include "core_workqueue_internal.h"
#include "dsr.h"
#include "dsr_internal.h"
#include "memheap.h"
#include "rcinit_table_build.h"
#include "rcinit_test_env.h"

namespace {

RCINIT_TASK(dsr_isr_0, nullptr, 4, 0x800);
RCINIT_TASK(dsr_isr_1, nullptr, 4, 0x800);
RCINIT_TASK(dsr_isr_2, nullptr, 4, 0x800);
RCINIT_TASK(dsr_isr_3, nullptr, 4, 0x800);
RCINIT_TASK(dsr_workloop_0, nullptr, 147, 0x800);
RCINIT_TASK(dsr_workloop_1, nullptr, 147, 0x800);

constexpr const rcinit_info *group_0[] = {
    RCINIT_REF(dsr_isr_0),      RCINIT_REF(dsr_isr_1),      RCINIT_REF(dsr_isr_2), RCINIT_REF(dsr_isr_3),
    RCINIT_REF(dsr_workloop_0), RCINIT_REF(dsr_workloop_1), nullptr,
};
constexpr const rcinit_info *empty[] = {nullptr};
RCINIT_TABLE(core_utils_table, group_0, empty, empty, empty, empty, empty, empty, empty);

} // namespace

namespace cut {

void boot(const std::function<void()> &body, const options &opt) {
  rct::boot(&core_utils_table, [&] {
    dsr_reset();
    core_workqueue_reset();
    if (opt.workers) dsr_init();
    body();
  });
}

uint32_t heap_blocks() {
  memheap_stats_type stats{};
  memheap_get_stats(sysheap_get(), &stats);
  return stats.allocated_blocks;
}

} // namespace cut
