// The log service: record lengths, log masks set by the host tool's
// commands, log packets in the drained frames, the extended pair, free and
// the one-shot flush.
#include "diag_log.h"

#include <gtest/gtest.h>

#include <cstring>

#include "diag_log_internal.h"
#include "diag_test_env.h"
#include "diagbuf.h"

namespace {

using dgt::bytes;

constexpr uint16_t kCode = 0x1010; // equipment 1, item 16

void put32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get32(const bytes &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Operation 3 of command 115: items [0, count) of one equipment id, all on.
bytes set_equipment(uint32_t equipment, uint32_t count) {
  bytes r = {115, 0, 0, 0};
  put32(r, 3), put32(r, equipment), put32(r, count);
  r.insert(r.end(), (count + 7) / 8, 0xFF);
  return r;
}

void tool_enables(uint32_t equipment, uint32_t count) {
  dgt::send(set_equipment(equipment, count));
  bytes rsp = dgt::wait_prefix({115, 0, 0, 0, 3});
  ASSERT_GE(rsp.size(), 20u);
  EXPECT_EQ(get32(rsp, 8), 0u); // status
}

// A record of code with payload bytes 1, 2, ... committed.
void log_record(uint16_t code, uint32_t length) {
  auto rec = static_cast<uint8_t *>(diag_log_record_alloc(code, length));
  ASSERT_NE(rec, nullptr);
  for (uint32_t i = sizeof(diag_log_record); i < length; i++) rec[i] = static_cast<uint8_t>(i);
  diag_log_record_commit(rec);
}

TEST(DiagLog, RecordLengthsFrom13To6172AreAllocated) {
  struct {
    uint32_t length;
    bool ok;
  } rows[] = {{12, false}, {13, true}, {6172, true}, {6173, false}};
  dgt::isolated([&rows] {
    diag_log_config_mask(kCode, true, 1, 1);
    for (auto r : rows) {
      void *rec = diag_log_record_alloc(kCode, r.length);
      EXPECT_EQ(rec != nullptr, r.ok) << r.length;
      if (rec) diag_log_record_free(rec);
    }
  });
}

TEST(DiagLog, EquipmentIds14And15AreNeverOnLocally) {
  dgt::isolated([] {
    diag_log_config_mask(DIAG_LOG_ALL_CODES, true, 1, 1);
    EXPECT_EQ(diag_log_status(0x1000), 1);
    EXPECT_EQ(diag_log_status(0xE000), 0);
    EXPECT_EQ(diag_log_status(0xF001), 0);
    EXPECT_EQ(diag_log_status(0x1000 | (diag_log_last_item(1) + 1)), 0); // past the last item
  });
}

TEST(DiagLog, CommittedRecordLeavesAsALogPacketWhileItsCodeIsOn) {
  dgt::isolated([] {
    EXPECT_EQ(diag_log_record_alloc(kCode, 20), nullptr);
    tool_enables(1, 17);
    log_record(kCode, 20);
    bytes p = dgt::wait_prefix({0x10});
    ASSERT_EQ(p.size(), 24u);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2] | p[3] << 8, 20);        // packet length
    EXPECT_EQ(p[4] | p[5] << 8, 20);        // record length
    EXPECT_EQ(p[6] | p[7] << 8, kCode);
    EXPECT_EQ(p[23], 19);
    tool_enables(1, 16); // item 16 off again
    EXPECT_EQ(diag_log_record_alloc(kCode, 20), nullptr);
  });
}

TEST(DiagLog, ExtendedRecordLeavesAsOneFrameBehindItsHeader) {
  dgt::isolated([] {
    tool_enables(1, 17);
    const uint32_t id = 0xA1B2C3D4;
    auto rec = static_cast<uint8_t *>(diag_log_record_alloc_ex(kCode, 14, 1, &id));
    ASSERT_NE(rec, nullptr);
    rec[12] = 0x55, rec[13] = 0x66;
    diag_log_record_commit(rec);
    bytes p = dgt::wait_prefix({0x98});
    ASSERT_EQ(p.size(), 8u + 4 + 14);
    EXPECT_EQ(bytes(p.begin(), p.begin() + 4), (bytes{0x98, 1, 1, 0}));
    EXPECT_EQ(get32(p, 4), id);
    EXPECT_EQ(bytes(p.begin() + 8, p.begin() + 12), (bytes{0x10, 0, 14, 0}));
    EXPECT_EQ(p.back(), 0x66);
    EXPECT_EQ(diag_log_record_alloc_ex(kCode, 14, 2, &id), nullptr);
    EXPECT_EQ(diag_log_record_alloc_ex(kCode, 14, 1, nullptr), nullptr);
  });
}

