// The interrupt controller device over the board's GIC: registration,
// priorities and triggers as the distributor shows them, dispatch through
// the kernel's interrupt entry, and refusal of lines that do not exist.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "board_gic.h"
#include "dal.h"
#include "intctl.h"
#include "ipcint.h"
#include "kernel_fixture.h"
#include "sysdrv_test_env.h"
#include "ulog.h"
#include "vekt.h"
#include "vekt_intlock.h"

namespace {

std::vector<uint32_t> g_fired;
bool g_in_isr;

void record(void *context) {
  g_fired.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
  g_in_isr = vekt_isr_context() == 1;
}
void *ctx(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

void with_intc(const std::function<void(DalDeviceHandle *)> &body) {
  g_fired.clear();
  sdt::with_device(DALDEVICEID_INTERRUPTCONTROLLER, body, {.tick = false});
}

// A device model raising an edge on the line; it is taken at the next
// preemption point the running thread reaches with interrupts unmasked.
void pulse(uint32_t line) {
  board_lock();
  board_irq_pulse(line);
  board_unlock();
  kt::preemption_point();
}

uint8_t dist_priority(uint32_t line) { return board_reg_read8(BOARD_GIC_DIST_BASE + BOARD_GICD_IPRIORITYR + line); }
bool dist_edge(uint32_t line) {
  return (board_reg_read32(BOARD_GIC_DIST_BASE + BOARD_GICD_ICFGR + 4 * (line / 16)) >> (2 * (line % 16) + 1)) & 1u;
}

TEST(IntCtl, RaisedLineReachesItsRoutineByPriorityAndNotWhileMasked) {
  with_intc([](DalDeviceHandle *h) {
    // 19 "WDT_barkInt" (136) is more urgent than 200 "rpm_ipc[4]" (152).
    ASSERT_EQ(IntCtl_RegisterIsr(h, 200, record, ctx(200), INTCTL_TRIGGER_RISING), DAL_SUCCESS);
    ASSERT_EQ(IntCtl_RegisterIsr(h, 19, record, ctx(19), INTCTL_TRIGGER_RISING), DAL_SUCCESS);
    EXPECT_EQ(dist_priority(19), 136);
    EXPECT_EQ(dist_priority(200), 152);

    // Masked by the processor's I bit: both wait, then the urgent one first.
    uint32_t saved = vekt_int_lock();
    pulse(200);
    pulse(19);
    EXPECT_TRUE(g_fired.empty());
    vekt_int_unlock(saved);
    kt::preemption_point();
    EXPECT_EQ(g_fired, (std::vector<uint32_t>{19, 200}));
    EXPECT_TRUE(g_in_isr);

    // Masked by the CPU interface's priority mask: a line of the mask's
    // priority is held back, one above it goes through.
    g_fired.clear();
    board_reg_write32(BOARD_GIC_CPU_BASE + BOARD_GICC_PMR, 152);
    pulse(200);
    EXPECT_TRUE(g_fired.empty());
    pulse(19);
    EXPECT_EQ(g_fired, (std::vector<uint32_t>{19}));
    board_reg_write32(BOARD_GIC_CPU_BASE + BOARD_GICC_PMR, 0xFF);
    kt::preemption_point();
    EXPECT_EQ(g_fired, (std::vector<uint32_t>{19, 200}));
  });
}

TEST(IntCtl, ConfigWordZeroKeepsTheStoredPriorityAndLevelTrigger) {
  struct zero_case {
    uint32_t line;
    uint8_t priority;
  };
  const zero_case cases[] = {{19, 136}, {18, 128}, {201, 152}, {100, 160}};
  with_intc([&](DalDeviceHandle *h) {
    for (const zero_case &c : cases) {
      ASSERT_EQ(IntCtl_RegisterIsr(h, c.line, record, ctx(c.line), 0), DAL_SUCCESS);
      uint32_t trigger = 0, enabled = 0;
      EXPECT_EQ(IntCtl_GetTrigger(h, c.line, &trigger), DAL_SUCCESS);
      EXPECT_EQ(trigger, INTCTL_TRIGGER_LEVEL_HIGH) << c.line;
      EXPECT_EQ(dist_priority(c.line), c.priority) << c.line;
      EXPECT_FALSE(dist_edge(c.line)) << c.line;
      EXPECT_EQ(IntCtl_IsEnabled(h, c.line, &enabled), DAL_SUCCESS);
      EXPECT_EQ(enabled, 1u);
      EXPECT_EQ(board_reg_read8(BOARD_GIC_DIST_BASE + BOARD_GICD_ITARGETSR + c.line), 1u);
    }
  });
}

TEST(IntCtl, SecondRegistrationReplacesTheRoutineButKeepsTheFirstPriority) {
  with_intc([](DalDeviceHandle *h) {
    ASSERT_EQ(IntCtl_RegisterIsr(h, 150, record, ctx(1), INTCTL_CONFIG(0x40, INTCTL_TRIGGER_RISING)), DAL_SUCCESS);
    ASSERT_EQ(IntCtl_RegisterIsr(h, 150, record, ctx(2), INTCTL_CONFIG(0x80, INTCTL_TRIGGER_RISING)), DAL_SUCCESS);
    EXPECT_EQ(dist_priority(150), 0x40);
    EXPECT_TRUE(dist_edge(150));
    pulse(150);
    EXPECT_EQ(g_fired, (std::vector<uint32_t>{2}));

    // Deregistered, the line is off; registered afresh it takes the new priority.
    ASSERT_EQ(IntCtl_DeregisterIsr(h, 150), DAL_SUCCESS);
    pulse(150);
    EXPECT_EQ(g_fired.size(), 1u);
    ASSERT_EQ(IntCtl_RegisterIsr(h, 150, record, ctx(3), INTCTL_CONFIG(0x80, 0)), DAL_SUCCESS);
    EXPECT_EQ(dist_priority(150), 0x80);
  });
}

TEST(IntCtl, LineFiringWithoutRoutineIsDisabled) {
  with_intc([](DalDeviceHandle *h) {
    ASSERT_EQ(IntCtl_SetTrigger(h, 120, INTCTL_TRIGGER_RISING), DAL_SUCCESS);
    ASSERT_EQ(IntCtl_Enable(h, 120), DAL_SUCCESS);
    pulse(120);
    uint32_t flag = 1;
    EXPECT_EQ(IntCtl_IsEnabled(h, 120, &flag), DAL_SUCCESS);
    EXPECT_EQ(flag, 0u);
    // It fires no more: a new edge only leaves it pending.
    pulse(120);
    EXPECT_EQ(IntCtl_Status(h, 120), DAL_SUCCESS);
    EXPECT_EQ(IntCtl_IsPending(h, 120, &flag), DAL_SUCCESS);
    EXPECT_EQ(flag, 0u);  // pending but not enabled
    EXPECT_EQ(IntCtl_IsAnyPending(h, &flag), DAL_SUCCESS);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(IntCtl_Clear(h, 120), DAL_SUCCESS);
    EXPECT_EQ(IntCtl_Status(h, 120), DAL_ERROR);
  });
}

TEST(IntCtl, GetInterruptIdFindsNamedLinesByExactName) {
  struct name_case {
    const char *name;
    int status;
    uint32_t line;
  };
  const name_case cases[] = {
      {"WDT_barkInt", DAL_SUCCESS, 19},      {"rpm_ipc[5]", DAL_SUCCESS, 201},
      {"dir_conn_irq_apss[0]", DAL_SUCCESS, 248}, {"WDT_bark", DAL_ERROR, 0},
      {"WDT_barkInt2", DAL_ERROR, 0},        {nullptr, DAL_ERROR, 0},
  };
  with_intc([&](DalDeviceHandle *h) {
    for (const name_case &c : cases) {
      uint32_t line = 0;
      EXPECT_EQ(IntCtl_GetInterruptId(h, c.name, &line), c.status) << (c.name ? c.name : "null");
      if (c.status == DAL_SUCCESS) {
        EXPECT_EQ(line, c.line) << c.name;
      }
    }
  });
}

TEST(IntCtl, NonexistentLineIsRefusedByEveryLineOperation) {
  struct refusal {
    const char *op;
    std::function<int(DalDeviceHandle *, uint32_t)> call;
  };
  uint32_t out = 0;
  const refusal cases[] = {
      {"RegisterIsr", [](DalDeviceHandle *h, uint32_t l) { return IntCtl_RegisterIsr(h, l, record, nullptr, 0); }},
      {"DeregisterIsr", IntCtl_DeregisterIsr},
      {"InterruptDone", IntCtl_InterruptDone},
      {"Enable", IntCtl_Enable},
      {"Disable", IntCtl_Disable},
      {"Trigger", IntCtl_Trigger},
      {"Clear", IntCtl_Clear},
      {"Status", IntCtl_Status},
      {"SetTrigger", [](DalDeviceHandle *h, uint32_t l) { return IntCtl_SetTrigger(h, l, INTCTL_TRIGGER_RISING); }},
      {"IsPending", [&](DalDeviceHandle *h, uint32_t l) { return IntCtl_IsPending(h, l, &out); }},
      {"IsEnabled", [&](DalDeviceHandle *h, uint32_t l) { return IntCtl_IsEnabled(h, l, &out); }},
      {"MapWakeupInterrupt", [](DalDeviceHandle *h, uint32_t l) { return IntCtl_MapWakeupInterrupt(h, l, 41); }},
      {"GetTrigger", [&](DalDeviceHandle *h, uint32_t l) { return IntCtl_GetTrigger(h, l, &out); }},
  };
  with_intc([&](DalDeviceHandle *h) {
    for (uint32_t line : {INTCTL_INVALID_LINE, INTCTL_LINES}) {
      for (const refusal &c : cases) {
        out = 0xA5A5A5A5u;
        EXPECT_EQ(c.call(h, line), DAL_ERROR) << c.op << " " << line;
        EXPECT_EQ(out, 0xA5A5A5A5u) << c.op;  // no result written
      }
    }
    // Nothing reached the distributor: every line is still off.
    for (uint32_t w = 0; w < (INTCTL_LINES + 31) / 32; w++)
      EXPECT_EQ(board_reg_read32(BOARD_GIC_DIST_BASE + BOARD_GICD_ISENABLER + 4 * w), 0u) << w;
    // A null routine is refused as well.
    EXPECT_EQ(IntCtl_RegisterIsr(h, 19, nullptr, nullptr, 0), DAL_ERROR);
  });
}

TEST(IntCtl, TriggerRaisesLinesZeroToFifteenThroughTheSoftwareInterruptRegister) {
  with_intc([](DalDeviceHandle *h) {
    std::vector<uint32_t> expect;
    for (uint32_t line = 0; line < 16; line++) {
      ASSERT_EQ(IntCtl_RegisterIsr(h, line, record, ctx(line), 0), DAL_SUCCESS);
      // Masked, so the line's pending bit shows what the register did.
      uint32_t saved = vekt_int_lock();
      ASSERT_EQ(IntCtl_Trigger(h, line), DAL_SUCCESS);
      EXPECT_NE(board_reg_read32(BOARD_GIC_DIST_BASE + BOARD_GICD_ISPENDR) & (1u << line), 0u) << line;
      vekt_int_unlock(saved);
      kt::preemption_point();
      expect.push_back(line);
      EXPECT_EQ(g_fired, expect);
    }
    // Any other line is set pending in the distributor.
    ASSERT_EQ(IntCtl_RegisterIsr(h, 201, record, ctx(201), INTCTL_TRIGGER_RISING), DAL_SUCCESS);
    ASSERT_EQ(IntCtl_Trigger(h, 201), DAL_SUCCESS);
    kt::preemption_point();
    EXPECT_EQ(g_fired.back(), 201u);
  });
}

TEST(IntCtl, StateLogListsEnabledAndFiredLines) {
  with_intc([](DalDeviceHandle *h) {
    ASSERT_EQ(IntCtl_RegisterIsr(h, 201, record, ctx(201), INTCTL_TRIGGER_RISING), DAL_SUCCESS);
    ASSERT_EQ(IntCtl_SetTrigger(h, 120, INTCTL_TRIGGER_FALLING), DAL_SUCCESS);
    pulse(120);  // fired, not enabled
    ULogHandle log = nullptr;
    ASSERT_EQ(ULogFront_CreateLog(&log, "intctl state", 4096, 0x10301, ULOG_LOCK_OS), ULOG_SUCCESS);
    ASSERT_EQ(IntCtl_LogState(h, log), DAL_SUCCESS);
    std::vector<std::string> lines = sdt::read_log(log);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Interrupt State log ");
    EXPECT_EQ(lines[2], "Interrupt: 120 Enabled:0 Fired: 1 Trigger: 5 ");
    EXPECT_EQ(lines[3], "Interrupt: 201 Enabled:1 Fired: 0 Trigger: 4 ");
  });
}

TEST(IntCtl, CallsThroughAnotherDevicesHandleAreRefused) {
  with_intc([](DalDeviceHandle *) {
    EXPECT_EQ(IntCtl_Enable(nullptr, 19), DAL_ERROR);
    DalDeviceHandle *ipc = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_IPCINT, &ipc), DAL_SUCCESS);
    EXPECT_EQ(IntCtl_Enable(ipc, 19), DAL_ERROR);
    DalDev_Detach(ipc);
  });
}

}  // namespace
