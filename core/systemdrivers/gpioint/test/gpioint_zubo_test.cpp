// The GPIO interrupt kernel calls as a loaded application makes them: its
// routine runs on its own callback thread with its context word, never in
// interrupt context, and pointers and pins that are not its own are refused.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "board.h"
#include "board_tlmm.h"
#include "dal.h"
#include "gpioint.h"
#include "kernel_fixture.h"
#include "sysdrv_test_env.h"
#include "tx_port.h"
#include "txm_module.h"
#include "ulog.h"
#include "zubo_registry.h"
#include "zubo_test_app.h"
#include "../src/gpioint_internal.h"

namespace {

// The kernel-call families this test's application calls, as the image lists them.
const zubo_family kTestFamilies[] = {
    {ZUBO_GPIOINT_ID_BASE, ZUBO_GPIOINT_ID_COUNT, zubo_gpioint_handler, zubo_gpioint_module_stopped},
};

alignas(8) uint8_t g_app_data[1024];

struct app_memory {
  zubo_request_args args;
  uint32_t pending;
};

struct app_call {
  TX_THREAD *thread;
  ULONG context;
  ULONG second;
  bool in_isr;
};
std::vector<app_call> g_app_calls;

using zbt::addr;

// The application's routine, and the end of its code.
ULONG app_gpio_routine(ULONG context, ULONG second, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) {
  g_app_calls.push_back({tx_thread_identify(), context, second, tx_port_in_interrupt() != 0});
  return 0;
}
ULONG app_code_end(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) { return 0; }
VOID app_start(ULONG) {}

void firmware_routine(void *) {}
// Firmware code that certainly lies outside the application's range.
uint32_t firmware_code() { return addr(reinterpret_cast<void *>(dalsys)); }

struct app : zbt::manager_app {
  app_memory *mem = nullptr;

  void start() {
    zbt::manager_app::start("gpio_app", reinterpret_cast<void *>(app_gpio_routine),
                            reinterpret_cast<void *>(app_code_end), g_app_data, sizeof g_app_data, app_start);
    if (::testing::Test::HasFatalFailure()) return;
    mem = new (g_app_data) app_memory{};
  }
  // A kernel call made by a thread of the application.
  int32_t call(uint32_t id, uint32_t pin, uint32_t w0 = 0, uint32_t w1 = 0, uint32_t w2 = 0) {
    return zbt::call(&m, &mem->args, id, 0x5A5A5A5A, pin, {w0, w1, w2});
  }
  uint32_t routine() const { return addr(reinterpret_cast<void *>(app_gpio_routine)); }
};

void with_app(const std::function<void(app &, DalDeviceHandle *)> &body) {
  g_app_calls.clear();
  // Below the callback threads, so that a queued call runs at the body's
  // next preemption point.
  sdt::with_dal([&] {
    zubo_registry_families_set(kTestFamilies, sizeof kTestFamilies / sizeof kTestFamilies[0]);
    zubo_registry_init();
    static app a;
    a = app{};
    a.start();
    // Before the kernel-call layer is up every call is refused.
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_ENABLE, 30), ZUBO_GPIOINT_ERR);
    sdt::start_npa();
    gpioint_init();
    zubo_gpioint_init();
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_GPIOINT, &h), DAL_SUCCESS);
    body(a, h);
    DalDev_Detach(h);
    ASSERT_EQ(txm_module_manager_stop(&a.m), TX_SUCCESS);
    gpioint::shutdown();
  }, {.tick = false, .priority = 25});
}

