// BAM-DMUX against the modem peer: the power handshake over SMSM with the
// peer's data engine, transfers crossing the engine's rings, and the peer's
// control socket dropping and restoring the engine's power.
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
#include "kernel_fixture.h"
#include "memheap.h"
#include "modem_client.h"
#include "mproc_test_env.h"
#include "smsm.h"
#include "tick_timer.h"

namespace {

std::string g_dir;
std::string ask(const std::string &line) { return modem_client::ask(g_dir + "/var/modem/control.sock", line); }

// The peer answers in host time; the bound is host time and generous. A
// preemption point lets the multiplexer's threads, above the test's, take
// what the peer rang.
const hx::stepping_wait eventually(std::chrono::seconds(120), [] {
  usleep(200);
  kt::preemption_point();
});
bool settles(const std::string &line, const std::string &want) {
  return eventually("the answer to \"" + line + "\" to be \"" + want + "\"", [&] { return ask(line) == want; });
}

struct client {
  std::vector<uint32_t> events;
  std::vector<std::string> received;
  uint32_t tx_done = 0;
  bam_dmux_handle h = nullptr;
};
void on_event(bam_dmux_handle, void *priv, uint32_t event, void *) { static_cast<client *>(priv)->events.push_back(event); }
void on_tx_done(bam_dmux_handle, void *priv, void *, void *, uint16_t, int32_t) { static_cast<client *>(priv)->tx_done++; }
void on_rx(bam_dmux_handle h, void *priv, void *token, void *payload, uint16_t len) {
  static_cast<client *>(priv)->received.emplace_back(static_cast<char *>(payload), len);
  EXPECT_EQ(bam_dmux_rx_done(h, token), 0);
}
bool has(const client &c, uint32_t e) {
  for (uint32_t x : c.events)
    if (x == e) return true;
  return false;
}

// A payload behind its 8 reserved bytes, in the board's RAM.
struct packet {
  uint8_t *p;
  explicit packet(const std::string &payload) : p(static_cast<uint8_t *>(sys_calloc(1, 8 + payload.size()))) {
    uint32_t sig = BAM_DMUX_HEADROOM_SIG;
    memcpy(p, &sig, 4);
    memcpy(p + 8, payload.data(), payload.size());
  }
  ~packet() { sys_free(p); }
  packet(const packet &) = delete;
  packet(packet &&o) noexcept : p(o.p) { o.p = nullptr; }
};

// The client is outside the test's frame: the multiplexer calls it back
// until the boot ends, and a failed check ends the body before that.
void with_peer(const std::function<void(client &)> &body) {
  static client c;
  c = client{};
  g_dir = (std::filesystem::temp_directory_path() / ("hx300-bamdmux-peer-" + std::to_string(getpid()))).string();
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
    body(c);
    bam_drv_deinit();
    fclk::leave();
  });
  board_modem_use_peer(nullptr);
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

TEST(BamDmuxPeer, ChannelEightOpensEchoesAndATransmitWhileUnvotedWaitsForPower) {
  with_peer([](client &c) {
    ASSERT_EQ(bam_dmux_open(8, &c, 0, on_event, on_tx_done, on_rx, &c.h), 0);
    // The modem opens its side: its engine powers up to deliver the open,
    // the firmware votes, the modem acknowledges, the pipes come up.
    ASSERT_EQ(ask("bamdmux loopback 8"), "OK");
    ASSERT_TRUE(eventually([&] { return has(c, BAM_DMUX_EVENT_OPENED); })) << ask("bamdmux");
    ASSERT_TRUE(settles("bamdmux", "OK power 1 vote 1 8=open/open"));
    std::vector<packet> out;
    out.reserve(5);
    for (int i = 0; i < 5; i++) out.emplace_back(std::string(1000, (char)('a' + i)));
    for (packet &p : out) ASSERT_EQ(bam_dmux_tx(c.h, &p, p.p, 1000), 0);
    ASSERT_TRUE(eventually([&] { return c.received.size() == 5; })) << c.received.size();
    for (int i = 0; i < 5; i++) EXPECT_EQ(c.received[i], std::string(1000, (char)('a' + i)));
    // Quiet: the vote goes and the modem powers its engine down.
    ASSERT_TRUE(eventually([&] { return c.tx_done == 5; }));
    bam_dmux_inactivity_expired();
    ASSERT_TRUE(settles("bamdmux", "OK power 0 vote 0 8=open/open"));
    ASSERT_TRUE(eventually([] { return bam_dmux_bam_enabled() == 0 && bam_dmux_vote_state() == 0; }));
    // A transmit now asks for the vote and leaves once the engine is up.
    packet late("late");
    ASSERT_EQ(bam_dmux_tx(c.h, &late, late.p, 4), 0);
    ASSERT_TRUE(eventually([&] { return c.received.size() == 6; })) << ask("bamdmux");
    EXPECT_EQ(c.received[5], "late");
    EXPECT_EQ(bam_dmux_vote_state(), POWER_VOTED_STATE);
  });
}

TEST(BamDmuxPeer, TheModemDropsAndRestoresItsEnginePower) {
  with_peer([](client &c) {
    ASSERT_EQ(bam_dmux_open(8, &c, 0, on_event, on_tx_done, on_rx, &c.h), 0);
    ASSERT_EQ(ask("bamdmux open 8"), "OK");
    ASSERT_TRUE(eventually([&] { return has(c, BAM_DMUX_EVENT_OPENED); })) << ask("bamdmux");
    ASSERT_EQ(ask("bamdmux power drop"), "OK");
    ASSERT_TRUE(eventually([] { return bam_dmux_bam_enabled() == 0; }));
    // Still voted: the packet waits for the engine.
    EXPECT_EQ(bam_dmux_vote_state(), POWER_VOTED_STATE);
    packet p("held");
    ASSERT_EQ(bam_dmux_tx(c.h, &p, p.p, 4), 0);
    EXPECT_EQ(ask("bamdmux read 8"), "OK 0");
    ASSERT_EQ(ask("bamdmux power restore"), "OK");
    ASSERT_TRUE(eventually([&] { return c.tx_done == 1; }));
    ASSERT_TRUE(settles("bamdmux read 8", "OK 1 held"));
    // And the other way: the modem's packet reaches the client.
    ASSERT_EQ(ask("bamdmux write 8 from the modem"), "OK");
    ASSERT_TRUE(eventually([&] { return c.received.size() == 1; }));
    EXPECT_EQ(c.received[0], "from the modem");
  });
}

}  // namespace
