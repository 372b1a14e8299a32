// BAM-DMUX over the data engine's BAM model, with the test as the modem:
// it writes the modem's SMSM word and rings, produces transfers into the
// receive pipe and takes what the transmit pipe consumed.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "bam.h"
#include "bam_dmux.h"
#include "bam_dmux_internal.h"
#include "bam_internal.h"
#include "fake_clock.h"
#include "hx_wait.h"
#include "board_bam.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "modem_link.h"
#include "mproc_test_env.h"
#include "smem.h"
#include "smsm.h"
#include "sysdrv_test_env.h"
#include "tick_timer.h"
#include "timer.h"

namespace {

constexpr uint32_t kPower = SMSM_A2_POWER_CONTROL, kAck = SMSM_A2_POWER_CONTROL_ACK;
constexpr uint32_t kTx = 4, kRx = 5;

// The multiplexer's threads and the engine's work run above the test's
// thread: a preemption point lets them go on.
const hx::stepping_wait eventually(std::chrono::seconds(60), [] { kt::preemption_point(); });

volatile uint32_t *words() {
  uint32_t size = 0;
  return static_cast<volatile uint32_t *>(smem_find_item(SMEM_SMSM_SHARED_STATE, &size));
}
uint32_t apps_word() { return smsm_state_get(SMSM_APPS_STATE); }

// The modem changes its own word and rings.
void modem_word(uint32_t clear, uint32_t set) {
  volatile uint32_t *w = words();
  w[SMSM_MODEM_STATE] = (w[SMSM_MODEM_STATE] & ~clear) | set;
  mpt::modem_rings(MODEM_IRQ_SMSM);
}
void modem_toggle_ack() {
  uint32_t w = words()[SMSM_MODEM_STATE];
  modem_word(kAck, (w & kAck) ? 0 : kAck);
}

std::vector<uint8_t> header(uint8_t cmd, uint8_t options, uint8_t ch, uint16_t len) {
  std::vector<uint8_t> h(8);
  bam_dmux_wire::put(h.data(), cmd, options, ch, len);
  return h;
}
void modem_sends(const std::vector<uint8_t> &transfer) {
  board_bam_produce(BOARD_BAM_A2_BASE, kRx, transfer.data(), (uint32_t)transfer.size(), 1);
  mpt::settle();
}
// What reached the modem since the last look, as one byte string.
std::string modem_got() {
  std::vector<uint8_t> buf(65536);
  uint32_t n = board_bam_sink_take(BOARD_BAM_A2_BASE, kTx, buf.data(), (uint32_t)buf.size());
  return std::string(reinterpret_cast<char *>(buf.data()), n);
}
std::string hdr_text(uint8_t cmd, uint8_t options, uint8_t ch, uint16_t len) {
  auto h = header(cmd, options, ch, len);
  return std::string(h.begin(), h.end());
}

struct client {
  std::vector<uint32_t> events;
  uint32_t opened_max = 0;
  std::vector<std::string> received;
  std::vector<void *> tokens;
  uint32_t tx_done = 0;
  bam_dmux_handle h = nullptr;
};

void on_event(bam_dmux_handle, void *priv, uint32_t event, void *data) {
  auto *c = static_cast<client *>(priv);
  c->events.push_back(event);
  if (event == BAM_DMUX_EVENT_OPENED) c->opened_max = *static_cast<uint32_t *>(data) & 0xFFFF;
}
void on_tx_done(bam_dmux_handle, void *priv, void *, void *, uint16_t, int32_t status) {
  EXPECT_EQ(status, 0);
  static_cast<client *>(priv)->tx_done++;
}
void on_rx(bam_dmux_handle, void *priv, void *token, void *payload, uint16_t len) {
  auto *c = static_cast<client *>(priv);
  c->received.emplace_back(static_cast<char *>(payload), len);
  c->tokens.push_back(token);
}

bool has(const client &c, uint32_t e) {
  for (uint32_t x : c.events)
    if (x == e) return true;
  return false;
}

// The client is outside the test's frame: the multiplexer calls it back
// until the boot ends, and a failed check ends the body before that.
void with_dmux(const std::function<void(client &)> &body) {
  static client c;
  c = client{};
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
}

// A payload behind the 8 reserved bytes the sender keeps for the header, in
// the board's RAM where the engine can reach it.
struct ram_bytes {
  uint8_t *p;
  explicit ram_bytes(size_t n) : p(static_cast<uint8_t *>(sys_calloc(1, n))) {}
  ~ram_bytes() { sys_free(p); }
  ram_bytes(const ram_bytes &) = delete;
  ram_bytes(ram_bytes &&o) noexcept : p(o.p) { o.p = nullptr; }
  uint8_t *data() const { return p; }
};
struct packet {
  ram_bytes bytes;
  explicit packet(const std::string &payload) : bytes(8 + payload.size()) {
    uint32_t sig = BAM_DMUX_HEADROOM_SIG;
    memcpy(bytes.data(), &sig, 4);
    memcpy(bytes.data() + 8, payload.data(), payload.size());
  }
};

// The modem powers its engine up by itself: the firmware votes, the modem
// acknowledges, the pipes come up; then the modem opens channel 8 with a
// size announcement, which the firmware's open answers.
void power_up_and_open(client &c) {
  ASSERT_EQ(bam_dmux_open(8, &c, 0, on_event, on_tx_done, on_rx, &c.h), 0);
  modem_word(0, kPower);
  ASSERT_TRUE(eventually([] { return (apps_word() & kPower) != 0; })) << "the firmware votes";
  // The power-on was acknowledged with a toggle.
  EXPECT_NE(apps_word() & kAck, 0u);
  modem_toggle_ack();
  ASSERT_TRUE(eventually([] { return bam_dmux_bam_enabled() != 0; }));
  ASSERT_TRUE(eventually([&] { return has(c, BAM_DMUX_EVENT_POWER); }));
  modem_sends(header(BAM_DMUX_CMD_OPEN, 0xC2, 8, 0));
  ASSERT_TRUE(eventually([&] { return has(c, BAM_DMUX_EVENT_OPENED); }));
  EXPECT_EQ(c.opened_max, 16384u);
  EXPECT_EQ(modem_got(), hdr_text(BAM_DMUX_CMD_OPEN, BAM_DMUX_OPT_ANSWER, 8, 0));
}

TEST(BamDmux, ChannelEightOpensAndCarriesPacketsBothWays) {
  with_dmux([](client &c) {
    power_up_and_open(c);
    // Five 1000-byte packets, each its own transfer with its header.
    std::vector<packet> out;
    out.reserve(5);
    for (int i = 0; i < 5; i++) out.emplace_back(std::string(1000, (char)('a' + i)));
    for (packet &p : out) ASSERT_EQ(bam_dmux_tx(c.h, &p, p.bytes.data(), 1000), 0);
    ASSERT_TRUE(eventually([&] { return c.tx_done == 5; }));
    std::string got = modem_got();
    ASSERT_EQ(got.size(), 5u * 1008);
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(got.substr(i * 1008, 8), hdr_text(BAM_DMUX_CMD_DATA, 0, 8, 1000));
      EXPECT_EQ(got.substr(i * 1008 + 8, 1000), std::string(1000, (char)('a' + i)));
    }
    // From the modem: a length, and 0xFFFF for everything after the header.
    auto in = header(BAM_DMUX_CMD_DATA, 0, 8, 5);
    for (char ch : std::string("hello")) in.push_back((uint8_t)ch);
    modem_sends(in);
    auto all = header(BAM_DMUX_CMD_DATA, 0, 8, 0xFFFF);
    for (char ch : std::string("rest")) all.push_back((uint8_t)ch);
    modem_sends(all);
    ASSERT_TRUE(eventually([&] { return c.received.size() == 2; }));
    EXPECT_EQ(c.received[0], "hello");
    EXPECT_EQ(c.received[1], "rest");
    for (void *t : c.tokens) EXPECT_EQ(bam_dmux_rx_done(c.h, t), 0);
    // A token given back twice is refused.
    EXPECT_EQ(bam_dmux_rx_done(c.h, c.tokens[0]), -1);
  });
}

