// The RPM client against the board's RPM model: start-up over the link,
// only changed values sent, the three sets, message ids retired in order
// whatever order the acknowledgements come in, barriers that wait (also for
// an acknowledgement the RPM dropped), churning, errors and the abort.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "board.h"
#include "board_pmic.h"
#include "board_rpm.h"
#include "glink.h"
#include "kernel_fixture.h"
#include "npa.h"
#include "rpm.h"
#include "rpm_internal.h"
#include "rpm_test_env.h"

namespace {

constexpr uint32_t kClk0 = RPM_KEY('c', 'l', 'k', '0');
constexpr uint32_t kKHz = RPM_KEY('K', 'H', 'z', 0);

uint32_t post(rpm_set_type set, uint32_t id, uint32_t value, uint32_t key = kKHz) {
  kvp_t *k = kvp_create(0);
  kvp_put(k, key, 4, &value);
  uint32_t msg = rpm_post_request(set, kClk0, id, k);
  kvp_destroy(k);
  return msg;
}

size_t index_of(const std::vector<std::string> &lines, const std::string &line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? std::string::npos : (size_t)(it - lines.begin());
}

std::string id_text(const char *fmt, uint32_t id) {
  char b[96];
  snprintf(b, sizeof b, fmt, id);
  return b;
}

TEST(RpmClient, StartsOverTheLinkAndDefinesTheMarker) {
  rpm_test::run([] {
    EXPECT_TRUE(rpm_is_up());
    EXPECT_TRUE(board_rpm_link_up());
    EXPECT_TRUE(board_rpm_channel_open());
    EXPECT_EQ(npa_query_resource_available("/init/rpm"), NPA_QUERY_SUCCESS);
    std::vector<std::string> lines = rpm_test::log_lines();
    EXPECT_NE(index_of(lines, "rpm_glink_up"), std::string::npos);
  });
}

TEST(RpmClient, ARepeatedValueIsSentOnceAndAChangeAgain) {
  rpm_test::run([] {
    uint32_t first = post(RPM_ACTIVE_SET, 0, 19200);
    ASSERT_NE(first, 0u);
    rpm_barrier(first);
    EXPECT_EQ(post(RPM_ACTIVE_SET, 0, 19200), 0u);
    EXPECT_EQ(board_rpm_resource_messages(0, kClk0, 0), 1u);
    uint32_t second = post(RPM_ACTIVE_SET, 0, 38400);
    EXPECT_EQ(second, first + 1);
    rpm_barrier(second);
    EXPECT_EQ(board_rpm_resource_messages(0, kClk0, 0), 2u);
    EXPECT_EQ(board_rpm_value32(0, kClk0, 0, kKHz, 0), 38400u);
    EXPECT_TRUE(rpm_all_acked());
  });
}

TEST(RpmClient, AcknowledgementsFiveThenFourRetireFourThenFive) {
  rpm_test::run([] {
    for (uint32_t v = 1; v <= 3; v++) rpm_barrier(post(RPM_ACTIVE_SET, 0, v));  // ids 1 to 3
    board_rpm_hold_acks(1);
    uint32_t a = post(RPM_ACTIVE_SET, 1, 100), b = post(RPM_ACTIVE_SET, 2, 200);
    ASSERT_EQ(a, 4u);
    uint32_t c = post(RPM_ACTIVE_SET, 3, 300);  // two in flight: held back
    ASSERT_EQ(b, a + 1);
    EXPECT_EQ(board_rpm_resource_messages(0, kClk0, 3), 0u);
    rpm_test::log_lines();
    EXPECT_EQ(board_rpm_release_acks(1), 2u);  // b's acknowledgement first
    rpm_test::settle();
    std::vector<std::string> lines = rpm_test::log_lines();
    size_t done_b = index_of(lines, id_text("rpm_mq_completed (msg_id: 0x%0.8x)", b));
    size_t done_a = index_of(lines, id_text("rpm_mq_completed (msg_id: 0x%0.8x)", a));
    size_t retire_a = index_of(lines, id_text("rpm_retire_msg (msg_id: 0x%0.8x)", a));
    size_t retire_b = index_of(lines, id_text("rpm_retire_msg (msg_id: 0x%0.8x)", b));
    ASSERT_NE(retire_b, std::string::npos);
    EXPECT_LT(done_b, done_a);
    EXPECT_LT(done_a, retire_a);   // b waited in the completed queue for a
    EXPECT_LT(retire_a, retire_b);
    // The held message went out once the first retired.
    EXPECT_EQ(board_rpm_resource_messages(0, kClk0, 3), 1u);
    board_rpm_hold_acks(0);
    EXPECT_EQ(board_rpm_release_acks(0), 1u);
    rpm_test::settle();
    rpm_barrier(c);
    EXPECT_TRUE(rpm_all_acked());
  });
}

struct waiter {
  kt::thread t;
  volatile bool done = false;
  void start(uint32_t msg_id) {
    // Above the test's priority: it runs until it blocks.
    t.create("waiter", kt::kMainPriority - 1, [this, msg_id] {
      rpm_barrier(msg_id);
      done = true;
    });
  }
};

TEST(RpmClient, ABarrierWaitsForItsAcknowledgement) {
  rpm_test::run([] {
    board_rpm_hold_acks(1);
    uint32_t id = post(RPM_ACTIVE_SET, 0, 1);
    waiter w;
    w.start(id);
    rpm_test::settle();
    EXPECT_FALSE(w.done);
    // Another caller can take the client meanwhile: the waiter gave it up.
    EXPECT_EQ(post(RPM_ACTIVE_SET, 5, 1) != 0u, true);
    board_rpm_release_acks(0);
    rpm_test::settle();
    EXPECT_TRUE(w.done);
    rpm_barrier(id);  // already retired: returns at once
  });
}

// Each waiter owns its wait: two waiters on one message both return, and
// later waits on different messages are not woken by each other's message.
TEST(RpmClient, TwoWaitersOnOneMessageLeaveEveryLaterWaitItsOwnSignal) {
  rpm_test::run([] {
    board_rpm_hold_acks(1);
    uint32_t id = post(RPM_ACTIVE_SET, 0, 1);
    waiter w1, w2;
    w1.start(id);
    w2.start(id);
    rpm_test::settle();
    EXPECT_FALSE(w1.done || w2.done);
    board_rpm_hold_acks(0);
    EXPECT_EQ(board_rpm_release_acks(0), 1u);
    rpm_test::settle();
    EXPECT_TRUE(w1.done && w2.done);
    // a is acknowledged on release; b's acknowledgement never comes by itself.
    board_rpm_hold_acks(1);
    uint32_t a = post(RPM_ACTIVE_SET, 1, 2);
    board_rpm_hold_acks(0);
    board_rpm_drop_acks(1);
    uint32_t b = post(RPM_ACTIVE_SET, 2, 3);
    waiter wa, wb;
    wb.start(b);
    wa.start(a);
    rpm_test::settle();
    EXPECT_FALSE(wa.done || wb.done);
    EXPECT_EQ(board_rpm_release_acks(0), 1u);
    rpm_test::settle();
    EXPECT_TRUE(wa.done);
    EXPECT_FALSE(wb.done);  // its message is still in flight
    EXPECT_FALSE(rpm_all_acked());
    uint32_t ack[2] = {1u << 24 | 3u << 16 | 4u, b};
    ASSERT_EQ(board_rpm_send(ack, sizeof ack), 0);
    rpm_test::settle();
    EXPECT_TRUE(wb.done);
    EXPECT_TRUE(rpm_all_acked());
  });
}

TEST(RpmClient, ADroppedAcknowledgementLeavesTheBarrierWaitingAndAStrayOneIsDropped) {
  rpm_test::run([] {
    board_rpm_drop_acks(1);
    uint32_t id = post(RPM_ACTIVE_SET, 0, 7);
    waiter w;
    w.start(id);
    rpm_test::settle();
    EXPECT_FALSE(w.done);
    EXPECT_FALSE(rpm_all_acked());
    uint32_t ack[2] = {1u << 24 | 3u << 16 | 4u, id};
    ASSERT_EQ(board_rpm_send(ack, sizeof ack), 0);
    rpm_test::settle();
    EXPECT_TRUE(w.done);
    // The same acknowledgement again: nothing is in flight for it.
    ASSERT_EQ(board_rpm_send(ack, sizeof ack), 0);
    rpm_test::settle();
    EXPECT_EQ(rpm_stray_ack_count(), 1u);
    EXPECT_NE(index_of(rpm_test::log_lines(), id_text("rpm_stray_ack (msg_id: 0x%08x) (count: 1)", id)),
              std::string::npos);
    uint32_t next = post(RPM_ACTIVE_SET, 0, 8);
    rpm_barrier(next);
    EXPECT_TRUE(rpm_all_acked());
  });
}

TEST(RpmClient, SleepAndNextActiveSetsWaitForTheSync) {
  rpm_test::run([] {
    rpm_barrier(post(RPM_ACTIVE_SET, 0, 500));
    EXPECT_EQ(post(RPM_SLEEP_SET, 0, 0), 0u);
    EXPECT_EQ(board_rpm_value(1, kClk0, 0, kKHz, nullptr, 0), -1);
    uint32_t s = rpm_force_sync(RPM_SLEEP_SET);
    ASSERT_NE(s, 0u);
    rpm_barrier(s);
    EXPECT_EQ(board_rpm_value32(1, kClk0, 0, kKHz, 99), 0u);
    EXPECT_EQ(rpm_force_sync(RPM_SLEEP_SET), 0u);  // nothing dirty
    // Next active: equal to what the active set last sent is not sent.
    EXPECT_EQ(post(RPM_NEXT_ACTIVE_SET, 0, 500), 0u);
    EXPECT_EQ(rpm_next_active_message_size(RPM_NEXT_ACTIVE_SET, kClk0, 0), 0u);
    post(RPM_NEXT_ACTIVE_SET, 0, 600);
    post(RPM_NEXT_ACTIVE_SET, 1, 700);
    EXPECT_EQ(rpm_next_active_message_size(RPM_NEXT_ACTIVE_SET, kClk0, 0), 28u);
    uint32_t before = board_rpm_message_count();
    uint32_t n = rpm_force_sync(RPM_NEXT_ACTIVE_SET);
    rpm_barrier(n);
    EXPECT_EQ(board_rpm_message_count(), before + 2);  // one packet, both messages
    EXPECT_EQ(board_rpm_value32(2, kClk0, 1, kKHz, 0), 700u);
    EXPECT_EQ(rpm_force_sync((rpm_set_type)3), 0u);
  });
}

// 23 sleep-set messages of 48 bytes each against a FIFO that takes 21: the
// client waits for room (the RPM reads again a little later) and every
// message arrives, in order.
TEST(RpmClient, AFullFifoMakesTheSenderWaitUntilTheRpmReadsAgain) {
  rpm_test::run([] {
    for (uint32_t id = 0; id < 23; id++) EXPECT_EQ(post(RPM_SLEEP_SET, id, 1000 + id), 0u);
    uint32_t before = board_rpm_message_count();
    board_rpm_release_reads_after(BOARD_COUNTS_PER_MS);
    uint32_t last = rpm_force_sync(RPM_SLEEP_SET);
    ASSERT_NE(last, 0u);
    rpm_barrier(last);
    EXPECT_TRUE(rpm_all_acked());
    EXPECT_EQ(board_rpm_message_count(), before + 23);
    EXPECT_EQ(board_rpm_last_msg_id(), last);
    for (uint32_t id = 0; id < 23; id++) {
      EXPECT_EQ(board_rpm_value32(RPM_SLEEP_SET, kClk0, id, kKHz, 0), 1000 + id) << id;
      EXPECT_EQ(board_rpm_resource_messages(RPM_SLEEP_SET, kClk0, id), 1u) << id;
    }
    // The client is free for the next caller.
    rpm_barrier(post(RPM_ACTIVE_SET, 0, 5));
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kClk0, 0, kKHz, 0), 5u);
  });
}

