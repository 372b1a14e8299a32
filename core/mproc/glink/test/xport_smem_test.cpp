// The shared-memory transport against a modem the test plays byte by byte
// in the region: wrap-around of names and fragments, a bad name length, bad
// indices, sizes that would overrun an intent or the FIFO, the transmit
// FIFO filling up, deferred commands, and a restart.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "board.h"
#include "board_gic.h"
#include "board_modem.h"
#include "board_tcsr.h"
#include "glink.h"
#include "glink_test_env.h"
#include "modem_layout.h"
#include "modem_link.h"
#include "smsm.h"
#include "xport_smem.h"
#include "xport_smem_wire.h"

namespace {

using namespace xport_smem;

// The modem's side, written and read directly in the region.
struct remote {
  modem_smem m{};
  volatile uint32_t *desc = nullptr;
  ring tx{}, rx{};
  uint32_t tx_write = 0, rx_read = 0;

  void start() {
    m = modem_smem{reinterpret_cast<uint8_t *>(BOARD_SMEM_BASE), BOARD_SMEM_SIZE, board_modem_mutex_words(),
                   MODEM_MUTEX_ID};
    desc = static_cast<volatile uint32_t *>(modem_smem_part_alloc(&m, kDescriptorItem, kDescriptorSize));
    tx = ring{static_cast<uint8_t *>(modem_smem_part_alloc(&m, kRemoteFifoItem, kFifoSize)), kFifoSize};
    ASSERT_NE(desc, nullptr);
    ASSERT_NE(tx.base, nullptr);
  }
  void find_apps_fifo() {
    uint32_t size = 0;
    rx = ring{static_cast<uint8_t *>(modem_smem_part_find(&m, kApssFifoItem, &size)), size};
    ASSERT_EQ(size, kFifoSize);
  }
  void put(const void *p, uint32_t n) {
    ring_write(tx, tx_write, p, n);
    tx_write = ring_advance(tx_write, round8(n), tx.size);
  }
  void cmd(uint16_t id, uint16_t p1, uint32_t p2, const void *trailer = nullptr, uint32_t len = 0) {
    uint8_t h[8];
    header(h, id, p1, p2);
    put(h, 8);
    if (len) put(trailer, len);
  }
  void data(uint16_t id, uint16_t rcid, uint32_t iid, const std::string &frag, uint32_t remaining) {
    uint32_t w[2] = {(uint32_t)frag.size(), remaining};
    cmd(id, rcid, iid, w, 8);
    if (!frag.empty()) put(frag.data(), (uint32_t)frag.size());
  }
  // Headers the transport skips, up to the given write index, in batches
  // the FIFO holds.
  void fill_to(uint32_t at) {
    uint32_t batch = 0;
    while (tx_write != at) {
      cmd(18, 0, 0);
      if ((batch += 8) >= tx.size / 2) {
        publish_and_ring();
        batch = 0;
      }
    }
  }
  void publish_and_ring() {
    desc[3] = tx_write;
    ring_apps();
  }
  void ring_apps() {
    board_lock();
    board_irq_pulse(XPORT_SMEM_IN_IRQ);
    board_unlock();
    glink_test::settle();
  }
  // What the transport wrote since the last look (the read index follows).
  std::vector<command> drain() {
    std::vector<command> out;
    uint32_t write = desc[1];
    while (rx_read != write) {
      command c;
      EXPECT_EQ(decode(rx, rx_read, write, &c), DECODED);
      out.push_back(c);
      rx_read = c.next_read;
    }
    desc[0] = rx_read;
    return out;
  }
};
remote R;

struct client {
  glink_handle_type h = nullptr;
  std::vector<uint32_t> events;
  std::vector<std::string> received;
};
client C;

void on_rx(glink_handle_type h, const void *, const void *, const void *ptr, size_t size, size_t) {
  C.received.emplace_back(static_cast<const char *>(ptr), size);
  glink_rx_done(h, ptr, 0);
}
void on_tx_done(glink_handle_type, const void *, const void *, const void *, size_t) {}
void on_state(glink_handle_type, const void *, uint32_t event) { C.events.push_back(event); }

void run(const std::function<void()> &body) {
  glink_test::run(
      [&] {
        R = remote{};
        C = client{};
        R.start();
        xport_smem_init();
        R.find_apps_fifo();
        body();
      },
      glink_test::options{false});
}

std::vector<uint16_t> ids(const std::vector<command> &cs) {
  std::vector<uint16_t> v;
  for (const command &c : cs) v.push_back(c.id);
  return v;
}

void negotiate() {
  std::vector<command> got = R.drain();
  ASSERT_EQ(ids(got), std::vector<uint16_t>{CMD_VERSION});
  EXPECT_EQ(got[0].param1, 1u);
  EXPECT_EQ(got[0].param2, 3u);
  R.cmd(CMD_VERSION_ACK, 1, 3);
  R.publish_and_ring();
}

glink_err_type open_local(const char *name) {
  glink_open_config_type cfg{};
  cfg.transport = "SMEM";
  cfg.remote_ss = "mpss";
  cfg.name = name;
  cfg.notify_rx = on_rx;
  cfg.notify_tx_done = on_tx_done;
  cfg.notify_state = on_state;
  return glink_open(&cfg, &C.h);
}

// Opens name from both sides, the modem's open written at the given index
// (to split the name over the end of the FIFO); returns our channel id.
uint32_t connect(const char *name, uint32_t open_at, uint16_t rcid) {
  EXPECT_EQ(open_local(name), GLINK_STATUS_SUCCESS);
  std::vector<command> got = R.drain();
  EXPECT_EQ(ids(got), std::vector<uint16_t>{CMD_OPEN});
  if (got.empty()) return 0;
  EXPECT_STREQ(got[0].name, name);
  EXPECT_EQ(got[0].param2 >> 16, 100u);  // the priority rides along with the feature
  R.fill_to(open_at);
  R.cmd(CMD_OPEN, rcid, ((uint32_t)strlen(name) + 1) | 100u << 16, name, (uint32_t)strlen(name) + 1);
  R.cmd(CMD_OPEN_ACK, got[0].param1, 100u << 16);
  R.publish_and_ring();
  EXPECT_EQ(C.events, std::vector<uint32_t>{GLINK_CONNECTED});
  std::vector<command> acks = R.drain();
  EXPECT_EQ(ids(acks), std::vector<uint16_t>{CMD_OPEN_ACK});
  return got[0].param1;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(i * 7 + 3);
  return s;
}

TEST(XportSmem, ANameAndAFragmentSplitByTheFifoEndAreReadWhole) {
  run([] {
    negotiate();
    // The modem's open starts 16 bytes before the end: its name wraps.
    uint32_t lcid = connect("wrapname", kFifoSize - 16, 7);
    ASSERT_NE(lcid, 0u);
    ASSERT_EQ(glink_queue_rx_intent(C.h, nullptr, 200), GLINK_STATUS_SUCCESS);
    std::vector<command> got = R.drain();
    ASSERT_EQ(ids(got), std::vector<uint16_t>{CMD_RX_INTENT});
    uint32_t rec[2];
    ring_read(R.rx, got[0].records_at, rec, 8);
    EXPECT_EQ(rec[0], 200u);
    // A 100-byte packet in two fragments, the first wrapping at the end.
    std::string p = pattern(100);
    R.fill_to(kFifoSize - 40);
    R.data(CMD_TX_DATA, 7, rec[1], p.substr(0, 60), 40);
    R.data(CMD_TX_DATA_CONT, 7, rec[1], p.substr(60), 0);
    R.publish_and_ring();
    ASSERT_EQ(C.received.size(), 1u);
    EXPECT_EQ(C.received[0], p);
    EXPECT_EQ(ids(R.drain()), std::vector<uint16_t>{CMD_RX_DONE});
    EXPECT_EQ(R.desc[0 + 2], R.tx_write);  // everything read
  });
}

TEST(XportSmem, AnOpenWithA33ByteNameDropsTheRestOfTheBatch) {
  run([] {
    negotiate();
    std::string name(40, 'n');
    R.cmd(CMD_OPEN, 3, 33, name.data(), 40);
    R.cmd(CMD_OPEN, 4, 5, "good", 5);  // in the same batch: dropped with it
    R.publish_and_ring();
    EXPECT_EQ(R.desc[2], R.tx_write);
    EXPECT_TRUE(R.drain().empty());
    // The next batch is read again.
    R.cmd(CMD_OPEN, 4, 5, "good", 5);
    R.publish_and_ring();
    std::vector<command> got = R.drain();
    ASSERT_EQ(ids(got), std::vector<uint16_t>{CMD_OPEN_ACK});
    EXPECT_EQ(got[0].param1, 4u);
  });
}

TEST(XportSmem, BadIndicesFromTheModemConsumeNothing) {
  run([] {
    negotiate();
    uint32_t read = R.desc[2];
    R.cmd(CMD_OPEN, 4, 5, "good", 5);
    uint32_t good = R.tx_write;
    for (uint32_t bad : {kFifoSize, good + 4, 0xFFFFFFF8u}) {
      R.desc[3] = bad;
      R.ring_apps();
      EXPECT_EQ(R.desc[2], read) << bad;
      EXPECT_TRUE(R.drain().empty()) << bad;
    }
    R.desc[3] = good;
    R.ring_apps();
    EXPECT_EQ(R.desc[2], good);
    EXPECT_EQ(ids(R.drain()), std::vector<uint16_t>{CMD_OPEN_ACK});
  });
}

// Each case is a length the modem wrote that would run past the intent or
// past what it published: the orderly fatal path, never a copy.
TEST(XportSmemDeathTest, LengthsBeyondTheIntentOrTheFifoStopTheSystem) {
  struct bad {
    const char *what;
    uint32_t frag, remaining, published_extra;
    bool continued;
  };
  const bad cases[] = {
      {"fragment larger than the intent", 300, 0, 0, false},
      {"fragment and remainder larger than the intent", 100, 200, 0, false},
      {"remainder that wraps 32 bits", 100, 0xFFFFFFC0u, 0, false},
      {"fragment past the published bytes", 100, 0, 64, false},
      {"continued fragment beyond its packet", 60, 0, 0, true},
  };
  for (const bad &b : cases) {
    EXPECT_FATAL(run([&] {
      negotiate();
      connect("DS", 64, 7);
      ASSERT_EQ(glink_queue_rx_intent(C.h, nullptr, 200), GLINK_STATUS_SUCCESS);
      std::vector<command> got = R.drain();
      uint32_t rec[2];
      ring_read(R.rx, got[0].records_at, rec, 8);
      if (b.continued) R.data(CMD_TX_DATA, 7, rec[1], pattern(50), 10);
      uint32_t w[2] = {b.frag, b.remaining};
      R.cmd(b.continued ? CMD_TX_DATA_CONT : CMD_TX_DATA, 7, rec[1], w, 8);
      std::string body = pattern(b.frag > 512 ? 512 : b.frag);
      R.put(body.data(), (uint32_t)body.size() - b.published_extra);
      R.publish_and_ring();
    })) << b.what;
  }
}

TEST(XportSmemDeathTest, AnIntentCountBeyondThePublishedRecordsStopsTheSystem) {
  EXPECT_FATAL(run([] {
    negotiate();
    connect("DS", 64, 7);
    uint32_t rec[2] = {64, 1};
    R.cmd(CMD_RX_INTENT, 7, 3, rec, 8);
    R.publish_and_ring();
  }));
}

TEST(XportSmem, AFullFifoTakesFragmentsOfTheFreeSpaceLessThirtyTwoAndThenOnlyAReadNotification) {
  run([] {
    negotiate();
    uint32_t lcid = connect("DS", 64, 7);
    (void)lcid;
    uint32_t rec[2] = {1000, 9};
    R.cmd(CMD_RX_INTENT, 7, 1, rec, 8);
    R.publish_and_ring();
    // The modem reads nothing: leave 72 bytes free of our FIFO.
    uint32_t write = R.desc[1];
    R.desc[0] = ring_advance(write, 72, kFifoSize);
    std::string p = pattern(100);
    ASSERT_EQ(glink_tx(C.h, nullptr, p.data(), p.size(), 0), GLINK_STATUS_SUCCESS);
    glink_test::settle();
    // 72 free: a 40-byte fragment; then 16 free: a read notification only.
    R.rx_read = write;
    uint32_t to = R.desc[1];
    std::vector<command> got;
    while (R.rx_read != to) {
      command c;
      ASSERT_EQ(decode(R.rx, R.rx_read, to, &c), DECODED);
      got.push_back(c);
      R.rx_read = c.next_read;
    }
    ASSERT_EQ(ids(got), (std::vector<uint16_t>{CMD_TX_DATA, CMD_READ_NOTIF}));
    EXPECT_EQ(got[0].frag_size, 40u);
    EXPECT_EQ(got[0].remaining, 60u);
    EXPECT_EQ(got[0].param2, 9u);
    // Once the modem has read and rings, the rest follows.
    R.desc[0] = R.rx_read;
    R.ring_apps();
    got = R.drain();
    ASSERT_EQ(ids(got), std::vector<uint16_t>{CMD_TX_DATA_CONT});
    EXPECT_EQ(got[0].frag_size, 60u);
    EXPECT_EQ(got[0].remaining, 0u);
    std::string back(60, '\0');
    ring_read(R.rx, got[0].data_at, back.data(), 60);
    EXPECT_EQ(back, p.substr(40));
  });
}

TEST(XportSmem, CommandsIssuedWhileOthersAreDeferredKeepTheirOrder) {
  run([] {
    negotiate();
    connect("DS", 64, 7);
    uint32_t write = R.desc[1];
    R.desc[0] = ring_advance(write, 24, kFifoSize);  // room for one signal command
    ASSERT_EQ(glink_sigs_set(C.h, 1), GLINK_STATUS_SUCCESS);
    ASSERT_EQ(glink_sigs_set(C.h, 2), GLINK_STATUS_SUCCESS);  // deferred
    ASSERT_EQ(glink_sigs_set(C.h, 3), GLINK_STATUS_SUCCESS);  // behind it
    R.rx_read = write;
    std::vector<command> got = R.drain();
    ASSERT_EQ(ids(got), (std::vector<uint16_t>{CMD_SIGNALS, CMD_READ_NOTIF}));
    EXPECT_EQ(got[0].param2, 1u);
    // The modem read; it rings, and the deferred ones follow in order.
    R.ring_apps();
    got = R.drain();
    ASSERT_EQ(ids(got), (std::vector<uint16_t>{CMD_SIGNALS, CMD_SIGNALS}));
    EXPECT_EQ(got[0].param2, 2u);
    EXPECT_EQ(got[1].param2, 3u);
  });
}

// Both wake-ups of a deferred command ring the modem: the read notification
// written when it is deferred (the modem then reads and rings back), and
// what the receive pass flushes from the queue (a modem that rang once after
// reading waits for that interrupt). Without either, neither side moves
// again. The pass that brings nothing to flush rings nothing.
TEST(XportSmem, CommandsFlushedFromTheDeferredQueueInterruptTheModem) {
  run([] {
    negotiate();
    connect("DS", 64, 7);
    uint32_t write = R.desc[1];
    R.desc[0] = ring_advance(write, 24, kFifoSize);  // room for one signal command
    ASSERT_EQ(glink_sigs_set(C.h, 1), GLINK_STATUS_SUCCESS);
    uint32_t before = board_ipc_bit_count(MODEM_IPC_GLINK_SMEM_BIT);
    ASSERT_EQ(glink_sigs_set(C.h, 2), GLINK_STATUS_SUCCESS);  // deferred
    EXPECT_EQ(board_ipc_bit_count(MODEM_IPC_GLINK_SMEM_BIT), before + 1);
    R.rx_read = write;
    ASSERT_EQ(ids(R.drain()), (std::vector<uint16_t>{CMD_SIGNALS, CMD_READ_NOTIF}));
    before = board_ipc_bit_count(MODEM_IPC_GLINK_SMEM_BIT);
    R.ring_apps();
    EXPECT_EQ(board_ipc_bit_count(MODEM_IPC_GLINK_SMEM_BIT), before + 1);
    std::vector<command> got = R.drain();
    ASSERT_EQ(ids(got), std::vector<uint16_t>{CMD_SIGNALS});
    EXPECT_EQ(got[0].param2, 2u);
    R.ring_apps();
    EXPECT_EQ(board_ipc_bit_count(MODEM_IPC_GLINK_SMEM_BIT), before + 1);
  });
}

TEST(XportSmem, AfterTheModemsResetTheNextRingNegotiatesFromVersionOne) {
  run([] {
    negotiate();
    connect("DS", 64, 7);
    smsm_init();
    // The modem's watchdog bite: its reset bit, and its SMSM line.
    modem_smem_mark_reset(&R.m);
    board_lock();
    board_irq_pulse(MODEM_IRQ_SMSM);
    board_unlock();
    glink_test::settle();
    EXPECT_EQ(C.events.back(), GLINK_REMOTE_DISCONNECTED);
    EXPECT_EQ(R.desc[1], 0u);  // our write index starts over
    EXPECT_EQ(R.desc[2], 0u);  // and our read index
    // The modem comes back with its indices at 0 and rings.
    R.desc[0] = 0;
    R.desc[3] = 0;
    R.tx_write = R.rx_read = 0;
    R.ring_apps();
    std::vector<command> got = R.drain();
    ASSERT_EQ(ids(got), std::vector<uint16_t>{CMD_VERSION});
    EXPECT_EQ(got[0].param1, 1u);
  });
}

// A command still deferred when the modem goes down belongs to the old
// session: the reset drops it, and the modem that comes back hears only the
// new negotiation.
TEST(XportSmem, ACommandDeferredWhenTheModemResetsIsNotSentToItsNextLife) {
  run([] {
    negotiate();
    connect("DS", 64, 7);
    R.desc[0] = ring_advance(R.desc[1], 24, kFifoSize);  // room for one signal command
    ASSERT_EQ(glink_sigs_set(C.h, 1), GLINK_STATUS_SUCCESS);
    ASSERT_EQ(glink_sigs_set(C.h, 2), GLINK_STATUS_SUCCESS);  // deferred
    smsm_init();
    modem_smem_mark_reset(&R.m);
    board_lock();
    board_irq_pulse(MODEM_IRQ_SMSM);
    board_unlock();
    glink_test::settle();
    ASSERT_EQ(C.events.back(), GLINK_REMOTE_DISCONNECTED);
    R.desc[0] = 0;
    R.desc[3] = 0;
    R.tx_write = R.rx_read = 0;
    R.ring_apps();
    EXPECT_EQ(ids(R.drain()), std::vector<uint16_t>{CMD_VERSION});
    // Nothing of the old session follows on the next pass either.
    R.ring_apps();
    EXPECT_TRUE(R.drain().empty());
  });
}

}  // namespace