// Each boot is a chip reset: the inactivity timer an open leaves armed is
// gone with the boot, so one process boots the multiplexer again and again
// (well past the timer services' 64 records) as a shuffled, repeated run
// of these tests does.
TEST(BamDmux, BootingAgainAndAgainInOneProcessLeavesNoArmedTimerBehind) {
  for (int boot = 0; boot < 100 && !testing::Test::HasFatalFailure(); boot++)
    with_dmux([](client &c) { power_up_and_open(c); });
}

// What a corrupt or careless modem sends is dropped and the buffer reused:
// a bad magic, a channel beyond 8, an unknown command, a length of 0 or
// beyond the transfer. The next good packet still arrives.
TEST(BamDmux, BadHeadersFromTheModemAreDroppedAndTheBufferReused) {
  with_dmux([](client &c) {
    power_up_and_open(c);
    std::vector<std::vector<uint8_t>> bad;
    auto h = header(BAM_DMUX_CMD_DATA, 0, 8, 4);
    h[0] = 0x00;
    bad.push_back(h);
    bad.push_back(header(BAM_DMUX_CMD_DATA, 0, 9, 4));
    bad.push_back(header(3, 0, 8, 4));
    bad.push_back(header(BAM_DMUX_CMD_DATA, 0, 8, 0));
    bad.push_back(header(BAM_DMUX_CMD_DATA, 0, 8, 5));
    for (auto &b : bad) {
      for (int i = 0; i < 4; i++) b.push_back('x');
    }
    // More bad transfers than there are receive buffers: each was reused.
    for (int round = 0; round < 4; round++)
      for (auto &b : bad) modem_sends(b);
    auto good = header(BAM_DMUX_CMD_DATA, 0, 8, 2);
    good.push_back('o');
    good.push_back('k');
    modem_sends(good);
    ASSERT_TRUE(eventually([&] { return c.received.size() == 1; }));
    EXPECT_EQ(c.received[0], "ok");
  });
}

