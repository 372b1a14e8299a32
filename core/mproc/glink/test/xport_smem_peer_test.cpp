// G-Link's shared-memory transport against the real modem peer: the link
// negotiated, "IPCRTR" opened with its intents, a 64 KiB message through a
// 16 KiB FIFO (fragments and wrap-around) and back from the peer's loop-back,
// and the peer killed in the middle of a transfer: the restart is seen, the
// transport negotiates again and the channel reopens once the peer is back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board_modem.h"
#include "dsm_packet.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "glink.h"
#include "glink_internal.h"
#include "glink_sio.h"
#include "modem_client.h"
#include "modem_wait.h"
#include "mproc_test_env.h"
#include "tx_api.h"
#include "sio.h"
#include "sysdrv_test_env.h"
#include "xport_smem.h"

namespace {

std::string g_dir;
std::string control() { return g_dir + "/var/modem/control.sock"; }
std::string ask(const std::string &line) { return modem_client::ask(control(), line); }

using modem_wait::eventually;

void with_peer(const std::function<void()> &body, bool serial_ports = false) {
  g_dir = (std::filesystem::temp_directory_path() / ("hx300-glink-peer-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var/modem");
  // The serial ports' tests play the modem's side of its AT ports.
  std::ofstream(g_dir + "/var/modem/scenario") << "at_ports -\n";
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  board_modem_use_peer(HX_MODEM_PATH);
  mpt::with_mproc([&] {
    if (serial_ports) {
      dsm_init();
      sio_init();
    }
    glink_init();
    xport_smem_init();
    if (serial_ports) glink_sio_init();
    body();
    if (serial_ports)
      for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool})
        if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
  });
  board_modem_use_peer(nullptr);
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

struct client {
  glink_handle_type h = nullptr;
  std::vector<uint32_t> events;
  std::vector<std::string> received;
  uint32_t tx_done = 0, tx_aborts = 0;
  bool link_up = false;
};
client g_c;

void on_rx(glink_handle_type h, const void *, const void *, const void *ptr, size_t size, size_t) {
  g_c.received.emplace_back(static_cast<const char *>(ptr), size);
  glink_rx_done(h, ptr, 0);
}
void on_tx_done(glink_handle_type, const void *, const void *, const void *, size_t) { g_c.tx_done++; }
void on_tx_abort(glink_handle_type, const void *, const void *) { g_c.tx_aborts++; }
void on_state(glink_handle_type, const void *, uint32_t event) { g_c.events.push_back(event); }
int on_intent_req(glink_handle_type h, const void *, size_t size) {
  return glink_queue_rx_intent(h, nullptr, size) == GLINK_STATUS_SUCCESS;
}
void on_link(glink_link_info_type *info, void *) { g_c.link_up = info->link_state == GLINK_LINK_STATE_UP; }

glink_err_type open_ipcrtr() {
  glink_open_config_type cfg{};
  cfg.transport = "SMEM";
  cfg.remote_ss = "mpss";
  cfg.name = "IPCRTR";
  cfg.notify_rx = on_rx;
  cfg.notify_tx_done = on_tx_done;
  cfg.notify_tx_abort = on_tx_abort;
  cfg.notify_state = on_state;
  cfg.notify_rx_intent_req = on_intent_req;
  g_c.events.clear();
  return glink_open(&cfg, &g_c.h);
}

bool connected() { return !g_c.events.empty() && g_c.events.back() == GLINK_CONNECTED; }

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

void register_link() {
  glink_link_id_type id{GLINK_LINK_ID_VER, "SMEM", "mpss", on_link, nullptr};
  ASSERT_EQ(glink_register_link_state_cb(&id, nullptr), GLINK_STATUS_SUCCESS);
}

TEST(XportSmemPeer, IpcrtrOpensWithItsIntentsAndA64KiBMessageComesBackThroughTheWrap) {
  with_peer([] {
    g_c = client{};
    register_link();
    ASSERT_TRUE(eventually([] { return g_c.link_up; }));
    EXPECT_EQ(ask("glink"), "OK link up features 3");
    ASSERT_EQ(ask("glink loopback IPCRTR"), "OK");
    ASSERT_EQ(open_ipcrtr(), GLINK_STATUS_SUCCESS);
    ASSERT_TRUE(eventually(connected));
    EXPECT_EQ(ask("glink"), "OK link up features 3 IPCRTR=connected,loopback");
    // Larger than the peer's first intents: the transport asks for one.
    std::string big = pattern(64 * 1024, 1);
    ASSERT_EQ(glink_tx(g_c.h, nullptr, big.data(), big.size(), GLINK_TX_REQ_INTENT), GLINK_STATUS_SUCCESS);
    // A small one behind it keeps its place.
    std::string small = pattern(100, 2);
    ASSERT_EQ(glink_tx(g_c.h, nullptr, small.data(), small.size(), GLINK_TX_REQ_INTENT), GLINK_STATUS_SUCCESS);
    ASSERT_TRUE(eventually([] { return g_c.received.size() >= 2 && g_c.tx_done >= 2; }));
    ASSERT_EQ(g_c.received.size(), 2u);
    EXPECT_TRUE(g_c.received[0] == big) << g_c.received[0].size();
    EXPECT_EQ(g_c.received[1], small);
    // The peer's own packet reaches the client too.
    ASSERT_EQ(ask("glink write IPCRTR hello modem"), "OK");
    ASSERT_TRUE(eventually([] { return g_c.received.size() == 3; }));
    EXPECT_EQ(g_c.received[2], "hello modem");
    ASSERT_EQ(glink_close(g_c.h), GLINK_STATUS_SUCCESS);
    ASSERT_TRUE(eventually([] { return !g_c.events.empty() && g_c.events.back() == GLINK_LOCAL_DISCONNECTED; }));
  });
}

TEST(XportSmemPeer, APlainChannelOfThePeerKeepsWhatArrivesForItsReadCommand) {
  with_peer([] {
    g_c = client{};
    register_link();
    ASSERT_TRUE(eventually([] { return g_c.link_up; }));
    ASSERT_EQ(ask("glink open IPCRTR"), "OK");
    ASSERT_EQ(open_ipcrtr(), GLINK_STATUS_SUCCESS);
    ASSERT_TRUE(eventually(connected));
    ASSERT_EQ(glink_tx(g_c.h, nullptr, "abc", 3, GLINK_TX_REQ_INTENT), GLINK_STATUS_SUCCESS);
    ASSERT_EQ(glink_tx(g_c.h, nullptr, "\x01\xff", 2, GLINK_TX_REQ_INTENT), GLINK_STATUS_SUCCESS);
    ASSERT_TRUE(eventually([] { return g_c.tx_done == 2; }));
    EXPECT_EQ(ask("glink read IPCRTR"), "OK 2 616263 01ff");
    EXPECT_EQ(ask("glink read IPCRTR"), "OK 0");
    EXPECT_TRUE(g_c.received.empty());  // no echo from a plain channel
    EXPECT_EQ(ask("glink read NOSUCH"), "ERROR no such channel");
  });
}

TEST(XportSmemPeer, APeerKilledMidTransferIsARestartAndTheChannelReopensWhenItIsBack) {
  with_peer([] {
    g_c = client{};
    register_link();
    ASSERT_TRUE(eventually([] { return g_c.link_up; }));
    ASSERT_EQ(ask("glink loopback IPCRTR"), "OK");
    ASSERT_EQ(open_ipcrtr(), GLINK_STATUS_SUCCESS);
    ASSERT_TRUE(eventually(connected));
    std::string big = pattern(64 * 1024, 3);
    for (int i = 0; i < 3; i++)
      ASSERT_EQ(glink_tx(g_c.h, nullptr, big.data(), big.size(), GLINK_TX_REQ_INTENT), GLINK_STATUS_SUCCESS);
    int first = board_modem_peer_pid();
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    ASSERT_TRUE(eventually([] {
      return !g_c.link_up && !g_c.events.empty() && g_c.events.back() == GLINK_REMOTE_DISCONNECTED;
    }));
    ASSERT_EQ(glink_close(g_c.h), GLINK_STATUS_SUCCESS);
    ASSERT_TRUE(eventually([] { return board_modem_up_count() == 2; }));
    ASSERT_TRUE(eventually([] { return g_c.link_up; }));
    EXPECT_EQ(g_c.tx_done + g_c.tx_aborts, 3u);
    ASSERT_EQ(modem_client::ask_until(control(), "glink", "OK link up"), "OK link up features 3");
    ASSERT_EQ(ask("glink loopback IPCRTR"), "OK");
    size_t before = g_c.received.size();
    ASSERT_EQ(open_ipcrtr(), GLINK_STATUS_SUCCESS);
    ASSERT_TRUE(eventually(connected));
    std::string again = pattern(64 * 1024, 4);
    ASSERT_EQ(glink_tx(g_c.h, nullptr, again.data(), again.size(), GLINK_TX_REQ_INTENT), GLINK_STATUS_SUCCESS);
    ASSERT_TRUE(eventually([&] { return g_c.received.size() == before + 1; }));
    EXPECT_TRUE(g_c.received.back() == again);
  });
}

std::vector<std::string> g_serial_rx;
void serial_rx(dsm_item_type **chain) {
  std::string s(dsm_length_packet(*chain), '\0');
  dsm_packet_to_buf(chain, s.data(), (uint32_t)s.size());
  g_serial_rx.push_back(s);
}

sio_open_type serial_open(sio_port_id port) {
  sio_open_type o{};
  o.port_id = port;
  o.stream_mode = SIO_MODE_PACKET;
  o.rx_func_ptr = serial_rx;
  return o;
}

TEST(GlinkSioPeer, AMinorOutsideTheTableIsRefusedAndDataWrittenBeforeTheModemOpenedGoesCoalescedInOrder) {
  with_peer(
      [] {
        g_serial_rx.clear();
        EXPECT_EQ(glink_sio_port_of("DS_CNTL"), 0x401);
        EXPECT_EQ(glink_sio_port_of("DATA40"), 0x432);
        EXPECT_EQ(glink_sio_port_of("NOPE"), 0);
        // Registered with SIO, but no channel carries 0x405 to 0x407.
        for (sio_port_id port : {0x405, 0x406, 0x407}) {
          sio_open_type o = serial_open(port);
          EXPECT_EQ(sio_open(&o), SIO_NO_STREAM_ID) << port;
        }
        sio_open_type o = serial_open(0x401);
        sio_stream_id id = sio_open(&o);
        ASSERT_NE(id, SIO_NO_STREAM_ID);
        // Five 1000-byte packets before the modem's side is open.
        std::string all = pattern(5000, 9);
        for (int i = 0; i < 5; i++) sio_transmit(id, dsm_buf_to_packet(all.data() + 1000 * i, 1000));
        // The task opens the port once the link is up; the modem sees it.
        ASSERT_TRUE(eventually([] { return ask("glink") == "OK link up features 3 DS=remote"; }));
        ASSERT_EQ(ask("glink loopback DS"), "OK");
        ASSERT_TRUE(eventually([] { return g_serial_rx.size() >= 2; }));
        // The coalescing port sent 4000 bytes and then 1000, in order.
        ASSERT_EQ(g_serial_rx.size(), 2u);
        EXPECT_EQ(g_serial_rx[0].size(), 4000u);
        EXPECT_TRUE(g_serial_rx[0] + g_serial_rx[1] == all);
        // Outside the frame: the close-done may come after a failed wait.
        static std::atomic<bool> closed;
        closed = false;
        sio_close(id, [] { closed = true; });
        ASSERT_TRUE(eventually("the close to be done", [] { return closed.load(); }));
      },
      true);
}

TEST(GlinkSioPeer, APortWhoseModemSideWentAwayReopensByItselfAndAClosedOneStaysClosed) {
  with_peer(
      [] {
        g_serial_rx.clear();
        ASSERT_EQ(ask("glink loopback DS"), "OK");
        sio_open_type o = serial_open(0x401);
        sio_stream_id id = sio_open(&o);
        ASSERT_NE(id, SIO_NO_STREAM_ID);
        ASSERT_TRUE(eventually([] { return ask("glink") == "OK link up features 3 DS=connected,loopback"; }));
        // The modem closes its side: the port closes and opens again.
        ASSERT_EQ(ask("glink close DS"), "OK");
        ASSERT_TRUE(eventually([] { return ask("glink") == "OK link up features 3 DS=remote,loopback"; }));
        ASSERT_EQ(ask("glink loopback DS"), "OK");
        ASSERT_TRUE(eventually([] { return ask("glink") == "OK link up features 3 DS=connected,loopback"; }));
        sio_transmit(id, dsm_buf_to_packet("again", 5));
        ASSERT_TRUE(eventually([] { return g_serial_rx.size() == 1; }));
        EXPECT_EQ(g_serial_rx[0], "again");
        // Closed by its user: the close-done callback runs and it stays closed.
        static int closes;
        closes = 0;
        sio_close(id, [] { closes++; });
        ASSERT_TRUE(eventually([] { return closes == 1; }));
        // Another port's open goes out after anything the closed port's
        // task work sent: once the modem sees it, a reopen would be seen too.
        sio_open_type d = serial_open(0x402);
        ASSERT_NE(sio_open(&d), SIO_NO_STREAM_ID);
        ASSERT_TRUE(eventually([] { return ask("glink").find("DIAG=remote") != std::string::npos; }));
        EXPECT_EQ(ask("glink"), "OK link up features 3 DIAG=remote DS=opening,loopback");
      },
      true);
}

// Every item of both standard pools taken, as a busy system leaves them.
std::vector<dsm_item_type *> drain_pools() {
  std::vector<dsm_item_type *> held;
  for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool})
    while (dsm_item_type *i = dsm_new_buffer(pool, __FILE_NAME__, __LINE__)) held.push_back(i);
  return held;
}