uint32_t post_bytes(uint32_t id, uint32_t length) {
  static uint8_t value[512];
  for (uint32_t i = 0; i < length; i++) value[i] = (uint8_t)(i + id);
  kvp_t *k = kvp_create(0);
  kvp_put(k, kKHz, length, value);
  uint32_t msg = rpm_post_request(RPM_ACTIVE_SET, kClk0, id, k);
  kvp_destroy(k);
  return msg;
}

// A request of 256 bytes (a 232-byte value) fills the transmit buffer and
// an answer of 64 bytes the receive buffer; one word more is fatal
// (the death tests below).
TEST(RpmClient, TheLargestRequestAndAnswerAreTaken) {
  rpm_test::run([] {
    rpm_barrier(post_bytes(3, 232));
    uint8_t held[232] = {};
    ASSERT_EQ(board_rpm_value(0, kClk0, 3, kKHz, held, sizeof held), 232);
    EXPECT_EQ(held[0], 3);
    EXPECT_EQ(held[231], (uint8_t)(231 + 3));
    board_rpm_drop_acks(1);
    uint32_t id = post(RPM_ACTIVE_SET, 0, 1);
    uint32_t ack[16] = {1u << 24 | 3u << 16 | 4u, id};  // padded to 64 bytes
    ASSERT_EQ(board_rpm_send(ack, sizeof ack), 0);
    rpm_barrier(id);
    EXPECT_TRUE(rpm_all_acked());
  });
}

