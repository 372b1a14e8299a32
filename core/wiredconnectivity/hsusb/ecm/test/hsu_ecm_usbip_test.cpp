// The ECM function and its adaptation layer end to end through the
// controller driver, the board's controller and the tests' USB/IP host: the
// descriptors with the MAC string, the class requests and their refusals
// (wrong lengths and directions included), frames both ways to a stand-in
// for the IP stack, frames over the MTU, a host that never reads, a host
// burst while the USB memory is short, a close while a frame is lent out
// (to the IP stack, or to a stand-in for BAM-DMUX on the vendor function),
// the open record's checks, the encapsulated control path and the
// notifications.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "bam_dmux.h"
#include "dsm_packet.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "hsu_al_ecm.h"
#include "hsu_ecm.h"
#include "hsu_usbip_fixture.h"
#include "jos_mem.h"

// The composition is the standard ECM one unless a test asks for the vendor
// function (the selector is not started): then frames go to BAM-DMUX, here
// a stand-in of its interface that holds what it is given until told.
namespace {
bool g_std_ecm = true;

struct dmux_side {
  bam_dmux_event_cb event = nullptr;
  bam_dmux_tx_done_cb tx_done = nullptr;
  void *priv = nullptr;
  int opens = 0, closes = 0;
  void *cookie = nullptr;
  uint8_t *data = nullptr;
  uint16_t len = 0;
  std::atomic<int> held{0};
};
dmux_side g_dmux;
bam_dmux_channel *const kDmuxHandle = reinterpret_cast<bam_dmux_channel *>(&g_dmux);
}  // namespace

extern "C" uint8_t __wrap_hsu_conf_sel_is_std_ecm(void) { return g_std_ecm ? 1 : 0; }
extern "C" uint8_t __wrap_hsu_conf_sel_is_ecm_type_24_25(uint8_t) { return 0; }
extern "C" uint8_t __wrap_hsu_conf_sel_is_type_27(uint8_t) { return 0; }
extern "C" int32_t __wrap_bam_dmux_open(uint32_t, void *priv, uint32_t, bam_dmux_event_cb event_cb,
                                        bam_dmux_tx_done_cb tx_done_cb, bam_dmux_rx_cb, bam_dmux_handle *handle) {
  g_dmux.event = event_cb;
  g_dmux.tx_done = tx_done_cb;
  g_dmux.priv = priv;
  g_dmux.opens++;
  *handle = kDmuxHandle;
  return 0;
}
// Taken, as the channel takes an uplink frame: the buffer is BAM-DMUX's
// until its transmit-done.
extern "C" int32_t __wrap_bam_dmux_tx(bam_dmux_handle h, void *cookie, void *data, uint16_t len) {
  if (h != kDmuxHandle || g_dmux.closes) return -2;
  g_dmux.cookie = cookie;
  g_dmux.data = static_cast<uint8_t *>(data);
  g_dmux.len = len;
  g_dmux.held++;
  return 0;
}
extern "C" int32_t __wrap_bam_dmux_close(bam_dmux_handle h) {
  if (h != kDmuxHandle) return -1;
  g_dmux.closes++;
  return 0;
}
extern "C" int32_t __wrap_bam_dmux_rx_done(bam_dmux_handle, void *) { return 0; }

namespace {

constexpr int32_t kEpipe = -32;

// The IP stack as the layer sees it: frames are copied and given back at
// once, as ecm_iface_input does; sent frames come back through tx_done.
struct ip_side {
  std::mutex m;
  std::vector<std::vector<uint8_t>> frames;
  std::atomic<int> tx_done{0};
  hsu_al_ecm_rx_done_fn rx_done = nullptr;
  hsu_al_ecm_tx_fn tx = nullptr;
  std::atomic<int> control_rx{0};
  std::vector<uint8_t> control;
  std::atomic<int> filter{-1};
  // A stack that keeps the frames' buffers until told (hold), or that is
  // slow to copy (stall: the adaptation task sleeps in the call until
  // let_go, with the giant mutex let go).
  std::atomic<bool> hold{false}, stall{false}, in_rx{false}, let_go{false};
  std::vector<void *> held;
};
ip_side *g_ip;

void ip_rx(void *frame, uint32_t len) {
  if (g_ip->stall) {
    g_ip->in_rx = true;
    while (!g_ip->let_go) hsu_os_delay_ms(1);
  }
  {
    std::lock_guard<std::mutex> l(g_ip->m);
    const uint8_t *f = static_cast<const uint8_t *>(frame);
    g_ip->frames.emplace_back(f, f + len);
    if (g_ip->hold) {
      g_ip->held.push_back(frame);
      return;
    }
  }
  g_ip->rx_done(frame);
}
void ip_tx_done(void *owner) {
  delete[] static_cast<uint8_t *>(owner);
  g_ip->tx_done++;
}

void control_rx(dsm_item_type **chain) {
  std::vector<uint8_t> b(dsm_length_packet(*chain));
  dsm_pullup(chain, b.data(), (uint16_t)b.size(), __FILE_NAME__, __LINE__);
  g_ip->control = b;
  g_ip->control_rx++;
}

void on_filter(uint16_t bitmap, void *) { g_ip->filter = bitmap; }

// The USB platform with the DSM pools; every item is back at the end.
void with_pools(const std::function<void()> &body) {
  hsupt::with_usb_platform([&] {
    dsm_init();
    body();
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      EXPECT_EQ(pool->free_count, pool->item_count) << "items not returned";
      dsm_remove_pool(pool);
    }
  }, hsupt::controller::driver);
}