TEST(GlinkSioPeer, AnIntentRequestWithoutMemoryIsGrantedForAReceiveQueueAndFilledWhenItGoesEmpty) {
  with_peer(
      [] {
        ASSERT_EQ(ask("glink open DS"), "OK");
        // Outside the frame: the port fills the queue until it is closed,
        // which a failed check skips.
        static dsm_watermark_type wm;
        static queue_type q;
        wm = dsm_watermark_type{};
        q = queue_type{};
        dsm_queue_init(&wm, 1 << 20, &q);
        sio_open_type o = serial_open(0x401);
        o.rx_func_ptr = nullptr;
        o.rx_queue = &wm;
        sio_stream_id id = sio_open(&o);
        ASSERT_NE(id, SIO_NO_STREAM_ID);
        ASSERT_TRUE(eventually([] { return ask("glink") == "OK link up features 3 DS=connected"; }));
        // One packet already waits in the queue; then the pools run dry.
        dsm_item_type *old = dsm_buf_to_packet("old", 3);
        dsm_enqueue(&wm, &old, __FILE_NAME__, __LINE__);
        std::vector<dsm_item_type *> held = drain_pools();
        ASSERT_FALSE(held.empty());
        // Larger than the modem's view of our intents: it asks for one.
        ASSERT_EQ(ask("glink write DS fresh data"), "OK");
        // Granted without memory (the size remembered): nothing arrives yet.
        ASSERT_TRUE(eventually([] {
          for (const std::string &l : sdt::read_log(glink_err_log))
            if (l.find("intent_req: DSM alloc (size=10) failed for stream") != std::string::npos) return true;
          return false;
        }));
        for (const std::string &l : sdt::read_log(glink_err_log)) EXPECT_EQ(l.find("rejecting"), std::string::npos) << l;
        EXPECT_EQ(wm.count, 3u);
        for (dsm_item_type *i : held) dsm_free_buffer(i, __FILE_NAME__, __LINE__);
        // The queue goes empty: the remembered intent is queued and filled.
        dsm_item_type *got = dsm_dequeue(&wm, __FILE_NAME__, __LINE__);
        ASSERT_NE(got, nullptr);
        dsm_free_packet(&got, __FILE_NAME__, __LINE__);
        ASSERT_TRUE(eventually([] { return wm.count == 10; }));
        got = dsm_dequeue(&wm, __FILE_NAME__, __LINE__);
        std::string s(dsm_length_packet(got), '\0');
        dsm_packet_to_buf(&got, s.data(), (uint32_t)s.size());
        EXPECT_EQ(s, "fresh data");
        sio_close(id, nullptr);
        ASSERT_TRUE(eventually([] { return ask("glink").find("DS=opening") != std::string::npos; }));
        dsm_empty_queue(&wm, __FILE_NAME__, __LINE__);
      },
      true);
}


