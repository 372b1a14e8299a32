// SMD against the real modem peer: a megabyte echoed byte for byte through
// each port kind across FIFO wrap, the loopback server the modem's state
// bit opens, receive flow control, and what a corrupt modem or an oversize
// lite packet gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "board_modem.h"
#include "dsm.h"
#include "hx_wait.h"
#include "kernel_fixture.h"
#include "modem_client.h"
#include "modem_layout.h"
#include "mproc_test_env.h"
#include "smd.h"
#include "smd_internal.h"
#include "smd_sio.h"
#include "smem.h"
#include "smsm.h"
#include "vekt.h"

namespace {

constexpr uint32_t kTotal = 1u << 20;
std::string g_dir;

std::string control() { return g_dir + "/var/modem/control.sock"; }
std::string ask(const std::string &line) { return modem_client::ask(control(), line); }

// The test's thread runs below SMD's threads, so a preemption point lets
// them take what the peer rang; the peer runs in host time, so the bound
// is host time and generous.
void nap() { kt::preemption_point(); }
const hx::stepping_wait eventually(std::chrono::seconds(120), [] {
  usleep(200);
  nap();
});

// The peer's answer to line once it is want; the firmware runs meanwhile.
bool settles(const std::string &line, const std::string &want) {
  return eventually("the answer to \"" + line + "\" to be \"" + want + "\"", [&] { return ask(line) == want; });
}

std::string test_dir() {
  static const std::string dir =
      (std::filesystem::temp_directory_path() / ("hx300-smd-peer-" + std::to_string(getpid()))).string();
  return dir;
}

void *smd_thread(void *) {
  smd_task(0);
  return nullptr;
}

// The peer up, and SMD's start-up as the table runs it: "smsm", "smd", then
// the task "smdtask".
void with_smd(const std::function<void()> &body) {
  g_dir = test_dir();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var");
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  board_modem_use_peer(HX_MODEM_PATH);
  mpt::with_mproc([&] {
    vekt_thread_set_priority(vekt_thread_get_id(), 240);
    smsm_init();
    smd_init();
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    vekt_thread_attr_set_name(&attr, "smdtask");
    vekt_thread_attr_set_priority(&attr, 0x2F);
    vekt_thread_attr_set_stack_size(&attr, 0x2000);
    vekt_thread_t t;
    ASSERT_EQ(vekt_thread_create(&t, &attr, smd_thread, nullptr), VEKT_OK);
    ASSERT_TRUE(eventually([] { return (smsm_state_get(SMSM_APPS_STATE) & SMSM_SMDINIT) != 0; }));
    body();
  });
  board_modem_use_peer(nullptr);
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

std::vector<uint8_t> pattern() {
  std::vector<uint8_t> v(kTotal);
  uint32_t x = 0x12345678;
  for (auto &b : v) {
    x = x * 1103515245u + 12345u;
    b = (uint8_t)(x >> 16);
  }
  return v;
}

// A memcpy client: hands the megabyte out in pieces (packets in packet
// mode) and takes the echo into windows of another size.
struct memcpy_client {
  std::vector<uint8_t> out = pattern(), in;
  uint32_t sent = 0, piece = 1000;
  uint8_t window[600];
  bool closed = false;
};

void mc_tx(void *data, uint8_t **buf, uint32_t *len) {
  auto *c = static_cast<memcpy_client *>(data);
  uint32_t n = std::min(c->piece, kTotal - c->sent);
  *buf = c->out.data() + c->sent;
  *len = n;
  c->sent += n;
}
void mc_rx(void *data, uint32_t written, uint8_t **buf, uint32_t *size) {
  auto *c = static_cast<memcpy_client *>(data);
  c->in.insert(c->in.end(), c->window, c->window + written);
  *buf = c->window;
  *size = sizeof c->window;
}
uint32_t mc_skip(void *, uint32_t count) { return count; }
void mc_closed(void *data) { static_cast<memcpy_client *>(data)->closed = true; }

// The clients and queues a port writes into live outside the test's frame:
// a failed check ends the test before the close that would stop the port.
void echo_memcpy(const char *name, uint8_t xfr) {
  static memcpy_client c;
  c = memcpy_client{};
  smd_open_param param{SMD_OPEN_XFR_TYPE, 0, 0, xfr};
  smd_port_id id = smd_open_memcpy_3(name, SMD_APPS_MODEM, &c, mc_tx, mc_rx, mc_skip, &param);
  smd_ioctl_arg none{};
  smd_ioctl(id, SMD_IOCTL_DSR_ASSERT, &none);
  smd_ioctl(id, SMD_IOCTL_INBOUND_FLOW_ENABLE, &none);
  smd_kick_write(id);
  ASSERT_TRUE(eventually([&] { return c.in.size() >= kTotal; })) << c.in.size() << " " << ask("smd");
  EXPECT_EQ(c.in.size(), kTotal);
  EXPECT_TRUE(c.in == c.out);
  smd_close(id, mc_closed, &c, 0);
  ASSERT_TRUE(eventually([&] { return c.closed; }));
  EXPECT_EQ(ask("smd"), std::string("OK ") + name + "=closing/closed");
}

// A DSM client over a pool of its own with 256-byte items, so that packets
// are chains; at most 16 packets in flight.
struct dsm_client {
  std::vector<uint8_t> out = pattern(), in;
  uint32_t sent = 0, packets_in = 0, fields_ok = 0;
  bool closed = false;
};
void dsm_received(smd_port_id, dsm_item_type *pkt, void *data) {
  auto *c = static_cast<dsm_client *>(data);
  if (pkt->app_word == c->packets_in && pkt->aux_word == ~c->packets_in) c->fields_ok++;
  c->packets_in++;
  uint8_t buf[2048];
  uint32_t n = dsm_packet_to_buf(&pkt, buf, sizeof buf);
  c->in.insert(c->in.end(), buf, buf + n);
}
void dsm_closed_cb(void *data) { static_cast<dsm_client *>(data)->closed = true; }

alignas(8) uint8_t g_pool_mem[200 * 320];
dsm_pool_type g_pool;

void echo_dsm(const char *name) {
  ASSERT_GT(dsm_init_pool(&g_pool, g_pool_mem, sizeof g_pool_mem, 256, 0, 0, __FILE__, __LINE__), 0);
  static dsm_client c;
  static queue_type txq, rxq;
  static dsm_watermark_type tx, rx;
  c = dsm_client{};
  txq = rxq = queue_type{};
  tx = rx = dsm_watermark_type{};
  dsm_queue_init(&tx, 1u << 20, &txq);
  dsm_queue_init(&rx, 1u << 20, &rxq);
  smd_open_param param{SMD_OPEN_XFR_TYPE, 0, 0, SMD_XFR_PACKET};
  smd_port_id id = smd_wm_open_3(name, SMD_APPS_MODEM, &tx, &rx, dsm_received, &c, 0, &g_pool, &param);
  smd_ioctl_arg none{};
  smd_wm_ioctl(id, SMD_IOCTL_DSR_ASSERT, &none);
  smd_wm_ioctl(id, SMD_IOCTL_INBOUND_FLOW_ENABLE, &none);
  uint32_t packets_out = 0;
  ASSERT_TRUE(eventually([&] {
    while (c.sent < kTotal && packets_out - c.packets_in < 16) {
      uint32_t n = std::min(1000u, kTotal - c.sent);
      dsm_item_type *pkt = nullptr;
      if (dsm_pushdown_tail(&pkt, c.out.data() + c.sent, (uint16_t)n, &g_pool, __FILE__, __LINE__) != n) {
        dsm_free_packet(&pkt, __FILE__, __LINE__);
        break;
      }
      pkt->app_word = packets_out;
      pkt->aux_word = ~packets_out;
      dsm_enqueue(&tx, &pkt, __FILE__, __LINE__);
      c.sent += n;
      packets_out++;
      smd_wm_transmit_kick(id);
    }
    return c.in.size() >= kTotal;
  })) << c.in.size() << " " << ask("smd");
  EXPECT_TRUE(c.in == c.out);
  // Header words 1 and 2 carried each first item's fields there and back.
  EXPECT_EQ(c.fields_ok, packets_out);
  smd_wm_close(id, dsm_closed_cb, &c, 0);
  ASSERT_TRUE(eventually([&] { return c.closed; }));
  dsm_queue_destroy(&tx, __FILE__, __LINE__);
  dsm_queue_destroy(&rx, __FILE__, __LINE__);
  dsm_remove_pool(&g_pool);
}

struct lite_client {
  std::vector<int> events;
};
void lite_cb(smdl_handle_type, int event, void *data) { static_cast<lite_client *>(data)->events.push_back(event); }
bool has(const lite_client &c, int e) { return std::find(c.events.begin(), c.events.end(), e) != c.events.end(); }

void echo_lite(const char *name, bool stream) {
  static lite_client c;
  c = lite_client{};
  std::vector<uint8_t> out = pattern(), in;
  smdl_handle_type h = smdl_open(name, SMD_APPS_MODEM, stream ? SMDL_OPEN_FLAGS_MODE_STREAM : 0, 0, lite_cb, &c);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(eventually([&] { return has(c, SMDL_EVENT_OPEN); }));
  uint32_t sent = 0;
  uint8_t buf[4096];
  ASSERT_TRUE(eventually([&] {
    for (;;) {
      bool moved = false;
      if (sent < kTotal) {
        int32_t n = smdl_write(h, std::min(1000u, kTotal - sent), out.data() + sent, 0);
        EXPECT_GE(n, 0);
        if (n > 0) sent += (uint32_t)n, moved = true;
      }
      int32_t r = smdl_read(h, sizeof buf, buf);
      EXPECT_GE(r, 0);
      if (r > 0) in.insert(in.end(), buf, buf + r), moved = true;
      if (!moved) break;
    }
    return in.size() >= kTotal;
  })) << in.size() << " " << ask("smd");
  EXPECT_TRUE(in == out);
  EXPECT_EQ(smdl_close(h), 0);
  ASSERT_TRUE(eventually([&] { return has(c, SMDL_EVENT_CLOSE); }));
}

struct kind_case {
  const char *kind, *peer_mode;
};
class SmdEcho : public testing::TestWithParam<kind_case> {};

TEST_P(SmdEcho, AMegabyteComesBackByteForByteAcrossFifoWrap) {
  const kind_case k = GetParam();
  with_smd([&] {
    std::string name = std::string("ECHO_") + k.kind;
    ASSERT_EQ(ask("smd loopback " + name + " " + k.peer_mode), "OK");
    std::string kind = k.kind;
    if (kind == "memcpy") echo_memcpy(name.c_str(), SMD_XFR_STREAM);
    else if (kind == "packet") echo_memcpy(name.c_str(), SMD_XFR_PACKET);
    else if (kind == "dsm") echo_dsm(name.c_str());
    else if (kind == "lite") echo_lite(name.c_str(), false);
    else echo_lite(name.c_str(), true);
  });
}

INSTANTIATE_TEST_SUITE_P(Kinds, SmdEcho,
                         testing::Values(kind_case{"memcpy", "stream"}, kind_case{"packet", "packet"},
                                         kind_case{"dsm", "packet"}, kind_case{"lite", "packet"},
                                         kind_case{"litestream", "stream"}),
                         [](const testing::TestParamInfo<kind_case> &i) { return std::string(i.param.kind); });

TEST(SmdPeer, TheModemsLoopbackBitOpensTheServerAndItEchoes) {
  with_smd([] {
    EXPECT_LT(smd_find_channel(SMD_LOOPBACK_NAME, SMD_APPS_MODEM), 0);
    ASSERT_EQ(ask("smsm set 0x800000"), "OK modem 0x00800001");
    ASSERT_TRUE(eventually([] { return smd_find_channel(SMD_LOOPBACK_NAME, SMD_APPS_MODEM) >= 0; }));
    ASSERT_EQ(ask("smd open LOOPBACK"), "OK");
    ASSERT_TRUE(settles("smd", "OK LOOPBACK=opened/opened")) << ask("smd");
    ASSERT_EQ(ask("smd write LOOPBACK hello modem"), "OK");
    std::string got;
    ASSERT_TRUE(eventually([&] { return (got = ask("smd read LOOPBACK")) != "OK 0"; }));
    EXPECT_EQ(got, "OK 1 68656c6c6f206d6f64656d");
  });
}

TEST(SmdPeer, WithItsCtsClearTheModemHoldsItsDataUntilInboundFlowIsOn) {
  with_smd([] {
    ASSERT_EQ(ask("smd open FLOW stream"), "OK");
    static memcpy_client c;
    c = memcpy_client{};
    c.sent = kTotal;  // nothing to send
    smd_open_param param{SMD_OPEN_XFR_TYPE, 0, 0, SMD_XFR_STREAM};
    smd_port_id id = smd_open_memcpy_3("FLOW", SMD_APPS_MODEM, &c, mc_tx, mc_rx, mc_skip, &param);
    ASSERT_TRUE(settles("smd", "OK FLOW=opened/opened")) << ask("smd");
    ASSERT_EQ(ask("smd write FLOW held back"), "OK");
    for (int i = 0; i < 200; i++) nap();
    EXPECT_TRUE(c.in.empty());
    smd_ioctl_arg none{};
    smd_ioctl(id, SMD_IOCTL_INBOUND_FLOW_ENABLE, &none);
    ASSERT_TRUE(eventually([&] { return c.in.size() == 9; }));
    EXPECT_EQ(std::string(c.in.begin(), c.in.end()), "held back");
    // Off again: the modem's next bytes wait once more.
    smd_ioctl(id, SMD_IOCTL_INBOUND_FLOW_DISABLE, &none);
    for (int i = 0; i < 50; i++) nap();
    ASSERT_EQ(ask("smd write FLOW more"), "OK");
    for (int i = 0; i < 200; i++) nap();
    EXPECT_EQ(c.in.size(), 9u);
  });
}

TEST(SmdPeer, AnOversizeLitePacketIsRefusedAndChangesNothing) {
  with_smd([] {
    ASSERT_EQ(ask("smd open SMALL packet 1024"), "OK");
    static lite_client c;
    c = lite_client{};
    smdl_handle_type h = smdl_open("SMALL", SMD_APPS_MODEM, 0, 1024, lite_cb, &c);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(eventually([&] { return has(c, SMDL_EVENT_OPEN) && smdl_tx_peek(h) > 0; }));
    EXPECT_EQ(smdl_tx_peek(h), 1024 - 4 - 20);
    std::vector<uint8_t> big(1024 - 4 - 20 + 1, 0x5A);
    EXPECT_EQ(smdl_write(h, (uint32_t)big.size(), big.data(), 0), -1);
    EXPECT_EQ(smdl_tx_peek(h), 1024 - 4 - 20);
    EXPECT_FALSE(has(c, SMDL_EVENT_WRITE));
    // The largest packet that fits goes whole.
    EXPECT_EQ(smdl_write(h, (uint32_t)big.size() - 1, big.data(), 0), (int32_t)big.size() - 1);
    std::string got;
    ASSERT_TRUE(eventually([&] { return (got = ask("smd read SMALL")) != "OK 0"; }));
    EXPECT_EQ(got.substr(0, 5), "OK 1 ");
    EXPECT_EQ(got.size(), 5 + 2 * (big.size() - 1));
  });
}

// Closing and opening again on both sides: the firmware's close is complete
// at once while the modem's half shows CLOSING; the modem's close reaches a
// firmware port that then waits for the modem to open again, and the data
// flows on a channel opened a second time.
TEST(SmdPeer, BothSidesCloseAndTheChannelOpensAgain) {
  with_smd([] {
    ASSERT_EQ(ask("smd open AGAIN stream"), "OK");
    static memcpy_client c, d;
    c = d = memcpy_client{};
    c.sent = kTotal;
    smd_open_param param{SMD_OPEN_XFR_TYPE, 0, 0, SMD_XFR_STREAM};
    smd_port_id id = smd_open_memcpy_3("AGAIN", SMD_APPS_MODEM, &c, mc_tx, mc_rx, mc_skip, &param);
    smd_ioctl_arg none{};
    smd_ioctl(id, SMD_IOCTL_INBOUND_FLOW_ENABLE, &none);
    ASSERT_TRUE(settles("smd", "OK AGAIN=opened/opened")) << ask("smd");
    // The modem closes: the firmware's port goes to CLOSING and stays.
    ASSERT_EQ(ask("smd close AGAIN"), "OK");
    ASSERT_TRUE(eventually([&] {
      smd_port *p = smd_port_get(id);
      return p && smd_state_of(p->ours) == 4;
    }));
    // It comes back: the port opens again and carries data.
    ASSERT_EQ(ask("smd open AGAIN stream"), "OK");
    ASSERT_TRUE(settles("smd", "OK AGAIN=opened/opened")) << ask("smd");
    ASSERT_EQ(ask("smd write AGAIN second"), "OK");
    ASSERT_TRUE(eventually([&] { return c.in.size() == 6; }));
    EXPECT_EQ(std::string(c.in.begin(), c.in.end()), "second");
    // The firmware closes: with the modem's half CLOSING the record goes at
    // once and the close callback runs.
    smd_close(id, mc_closed, &c, 0);
    ASSERT_TRUE(eventually([&] { return c.closed; }));
    EXPECT_EQ(smd_port_get(id), nullptr);
    EXPECT_EQ(ask("smd"), "OK AGAIN=closing/closed");
    // A second client of the same name opens the same entry again.
    d.sent = kTotal;
    smd_port_id again = smd_open_memcpy_3("AGAIN", SMD_APPS_MODEM, &d, mc_tx, mc_rx, mc_skip, &param);
    EXPECT_EQ(again, id);
    ASSERT_TRUE(settles("smd", "OK AGAIN=opened/opened")) << ask("smd");
  });
}

// The modem killed while a channel is open: its new life shows the channel's
// modem half closed, the firmware's port leaves OPENED for CLOSING and,
// when the new modem opens the channel, starts over from empty FIFOs.
TEST(SmdPeer, AKilledModemClosesItsHalvesAndTheChannelOpensAgain) {
  with_smd([] {
    ASSERT_EQ(ask("smd open REBORN stream"), "OK");
    static memcpy_client c;
    c = memcpy_client{};
    c.sent = kTotal;
    smd_open_param param{SMD_OPEN_XFR_TYPE, 0, 0, SMD_XFR_STREAM};
    smd_port_id id = smd_open_memcpy_3("REBORN", SMD_APPS_MODEM, &c, mc_tx, mc_rx, mc_skip, &param);
    smd_ioctl_arg none{};
    smd_ioctl(id, SMD_IOCTL_INBOUND_FLOW_ENABLE, &none);
    ASSERT_TRUE(settles("smd", "OK REBORN=opened/opened")) << ask("smd");
    // Data left in flight by the modem that dies.
    ASSERT_EQ(ask("smd write REBORN stale"), "OK");
    ASSERT_TRUE(eventually([&] { return c.in.size() == 5; }));
    int first = board_modem_peer_pid();
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    ASSERT_TRUE(eventually([] { return board_modem_up_count() == 2; }));
    ASSERT_TRUE(eventually([&] {
      smd_port *p = smd_port_get(id);
      return p && smd_state_of(p->ours) == 4;
    }));
    ASSERT_EQ(ask("smd open REBORN stream"), "OK");
    ASSERT_TRUE(settles("smd", "OK REBORN=opened/opened")) << ask("smd");
    ASSERT_EQ(ask("smd write REBORN fresh"), "OK");
    ASSERT_TRUE(eventually([&] { return c.in.size() == 10; }));
    EXPECT_EQ(std::string(c.in.begin(), c.in.end()), "stalefresh");
  });
}

// A serial stream opened on an SMD port: SIO routes it to the SMD serial
// ports, which open the DSM port of the minor's name; packets the stream
// sends come back through the modem's loop-back, one by one, and the
// modem's own packet arrives between them. The close reaches the modem.
std::vector<std::string> g_sio_in;
void sio_received(dsm_item_type **chain) {
  uint8_t buf[2048];
  uint32_t n = dsm_packet_to_buf(chain, buf, sizeof buf);
  g_sio_in.emplace_back(reinterpret_cast<char *>(buf), n);
}
bool g_sio_closed;
void sio_closed() { g_sio_closed = true; }

TEST(SmdPeer, ASerialStreamOnAnSmdPortTalksToTheModem) {
  with_smd([] {
    dsm_init();
    sio_init();
    ASSERT_EQ(smd_sio_register(sio_register_device_driver), 1u);
    ASSERT_EQ(ask("smd loopback DATA5 packet"), "OK");
    static queue_type txq;
    static dsm_watermark_type tx;
    txq = queue_type{};
    tx = dsm_watermark_type{};
    dsm_queue_init(&tx, 1u << 20, &txq);
    g_sio_in.clear();
    g_sio_closed = false;
    sio_open_type open{};
    open.stream_mode = SIO_MODE_PACKET;
    open.tx_queue = &tx;
    open.rx_func_ptr = sio_received;
    open.port_id = 0x400 + 15; // DATA5
    sio_stream_id s = sio_open(&open);
    ASSERT_GE(s, 0);
    // As the stream's user would, it lets the modem send.
    sio_ioctl(s, SIO_CTL_RX_FLOW_ON, nullptr);
    ASSERT_TRUE(settles("smd", "OK DATA5=opened/opened")) << ask("smd");
    const std::vector<std::string> out = {"first", std::string(1500, 'x'), "third"};
    for (const std::string &m : out) {
      dsm_item_type *pkt = nullptr;
      ASSERT_EQ(dsm_pushdown_tail(&pkt, m.data(), (uint16_t)m.size(), &dsm_large_item_pool, __FILE__, __LINE__),
                m.size());
      sio_transmit(s, pkt);
    }
    ASSERT_TRUE(eventually([&] { return g_sio_in.size() == out.size(); })) << g_sio_in.size();
    EXPECT_EQ(g_sio_in, out);
    ASSERT_EQ(ask("smd write DATA5 modem"), "OK");
    ASSERT_TRUE(eventually([&] { return g_sio_in.size() == out.size() + 1; }));
    EXPECT_EQ(g_sio_in.back(), "modem");
    // An empty packet is dropped, not sent.
    dsm_item_type *empty = dsm_new_buffer(&dsm_small_item_pool, __FILE__, __LINE__);
    ASSERT_NE(empty, nullptr);
    sio_transmit(s, empty);
    sio_close(s, sio_closed);
    ASSERT_TRUE(eventually([] { return g_sio_closed; }));
    EXPECT_EQ(ask("smd"), "OK DATA5=closing/closed");
    EXPECT_EQ(g_sio_in.size(), out.size() + 1);
    dsm_queue_destroy(&tx, __FILE__, __LINE__);
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool})
      if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
  });
}

