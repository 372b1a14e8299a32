// The dispatcher as the host and other tasks see it: the first registered
// row whose range holds the command answers; unregistered and short
// commands get the error responses; responses reach the host or the
// requester's callback; delayed responses follow their immediate answer.
#include "diagpkt.h"

#include <gtest/gtest.h>

#include <string.h>

#include "board.h"
#include "diag.h"
#include "diag_test_env.h"
#include "osal.h"
#include "vekt.h"

namespace {

using dgt::bytes;

// Test tables: plain code 0x70 answered by two overlapping tables, the
// first registered winning; code 0x71 matched without a handler; 0x72
// answered by nothing.
void *answer_a(void *request, uint16_t length) {
  auto *rsp = static_cast<uint8_t *>(diagpkt_response_alloc(*static_cast<uint8_t *>(request), 2));
  if (rsp) rsp[1] = 0xA0 + (uint8_t)length;
  return rsp;
}
void *answer_b(void *request, uint16_t) {
  auto *rsp = static_cast<uint8_t *>(diagpkt_response_alloc(*static_cast<uint8_t *>(request), 2));
  if (rsp) rsp[1] = 0xB0;
  return rsp;
}
void *answer_none(void *, uint16_t) { return nullptr; }

const diagpkt_table_entry kRowsA[] = {{0x70, 0x70, answer_a, 0}, {0x71, 0x71, nullptr, 1}, {0x72, 0x72, answer_none, 0}};
const diagpkt_table_entry kRowsB[] = {{0x6F, 0x74, answer_b, 0}};
diagpkt_table_desc g_a = {0, 0xFF, 0xFF, 3, DIAGPKT_PROC_ANY, DIAGPKT_NO_PORT, kRowsA};
diagpkt_table_desc g_b = {0, 0xFF, 0xFF, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kRowsB};

void register_tables() {
  diagpkt_table_register(&g_a);
  diagpkt_table_register(&g_b);
}

TEST(Diagpkt, FirstRegisteredRowWhoseRangeHoldsTheCommandAnswers) {
  dgt::isolated([] {
    register_tables();
    EXPECT_EQ(g_a.proc_id, DIAGPKT_PROC_LOCAL); // processor 0xFF is stored as 1
    dgt::send({0x70, 1, 2});
    EXPECT_EQ(dgt::wait_prefix({0x70}), (bytes{0x70, 0xA3}));
    dgt::send({0x74});
    EXPECT_EQ(dgt::wait_prefix({0x74}), (bytes{0x74, 0xB0}));
  });
}

TEST(Diagpkt, UnregisteredCommandGetsError19WithAtMost16RequestBytes) {
  dgt::isolated([] {
    bytes req(40);
    for (size_t i = 0; i < req.size(); i++) req[i] = (uint8_t)(0x7B + i);
    dgt::send(req);
    bytes expect = {19};
    expect.insert(expect.end(), req.begin(), req.begin() + 16);
    EXPECT_EQ(dgt::wait_prefix({19}), expect);
    // Unregistered subsystem commands too.
    dgt::send({75, 0x66, 0x01, 0x00});
    EXPECT_EQ(dgt::wait_prefix({19}), (bytes{19, 75, 0x66, 0x01, 0x00}));
  });
}

TEST(Diagpkt, SubsystemCommandShorterThanItsHeaderGetsError21) {
  dgt::isolated([] {
    dgt::send({75, 18, 0x18});
    EXPECT_EQ(dgt::wait_prefix({21}), (bytes{21, 75, 18, 0x18}));
    dgt::send({128, 18});
    EXPECT_EQ(dgt::wait_prefix({21}), (bytes{21, 128, 18}));
  });
}

TEST(Diagpkt, RowsWithoutAResponseSendNothing) {
  dgt::isolated([] {
    register_tables();
    dgt::send({0x71});
    dgt::send({0x72});
    dgt::send({0x7B});
    // Requests are served in order: by the answer to the third the first two are done.
    EXPECT_EQ(dgt::wait_prefix({19}), (bytes{19, 0x7B}));
    for (const bytes &p : dgt::host().packets) EXPECT_TRUE(p[0] != 0x71 && p[0] != 0x72 && p[1] != 0x71) << (int)p[0];
  });
}

struct completion {
  int calls = 0;
  bytes response;
  bool null_response = false;
};

void on_done(const void *response, uint32_t length, void *parameter) {
  auto *c = static_cast<completion *>(parameter);
  c->calls++;
  c->null_response = response == nullptr;
  if (response) c->response.assign(static_cast<const uint8_t *>(response), static_cast<const uint8_t *>(response) + length);
}

TEST(Diagpkt, QueuedRequestsAnswerTheirCallbackNotTheHost) {
  dgt::isolated([] {
    register_tables();
    static completion answered, silent, unknown;
    const uint8_t a[] = {0x70, 9}, s[] = {0x72}, u[] = {0x7A, 1};
    ASSERT_TRUE(diag_queue_request(a, sizeof a, on_done, &answered));
    ASSERT_TRUE(diag_queue_request(s, sizeof s, on_done, &silent));
    ASSERT_TRUE(diag_queue_request(u, sizeof u, on_done, &unknown));
    EXPECT_FALSE(diag_queue_request(a, 0, on_done, &answered));
    dgt::idle(20);
    EXPECT_EQ(answered.calls, 1);
    EXPECT_EQ(answered.response, (bytes{0x70, 0xA2}));
    // A handler that gives no response still ends its request.
    EXPECT_EQ(silent.calls, 1);
    EXPECT_TRUE(silent.null_response);
    // An unregistered request's requester is told so as well.
    EXPECT_EQ(unknown.calls, 1);
    EXPECT_EQ(unknown.response, (bytes{19, 0x7A, 1}));
    EXPECT_EQ(diag_activity_get() & DIAG_ACTIVITY_CALLBACK, 0u);
    for (const bytes &p : dgt::host().packets) EXPECT_TRUE(p[0] != 0x70 && p[0] != 19) << (int)p[0];
  });
}

// Handlers for the response-limit checks, run on the diag task.
struct limits_seen {
  bool fits = false, refused = false;
  uint32_t dropped_before = 0, dropped_after = 0;
} g_limits;

void *limits(void *, uint16_t) {
  void *ok = diagpkt_response_alloc(0x75, 8162);
  g_limits.fits = ok != nullptr;
  diagpkt_response_free(ok);
  g_limits.dropped_before = diagpkt_dropped_rsp_count();
  g_limits.refused = diagpkt_response_alloc(0x75, 8163) == nullptr;
  g_limits.dropped_after = diagpkt_dropped_rsp_count();
  auto *rsp = static_cast<uint8_t *>(diagpkt_response_alloc(0x75, 1));
  diagpkt_response_commit(rsp);
  diagpkt_response_commit(rsp); // a second commit is harmless
  return rsp;
}

void *overrun(void *, uint16_t) {
  auto *rsp = static_cast<uint8_t *>(diagpkt_response_alloc(0x76, 4));
  rsp[4] = 0; // the byte after the last
  return rsp;
}

const diagpkt_table_entry kLimitRows[] = {{0x75, 0x75, limits, 0}, {0x76, 0x76, overrun, 0}};
diagpkt_table_desc g_limit_table = {0, 0xFF, 0xFF, 2, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kLimitRows};

TEST(Diagpkt, ResponseOf8162BytesFitsAnd8163IsRefusedAndCounted) {
  dgt::isolated([] {
    diagpkt_table_register(&g_limit_table);
    dgt::send({0x75});
    EXPECT_EQ(dgt::wait_prefix({0x75}), (bytes{0x75}));
    EXPECT_TRUE(g_limits.fits);
    EXPECT_TRUE(g_limits.refused);
    EXPECT_EQ(g_limits.dropped_after, g_limits.dropped_before + 1);
    // Committed twice, sent once.
    dgt::send({0x7B});
    ASSERT_EQ(dgt::wait_prefix({19}), (bytes{19, 0x7B}));
    int copies = 0;
    for (const bytes &p : dgt::host().packets) copies += p == bytes{0x75};
    EXPECT_EQ(copies, 1);
    // Off the diag task there are no immediate responses.
    EXPECT_EQ(diagpkt_response_alloc(0x75, 1), nullptr);
  });
}

TEST(Diagpkt, WritingPastAResponseIsFatalAtCommit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dgt::run([] {
    diagpkt_table_register(&g_limit_table);
    dgt::send({0x76});
    dgt::idle(100);
  }),
              ::testing::ExitedWithCode(BOARD_EXIT_RESET), "");
}

