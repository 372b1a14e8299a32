// The GPIO kernel calls as loaded applications make them: pin-based ids,
// pins that belong to another application, and pointers outside the
// caller's memory.
#include <gtest/gtest.h>

#include <new>

#include "board_tlmm.h"
#include "tlmm.h"
#include "tlmm_env.h"
#include "tx_api.h"
#include "zubo_registry.h"
#include "zubo_test_app.h"

namespace {

// The kernel-call families this test's application calls, as the image lists them.
const zubo_family kTestFamilies[] = {
    {ZUBO_TLMM_ID_BASE, ZUBO_TLMM_ID_COUNT, zubo_TLMM_Handler, zubo_tlmm_module_stopped},
};

// Everything an application passes by address has to lie in its own memory, so the request block,
// the configuration and both result words are kept together here.
struct app_memory {
  zubo_request_args args;
  zubo_TLMM_Config config;
  uint32_t id;
  uint32_t value;
};

// One data area for each application. Two are needed so that one can try the other's pins and
// pointers.
alignas(8) uint8_t g_app_a[1024];
alignas(8) uint8_t g_app_b[1024];

using zbt::addr;

// A caller with its own module instance, which is what the handler uses as the owner of a pin. The
// helpers build their arguments inside the application's memory and return the handler's status.
struct app {
  zbt::data_module module;
  app_memory *mem;
  // The structure is placed at the start of the module's memory and zeroed, so nothing from an
  // earlier test that used the same array remains.
  explicit app(uint8_t *memory) : module(memory, 1024), mem(new (memory) app_memory{}) {}
  int32_t call(uint32_t id, uint32_t a1, uint32_t a2 = 0, uint32_t a3 = 0) {
    return zbt::call(&module, &mem->args, id, a1, a2, {a3});
  }
  // The id lands in mem->id, which the next reservation overwrites (with 0 if the pin is refused),
  // so tests that need it later copy it first.
  int32_t reserve(uint32_t pin) {
    mem->config = zubo_TLMM_Config{pin, 0, 0, 0, 0};
    return call(ZUBO_TLMM_GET_GPIO_ID, addr(&mem->config), addr(&mem->id));
  }
  int32_t configure(uint32_t id, zubo_TLMM_Config c) {
    mem->config = c;
    return call(ZUBO_TLMM_CONFIG_GPIO, id, addr(&mem->config));
  }
  int32_t read(uint32_t id, uint32_t pin) { return call(ZUBO_TLMM_READ_GPIO, id, pin, addr(&mem->value)); }
  // Release takes the configuration's address first and the id second, the reverse of configure.
  // Only the pin field matters to it.
  int32_t release(uint32_t id, uint32_t pin) {
    mem->config = zubo_TLMM_Config{pin, 0, 0, 0, 0};
    return call(ZUBO_TLMM_RELEASE_GPIO_ID, addr(&mem->config), id);
  }
};

// The family list is set before the registry starts, and the calls are initialised once the driver
// is attached. A failed assertion in the body returns only from the body, so deinit still runs and
// the next test starts with the calls not ready.
void with_calls(const std::function<void(DalDeviceHandle *)> &body) {
  tlt::run([&](DalDeviceHandle *h) {
    zubo_registry_families_set(kTestFamilies, sizeof kTestFamilies / sizeof kTestFamilies[0]);
    zubo_registry_init();
    zubo_tlmm_init();
    body(h);
    zubo_tlmm_deinit();
  });
}

TEST(ZuboTlmm, PinIdsCountUpAndAPinIsReservedOnce) {
  with_calls([](DalDeviceHandle *) {
    app a(g_app_a);
    ASSERT_EQ(a.reserve(0), ZUBO_TLMM_OK);
    // The low byte of the id is the pin: 0xFF00 for pin 0, 0xFE01 for pin 1.
    EXPECT_EQ(a.mem->id, 0xFF00u);
    ASSERT_EQ(a.reserve(1), ZUBO_TLMM_OK);
    EXPECT_EQ(a.mem->id, 0xFE01u);
    ASSERT_EQ(a.reserve(5), ZUBO_TLMM_OK);
    EXPECT_EQ(a.reserve(5), ZUBO_TLMM_ERR_PARAM);
    // A refused reservation still writes the caller's id word, with 0, so the id of pin 1 or of
    // the first reservation does not linger there.
    EXPECT_EQ(a.mem->id, 0u);
    EXPECT_TRUE(tlt::logged("TLMM_GetGpioPinId:  GPIO ID for GPIO 5 is already allocated to another entity."));
    EXPECT_EQ(a.reserve(63), ZUBO_TLMM_ERR_PARAM);
    // A number the handler has no case for answers not ready, even though the driver is up.
    EXPECT_EQ(a.call(0x10195, 0), ZUBO_TLMM_ERR_NOT_READY);
  });
}

TEST(ZuboTlmm, OwnerConfiguresDrivesAndReadsItsPin) {
  with_calls([](DalDeviceHandle *) {
    app a(g_app_a);
    ASSERT_EQ(a.reserve(9), ZUBO_TLMM_OK);
    uint32_t id = a.mem->id;
    // The fields are pin, function, direction, pull and drive, so this gives 4 + 2 + 192 + 512 =
    // 0x2C6.
    ASSERT_EQ(a.configure(id, zubo_TLMM_Config{9, 1, TLMM_GPIO_OUTPUT, 2, 3}), ZUBO_TLMM_OK);
    EXPECT_EQ(board_tlmm_pin_config(9), (1u << 2) | 2u | (3u << 6) | BOARD_TLMM_CFG_OE);
    ASSERT_EQ(a.call(ZUBO_TLMM_DRIVE_GPIO, id, 9, 1), ZUBO_TLMM_OK);
    EXPECT_EQ(board_tlmm_pin_output(9), 1);
    // Only the value 1 drives high; 7 counts as low and does not act as any nonzero value would.
    ASSERT_EQ(a.call(ZUBO_TLMM_DRIVE_GPIO, id, 9, 7), ZUBO_TLMM_OK);
    EXPECT_EQ(board_tlmm_pin_output(9), 0);

    // The pin has to stop driving before the level set from outside can be read.
    ASSERT_EQ(a.configure(id, zubo_TLMM_Config{9, 0, TLMM_GPIO_INPUT, 0, 0}), ZUBO_TLMM_OK);
    board_tlmm_set_input(9, 1);
    ASSERT_EQ(a.read(id, 9), ZUBO_TLMM_OK);
    EXPECT_EQ(a.mem->value, 1u);
    ASSERT_EQ(a.release(id, 9), ZUBO_TLMM_OK);
    EXPECT_EQ(a.read(id, 9), ZUBO_TLMM_ERR_PARAM);
  });
}

TEST(ZuboTlmm, CallsOnAPinTheCallerDoesNotOwnAreRefused) {
  with_calls([](DalDeviceHandle *h) {
    app a(g_app_a), b(g_app_b);
    // Pin 11 is set up as an output at high because the refused calls below ask for an input and a
    // low level, so one that got through would be visible.
    ASSERT_EQ(a.reserve(11), ZUBO_TLMM_OK);
    uint32_t id = a.mem->id;
    ASSERT_EQ(a.configure(id, zubo_TLMM_Config{11, 0, TLMM_GPIO_OUTPUT, 0, 0}), ZUBO_TLMM_OK);
    ASSERT_EQ(a.call(ZUBO_TLMM_DRIVE_GPIO, id, 11, 1), ZUBO_TLMM_OK);
    const uint32_t config_before = board_tlmm_pin_config(11);
    // A driver's pin, reserved by name.
    uint32_t driver_id = 0;
    ASSERT_EQ(TLMM_GetGpioId(h, "pres_int", &driver_id), 0);
    const uint32_t driver_pin = driver_id & 0xFFFFu;

    // Each row breaks the match of pin, id and owner in a different way. The last one makes sure
    // that id 0 does not match a pin nobody has reserved.
    const struct {
      const char *what;
      app *caller;
      uint32_t id;
      uint32_t pin;
    } cases[] = {
        {"another application's id and pin", &b, id, 11},
        {"the owner's id on another pin", &a, id, 12},
        {"a wrong id on the owner's pin", &a, id ^ 1u, 11},
        {"a driver's pin under its id", &a, driver_id, driver_pin},
        {"a free pin", &a, 0, 13},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(c.caller->configure(c.id, zubo_TLMM_Config{c.pin, 3, TLMM_GPIO_INPUT, 1, 1}), ZUBO_TLMM_ERR_PARAM)
          << c.what;
      EXPECT_EQ(c.caller->call(ZUBO_TLMM_DRIVE_GPIO, c.id, c.pin, 0), ZUBO_TLMM_ERR_PARAM) << c.what;
      // A marker: a refused read has to return before it stores anything in the caller's word.
      c.caller->mem->value = 0xAAAA;
      EXPECT_EQ(c.caller->read(c.id, c.pin), ZUBO_TLMM_ERR_PARAM) << c.what;
      EXPECT_EQ(c.caller->mem->value, 0xAAAAu) << c.what;
      EXPECT_EQ(c.caller->release(c.id, c.pin), ZUBO_TLMM_ERR_PARAM) << c.what;
    }
    EXPECT_EQ(board_tlmm_pin_config(11), config_before);
    EXPECT_EQ(board_tlmm_pin_output(11), 1);
    // The driver reserved its pin without configuring it, so any value but 0 would come from the
    // application's calls.
    EXPECT_EQ(board_tlmm_pin_config(driver_pin), 0u);
    // The owner still holds its pin.
    EXPECT_EQ(a.call(ZUBO_TLMM_DRIVE_GPIO, id, 11, 0), ZUBO_TLMM_OK);
    // Succeeds only if the application's attempt to release this pin left the driver's reservation
    // in place.
    EXPECT_EQ(TLMM_ReleaseGpioId(h, driver_id), 0);
  });
}

TEST(ZuboTlmm, PointersOutsideTheCallersMemoryAreRefused) {
  with_calls([](DalDeviceHandle *) {
    app a(g_app_a), b(g_app_b);
    // These two locals are outside both applications' arrays and stand for the kernel's memory.
    zubo_TLMM_Config kernel_config{14, 0, 0, 0, 0};
    uint32_t kernel_word = 0x1234;
    EXPECT_EQ(a.call(ZUBO_TLMM_GET_GPIO_ID, addr(&kernel_config), addr(&a.mem->id)), ZUBO_TLMM_ERR_PARAM);
    a.mem->config = kernel_config;
    EXPECT_EQ(a.call(ZUBO_TLMM_GET_GPIO_ID, addr(&a.mem->config), addr(&kernel_word)), ZUBO_TLMM_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_TLMM_GET_GPIO_ID, addr(&a.mem->config), addr(&b.mem->id)), ZUBO_TLMM_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_TLMM_GET_GPIO_ID, addr(&a.mem->config), 0), ZUBO_TLMM_ERR_PARAM);
    // The structure would start 8 bytes before the end of the array and run past it. Its first
    // byte is inside, so this is caught only because the last byte is checked too.
    EXPECT_EQ(a.call(ZUBO_TLMM_GET_GPIO_ID, addr(g_app_a + 1024 - 8), addr(&a.mem->id)), ZUBO_TLMM_ERR_PARAM);
    EXPECT_EQ(kernel_word, 0x1234u);
    // None of the refusals left the pin reserved.
    ASSERT_EQ(a.reserve(14), ZUBO_TLMM_OK);
    uint32_t id = a.mem->id;
    // The id is valid from here on, so the address alone is the reason for each refusal.
    EXPECT_EQ(a.call(ZUBO_TLMM_CONFIG_GPIO, id, addr(&kernel_config)), ZUBO_TLMM_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_TLMM_READ_GPIO, id, 14, addr(&kernel_word)), ZUBO_TLMM_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_TLMM_READ_GPIO, id, 14, 0), ZUBO_TLMM_ERR_PARAM);
    EXPECT_EQ(kernel_word, 0x1234u);
  });
}

