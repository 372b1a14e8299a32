// The GPIO interrupt controller over the board's pin controller and GIC:
// which line each pin gets, the summary routine's dispatch, latching and
// history, the wake-up mapping, and the refusals with their log lines.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "board_mpm.h"
#include "board_tlmm.h"
#include "dal.h"
#include "gpioint.h"
#include "intctl.h"
#include "kernel_fixture.h"
#include "mpmint.h"
#include "sysdrv_test_env.h"
#include "../src/gpioint_internal.h"
#include "../../mpmint/src/mpmint_internal.h"

namespace {

// Exercises the controller through its public calls while moving the board's pins, then checks
// both the per-pin records and the raw register words. with_gpioint supplies the handles for a
// test body, drive changes a level and lets the interrupt run, and the recording routines append
// their context word to g_calls so that the order of calls can be compared. g_calls outlives a
// test, so tests that compare it clear it first; the log record is emptied at each set-up.
sdt::log_record g_log("GPIOInt Log");

struct env {
  DalDeviceHandle *gpio = nullptr;
  DalDeviceHandle *intc = nullptr;
};

// Runs a test body with both devices attached. An ASSERT that fails inside the body returns from
// the body alone, so the two detaches below still run.
void with_gpioint(const std::function<void(env &)> &body, bool with_mpm = false) {
  g_log.clear();
  sdt::with_interrupts(
      [&] {
        env e;
        ASSERT_EQ(DalDev_AttachById(DALDEVICEID_GPIOINT, &e.gpio), DAL_SUCCESS);
        ASSERT_EQ(DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &e.intc), DAL_SUCCESS);
        body(e);
        DalDev_Detach(e.intc);
        DalDev_Detach(e.gpio);
      },
      with_mpm);
}

bool logged(const std::string &line) { return g_log.has(line); }

// The pin number itself travels as the context pointer, so no storage has to outlive the
// registration; val turns it back.
void *ctx(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }
uint32_t val(void *c) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)); }

std::vector<uint32_t> g_calls;
// A level routine serves its source: the pin goes inactive again.
void serve_high(void *c) {
  g_calls.push_back(val(c));
  // The trigger is level high, so an input left at 1 would keep the interrupt active after the
  // routine returns.
  board_tlmm_set_input(val(c), 0);
}
void record(void *c) { g_calls.push_back(val(c)); }
// Does nothing; its address, different from record's, is what the ownership checks need.
void other(void *) {}

// The level change is taken at the next preemption point.
void drive(uint32_t pin, int level) {
  board_tlmm_set_input(pin, level);
  kt::preemption_point();
}

bool line_enabled(env &e, uint32_t line) {
  uint32_t on = 0;
  // A failed query also reads as not enabled.
  return IntCtl_IsEnabled(e.intc, line, &on) == DAL_SUCCESS && on;
}