const sio_port_driver_fns *g_driver;
uint32_t capture(sio_device_registration *reg) {
  g_driver = reg->driver_list;
  return 1;
}

fd_instance_t g_ecm_fd = {FD_TYPE_ECM, 1, nullptr};

std::vector<uint8_t> frame_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; i++) f[i] = (uint8_t)(seed + i * 7);
  return f;
}

struct ecm_usbip : hsutf::usbip_fixture {
  ip_side ip;
  dsm_watermark_type ctrl_tx_wm{};
  queue_type ctrl_tx_q{};
  static constexpr uint16_t kStream = 7;

  void SetUp() override {
    g_ip = &ip;
    g_std_ecm = true;
    g_dmux.event = nullptr;
    g_dmux.tx_done = nullptr;
    g_dmux.priv = g_dmux.cookie = nullptr;
    g_dmux.data = nullptr;
    g_dmux.len = 0;
    g_dmux.opens = g_dmux.closes = 0;
    g_dmux.held = 0;
    hsu_al_ecm_reset();
    hsutf::make_params(0x9025);
    hsutf::g_config = {1, &g_ecm_fd, nullptr, 0, 250};
    ASSERT_EQ(hsu_al_ecm_sio_init(capture), 1u);
  }

  // Enumerates, opens the control stream as the access point does, and
  // selects the data interface's setting 1.
  // The control stream's open record as the access point fills it.
  sio_open_type open_record() {
    dsm_queue_init(&ctrl_tx_wm, 100000, &ctrl_tx_q);
    sio_open_type o{};
    o.stream_id = kStream;
    o.stream_mode = SIO_MODE_PLAIN;
    o.tx_queue = &ctrl_tx_wm;
    o.rx_func_ptr = control_rx;
    o.rx_bitrate = o.tx_bitrate = 0x7FFE;
    o.port_id = SIO_PORT_USB_NET_WWAN;
    return o;
  }
  void up() {
    bring_up();
    ASSERT_EQ(hsu_al_ecm_usb_ipstack_cb_reg(ip_rx, &ip.rx_done, &ip.tx, ip_tx_done), 1);
    sio_open_type o = open_record();
    ASSERT_EQ(g_driver->control_open(&o), SIO_OPEN_OK);
    EXPECT_EQ(hsu_al_ecm_is_open(), 1);
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    ASSERT_EQ(ctl(0x01, 11, 1, 1, 0).status, 0) << "SET_INTERFACE(data, 1)";
  }
  // The vendor function (no alternate setting: selected with the
  // configuration) with its BAM-DMUX channel open.
  void up_vendor() {
    g_std_ecm = false;
    bring_up();
    sio_open_type o = open_record();
    ASSERT_EQ(g_driver->control_open(&o), SIO_OPEN_OK);
    ASSERT_EQ(g_dmux.opens, 1);
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    g_dmux.event(kDmuxHandle, g_dmux.priv, BAM_DMUX_EVENT_OPENED, nullptr);
  }
  size_t held() {
    std::lock_guard<std::mutex> l(ip.m);
    return ip.held.size();
  }
  void release_held() {
    std::vector<void *> back;
    {
      std::lock_guard<std::mutex> l(ip.m);
      back.swap(ip.held);
    }
    for (void *f : back) ip.rx_done(f);
  }
  uint32_t live_blocks() {
    hsu_giant_guard hold;
    jos_mem_stats m{};
    jos_mem_get_stats(&m);
    return m.live_blocks;
  }
  // What the close freed goes to whoever asks next: eight blocks of a
  // receive buffer's size, written over.
  std::vector<void *> reuse_freed_buffers() {
    hsu_giant_guard hold;
    std::vector<void *> v;
    for (uint32_t i = 0; i < HSU_AL_ECM_RX_ITEMS; i++) {
      void *b = JOS_MALLOC(HSU_AL_ECM_RX_BUFFER);
      if (!b) break;
      memset(b, 0xEE, HSU_AL_ECM_RX_BUFFER);
      v.push_back(b);
    }
    return v;
  }
  void free_blocks(const std::vector<void *> &v) {
    hsu_giant_guard hold;
    for (void *b : v) JOS_FREE(b);
  }
  // The rest of the USB memory, as the other functions' transfers in flight
  // can hold it on a busy module: no transfer of a frame's size finds any.
  // Taken as transfers are, a request record with its buffer: the records
  // come from the same pool, and once it is spent a record freed is the
  // only one to be had, so what is given back must hold the records too.
  std::vector<request_t *> take_usb_memory() {
    hsu_giant_guard hold;
    std::vector<request_t *> v;
    while (request_t *r = core_request_alloc(HSU_AL_ECM_RX_BUFFER, nullptr)) v.push_back(r);
    EXPECT_FALSE(v.empty());
    return v;
  }
  void give_back_usb_memory(const std::vector<request_t *> &v) {
    hsu_giant_guard hold;
    for (request_t *r : v) core_request_free(r);
  }
  // Every block the heap has left, of every size, as a busy module can
  // have them all in use when a transfer completes.
  std::vector<void *> take_heap() {
    hsu_giant_guard hold;
    std::vector<void *> v;
    for (uint32_t size = 9216; size >= 1; size = size > 16 ? size - 16 : size - 1)
      while (void *b = JOS_MALLOC(size)) v.push_back(b);
    EXPECT_FALSE(v.empty());
    return v;
  }
  void down() {
    g_driver->control_close(kStream, SIO_PORT_USB_NET_WWAN, nullptr);
    take_down();
  }
  hsu_al_ecm_stats stats() {
    hsu_al_ecm_stats s{};
    hsu_al_ecm_get_stats(&s);
    return s;
  }
  size_t frames() {
    std::lock_guard<std::mutex> l(ip.m);
    return ip.frames.size();
  }
  void send(const std::vector<uint8_t> &f) {
    uint8_t *copy = new uint8_t[f.size()];
    memcpy(copy, f.data(), f.size());
    ip.tx(copy, copy, (uint32_t)f.size());
  }
};

