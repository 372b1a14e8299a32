// The virtual serial devices through SIO: received data cut into the
// pool's items, transmitted packets read out in pieces, the ioctls a device
// remembers and replays on its link, and the UART's configured rate.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "bam_env.h"
#include "dsm_packet.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "efs.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "m2m_vsd.h"
#include "rdm.h"
#include "sio.h"
#include "sio_internal.h"
#include "test_fs.h"

namespace {

const char *const kFile = __FILE_NAME__;

// A physical port of the test's own where a UART's would be: it records
// the ioctls the linked devices replay.
struct ioctl_call {
  sio_ioctl_cmd cmd;
  // The rate or the callback's address, and 0 for the other commands.
  uint32_t value;
};
std::vector<ioctl_call> g_ioctls;
sio_status phy_open(sio_open_type *) { return SIO_OPEN_OK; }
void phy_close(sio_stream_id, sio_port_id, sio_done_cb done) {
  if (done) done();
}
void phy_ioctl(sio_stream_id, sio_port_id, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  uint32_t v = 0;
  if (p && (cmd == SIO_CTL_SET_BITRATE_NOW || cmd == SIO_CTL_SET_BITRATE)) v = p->bitrate;
  if (p && cmd == M2M_VSD_IOCTL_UART_DTR) v = reinterpret_cast<uint32_t>(p->callback);
  g_ioctls.push_back({cmd, v});
}
void phy_transmit(sio_stream_id, sio_port_id, dsm_item_type *chain) { dsm_free_packet(&chain, kFile, __LINE__); }
constexpr sio_port_driver_fns kPhy = {phy_open, phy_close, phy_ioctl, phy_transmit, nullptr,
                                      nullptr,  nullptr,   nullptr,   nullptr,      nullptr};
// Registers the first UART only.
uint32_t phy_init(sio_register_fn reg) {
  sio_device_registration r{};
  r.driver_available = 1;
  r.driver_list = &kPhy;
  r.port_id = SIO_PORT_UART1;
  return reg(&r);
}

// 255 yields 7 in the variant bits, which is no known variant, so the rate falls back to 17 and no
// file is written.
uint8_t g_variant = 255;
uint8_t variant() { return g_variant; }

// Gives each test a fresh file system, DSM pools and SIO with the virtual devices and the
// recording port registered. The DSM pools come before SIO, and the driver's own state is reset
// after the body so that no bridge, link or diagnostic pool reaches the next test.
void with_vsd(const std::function<void()> &body) {
  bmt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    tfs::boot();
    dsm_init();
    static const sio_driver_init_fn inits[] = {sio_third_party_os_init, m2m_vsd_driver_init, phy_init};
    sio_driver_init_table_set(inits, std::size(inits));
    sio_init();
    g_ioctls.clear();
    g_variant = 255;
    m2m_vsd_variant_source_set(variant);
    body();
    m2m_vsd_reset_state();
    // A pool is removed only when all its items have come back.
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool})
      if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
  });
}

std::vector<uint32_t> g_rx_items;
// Notes the length of every item and then frees the chain; the callback owns it, and the pool
// needs the items back.
void rx_cb(dsm_item_type **chain) {
  for (dsm_item_type *i = *chain; i; i = i->next) g_rx_items.push_back(i->used);
  dsm_free_packet(chain, kFile, __LINE__);
}
std::vector<uint32_t> g_tx_notified;
void tx_notify(uint32_t index) { g_tx_notified.push_back(index); }

// Sets a receive callback and no receive queue, so received data takes the driver's callback path.
sio_stream_id open_vsd(uint32_t index, sio_stream_mode mode, dsm_watermark_type *tx) {
  sio_open_type o{};
  o.port_id = static_cast<sio_port_id>(M2M_VSD_PORT_BASE + index);
  o.stream_mode = mode;
  o.rx_func_ptr = rx_cb;
  o.tx_queue = tx;
  return sio_open(&o);
}

// Shows the cut at the item size, 3000 = 2048 + 952, and that a closed device (3) and an index
// past the last one (5) both take 0 bytes.
TEST(M2mVsd, ThreeThousandBytesOnADiagnosticDeviceArriveAs2048And952) {
  with_vsd([] {
    g_rx_items.clear();
    ASSERT_GE(open_vsd(2, SIO_MODE_ALT_POOL, nullptr), 0);
    std::vector<uint8_t> data(3000, 0x5A);
    EXPECT_EQ(m2m_vsd_rx_usr_data(2, data.data(), data.size()), 3000u);
    EXPECT_EQ(g_rx_items, (std::vector<uint32_t>{2048, 952}));
    // Free space is counted in whole items, so it has to be a multiple of the item size.
    EXPECT_EQ(m2m_vsd_get_pool_free_size(2) % M2M_VSD_DIAG_ITEM_SIZE, 0u);
    EXPECT_GT(m2m_vsd_get_pool_free_size(2), 0u);
    EXPECT_EQ(m2m_vsd_rx_usr_data(3, data.data(), 10), 0u) << "a closed device takes nothing";
    EXPECT_EQ(m2m_vsd_rx_usr_data(5, data.data(), 10), 0u);
  });
}