TEST(GpioInt, NinePinsTakeTheDirectLinesDownFrom248ThenTheSummaryLine) {
  g_calls.clear();
  with_gpioint([](env &e) {
    const uint32_t pins[9] = {10, 11, 12, 13, 14, 15, 16, 17, 18};
    for (uint32_t i = 0; i < 8; i++) {
      ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, pins[i], GPIOINT_TRIGGER_HIGH, serve_high, ctx(pins[i])), DAL_SUCCESS);
      EXPECT_EQ(gpioint::pin(pins[i])->dir_conn, i);
      EXPECT_TRUE(line_enabled(e, 248 - i)) << i;
      EXPECT_TRUE(board_tlmm_pin_intr_config(pins[i]) & BOARD_TLMM_INTR_DIR_CONN_EN);
    }
    // A ninth that insists on a direct line finds none.
    EXPECT_EQ(GPIOIntr_RegisterIsrEx(e.gpio, 18, GPIOINT_TRIGGER_HIGH, serve_high, ctx(18), GPIOINT_CFG_DIRECT_CONNECT),
              DAL_ERROR);
    EXPECT_TRUE(logged("GPIOIntr_RegisterIsr:GPIO Configuration failed! for gpio 18"));
    // The refused registration must leave no routine behind, or the next attempt would not start
    // from a free pin.
    EXPECT_EQ(gpioint::pin(18)->isr, nullptr);
    // Without the demand it shares the summary line, routed here and enabled.
    ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, 18, GPIOINT_TRIGGER_HIGH, serve_high, ctx(18)), DAL_SUCCESS);
    EXPECT_EQ(gpioint::pin(18)->dir_conn, gpioint::kSummaryPath);
    uint32_t cfg = board_tlmm_pin_intr_config(18);
    // Masking both bits and comparing with one checks two things at once: the summary enable is
    // set and direct connect is clear.
    EXPECT_EQ(cfg & (BOARD_TLMM_INTR_ENABLE | BOARD_TLMM_INTR_DIR_CONN_EN), BOARD_TLMM_INTR_ENABLE);
    EXPECT_EQ((cfg & BOARD_TLMM_INTR_TARGET_MASK) >> BOARD_TLMM_INTR_TARGET_SHIFT, BOARD_TLMM_TARGET_APPS);
    EXPECT_TRUE(line_enabled(e, BOARD_TLMM_SUMMARY_IRQ));

    // Each drive has its own preemption point, so the calls arrive in the order the pins are
    // raised, whichever path a pin uses.
    drive(10, 1);
    drive(17, 1);
    drive(18, 1);
    EXPECT_EQ(g_calls, (std::vector<uint32_t>{10, 17, 18}));
    EXPECT_EQ(gpioint::pin(18)->count, 1u);  // counted by the summary routine only
    EXPECT_EQ(gpioint::pin(18)->unhandled, 0u);

    // Deregistering frees the line for the next pin.
    ASSERT_EQ(GPIOIntr_DeregisterIsr(e.gpio, 13, serve_high), DAL_SUCCESS);
    EXPECT_FALSE(line_enabled(e, 245));
    ASSERT_EQ(GPIOIntr_RegisterIsrEx(e.gpio, 20, GPIOINT_TRIGGER_HIGH, serve_high, ctx(20), GPIOINT_CFG_DIRECT_CONNECT),
              DAL_SUCCESS);
    // Index 3 is the only one free at this point, so the demand for a direct line can be met only
    // by reusing it.
    EXPECT_EQ(gpioint::pin(20)->dir_conn, 3u);
  });
}

TEST(GpioInt, ActiveLowAndFallingDirectPinsArePresentedActiveHighOnTheirLine) {
  g_calls.clear();
  with_gpioint([](env &e) {
    // Both inputs start high so that the first move of each pin is a falling edge: wanted on pin
    // 30, to be ignored on pin 31.
    board_tlmm_set_input(30, 1);
    board_tlmm_set_input(31, 1);
    ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, 30, GPIOINT_TRIGGER_FALLING, record, ctx(30)), DAL_SUCCESS);
    ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, 31, GPIOINT_TRIGGER_RISING, record, ctx(31)), DAL_SUCCESS);
    uint32_t trigger = 0;
    ASSERT_EQ(IntCtl_GetTrigger(e.intc, 248, &trigger), DAL_SUCCESS);
    EXPECT_EQ(trigger, INTCTL_TRIGGER_RISING);
    EXPECT_EQ(board_reg_read32(BOARD_TLMM_BASE + BOARD_TLMM_DIR_CONN_OFFSET) & BOARD_TLMM_DIR_CONN_POL_HIGH, 0u);
    // Of the four moves, only the second (30 falls) and the last (31 rises) match a trigger, hence
    // the expected calls 30, 31.
    drive(31, 0);
    drive(30, 0);
    drive(30, 1);
    drive(31, 1);
    EXPECT_EQ(g_calls, (std::vector<uint32_t>{30, 31}));
  });
}