TEST(RpmClientDeathTest, ARequestOneWordPastTheTransmitBufferIsFatal) {
  EXPECT_FATAL(rpm_test::run([] { post_bytes(3, 236); }));
}

TEST(RpmClientDeathTest, AnAnswerOneWordPastTheReceiveBufferIsFatal) {
  EXPECT_FATAL(rpm_test::run([] {
    board_rpm_drop_acks(1);
    uint32_t id = post(RPM_ACTIVE_SET, 0, 1);
    uint32_t ack[17] = {1u << 24 | 3u << 16 | 4u, id};
    ASSERT_EQ(board_rpm_send(ack, sizeof ack), 0);
    rpm_barrier(id);
  }));
}

// 50 message records are made at start: a 51st outstanding message takes
// one more, and all of them still retire in order.
TEST(RpmClient, MoreOutstandingMessagesThanPreparedRecordsAllComplete) {
  rpm_test::run([] {
    board_rpm_hold_acks(1);
    uint32_t first = 0, last = 0;
    for (uint32_t id = 0; id < 51; id++) {
      last = post(RPM_ACTIVE_SET, id, 2000 + id);
      if (!first) first = last;
    }
    EXPECT_EQ(last, first + 50);
    EXPECT_EQ(board_rpm_resource_messages(0, kClk0, 2), 0u);  // two in flight, the rest held
    for (int pass = 0; pass < 60 && !rpm_all_acked(); pass++) {
      board_rpm_release_acks(0);
      rpm_test::settle();
    }
    board_rpm_hold_acks(0);
    rpm_barrier(last);
    EXPECT_TRUE(rpm_all_acked());
    EXPECT_EQ(board_rpm_last_msg_id(), last);
    for (uint32_t id = 0; id < 51; id++) EXPECT_EQ(board_rpm_value32(0, kClk0, id, kKHz, 0), 2000 + id) << id;
  });
}

