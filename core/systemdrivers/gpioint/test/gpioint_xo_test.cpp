// The controller's vote on the crystal oscillator: armed pins that no
// wake-up input covers keep "/xo/cxo" requested, through its own client.
#include <gtest/gtest.h>

#include <functional>

#include "dal.h"
#include "gpioint.h"
#include "npa.h"
#include "npa_resource.h"
#include "sysdrv_test_env.h"
#include "../src/gpioint_internal.h"

namespace {

npa_resource_state apply(npa_resource *, npa_client *, npa_resource_state state) { return state; }

// Stands in for the clock driver's XO resource; the highest request wins.
// Its records live beside the file, not on a test body's stack: the
// framework and the controller's client keep pointing at them after the
// body has returned.
struct xo_records {
  npa_resource_definition res;
  npa_node_definition def;
};
xo_records g_xo;

struct xo_node {
  npa_resource_definition &res = g_xo.res;
  npa_node_definition &def = g_xo.def;
  explicit xo_node(const npa_resource_plugin *plugin = &npa_plugin_max) {
    res = {"/xo/cxo", "on", 1, plugin, 0, nullptr, nullptr, nullptr, nullptr};
    def = {"/xo/cxo", apply, 0, nullptr, 0, nullptr, 1, &res};
  }
  void define() {
    npa_resource_state initial = 0;
    npa_define_node(&def, &initial, nullptr, nullptr);
  }
};

npa_resource_state xo_state() {
  npa_query_type q{};
  EXPECT_EQ(npa_query_by_name("/xo/cxo", NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_SUCCESS);
  return q.data.state;
}

void isr(void *) {}

void with_controller(const std::function<void(DalDeviceHandle *)> &body, bool mpm = false) {
  sdt::with_interrupts(
      [&] {
        DalDeviceHandle *h = nullptr;
        ASSERT_EQ(DalDev_AttachById(DALDEVICEID_GPIOINT, &h), DAL_SUCCESS);
        body(h);
        DalDev_Detach(h);
      },
      mpm);
}

TEST(GpioIntXo, ArmedSummaryPinRequestsTheXoUntilTheLastIsDeregistered) {
  with_controller([](DalDeviceHandle *h) {
    xo_node xo;
    xo.define();
    // The controller's one client on the resource.
    npa_client *c = xo.res.handle->clients;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->next, nullptr);
    EXPECT_STREQ(c->name, "tramp_gpio");
    EXPECT_EQ(c->type, NPA_CLIENT_REQUIRED);
    EXPECT_EQ(xo_state(), 0u);

    ASSERT_EQ(GPIOIntr_RegisterIsr(h, 40, GPIOINT_TRIGGER_DUAL_EDGE, isr, nullptr), DAL_SUCCESS);
    EXPECT_EQ(xo_state(), 1u);
    ASSERT_EQ(GPIOIntr_RegisterIsr(h, 41, GPIOINT_TRIGGER_DUAL_EDGE, isr, nullptr), DAL_SUCCESS);
    ASSERT_EQ(GPIOIntr_DeregisterIsr(h, 40, isr), DAL_SUCCESS);
    EXPECT_EQ(xo_state(), 1u);
    ASSERT_EQ(GPIOIntr_DeregisterIsr(h, 41, isr), DAL_SUCCESS);
    EXPECT_EQ(xo_state(), 0u);
  });
}

TEST(GpioIntXo, WithoutTheResourceNothingIsVotedAndPinsArmedMeanwhileAreVotedWhenItComes) {
  with_controller([](DalDeviceHandle *h) {
    ASSERT_EQ(GPIOIntr_RegisterIsr(h, 40, GPIOINT_TRIGGER_DUAL_EDGE, isr, nullptr), DAL_SUCCESS);
    ASSERT_EQ(GPIOIntr_RegisterIsr(h, 41, GPIOINT_TRIGGER_DUAL_EDGE, isr, nullptr), DAL_SUCCESS);
    ASSERT_EQ(GPIOIntr_DeregisterIsr(h, 41, isr), DAL_SUCCESS);
    EXPECT_NE(npa_query_resource_available("/xo/cxo"), NPA_QUERY_SUCCESS);
    EXPECT_EQ(gpioint::armed_unmapped(), 1u);

    xo_node xo;
    xo.define();
    EXPECT_EQ(xo_state(), 1u);
    ASSERT_EQ(GPIOIntr_DeregisterIsr(h, 40, isr), DAL_SUCCESS);
    EXPECT_EQ(xo_state(), 0u);
  });
}

TEST(GpioIntXo, PinsWithAWakeupInputDoNotHoldTheXo) {
  with_controller(
      [](DalDeviceHandle *h) {
        xo_node xo;
        xo.define();
        // Pin 49 carries wake-up input 50 since the MPM's start-up.
        ASSERT_EQ(GPIOIntr_RegisterIsr(h, 49, GPIOINT_TRIGGER_DUAL_EDGE, isr, nullptr), DAL_SUCCESS);
        EXPECT_EQ(xo_state(), 0u);
        // A pin mapped while armed gives its vote up.
        ASSERT_EQ(GPIOIntr_RegisterIsr(h, 40, GPIOINT_TRIGGER_DUAL_EDGE, isr, nullptr), DAL_SUCCESS);
        EXPECT_EQ(xo_state(), 1u);
        ASSERT_EQ(GPIOIntr_MapMPMInterrupts(h, 40, 20), DAL_SUCCESS);
        EXPECT_EQ(xo_state(), 0u);
        ASSERT_EQ(GPIOIntr_DeregisterIsr(h, 40, isr), DAL_SUCCESS);
        ASSERT_EQ(GPIOIntr_DeregisterIsr(h, 49, isr), DAL_SUCCESS);
        EXPECT_EQ(xo_state(), 0u);
      },
      true);
}

// Takes no required client.
const npa_resource_plugin kSuppressibleOnly = {npa_plugin_max.update_fcn, NPA_CLIENT_SUPPRESSIBLE, nullptr,
                                               nullptr, nullptr, nullptr};

TEST(GpioIntXo, AnXoResourceThatRefusesTheClientIsFatal) {
  EXPECT_EXIT(with_controller([](DalDeviceHandle *) {
                xo_node xo(&kSuppressibleOnly);
                xo.define();
              }),
              testing::ExitedWithCode(3), "");
}

}  // namespace