TEST(ZuboTlmm, CallsBeforeStartUpAnswerNotReady) {
  // The registry is set up but zubo_tlmm_init is left out, so the call reaches the handler and is
  // turned away there.
  tlt::run([](DalDeviceHandle *) {
    zubo_registry_families_set(kTestFamilies, sizeof kTestFamilies / sizeof kTestFamilies[0]);
    zubo_registry_init();
    app a(g_app_a);
    EXPECT_EQ(a.reserve(2), ZUBO_TLMM_ERR_NOT_READY);
  });
}

// The module manager needs entry points to start a module; these do nothing, since the test makes
// the calls itself.
VOID module_start(ULONG) {}
ULONG module_code(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) { return 0; }

// A pin reserved by an application that then stops is free again: nothing
// names the stopped module, and another application reserves the pin.
TEST(ZuboTlmm, AStoppedApplicationsPinsAreFreeAgain) {
  with_calls([](DalDeviceHandle *) {
    static zbt::manager_app a, b;
    // The two are static and keep their state, so they are reset in case the test runs more than
    // once in a process.
    a = zbt::manager_app{};
    b = zbt::manager_app{};
    a.start("pins_a", reinterpret_cast<void *>(module_start), reinterpret_cast<void *>(module_code), g_app_a,
            sizeof g_app_a, module_start);
    // A fatal failure inside start only leaves start, so it has to be checked here before the
    // module is used.
    if (::testing::Test::HasFatalFailure()) return;
    b.start("pins_b", reinterpret_cast<void *>(module_start), reinterpret_cast<void *>(module_code), g_app_b,
            sizeof g_app_b, module_start, false);
    if (::testing::Test::HasFatalFailure()) return;
    auto *am = new (g_app_a) app_memory{};
    auto *bm = new (g_app_b) app_memory{};
    // Does the work of app::reserve for a module that the manager started.
    auto reserve = [](TXM_MODULE_INSTANCE *m, app_memory *mem, uint32_t pin) {
      mem->config = zubo_TLMM_Config{pin, 0, 0, 0, 0};
      return zbt::call(m, &mem->args, ZUBO_TLMM_GET_GPIO_ID, addr(&mem->config), addr(&mem->id), {});
    };
    ASSERT_EQ(reserve(&a.m, am, 5), ZUBO_TLMM_OK);
    ASSERT_EQ(reserve(&a.m, am, 6), ZUBO_TLMM_OK);
    ASSERT_EQ(reserve(&b.m, bm, 7), ZUBO_TLMM_OK);
    EXPECT_EQ(reserve(&b.m, bm, 5), ZUBO_TLMM_ERR_PARAM);
    // This call only counts; the pins stay reserved until the stop below.
    EXPECT_EQ(zubo_tlmm_module_pins(&a.m), 2u);
    // The pins are freed through the stop function in kTestFamilies, not by a direct call from the
    // test.
    ASSERT_EQ(txm_module_manager_stop(&a.m), TX_SUCCESS);
    EXPECT_EQ(zubo_tlmm_module_pins(&a.m), 0u);
    EXPECT_EQ(zubo_tlmm_module_pins(&b.m), 1u);  // only the stopped module's pins go
    EXPECT_EQ(reserve(&b.m, bm, 5), ZUBO_TLMM_OK);
    EXPECT_EQ(reserve(&b.m, bm, 6), ZUBO_TLMM_OK);
    ASSERT_EQ(txm_module_manager_stop(&b.m), TX_SUCCESS);
    EXPECT_EQ(zubo_tlmm_module_pins(&b.m), 0u);
  });
}

}  // namespace