bool contains(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(ecm_usbip, DescriptorsCarryTheMacStringAndTheDataInterfaceHasTwoSettings) {
  with_pools([this] {
    bring_up();
    const std::vector<uint8_t> cfg = config();
    std::string why;
    EXPECT_TRUE(usb_config_check(cfg, &why)) << why;
    EXPECT_TRUE(contains(cfg, {9, 4, 0, 0, 1, 0x02, 0x06, 0x00})) << "the ECM control interface";
    EXPECT_TRUE(contains(cfg, {8, 0x0B, 0, 2, 0x02, 0x06, 0x00, 0})) << "the association is what its first interface is";
    EXPECT_FALSE(contains(cfg, {8, 0x0B, 0, 2, 0x02, 0x00, 0x00})) << "subclass 00h is reserved";
    EXPECT_TRUE(contains(cfg, {9, 4, 1, 0, 0, 0x0A, 0, 0})) << "data setting 0 without endpoints";
    EXPECT_TRUE(contains(cfg, {9, 4, 1, 1, 2, 0x0A, 0, 0})) << "data setting 1 with the bulk pair";
    const uint8_t networking[3] = {0x0D, 0x24, 0x0F};
    auto at = std::search(cfg.begin(), cfg.end(), networking, networking + 3);
    ASSERT_NE(at, cfg.end()) << "the Ethernet networking descriptor";
    const uint8_t mac_index = at[3];
    EXPECT_EQ(std::vector<uint8_t>(at + 4, at + 13), (std::vector<uint8_t>{0, 0, 0, 0, 0xEA, 0x05, 1, 0, 0}))
        << "no statistics, segments of 1514 bytes (what the data path takes), one multicast filter, no power filters";
    EXPECT_TRUE(contains(cfg, {5, 0x24, 0x06, 0, 1})) << "the union of both interfaces";
    const usbip_ret s = desc(3, mac_index, 255);
    ASSERT_EQ(s.status, 0);
    ASSERT_EQ(s.data.size(), 26u);
    std::string mac;
    for (size_t i = 2; i < s.data.size(); i += 2) mac += (char)s.data[i];
    EXPECT_EQ(mac.substr(0, 6), HSU_AL_ECM_MAC_PREFIX);
    EXPECT_EQ(mac.substr(10), "FF") << "the host's: the module's own ends in 00";
    take_down();
  });
}

// The chip's serial number reads 0 on this board: the MAC's five digits
// come from the stored ESN text (from its second character), else the IMEI
// text (from its ninth), else zeros; a text too short for five gives zeros.
TEST_F(ecm_usbip, WithoutAChipSerialTheMacDigitsComeFromTheStoredIdentityText) {
  // The string is the host's MAC: the module's text ("%s%s0") with its
  // last byte one less.
  struct row {
    const char *name;
    std::function<void()> store;
    const char *host_mac;
  };
  const uint8_t imei[] = {8, 0x4A, 0x09, 0x51, 0x24, 0x30, 0x32, 0x57, 0x81};  // 490154203237518
  const row rows[] = {
      {"none", [] {}, "02C6A00000FF"},
      {"esn", [] { hsu_identity_store_esn(0x12345678); }, "02C6A023455F"},
      {"imei", [&] { ASSERT_EQ(hsu_identity_store_imei(imei, sizeof imei), 1u); }, "02C6A032374F"},
      {"imei text", [] { ASSERT_EQ(hsu_identity_store_imei_text("490154203237518"), 1u); }, "02C6A032374F"},
      {"short esn", [] { hsu_identity_store_esn(0xAB); }, "02C6A00000FF"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    hsu_al_ecm_reset();
    with_pools([&] {
      r.store();  // after the boot, which clears the store, as a modem NV read would
      bring_up();
      const std::vector<uint8_t> cfg = config();
      const uint8_t networking[3] = {0x0D, 0x24, 0x0F};
      auto at = std::search(cfg.begin(), cfg.end(), networking, networking + 3);
      ASSERT_NE(at, cfg.end());
      const usbip_ret m = desc(3, at[3], 255);
      std::string mac;
      for (size_t i = 2; i < m.data.size(); i += 2) mac += (char)m.data[i];
      EXPECT_EQ(mac, r.host_mac);
      take_down();
    });
  }
}

TEST_F(ecm_usbip, ADataStreamOpenedBeforeTheControlStreamTakesItsFlowSettingAndTheControlOpenStillWorks) {
  with_pools([this] {
    bring_up();
    ASSERT_EQ(hsu_al_ecm_usb_ipstack_cb_reg(ip_rx, &ip.rx_done, &ip.tx, ip_tx_done), 1);
    // SIO's data open, then the flow setting it sends every data stream.
    sio_open_type d{};
    d.stream_id = 3;
    d.port_id = SIO_PORT_USB_NET_WWAN;
    ASSERT_EQ(g_driver->open(&d), SIO_OPEN_OK);
    sio_ioctl_param flow{};
    g_driver->ioctl(3, SIO_PORT_USB_NET_WWAN, SIO_CTL_SET_FLOW, &flow);
    EXPECT_EQ(hsu_al_ecm_is_open(), 0);
    dsm_queue_init(&ctrl_tx_wm, 100000, &ctrl_tx_q);
    sio_open_type o{};
    o.stream_id = kStream;
    o.stream_mode = SIO_MODE_PLAIN;
    o.tx_queue = &ctrl_tx_wm;
    o.rx_func_ptr = control_rx;
    o.rx_bitrate = o.tx_bitrate = 0x7FFE;
    o.port_id = SIO_PORT_USB_NET_WWAN;
    EXPECT_EQ(g_driver->control_open(&o), SIO_OPEN_OK);
    EXPECT_EQ(hsu_al_ecm_is_open(), 1);
    g_driver->close(3, SIO_PORT_USB_NET_WWAN, nullptr);
    EXPECT_EQ(hsu_al_ecm_is_open(), 0) << "the data close steps back";
    g_driver->control_close(kStream, SIO_PORT_USB_NET_WWAN, nullptr);
    take_down();
  });
}

TEST_F(ecm_usbip, FramesCrossBothWaysAndFramesOverTheMtuAreDroppedAndCounted) {
  with_pools([this] {
    up();
    uint8_t dtr = 0;
    sio_ioctl_param p{};
    p.state = &dtr;
    g_driver->ioctl(kStream, SIO_PORT_USB_NET_WWAN, SIO_CTL_READ_DTR, &p);
    EXPECT_EQ(dtr, 1) << "the standard function is ready once selected";

    const std::vector<uint8_t> small = frame_of(60, 1), full = frame_of(1514, 2), after = frame_of(100, 3);
    EXPECT_EQ(out(ep_out, small).status, 0);
    EXPECT_EQ(out(ep_out, full).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return frames() == 2; }));
    // Over the MTU, and longer than a whole read (its tail lands in the
    // next item and must not pass for a frame).
    EXPECT_EQ(out(ep_out, frame_of(1600, 4)).status, 0);
    EXPECT_EQ(out(ep_out, frame_of(3000, 5)).status, 0);
    EXPECT_EQ(out(ep_out, after).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return frames() == 3; }));
    {
      std::lock_guard<std::mutex> l(ip.m);
      EXPECT_EQ(ip.frames[0], small);
      EXPECT_EQ(ip.frames[1], full);
      EXPECT_EQ(ip.frames[2], after);
    }
    EXPECT_EQ(stats().frames_oversized, 2u);

    // Module to host, a frame per transfer.
    for (uint8_t i = 0; i < 3; i++) send(frame_of(200 + i, (uint8_t)(10 + i)));
    for (uint8_t i = 0; i < 3; i++) {
      const usbip_ret r = in(ep_in, 2048);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.data, frame_of(200 + i, (uint8_t)(10 + i)));
    }
    EXPECT_TRUE(hsupt::wait_for([&] { return ip.tx_done == 3; })) << "sent frames go back to their owner";
    // The stack may send after the port closed: the frame comes back.
    g_driver->control_close(kStream, SIO_PORT_USB_NET_WWAN, nullptr);
    const uint32_t dropped = stats().frames_dropped;
    send(frame_of(90, 1));
    EXPECT_EQ(ip.tx_done, 4);
    EXPECT_EQ(stats().frames_dropped, dropped + 1);
    take_down();
  });
}