// A stream that hands packets to a callback leaves the last 31 small items
// to the other serial users: the modem's packet waits, granted but without
// an intent, and arrives once, whole, when the 32nd item is free again (a
// refused request lost the packet at the modem).
TEST(GlinkSioPeer, AnIntentRequestShortOfSmallItemsOnACallbackStreamIsHeldUntilThePoolRecovers) {
  with_peer(
      [] {
        g_serial_rx.clear();
        ASSERT_EQ(ask("glink open DS"), "OK");
        sio_open_type o = serial_open(0x401);
        sio_stream_id id = sio_open(&o);
        ASSERT_NE(id, SIO_NO_STREAM_ID);
        ASSERT_TRUE(eventually([] { return ask("glink") == "OK link up features 3 DS=connected"; }));
        std::vector<dsm_item_type *> held;
        while (dsm_small_item_pool.free_count > 31)
          held.push_back(dsm_new_buffer(&dsm_small_item_pool, __FILE_NAME__, __LINE__));
        ASSERT_EQ(ask("glink write DS held back"), "OK");
        ASSERT_TRUE(eventually([] {
          for (const std::string &l : sdt::read_log(glink_err_log))
            if (l.find("intent_req: holding req (size=9) for stream") != std::string::npos) return true;
          return false;
        }));
        for (const std::string &l : sdt::read_log(glink_err_log)) EXPECT_EQ(l.find("rejecting"), std::string::npos) << l;
        EXPECT_TRUE(g_serial_rx.empty());
        EXPECT_EQ(dsm_small_item_pool.free_count, 31u);
        // The 32nd item back: the held intent is queued and the packet comes.
        dsm_free_buffer(held.back(), __FILE_NAME__, __LINE__);
        held.pop_back();
        ASSERT_TRUE(eventually([] { return !g_serial_rx.empty(); }));
        EXPECT_EQ(g_serial_rx, std::vector<std::string>{"held back"});
        for (dsm_item_type *i : held) dsm_free_buffer(i, __FILE_NAME__, __LINE__);
        sio_close(id, nullptr);
        ASSERT_TRUE(eventually([] { return ask("glink").find("DS=opening") != std::string::npos; }));
      },
      true);
}

}  // namespace