TEST(DiagLog, FreedRecordsNeverLeaveWithOrWithoutTheirHeader) {
  dgt::isolated([] {
    tool_enables(1, 17);
    const uint32_t id = 7;
    diag_log_record_free(diag_log_record_alloc_ex(kCode, 30, 1, &id));
    diag_log_record_free(diag_log_record_alloc(kCode, 31));
    log_record(kCode, 32);
    EXPECT_EQ(dgt::wait_prefix({0x10}).size(), 36u);
    for (const bytes &p : dgt::host().packets) EXPECT_NE(p[0], 0x98);
  });
}

TEST(DiagLog, AfterAFlushTheLastCommittedRecordStillLeavesThenEveryMaskIsOff) {
  dgt::isolated([] {
    tool_enables(1, 17);
    log_record(kCode, 20);
    diagbuf_flush();
    EXPECT_EQ(dgt::wait_prefix({0x10}).size(), 24u);
    dgt::idle(10);
    EXPECT_EQ(diag_log_status(kCode), 0);
    EXPECT_EQ(diag_log_state(), DIAG_LOG_STATE_NORMAL);
  });
}

TEST(DiagLog, LegacyMaskQueryAnswersTheItemCountAndValidItemsOfEquipment1) {
  dgt::isolated([] {
    dgt::send({93, 0, 0});
    bytes p = dgt::wait_prefix({93});
    ASSERT_EQ(p.size(), 405u);
    EXPECT_EQ(p[1] | p[2] << 8, diag_log_last_item(1) + 1);
    EXPECT_EQ(p[3], 0xFF);
    EXPECT_EQ(p[404], 0xC0); // items 3208 and 3209, item 0 in the high bit
  });
}

TEST(DiagLog, LegacyMaskSetsTheGivenItemsOfEquipment1) {
  dgt::isolated([] {
    dgt::send({93, 10, 0, 0x80, 0x40}); // items 0 and 9 of 10
    EXPECT_EQ(dgt::wait_prefix({93}), (bytes{93}));
    EXPECT_EQ(diag_log_status(0x1000), 1);
    EXPECT_EQ(diag_log_status(0x1001), 0);
    EXPECT_EQ(diag_log_status(0x1009), 1);
    dgt::send({93, 10, 0, 0x80}); // one mask byte short
    EXPECT_EQ(dgt::wait_prefix({20}), (bytes{20, 93, 10, 0, 0x80}));
  });
}

TEST(DiagLog, SettingMoreItemsThanTheRemoteMaskHoldsStores4000) {
  dgt::isolated([] {
    tool_enables(2, 5000);
    EXPECT_EQ(dlog::g.remote_last[2], DIAG_LOG_REMOTE_ITEMS - 1);
    EXPECT_EQ(dlog::g.remote[2][DIAG_LOG_REMOTE_BYTES - 1], 0xFF);
    EXPECT_EQ(diag_log_status(static_cast<uint16_t>(0x2000 | diag_log_last_item(2))), 1);
  });
}

TEST(DiagLog, ConfigurationRequestsOutsideTheRulesGetError20) {
  bytes bad_equipment = {115, 0, 0, 0};
  put32(bad_equipment, 4), put32(bad_equipment, 14);
  bytes bad_op = {115, 0, 0, 0};
  put32(bad_op, 9);
  dgt::isolated([&] {
    for (const bytes &req : {bad_equipment, bad_op}) {
      dgt::send(req);
      bytes rsp = req;
      rsp.insert(rsp.begin(), 20);
      EXPECT_EQ(dgt::wait_prefix({20}), rsp);
    }
  });
}

} // namespace
