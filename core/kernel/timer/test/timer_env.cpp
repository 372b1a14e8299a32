// The timer services' start-up table for tests (their group-0 entries in
// their order) and the boot that runs it.
#include "timer_env.h"

#include "board.h"
#include "dal.h"
#include "intctl.h"
#include "kernel_fixture.h"
#include "rcevt.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "timer_rcinit.h"
#include "timer_internal.h"

namespace tmt {
namespace {

TIMER_RCINIT_ENTRIES;

constexpr const rcinit_info *group_0[] = {TIMER_RCINIT_REFS, nullptr};
constexpr const rcinit_info *group_none[] = {nullptr};

RCINIT_TABLE(table, group_0, group_none, group_none, group_none, group_none, group_none, group_none, group_none);

DalDeviceHandle *g_intc;
TX_SEMAPHORE g_alarm;

void alarm_isr(void *) {
  board_reg_write32(BOARD_TICK_FRAME_BASE + 0x2C, 0);
  tx_semaphore_put(&g_alarm);
}

void alarm_up() {
  DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &g_intc);
  tx_semaphore_create(&g_alarm, const_cast<CHAR *>("test_alarm"), 0);
  IntCtl_RegisterIsr(g_intc, BOARD_TICK_FRAME_IRQ, alarm_isr, nullptr, INTCTL_TRIGGER_LEVEL_HIGH);
}

void alarm_down() {
  reinterpret_cast<const IntCtlInterface *>(g_intc->iface)->DeregisterIsr(g_intc, BOARD_TICK_FRAME_IRQ);
  DalDev_Detach(g_intc);
  tx_semaphore_delete(&g_alarm);
}

} // namespace

void run(const std::function<void()> &body) {
  rcinit_table_select(&table);
  rcinit_reset();
  // No kernel tick: every wait of the services and of the tests is woken by
  // the timer services themselves, on their own frame.
  kt::run(
      [&] {
        vekt_thread_init();
        vekt_tls_init();
        rcinit_bootstrap();
        rcevt_wait_count_name("initgroups", 1);
        alarm_up();
        body();
        alarm_down();
        timer_reset_devices();
        dalsys_deinit();
      },
      {.tick = false});
  timer_reset_state();
  rcinit_table_select(nullptr);
}

uint64_t now() { return board_clock_now(); }

uint32_t wait_bits(vekt_signal_t *signal, uint32_t bits) {
  uint32_t got = vekt_signal_wait(signal, bits, VEKT_SIGNAL_ANY);
  vekt_signal_clear(signal, got & bits);
  return got & bits;
}

void sleep_until(uint64_t when) {
  board_reg_write32(BOARD_TICK_FRAME_BASE + 0x24, (uint32_t)(when >> 32));
  board_reg_write32(BOARD_TICK_FRAME_BASE + 0x20, (uint32_t)when);
  board_reg_write32(BOARD_TICK_FRAME_BASE + 0x2C, 1);
  tx_semaphore_get(&g_alarm, TX_WAIT_FOREVER);
}

void hold_lock() { vekt_pimutex_lock(&timer_state.lock); }
void release_lock() { vekt_pimutex_unlock(&timer_state.lock); }

} // namespace tmt
