// The diagnostic buffer: allocation limits and the reserve, the wrap to the
// next lap, records leaving strictly in order, shortening, and the HDLC
// framing the host receives.
#include "diagbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "diag_test_env.h"
#include "diag.h"
#include "diagbuf_internal.h"
#include "dog.h"
#include "osal.h"
#include "diag_log.h"
#include "time_genoff.h"
#include "time_svc.h"
#include "time_ts.h"

extern "C" void time_genoff_init_bases(void);

namespace {

using dgt::bytes;

// Any request makes the tool count as active, which lets the drain send.
void activate_host() {
  dgt::send({0x7B});
  ASSERT_EQ(dgt::wait_prefix({19}), (bytes{19, 0x7B}));
}

// A committed record of the given bytes.
void put(const bytes &payload) {
  auto p = static_cast<uint8_t *>(diagbuf_alloc(payload[0], payload.size(), 0, DIAGBUF_KIND_1, 0, 0));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, payload.data(), payload.size());
  diagbuf_commit(p);
}

// Moves an empty ring to the given position (nothing is in flight: the
// test body runs above the diag task and does not block meanwhile).
void empty_ring_at(uint32_t pos) {
  ASSERT_EQ(diagbuf::g.head, diagbuf::g.tail);
  diagbuf::g.head = diagbuf::g.tail = pos;
}

TEST(Diagbuf, LongestPayloadIsAcceptedOneMoreIsRefusedWithoutCounting) {
  dgt::isolated([] {
    const uint32_t allocs = diagbuf_count_get(DIAGBUF_CNT_ALLOC_1);
    void *p = diagbuf_alloc(0x10, DIAGBUF_MAX_PAYLOAD, 0, DIAGBUF_KIND_1, 0, 0);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(diagbuf_count_get(DIAGBUF_CNT_ALLOC_1), allocs + 1);
    EXPECT_EQ(diagbuf_alloc(0x10, DIAGBUF_MAX_PAYLOAD + 1, 0, DIAGBUF_KIND_1, 0, 0), nullptr);
    EXPECT_EQ(diagbuf_count_get(DIAGBUF_CNT_DROP_1), 0u);
    EXPECT_EQ(diagbuf_count_get(DIAGBUF_CNT_ALLOC_1), allocs + 1);
    diagbuf_shorten(p, 0);
    diagbuf_commit(p);
  });
}

TEST(Diagbuf, FreeSpaceOfExactlyReservePlus320RefusesAndCountsTheKind) {
  dgt::isolated([] {
    empty_ring_at(0);
    // 0x10000 - used = 100 + 320: the ring looks that full to the allocator.
    diagbuf::g.head = DIAGBUF_SIZE - 420;
    EXPECT_EQ(diagbuf_alloc(0x10, 8, 100, DIAGBUF_KIND_2, 0, 0), nullptr);
    EXPECT_EQ(diagbuf_count_get(DIAGBUF_CNT_DROP_2), 1u);
    EXPECT_EQ(diagbuf_count_get(DIAGBUF_CNT_DROP_1), 0u);
    EXPECT_NE(diagbuf_alloc(0x10, 8, 99, DIAGBUF_KIND_2, 0, 0), nullptr);
    diagbuf::g.head = diagbuf::g.tail = 0; // the garbage is not the drain's
  });
}

TEST(Diagbuf, RecordThatDoesNotFitBeforeTheEndStartsTheNextLapBehindAWrapMarker) {
  dgt::isolated([] {
    empty_ring_at(0xFFF0);
    auto p = static_cast<uint8_t *>(diagbuf_alloc(0x2B, 100, 0, DIAGBUF_KIND_1, 0, 0));
    EXPECT_EQ(p, diagbuf::g.ring + 4);
    EXPECT_EQ(diagbuf::g.head, DIAGBUF_SIZE + 108u);
    EXPECT_EQ(diagbuf::g.ring[0xFFF0] & 0x0Fu, DIAGBUF_WRAP_S);
    diagbuf_commit(p);
    // The drain passes the marker and sends the record.
    activate_host();
    EXPECT_EQ(dgt::wait_prefix({0x2B}).size(), 100u);
    // The item goes out with the record's last piece; the drain moves the
    // tail right after.
    dgt::idle(10);
    EXPECT_EQ(diagbuf::g.tail, diagbuf::g.head);
  });
}

