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
    const hsu_al_ser_functions layer = {layer_open, layer_transmit, layer_close, &dsm_large_item_pool};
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
    EXPECT_EQ(hsu_al_ser_open(&o), HSU_AL_SER_BAD_PORT) << "not a USB serial port";
    EXPECT_EQ(hsu_al_ser_open(nullptr), HSU_AL_SER_BAD_PORT);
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

}  // namespace
