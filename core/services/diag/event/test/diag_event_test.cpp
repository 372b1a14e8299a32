// The event service as the host tool sees it: report packets that batch
// queued events with shortened time stamps, drop records, and the mask
// commands.
#include "diag_event.h"

#include <gtest/gtest.h>

#include <vector>

#include "diag_test_env.h"

namespace {

using dgt::bytes;

struct event {
  uint16_t id;
  bool truncated;
  uint64_t ts; // full, or bits 8 to 23 when truncated
  bytes payload;
};

// The events of one report packet {0x60, length, events}.
std::vector<event> parse(const bytes &p) {
  std::vector<event> out;
  EXPECT_EQ(p[0], EVENT_REPORT_CODE);
  EXPECT_EQ(static_cast<size_t>(p[1] | p[2] << 8), p.size() - 3);
  size_t at = 3;
  while (at < p.size()) {
    event e;
    const uint16_t field = static_cast<uint16_t>(p[at] | p[at + 1] << 8);
    at += 2;
    e.id = field & 0xFFF;
    EXPECT_EQ(field & 0x1000, 0);
    e.truncated = field & 0x8000;
    const size_t ts_bytes = e.truncated ? 2 : 8;
    e.ts = 0;
    for (size_t i = 0; i < ts_bytes; i++) e.ts |= static_cast<uint64_t>(p[at + i]) << (8 * i);
    at += ts_bytes;
    uint32_t length = (field >> 13) & 3;
    if (length == 3) length = p[at++];
    e.payload.assign(p.begin() + at, p.begin() + at + length);
    at += length;
    out.push_back(e);
  }
  return out;
}

// A report (not the 3-byte answer to 0x60) that holds event id.
std::vector<event> wait_report_with(uint16_t id, uint32_t ms = 3000) {
  bytes p = dgt::wait_packet(
      [id](const bytes &pkt) {
        if (pkt[0] != EVENT_REPORT_CODE || pkt.size() <= 3) return false;
        for (const event &e : parse(pkt))
          if (e.id == id) return true;
        return false;
      },
      ms);
  return p.empty() ? std::vector<event>{} : parse(p);
}

void tool_reports_all() {
  dgt::send({EVENT_REPORT_CODE, 1});
  EXPECT_EQ(dgt::wait_prefix({EVENT_REPORT_CODE}), (bytes{EVENT_REPORT_CODE, 0, 0}));
}

TEST(DiagEvent, TwoEventsCloseInTimeLeaveInOneReportTheSecondWithATruncatedTimeStamp) {
  dgt::isolated([] {
    tool_reports_all();
    const uint8_t two[] = {0xA1, 0xA2}, three[] = {0xB1, 0xB2, 0xB3};
    diag_event_report_payload(5, sizeof two, two);
    diag_event_report_payload(6, sizeof three, three);
    std::vector<event> r = wait_report_with(5);
    ASSERT_GE(r.size(), 2u);
    size_t i = 0;
    while (r[i].id != 5) i++;
    ASSERT_LT(i + 1, r.size());
    const event &a = r[i], &b = r[i + 1];
    EXPECT_EQ(b.id, 6);
    EXPECT_EQ(a.payload, bytes(two, two + 2));
    EXPECT_EQ(b.payload, bytes(three, three + 3));
    EXPECT_TRUE(b.truncated);
    EXPECT_EQ(b.ts, (a.ts >> 8) & 0xFFFF);
    EXPECT_FALSE(r[0].truncated); // a packet's first event carries the full stamp
  });
}

TEST(DiagEvent, LastKnownIdIsReportedAndTheNextNever) {
  dgt::isolated([] {
    tool_reports_all();
    EXPECT_FALSE(diag_event_enabled(EVENT_LAST_ID + 1));
    diag_event_report(EVENT_LAST_ID + 1);
    diag_event_report(EVENT_LAST_ID);
    std::vector<event> r = wait_report_with(EVENT_LAST_ID);
    ASSERT_FALSE(r.empty());
    for (const event &e : r) EXPECT_NE(e.id, (EVENT_LAST_ID + 1) & 0xFFF);
  });
}

TEST(DiagEvent, EventAfterLostOnesIsPrecededByADropRecordWithTheCount) {
  dgt::isolated([] {
    tool_reports_all();
    // Fill the event heap: the diag task cannot run while this body does not block.
    uint8_t payload[250] = {};
    uint32_t queued = 0;
    while (diag_event_report_payload_ext(7, sizeof payload, payload, 0, nullptr)) queued++;
    ASSERT_GT(queued, 0u);
    dgt::idle(2000);
    diag_event_report(8);
    std::vector<event> r = wait_report_with(8);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].id, EVENT_DROP_ID);
    EXPECT_EQ(r[0].payload, (bytes{1, 0, 0, 0}));
    EXPECT_EQ(r[1].id, 8);
  });
}