TEST(GpioInt, BothEdgesAlwaysUseTheSummaryLineAndLatchEachEdge) {
  g_calls.clear();
  with_gpioint([](env &e) {
    // First on a direct line; registered again for both edges it leaves it.
    ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, 40, GPIOINT_TRIGGER_RISING, record, ctx(40)), DAL_SUCCESS);
    EXPECT_EQ(gpioint::pin(40)->dir_conn, 0u);
    // The same routine may register its pin again, and the new trigger decides the path afresh.
    ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, 40, GPIOINT_TRIGGER_DUAL_EDGE, record, ctx(40)), DAL_SUCCESS);
    EXPECT_EQ(gpioint::pin(40)->dir_conn, gpioint::kSummaryPath);
    EXPECT_FALSE(line_enabled(e, 248));
    EXPECT_EQ(board_tlmm_pin_intr_config(40) & BOARD_TLMM_INTR_DIR_CONN_EN, 0u);
    drive(40, 1);
    drive(40, 0);
    EXPECT_EQ(g_calls, (std::vector<uint32_t>{40, 40}));
    EXPECT_EQ(gpioint::pin(40)->count, 2u);
    EXPECT_EQ(board_tlmm_pin_intr_status(40), 0u);  // edges are cleared before the call
    uint32_t next = 0;
    const gpioint::history_entry *h = gpioint::history(&next);
    // The rising registration never fired, so the two edges just driven fill slots 0 and 1 and
    // leave 2 as the next slot.
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(h[0].gpio, 40u);
    EXPECT_EQ(h[1].gpio, 40u);
    EXPECT_LE(h[0].timestamp, h[1].timestamp);
    // The pin record keeps only the low 32 bits of the time, so the history's 64-bit value is cut
    // down before comparing.
    EXPECT_EQ((uint32_t)h[1].timestamp, gpioint::pin(40)->last_timestamp);

    // Deregistered, no path calls the routine; the freed line goes to the next pin.
    ASSERT_EQ(GPIOIntr_DeregisterIsr(e.gpio, 40, record), DAL_SUCCESS);
    drive(40, 1);
    drive(40, 0);
    EXPECT_EQ(g_calls.size(), 2u);
    ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, 41, GPIOINT_TRIGGER_RISING, record, ctx(41)), DAL_SUCCESS);
    // Index 0 has been free since pin 40 moved to the summary line, not just since it was
    // deregistered.
    EXPECT_EQ(gpioint::pin(41)->dir_conn, 0u);
  });
}

// A routine whose own work moves its pin: the edge it makes while it runs.
void toggle_back(void *c) {
  g_calls.push_back(val(c));
  // Only the first call moves the pin. The push comes before this test, so the size is 1 on that
  // call and 2 on the next.
  if (g_calls.size() == 1) board_tlmm_set_input(val(c), 0);
}

TEST(GpioInt, EdgeARoutineMakesWhileItRunsIsServedAfterIt) {
  g_calls.clear();
  with_gpioint([](env &e) {
    ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, 40, GPIOINT_TRIGGER_DUAL_EDGE, toggle_back, ctx(40)), DAL_SUCCESS);
    drive(40, 1);
    // drive already passed one preemption point; this second one gives the edge made inside the
    // routine a chance to be delivered.
    kt::preemption_point();
    EXPECT_EQ(g_calls, (std::vector<uint32_t>{40, 40}));
    EXPECT_EQ(gpioint::pin(40)->count, 2u);
    // No latch may be left over: a status cleared after the call instead of before it would have
    // lost the second edge.
    EXPECT_EQ(board_tlmm_pin_intr_status(40), 0u);
    ASSERT_EQ(GPIOIntr_DeregisterIsr(e.gpio, 40, toggle_back), DAL_SUCCESS);
  });
}

TEST(GpioInt, HistoryKeepsTheLastFiftySummaryInterrupts) {
  g_calls.clear();
  with_gpioint([](env &e) {
    ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, 40, GPIOINT_TRIGGER_DUAL_EDGE, record, ctx(40)), DAL_SUCCESS);
    ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, 41, GPIOINT_TRIGGER_DUAL_EDGE, record, ctx(41)), DAL_SUCCESS);
    for (int i = 0; i < 55; i++) {
      // The software trigger raises the interrupt without moving the input. Pin 40 takes the first
      // 5 rounds and pin 41 the other 50.
      ASSERT_EQ(GPIOIntr_TriggerInterrupt(e.gpio, i < 5 ? 40 : 41), DAL_SUCCESS);
      kt::preemption_point();
    }
    EXPECT_EQ(g_calls.size(), 55u);
    uint32_t next = 0;
    const gpioint::history_entry *h = gpioint::history(&next);
    // 55 interrupts in a ring of 50 wrap once: the last five land in slots 0 to 4, over pin 40's
    // entries, and the next slot is 5.
    EXPECT_EQ(next, 5u);
    // The five oldest (pin 40) are overwritten.
    for (uint32_t i = 0; i < gpioint::kHistoryEntries; i++) EXPECT_EQ(h[i].gpio, 41u) << i;
  });
}