TEST_F(ecm_usbip, AHostThatNeverReadsHoldsAtFiveFramesInFlightAndTheRestGoBack) {
  with_pools([this] {
    up();
    for (int i = 0; i < 40; i++) send(frame_of(300, (uint8_t)i));
    hsu_al_ecm_stats s = stats();
    EXPECT_EQ(s.tx_pending_high, HSU_AL_ECM_TX_ITEMS);
    EXPECT_EQ(s.frames_dropped, 35u);
    EXPECT_EQ(ip.tx_done, 35) << "every refused frame went back to its owner at once";
    // The host reads again: the five in flight come out in order, and new
    // frames pass once their items are free.
    for (int i = 0; i < 5; i++) {
      const usbip_ret r = in(ep_in, 2048);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.data, frame_of(300, (uint8_t)i));
    }
    ASSERT_TRUE(hsupt::wait_for([&] { return ip.tx_done == 40; })) << "the completion timer reaps them";
    send(frame_of(77, 0x55));
    const usbip_ret r = in(ep_in, 2048);
    EXPECT_EQ(r.data, frame_of(77, 0x55));
    down();
  });
}

// A burst from the host five times what the receive items hold, while the
// stack keeps the first chain's frames and the rest of the USB memory is
// taken (the other functions' transfers on a busy module): re-arming the
// items finds no memory, so they wait and the host's transfers are held
// (the endpoint NAKs). Once memory is back every frame arrives, in order.
TEST_F(ecm_usbip, AHostBurstWhileTheUsbMemoryIsShortIsHeldAndEveryFrameArrivesInOrder) {
  with_pools([this] {
    up();
    constexpr uint32_t kFrames = 5 * HSU_AL_ECM_RX_ITEMS;
    ip.hold = true;
    std::vector<int32_t> statuses;
    std::thread burst([&] {
      std::vector<uint32_t> seqs;
      for (uint32_t i = 0; i < kFrames; i++) {
        const std::vector<uint8_t> f = frame_of(1514, (uint8_t)i);
        seqs.push_back(host.submit(ep_out, false, nullptr, f.data(), (uint32_t)f.size()));
      }
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (uint32_t seq : seqs) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        usbip_ret r;
        statuses.push_back(seq && host.wait(seq, &r, (int)std::max<int64_t>(left.count(), 1)) ? r.status : 1);
      }
    });
    EXPECT_TRUE(hsupt::wait_for([&] { return held() == HSU_AL_ECM_RX_ITEMS; }, 30000))
        << "the first chain's frames reach the stack";
    const std::vector<request_t *> taken = take_usb_memory();
    ip.hold = false;
    release_held();
    EXPECT_TRUE(hsupt::wait_for([&] { return stats().rx_rearm_waits >= 1; })) << "the items wait for memory";
    EXPECT_EQ(frames(), HSU_AL_ECM_RX_ITEMS) << "nothing is taken in while they wait";
    give_back_usb_memory(taken);
    EXPECT_TRUE(hsupt::wait_for([&] { return frames() == kFrames; }, 30000)) << frames() << " frames";
    burst.join();
    EXPECT_EQ(statuses, std::vector<int32_t>(kFrames, 0)) << "every transfer went through";
    {
      std::lock_guard<std::mutex> l(ip.m);
      for (uint32_t i = 0; i < kFrames && i < ip.frames.size(); i++)
        EXPECT_EQ(ip.frames[i], frame_of(1514, (uint8_t)i)) << "frame " << i;
    }
    const hsu_al_ecm_stats st = stats();
    EXPECT_EQ(st.frames_dropped, 0u);
    EXPECT_EQ(st.frames_oversized, 0u);
    down();
  });
}