TEST(Diagbuf, DataPacketLeavesWithItsLastPieceWithoutADrainPeriod) {
  dgt::isolated([] {
    activate_host();
    diag_set_drain_period(0);  // no partly filled item is sent at a drain's end
    const uint32_t items_before = dgt::host().items_out;
    put({0x25, 1, 2, 3});
    EXPECT_EQ(dgt::wait_prefix({0x25}, 200), (bytes{0x25, 1, 2, 3}));
    EXPECT_EQ(dgt::host().items_out, items_before);  // no item left held
  });
}

// A record below the drain threshold leaves with the drain timer: one
// committed while the timer already runs, after a drain that the threshold
// asked for emptied the ring, leaves when that timer fires, and the next
// one, once it has, starts the timer again.
TEST(Diagbuf, RecordsBelowTheThresholdLeaveWithTheDrainTimerThatRuns) {
  dgt::isolated([] {
    activate_host();
    dgt::idle(500);  // every notify of the start is served
    put({0x30, 1});  // starts the drain timer
    dgt::idle(1);
    bytes big(1000, 0x55);
    for (uint8_t i = 0; i < 9; i++) {
      big[0] = static_cast<uint8_t>(0x31 + i);
      put(big);
    }
    // Past the threshold: the drain runs at once and empties the ring.
    EXPECT_EQ(dgt::wait_prefix({0x39}, 50).size(), big.size());
    dgt::idle(1);  // the drain, which the host's receipt preempted, ends
    ASSERT_EQ(diagbuf::g.head, diagbuf::g.tail);
    put({0x3A, 2});
    EXPECT_EQ(dgt::wait_prefix({0x3A}, 1000), (bytes{0x3A, 2}));
    dgt::idle(1);
    put({0x3B, 3});
    EXPECT_EQ(dgt::wait_prefix({0x3B}, 1000), (bytes{0x3B, 3}));
  });
}

TEST(Diagbuf, UncommittedRecordHoldsBackLaterCommittedOnes) {
  dgt::isolated([] {
    activate_host();
    auto a = static_cast<uint8_t *>(diagbuf_alloc(0x21, 3, 0, DIAGBUF_KIND_1, 0, 0));
    put({0x22, 2, 3});
    dgt::idle(500);
    for (const bytes &pkt : dgt::host().packets) EXPECT_NE(pkt[0], 0x22);
    a[1] = 1, a[2] = 2;
    diagbuf_commit(a);
    EXPECT_EQ(dgt::wait_prefix({0x21}), (bytes{0x21, 1, 2}));
    EXPECT_EQ(dgt::wait_prefix({0x22}), (bytes{0x22, 2, 3}));
  });
}

TEST(Diagbuf, ShortenedRecordLeavesAHoleTheDrainSkips) {
  dgt::isolated([] {
    activate_host();
    auto p = static_cast<uint8_t *>(diagbuf_alloc(0x23, 100, 0, DIAGBUF_KIND_1, 0, 0));
    for (uint8_t i = 1; i < 50; i++) p[i] = i;
    diagbuf_shorten(p, 50);
    diagbuf_commit(p);
    put({0x24, 9});
    bytes first = dgt::wait_prefix({0x23});
    ASSERT_EQ(first.size(), 50u);
    EXPECT_EQ(first[49], 49);
    EXPECT_EQ(dgt::wait_prefix({0x24}), (bytes{0x24, 9}));
  });
}

TEST(Diagbuf, RecordShortenedToNothingNeverLeaves) {
  dgt::isolated([] {
    activate_host();
    auto p = diagbuf_alloc(0x25, 40, 0, DIAGBUF_KIND_1, 0, 0);
    diagbuf_shorten(p, 0);
    diagbuf_commit(p);
    put({0x26});
    EXPECT_EQ(dgt::wait_prefix({0x26}), (bytes{0x26}));
    for (const bytes &pkt : dgt::host().packets) EXPECT_NE(pkt[0], 0x25);
  });
}