TEST(DiagEvent, MaskSetWith12BitsKeepsTheUpperBitsOfItsSecondByte) {
  dgt::isolated([] {
    dgt::send({0x82, 0, 0, 0, 16, 0, 0xFF, 0xFF});
    EXPECT_EQ(dgt::wait_prefix({0x82}).size(), 6u + EVENT_MASK_BYTES);
    dgt::send({0x82, 0, 0, 0, 12, 0, 0x00, 0x00});
    bytes rsp = dgt::wait_prefix({0x82});
    ASSERT_GT(rsp.size(), 7u);
    EXPECT_EQ(rsp[6], 0x00);
    EXPECT_EQ(rsp[7], 0xF0);
    EXPECT_FALSE(diag_event_enabled(11));
    EXPECT_TRUE(diag_event_enabled(12));
    EXPECT_TRUE(diag_event_enabled(15));
  });
}

TEST(DiagEvent, MaskQuerySizesItsAnswerByTheRemoteSidesLastId) {
  dgt::isolated([] {
    diag_event_set_last_id(100);
    dgt::send({0x81});
    bytes rsp = dgt::wait_prefix({0x81});
    ASSERT_EQ(rsp.size(), 6u + 13);
    EXPECT_EQ(rsp[4] | rsp[5] << 8, 101);
    // A remote id beyond the build's mask is answered with the mask it has.
    diag_event_set_last_id(5000);
    dgt::send({0x81});
    EXPECT_EQ(dgt::wait_prefix({0x81}).size(), 6u + EVENT_MASK_BYTES);
  });
}

TEST(DiagEvent, PresetCommandGetsSetsAndSetsAll) {
  dgt::isolated([] {
    dgt::send({75, 18, 96, 0, 1, 3, 1, 1}); // stream 1, set all, preset 1, on
    EXPECT_EQ(dgt::wait_prefix({75, 18, 96, 0}), (bytes{75, 18, 96, 0, 1, 3, 1, 1, 0}));
    EXPECT_TRUE(diag_event_enabled(3000));
    dgt::send({75, 18, 96, 0, 1, 2, 1, 8, 0, 0x01}); // set: 8 bits, only event 0
    bytes set = dgt::wait_prefix({75, 18, 96, 0});
    ASSERT_GE(set.size(), 11u);
    EXPECT_EQ(set[10], 0x01);
    EXPECT_FALSE(diag_event_enabled(1));
    EXPECT_TRUE(diag_event_enabled(8));
  });
}

TEST(DiagEvent, InvalidMaskRequestsGetError20) {
  const bytes bad[] = {
      {75, 18, 96, 0, 3, 1, 1, 0}, // stream 3
      {75, 18, 96, 0, 1, 1, 2, 0}, // preset 2
      {75, 18, 96, 0, 1, 1, 0, 0}, // preset 0 allows only set all
      {75, 18, 0x07, 0x02, 1, 0},  // 519 of the wrong length
  };
  dgt::isolated([&bad] {
    for (const bytes &req : bad) {
      dgt::send(req);
      bytes rsp = req;
      rsp.insert(rsp.begin(), 20);
      EXPECT_EQ(dgt::wait_prefix({20}), rsp);
    }
  });
}

} // namespace
