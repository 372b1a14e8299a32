// The USB serial API over an adaptation layer of the test's own: paths and
// ports, packets read across their boundaries, writes cut into the pool's
// items, and the shareable second open.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dsm_packet.h"
#include "dsm_pool.h"
#include "nimb_os_env.h"
#include "nimb_rm.h"
#include "hsu_al_ser.h"
#include "nimb_usb.h"

namespace {

std::vector<sio_open_type> g_opens;
std::vector<uint32_t> g_sent;
int g_closes;
int32_t layer_open(sio_open_type *o) {
  o->stream_id = static_cast<uint16_t>(10 + g_opens.size());
  g_opens.push_back(*o);
  return 0;
}
void layer_transmit(sio_stream_id, sio_port_id, dsm_item_type *item) {
  g_sent.push_back(dsm_length_packet(item));
  dsm_free_packet(&item, __FILE_NAME__, __LINE__);
}
void layer_close(sio_stream_id, sio_port_id) { g_closes++; }

std::vector<std::pair<uint32_t, uint32_t>> g_events;
void on_event(nimb_usb_handle, uint32_t event, uint32_t, void *data, void *) {
  g_events.push_back({event, *static_cast<uint32_t *>(data)});
}

void usb_boot(const std::function<void()> &body) {
  nimbt::boot([&] {
    dsm_init();
    g_opens.clear();
    g_sent.clear();
    g_closes = 0;
    g_events.clear();
    const hsu_al_ser_functions layer = {
        .open = layer_open, .transmit = layer_transmit, .close = layer_close, .pool = &dsm_large_item_pool,
        .close_done = nullptr};
    hsu_al_ser_functions_set(&layer);
    body();
    hsu_al_ser_functions_set(nullptr);
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool})
      if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
  });
}

void deliver(const sio_open_type &o, uint32_t bytes) {
  std::string data(bytes, 'x');
  dsm_item_type *p = nullptr;
  dsm_pushdown_tail(&p, data.data(), static_cast<uint16_t>(bytes), &dsm_large_item_pool, __FILE_NAME__, __LINE__);
  o.rx_func_ptr(&p);
}

TEST(NimbUsb, PathsNameThePorts) {
  usb_boot([] {
    nimb_usb_handle h = nimb_usb_open("/dev/USB1", 0);
    ASSERT_NE(h, NIMB_USB_HANDLE_INVALID);
    ASSERT_EQ(g_opens.size(), 1u);
    EXPECT_EQ(g_opens[0].port_id, 0x21Bu);
    EXPECT_EQ(g_opens[0].stream_mode, SIO_MODE_PLAIN);
    EXPECT_EQ(nimb_usb_open("/dev/usb8", 0), NIMB_USB_HANDLE_INVALID);
    EXPECT_EQ(nimb_usb_open("/dev/USBx", 0), NIMB_USB_HANDLE_INVALID);
    EXPECT_EQ(nimb_usb_open("/dev/tty0", 0), NIMB_USB_HANDLE_INVALID);
    EXPECT_EQ(nimb_usb_close(h), 0);
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(nimb_usb_close(h), -1);
    hsu_al_ser_functions_set(nullptr);
    EXPECT_EQ(nimb_usb_open("/dev/USB0", 0), NIMB_USB_HANDLE_INVALID) << "no USB device stack";
    sio_open_type o{};
    o.port_id = 0x201;
    EXPECT_EQ(hsu_al_ser_open(&o), HSU_AL_SER_NOT_INITIALISED);
    o.port_id = 0x101;
    EXPECT_EQ(hsu_al_ser_open(&o), HSU_AL_SER_NOT_INITIALISED) << "the stack is asked about first";
    const hsu_al_ser_functions layer = {
        .open = layer_open, .transmit = layer_transmit, .close = layer_close, .pool = nullptr, .close_done = nullptr};
    hsu_al_ser_functions_set(&layer);
    EXPECT_EQ(hsu_al_ser_open(&o), HSU_AL_SER_BAD_PORT) << "not a USB serial port";
    EXPECT_EQ(hsu_al_ser_open(nullptr), HSU_AL_SER_BAD_PORT);
    hsu_al_ser_functions_set(nullptr);
  });
}