// The client's arguments are checked before anything is sent.
TEST(BamDmux, TransmitsAreCheckedBeforeAnythingIsQueued) {
  with_dmux([](client &c) {
    power_up_and_open(c);
    packet p("data");
    ram_bytes no_sig(16);
    EXPECT_EQ(bam_dmux_tx(c.h, nullptr, no_sig.data(), 8), -4);
    EXPECT_EQ(bam_dmux_tx(c.h, nullptr, p.bytes.data(), 0), -1);
    EXPECT_EQ(bam_dmux_tx(nullptr, nullptr, p.bytes.data(), 4), -1);
    ram_bytes big(8 + 16385);
    uint32_t sig = BAM_DMUX_HEADROOM_SIG;
    memcpy(big.data(), &sig, 4);
    EXPECT_EQ(bam_dmux_tx(c.h, nullptr, big.data(), 16385), -1);
    mpt::settle();
    EXPECT_EQ(modem_got(), "");
    client other;
    bam_dmux_handle h2;
    EXPECT_EQ(bam_dmux_open(9, &other, 0, on_event, on_tx_done, on_rx, &h2), -1);
    EXPECT_EQ(bam_dmux_open(8, &other, 0, on_event, on_tx_done, on_rx, &h2), -2);
  });
}

// With all sixteen descriptors in flight the seventeenth transmit is
// refused with -3; the next completion lets the channel resume.
TEST(BamDmux, ASeventeenthTransmitIsThrottledUntilADescriptorReturns) {
  with_dmux([](client &c) {
    power_up_and_open(c);
    board_bam_hold(BOARD_BAM_A2_BASE, kTx, 1);
    std::vector<packet> out;
    out.reserve(17);
    for (int i = 0; i < 17; i++) out.emplace_back("p" + std::to_string(i));
    for (int i = 0; i < 16; i++) ASSERT_EQ(bam_dmux_tx(c.h, &out[i], out[i].bytes.data(), 2 + (i > 9)), 0) << i;
    EXPECT_EQ(bam_dmux_tx(c.h, &out[16], out[16].bytes.data(), 3), -3);
    EXPECT_FALSE(has(c, BAM_DMUX_EVENT_TX_RESUME));
    board_bam_hold(BOARD_BAM_A2_BASE, kTx, 0);
    ASSERT_TRUE(eventually([&] { return c.tx_done == 16 && has(c, BAM_DMUX_EVENT_TX_RESUME); }));
    EXPECT_EQ(bam_dmux_tx(c.h, &out[16], out[16].bytes.data(), 3), 0);
    ASSERT_TRUE(eventually([&] { return c.tx_done == 17; }));
  });
}