TEST(RpmClient, InvalidationsSendOnlyWhatTheRpmHolds) {
  rpm_test::run([] {
    // A key never sent: invalidating it sends nothing.
    kvp_t *k = kvp_create(0);
    kvp_put(k, kKHz, 0, nullptr);
    EXPECT_EQ(rpm_post_request(RPM_ACTIVE_SET, kClk0, 9, k), 0u);
    rpm_barrier(post(RPM_ACTIVE_SET, 9, 42));
    uint32_t id = rpm_post_request(RPM_ACTIVE_SET, kClk0, 9, k);
    ASSERT_NE(id, 0u);
    rpm_barrier(id);
    EXPECT_EQ(board_rpm_value(0, kClk0, 9, kKHz, nullptr, 0), -1);
    kvp_destroy(k);
    // Every key of a resource at once: a message without key-value data.
    rpm_barrier(post(RPM_ACTIVE_SET, 8, 1));
    id = rpm_post_request(RPM_ACTIVE_SET, kClk0, 8, nullptr);
    ASSERT_NE(id, 0u);
    rpm_barrier(id);
    EXPECT_EQ(board_rpm_value(0, kClk0, 8, kKHz, nullptr, 0), -1);
  });
}

TEST(RpmClient, ChurningPollsTheTransportWithTheInterruptMasked) {
  rpm_test::run([] {
    glink_handle_type ch = rpm_client_channel();
    ASSERT_EQ(glink_rpm_mask_rx_irq(ch, 1), GLINK_STATUS_SUCCESS);
    uint32_t id = post(RPM_ACTIVE_SET, 0, 11);
    rpm_test::settle();
    EXPECT_FALSE(rpm_all_acked());  // the acknowledgement waits in the FIFO
    rpm_churn_queue_locked(id);
    EXPECT_TRUE(rpm_all_acked());
    std::vector<std::string> lines = rpm_test::log_lines();
    EXPECT_NE(index_of(lines, id_text("\tchurning (msg_id: 0x%08x)", id)), std::string::npos);
    ASSERT_EQ(glink_rpm_mask_rx_irq(ch, 0), GLINK_STATUS_SUCCESS);
  });
}