TEST(NimbUsb, PacketsOfTenTwentyThirtyAreReadAsTwentyFiveTwentyFiveTen) {
  usb_boot([] {
    nimb_usb_handle h = nimb_usb_open("/dev/USB0", 0);
    ASSERT_NE(h, NIMB_USB_HANDLE_INVALID);
    uintptr_t pair[2] = {reinterpret_cast<uintptr_t>(on_event), 0};
    ASSERT_EQ(nimb_usb_ioctl(h, 0, reinterpret_cast<uintptr_t>(pair)), 0);
    for (uint32_t n : {10u, 20u, 30u}) deliver(g_opens[0], n);
    EXPECT_EQ(g_events, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 10}, {0, 20}, {0, 30}}));
    char buf[25];
    std::vector<int32_t> got;
    for (int i = 0; i < 4; i++) got.push_back(nimb_usb_read(h, buf, sizeof buf));
    EXPECT_EQ(got, (std::vector<int32_t>{25, 25, 10, 0}));
    // Writes: nothing for 0 bytes, no callback; 2500 bytes in items of the pool.
    g_events.clear();
    EXPECT_EQ(nimb_usb_write(h, buf, 0), 0);
    EXPECT_TRUE(g_events.empty());
    std::string big(2500, 'w');
    EXPECT_EQ(nimb_usb_write(h, big.data(), 2500), 2500);
    uint32_t total = 0;
    for (uint32_t s : g_sent) total += s;
    EXPECT_EQ(total, 2500u);
    EXPECT_GT(g_sent.size(), 1u);
    EXPECT_EQ(g_events, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2500}}));
    deliver(g_opens[0], 5);  // left queued at close
    EXPECT_EQ(nimb_usb_close(h), 0);
  });
}

TEST(NimbUsb, ASharedOpenSetsTheFirstAsideUntilTheSecondCloses) {
  usb_boot([] {
    nimb_usb_handle first = nimb_usb_open("/dev/USB2", NIMB_USB_SHAREABLE);
    ASSERT_NE(first, NIMB_USB_HANDLE_INVALID);
    nimb_usb_handle second = nimb_usb_open("/dev/USB2", 0);
    ASSERT_NE(second, NIMB_USB_HANDLE_INVALID);
    EXPECT_EQ(g_opens.size(), 1u) << "the stream is shared";
    EXPECT_EQ(nimb_usb_open("/dev/USB2", 0), NIMB_USB_HANDLE_INVALID);
    char b[4];
    EXPECT_EQ(nimb_usb_read(first, b, sizeof b), -1) << "set aside";
    deliver(g_opens[0], 3);
    EXPECT_EQ(nimb_usb_read(second, b, sizeof b), 3);
    EXPECT_EQ(nimb_usb_close(second), 0);
    EXPECT_EQ(g_closes, 0);
    EXPECT_EQ(nimb_usb_read(first, b, sizeof b), 0);
    EXPECT_EQ(nimb_usb_close(first), 0);
    EXPECT_EQ(g_closes, 1);
    nimb_usb_handle only = nimb_usb_open("/dev/USB3", 0);
    EXPECT_EQ(nimb_usb_open("/dev/USB3", NIMB_USB_SHAREABLE), NIMB_USB_HANDLE_INVALID);
    EXPECT_EQ(nimb_usb_close(only), 0);
  });
}