// The modem powers its engine down while the firmware still votes: the
// pipes go down, a transmit waits in the queue, and goes out when the
// engine is back.
TEST(BamDmux, ATransmitWhilePoweredDownGoesOutWhenPowerIsBack) {
  with_dmux([](client &c) {
    power_up_and_open(c);
    c.events.clear();
    modem_word(kPower, 0);
    ASSERT_TRUE(eventually([] { return bam_dmux_bam_enabled() == 0; }));
    ASSERT_TRUE(eventually([&] { return has(c, BAM_DMUX_EVENT_POWER); }));
    packet p("later");
    ASSERT_EQ(bam_dmux_tx(c.h, &p, p.bytes.data(), 5), 0);
    mpt::settle();
    EXPECT_EQ(modem_got(), "");
    modem_word(0, kPower);
    ASSERT_TRUE(eventually([&] { return c.tx_done == 1; }));
    EXPECT_EQ(modem_got(), hdr_text(BAM_DMUX_CMD_DATA, 0, 8, 5) + "later");
  });
}

// Quiet after the last transmit: the vote goes, the modem acknowledges and
// powers down. A transmit then is queued, asks for the vote again, and goes
// out only after the vote, its acknowledgement and the power-on.
TEST(BamDmux, ATransmitWhileUnvotedLeavesAfterVoteAcknowledgementAndPowerOn) {
  with_dmux([](client &c) {
    power_up_and_open(c);
    bam_dmux_inactivity_expired(); // as the 500 ms timer does
    EXPECT_EQ(apps_word() & kPower, 0u) << "the vote is withdrawn";
    EXPECT_EQ(bam_dmux_vote_state(), POWER_UNVOTING_STATE);
    modem_toggle_ack();
    ASSERT_TRUE(eventually([] { return bam_dmux_vote_state() == POWER_UNVOTED_STATE; }));
    uint32_t ack_before = apps_word() & kAck;
    modem_word(kPower, 0);
    ASSERT_TRUE(eventually([] { return bam_dmux_bam_enabled() == 0; }));
    ASSERT_TRUE(eventually([&] { return (apps_word() & kAck) != ack_before; })) << "power-off acknowledged";
    packet p("late");
    ASSERT_EQ(bam_dmux_tx(c.h, &p, p.bytes.data(), 4), 0);
    EXPECT_NE(apps_word() & kPower, 0u) << "the transmit asks for the vote";
    EXPECT_EQ(bam_dmux_vote_state(), POWER_VOTING_STATE);
    modem_toggle_ack();
    ASSERT_TRUE(eventually([] { return bam_dmux_vote_state() == POWER_VOTED_STATE; }));
    mpt::settle();
    EXPECT_EQ(modem_got(), "") << "voted, but the engine is still off";
    EXPECT_EQ(c.tx_done, 0u);
    modem_word(0, kPower);
    ASSERT_TRUE(eventually([&] { return c.tx_done == 1; }));
    EXPECT_EQ(modem_got(), hdr_text(BAM_DMUX_CMD_DATA, 0, 8, 4) + "late");
  });
}

