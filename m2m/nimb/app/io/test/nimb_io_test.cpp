// Families 14, 17 and 18 on the board's pin controller and serial-core
// models: each dispatcher's subfamilies, a pin driven and read back, a pin's
// edge delivered as the family's 8-byte event, the EEPROM written and read
// over I2C (and a missing slave's error), an SPI write-read.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "board_tlmm.h"
#include "board_yub.h"
#include "bus_test_env.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "nimb_gpio.h"
#include "nimb_i2c.h"
#include "nimb_os.h"
#include "nimb_rm.h"
#include "nimb_spi.h"
#include "sysdrv_test_env.h"
#include "tlmm.h"
#include "tx_api.h"

namespace {

// The buses as their own tests bring them up, the pin controller's zubo
// calls and the GPIO interrupt controller, and the request path with a
// fresh nimb memory pool.
void with_io(const std::function<void()> &body) {
  alignas(8) static uint8_t memory[NIMB_OS_MEM_POOL_SIZE];
  bst::run([&] {
    sdt::start_npa();
    gpioint_init();
    zubo_tlmm_init();
    ASSERT_EQ(nimb_os_mem_pool_init(memory, sizeof memory), 0u);
    nimb_rm_init();
    body();
    zubo_tlmm_deinit();
    gpioint::shutdown();
  });
}

nimb_rm_context *firmware_context() {
  nimb_rm_word_resp resp{sizeof resp, 0, 0};
  EXPECT_EQ(nimb_rm_ind_dispatcher_req_priv(NIMB_RM_SUB_CREATE_CONTEXT, nullptr, &resp, nullptr,
                                            NIMB_RM_TARGET_CREATE),
            0u);
  EXPECT_NE(resp.result, 1u);
  return reinterpret_cast<nimb_rm_context *>(resp.result);
}

constexpr uint32_t kUntouched = 0xEEEEEEEEu;

struct call_result {
  uint32_t status;
  int32_t result;
};

call_result call(uint16_t family, nimb_rm_context *c, uint16_t sub, uint32_t handle, uint32_t command,
                 uint32_t length, const void *pointer, const void *read = nullptr, uint32_t read_length = 0) {
  nimb_spi_req req{sizeof req, 0, handle, command, length, reinterpret_cast<uint32_t>(pointer), 0,
                   reinterpret_cast<uint32_t>(read), read_length};
  nimb_rm_word_resp resp{sizeof resp, 0, kUntouched};
  nimb_rm_dispatcher d = nimb_rm_family_dispatcher(family);
  uint32_t status = d ? d(sub, &req, &resp, c) : 0xFFu;
  return {status, static_cast<int32_t>(resp.result)};
}

int32_t ok(uint16_t family, nimb_rm_context *c, uint16_t sub, uint32_t handle, uint32_t command, uint32_t length,
           const void *pointer, const void *read = nullptr, uint32_t read_length = 0) {
  call_result r = call(family, c, sub, handle, command, length, pointer, read, read_length);
  EXPECT_EQ(r.status, 0u) << "family " << family << " sub " << sub;
  return r.result;
}

// Each family's subfamilies reach the API under the application's handle;
// an unknown subfamily gives 2, and GPIO 500 and 501 without their record
// 5, both leaving the response untouched; an unknown handle reaches the
// API as none, which refuses it.
TEST(NimbIo, DispatchersAnswerEachSubfamily) {
  with_io([] {
    nimb_rm_context *c = firmware_context();
    ASSERT_NE(c, nullptr);
    struct row {
      uint16_t family;
      const char *path;
      uint16_t first_unknown;
    } rows[] = {{NIMB_FAMILY_GPIO, "/dev/GPIO20", 5}, {NIMB_FAMILY_I2C, "/dev/I2C-2", 5},
                {NIMB_FAMILY_SPI, "/dev/SPI-1", 6}};
    for (const row &r : rows) {
      SCOPED_TRACE(r.path);
      const int32_t app = ok(r.family, c, 0, 0, 0, 0, r.path);
      ASSERT_NE(app, -1);
      EXPECT_NE(nimb_rm_handle_firmware(c, r.family, static_cast<uint32_t>(app)), 0u);
      for (uint16_t sub : {r.first_unknown, uint16_t(r.first_unknown + 1), uint16_t(0xFFFF)}) {
        call_result u = call(r.family, c, sub, static_cast<uint32_t>(app), 0, 0, nullptr);
        EXPECT_EQ(u.status, NIMB_REQIND_ERROR_SUBFAMILY) << sub;
        EXPECT_EQ(static_cast<uint32_t>(u.result), kUntouched);
      }
      EXPECT_EQ(ok(r.family, c, 2, static_cast<uint32_t>(app), 9999, 0, nullptr), -1) << "unknown command";
      uint8_t byte = 1;
      EXPECT_EQ(ok(r.family, c, 3, static_cast<uint32_t>(app) + 1000, 0, 1, &byte), -1) << "unknown handle";
      EXPECT_EQ(ok(r.family, c, 4, static_cast<uint32_t>(app) + 1000, 0, 1, &byte), -1);
      EXPECT_EQ(ok(r.family, c, 1, static_cast<uint32_t>(app) + 1000, 0, 0, nullptr), -1);
      EXPECT_EQ(ok(r.family, c, 1, static_cast<uint32_t>(app), 0, 0, nullptr), 0);
      EXPECT_EQ(nimb_rm_handle_firmware(c, r.family, static_cast<uint32_t>(app)), 0u) << "the pair went";
      EXPECT_EQ(ok(r.family, c, 1, static_cast<uint32_t>(app), 0, 0, nullptr), -1) << "closed once";
    }
    const int32_t pin = ok(NIMB_FAMILY_GPIO, c, 0, 0, 0, 0, "/dev/GPIO21");
    for (uint32_t command : {NIMB_GPIO_IOCTL_CONFIG, NIMB_GPIO_IOCTL_CONFIG_IRQ}) {
      call_result r = call(NIMB_FAMILY_GPIO, c, 2, static_cast<uint32_t>(pin), command, 0, nullptr);
      EXPECT_EQ(r.status, NIMB_REQIND_ERROR_NO_ARGUMENT) << command;
      EXPECT_EQ(static_cast<uint32_t>(r.result), kUntouched);
    }
    for (const char *bad : {"/dev/GPIO63", "/dev/GPIO", "/dev/GPIOx", "/dev/GPIO021", "/dev/I2C-0"})
      EXPECT_EQ(ok(NIMB_FAMILY_GPIO, c, 0, 0, 0, 0, bad), -1) << bad;
    EXPECT_EQ(ok(NIMB_FAMILY_GPIO, c, 0, 0, 0, 0, "/dev/GPIO21"), -1) << "the pin is taken";
    for (const char *bad : {"/dev/I2C-0", "/dev/I2C-13", "/dev/I2C-", "/dev/I2C-02", "/dev/SPI-1"})
      EXPECT_EQ(ok(NIMB_FAMILY_I2C, c, 0, 0, 0, 0, bad), -1) << bad;
    EXPECT_EQ(ok(NIMB_FAMILY_I2C, c, 0, 0, 0, 0, "/dev/I2C-3"), -1) << "a bus the board does not wire";
    // A stopped module's handles are closed with it: the pin is free again.
    nimb_gpio_release_context(c);
    const int32_t again = ok(NIMB_FAMILY_GPIO, c, 0, 0, 0, 0, "/dev/GPIO21");
    EXPECT_NE(again, -1);
    EXPECT_EQ(ok(NIMB_FAMILY_GPIO, c, 1, static_cast<uint32_t>(again), 0, 0, nullptr), 0);
  });
}

TEST(NimbIo, GpioOutputIsDrivenOnThePinAndAnInputReadsTheAppliedLevel) {
  with_io([] {
    nimb_rm_context *c = firmware_context();
    const uint32_t pin = 33;
    const int32_t app = ok(NIMB_FAMILY_GPIO, c, 0, 0, 0, 0, "/dev/GPIO33");
    ASSERT_NE(app, -1);
    const uint32_t h = static_cast<uint32_t>(app);
    nimb_gpio_cfg out = {NIMB_GPIO_DIR_OUTPUT, NIMB_GPIO_PULL_NONE, 1, 1};
    ASSERT_EQ(ok(NIMB_FAMILY_GPIO, c, 2, h, NIMB_GPIO_IOCTL_CONFIG, 0, &out), 0);
    EXPECT_TRUE(board_tlmm_pin_config(pin) & BOARD_TLMM_CFG_OE);
    EXPECT_EQ(board_tlmm_pin_output(pin), 1) << "the first level";
    for (uint8_t level : {0, 1, 0}) {
      EXPECT_EQ(ok(NIMB_FAMILY_GPIO, c, 4, h, 0, 1, &level), 1);
      EXPECT_EQ(board_tlmm_pin_level(pin), level);
      uint8_t back = 0xAA;
      EXPECT_EQ(ok(NIMB_FAMILY_GPIO, c, 3, h, 0, 1, &back), 1);
      EXPECT_EQ(back, level);
    }
    nimb_gpio_cfg in = {NIMB_GPIO_DIR_INPUT, NIMB_GPIO_PULL_NONE, 0, 0};
    ASSERT_EQ(ok(NIMB_FAMILY_GPIO, c, 2, h, NIMB_GPIO_IOCTL_CONFIG, 0, &in), 0);
    EXPECT_FALSE(board_tlmm_pin_config(pin) & BOARD_TLMM_CFG_OE);
    for (int level : {1, 0}) {
      board_tlmm_set_input(pin, level);
      uint8_t back = 0xAA;
      EXPECT_EQ(ok(NIMB_FAMILY_GPIO, c, 3, h, 0, 1, &back), 1);
      EXPECT_EQ(back, level);
    }
    nimb_gpio_cfg bad = {NIMB_GPIO_DIR_OUTPUT, 4, 0, 0};
    EXPECT_EQ(ok(NIMB_FAMILY_GPIO, c, 2, h, NIMB_GPIO_IOCTL_CONFIG, 0, &bad), NIMB_GPIO_ERR_PARAM);
    uint8_t b = 0;
    EXPECT_EQ(ok(NIMB_FAMILY_GPIO, c, 3, h, 0, 0, &b), NIMB_GPIO_ERR_PARAM) << "no room for the level";
    EXPECT_EQ(ok(NIMB_FAMILY_GPIO, c, 1, h, 0, 0, nullptr), 0);
  });
}

// What the application's descriptor for family 14 receives.
struct delivered {
  TX_SEMAPHORE got;
  std::vector<nimb_module_request> records;
  std::vector<nimb_event8> events;
};
delivered *g_delivered;

int32_t on_record(uint32_t, uint32_t, uint32_t record) {
  nimb_module_request r;
  memcpy(&r, reinterpret_cast<const void *>(record), sizeof r);
  g_delivered->records.push_back(r);
  nimb_event8 e{};
  if (r.request) memcpy(&e, reinterpret_cast<const void *>(r.request), sizeof e);
  g_delivered->events.push_back(e);
  tx_semaphore_put(&g_delivered->got);
  return 0;
}

// The pin's edge comes from another (host) thread while the test's thread
// waits for the application's event: it arrives as the 8-byte family-14
// event of the application's handle, with subfamily 0, and the
// application's own function never reaches the driver.
TEST(NimbIo, GpioInterruptArrivesAsTheFamilysEightByteEvent) {
  with_io([] {
    delivered d;
    g_delivered = &d;
    ASSERT_EQ(tx_semaphore_create(&d.got, const_cast<CHAR *>("delivered"), 0), TX_SUCCESS);
    nimb_rm_context *c = firmware_context();
    ASSERT_NE(c, nullptr);
    static uint32_t pair[2];
    pair[0] = 0;
    pair[1] = reinterpret_cast<uint32_t>(on_record);
    static nimb_rm_callback_descriptor desc;
    desc = {0, NIMB_RM_DESC_DIRECT, 0, reinterpret_cast<uint32_t>(pair), 0, 0};
    c->families[NIMB_FAMILY_GPIO].descriptor = reinterpret_cast<uint32_t>(&desc);

    const uint32_t pin = 40;
    board_tlmm_set_input(pin, 0);
    const int32_t app = ok(NIMB_FAMILY_GPIO, c, 0, 0, 0, 0, "/dev/GPIO40");
    ASSERT_NE(app, -1);
    const uint32_t h = static_cast<uint32_t>(app);
    nimb_gpio_cfg in = {NIMB_GPIO_DIR_INPUT, NIMB_GPIO_PULL_NONE, 0, 0};
    ASSERT_EQ(ok(NIMB_FAMILY_GPIO, c, 2, h, NIMB_GPIO_IOCTL_CONFIG, 0, &in), 0);
    nimb_gpio_irq_cfg irq = {NIMB_GPIO_TRIGGER_RISING, reinterpret_cast<nimb_gpio_cb>(0x1234), nullptr};
    ASSERT_EQ(ok(NIMB_FAMILY_GPIO, c, 2, h, NIMB_GPIO_IOCTL_CONFIG_IRQ, 0, &irq), 0);
    EXPECT_EQ(reinterpret_cast<uint32_t>(irq.callback), 0x1234u) << "the application's record is left as it was";

    std::atomic<bool> armed{false};
    std::thread edge([&] {
      while (!armed.load()) std::this_thread::yield();
      board_tlmm_set_input(pin, 1);
    });
    armed = true;
    const UINT waited = tx_semaphore_get(&d.got, TX_WAIT_FOREVER);
    edge.join();
    ASSERT_EQ(waited, TX_SUCCESS);
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_EQ(d.records[0].family, NIMB_FAMILY_GPIO);
    EXPECT_EQ(d.records[0].subfamily, 0u);
    EXPECT_EQ(d.records[0].source, 3u);
    EXPECT_EQ(d.records[0].target, reinterpret_cast<uint32_t>(c));
    EXPECT_EQ(d.events[0].size, 8u);
    EXPECT_EQ(d.events[0].timer, h);

    // Disarmed by a null callback: a falling and a rising edge bring nothing.
    nimb_gpio_irq_cfg off = {NIMB_GPIO_TRIGGER_RISING, nullptr, nullptr};
    ASSERT_EQ(ok(NIMB_FAMILY_GPIO, c, 2, h, NIMB_GPIO_IOCTL_CONFIG_IRQ, 0, &off), 0);
    board_tlmm_set_input(pin, 0);
    board_tlmm_set_input(pin, 1);
    EXPECT_EQ(board_tlmm_pin_intr_config(pin) & BOARD_TLMM_INTR_ENABLE, 0u);
    // Armed again through 10 and 6: the next edge is delivered too.
    ASSERT_EQ(ok(NIMB_FAMILY_GPIO, c, 2, h, NIMB_GPIO_IOCTL_SET_CALLBACK, 0, reinterpret_cast<void *>(0x1234)), 0);
    ASSERT_EQ(ok(NIMB_FAMILY_GPIO, c, 2, h, NIMB_GPIO_IOCTL_IRQ_ENABLE, 0, reinterpret_cast<void *>(0x5678)), 0);
    board_tlmm_set_input(pin, 0);
    board_tlmm_set_input(pin, 1);
    ASSERT_EQ(tx_semaphore_get(&d.got, TX_WAIT_FOREVER), TX_SUCCESS);
    EXPECT_EQ(d.records.size(), 2u) << "the disarmed edge brought nothing";
    EXPECT_EQ(d.records.back().target, reinterpret_cast<uint32_t>(c)) << "the caller's context, not 0x5678";
    EXPECT_EQ(ok(NIMB_FAMILY_GPIO, c, 1, h, 0, 0, nullptr), 0);
    EXPECT_EQ(board_tlmm_pin_intr_config(pin) & BOARD_TLMM_INTR_ENABLE, 0u) << "closing disarms";
    tx_semaphore_delete(&d.got);
    g_delivered = nullptr;
  });
}

// The 24C256 at 0x50: two address bytes and data written, the address set
// again and the data read back; a slave that is not on the bus does not
// acknowledge.
TEST(NimbIo, I2cWritesAndReadsTheEepromAndAMissingSlaveIsReported) {
  with_io([] {
    nimb_rm_context *c = firmware_context();
    const int32_t app = ok(NIMB_FAMILY_I2C, c, 0, 0, 0, 0, "/dev/I2C-2");
    ASSERT_NE(app, -1);
    const uint32_t h = static_cast<uint32_t>(app);
    uint8_t none[2] = {0, 0};
    EXPECT_EQ(ok(NIMB_FAMILY_I2C, c, 4, h, 0, 2, none), NIMB_I2C_ERR_PARAM) << "no slave set yet";
    EXPECT_EQ(ok(NIMB_FAMILY_I2C, c, 2, h, NIMB_I2C_IOCTL_SET_SLAVE, 0, reinterpret_cast<void *>(0x80)),
              NIMB_I2C_ERR_PARAM);
    ASSERT_EQ(ok(NIMB_FAMILY_I2C, c, 2, h, NIMB_I2C_IOCTL_SET_SLAVE, 0,
                 reinterpret_cast<void *>(uintptr_t{BOARD_EEPROM_ADDRESS})),
              0);
    ASSERT_EQ(ok(NIMB_FAMILY_I2C, c, 2, h, NIMB_I2C_IOCTL_SET_SPEED, 0, reinterpret_cast<void *>(400)), 0);
    const uint8_t data[] = {0x01, 0x40, 'n', 'i', 'm', 'b', 0x00, 0xFF};
    EXPECT_EQ(ok(NIMB_FAMILY_I2C, c, 4, h, 0, sizeof data, data), static_cast<int32_t>(sizeof data));
    const uint8_t at[] = {0x01, 0x40};
    EXPECT_EQ(ok(NIMB_FAMILY_I2C, c, 4, h, 0, sizeof at, at), 2);
    uint8_t back[6] = {};
    EXPECT_EQ(ok(NIMB_FAMILY_I2C, c, 3, h, 0, sizeof back, back), 6);
    EXPECT_EQ(memcmp(back, data + 2, sizeof back), 0);

    ASSERT_EQ(ok(NIMB_FAMILY_I2C, c, 2, h, NIMB_I2C_IOCTL_SET_SLAVE, 0, reinterpret_cast<void *>(0x51)), 0);
    EXPECT_EQ(ok(NIMB_FAMILY_I2C, c, 4, h, 0, sizeof at, at), NIMB_I2C_ERR_NO_DEVICE);
    EXPECT_EQ(ok(NIMB_FAMILY_I2C, c, 3, h, 0, sizeof back, back), NIMB_I2C_ERR_NO_DEVICE);
    // The bus is free for the next transfer after the refusal.
    ASSERT_EQ(ok(NIMB_FAMILY_I2C, c, 2, h, NIMB_I2C_IOCTL_SET_SLAVE, 0,
                 reinterpret_cast<void *>(uintptr_t{BOARD_EEPROM_ADDRESS})),
              0);
    EXPECT_EQ(ok(NIMB_FAMILY_I2C, c, 4, h, 0, sizeof at, at), 2);
    memset(back, 0, sizeof back);
    EXPECT_EQ(ok(NIMB_FAMILY_I2C, c, 3, h, 0, sizeof back, back), 6);
    EXPECT_EQ(memcmp(back, data + 2, sizeof back), 0);
    EXPECT_EQ(ok(NIMB_FAMILY_I2C, c, 1, h, 0, 0, nullptr), 0);
  });
}

// Chip select 0 echoes what it is sent: a write-read gives the written
// bytes back, below the BAM threshold and at it, in either order; a plain
// read sends zeros.
TEST(NimbIo, SpiWriteReadThroughTheLoopbackDevice) {
  with_io([] {
    nimb_rm_context *c = firmware_context();
    const int32_t app = ok(NIMB_FAMILY_SPI, c, 0, 0, 0, 0, "/dev/SPI-1");
    ASSERT_NE(app, -1);
    const uint32_t h = static_cast<uint32_t>(app);
    nimb_spi_cfg cfg = {0, 1000000, 8, BOARD_SPI_CS_LOOPBACK};
    ASSERT_EQ(ok(NIMB_FAMILY_SPI, c, 2, h, NIMB_SPI_IOCTL_CONFIG, 0, &cfg), 0);
    nimb_spi_cfg bad = {4, 1000000, 8, 0};
    EXPECT_EQ(ok(NIMB_FAMILY_SPI, c, 2, h, NIMB_SPI_IOCTL_CONFIG, 0, &bad), NIMB_SPI_ERR_PARAM);
    for (uint32_t n : {4u, 16u, 64u, 200u, 16u, 4u}) {
      std::vector<uint8_t> out(n), in(n, 0);
      for (uint32_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(i * 7 + 3);
      EXPECT_EQ(ok(NIMB_FAMILY_SPI, c, NIMB_SPI_SUB_WRITE_READ, h, 0, n, out.data(), in.data(), n),
                static_cast<int32_t>(n));
      EXPECT_EQ(in, out) << n;
    }
    uint8_t w[16];
    memset(w, 0x5A, sizeof w);
    EXPECT_EQ(ok(NIMB_FAMILY_SPI, c, 4, h, 0, sizeof w, w), 16);
    EXPECT_EQ(ok(NIMB_FAMILY_SPI, c, 3, h, 0, sizeof w, w), 16);
    EXPECT_EQ(w[0], 0) << "a read sends zeros, which the loopback returns";
    EXPECT_EQ(ok(NIMB_FAMILY_SPI, c, NIMB_SPI_SUB_WRITE_READ, h + 1000, 0, sizeof w, w, w, sizeof w),
              NIMB_SPI_ERR_PARAM);
    EXPECT_EQ(ok(NIMB_FAMILY_SPI, c, 1, h, 0, 0, nullptr), 0);
  });
}

}  // namespace