TEST(Diagbuf, CorruptedGuardBytesAtCommitAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dgt::run([] {
                auto p = static_cast<uint8_t *>(diagbuf_alloc(0x27, 4, 0, DIAGBUF_KIND_1, 0, 0));
                p[4] = 0; // the first guard byte
                diagbuf_commit(p);
              }),
              testing::ExitedWithCode(3), "");
}

// Escaping of a payload byte and of a CRC byte; the host's decoder then
// also proves the frame check.
TEST(Diagbuf, FlagAndEscapeBytesOfPayloadAndCrcAreEscaped) {
  // A two-byte payload whose complemented CRC has 0x7D as its low byte.
  bytes crc_case;
  for (uint32_t v = 0; v < 0x10000 && crc_case.empty(); v++) {
    bytes c = {0x28, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    bytes f = dgt::framed(c);
    const size_t n = f.size();
    if (f[n - 3] == 0x7D && f[n - 2] == 0x5D && std::count(f.begin(), f.end() - 3, 0x7D) == 0) crc_case = c;
  }
  ASSERT_FALSE(crc_case.empty());
  dgt::isolated([crc_case] {
    activate_host();
    const size_t from = dgt::host().outbound.size();
    put({0x29, 0x7E, 0x7D});
    EXPECT_EQ(dgt::wait_prefix({0x29}), (bytes{0x29, 0x7E, 0x7D}));
    bytes raw(dgt::host().outbound.begin() + from, dgt::host().outbound.end());
    EXPECT_EQ(bytes(raw.begin(), raw.begin() + 5), (bytes{0x29, 0x7D, 0x5E, 0x7D, 0x5D}));

    const size_t at = dgt::host().outbound.size();
    put(crc_case);
    EXPECT_EQ(dgt::wait_prefix({0x28}), crc_case);
    bytes tail(dgt::host().outbound.begin() + at, dgt::host().outbound.end());
    EXPECT_EQ(tail, dgt::framed(crc_case));
  });
}

TEST(Diagbuf, LongPacketsFullOfEscapesLeaveByteForByteAcrossTransmitItems) {
  // Escaped, one longest record alone outgrows a transmit item, and the
  // second starts inside the item the first one left half full.
  std::vector<bytes> records;
  for (uint8_t kind : {0x2A, 0x2B}) {
    bytes r(DIAGBUF_MAX_PAYLOAD);
    for (size_t i = 0; i < r.size(); i++) r[i] = i % 3 == 1 ? 0x7E : i % 3 == 2 ? 0x7D : static_cast<uint8_t>(i * 7);
    r[0] = kind;
    records.push_back(r);
  }
  dgt::isolated([records] {
    activate_host();
    const size_t from = dgt::host().outbound.size();
    bytes want;
    for (const bytes &r : records) {
      put(r);
      EXPECT_EQ(dgt::wait_prefix({r[0]}), r);
      bytes f = dgt::framed(r);
      want.insert(want.end(), f.begin(), f.end());
    }
    EXPECT_EQ(bytes(dgt::host().outbound.begin() + from, dgt::host().outbound.end()), want);
  });
}

// Runs of plain bytes go four at a time: a flag or escape byte at any
// place in a word, next to bytes that differ from one by a bit, must still
// stop the run there, and the CRC of every run length must be the
// byte-at-a-time one the host checks.
TEST(Diagbuf, EscapeAtEveryPlaceOfALongRunLeavesAsTheHostFramesIt) {
  std::vector<bytes> records;
  for (uint8_t special : {0x7E, 0x7D, 0x7C, 0x7F, 0x5E, 0xFE}) {
    for (size_t at = 1; at < 14; at++) {
      bytes r(at + 1 + at % 5);
      for (size_t i = 0; i < r.size(); i++) r[i] = static_cast<uint8_t>(0x30 + i * 11);
      r[0] = 0x2C;
      r[at] = special;
      records.push_back(r);
    }
  }
  // Every length from 1 to 40 without anything to escape.
  for (size_t n = 1; n <= 40; n++) {
    bytes r(n);
    for (size_t i = 0; i < n; i++) r[i] = static_cast<uint8_t>(0x80 + i * 37);
    r[0] = 0x2D;
    records.push_back(r);
  }
  dgt::isolated([records] {
    activate_host();
    for (const bytes &r : records) {
      const size_t from = dgt::host().outbound.size();
      put(r);
      EXPECT_EQ(dgt::wait_prefix({r[0]}), r);
      EXPECT_EQ(bytes(dgt::host().outbound.begin() + from, dgt::host().outbound.end()), dgt::framed(r));
    }
  });
}

// Runs of sixteen bytes and more are searched for the flag and the escape
// a block at a time, and the bytes after the last whole block by a block
// that ends at the run's end: a flag or escape at every place of runs of
// 16 to 48 bytes, alone or with a second one behind it, still leaves
// escaped where it stands, under the CRC the host checks.
TEST(Diagbuf, EscapeAtEveryPlaceOfARunOfSixteenBytesOrMoreLeavesAsTheHostFramesIt) {
  std::vector<bytes> records;
  for (size_t n = 16; n <= 48; n++) {
    for (size_t at = 1; at < n; at++) {
      bytes r(n);
      for (size_t i = 0; i < n; i++) r[i] = static_cast<uint8_t>(0x21 + i * 13 % 0x50);
      r[0] = 0x2E;
      r[at] = at % 2 ? 0x7E : 0x7D;
      if (at + 5 < n) r[at + 5] = 0x7D;
      records.push_back(r);
    }
  }
  dgt::isolated([records] {
    activate_host();
    for (const bytes &r : records) {
      const size_t from = dgt::host().outbound.size();
      put(r);
      ASSERT_EQ(dgt::wait_prefix(r), r);
      ASSERT_EQ(bytes(dgt::host().outbound.begin() + from, dgt::host().outbound.end()), dgt::framed(r));
    }
  });
}

// A packet long enough to span two transmit items, whose check bytes and
// flag meet the end of the first item at each place: the trailer is split
// between the items where it has to be, and the host gets its own framing.
TEST(Diagbuf, TrailerThatMeetsTheEndOfATransmitItemLeavesAcrossIt) {
  std::vector<bytes> records;
  for (uint32_t short_of_end = 0; short_of_end <= 6; short_of_end++) {
    // Every third byte escaped: a framed payload of 8192 - short_of_end bytes.
    const uint32_t framed_len = dgt::kTxItemSize - short_of_end;
    bytes r;
    uint32_t out = 0;
    for (uint32_t i = 0; out < framed_len; i++) {
      const bool esc = i % 3 == 2 && framed_len - out >= 2;
      r.push_back(esc ? 0x7E : static_cast<uint8_t>(0x30 + i % 40));
      out += esc ? 2 : 1;
    }
    r[0] = static_cast<uint8_t>(0x40 + short_of_end);
    records.push_back(r);
  }
  dgt::isolated([records] {
    activate_host();
    for (const bytes &r : records) {
      ASSERT_LE(r.size(), DIAGBUF_MAX_PAYLOAD);
      const size_t from = dgt::host().outbound.size();
      put(r);
      ASSERT_EQ(dgt::wait_prefix({r[0]}), r);
      ASSERT_EQ(bytes(dgt::host().outbound.begin() + from, dgt::host().outbound.end()), dgt::framed(r));
    }
  });
}

// The watchdog's report timer that fires while the drain sends is served
// by the drain itself: a drain of many records never returns to the task's
// loop in time to report.
TEST(Diagbuf, ReportTimerThatFiresDuringADrainReportsToTheWatchdogBeforeTheDrainEnds) {
  dgt::isolated([] {
    activate_host();
    diag_set_drain_period(0);  // one transmit item a packet: the host sees each one
    dgt::idle(500);
    dog_client *diag_client = nullptr;
    for (dog_client &c : dog_client_table)
      if (c.key != 0xFFFFFFFFu && std::strncmp(c.name, "diag", 4) == 0) diag_client = &c;
    ASSERT_NE(diag_client, nullptr);
    ASSERT_GT(diag_client->timeout, 1u);
    put({0x41, 1});
    put({0x42, 2});
    put({0x43, 3});
    diag_tx_notify();
    uint32_t countdown_later = 0;
    // The host's receipt preempts the drain between two records.
    const bytes last = dgt::wait_packet([&](const bytes &p) {
      if (p[0] == 0x41) {
        diag_client->countdown = 1;
        osal_set_sigs(diag_tcb(), DIAG_RPT_TIMER_SIG, nullptr);
      }
      if (p[0] != 0x43) return false;
      countdown_later = diag_client->countdown;
      return true;
    });
    ASSERT_EQ(last, (bytes{0x43, 3}));
    EXPECT_EQ(countdown_later, diag_client->timeout);
    uint32_t sigs = 0;
    osal_get_sigs(diag_tcb(), &sigs);
    EXPECT_EQ(sigs & DIAG_RPT_TIMER_SIG, 0u) << "the signal is served, not left for the loop";
  });
}

// The time stamp of every record: the same units and sub-units as the
// time services' own conversion, at the ends of every unit, where a
// reciprocal a little off shows first, and up to and past 2^56 ticks.
TEST(Diagbuf, TimeStampOfTicksIsTheTimeServicesConversion) {
  const auto want = [](uint64_t ticks) {
    qword_type ts = {0, 0};
    time_ts_add_ticks(&ts, ticks);
    return static_cast<uint64_t>(ts.high) << 32 | ts.low;
  };
  std::vector<uint64_t> ticks;
  for (uint64_t units : {0ull, 1ull, 178956ull, 178957ull, 1ull << 30, 1ull << 40, (1ull << 56) / 24000 - 1,
                         (1ull << 56) / 24000})
    for (uint64_t rest : {0ull, 1ull, 124ull, 125ull, 11999ull, 23998ull, 23999ull}) ticks.push_back(units * 24000 + rest);
  for (uint64_t t : {(1ull << 32) - 1, 1ull << 32, (1ull << 56) - 1, 1ull << 56, (1ull << 56) + 1, ~0ull}) ticks.push_back(t);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 200000; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    ticks.push_back(x >> (8 + i % 40));
  }
  for (uint64_t t : ticks) ASSERT_EQ(diagbuf::stamp_of_ticks(t), want(t)) << t;
}