TEST(GpioInt, LatchedSummaryPinWithoutRoutineIsDisabledAndCounted) {
  with_gpioint([](env &) {
    // A pin armed behind the controller's back: enabled, routed here, level
    // high, and latched.
    uint32_t cfg_addr = BOARD_TLMM_BASE + 22 * BOARD_TLMM_PIN_STRIDE + BOARD_TLMM_INTR_CFG_OFFSET;
    // Writing the register directly bypasses registration, so the pin can interrupt while its
    // record holds no routine.
    board_reg_write32(cfg_addr, BOARD_TLMM_INTR_ENABLE | BOARD_TLMM_INTR_POL_HIGH |
                                    (BOARD_TLMM_TARGET_APPS << BOARD_TLMM_INTR_TARGET_SHIFT));
    board_reg_write32(BOARD_TLMM_BASE + 22 * BOARD_TLMM_PIN_STRIDE + BOARD_TLMM_INTR_STATUS_OFFSET, 1);
    kt::preemption_point();
    EXPECT_EQ(gpioint::pin(22)->unhandled, 1u);
    // The general count goes up as well, so unhandled interrupts are a part of count and not
    // separate from it.
    EXPECT_EQ(gpioint::pin(22)->count, 1u);
    // With nobody to serve the pin, clearing its enable bit is what stops it from raising the
    // summary line again.
    EXPECT_EQ(board_tlmm_pin_intr_config(22) & BOARD_TLMM_INTR_ENABLE, 0u);
  });
}

TEST(GpioInt, ARoutineOwnsItsPinUntilDeregistered) {
  with_gpioint([](env &e) {
    ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, 25, GPIOINT_TRIGGER_RISING, record, ctx(1)), DAL_SUCCESS);
    // A repeat by the owning routine is an update: the new context replaces the old one, as the
    // next check shows.
    EXPECT_EQ(GPIOIntr_RegisterIsr(e.gpio, 25, GPIOINT_TRIGGER_FALLING, record, ctx(2)), DAL_SUCCESS);
    EXPECT_EQ(gpioint::pin(25)->context, ctx(2));
    // Ownership goes by the routine's address, so a different routine is refused both here and
    // when it tries to deregister.
    EXPECT_EQ(GPIOIntr_RegisterIsr(e.gpio, 25, GPIOINT_TRIGGER_RISING, other, nullptr), DAL_ERROR);
    EXPECT_TRUE(logged("GPIOIntr_RegisterIsr:This GPIO 25 is already assigned"));
    EXPECT_EQ(GPIOIntr_DeregisterIsr(e.gpio, 25, other), DAL_ERROR);
    EXPECT_TRUE(logged("GPIO Interrupt Controller: : invalid GPIO 25"));
    EXPECT_EQ(GPIOIntr_DeregisterIsr(e.gpio, 25, record), DAL_SUCCESS);
    EXPECT_EQ(GPIOIntr_RegisterIsr(e.gpio, 25, GPIOINT_TRIGGER_RISING, other, nullptr), DAL_SUCCESS);
    // Pin 26 is a valid number but has no routine, so this refusal differs from the one for
    // unknown pins.
    EXPECT_EQ(GPIOIntr_TriggerInterrupt(e.gpio, 26), DAL_ERROR);
    EXPECT_TRUE(logged("GPIOIntr_TriggerInterrupt:This GPIO 26 does not have a client "));
  });
}

TEST(GpioInt, UnknownPinsAreRefusedWithTheirMessages) {
  with_gpioint([](env &e) {
    // 7 is a marker value: the two query calls below receive its address, and a refused query must
    // not write to it.
    uint32_t flag = 7;
    // The controller has 63 pins, 0 to 62, so 63 is the first number out of range. Each call has a
    // message text of its own, so an earlier case's log line cannot satisfy a later one.
    const struct {
      std::function<int()> call;
      const char *message;
    } cases[] = {
        {[&] { return GPIOIntr_SetTrigger(e.gpio, 63, 0); }, "GPIOIntr_SetTrigger : This GPIO 63 is invalid"},
        {[&] { return GPIOIntr_RegisterIsr(e.gpio, 63, 0, record, nullptr); },
         "GPIOIntr_RegisterIsr : This GPIO 63 is not supported"},
        {[&] { return GPIOIntr_DeregisterIsr(e.gpio, 63, record); }, "GPIOIntr_DeregisterIsr : invalid GPIO 63"},
        {[&] { return GPIOIntr_IsInterruptEnabled(e.gpio, 63, &flag); },
         "GPIOIntr_IsInterruptEnabled : invalid GPIO 63"},
        {[&] { return GPIOIntr_IsInterruptPending(e.gpio, 63, &flag); },
         "GPIOIntr_IsInterruptPending : invalid GPIO 63"},
        {[&] { return GPIOIntr_DisableInterrupt(e.gpio, 63); },
         "GPIOIntr_DisableInterrupt :This GPIO 63 to be triggered is not supported"},
        {[&] { return GPIOIntr_EnableInterrupt(e.gpio, 63); },
         "GPIO Interrupt Controller: This GPIO 63 to be triggered is not supported"},
        {[&] { return GPIOIntr_MapMPMInterrupts(e.gpio, 63, 4); },
         "GPIOIntr_MapMPMInterrupts: This GPIO 63 is not supported"},
        {[&] { return GPIOIntr_TriggerInterrupt(e.gpio, 63); }, "GPIO Interrupt Controller: This GPIO 63 is not supported"},
        {[&] { return GPIOIntr_ClearInterrupt(e.gpio, 63); }, "GPIOIntr_ClearInterrupt : This GPIO 63 is not supported"},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(c.call(), DAL_ERROR) << c.message;
      EXPECT_TRUE(logged(c.message)) << c.message;
    }
    EXPECT_EQ(flag, 7u);
  });
}