// The stack's frame finds no USB memory to be written from: it goes back to
// the stack at once, counted, and the next frame after memory is back goes
// out.
TEST_F(ecm_usbip, AFrameToTheHostWithoutUsbMemoryGoesBackToTheStackCounted) {
  with_pools([this] {
    up();
    const std::vector<request_t *> taken = take_usb_memory();
    const uint32_t dropped = stats().frames_dropped;
    send(frame_of(1400, 1));
    EXPECT_EQ(ip.tx_done, 1) << "the frame went back to its owner";
    EXPECT_EQ(stats().frames_dropped, dropped + 1);
    give_back_usb_memory(taken);
    send(frame_of(1400, 2));
    const usbip_ret r = in(ep_in, 2048);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, frame_of(1400, 2));
    EXPECT_EQ(stats().frames_dropped, dropped + 1) << "only the frame without memory was dropped";
    down();
  });
}

// A frame from the host completes its read while the heap is spent: the
// completion asks for nothing and the frame reaches the stack; the read is
// armed again once memory is back.
TEST_F(ecm_usbip, AFrameFromTheHostCompletesWhileTheHeapIsSpent) {
  with_pools([this] {
    up();
    const std::vector<void *> taken = take_heap();
    const std::vector<uint8_t> f = frame_of(1000, 4);
    EXPECT_EQ(out(ep_out, f).status, 0);
    EXPECT_TRUE(hsupt::wait_for([&] { return frames() == 1; })) << "the frame reached the stack";
    free_blocks(taken);
    const std::vector<uint8_t> g = frame_of(900, 5);
    EXPECT_EQ(out(ep_out, g).status, 0);
    EXPECT_TRUE(hsupt::wait_for([&] { return frames() == 2; })) << "the read was armed again";
    {
      std::lock_guard<std::mutex> l(ip.m);
      if (ip.frames.size() == 2) {
        EXPECT_EQ(ip.frames[0], f);
        EXPECT_EQ(ip.frames[1], g);
      }
    }
    down();
  });
}