TEST(ZuboGpioInt, ApplicationInterruptArrivesOnItsCallbackThreadWithItsContext) {
  with_app([](app &a, DalDeviceHandle *) {
    // A direct-connect pin and a summary pin: both reach the application
    // only through its callback thread.
    ASSERT_EQ(a.call(ZUBO_GPIOINT_ID_REGISTER, 30, a.routine(), 0x1234, GPIOINT_TRIGGER_RISING), ZUBO_GPIOINT_OK);
    ASSERT_EQ(a.call(ZUBO_GPIOINT_ID_REGISTER, 31, a.routine(), 0x5678, GPIOINT_TRIGGER_DUAL_EDGE), ZUBO_GPIOINT_OK);
    EXPECT_NE(gpioint::pin(30)->dir_conn, gpioint::kSummaryPath);
    EXPECT_EQ(gpioint::pin(31)->dir_conn, gpioint::kSummaryPath);
    board_tlmm_set_input(30, 1);
    kt::preemption_point();
    kt::preemption_point();
    board_tlmm_set_input(31, 1);
    kt::preemption_point();
    kt::preemption_point();
    ASSERT_EQ(g_app_calls.size(), 2u);
    for (const app_call &c : g_app_calls) {
      EXPECT_EQ(c.thread, &a.m.txm_module_instance_callback_thread);
      EXPECT_FALSE(c.in_isr);
      EXPECT_EQ(c.second, 0u);
    }
    EXPECT_EQ(g_app_calls[0].context, 0x1234u);
    EXPECT_EQ(g_app_calls[1].context, 0x5678u);

    // The application's own calls on its pin; a software trigger arrives too.
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_SET_TRIGGER, 31, GPIOINT_TRIGGER_RISING), ZUBO_GPIOINT_OK);
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_DISABLE, 31), ZUBO_GPIOINT_OK);
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_ENABLE, 31), ZUBO_GPIOINT_OK);
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_TRIGGER, 31), ZUBO_GPIOINT_OK);
    kt::preemption_point();
    ASSERT_EQ(g_app_calls.size(), 3u);
    EXPECT_EQ(g_app_calls[2].context, 0x5678u);
    a.mem->pending = 9;
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_IS_PENDING, 31, addr(&a.mem->pending)), ZUBO_GPIOINT_OK);
    EXPECT_EQ(a.mem->pending, 0u);

    // Deregistered: the pin's edges no longer reach the application.
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_DEREGISTER, 30), ZUBO_GPIOINT_OK);
    EXPECT_EQ(gpioint::pin(30)->isr, nullptr);
    board_tlmm_set_input(30, 0);
    board_tlmm_set_input(30, 1);
    kt::preemption_point();
    kt::preemption_point();
    EXPECT_EQ(g_app_calls.size(), 3u);
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_DEREGISTER, 31), ZUBO_GPIOINT_OK);
  });
}

TEST(ZuboGpioInt, ForeignPointersBadTriggersAndOthersPinsAreRefused) {
  with_app([](app &a, DalDeviceHandle *h) {
    // Routines outside the application's code: firmware code, its data,
    // null.
    for (uint32_t routine : {firmware_code(), addr(g_app_data), 0u})
      EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_REGISTER, 30, routine, 1, GPIOINT_TRIGGER_RISING), ZUBO_GPIOINT_ERR_PARAM);
    EXPECT_EQ(gpioint::pin(30)->isr, nullptr);
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_REGISTER, 30, a.routine(), 1, 5), ZUBO_GPIOINT_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_REGISTER, 63, a.routine(), 1, GPIOINT_TRIGGER_RISING), ZUBO_GPIOINT_ERR);

    // Outputs outside the application's memory are never written.
    ASSERT_EQ(a.call(ZUBO_GPIOINT_ID_REGISTER, 30, a.routine(), 1, GPIOINT_TRIGGER_RISING), ZUBO_GPIOINT_OK);
    uint32_t kernel_word = 0xAA;
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_IS_PENDING, 30, addr(&kernel_word)), ZUBO_GPIOINT_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_IS_PENDING, 30, 0), ZUBO_GPIOINT_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_IS_PENDING, 30, addr(g_app_data + sizeof g_app_data - 2)),
              ZUBO_GPIOINT_ERR_PARAM);
    EXPECT_EQ(kernel_word, 0xAAu);
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_SET_TRIGGER, 30, 7), ZUBO_GPIOINT_ERR_PARAM);

    // A firmware driver's pin is not the application's to take or change.
    ASSERT_EQ(GPIOIntr_RegisterIsr(h, 40, GPIOINT_TRIGGER_RISING, firmware_routine, nullptr), DAL_SUCCESS);
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_REGISTER, 40, a.routine(), 1, GPIOINT_TRIGGER_RISING), ZUBO_GPIOINT_ERR);
    for (uint32_t id : {ZUBO_GPIOINT_ID_DEREGISTER, ZUBO_GPIOINT_ID_DISABLE, ZUBO_GPIOINT_ID_TRIGGER,
                        ZUBO_GPIOINT_ID_ENABLE})
      EXPECT_EQ(a.call(id, 40), ZUBO_GPIOINT_ERR) << std::hex << id;
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_SET_TRIGGER, 40, GPIOINT_TRIGGER_FALLING), ZUBO_GPIOINT_ERR);
    EXPECT_EQ(gpioint::pin(40)->isr, firmware_routine);
    EXPECT_EQ(gpioint::pin(40)->trigger, GPIOINT_TRIGGER_RISING);
    uint32_t enabled = 0;
    ASSERT_EQ(GPIOIntr_IsInterruptEnabled(h, 40, &enabled), DAL_SUCCESS);
    EXPECT_EQ(enabled, 1u);
    EXPECT_EQ(a.call(ZUBO_GPIOINT_ID_DEREGISTER, 30), ZUBO_GPIOINT_OK);
  });
}

