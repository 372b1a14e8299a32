// The stack's start on the USB platform layers: jstart_stack brings up the
// OS layers on its memory pool, registers the DWC3 driver, creates the
// device core, adds the controller device (which attaches the driver on
// the stack's layers and registers it with the core) and enables the core;
// a USB/IP host then enumerates the device, and jstop_stack takes it all
// down. The driver framework's refusals too. (The OS layer has one stack
// thread for the life of a boot, so each start is a boot of its own.)
#include <gtest/gtest.h>

#include "board_control.h"
#include "board_usb.h"
#include "hsu_os.h"
#include "hsu_plat.h"
#include "hsu_plat_env.h"
#include "hsu_test_functions.h"
#include "jos_mem.h"
#include "jstart.h"
#include "usbip_host.h"

namespace {

using namespace hsutf;

void *g_pool;
uint32_t g_pool_phys;

stack_start_args args_for(uint8_t type, uint8_t enable_at_start) {
  stack_start_args a{};
  a.mem_virt = g_pool;
  a.mem_phys = g_pool_phys;
  a.mem_size = 73936;
  a.controller_count = 1;
  g_params.enable_at_start = enable_at_start;
  a.controllers[0] = controller_entry_t{0, type, &g_params};
  return a;
}

// Starts the stack, lets the host enumerate it, and stops it.
void start_enumerate_stop(uint16_t product) {
  make_params(product);
  g_a = fn_a{};
  g_b = fn_b{};
  stack_start_args a = args_for(2, 1);
  ASSERT_EQ(jstart_stack(&a), 0);
  core_t *core = core_get(0);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->core_state, CORE_ENABLED) << "enabled at start";
  EXPECT_EQ(jdriver_devices("snps_usb3_dcd"), 1u);
  ASSERT_TRUE(hsu_os_giant_is_held()) << "the OS port start leaves the giant mutex held";
  core->dcd_ops->allow_enumeration(core->dcd);
  core->dcd_ops->vbus_connect(core->dcd);
  HSU_GIANT_UNLOCK();
  ASSERT_TRUE(hsupt::wait_for([] { return board_usb_enumerated() != 0; }, 60000));
  usbip_host host;
  int imported = -1;
  usbip_ret r;
  on_host([&] {
    usbip_device d;
    if (host.connect(board_usb_port())) imported = host.import(BOARD_USB_BUSID, &d);
    if (imported == 0) host.get_descriptor(1, 0, 18, &r);
  });
  ASSERT_EQ(imported, 0);
  ASSERT_EQ(r.data.size(), 18u);
  EXPECT_EQ(r.data[10] | r.data[11] << 8, product);
  on_host([&] { host.close(); });
  HSU_GIANT_LOCK();
  jstop_stack();
  EXPECT_EQ(core_get(0), nullptr) << "the cores are gone";
  EXPECT_EQ(jdriver_count(), 0u);
  HSU_GIANT_UNLOCK();
}

TEST(HsuStack, StartsEnumeratesAndStops) {
  for (uint16_t product : {0x9001, 0x90A8})
    hsupt::with_usb_platform([product] {
      ASSERT_EQ(usb_alloc_memory(73936, &g_pool, &g_pool_phys), 1u);
      ASSERT_EQ(board_control_command("vbus 1"), "OK");
      start_enumerate_stop(product);
      usb_free_memory(g_pool);
    }, hsupt::controller::driver);
}

TEST(HsuStack, ACoreNotEnabledAtStartAndAControllerWithoutCore) {
  hsupt::with_usb_platform([] {
    ASSERT_EQ(usb_alloc_memory(73936, &g_pool, &g_pool_phys), 1u);
    make_params(0x9001);
    g_a = fn_a{};
    g_b = fn_b{};
    stack_start_args a = args_for(2, 0);
    ASSERT_EQ(jstart_stack(&a), 0);
    ASSERT_NE(core_get(0), nullptr);
    EXPECT_EQ(core_get(0)->core_state, CORE_REGISTER_FINISHED) << "registered, not enabled";
    jstop_stack();
    HSU_GIANT_UNLOCK();
    usb_free_memory(g_pool);
  }, hsupt::controller::driver);
  hsupt::with_usb_platform([] {
    ASSERT_EQ(usb_alloc_memory(73936, &g_pool, &g_pool_phys), 1u);
    stack_start_args a = args_for(1, 1);
    ASSERT_EQ(jstart_stack(&a), 0);
    EXPECT_EQ(core_get(0), nullptr) << "type 1 gets no device core";
    EXPECT_EQ(jdriver_count(), 1u) << "the drivers are registered all the same";
    EXPECT_EQ(jdriver_devices("snps_usb3_dcd"), 0u) << "nor a controller device";
    jstop_stack();
    HSU_GIANT_UNLOCK();
    usb_free_memory(g_pool);
  }, hsupt::controller::driver);
}

int attach_ok(jdevice_t) { return 0; }
int detach_ok(jdevice_t) { return 0; }
int match_none(jdevice_t) { return 0; }

TEST(HsuStack, TheDriverFrameworkRefusesIncompleteDrivers) {
  hsupt::with_usb_platform([] {
    HSU_GIANT_LOCK();
    const jdriver_ops no_detach = {nullptr, attach_ok, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(jdriver_register(JDRIVER_CONTROLLER, &no_detach, "half", 1, 0), -22);
    EXPECT_EQ(jdriver_register(JDRIVER_CONTROLLER, nullptr, "none", 1, 0), -22);
    const jdriver_ops full = {match_none, attach_ok, detach_ok, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(jdriver_register(3, &full, "odd", 1, 0), -22);
    EXPECT_EQ(jdriver_count(), 0u) << "refused drivers leave the list unchanged";
    ASSERT_EQ(jdriver_register(JDRIVER_USB, &full, "picky", 0, 16), 0);
    jdevice_t dev = jdevice_add(nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(jdriver_usb_attach(dev), -2);
    EXPECT_STREQ(j_device_get_nameunit(dev), "unknown0");
    EXPECT_EQ(jdriver_controller_attach(dev, 0x999, 0), -2) << "no controller driver of that type";
    jdevice_delete(dev);
    jdrivers_uninit();
    EXPECT_EQ(jdriver_count(), 0u);
    HSU_GIANT_UNLOCK();
  }, hsupt::controller::driver);
}

}  // namespace