// A channel the modem opened with "no power collapse" keeps the vote for
// good: the inactivity timer's expiry changes nothing.
TEST(BamDmux, AnOpenWithoutPowerCollapseKeepsTheVote) {
  with_dmux([](client &c) {
    power_up_and_open(c);
    static client d;
    d = client{};
    bam_dmux_handle h;
    ASSERT_EQ(bam_dmux_open(3, &d, 0, on_event, on_tx_done, on_rx, &h), 0);
    modem_sends(header(BAM_DMUX_CMD_OPEN_NO_PC, 0, 3, 0));
    ASSERT_TRUE(eventually([&] { return has(d, BAM_DMUX_EVENT_OPENED); }));
    EXPECT_EQ(modem_got(), hdr_text(BAM_DMUX_CMD_OPEN_NO_PC, 0, 3, 0));
    bam_dmux_inactivity_expired();
    EXPECT_EQ(bam_dmux_vote_state(), POWER_VOTED_STATE);
    EXPECT_NE(apps_word() & kPower, 0u);
    // Without an announcement its remote maximum is 0: every transmit fails.
    packet p("x");
    EXPECT_EQ(bam_dmux_tx(h, &p, p.bytes.data(), 1), -1);
  });
}

// The remote closes, then the client: the close command goes out and its
// completion delivers CLOSED.
TEST(BamDmux, RemoteCloseThenLocalCloseEndsTheChannel) {
  with_dmux([](client &c) {
    power_up_and_open(c);
    modem_sends(header(BAM_DMUX_CMD_CLOSE, 0, 8, 0));
    ASSERT_TRUE(eventually([&] { return has(c, BAM_DMUX_EVENT_REMOTE_CLOSED); }));
    packet p("x");
    EXPECT_EQ(bam_dmux_tx(c.h, &p, p.bytes.data(), 1), -2);
    EXPECT_EQ(bam_dmux_close(c.h), 0);
    ASSERT_TRUE(eventually([&] { return has(c, BAM_DMUX_EVENT_CLOSED); }));
    EXPECT_EQ(modem_got(), hdr_text(BAM_DMUX_CMD_CLOSE, 0, 8, 0));
    // The channel can be opened again.
    static client again;
    again = client{};
    EXPECT_EQ(bam_dmux_open(8, &again, 0, on_event, on_tx_done, on_rx, &again.h), 0);
  });
}

// Whether a line of the handshake's form was logged, whatever its line number
// and thread: from the function's name to the end of its message.
bool logged(const std::vector<std::string> &lines, const std::string &head, const std::string &tail) {
  for (const std::string &l : lines)
    if (l.find(head) != std::string::npos && l.find(tail) != std::string::npos) return true;
  return false;
}

void drain_info_log() {
  while (!sdt::read_log("BAM_DMUX_INFO").empty()) {
  }
}

// While the unvote waits for its acknowledgement, a vote is refused: it
// changes no bit and is logged as a warning; the unvote then completes.
TEST(BamDmux, AVoteWhileAnUnvoteAwaitsItsAcknowledgementIsRefused) {
  with_dmux([](client &c) {
    power_up_and_open(c);
    bam_dmux_inactivity_expired();
    ASSERT_EQ(bam_dmux_vote_state(), POWER_UNVOTING_STATE);
    const uint32_t before = apps_word();
    drain_info_log();
    EXPECT_EQ(bam_dmux_power_vote(), 0u);
    EXPECT_EQ(bam_dmux_power_unvote(), 0u);
    EXPECT_EQ(apps_word(), before);
    const std::vector<std::string> lines = sdt::read_log("BAM_DMUX_INFO");
    EXPECT_TRUE(logged(lines, "WRN:POWER:bam_dmux_power_vote@",
                       ": Power control ack is pending or already voted. vote=0, ack_pending=1, SMSM APPS="));
    EXPECT_TRUE(logged(lines, "WRN:POWER:bam_dmux_power_unvote@",
                       ": Power control ack is pending or already unvoted. vote=0, ack_pending=1, SMSM APPS="));
    modem_toggle_ack();
    ASSERT_TRUE(eventually([] { return bam_dmux_vote_state() == POWER_UNVOTED_STATE; }));
  });
}