// The stack is still copying a frame (the adaptation task in its receive
// call, the mutex let go) when the access point closes the port on its own
// thread: the buffer stays the stack's until it gives it back, and only
// then is the list freed.
TEST_F(ecm_usbip, AControlCloseWhileTheStackCopiesAFrameLeavesItsBufferUntilItComesBack) {
  with_pools([this] {
    up();
    ip.stall = true;
    const std::vector<uint8_t> f = frame_of(1000, 9);
    EXPECT_EQ(out(ep_out, f).status, 0);
    EXPECT_TRUE(hsupt::wait_for([&] { return ip.in_rx.load(); }));
    g_driver->control_close(kStream, SIO_PORT_USB_NET_WWAN, nullptr);
    EXPECT_EQ(hsu_al_ecm_is_open(), 0);
    const uint32_t live = live_blocks();
    const std::vector<void *> reused = reuse_freed_buffers();
    ip.let_go = true;
    EXPECT_TRUE(hsupt::wait_for([&] { return frames() == 1; }));
    {
      std::lock_guard<std::mutex> l(ip.m);
      if (!ip.frames.empty()) {
        EXPECT_EQ(ip.frames[0], f) << "the stack copied what the host sent";
      }
    }
    free_blocks(reused);
    EXPECT_EQ(live_blocks(), live - HSU_AL_ECM_RX_ITEMS) << "the list went with the last buffer back";
    take_down();
  });
}

// On the vendor function BAM-DMUX keeps an uplink frame's buffer until its
// transmit-done, which may come after the port closed: the close hands the
// buffer over, the channel closes at once, and the buffer is freed with
// the transmit-done.
TEST_F(ecm_usbip, AControlCloseLeavesTheBuffersBamDmuxHoldsUntilItsTransmitDone) {
  with_pools([this] {
    up_vendor();
    const std::vector<uint8_t> f = frame_of(700, 3);
    EXPECT_EQ(out(ep_out, f).status, 0);
    EXPECT_TRUE(hsupt::wait_for([&] { return g_dmux.held == 1; }));
    ASSERT_EQ(g_dmux.len, f.size());
    g_driver->control_close(kStream, SIO_PORT_USB_NET_WWAN, nullptr);
    EXPECT_EQ(g_dmux.closes, 1);
    const uint32_t live = live_blocks();
    const std::vector<void *> reused = reuse_freed_buffers();
    EXPECT_EQ(std::vector<uint8_t>(g_dmux.data + BAM_DMUX_HDR_SIZE, g_dmux.data + BAM_DMUX_HDR_SIZE + f.size()), f)
        << "what BAM-DMUX still sends is the host's frame";
    free_blocks(reused);
    g_dmux.tx_done(kDmuxHandle, g_dmux.priv, g_dmux.cookie, g_dmux.data, g_dmux.len, 0);
    EXPECT_EQ(live_blocks(), live - HSU_AL_ECM_RX_ITEMS) << "the list went with the transmit-done";
    take_down();
  });
}

// The control open takes only a record the port can serve; stream id -1
// is SIO's "no stream".
TEST_F(ecm_usbip, TheControlOpenRefusesRecordsItCannotServe) {
  with_pools([this] {
    bring_up();
    ASSERT_EQ(hsu_al_ecm_usb_ipstack_cb_reg(ip_rx, &ip.rx_done, &ip.tx, ip_tx_done), 1);
    struct row {
      const char *what;
      std::function<void(sio_open_type &)> spoil;
    };
    const row rows[] = {
        {"stream id -1", [](sio_open_type &o) { o.stream_id = (uint16_t)SIO_NO_STREAM_ID; }},
        {"no transmit queue", [](sio_open_type &o) { o.tx_queue = nullptr; }},
        {"no receive queue or callback", [](sio_open_type &o) { o.rx_func_ptr = nullptr; }},
        {"not the generic mode", [](sio_open_type &o) { o.stream_mode = (sio_stream_mode)(SIO_MODE_PLAIN + 1); }},
        {"a bit rate", [](sio_open_type &o) { o.rx_bitrate = 0x7FFD; }},
        {"a tail character", [](sio_open_type &o) { o.tail_char_used = 1; }},
        {"a flow-control method", [](sio_open_type &o) { o.rx_flow = 1; }},
    };
    EXPECT_EQ(g_driver->control_open(nullptr), SIO_OPEN_BAD_PORT);
    for (const row &r : rows) {
      sio_open_type o = open_record();
      r.spoil(o);
      EXPECT_EQ(g_driver->control_open(&o), SIO_OPEN_BAD_PORT) << r.what;
      EXPECT_EQ(hsu_al_ecm_is_open(), 0) << r.what;
    }
    sio_open_type o = open_record();
    EXPECT_EQ(g_driver->control_open(&o), SIO_OPEN_OK) << "the port is still free for a good record";
    EXPECT_EQ(hsu_al_ecm_is_open(), 1);
    g_driver->control_close(kStream, SIO_PORT_USB_NET_WWAN, nullptr);
    take_down();
  });
}

