// The USB serial API over an adaptation layer of the test's own: paths and
// ports, packets read across their boundaries, writes cut into the pool's
// items and held to what the layer keeps, the host held off for a reader
// that falls behind, and the shareable second open.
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
#include "vekt.h"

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

// The host's DTR, and the flow commands the API gave. With g_hold_flow set
// the layer holds a flow command until the test lets it go.
uint8_t g_dtr;
std::vector<sio_ioctl_cmd> g_flow;
bool g_hold_flow;
vekt_signal_t g_hold;
constexpr uint32_t kEntered = 1, kLetGo = 2;
void layer_ioctl(sio_stream_id, sio_port_id, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  if (cmd == SIO_CTL_READ_DTR && p && p->state) *p->state = g_dtr;
  if (cmd == SIO_CTL_RX_FLOW_ON || cmd == SIO_CTL_RX_FLOW_OFF) g_flow.push_back(cmd);
  if (cmd == SIO_CTL_RX_FLOW_OFF && g_hold_flow) {
    vekt_signal_set(&g_hold, kEntered);
    vekt_signal_wait(&g_hold, kLetGo, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
  }
}
const hsu_al_ser_line_functions kLines = {.ioctl = layer_ioctl, .flush_tx = nullptr};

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
    g_dtr = 1;
    g_flow.clear();
    g_hold_flow = false;
    hsu_al_ser_line_functions_set(&kLines);
    const hsu_al_ser_functions layer = {
        .open = layer_open, .transmit = layer_transmit, .close = layer_close, .pool = &dsm_large_item_pool,
        .close_done = nullptr};
    hsu_al_ser_functions_set(&layer);
    body();
    hsu_al_ser_functions_set(nullptr);
    hsu_al_ser_line_functions_set(nullptr);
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

// The real layer drops a chain the watermark has no room for, and every
// write while DTR is low: the API hands over neither, and answers only
// what the layer kept, so a caller that writes the rest again later loses
// nothing to a host that does not read.
std::vector<sio_open_type> g_held_opens;
int32_t holding_open(sio_open_type *o) {
  g_held_opens.push_back(*o);
  return 0;
}
void holding_transmit(sio_stream_id, sio_port_id port, dsm_item_type *item) {
  for (const sio_open_type &o : g_held_opens)
    if (o.port_id == port) {
      dsm_enqueue(o.tx_queue, &item, __FILE_NAME__, __LINE__);
      break;
    }
  ASSERT_EQ(item, nullptr) << "dropped at the watermark";
}

TEST(NimbUsb, AHostThatDoesNotReadHoldsTheWriterBackAndLosesNothing) {
  usb_boot([] {
    g_held_opens.clear();
    const hsu_al_ser_functions layer = {.open = holding_open,
                                        .transmit = holding_transmit,
                                        .close = layer_close,
                                        .pool = &dsm_large_item_pool,
                                        .close_done = nullptr};
    hsu_al_ser_functions_set(&layer);
    nimb_usb_handle h = nimb_usb_open("/dev/USB1", 0);
    ASSERT_NE(h, NIMB_USB_HANDLE_INVALID);
    uintptr_t pair[2] = {reinterpret_cast<uintptr_t>(on_event), 0};
    ASSERT_EQ(nimb_usb_ioctl(h, 0, reinterpret_cast<uintptr_t>(pair)), 0);
    std::string text;
    for (int i = 0; i < 3000; i++) text.push_back(static_cast<char>('a' + i % 26));
    g_dtr = 0;
    EXPECT_EQ(nimb_usb_write(h, text.data(), 100), 0) << "no host on the line";
    EXPECT_TRUE(g_events.empty());
    g_dtr = 1;
    std::string host;
    auto host_reads = [&] {
      while (dsm_item_type *p = dsm_dequeue(g_held_opens[0].tx_queue, __FILE_NAME__, __LINE__)) {
        std::string piece(dsm_length_packet(p), '\0');
        dsm_extract(p, 0, piece.data(), static_cast<uint16_t>(piece.size()));
        host += piece;
        dsm_free_packet(&p, __FILE_NAME__, __LINE__);
      }
    };
    std::vector<int32_t> taken;
    uint32_t done = 0;
    for (int round = 0; round < 10 && done < text.size(); round++) {
      const int32_t n = nimb_usb_write(h, text.data() + done, static_cast<uint32_t>(text.size() - done));
      ASSERT_GE(n, 0);
      taken.push_back(n);
      done += static_cast<uint32_t>(n);
      // The host has not read yet: the next write is refused whole.
      if (done < text.size()) {
        EXPECT_EQ(nimb_usb_write(h, text.data() + done, 1), 0);
      }
      host_reads();
    }
    EXPECT_EQ(taken, (std::vector<int32_t>{NIMB_USB_TX_DNE, NIMB_USB_TX_DNE, 952}));
    EXPECT_EQ(host, text);
    EXPECT_EQ(g_events, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1024}, {1, 1024}, {1, 952}}));
    EXPECT_EQ(nimb_usb_close(h), 0);
  });
}