TEST(M2mVsd, ATransmittedPacketIsReadInPieces) {
  with_vsd([] {
    dsm_watermark_type wm{};
    queue_type q{};
    dsm_queue_init(&wm, 100000, &q);
    sio_stream_id s = open_vsd(0, SIO_MODE_RAW, &wm);
    ASSERT_GE(s, 0);
    g_tx_notified.clear();
    EXPECT_EQ(m2m_vsd_register_tx_cb(0, tx_notify), 1u);
    EXPECT_EQ(m2m_vsd_register_tx_cb(1, tx_notify), 0u) << "device 1 is closed";
    dsm_item_type *chain = nullptr;
    std::vector<uint8_t> bytes(100);
    for (int i = 0; i < 100; i++) bytes[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(dsm_pushdown_tail(&chain, bytes.data(), 100, &dsm_small_item_pool, kFile, __LINE__), 100u);
    sio_transmit(s, chain);
    // One notification for the packet, however many reads it takes to empty it.
    EXPECT_EQ(g_tx_notified, std::vector<uint32_t>{0});
    uint8_t buf[30];
    std::vector<uint32_t> got;
    std::vector<uint8_t> all;
    for (int i = 0; i < 5; i++) {
      uint32_t n = m2m_vsd_tx_usr_data(0, buf, sizeof buf);
      got.push_back(n);
      all.insert(all.end(), buf, buf + n);
    }
    // The fourth read gets the 10 bytes left over, and the fifth finds the queue empty.
    EXPECT_EQ(got, (std::vector<uint32_t>{30, 30, 30, 10, 0}));
    EXPECT_EQ(all, bytes);
    sio_close(s, nullptr);
    // A closed transmit side keeps nothing.
    dsm_item_type *late = nullptr;
    dsm_pushdown_tail(&late, bytes.data(), 10, &dsm_small_item_pool, kFile, __LINE__);
    // Calls the driver directly because the SIO stream is already closed. The driver has to free
    // the late chain itself.
    m2m_vsd_transmit(0, M2M_VSD_PORT_BASE, late);
    EXPECT_EQ(m2m_vsd_tx_usr_data(0, buf, sizeof buf), 0u);
  });
}

// The serial bridge as the link sees it: its stream of virtual port 1 is
// a stream of the test's port, on which the linked device's ioctls arrive.
sio_stream_id g_bridge_stream = SIO_NO_STREAM_ID;
void bridge_find(sio_port_id port, sio_stream_id **out) {
  *out = port == M2M_VSD_PORT_BASE + 1 && g_bridge_stream != SIO_NO_STREAM_ID ? &g_bridge_stream : nullptr;
}
// Only the stream lookup is given, so the driver must also cope with the other entries being null.
constexpr m2m_vsd_bridge_ops kBridge = {bridge_find, nullptr, nullptr, nullptr, nullptr, nullptr};
// The link's word for the UART driver's binding (a DAL device's address in
// the image); the test's port takes no binding.
constexpr uint32_t kContext = 0x5A5Au;

// The driver passes linked ioctls on with the bridge's stream, so the test needs a real open
// stream on the recording port.
sio_stream_id open_phy() {
  sio_open_type o{};
  o.port_id = SIO_PORT_UART1;
  o.rx_func_ptr = rx_cb;
  return sio_open(&o);
}

// Each row opens device 1, issues commands before the link and compares what the link sends. In
// the third row flow control is dropped because the port is a UART, and 81 lies past the last
// remembered command. The empty row shows that the link sends the rate by itself.
TEST(M2mVsd, RememberedIoctlsKeepTheLastOfAPairAndAreReplayedAtTheLink) {
  with_vsd([] {
    sio_stream_id phy = open_phy();
    ASSERT_GE(phy, 0);
    g_bridge_stream = phy;
    m2m_vsd_set_bridge(&kBridge);
    struct row {
      std::vector<sio_ioctl_cmd> issued;
      std::vector<sio_ioctl_cmd> replayed;  // after the rate (0x15) the link adds
    } rows[] = {
        {{SIO_CTL_CARRIER_ON, SIO_CTL_CARRIER_OFF}, {SIO_CTL_CARRIER_OFF}},
        {{SIO_CTL_CARRIER_OFF, SIO_CTL_CARRIER_ON}, {SIO_CTL_CARRIER_ON}},
        {{SIO_CTL_DSR_OFF, SIO_CTL_READ_CARRIER, SIO_CTL_SET_FLOW, 81}, {SIO_CTL_READ_CARRIER, SIO_CTL_DSR_OFF}},
        {{}, {}},
    };
    for (const row &r : rows) {
      sio_stream_id s = open_vsd(1, SIO_MODE_RAW, nullptr);
      ASSERT_GE(s, 0);
      sio_ioctl_param flow{};
      for (sio_ioctl_cmd c : r.issued) sio_ioctl(s, c, c == SIO_CTL_SET_FLOW ? &flow : nullptr);
      // Cleared just before the link, so only replayed commands are compared.
      g_ioctls.clear();
      ASSERT_EQ(m2m_vsd_link_phy_dev(1, SIO_PORT_UART1, kContext), 1u);
      std::vector<sio_ioctl_cmd> got;
      for (const ioctl_call &c : g_ioctls) got.push_back(c.cmd);
      std::vector<sio_ioctl_cmd> want = r.replayed;
      // Replayed in ascending order, the rate among them.
      want.push_back(SIO_CTL_SET_BITRATE_NOW);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
      for (const ioctl_call &c : g_ioctls) {
        if (c.cmd == SIO_CTL_SET_BITRATE_NOW) {
          // There is no rate file and the variant is unknown, hence the default.
          EXPECT_EQ(c.value, M2M_VSD_DEFAULT_RATE);
        }
      }
      // A second link fails and keeps the first.
      EXPECT_EQ(m2m_vsd_link_phy_dev(1, SIO_PORT_UART2, 7), 0u);
      sio_port_id port = 0;
      uint32_t ctx = 0;
      EXPECT_EQ(m2m_vsd_get_linked_phy_dev(1, &port, &ctx), 1u);
      EXPECT_EQ(port, SIO_PORT_UART1);
      EXPECT_EQ(ctx, kContext);
      // Once linked, an ioctl goes straight through.
      g_ioctls.clear();
      sio_ioctl(s, SIO_CTL_RING_ON, nullptr);
      ASSERT_EQ(g_ioctls.size(), 1u);
      EXPECT_EQ(g_ioctls[0].cmd, SIO_CTL_RING_ON);
      sio_close(s, nullptr);
      // Losing the link at close is also what lets the next row link the same device again.
      EXPECT_EQ(m2m_vsd_get_linked_phy_dev(1, &port, &ctx), 0u) << "closed: the link went with it";
    }
    // The query is answered at once and not kept.
    sio_stream_id s = open_vsd(1, SIO_MODE_RAW, nullptr);
    uint8_t flag = 0;
    sio_ioctl_param q{};
    q.state = &flag;
    sio_ioctl(s, M2M_VSD_IOCTL_QUERY, &q);
    EXPECT_EQ(flag, 1u);
    // A DTR watch with its callback reaches a UART as 0x30 with it.
    sio_ioctl_param dtr{};
    dtr.callback = reinterpret_cast<void (*)(void)>(0x1234);
    sio_ioctl(s, SIO_CTL_WATCH_DTR, &dtr);
    g_ioctls.clear();
    ASSERT_EQ(m2m_vsd_link_phy_dev(1, SIO_PORT_UART1, kContext), 1u);
    // The replay goes by command number, so the rate (0x15) comes before the DTR watch (0x30),
    // although only the watch was issued by the client.
    ASSERT_EQ(g_ioctls.size(), 2u);
    EXPECT_EQ(g_ioctls[0].cmd, SIO_CTL_SET_BITRATE_NOW);
    EXPECT_EQ(g_ioctls[1].cmd, M2M_VSD_IOCTL_UART_DTR);
    EXPECT_EQ(g_ioctls[1].value, 0x1234u);
    sio_close(s, nullptr);
    sio_close(phy, nullptr);
  });
}

// Writes the 10-byte layout the driver reads: two flag bytes, then the four codes in native byte
// order. A failed ASSERT in here ends only this helper and not the test that called it.
void put_iprcfg(uint8_t flag0, uint8_t flag1, const uint16_t codes[4]) {
  std::string b(10, '\0');
  b[0] = static_cast<char>(flag0);
  b[1] = static_cast<char>(flag1);
  memcpy(&b[2], codes, 8);
  efs_mkdir("/nv", 0755);
  efs_mkdir("/nv/item_files", 0755);
  efs_mkdir("/nv/item_files/ostra", 0755);
  ASSERT_EQ(tfs::write_file(M2M_VSD_IPRCFG, b), 0);
}

TEST(M2mVsd, UartConfiguredRateComesFromIprcfgOrTheVariant) {
  with_vsd([] {
    // No file, variant unknown: 17, nothing written.
    EXPECT_EQ(vsd_uart_configured_rate(SIO_PORT_UART1), 17u);
    efs_stat_type st;
    // The default for an unknown variant must not create the file.
    EXPECT_NE(efs_stat(M2M_VSD_IPRCFG, &st), 0);
    const uint16_t codes[4] = {20, 21, 22, 23};
    // Flag 0 selects the first code of UART 1 (20); flag 2 has bit 1 set and selects the second
    // code of UART 2 (23).
    put_iprcfg(0, 2, codes);
    EXPECT_EQ(vsd_uart_configured_rate(SIO_PORT_UART1), 20u);
    // Bit 1 set: the second code of the UART; bit 0 made equal and saved.
    EXPECT_EQ(vsd_uart_configured_rate(SIO_PORT_UART2), 23u);
    EXPECT_EQ(static_cast<uint8_t>(tfs::read_file(M2M_VSD_IPRCFG)[1]), 3u);
    // A port that is not a UART gets the default rate without a look at the file.
    EXPECT_EQ(vsd_uart_configured_rate(0x1C00), 17u);
    // A selected code of 18 is replaced by the variant's default for all.
    const uint16_t bad[4] = {18, 21, 22, 23};
    put_iprcfg(0, 0, bad);
    g_variant = 0x20;  // UART code 2
    EXPECT_EQ(vsd_uart_configured_rate(SIO_PORT_UART1), 13u);
    std::string f = tfs::read_file(M2M_VSD_IPRCFG);
    ASSERT_EQ(f.size(), 10u);
    uint16_t stored[4];
    memcpy(stored, f.data() + 2, 8);
    // The repair replaces all four codes, including the three that were usable.
    for (uint16_t c : stored) EXPECT_EQ(c, 13u);
  });
}

// Calls the driver's open and close directly, so the driver's own status codes are seen without
// SIO in between.
TEST(M2mVsd, PortIdsAndOpenStates) {
  with_vsd([] {
    sio_port_id port = 0;
    uint32_t index = 9;
    EXPECT_EQ(m2m_vsd_get_dev_count(), 5u);
    EXPECT_EQ(m2m_vsd_dev2port_id(4, &port), 1u);
    EXPECT_EQ(port, 0x1C04u);
    EXPECT_EQ(m2m_vsd_dev2port_id(5, &port), 0u);
    EXPECT_EQ(m2m_vsd_port2dev_id(0x1C03, &index), 1u);
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(m2m_vsd_port2dev_id(0x1C05, &index), 0u);
    EXPECT_EQ(m2m_vsd_port2dev_id(0x1D00, &index), 0u);
    sio_open_type o{};
    o.port_id = 0x1C00;
    o.stream_mode = SIO_MODE_RAW;
    EXPECT_EQ(m2m_vsd_open(&o), SIO_OPEN_OK);
    EXPECT_EQ(m2m_vsd_open(&o), SIO_OPEN_BAD_PORT) << "already open";
    o.port_id = 0x1C01;
    // The mode is unknown to pool_for, so the receive half cannot be set up.
    o.stream_mode = 9;
    EXPECT_EQ(m2m_vsd_open(&o), 255u) << "no pool for the mode";
    // The arguments are valid here, so the refusal comes from the device not being open.
    EXPECT_EQ(m2m_vsd_link_phy_dev(1, SIO_PORT_UART1, 1), 0u) << "device 1 stayed closed";
    // Port 0 and context 0 are both refused, even on the open device 0.
    EXPECT_EQ(m2m_vsd_link_phy_dev(0, 0, 1), 0u);
    EXPECT_EQ(m2m_vsd_link_phy_dev(0, SIO_PORT_UART1, 0), 0u);
    m2m_vsd_close(0, 0x1C00, nullptr);
    uint8_t cfg = 0;
    EXPECT_EQ(m2m_vsd_get_rdm_config(&cfg), 0u);
    // The byte is written even when the call reports that there is no configuration.
    EXPECT_EQ(cfg, 255u);
    rdm_port_config_byte(1, 3);  // a port configuration was applied
    EXPECT_EQ(m2m_vsd_get_rdm_config(&cfg), 1u);
    EXPECT_EQ(cfg, 3u);
  });
}

}  // namespace