// A second application with a routine of its own.
alignas(8) uint8_t g_other_data[1024];

// A registers a pin and stops; B then binds the callback slot A's pin had.
// An edge on A's old pin reaches nobody, the pin is free for B, and no
// table still names A.
TEST(ZuboGpioInt, StoppedApplicationsPinsAreTakenDownAndTheirEdgesReachNobody) {
  with_app([](app &a, DalDeviceHandle *) {
    std::vector<ULONG> &b_calls = zbt::other_calls();
    b_calls.clear();
    ASSERT_EQ(a.call(ZUBO_GPIOINT_ID_REGISTER, 30, a.routine(), 0xA0A0, GPIOINT_TRIGGER_RISING), ZUBO_GPIOINT_OK);
    ASSERT_EQ(a.call(ZUBO_GPIOINT_ID_REGISTER, 31, a.routine(), 0xA1A1, GPIOINT_TRIGGER_DUAL_EDGE), ZUBO_GPIOINT_OK);
    EXPECT_EQ(zubo_gpioint_module_pins(&a.m), 2u);
    ASSERT_EQ(txm_module_manager_stop(&a.m), TX_SUCCESS);
    EXPECT_EQ(zubo_gpioint_module_pins(&a.m), 0u);
    EXPECT_EQ(txm_module_manager_callbacks_bound(&a.m), 0u);
    EXPECT_EQ(gpioint::pin(30)->isr, nullptr);
    EXPECT_EQ(gpioint::pin(31)->isr, nullptr);

    static zbt::manager_app b;
    b = zbt::manager_app{};
    b.start("gpio_b", reinterpret_cast<void *>(zbt::other_routine), reinterpret_cast<void *>(zbt::other_code_end),
            g_other_data, sizeof g_other_data, app_start, false);
    if (::testing::Test::HasFatalFailure()) return;
    auto *bmem = new (g_other_data) app_memory{};
    auto call_b = [&](uint32_t id, uint32_t pin, uint32_t w0 = 0, uint32_t w1 = 0, uint32_t w2 = 0) {
      return zbt::call(&b.m, &bmem->args, id, 0x5A5A5A5A, pin, {w0, w1, w2});
    };
    const uint32_t b_routine = addr(reinterpret_cast<void *>(zbt::other_routine));
    ASSERT_EQ(call_b(ZUBO_GPIOINT_ID_REGISTER, 45, b_routine, 0xB0B0, GPIOINT_TRIGGER_RISING), ZUBO_GPIOINT_OK);
    for (uint32_t pin : {30u, 31u}) {
      board_tlmm_set_input(pin, 1);
      kt::preemption_point();
      kt::preemption_point();
      board_tlmm_set_input(pin, 0);
      kt::preemption_point();
    }
    EXPECT_TRUE(g_app_calls.empty());
    EXPECT_TRUE(b_calls.empty()) << "an edge on A's pin ran B's routine with context " << std::hex
                                       << (b_calls.empty() ? 0 : b_calls[0]);
    // A's pin is free: B takes it, and its edges are B's.
    ASSERT_EQ(call_b(ZUBO_GPIOINT_ID_REGISTER, 30, b_routine, 0xB030, GPIOINT_TRIGGER_RISING), ZUBO_GPIOINT_OK);
    board_tlmm_set_input(30, 1);
    kt::preemption_point();
    kt::preemption_point();
    ASSERT_EQ(b_calls.size(), 1u);
    EXPECT_EQ(b_calls[0], 0xB030u);
    ASSERT_EQ(txm_module_manager_stop(&b.m), TX_SUCCESS);
    EXPECT_EQ(zubo_gpioint_module_pins(&b.m), 0u);
    EXPECT_EQ(gpioint::pin(30)->isr, nullptr);
    EXPECT_EQ(gpioint::pin(45)->isr, nullptr);
    board_tlmm_set_input(30, 0);
    ASSERT_EQ(txm_module_manager_start(&a.m), TX_SUCCESS);  // with_app stops it
  });
}

}  // namespace