TEST_F(ecm_usbip, ClassRequestsWithWrongLengthsOrDirectionsAreRefusedAndEndpointZeroServesOn) {
  with_pools([this] {
    up();
    hsu_al_ecm_packet_filter_reg reg{on_filter, nullptr};
    g_driver->ioctl(kStream, SIO_PORT_USB_NET_WWAN, HSU_AL_ECM_IOCTL_PACKET_FILTER_CB,
                    reinterpret_cast<sio_ioctl_param *>(&reg));
    const uint8_t six[12] = {1, 0, 0x5E, 0, 0, 1, 1, 0, 0x5E, 0, 0, 2};
    struct row {
      uint8_t type, req;
      uint16_t value, length;
      int32_t status;
      const char *what;
    } rows[] = {
        {0x21, 0x43, 0x0F, 0, 0, "SET_ETHERNET_PACKET_FILTER"},
        {0x21, 0x43, 0x0E, 2, kEpipe, "packet filter with a data stage"},
        {0xA1, 0x43, 0x0E, 0, kEpipe, "packet filter the wrong way"},
        {0x21, 0x40, 2, 12, kEpipe, "multicast filters: none offered"},
        {0x21, 0x41, 0, 6, kEpipe, "power filter: none offered"},
        {0xA1, 0x42, 0, 2, kEpipe, "power filter read: none offered"},
        {0xA1, 0x44, 1, 4, kEpipe, "statistics: none offered"},
        {0x21, 0x22, 1, 0, kEpipe, "SET_CONTROL_LINE_STATE on the standard function"},
        {0x21, 0x45, 0, 0, kEpipe, "an unknown class request"},
        {0x21, 0x43, 0x01, 0, 0, "endpoint 0 serves on after the refusals"},
    };
    for (const row &r : rows) {
      const uint8_t *data = (r.type & 0x80) ? nullptr : six;
      EXPECT_EQ(ctl(r.type, r.req, r.value, 0, r.length, data).status, r.status) << r.what;
    }
    EXPECT_EQ(ip.filter, 0x01);
    down();
  });
}

TEST_F(ecm_usbip, EncapsulatedCommandsAndResponsesAndTheNotifications) {
  with_pools([this] {
    up();
    for (int i = 0; i < 2; i++) in(ep_notify, 64);  // the link's, when the host selected the data setting
    const uint8_t cmd[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(ctl(0x21, 0x00, 0, 0, 10, cmd).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return ip.control_rx == 1; }));
    EXPECT_EQ(ip.control, std::vector<uint8_t>(cmd, cmd + 10));

    // Two responses: the second waits for the host to read the first.
    for (uint8_t k = 0; k < 2; k++) {
      dsm_item_type *chain = nullptr;
      const uint8_t body[5] = {k, 0xAA, 0xBB, 0xCC, 0xDD};
      dsm_pushdown_tail(&chain, body, 5, &dsm_large_item_pool, __FILE_NAME__, __LINE__);
      g_driver->control_transmit(kStream, SIO_PORT_USB_NET_WWAN, chain);
    }
    for (uint8_t k = 0; k < 2; k++) {
      usbip_ret n = in(ep_notify, 64);
      ASSERT_GE(n.data.size(), 8u);
      EXPECT_EQ(n.data[1], 0x01) << "RESPONSE_AVAILABLE";
      const usbip_ret r = ctl(0xA1, 0x01, 0, 0, 64);
      EXPECT_EQ(r.data, (std::vector<uint8_t>{k, 0xAA, 0xBB, 0xCC, 0xDD}));
    }

    uint8_t on = 1;
    g_driver->ioctl(kStream, SIO_PORT_USB_NET_WWAN, HSU_AL_ECM_IOCTL_NETWORK_CONNECTION,
                    reinterpret_cast<sio_ioctl_param *>(&on));
    usbip_ret n = in(ep_notify, 64);
    EXPECT_EQ(n.data, (std::vector<uint8_t>{0xA1, 0x00, 1, 0, 1, 0, 0, 0})) << "wIndex: the data interface";
    uint32_t rates[2] = {480000000u, 12000000u};
    g_driver->ioctl(kStream, SIO_PORT_USB_NET_WWAN, HSU_AL_ECM_IOCTL_SPEED_CHANGE,
                    reinterpret_cast<sio_ioctl_param *>(rates));
    n = in(ep_notify, 64);
    EXPECT_EQ(n.data, (std::vector<uint8_t>{0xA1, 0x2A, 0, 0, 1, 0, 8, 0, 0x00, 0x38, 0x9C, 0x1C, 0x00, 0x1B,
                                            0xB7, 0x00}));
    down();
  });
}