// Family 15: an application's handle reaches the device; the driver never
// gets the application's function or a value of its choosing as the user
// data, only the family's callback with the caller's context; the
// commands that would hand over or read back other values are refused.
TEST(NimbUsb, FamilyFifteenMapsHandlesAndStandsInForTheApplicationsCallback) {
  usb_boot([] {
    nimb_rm_context mine{}, other{};
    static char path[] = "/dev/USB0";
    auto call = [](nimb_rm_context *c, uint16_t sub, uint32_t handle, uint32_t command, uint32_t length,
                   uint32_t pointer) {
      nimb_dev_req req{sizeof req, 0, handle, command, length, pointer, 0};
      nimb_rm_word_resp resp{sizeof resp, 0, 0xEEEEEEEEu};
      EXPECT_EQ(nimb_usb_dispatcher_req_priv(sub, &req, &resp, c), 0u) << sub;
      return static_cast<int32_t>(resp.result);
    };
    const int32_t app = call(&mine, NIMB_USB_SUB_OPEN, 0, 0, 0, reinterpret_cast<uint32_t>(path));
    ASSERT_NE(app, -1);
    auto h = reinterpret_cast<nimb_usb_handle>(nimb_rm_handle_firmware(&mine, NIMB_FAMILY_USB, (uint32_t)app));
    ASSERT_NE(h, nullptr);
    uintptr_t pair[2] = {1, 1};
    // The application's record names its own function.
    uint32_t record[2] = {0x1234, 0x5678};
    EXPECT_EQ(call(&mine, NIMB_USB_SUB_IOCTL, (uint32_t)app, 0, 0, reinterpret_cast<uint32_t>(record)), 0);
    ASSERT_EQ(nimb_usb_ioctl(h, 1, reinterpret_cast<uintptr_t>(pair)), 0);
    EXPECT_NE(pair[0], 0u);
    EXPECT_NE(pair[0], 0x1234u);
    EXPECT_EQ(pair[1], reinterpret_cast<uintptr_t>(&mine));
    EXPECT_EQ(call(&mine, NIMB_USB_SUB_IOCTL, (uint32_t)app, 2, 0, 0), 0);
    ASSERT_EQ(nimb_usb_ioctl(h, 1, reinterpret_cast<uintptr_t>(pair)), 0);
    EXPECT_EQ(pair[0], 0u) << "a null callback stops the events";
    EXPECT_EQ(call(&mine, NIMB_USB_SUB_IOCTL, (uint32_t)app, 2, 0, 0x1234), 0);
    ASSERT_EQ(nimb_usb_ioctl(h, 1, reinterpret_cast<uintptr_t>(pair)), 0);
    EXPECT_NE(pair[0], 0x1234u);
    EXPECT_EQ(pair[1], reinterpret_cast<uintptr_t>(&mine));
    for (uint32_t command : {1u, 3u, 4u, 5u, 6u, 7u}) {
      EXPECT_EQ(call(&mine, NIMB_USB_SUB_IOCTL, (uint32_t)app, command, 0, reinterpret_cast<uint32_t>(record)), -1)
          << command;
    }
    ASSERT_EQ(nimb_usb_ioctl(h, 1, reinterpret_cast<uintptr_t>(pair)), 0);
    EXPECT_EQ(pair[1], reinterpret_cast<uintptr_t>(&mine)) << "the user data stays the caller's context";
    EXPECT_EQ(record[0], 0x1234u);
    // Without the callback, a packet comes in and is read through the family.
    uintptr_t none[2] = {0, 0};
    EXPECT_EQ(nimb_usb_ioctl(h, 0, reinterpret_cast<uintptr_t>(none)), 0);
    deliver(g_opens[0], 7);
    char buf[16];
    EXPECT_EQ(call(&mine, NIMB_USB_SUB_READ, (uint32_t)app, 0, sizeof buf, reinterpret_cast<uint32_t>(buf)), 7);
    EXPECT_EQ(call(&mine, NIMB_USB_SUB_WRITE, (uint32_t)app, 0, 5, reinterpret_cast<uint32_t>(buf)), 5);
    EXPECT_EQ(call(&other, NIMB_USB_SUB_WRITE, (uint32_t)app, 0, 5, reinterpret_cast<uint32_t>(buf)), -1)
        << "another context's handle";
    EXPECT_EQ(call(&other, NIMB_USB_SUB_CLOSE, (uint32_t)app, 0, 0, 0), -1);
    EXPECT_EQ(call(&mine, NIMB_USB_SUB_CLOSE, (uint32_t)app, 0, 0, 0), 0);
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(call(&mine, NIMB_USB_SUB_CLOSE, (uint32_t)app, 0, 0, 0), -1) << "closed once";
    // A stopped module's devices are closed.
    ASSERT_NE(call(&mine, NIMB_USB_SUB_OPEN, 0, 0, 0, reinterpret_cast<uint32_t>(path)), -1);
    nimb_usb_release_context(&mine);
    EXPECT_EQ(g_closes, 2);
    nimb_dev_req req{sizeof req, 0, 0, 0, 0, 0, 0};
    nimb_rm_word_resp resp{sizeof resp, 0, 0xEEEEEEEEu};
    EXPECT_EQ(nimb_usb_dispatcher_req_priv(5, &req, &resp, &mine), NIMB_REQIND_ERROR_SUBFAMILY);
    EXPECT_EQ(resp.result, 0xEEEEEEEEu);
  });
}

}  // namespace