// A delayed subsystem table: the immediate answer carries the delayed id,
// the delayed one comes later from another task.
uint16_t g_delayed_id;

void *delayed_cmd(void *request, uint16_t length) {
  if (length != 4) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  auto *rsp = diagpkt_delay_subsys_response_alloc(0x66, 0x0102, 12);
  g_delayed_id = diagpkt_subsys_get_delayed_rsp_id(rsp);
  diagpkt_response_commit(rsp);
  return rsp;
}

const diagpkt_table_entry kDelayedRows[] = {{0x0102, 0x0102, delayed_cmd, 0}};
diagpkt_table_desc g_delayed_table = {1, DIAG_SUBSYS_CMD_VER_2_F, 0x66, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT,
                                      kDelayedRows};

TEST(Diagpkt, DelayedResponseFollowsItsImmediateAnswerWithTheSameId) {
  dgt::isolated([] {
    diagpkt_table_register(&g_delayed_table);
    dgt::send({128, 0x66, 0x02, 0x01});
    bytes first = dgt::wait_prefix({128, 0x66});
    ASSERT_EQ(first.size(), 12u);
    uint16_t id, count;
    memcpy(&id, &first[8], 2);
    memcpy(&count, &first[10], 2);
    EXPECT_NE(id, 0);
    EXPECT_EQ(id, g_delayed_id);
    EXPECT_EQ(count, 0);

    // From this task, as a worker would answer later.
    auto *later = static_cast<uint8_t *>(diagpkt_delay_subsys_alloc(0x66, 0x0102, g_delayed_id, 14));
    ASSERT_NE(later, nullptr);
    later[12] = 0xCA;
    later[13] = 0xFE;
    diagpkt_subsys_set_status(later, 7);
    diagpkt_delay_commit(later);
    bytes second = dgt::wait_prefix({128, 0x66});
    ASSERT_EQ(second.size(), 14u);
    memcpy(&id, &second[8], 2);
    memcpy(&count, &second[10], 2);
    EXPECT_EQ(id, g_delayed_id);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(second[4], 7);
    EXPECT_EQ(second[13], 0xFE);
    EXPECT_EQ(diagpkt_delay_alloc(128, DIAGPKT_DELAY_MAX_LEN + 1), nullptr);
  });
}