TEST(GpioInt, ArmedPinsWithoutWakeupInputAreCountedAndMappedPinsProgramTheMpm) {
  with_gpioint(
      [](env &e) {
        EXPECT_EQ(gpioint::armed_unmapped(), 0u);
        ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, 10, GPIOINT_TRIGGER_RISING, record, nullptr), DAL_SUCCESS);
        ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, 10, GPIOINT_TRIGGER_RISING, record, nullptr), DAL_SUCCESS);
        // Registering the same pin twice counts it once; a second count would remain after the
        // single deregistration at the end and keep the XO vote up.
        EXPECT_EQ(gpioint::armed_unmapped(), 1u);
        // Pin 49 carries wake-up input 50 since the MPM's start-up.
        ASSERT_EQ(GPIOIntr_RegisterIsr(e.gpio, 49, GPIOINT_TRIGGER_FALLING, record, nullptr), DAL_SUCCESS);
        // Pin 49 has a wake-up input, so arming it leaves the count at pin 10 alone.
        EXPECT_EQ(gpioint::armed_unmapped(), 1u);
        EXPECT_TRUE(gpioint::pin(49)->flags & gpioint::kFlagWakeupConfigured);
        // The shift binds tighter than the mask, so this tests bit 50, the wake-up input of pin
        // 49, alone.
        EXPECT_TRUE(board_mpm_rpm_enable() >> 50 & 1u);
        EXPECT_EQ(board_mpm_rpm_trigger(50), MPMINT_TRIGGER_FALLING);
        // Changing the trigger of a mapped pin must reach the MPM as well, or the wake-up input
        // would go on watching for the falling edge.
        ASSERT_EQ(GPIOIntr_SetTrigger(e.gpio, 49, GPIOINT_TRIGGER_HIGH), DAL_SUCCESS);
        EXPECT_EQ(board_mpm_rpm_trigger(50), MPMINT_TRIGGER_LEVEL_HIGH);
        ASSERT_EQ(GPIOIntr_DeregisterIsr(e.gpio, 49, record), DAL_SUCCESS);
        // Deregistering also switches off the wake-up input, so a pin without a routine no longer
        // wakes the system.
        EXPECT_FALSE(board_mpm_rpm_enable() >> 50 & 1u);
        ASSERT_EQ(GPIOIntr_DeregisterIsr(e.gpio, 10, record), DAL_SUCCESS);
        EXPECT_EQ(gpioint::armed_unmapped(), 0u);
      },
      true);
}

TEST(GpioInt, NoClientAttachesBeforeTheStartUpInitialiser) {
  g_log.clear();
  sdt::with_dal(
      [] {
        for (DalDeviceId id : {DALDEVICEID_GPIOINT, DALDEVICEID_GPIOINT_ALT}) {
          // Starts as a non-null dummy so that the null check below proves the failed attach
          // overwrote the handle.
          DalDeviceHandle *h = reinterpret_cast<DalDeviceHandle *>(1);
          EXPECT_NE(DalDev_AttachById(id, &h), DAL_SUCCESS);
          EXPECT_EQ(h, nullptr);
        }
        EXPECT_TRUE(logged("GPIO Interrupt Controller: Client cannot attach before GPIOInt_Init "));
        sdt::start_npa();
        gpioint_init();
        DalDeviceHandle *h = nullptr;
        // The alternate identifier, refused in the loop above, now attaches, so the initialiser is
        // what made the difference.
        EXPECT_EQ(DalDev_AttachById(DALDEVICEID_GPIOINT_ALT, &h), DAL_SUCCESS);
        // The client's handle is given back before shutdown frees the controller's state.
        DalDev_Detach(h);
        gpioint::shutdown();
      },
      {.tick = false});
}

}  // namespace