// Past the limit of what was received and not read the host is held off
// once, and let on once, when half of it has been read.
TEST(NimbUsb, AReaderThatFallsBehindHoldsTheHostOffUntilHalfIsRead) {
  usb_boot([] {
    nimb_usb_handle h = nimb_usb_open("/dev/USB2", 0);
    ASSERT_NE(h, NIMB_USB_HANDLE_INVALID);
    constexpr uint32_t kPacket = 1024, kPackets = NIMB_USB_RX_LIMIT / kPacket;
    for (uint32_t i = 0; i + 1 < kPackets; i++) deliver(g_opens[0], kPacket);
    EXPECT_TRUE(g_flow.empty()) << "under the limit";
    deliver(g_opens[0], kPacket);
    EXPECT_EQ(g_flow, (std::vector<sio_ioctl_cmd>{SIO_CTL_RX_FLOW_OFF}));
    std::vector<char> buf(kPacket);
    for (uint32_t read = 1; read < kPackets / 2; read++) {
      ASSERT_EQ(nimb_usb_read(h, buf.data(), kPacket), static_cast<int32_t>(kPacket));
      EXPECT_EQ(g_flow.size(), 1u) << read << " read";
    }
    ASSERT_EQ(nimb_usb_read(h, buf.data(), kPacket), static_cast<int32_t>(kPacket));
    EXPECT_EQ(g_flow, (std::vector<sio_ioctl_cmd>{SIO_CTL_RX_FLOW_OFF, SIO_CTL_RX_FLOW_ON}));
    ASSERT_EQ(nimb_usb_read(h, buf.data(), kPacket), static_cast<int32_t>(kPacket));
    EXPECT_EQ(g_flow.size(), 2u) << "let on once";
    EXPECT_EQ(nimb_usb_close(h), 0);
  });
}

// A close on another thread while a packet is being received (the layer
// holds the flow command it gives) waits for the packet's end: the handle
// and its queues are not freed under the receive, and the packet is heard
// before the close returns. Both the only handle and a shareable one's
// second open.
TEST(NimbUsb, ACloseWaitsForAPacketBeingReceived) {
  for (bool shared : {false, true}) {
    usb_boot([&] {
      ASSERT_EQ(vekt_signal_init(&g_hold), VEKT_OK);
      nimb_usb_handle first = shared ? nimb_usb_open("/dev/USB4", NIMB_USB_SHAREABLE) : NIMB_USB_HANDLE_INVALID;
      nimb_usb_handle h = nimb_usb_open("/dev/USB4", 0);
      ASSERT_NE(h, NIMB_USB_HANDLE_INVALID);
      uintptr_t pair[2] = {reinterpret_cast<uintptr_t>(on_event), 0};
      ASSERT_EQ(nimb_usb_ioctl(h, 0, reinterpret_cast<uintptr_t>(pair)), 0);
      constexpr uint32_t kPacket = 1024, kPackets = NIMB_USB_RX_LIMIT / kPacket;
      for (uint32_t i = 0; i + 1 < kPackets; i++) deliver(g_opens[0], kPacket);
      g_events.clear();
      g_hold_flow = true;
      int32_t closed = -2;
      bool close_back = false;
      {
        nimbt::beside host("test_host", false, [] { deliver(g_opens[0], kPacket); });
        vekt_signal_wait(&g_hold, kEntered, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
        nimbt::beside app("test_close", true, [&] {
          closed = nimb_usb_close(h);
          close_back = true;
        });
        EXPECT_FALSE(close_back) << shared << ": closed under the receive";
        vekt_signal_set(&g_hold, kLetGo);
      }
      EXPECT_EQ(closed, 0) << shared;
      EXPECT_EQ(g_events, (std::vector<std::pair<uint32_t, uint32_t>>{{0, kPacket}})) << shared;
      EXPECT_EQ(g_closes, shared ? 0 : 1) << shared;
      if (shared) {
        char b[4];
        EXPECT_EQ(nimb_usb_read(first, b, sizeof b), 4) << "the queue is the shared handle's";
        EXPECT_EQ(nimb_usb_close(first), 0);
      }
      vekt_signal_destroy(&g_hold);
    });
  }
}

// The host may send as soon as the stream is open: what arrives during the
// open is the handle's.
int32_t eager_open(sio_open_type *o) {
  g_opens.push_back(*o);
  deliver(*o, 9);
  return 0;
}

TEST(NimbUsb, APacketArrivingDuringTheOpenIsKept) {
  usb_boot([] {
    const hsu_al_ser_functions layer = {.open = eager_open,
                                        .transmit = layer_transmit,
                                        .close = layer_close,
                                        .pool = &dsm_large_item_pool,
                                        .close_done = nullptr};
    hsu_al_ser_functions_set(&layer);
    nimb_usb_handle h = nimb_usb_open("/dev/USB0", 0);
    ASSERT_NE(h, NIMB_USB_HANDLE_INVALID);
    char buf[16];
    EXPECT_EQ(nimb_usb_read(h, buf, sizeof buf), 9);
    EXPECT_EQ(nimb_usb_close(h), 0);
    // A failed open leaves no handle for the device behind.
    const hsu_al_ser_functions refusing = {.open = [](sio_open_type *) -> int32_t { return HSU_AL_SER_BAD_PORT; },
                                           .transmit = layer_transmit,
                                           .close = layer_close,
                                           .pool = &dsm_large_item_pool,
                                           .close_done = nullptr};
    hsu_al_ser_functions_set(&refusing);
    EXPECT_EQ(nimb_usb_open("/dev/USB3", 0), NIMB_USB_HANDLE_INVALID) << "a port the composition lacks";
    hsu_al_ser_functions_set(&layer);
    h = nimb_usb_open("/dev/USB3", 0);
    ASSERT_NE(h, NIMB_USB_HANDLE_INVALID);
    EXPECT_EQ(nimb_usb_close(h), 0);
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