// A table a worker task registers while the diag task is serving.
void *answer_late(void *request, uint16_t) {
  auto *rsp = static_cast<uint8_t *>(diagpkt_response_alloc(*static_cast<uint8_t *>(request), 2));
  if (rsp) rsp[1] = 0x1A;
  return rsp;
}
const diagpkt_table_entry kLateRows[] = {{0x77, 0x77, answer_late, 0}};
diagpkt_table_desc g_late = {0, 0xFF, 0xFF, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kLateRows};

vekt_signal_t g_late_done;

void *register_late(void *) {
  diagpkt_table_register(&g_late);
  vekt_signal_set(&g_late_done, 1);
  return nullptr;
}

TEST(Diagpkt, TableRegisteredFromAnotherTaskAfterARequestWasServedAnswers) {
  dgt::isolated([] {
    register_tables();
    dgt::send({0x70, 1});
    ASSERT_EQ(dgt::wait_prefix({0x70}), (bytes{0x70, 0xA2}));
    // The lookup's lock is free again for a task of lower priority than diag.
    vekt_signal_init(&g_late_done);
    static osal_tcb_type worker;
    const osal_thread_attr_type attr = {0x1000, register_late, nullptr, "late_reg", 230};
    ASSERT_EQ(osal_create_thread(&worker, &attr), OSAL_SUCCESS);
    vekt_signal_wait(&g_late_done, 1, VEKT_SIGNAL_ANY);
    dgt::send({0x77});
    EXPECT_EQ(dgt::wait_prefix({0x77}), (bytes{0x77, 0x1A}));
  });
}

TEST(Diagpkt, DelayedResponseWithoutAHostIsDroppedLikeAnImmediateOne) {
  dgt::isolated([] {
    auto delayed = [](uint8_t marker) {
      auto *r = static_cast<uint8_t *>(diagpkt_delay_subsys_alloc(0x66, 0x0102, 5, 13));
      ASSERT_NE(r, nullptr);
      r[12] = marker;
      diagpkt_delay_commit(r);
    };
    delayed(0xAA);  // no host tool has spoken yet
    dgt::idle(50);
    dgt::send({0x7B});  // now it has
    ASSERT_EQ(dgt::wait_prefix({19}), (bytes{19, 0x7B}));
    delayed(0xBB);
    bytes got = dgt::wait_prefix({128, 0x66});
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[12], 0xBB);
    dgt::idle(50);
    for (const bytes &p : dgt::host().packets) EXPECT_FALSE(p.size() == 13 && p[0] == 128 && p[12] == 0xAA);
  });
}