int rtc_unreadable(uint32_t command, time_julian_type *) { return command == 0 ? 0 : 9; }

uint64_t le64(const uint8_t *p) {
  uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

uint64_t system_time() {
  qword_type ts = {0, 0};
  time_get(&ts);
  return static_cast<uint64_t>(ts.high) << 32 | ts.low;
}

// Records and answers carry the time services' system time: once the
// modem's time of day has come, that time, not the time since boot.
TEST(Diagbuf, RecordsAndAnswersAreStampedWithTheTimeServicesSystemTime) {
  dgt::isolated([] {
    time_init();
    time_genoff_reset_state();
    const time_genoff_hooks no_rtc = {.set_display_mode = nullptr, .unused = nullptr, .rtc_rw = rtc_unreadable,
                                      .check_julian = nullptr, .file_get = nullptr, .file_put = nullptr};
    time_genoff_set_hooks(&no_rtc);
    time_genoff_init_bases();
    constexpr int64_t kTimeOfDayMs = 1'400'000'000'000;  // 2024, since the 1980 epoch
    time_genoff_remote_set(1, kTimeOfDayMs);
    activate_host();
    constexpr uint16_t kCode = 0x1123;
    diag_log_config_mask(kCode, true, 1, 1);
    dgt::idle(30);  // the stamps below differ from the time since boot by far more

    const uint64_t before = system_time();
    ASSERT_GE(before >> 16, static_cast<uint64_t>(kTimeOfDayMs) * 4 / 5);
    auto rec = static_cast<uint8_t *>(diag_log_record_alloc(kCode, 12 + 2));
    ASSERT_NE(rec, nullptr);
    rec[12] = 0xA5, rec[13] = 0x5A;
    diag_log_record_commit(rec);
    dgt::send({75, 18, 40, 0});
    const bytes echo = dgt::wait_prefix({75, 18, 40, 0});
    const uint64_t after = system_time();
    const bytes log = dgt::wait_packet([](const bytes &p) { return p.size() == 18 && p[0] == 0x10; });
    ASSERT_EQ(echo.size(), 13u);
    ASSERT_EQ(log.size(), 18u);
    for (const uint64_t stamp : {le64(&log[8]), le64(&echo[4])}) {
      EXPECT_GE(stamp, before);
      EXPECT_LE(stamp, after);
    }
  });
}

} // namespace