// The modem powers its engine off while this processor still votes: the
// fault is logged, and the power-off is still delivered and acknowledged.
TEST(BamDmux, APowerOffWhileVotedIsLoggedAndStillDeliveredAndAcknowledged) {
  with_dmux([](client &c) {
    power_up_and_open(c);
    c.events.clear();
    drain_info_log();
    const uint32_t ack_before = apps_word() & kAck;
    modem_word(kPower, 0);
    ASSERT_TRUE(eventually([] { return bam_dmux_bam_enabled() == 0; }));
    ASSERT_TRUE(eventually([&] { return has(c, BAM_DMUX_EVENT_POWER); }));
    ASSERT_TRUE(eventually([&] { return (apps_word() & kAck) != ack_before; }));
    EXPECT_NE(apps_word() & kPower, 0u) << "the vote stays";
    EXPECT_TRUE(logged(sdt::read_log("BAM_DMUX_INFO"), "ERR:POWER:bam_dmux_power_a2_pc_off_cb@",
                       ": BAM DMUX is not voted from Power down, even though A2 is power down. vote=1, ack_pending=0"));
  });
}

// A kernel run that ends with the multiplexer's timers armed, as a power-off
// leaves them, hands none of them to the next: there the multiplexer starts
// with as many timers in service as the run before started with, however
// long the process lives.
TEST(BamDmux, ANewKernelRunStartsWithNoTimerOfTheRunBefore) {
  uint32_t at_start[2] = {};
  for (int run = 0; run < 2; run++)
    with_dmux([&, run](client &c) {
      at_start[run] = timer_in_use_count();
      if (run == 1) return;
      power_up_and_open(c);
      ASSERT_GT(timer_in_use_count(), at_start[0]) << "the inactivity timer runs";
    });
  EXPECT_EQ(at_start[1], at_start[0]);
}

// The header reader's edges, as the receive path uses it.
TEST(BamDmux, TheHeaderReaderBoundsEveryLength) {
  using namespace bam_dmux_wire;
  struct {
    std::vector<uint8_t> bytes;
    uint32_t received;
    verdict v;
    uint32_t payload;
  } cases[] = {
      {header(0, 0, 8, 4), 12, ok, 4},          {header(0, 0, 8, 5), 12, bad_len, 0},
      {header(0, 0, 8, 0), 12, bad_len, 0},     {header(0, 0, 8, 0xFFFF), 12, ok, 4},
      {header(0, 0, 8, 0xFFFF), 8, bad_len, 0}, {header(0, 0, 9, 4), 12, bad_header, 0},
      {header(5, 0, 0, 0), 8, bad_cmd, 0},      {header(1, 0, 0, 0), 7, bad_header, 0},
      {header(2, 0, 0, 0), 4097, bad_header, 0},
  };
  for (auto &c : cases) {
    std::vector<uint8_t> buf(c.received > 8 ? c.received : 8, 0);
    memcpy(buf.data(), c.bytes.data(), 8);
    parsed p = parse(buf.data(), c.received);
    EXPECT_EQ(p.v, c.v) << c.received;
    EXPECT_EQ(p.payload, c.payload);
  }
  EXPECT_EQ(announced_size(0xC2), 16384u);
  EXPECT_EQ(announced_size(0x42), 4096u);
  EXPECT_EQ(announced_size(0x02), 2048u);
  EXPECT_EQ(announced_size(0xC0), 0u);
}

}  // namespace