TEST(Diagpkt, TableReportListsTheRegisteredTablesInDelayedResponses) {
  dgt::isolated([] {
    register_tables();
    dgt::send({128, 18, 0x06, 0x02, 1});
    bytes first = dgt::wait_prefix({128, 18, 0x06, 0x02});
    ASSERT_EQ(first.size(), 14u);
    EXPECT_EQ(first[12], 1);
    uint8_t tables = first[13];
    EXPECT_GE(tables, 3); // the service's own, and the two of this test
    bytes list = dgt::wait_prefix({128, 18, 0x06, 0x02});
    ASSERT_GT(list.size(), 12u);
    EXPECT_EQ(list[10], 1); // response count
    EXPECT_EQ(memcmp(&list[8], &first[8], 2), 0);
    // The last two tables are this test's, each {code, subsystem, processor, rows} and its ranges.
    const uint8_t tail[] = {0xFF, 0, 0xFF, 0, 1, 0, 3, 0, 0x70, 0, 0x70, 0, 0x71, 0, 0x71, 0, 0x72, 0, 0x72, 0,
                            0xFF, 0, 0xFF, 0, 1, 0, 1, 0, 0x6F, 0, 0x74, 0};
    ASSERT_GE(list.size(), 12 + sizeof tail);
    EXPECT_EQ(memcmp(list.data() + list.size() - sizeof tail, tail, sizeof tail), 0);
    dgt::send({128, 18, 0x06, 0x02, 7});
    EXPECT_EQ(dgt::wait_prefix({19}), (bytes{19, 128, 18, 0x06, 0x02, 7}));
    dgt::send({128, 18, 0x06, 0x02});
    EXPECT_EQ(dgt::wait_prefix({21}), (bytes{21, 128, 18, 0x06, 0x02}));
  });
}

TEST(Diagpkt, WhileTheFilterIsOnRequestsOutsideTheAllowListGoUnanswered) {
  dgt::isolated([] {
    diagpkt_set_filter(1);
    dgt::send({75, 18, 0x58, 0x02}); // subsystem 18 code 600, which nothing registers
    dgt::send({0x0C});               // allowed: answered (19, nothing registered)
    EXPECT_EQ(dgt::wait_prefix({19}), (bytes{19, 0x0C}));
    for (const bytes &p : dgt::host().packets) EXPECT_NE(p, (bytes{19, 75, 18, 0x58, 0x02}));
    diagpkt_set_filter(0);
    dgt::send({75, 18, 0x58, 0x02});
    EXPECT_EQ(dgt::wait_prefix({19}), (bytes{19, 75, 18, 0x58, 0x02}));
  });
}

TEST(Diagpkt, DelayedIdsWrapToOneOnlyWithTheWrapFlag) {
  diagpkt_delay_wrap_reset();
  EXPECT_EQ(diagpkt_next_delayed_rsp_id(65535), 65535);
  EXPECT_EQ(diagpkt_next_delayed_rsp_id(41), 42);
  uint32_t before = diagpkt_set_wrap_flag(1);
  EXPECT_EQ(diagpkt_next_delayed_rsp_id(65535), 1);
  EXPECT_EQ(diagpkt_set_wrap_flag(1), before + 1);
  diagpkt_delay_wrap_reset();
}

TEST(Diagpkt, SubsystemGettersReadOnlySubsystemPackets) {
  const uint8_t sub[] = {75, 18, 0x18, 0x02}, v2[] = {128, 50, 3, 0}, plain[] = {0x1D, 1, 2, 3};
  EXPECT_EQ(diagpkt_subsys_cmd_code_get(sub), 536);
  EXPECT_EQ(diagpkt_subsys_id_get(v2), 50);
  EXPECT_EQ(diagpkt_subsys_cmd_code_get(plain), 0xFFFF);
  EXPECT_EQ(diagpkt_subsys_id_get(plain), 255);
  EXPECT_EQ(diagpkt_subsys_cmd_code_get(nullptr), 0xFFFF);
}

} // namespace