// The host keeps an ECM link down until the function says it is connected:
// selecting the data interface's setting 1 is the link coming up, and its
// speed follows (the bulk pair's best rate at high speed, both ways).
// Selecting it again after setting 0 says so again.
TEST_F(ecm_usbip, SelectingTheDataSettingTellsTheHostTheLinkIsConnectedAndItsSpeed) {
  with_pools([this] {
    up();
    const std::vector<uint8_t> connected = {0xA1, 0x00, 1, 0, 1, 0, 0, 0};
    const std::vector<uint8_t> speed = {0xA1, 0x2A, 0, 0, 1, 0, 8, 0, 0x00, 0x00, 0x64, 0x19, 0x00, 0x00, 0x64, 0x19};
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      usbip_ret n;
      bool got = false;
      hsutf::on_host([&] { got = host.bulk_in(ep_notify, 64, &n, 20000); });
      ASSERT_TRUE(got) << "NETWORK_CONNECTION";
      EXPECT_EQ(n.data, connected) << "wIndex: the data interface";
      hsutf::on_host([&] { got = host.bulk_in(ep_notify, 64, &n, 20000); });
      ASSERT_TRUE(got) << "CONNECTION_SPEED_CHANGE";
      EXPECT_EQ(n.data, speed) << "425984000 bit/s each way";
      ASSERT_EQ(ctl(0x01, 11, 0, 1, 0).status, 0) << "SET_INTERFACE(data, 0)";
      ASSERT_EQ(ctl(0x01, 11, 1, 1, 0).status, 0) << "SET_INTERFACE(data, 1)";
    }
    down();
  });
}

// The port behind the function closes and opens again while the host has
// it selected: the host hears the link go down, then up with its speed.
TEST_F(ecm_usbip, ThePortClosingAndOpeningTellsTheHostTheLinkWentDownAndUp) {
  with_pools([this] {
    up();
    for (int i = 0; i < 2; i++) in(ep_notify, 64);  // the link's, when the host selected the data setting
    auto note = [this] {
      usbip_ret n;
      bool got = false;
      hsutf::on_host([&] { got = host.bulk_in(ep_notify, 64, &n, 20000); });
      EXPECT_TRUE(got);
      return n.data;
    };
    sio_open_type d{};
    d.stream_id = 3;
    d.port_id = SIO_PORT_USB_NET_WWAN;
    ASSERT_EQ(g_driver->open(&d), SIO_OPEN_OK);
    g_driver->control_close(kStream, SIO_PORT_USB_NET_WWAN, nullptr);
    EXPECT_EQ(note(), (std::vector<uint8_t>{0xA1, 0x00, 0, 0, 1, 0, 0, 0})) << "disconnected";
    g_driver->close(3, SIO_PORT_USB_NET_WWAN, nullptr);  // the port closed whole: it may open again
    sio_open_type o{};
    o.stream_id = kStream;
    o.stream_mode = SIO_MODE_PLAIN;
    o.tx_queue = &ctrl_tx_wm;
    o.rx_func_ptr = control_rx;
    o.rx_bitrate = o.tx_bitrate = 0x7FFE;
    o.port_id = SIO_PORT_USB_NET_WWAN;
    ASSERT_EQ(g_driver->control_open(&o), SIO_OPEN_OK);
    EXPECT_EQ(note(), (std::vector<uint8_t>{0xA1, 0x00, 1, 0, 1, 0, 0, 0})) << "connected";
    EXPECT_EQ(note()[1], 0x2A) << "and its speed";
    down();
  });
}

// The module's own interface takes the MAC text the port gives (ecm5's);
// the host, its peer on the link, is told another one: the same with the
// last byte one less, as ecm5 takes its peer to be.
TEST_F(ecm_usbip, TheHostIsGivenAMacAddressOtherThanTheModulesOwn) {
  with_pools([this] {
    up();
    char own[13] = {};
    g_driver->ioctl(kStream, SIO_PORT_USB_NET_WWAN, HSU_AL_ECM_IOCTL_GET_MAC, reinterpret_cast<sio_ioctl_param *>(own));
    const std::vector<uint8_t> cfg = config();
    const uint8_t networking[3] = {0x0D, 0x24, 0x0F};
    auto at = std::search(cfg.begin(), cfg.end(), networking, networking + 3);
    ASSERT_NE(at, cfg.end());
    const usbip_ret m = desc(3, at[3], 255);
    std::string host_mac;
    for (size_t i = 2; i < m.data.size(); i += 2) host_mac += (char)m.data[i];
    EXPECT_EQ(std::string(own), std::string(HSU_AL_ECM_MAC_PREFIX) + "000000");
    EXPECT_EQ(host_mac, std::string(HSU_AL_ECM_MAC_PREFIX) + "0000FF");
    down();
  });
}

}  // namespace
