// The BAM tests' boot and RAM helpers.
#include "bam_env.h"

#include <string.h>

#include "bam_internal.h"
#include "board_bam.h"
#include "dal.h"
#include "dalglbctxt_internal.h"
#include "fake_clock.h"
#include "memheap.h"
#include "smem_internal.h"
#include "sysdrv_test_env.h"
#include "tick_timer.h"

namespace bmt {

namespace {

// Runs a test body inside a booted system: global state is reset, the DAL, clock and kernel tick
// come up before the driver, and teardown follows in roughly reverse order. run resets and shuts
// down the driver around the body, while run_as_power_on skips both.
void boot(const std::function<void()> &body, board_clock_mode clock, bool power_on) {
  sdt::with_workers([&] {
    dalglbctxt_reset_state();
    smem_reset_state();
    dalsys();
    fclk::stand_in();
    // The interrupt controller takes over the processor's interrupt entry
    // once attached; the kernel tick then comes through it, as in the image.
    vekt_timer_task();
    if (!power_on) bam_drv_reset_state();
    bam_drv_init();
    body();
    if (!power_on) bam_drv_deinit();
    fclk::leave();
    dalsys_deinit();
    dalglbctxt_reset_state();
    smem_reset_state();
  }, sdt::worker_options{.workers = true, .clock = clock});
}

}  // namespace

void run(const std::function<void()> &body, board_clock_mode clock) { boot(body, clock, false); }

void run_as_power_on(const std::function<void()> &body) { boot(body, BOARD_CLOCK_VIRTUAL, true); }

ram::ram(uint32_t size) {
  raw = sys_malloc(size + 8);
  if (!raw) return;
  // Rounds up to 8: 0x1004 becomes 0x1008. At most 7 bytes are skipped, which the 8 extra
  // allocated cover.
  pa = (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(raw)) + 7) & ~7u;
  memset(bytes(), 0, size);
}

// Frees the pointer the heap returned, as pa may lie above it.
ram::~ram() { sys_free(raw); }

bam_pipe_config_type system_pipe(const ram &ring, uint32_t size, uint8_t dir, uint32_t options) {
  // desc_base_va stays 0, which makes bam_pipe_init map the ring itself.
  bam_pipe_config_type c{};
  c.options = options;
  c.dir = dir;
  c.mode = BAM_MODE_SYSTEM;
  c.desc_base_pa = ring.pa;
  c.desc_size = size;
  return c;
}

bam_config_type blsp_config() {
  bam_config_type c{};
  c.bam_pa = BAM_BLSP1_PA;
  c.bam_irq = BOARD_BAM_BLSP1_IRQ;
  c.bam_irq_mask = 6;
  c.sum_thresh = 32768;
  return c;
}

}  // namespace bmt