namespace {

// The image's own callers reserve under the image: an application can
// neither drive nor free such a pin, and its stop leaves it held.
TEST(ZuboTlmm, TheImagesPinsAreNoApplicationsToDriveOrFree) {
  with_calls([](DalDeviceHandle *) {
    // A direct call takes plain pointers without the memory check, and with no module on the
    // thread the owner is the image.
    zubo_TLMM_Config c{14, 0, TLMM_GPIO_OUTPUT, 0, 0};
    uint32_t id = 0;
    ASSERT_EQ(zubo_TLMM_GetGpioId(&c, &id), ZUBO_TLMM_OK);
    // Kept apart because the refused second reservation below sets id to 0.
    const uint32_t held = id;
    ASSERT_EQ(zubo_TLMM_ConfigGpio(id, &c), ZUBO_TLMM_OK);
    EXPECT_EQ(board_tlmm_pin_config(14) & BOARD_TLMM_CFG_OE, BOARD_TLMM_CFG_OE);
    ASSERT_EQ(zubo_TLMM_DriveGpio(id, 14, 1), ZUBO_TLMM_OK);
    EXPECT_EQ(board_tlmm_pin_output(14), 1);
    EXPECT_EQ(zubo_TLMM_DriveGpio(id + 1, 14, 0), ZUBO_TLMM_ERR_PARAM);  // another id
    EXPECT_EQ(zubo_TLMM_GetGpioId(&c, &id), ZUBO_TLMM_ERR_PARAM);
    EXPECT_EQ(id, 0u);
    app a(g_app_a);
    EXPECT_EQ(a.reserve(14), ZUBO_TLMM_ERR_PARAM);
    EXPECT_EQ(a.call(ZUBO_TLMM_DRIVE_GPIO, held, 14, 0), ZUBO_TLMM_ERR_PARAM);
    EXPECT_EQ(a.release(held, 14), ZUBO_TLMM_ERR_PARAM);
    // Called directly, as a stop would: it frees pins by owner, and the image's owner is not this
    // module.
    zubo_tlmm_module_stopped(&a.module);
    EXPECT_EQ(a.reserve(14), ZUBO_TLMM_ERR_PARAM);
    EXPECT_EQ(board_tlmm_pin_output(14), 1);
    // After the application's calls the thread has to stop counting as the module, or the direct
    // call below would be made under the module and be refused.
    zbt::leave();
    EXPECT_EQ(zubo_TLMM_DriveGpio(held, 14, 0), ZUBO_TLMM_OK);
    EXPECT_EQ(board_tlmm_pin_output(14), 0);
    EXPECT_EQ(zubo_TLMM_ConfigGpio(0, nullptr), ZUBO_TLMM_ERR_PARAM);
  });
}

}  // namespace
