// The RmNet data links over BAM-DMUX channel 0 against the modem peer: a
// packet the stack sends on "rmnet_data0" crosses to the modem, comes back
// through the peer's loopback and reaches the stack's receive queue, every
// buffer going back where it came from; and a packet the channel refuses is
// freed, not lost.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bam.h"
#include "bam_dmux.h"
#include "bam_dmux_internal.h"
#include "bam_internal.h"
#include "board_modem.h"
#include "fake_clock.h"
#include "hx_wait.h"
#include "ipv4.h"
#include "kernel_fixture.h"
#include "modem_client.h"
#include "mproc_test_env.h"
#include "net_os.h"
#include "rmnet_bam.h"
#include "smsm.h"
#include "tick_timer.h"
#include "ulog_internal.h"

namespace {

std::string g_dir;
std::string ask(const std::string &line) { return modem_client::ask(g_dir + "/var/modem/control.sock", line); }

// The peer answers in host time; the bound is host time and generous. A
// preemption point lets the firmware's threads, above the test's, take what
// the peer rang.
const hx::stepping_wait eventually(std::chrono::seconds(120), [] {
  usleep(200);
  kt::preemption_point();
});

// BAM-DMUX up against the peer, with the stack's buffer pools and locks and
// "rmnet_data0" in slot 0.
void with_link(const std::function<void(net_iface *)> &body) {
  g_dir = (std::filesystem::temp_directory_path() / ("hx300-rmnet-peer-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var");
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  board_modem_use_peer(HX_MODEM_PATH);
  mpt::with_mproc([&] {
    fclk::stand_in();
    vekt_timer_task();
    bam_drv_reset_state();
    bam_drv_init();
    smsm_init();
    bam_dmux_init();
    ulog::forget_boot();
    net_locks_init();
    const net_pool_pair pools[] = {{16, 128}, {30, 512}, {32, 2020}};
    ASSERT_EQ(net_pool_list_create(pools, 3), 0);
    static net_iface link;
    link = net_iface{};
    link.mibp = &link.mib;
    net_ifaces[0] = &link;
    ASSERT_EQ(rmnet_bam_iface_init(0), 1);
    body(&link);
    net_ifaces[0] = nullptr;
    net_stack_reset();
    bam_drv_deinit();
    fclk::leave();
  });
  board_modem_use_peer(nullptr);
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

// A 61-byte IPv4 datagram on the link, with the stack's usual headroom.
net_pkt *datagram(net_iface *link) {
  net_pkt *p = net_pkt_alloc(128, 1);
  if (!p) return nullptr;
  p->data = p->buf_start + 32;
  p->pkt_len = p->data_len = 61;
  for (int i = 0; i < 61; i++) p->data[i] = (uint8_t)(i == 0 ? 0x45 : i == 3 ? 61 : i);
  p->data[2] = 0;
  p->iface = link;
  return p;
}

TEST(RmnetBamPeer, APacketCrossesToTheModemAndBackIntoTheStacksReceiveQueue) {
  with_link([](net_iface *link) {
    const int32_t free_before = net_pkt_free_count();
    ASSERT_EQ(rmnet_bam_open(), 0);
    ASSERT_EQ(ask("bamdmux loopback 0"), "OK");
    ASSERT_TRUE(eventually([] { return ask("bamdmux").find("0=open/open") != std::string::npos; })) << ask("bamdmux");
    net_pkt *p = datagram(link);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(rmnet_bam_tx(p), 0);
    ASSERT_TRUE(eventually([] { return rcvdq.len == 1; })) << ask("bamdmux");
    net_lock(NET_LOCK_RXQ, -1);
    auto *in = static_cast<net_pkt *>(net_queue_get(&rcvdq));
    net_unlock(NET_LOCK_RXQ);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->iface, link);
    EXPECT_EQ(in->link_type, NET_LINK_IPV4);
    ASSERT_EQ(in->pkt_len, 64u) << "the padded datagram without its 4-byte header";
    EXPECT_EQ(in->data[0], 0x45);
    EXPECT_EQ(in->data[3], 61);
    EXPECT_EQ(in->data[60], 60);
    EXPECT_EQ(in->data[61] | in->data[62] | in->data[63], 0);
    EXPECT_EQ(link->mib.ifInOctets, 68u);
    net_pkt_free(in);
    // The sent packet went back with the engine's completion, and the
    // receive buffer went back to BAM-DMUX: a second round trip still works.
    ASSERT_TRUE(eventually([&] { return net_pkt_free_count() == free_before; }));
    ASSERT_EQ(rmnet_bam_tx(datagram(link)), 0);
    ASSERT_TRUE(eventually([] { return rcvdq.len == 1; }));
    net_lock(NET_LOCK_RXQ, -1);
    net_pkt_free(static_cast<net_pkt *>(net_queue_get(&rcvdq)));
    net_unlock(NET_LOCK_RXQ);
    ASSERT_TRUE(eventually([&] { return net_pkt_free_count() == free_before; }));
    EXPECT_EQ(link->mib.ifOutDiscards, 0u);
  });
}

TEST(RmnetBamPeer, APacketTheChannelRefusesIsFreedAndCountedAsADiscard) {
  with_link([](net_iface *link) {
    const int32_t free_before = net_pkt_free_count();
    ASSERT_EQ(rmnet_bam_open(), 0);
    // The modem has not opened its side: BAM-DMUX refuses the transmit.
    net_pkt *p = datagram(link);
    ASSERT_NE(p, nullptr);
    EXPECT_LT(rmnet_bam_tx(p), 0);
    EXPECT_EQ(link->mib.ifOutDiscards, 1u);
    EXPECT_EQ(net_pkt_free_count(), free_before) << "the refused packet is back in its pool";
  });
}

}  // namespace
