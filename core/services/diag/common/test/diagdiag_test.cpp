// The common diagnostic commands and the F3 trace ring's command, answered
// through the dispatcher as a host tool sees them.
#include "diagdiag.h"

#include <ctype.h>
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <utility>

#include "diag_event.h"
#include "diag_test_env.h"
#include "diagbuf.h"
#include "f3_msg.h"
#include "f3_trace.h"

namespace {

using dgt::bytes;

TEST(DiagDiag, VersionAnswersWith55BytesOfTheBuildsIdentification) {
  dgt::isolated([] {
    dgt::send({0});
    bytes r = dgt::wait_prefix({0});
    ASSERT_EQ(r.size(), 55u);
    // The build's date as the compiler writes it ("Mmm dd yyyy"), twice:
    // the firmware may have been compiled on another day than this test.
    const std::string date(r.begin() + 1, r.begin() + 12);
    EXPECT_EQ(date.size(), std::string(__DATE__).size());
    EXPECT_TRUE(isupper((unsigned char)date[0]) && date[3] == ' ' && date[6] == ' ' && isdigit((unsigned char)date[7]))
        << date;
    EXPECT_EQ(r[14], ':');  // "hh:mm:ss"
    EXPECT_EQ(r[17], ':');
    EXPECT_EQ(std::string(r.begin() + 20, r.begin() + 31), date);
    EXPECT_EQ(r[47], 0);
    EXPECT_EQ(r[48], 0);
    EXPECT_EQ(r[49], 0xFF);
    EXPECT_EQ(r[50] | r[51] | r[52], 0);
  });
}

TEST(DiagDiag, ExtendedBuildIdAnswersWithItsCommandCodeAndVersionOne) {
  dgt::isolated([] {
    dgt::send({124});
    bytes r = dgt::wait_prefix({124, 1, 0, 0});
    EXPECT_EQ(r.size(), 16u);
    EXPECT_EQ(r[14] | r[15], 0);  // two empty strings
  });
}

TEST(DiagDiag, SubsystemCommandsAnswerTheirSizesAndLengthsAreChecked) {
  dgt::isolated([] {
    // 18/85: the largest response.
    dgt::send({75, 18, 85, 0});
    bytes r = dgt::wait_prefix({75, 18, 85, 0});
    ASSERT_EQ(r.size(), 8u);
    uint32_t v;
    memcpy(&v, &r[4], 4);
    EXPECT_EQ(v, 16384u);
    // 18/40: the request's bytes behind a time stamp, then a 0.
    dgt::send({75, 18, 40, 0, 0xAB, 0xCD});
    r = dgt::wait_prefix({75, 18, 40, 0});
    ASSERT_EQ(r.size(), 6u + 9u);
    EXPECT_EQ(r[12], 0xAB);
    EXPECT_EQ(r[13], 0xCD);
    EXPECT_EQ(r[14], 0);
    // 50/6 takes exactly 4 bytes.
    dgt::send({75, 50, 6, 0, 1});
    r = dgt::wait_prefix({21});
    EXPECT_EQ(r, (bytes{21, 75, 50, 6, 0, 1}));
    dgt::send({75, 50, 3, 0});
    r = dgt::wait_prefix({75, 50, 3, 0});
    EXPECT_EQ(r, (bytes{75, 50, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  });
}

bytes trace_cmd(uint32_t sub, uint32_t control, uint32_t detail, size_t length = 16) {
  bytes r = {75, 18, 0x0E, 0x02};
  for (uint32_t w : {sub, control, detail})
    for (int i = 0; i < 4; i++) r.push_back((uint8_t)(w >> (8 * i)));
  r.resize(length);
  return r;
}

TEST(DiagDiag, TheTraceRingCommandSetsTheConfigurationAndRefusesBadRequests) {
  dgt::isolated([] {
    diag_f3_trace();
    dgt::send(trace_cmd(0, 0x09, 0x13));
    EXPECT_EQ(dgt::wait_prefix({75, 18, 0x0E, 0x02}), (bytes{75, 18, 0x0E, 0x02, 0, 0, 0, 0}));
    EXPECT_EQ(f3_trace_ctl.control, 0x09);
    EXPECT_EQ(f3_trace_ctl.detail, 0x13);
    EXPECT_EQ(f3_trace_ctl.level_filter, 0x2u);
    EXPECT_EQ(f3_trace_ctl.config_source, F3_TRACE_SOURCE_DIAG);
    // Too short for a sub-command, a sub-command other than 0, too short
    // for the values: none of them changes the configuration.
    dgt::send(trace_cmd(0, 1, 0xFF, 7));
    EXPECT_EQ(dgt::wait_prefix({21})[0], 21);
    dgt::send(trace_cmd(1, 1, 0xFF));
    EXPECT_EQ(dgt::wait_prefix({20})[0], 20);
    dgt::send(trace_cmd(0, 1, 0xFF, 12));
    EXPECT_EQ(dgt::wait_prefix({20})[0], 20);
    EXPECT_EQ(f3_trace_ctl.control, 0x09);
  });
}

uint32_t word_at(const bytes &r, size_t at) {
  uint32_t v = 0;
  if (r.size() >= at + 4) memcpy(&v, &r[at], 4);
  return v;
}

bytes ask(const bytes &request) {
  dgt::send(request);
  return dgt::wait_prefix(bytes(request.begin(), request.begin() + 4));
}

TEST(DiagDiag, SettingCommandsCheckTheirLengthsWithError21) {
  dgt::isolated([] {
    // Each command with one byte too many.
    for (const bytes &req : {bytes{75, 18, 93, 0, 0}, bytes{75, 18, 94, 0, 0, 0, 0, 0, 0},
                             bytes{75, 18, 95, 0, 1, 0, 0}, bytes{75, 18, 0x04, 0x02, 0},
                             bytes{75, 18, 0x0C, 0x02, 1, 0}, bytes{75, 18, 0x0D, 0x02, 0},
                             bytes{75, 18, 0x16, 0x02, 5, 5, 5}}) {
      dgt::send(req);
      bytes expect = {21};
      expect.insert(expect.end(), req.begin(), req.end());
      EXPECT_EQ(dgt::wait_prefix({21}), expect);
    }
    EXPECT_EQ(diagbuf_hdlc_off(), 0);
  });
}

TEST(DiagDiag, TheDropReportIsStoredAtLeastFiveAndThePresetQueriesAnswer) {
  dgt::isolated([] {
    EXPECT_EQ(ask({75, 18, 0x16, 0x02, 3, 9}), (bytes{75, 18, 0x16, 0x02, 5, 9}));
    EXPECT_EQ(ask({75, 18, 0x17, 0x02}).size(), 8u);
    EXPECT_EQ(ask({75, 18, 0x0D, 0x02}), (bytes{75, 18, 0x0D, 0x02, 1}));
    EXPECT_EQ(ask({75, 18, 0x0C, 0x02, 2}), (bytes{75, 18, 0x0C, 0x02, 2, 1}));  // refused
    EXPECT_EQ(ask({75, 18, 0x0C, 0x02, 1}), (bytes{75, 18, 0x0C, 0x02, 1, 0}));
    bytes busy = ask({75, 18, 0x04, 0x02});
    ASSERT_EQ(busy.size(), 16u);
    // The request came from the host tool.
    EXPECT_TRUE(word_at(busy, 8) & 1u);
  });
}

TEST(DiagDiag, CountersCountAndTheClearingCommandsClearOnlyTheirKind) {
  dgt::isolated([] {
    // Message masks on (once the task's start has cleared them), so that
    // messages take kind 1 records.
    ask({75, 18, 85, 0});
    msg_set_all_masks(0xFFFFFFFFu, 0);
    for (int i = 0; i < 3; i++) F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, "counted");
    uint32_t alloc1 = word_at(ask({75, 18, 49, 0}), 4);
    EXPECT_GE(alloc1, 3u);
    diag_event_set_all(1, 0);
    diag_event_report(414);
    EXPECT_GE(word_at(ask({75, 18, 50, 0}), 4), 1u);
    // Nothing more is produced from here on.
    msg_set_all_masks(0, 0);
    diag_event_set_all(0, 0);
    // Kind 2 cleared: kind 1 keeps its count.
    EXPECT_EQ(word_at(ask({75, 18, 47, 0}), 4), 0u);
    EXPECT_GE(word_at(ask({75, 18, 49, 0}), 4), alloc1);
    EXPECT_EQ(word_at(ask({75, 18, 43, 0}), 4), 0u);
    // The clear's own answer and this query are not kind 1 records.
    EXPECT_EQ(word_at(ask({75, 18, 49, 0}), 4), 0u);
    EXPECT_EQ(word_at(ask({75, 18, 45, 0}), 4), 0u);
    EXPECT_EQ(word_at(ask({75, 18, 50, 0}), 4), 0u);
    bytes shortages = ask({75, 18, 0x03, 0x02});
    EXPECT_EQ(shortages, (bytes{75, 18, 0x03, 0x02, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  });
}

TEST(DiagDiag, TheDelayedResponseTestSendsNResponsesUnderOneId) {
  dgt::isolated([] {
    dgt::send({128, 18, 0x15, 0x02, 3, 0});
    bytes first = dgt::wait_prefix({128, 18, 0x15, 0x02});
    ASSERT_EQ(first.size(), 12u);
    auto count = [](const bytes &r) { return (uint16_t)(r[10] | r[11] << 8); };
    EXPECT_EQ(count(first), 0x8000u);
    for (uint16_t expect : {0x8001, 0x8002, 3}) {
      bytes r = dgt::wait_prefix({128, 18, 0x15, 0x02});
      ASSERT_EQ(r.size(), 12u);
      EXPECT_EQ(r[8] | r[9] << 8, first[8] | first[9] << 8);
      EXPECT_EQ(count(r), expect);
    }
    dgt::send({128, 18, 0x15, 0x02, 0, 0});
    EXPECT_EQ(dgt::wait_prefix({20}), (bytes{20, 128, 18, 0x15, 0x02, 0, 0}));
    dgt::send({128, 18, 0x15, 0x02, 0x00, 0x10});
    EXPECT_EQ(dgt::wait_prefix({20})[0], 20);
    dgt::send({128, 18, 0x15, 0x02, 1});
    EXPECT_EQ(dgt::wait_prefix({21})[0], 21);
  });
}

TEST(DiagDiag, HdlcEncodingOffSendsPacketsUnframedUntilItIsTurnedBackOn) {
  dgt::isolated([] {
    dgt::send({75, 18, 95, 0, 1, 0, 0, 0});
    dgt::idle(500);
    const bytes raw = {75, 18, 95, 0, 1, 0, 0, 0};
    bytes &out = dgt::host().outbound;
    ASSERT_GE(out.size(), raw.size());
    EXPECT_EQ(bytes(out.end() - (long)raw.size(), out.end()), raw);
    dgt::send({75, 18, 95, 0, 0, 0, 0, 0});
    dgt::idle(500);
    // Framed again: the host decodes answers once more.
    EXPECT_EQ(ask({75, 18, 85, 0}).size(), 8u);
  });
}

TEST(DiagDiag, TheIdWrapSettingIsOffUntilTheEnableCommand) {
  dgt::isolated([] {
    EXPECT_EQ(ask({75, 50, 1, 0}), (bytes{75, 50, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ask({75, 50, 2, 0}), (bytes{75, 50, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ask({75, 50, 1, 0}), (bytes{75, 50, 1, 0, 1, 0, 0, 0}));
  });
}

bytes stress_request(std::initializer_list<std::pair<uint16_t, uint32_t>> tasks) {
  bytes r = {75, 18, 6, 0};
  uint32_t n = (uint32_t)tasks.size();
  for (int i = 0; i < 4; i++) r.push_back((uint8_t)(n >> (8 * i)));
  for (auto [kind, count] : tasks) {
    bytes d(16, 0);
    d[0] = 1;  // relative to diag, one step more urgent
    d[2] = 1;
    d[4] = (uint8_t)kind;
    d[5] = (uint8_t)(kind >> 8);
    memcpy(&d[8], &count, 4);
    d[12] = 10;  // 10 ms between items
    r.insert(r.end(), d.begin(), d.end());
  }
  return r;
}

TEST(DiagDiag, TheStressTestEchoesItsRequestAndItsThreadsSendTheirTrafficAndEnd) {
  dgt::isolated([] {
    // The task clears every mask at the end of its start, which may come
    // after the boot: its first answer shows that it is done.
    ask({75, 18, 85, 0});
    msg_set_all_masks(0xFFFFFFFFu, 0);
    diag_event_set_all(1, 0);
    uint32_t msgs = diagbuf_count_get(DIAGBUF_CNT_ALLOC_1);
    uint32_t events = diag_event_alloc_count();
    bytes req = stress_request({{3, 5}, {17, 4}});
    EXPECT_EQ(ask(req), req);
    dgt::idle(500);
    EXPECT_GE(diagbuf_count_get(DIAGBUF_CNT_ALLOC_1) - msgs, 5u);
    EXPECT_GE(diag_event_alloc_count() - events, 4u);
    // The finished threads were reaped: a second test runs the same way.
    msgs = diagbuf_count_get(DIAGBUF_CNT_ALLOC_1);
    req = stress_request({{1, 3}});
    EXPECT_EQ(ask(req), req);
    dgt::idle(500);
    EXPECT_GE(diagbuf_count_get(DIAGBUF_CNT_ALLOC_1) - msgs, 3u);
  });
}

TEST(DiagDiag, TheStressTestRefusesABadLengthAndAnUnknownKind) {
  dgt::isolated([] {
    bytes req = stress_request({{3, 1}, {3, 1}});
    req.pop_back();  // 39 bytes for two tasks
    dgt::send(req);
    EXPECT_EQ(dgt::wait_prefix({21})[0], 21);
    uint32_t msgs = diagbuf_count_get(DIAGBUF_CNT_ALLOC_1);
    dgt::send(stress_request({{3, 1}, {9, 1}}));
    EXPECT_EQ(dgt::wait_prefix({20})[0], 20);
    dgt::idle(100);
    EXPECT_EQ(diagbuf_count_get(DIAGBUF_CNT_ALLOC_1), msgs);  // no thread started for the good one either
  });
}

// No memory command is served: a host can neither read nor write memory
// through the service, at any address.
TEST(DiagDiag, MemoryPeekAndPokeAreRefusedWithError19) {
  dgt::isolated([] {
    static volatile uint32_t target = 0x11223344u;
    uint32_t addr = (uint32_t)(uintptr_t)&target;
    for (uint8_t code : {2, 3, 4, 5, 6, 7}) {
      bytes req = {code};
      for (int i = 0; i < 4; i++) req.push_back((uint8_t)(addr >> (8 * i)));
      req.insert(req.end(), {1, 0, 0xAA, 0xBB, 0xCC, 0xDD});
      dgt::send(req);
      bytes r = dgt::wait_prefix({19});
      ASSERT_FALSE(r.empty());
      EXPECT_EQ(r[1], code);
    }
    EXPECT_EQ(target, 0x11223344u);
  });
}

}  // namespace