// A change of mode while the old receive queue still holds packets: they
// are dropped, and what arrives afterwards goes to the new queue.
TEST(SmdPeer, ASerialModeChangeEmptiesTheOldReceiveQueue) {
  with_smd([] {
    dsm_init();
    sio_init();
    ASSERT_EQ(smd_sio_register(sio_register_device_driver), 1u);
    ASSERT_EQ(ask("smd open GPSNMEA packet"), "OK");
    static queue_type txq, oldq, newq;
    static dsm_watermark_type tx, old_rx, new_rx;
    txq = oldq = newq = queue_type{};
    tx = old_rx = new_rx = dsm_watermark_type{};
    dsm_queue_init(&tx, 1u << 20, &txq);
    dsm_queue_init(&old_rx, 1u << 20, &oldq);
    dsm_queue_init(&new_rx, 1u << 20, &newq);
    sio_open_type open{};
    open.stream_mode = SIO_MODE_PACKET;
    open.tx_queue = &tx;
    open.rx_queue = &old_rx;
    open.port_id = 0x433; // GPSNMEA
    sio_stream_id s = sio_open(&open);
    ASSERT_GE(s, 0);
    sio_ioctl(s, SIO_CTL_RX_FLOW_ON, nullptr);
    ASSERT_TRUE(settles("smd", "OK GPSNMEA=opened/opened")) << ask("smd");
    ASSERT_EQ(ask("smd write GPSNMEA one"), "OK");
    ASSERT_EQ(ask("smd write GPSNMEA two"), "OK");
    ASSERT_TRUE(eventually([&] { return dsm_queue_cnt(&old_rx) == 6; })) << dsm_queue_cnt(&old_rx);
    sio_open_type to{};
    to.stream_mode = SIO_MODE_PACKET;
    to.rx_queue = &new_rx;
    sio_ioctl_param param{};
    param.open = &to;
    sio_ioctl(s, SIO_CTL_SET_MODE, &param);
    EXPECT_EQ(dsm_queue_cnt(&old_rx), 0u);
    ASSERT_EQ(ask("smd write GPSNMEA three"), "OK");
    ASSERT_TRUE(eventually([&] { return dsm_queue_cnt(&new_rx) == 5; }));
    EXPECT_EQ(dsm_queue_cnt(&old_rx), 0u);
    static std::atomic<bool> closed;
    closed = false;
    sio_close(s, [] { closed = true; });
    ASSERT_TRUE(eventually("the close to be done", [] { return closed.load(); }));
    for (dsm_watermark_type *wm : {&tx, &old_rx, &new_rx}) {
      dsm_empty_queue(wm, __FILE__, __LINE__);
      dsm_queue_destroy(wm, __FILE__, __LINE__);
    }
  });
}