TEST(RpmClient, TheAbortMessageCarriesTheGuardTheRpmAccepts) {
  rpm_test::run([] {
    rpm_msg_to_misc_resource_to_abort();
    rpm_test::settle();
    EXPECT_EQ(board_rpm_abort_count(), 1u);
    EXPECT_TRUE(rpm_all_acked());
    // A wrong guard is answered with an error, which still completes it.
    kvp_t *k = kvp_create(0);
    uint32_t bad = 1;
    kvp_put(k, RPM_KEY('a', 'b', 'r', 't'), 4, &bad);
    uint32_t id = rpm_post_request(RPM_ACTIVE_SET, RPM_KEY('m', 'i', 's', 'c'), 0, k);
    kvp_destroy(k);
    rpm_barrier(id);
    EXPECT_NE(index_of(rpm_test::log_lines(), id_text("rpm_wire_error (msg_id: 0x%08x) (error: malformed command)", id)),
              std::string::npos);
  });
}

// The RPM owns the PMIC's regulators: an active-set request of "smpa" or
// "ldoa" switches the regulator and moves its set point.
TEST(RpmClient, RegulatorRequestsSwitchThePmicsRegulatorsAndSetTheirVoltage) {
  rpm_test::run([] {
    auto request = [](uint32_t type, uint32_t id, uint32_t swen, uint32_t uv) {
      kvp_t *k = kvp_create(0);
      kvp_put(k, RPM_KEY('s', 'w', 'e', 'n'), 4, &swen);
      kvp_put(k, RPM_KEY('u', 'v', 0, 0), 4, &uv);
      uint32_t msg = rpm_post_request(RPM_ACTIVE_SET, type, id, k);
      kvp_destroy(k);
      rpm_barrier(msg);
    };
    const uint32_t smpa = RPM_KEY('s', 'm', 'p', 'a'), ldoa = RPM_KEY('l', 'd', 'o', 'a');
    board_pmic_regulator_state st{};
    request(ldoa, 5, 1, 1800000);
    ASSERT_EQ(board_pmic_regulator(1, 5, &st), 0);
    EXPECT_EQ(st.enabled, 1);
    EXPECT_EQ(st.uv, 1800000u);
    request(ldoa, 5, 0, 9000000);  // held to the LDO's 3.0 V limit
    ASSERT_EQ(board_pmic_regulator(1, 5, &st), 0);
    EXPECT_EQ(st.enabled, 0);
    EXPECT_EQ(st.uv, 3000000u);
    request(smpa, 2, 1, 1200000);
    ASSERT_EQ(board_pmic_regulator(0, 2, &st), 0);
    EXPECT_EQ(st.uv, 1200000u);
    request(smpa, 2, 1, 1806000);  // range 1, up to the next 25 mV step
    ASSERT_EQ(board_pmic_regulator(0, 2, &st), 0);
    EXPECT_EQ(st.uv, 1825000u);
    EXPECT_EQ(board_pmic_regulator(0, 3, &st), -1);
  });
}

}  // namespace
