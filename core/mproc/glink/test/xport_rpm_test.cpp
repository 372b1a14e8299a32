// The power-processor transport against the board's RPM model: negotiation
// and the channel at start-up, whole packets both ways across the FIFOs'
// wrap, a wrapped packet as two segments, polling with the interrupt masked.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board_gic.h"
#include "board_rpm.h"
#include "glink.h"
#include "glink_transport.h"
#include "glink_test_env.h"
#include "kernel_fixture.h"
#include "sysdrv_test_env.h"
#include "xport_rpm.h"

namespace {

struct seen {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int> segments;
  std::vector<uint32_t> states;
};
seen S;

void on_state(glink_handle_type, const void *, uint32_t e) { S.states.push_back(e); }
void on_tx_done(glink_handle_type, const void *, const void *, const void *, size_t) {}
void on_rxv(glink_handle_type, const void *, const void *, void *iovec, size_t size, size_t,
            glink_buffer_provider_fn vp, glink_buffer_provider_fn) {
  std::vector<uint8_t> bytes;
  int segs = 0;
  for (size_t off = 0; off < size;) {
    size_t len = 0;
    auto *p = static_cast<uint8_t *>(vp(iovec, off, &len));
    if (!p) break;
    bytes.insert(bytes.end(), p, p + len);
    off += len;
    segs++;
  }
  S.packets.push_back(bytes);
  S.segments.push_back(segs);
}

glink_handle_type open_requests() {
  glink_open_config_type c{};
  c.remote_ss = "rpm";
  c.name = "rpm_requests";
  c.notify_rxv = on_rxv;
  c.notify_tx_done = on_tx_done;
  c.notify_state = on_state;
  glink_handle_type h = nullptr;
  EXPECT_EQ(glink_open(&c, &h), GLINK_STATUS_SUCCESS);
  glink_test::settle();
  return h;
}

// A request message of the RPM protocol with one 4-byte key.
std::vector<uint8_t> request(uint32_t msg_id, uint32_t value) {
  uint32_t w[7] = {24u, msg_id, 0x61706D73 /* smpa */, 12u | (3u << 16), 0x6C766C76 /* vlvl */, 4, value};
  std::vector<uint8_t> m(28);
  memcpy(m.data(), w, 28);
  m[2] = 0;
  m[3] = 1;
  return m;
}

uint32_t word(const std::vector<uint8_t> &p, size_t i) {
  uint32_t v = 0;
  memcpy(&v, p.data() + 4 * i, 4);
  return v;
}

TEST(XportRpm, NegotiatesAtStartUpAndOpensTheRequestChannel) {
  S = seen{};
  glink_test::run([] {
    EXPECT_TRUE(board_rpm_link_up());
    glink_handle_type h = open_requests();
    EXPECT_TRUE(board_rpm_channel_open());
    EXPECT_EQ(S.states, std::vector<uint32_t>{GLINK_CONNECTED});
    // Intents do not exist on this transport.
    EXPECT_EQ(glink_queue_rx_intent(h, nullptr, 16), GLINK_STATUS_NOT_SUPPORTED);
    ASSERT_EQ(glink_close(h), GLINK_STATUS_SUCCESS);
    glink_test::settle();
    EXPECT_EQ(S.states.back(), GLINK_LOCAL_DISCONNECTED);
    EXPECT_FALSE(board_rpm_channel_open());
    open_requests();
    EXPECT_TRUE(board_rpm_channel_open());
  });
}

TEST(XportRpm, RequestsAndAcknowledgementsCrossTheFifoWrapInOrder) {
  S = seen{};
  glink_test::run([] {
    glink_handle_type h = open_requests();
    // 60 messages of 44 bytes on the wire and 60 answers of 24: both FIFOs
    // (1 KB each) wrap more than once.
    for (uint32_t id = 1; id <= 60; id++) {
      std::vector<uint8_t> m = request(id, id * 16);
      ASSERT_EQ(glink_tx(h, nullptr, m.data(), m.size(), 0), GLINK_STATUS_SUCCESS) << id;
      glink_test::settle();
    }
    ASSERT_EQ(S.packets.size(), 60u);
    for (uint32_t id = 1; id <= 60; id++) {
      ASSERT_EQ(S.packets[id - 1].size(), 8u);
      EXPECT_EQ(word(S.packets[id - 1], 0), 1u << 24 | 3u << 16 | 4u);
      EXPECT_EQ(word(S.packets[id - 1], 1), id);
    }
    EXPECT_EQ(board_rpm_value32(0, 0x61706D73, 3, 0x6C766C76, 0), 60u * 16);
  });
}

TEST(XportRpm, APacketThatWrapsIsTwoSegments) {
  S = seen{};
  glink_test::run([] {
    open_requests();
    uint8_t bytes[60];
    for (int i = 0; i < 60; i++) bytes[i] = (uint8_t)i;
    // Each takes 80 bytes of the 1 KB FIFO: the 13th starts its data 48
    // bytes before the end.
    for (int n = 0; n < 13; n++) {
      bytes[0] = (uint8_t)n;
      ASSERT_EQ(board_rpm_send(bytes, sizeof bytes), 0);
      glink_test::settle();
    }
    ASSERT_EQ(S.packets.size(), 13u);
    EXPECT_EQ(S.segments[11], 1);
    EXPECT_EQ(S.segments[12], 2);
    ASSERT_EQ(S.packets[12].size(), 60u);
    EXPECT_EQ(S.packets[12][0], 12);
    for (int i = 1; i < 60; i++) EXPECT_EQ(S.packets[12][i], i);
  });
}

TEST(XportRpm, MaskedPollDeliversOnePacketEach) {
  S = seen{};
  glink_test::run([] {
    glink_handle_type h = open_requests();
    ASSERT_EQ(glink_rpm_mask_rx_irq(h, 1), GLINK_STATUS_SUCCESS);
    uint32_t m[2] = {1u << 24 | 3u << 16 | 4u, 9};
    for (int n = 0; n < 3; n++) ASSERT_EQ(board_rpm_send(m, sizeof m), 0);
    glink_test::settle();
    EXPECT_TRUE(S.packets.empty());
    for (size_t n = 1; n <= 3; n++) {
      ASSERT_EQ(glink_rpm_rx_poll(h), GLINK_STATUS_SUCCESS);
      EXPECT_EQ(S.packets.size(), n);
    }
    ASSERT_EQ(glink_rpm_mask_rx_irq(h, 0), GLINK_STATUS_SUCCESS);
    ASSERT_EQ(board_rpm_send(m, sizeof m), 0);
    glink_test::settle();
    EXPECT_EQ(S.packets.size(), 4u);
  });
}

// The processor's FIFO as the message RAM holds it.
uint32_t tx_free() {
  const uint32_t base = XPORT_RPM_MSG_RAM_BASE + BOARD_RPM_TX_FIFO_OFFSET;
  uint32_t read = board_reg_read32(base), write = board_reg_read32(base + 4);
  return write < read ? read - write : BOARD_RPM_FIFO_SIZE - write + read;
}

// Indices as the other side leaves them in the message RAM, at the edge of
// what is valid and one past it: the reader's may be any multiple of 4 below
// the size, the writer's any multiple of 8. An invalid pair is logged and
// the write or receive pass abandoned with -11.
TEST(XportRpm, FifoIndicesAtTheirLimitsAndOnePast) {
  S = seen{};
  glink_test::run([] {
    glink_handle_type h = open_requests();
    board_rpm_hold_reads(1);
    const uint32_t tx = XPORT_RPM_MSG_RAM_BASE + BOARD_RPM_TX_FIFO_OFFSET;
    const uint32_t rx = XPORT_RPM_MSG_RAM_BASE + BOARD_RPM_RX_FIFO_OFFSET;
    struct {
      uint32_t read, write;
      glink_err_type rc;
      uint32_t write_after;
    } sends[] = {
        {1020, 0, GLINK_STATUS_SUCCESS, 8},  // the reader's last index
        {1024, 0, GLINK_STATUS_BUSY, 0},
        {2, 0, GLINK_STATUS_BUSY, 0},
        {8, 1016, GLINK_STATUS_SUCCESS, 0},  // the writer's last index: room for exactly 8 bytes, wrapping
        {8, 1020, GLINK_STATUS_BUSY, 1020},
        {0, 1024, GLINK_STATUS_BUSY, 1024},
    };
    for (const auto &c : sends) {
      board_reg_write32(tx, c.read);
      board_reg_write32(tx + 4, c.write);
      EXPECT_EQ(glink_sigs_set(h, 0x1), c.rc) << c.read << " " << c.write;
      EXPECT_EQ(board_reg_read32(tx + 4), c.write_after) << c.read << " " << c.write;
    }
    struct {
      uint32_t read, write;
      glink_err_type rc;
    } polls[] = {
        {1016, 1016, GLINK_STATUS_SUCCESS},  // the writer's last index, nothing to read
        {1016, 1020, GLINK_STATUS_BUSY},
        {1016, 1024, GLINK_STATUS_BUSY},
        {1024, 1016, GLINK_STATUS_BUSY},
    };
    for (const auto &c : polls) {
      board_reg_write32(rx, c.read);
      board_reg_write32(rx + 4, c.write);
      EXPECT_EQ(glink_rpm_rx_poll(h), c.rc) << c.read << " " << c.write;
    }
    bool logged = false;
    for (const std::string &l : sdt::read_log("G-LINK ERROR ULOG"))
      logged |= l.rfind("Invalid TX indices write_ind=0x3FC, read_ind=0x8", 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(S.packets.empty());
    // Leave both FIFOs empty for the RPM.
    for (uint32_t f : {tx, rx}) {
      board_reg_write32(f, 0);
      board_reg_write32(f + 4, 0);
    }
  });
}

// The RPM stops reading: every command is refused once taking it would
// leave fewer than 8 bytes free, the channel stays usable (a refused close
// can be tried again), and what was taken arrives whole and in order.
TEST(XportRpm, AFullFifoRefusesWhatDoesNotFitAndDeliversWhatItTookInOrder) {
  S = seen{};
  glink_test::run([] {
    glink_handle_type h = open_requests();
    board_rpm_hold_reads(1);
    // Each request is 48 bytes on the wire: 21 fit in 1024 with 8 to spare.
    uint32_t taken = 0;
    glink_err_type rc = GLINK_STATUS_SUCCESS;
    while (rc == GLINK_STATUS_SUCCESS && taken < 100) {
      std::vector<uint8_t> m = request(taken + 1, (taken + 1) * 16);
      rc = glink_tx(h, nullptr, m.data(), m.size(), 0);
      if (rc == GLINK_STATUS_SUCCESS) taken++;
    }
    EXPECT_EQ(rc, GLINK_STATUS_OUT_OF_RESOURCES);
    EXPECT_EQ(taken, 21u);
    EXPECT_EQ(tx_free(), 16u);
    // An 8-byte command fits exactly; the next one would eat the reserve.
    EXPECT_EQ(glink_sigs_set(h, 0x5), GLINK_STATUS_SUCCESS);
    EXPECT_EQ(tx_free(), 8u);
    EXPECT_EQ(glink_sigs_set(h, 0x6), GLINK_STATUS_OUT_OF_RESOURCES);
    uint32_t sigs = 0;
    ASSERT_EQ(glink_sigs_local_get(h, &sigs), GLINK_STATUS_SUCCESS);
    EXPECT_EQ(sigs, 0x5u);
    EXPECT_EQ(glink_close(h), GLINK_STATUS_OUT_OF_RESOURCES);
    glink_open_config_type other{};
    other.remote_ss = "rpm";
    other.name = "other";
    other.notify_rxv = on_rxv;
    other.notify_tx_done = on_tx_done;
    other.notify_state = on_state;
    glink_handle_type o = reinterpret_cast<glink_handle_type>(1);
    EXPECT_EQ(glink_open(&other, &o), GLINK_STATUS_OUT_OF_RESOURCES);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(tx_free(), 8u);
    board_rpm_hold_reads(0);
    glink_test::settle();
    ASSERT_EQ(S.packets.size(), 21u);
    for (uint32_t id = 1; id <= 21; id++) {
      ASSERT_EQ(S.packets[id - 1].size(), 8u);
      EXPECT_EQ(word(S.packets[id - 1], 0), 1u << 24 | 3u << 16 | 4u);  // acknowledged, not an error
      EXPECT_EQ(word(S.packets[id - 1], 1), id);
    }
    EXPECT_EQ(board_rpm_value32(0, 0x61706D73, 3, 0x6C766C76, 0), 21u * 16);
    // The refused close left the channel open; both go through now.
    EXPECT_EQ(S.states, std::vector<uint32_t>{GLINK_CONNECTED});
    std::vector<uint8_t> m = request(22, 1);
    EXPECT_EQ(glink_tx(h, nullptr, m.data(), m.size(), 0), GLINK_STATUS_SUCCESS);
    EXPECT_EQ(glink_open(&other, &o), GLINK_STATUS_SUCCESS);
    EXPECT_EQ(glink_close(h), GLINK_STATUS_SUCCESS);
    glink_test::settle();
    EXPECT_EQ(S.states.back(), GLINK_LOCAL_DISCONNECTED);
  });
}

// A packet of 1000 bytes takes 1016 of an empty 1024-byte FIFO, leaving
// exactly the reserve; one byte more rounds up past it.
TEST(XportRpm, ThePacketThatFillsTheFifoToItsReserveIsTheLargest) {
  S = seen{};
  glink_test::run([] {
    glink_handle_type h = open_requests();
    board_rpm_hold_reads(1);
    static uint8_t big[1001];
    EXPECT_EQ(glink_tx(h, nullptr, big, 1001, 0), GLINK_STATUS_OUT_OF_RESOURCES);
    EXPECT_EQ(tx_free(), 1024u);
    EXPECT_EQ(glink_tx(h, nullptr, big, 1000, 0), GLINK_STATUS_SUCCESS);
    EXPECT_EQ(tx_free(), 8u);
    EXPECT_EQ(glink_tx(h, nullptr, big, 1, 0), GLINK_STATUS_OUT_OF_RESOURCES);
    board_rpm_hold_reads(0);
    glink_test::settle();
    EXPECT_EQ(tx_free(), 1024u);
    EXPECT_EQ(S.packets.size(), 1u);  // the RPM's answer to it
  });
}

// The close goes out before the RPM has read the open: the open's
// acknowledgement finds the channel closing, the remote's open and close
// follow, and another thread then opens and closes without blocking.
TEST(XportRpm, AChannelClosedBeforeItsOpenAcknowledgementBlocksNothing) {
  S = seen{};
  glink_test::run([] {
    board_rpm_hold_reads(1);
    glink_open_config_type c{};
    c.remote_ss = "rpm";
    c.name = "rpm_requests";
    c.notify_rxv = on_rxv;
    c.notify_tx_done = on_tx_done;
    c.notify_state = on_state;
    glink_handle_type h = nullptr;
    ASSERT_EQ(glink_open(&c, &h), GLINK_STATUS_SUCCESS);
    ASSERT_EQ(glink_close(h), GLINK_STATUS_SUCCESS);
    board_rpm_hold_reads(0);
    glink_test::settle();
    bool dropped = false;
    for (const std::string &l : sdt::read_log("G-LINK ERROR ULOG"))
      dropped |= l.rfind("Dropping open ack for closed/closing channel(lcid=", 0) == 0;
    EXPECT_TRUE(dropped);
    EXPECT_EQ(S.states, std::vector<uint32_t>{GLINK_LOCAL_DISCONNECTED});
    EXPECT_FALSE(board_rpm_channel_open());
    struct {
      kt::thread t;
      volatile int step = 0;
    } other;
    other.t.create("other", kt::kMainPriority - 1, [&] {
      glink_handle_type h2 = nullptr;
      if (glink_open(&c, &h2) != GLINK_STATUS_SUCCESS) return;
      other.step = 1;
      if (glink_close(h2) != GLINK_STATUS_SUCCESS) return;
      other.step = 2;
      if (glink_open(&c, &h2) != GLINK_STATUS_SUCCESS) return;
      other.step = 3;
      glink_open_config_type o = c;
      o.name = "other";
      glink_handle_type h3 = nullptr;
      if (glink_open(&o, &h3) != GLINK_STATUS_SUCCESS || glink_close(h3) != GLINK_STATUS_SUCCESS) return;
      other.step = 4;
    });
    EXPECT_EQ(other.step, 4);
    glink_test::settle();
    EXPECT_TRUE(board_rpm_channel_open());
    // Both opens of "rpm_requests" connected; each of the three closes
    // completed ("other" was never opened by the RPM).
    EXPECT_EQ(std::count(S.states.begin(), S.states.end(), GLINK_CONNECTED), 2);
    EXPECT_EQ(std::count(S.states.begin(), S.states.end(), GLINK_LOCAL_DISCONNECTED), 3);
  });
}

TEST(XportRpm, AfterARestartNothingIsWrittenUntilTheNextReceivePassRenegotiates) {
  S = seen{};
  glink_test::run([] {
    glink_handle_type h = open_requests();
    glink_ssr("rpm");
    EXPECT_EQ(S.states.back(), GLINK_REMOTE_DISCONNECTED);
    uint32_t writes = board_ipc_write_count();
    uint8_t byte = 1;
    EXPECT_EQ(glink_tx(h, nullptr, &byte, 1, 0), GLINK_STATUS_CH_NOT_FULLY_OPEN);
    EXPECT_EQ(glink_close(h), GLINK_STATUS_SUCCESS);  // the remote is gone: at once
    EXPECT_EQ(S.states.back(), GLINK_LOCAL_DISCONNECTED);
    EXPECT_EQ(board_ipc_write_count(), writes);
    // The RPM's next message starts a receive pass, which negotiates again.
    uint32_t m[2] = {1u << 24 | 3u << 16 | 4u, 1};
    ASSERT_EQ(board_rpm_send(m, sizeof m), 0);
    glink_test::settle();
    EXPECT_GT(board_ipc_write_count(), writes);
    S.states.clear();
    open_requests();
    EXPECT_EQ(S.states, std::vector<uint32_t>{GLINK_CONNECTED});
  });
}

}  // namespace