// The modem's head index written beyond its FIFO: the firmware takes the
// orderly fatal path instead of reading past the FIFO.
TEST(SmdPeerDeathTest, AHeadBeyondTheFifoIsFatalNotAWildRead) {
  g_dir = test_dir();
  EXPECT_EXIT(with_smd([] {
                ASSERT_EQ(ask("smd open WILD stream"), "OK");
                memcpy_client c;
                c.sent = kTotal;
                smd_open_param param{SMD_OPEN_XFR_TYPE, 0, 0, SMD_XFR_STREAM};
                smd_port_id id = smd_open_memcpy_3("WILD", SMD_APPS_MODEM, &c, mc_tx, mc_rx, mc_skip, &param);
                smd_ioctl_arg none{};
                smd_ioctl(id, SMD_IOCTL_INBOUND_FLOW_ENABLE, &none);
                ASSERT_TRUE(settles("smd", "OK WILD=opened/opened")) << ask("smd");
                smd_port *p = smd_port_get(id);
                ASSERT_NE(p, nullptr);
                // As a corrupt modem would: its head far past the FIFO.
                volatile uint8_t *theirs = p->theirs;
                smd_set_head(theirs, false, 0x7FFFFFF0u);
                smd_set(theirs, false, smd_shared::head_moved, 1);
                ASSERT_EQ(ask("ring smd"), "OK");
                // Long enough for the ring to be taken many times over.
                for (int i = 0; i < 3000; i++) {
                  nap();
                  usleep(1000);
                }
              }),
              testing::ExitedWithCode(3), "");
  // The child ended on the fatal path, before its own clean-up.
  std::filesystem::remove_all(g_dir);
}

}  // namespace
