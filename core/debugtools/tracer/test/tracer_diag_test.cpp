// Software trace as the PC tool drives it: the tracer's and KELP's commands
// on the diagnostic port, records written through the STM stimulus ports,
// and the ETB's contents read back over the same port and decoded.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "board.h"
#include "board_stm.h"
#include "clock.h"
#include "dal.h"
#include "diag_test_env.h"
#include "kelp.h"
#include "kelp_hal.h"
#include "memheap.h"
#include "rcinit.h"
#include "stp_decoder.h"
#include "trace_rate_limit.h"
#include "tracer.h"
#include "ulog.h"
#include "vekt_mem.h"

namespace {

using dgt::bytes;

// The clock votes, as the power layer would take them, and the SD card's
// supply when the PMIC has that client resource.
int g_votes;
uint32_t g_level;
bool g_sd_resource;
uint32_t g_sd_level = 0xFF;
void *fake_client(const char *resource, const char *) {
  if (strcmp(resource, "/pmic/client/sd") == 0) return g_sd_resource ? &g_sd_level : nullptr;
  return &g_votes;
}
void fake_request(void *client, uint32_t level) {
  if (client == &g_sd_level) {
    g_sd_level = level;
    return;
  }
  g_votes++;
  g_level = level;
}
const kelp_clock_ops kFakeClock = {.create_client = fake_client, .request = fake_request};

bytes cmd(uint16_t code, const bytes &fields = {}) {
  bytes r = {75, TRACER_DIAG_SUBSYS_ID, uint8_t(code), uint8_t(code >> 8)};
  r.insert(r.end(), fields.begin(), fields.end());
  return r;
}
bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
bytes cat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bytes ask(const bytes &request) {
  dgt::send(request);
  return dgt::wait_packet([&](const bytes &p) {
    return (p.size() >= 4 && std::equal(request.begin(), request.begin() + 4, p.begin())) ||
           (p.size() >= 5 && (p[0] == 19 || p[0] == 20 || p[0] == 21 || p[0] < 8) &&
            std::equal(request.begin(), request.begin() + 4, p.begin() + 1));
  });
}
uint8_t result_of(const bytes &request) {
  bytes r = ask(request);
  EXPECT_GE(r.size(), 5u);
  if (!r.empty() && r[0] != 75) {
    std::string hex;
    for (uint8_t b : r) hex += std::to_string(b) + " ";
    ADD_FAILURE() << "error response " << hex;
  }
  return r.size() >= 5 ? r[4] : 0xEE;
}

// Boots the task with the trace control and the tracer started as the
// image's start-up does.
void with_tracer(const std::function<void()> &body) {
  dgt::isolated([&] {
    vekt_mem_init(nullptr);  // the boot path's memory map
    dalsys();
    kelp_clock_ops_set(&kFakeClock);
    kelp();
    tracer_simple();
    kelp_err();
    kelp_control();
    body();
  });
}

// Flushes the ETB and reads everything it holds over the diagnostic port.
std::vector<stp::record> read_trace(std::vector<stp::packet> *packets_out = nullptr) {
  bytes flush = ask(cmd(0x130, {1, 0, 0, 0, 0}));
  EXPECT_EQ(flush.size(), 9u);
  std::vector<uint8_t> raw;
  for (;;) {
    bytes r = ask(cmd(0x130, cat({2, 0, 0, 0, 0, 0, 0, 0}, le32(4000))));
    EXPECT_EQ(r.size(), 4020u);
    if (r.size() != 4020) break;
    uint32_t n;
    memcpy(&n, &r[12], 4);
    EXPECT_EQ(r[6] | r[7] << 8, 0);
    if (n == 0) break;
    raw.insert(raw.end(), r.begin() + 20, r.begin() + 20 + n);
  }
  bool frames_ok = false;
  std::vector<uint8_t> stm = stp::deformat(raw, 16, &frames_ok);
  EXPECT_TRUE(frames_ok);
  std::vector<stp::packet> packets;
  EXPECT_TRUE(stp::reader(stm).run(&packets));
  if (packets_out) *packets_out = packets;
  // The sink starts over, as after a read of a stopped buffer.
  EXPECT_EQ(ask(cmd(0x130, {3, 0, 0, 0, 0})).size(), 9u);
  return stp::records(packets);
}

void trace_on() {
  EXPECT_EQ(result_of(cmd(0x108, {1, TRACER_ENTITY_TDS})), TRACER_RETURN_NO_OUTPUT);  // tracer still off
  EXPECT_EQ(result_of(cmd(0x106, {1})), TRACER_RETURN_SUCCESS);
  EXPECT_EQ(result_of(cmd(0x103, {1})), KELP_OK);  // STM on
}

TEST(TracerDiag, RecordsWrittenThroughTheStimulusPortsReadBackInOrderWithMasterAndChannel) {
  with_tracer([] {
    trace_on();
    EXPECT_EQ(result_of(cmd(0x10B, cat({1}, le32(105)))), TRACER_RETURN_SUCCESS);
    EXPECT_EQ(result_of(cmd(0x1FF, {1, 3})), 0);  // three test records
    tracer_event_simple(105);
    tracer_event_simple_args(105, 2, 1174u, 4112u);
    tracer_event_simple(106);  // not enabled: nothing

    std::vector<stp::record> recs = read_trace();
    ASSERT_EQ(recs.size(), 5u);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(recs[i].header, 0x1010u + (TRACER_ENTITY_TDS << 16) + (1u << 24));
      // The four-byte sub-header (reserved bytes, thread id), then the text.
      ASSERT_GE(recs[i].payload.size(), 4u);
      EXPECT_EQ(recs[i].payload.substr(4), "KELP tracer test data " + std::to_string(i));
      EXPECT_TRUE(recs[i].closed);
      EXPECT_EQ(recs[i].master, BOARD_STM_MASTER_APPS);
      EXPECT_EQ(recs[i].channel, recs[0].channel);
    }
    EXPECT_EQ(recs[3].header, 0u);
    EXPECT_EQ(recs[3].event_word, 105u * 256 + 0x80);
    EXPECT_EQ(recs[4].header, 0x1010u + (TRACER_ENTITY_SWEVT << 16) + (1u << 24));
    EXPECT_EQ(recs[4].payload, std::string("\x69\0\0\0\x96\x04\0\0\x10\x10\0\0", 12));
    // Each writer has a port of its own: three distinct channels.
    EXPECT_NE(recs[0].channel, recs[3].channel);
    EXPECT_NE(recs[3].channel, recs[4].channel);
  });
}

// The software events with arguments among the records: each one's event
// id and argument words.
std::vector<std::vector<uint32_t>> event_words(const std::vector<stp::record> &recs) {
  std::vector<std::vector<uint32_t>> out;
  for (const stp::record &r : recs) {
    if (r.header != 0x1010u + (TRACER_ENTITY_SWEVT << 16) + (1u << 24) || r.payload.size() % 4) continue;
    std::vector<uint32_t> words(r.payload.size() / 4);
    memcpy(words.data(), r.payload.data(), r.payload.size());
    out.push_back(words);
  }
  return out;
}

// The clock driver's changes reach the trace as software events: a
// frequency set (3: debug id, Hz), which here also switches the clock's PLL
// on (4: source id, 1), each enable and disable (2: debug id, on, count),
// the PLL going off with the last disable (4: source id, 0), and each line
// of the state dump (7: the debug id and the line's eight values).
TEST(TracerDiag, TheClockDriversChangesAreSoftwareEventsWithTheirArguments) {
  with_tracer([] {
    trace_on();
    for (uint32_t id : {2u, 3u, 4u, 7u}) EXPECT_EQ(result_of(cmd(0x10B, cat({1}, le32(id)))), TRACER_RETURN_SUCCESS);
    clk_regime_init();
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_CLOCK, &h), DAL_SUCCESS);
    ClockIdType gp = 0;
    ASSERT_EQ(DalClock_GetClockId(h, "gcc_gp2_clk", &gp), 0);
    uint32_t got = 0;
    ASSERT_EQ(DalClock_SetClockFrequency(h, gp, 200000000, CLOCK_FREQUENCY_HZ_EXACT, &got), 0);
    ASSERT_EQ(DalClock_EnableClock(h, gp), 0);
    ASSERT_EQ(DalClock_EnableClock(h, gp), 0);
    ASSERT_EQ(DalClock_DisableClock(h, gp), 0);
    ASSERT_EQ(DalClock_DisableClock(h, gp), 0);
    ULogHandle log = nullptr;
    ASSERT_EQ(ULogFront_CreateLog(&log, "clock dump", 16384, 0x10301, ULOG_LOCK_OS), 0);
    ASSERT_EQ(DalClock_LogState(h, log, 0), 0);
    DalDev_Detach(h);

    std::vector<std::vector<uint32_t>> changes, dump;
    for (const std::vector<uint32_t> &w : event_words(read_trace())) (w[0] == 7 ? dump : changes).push_back(w);
    ASSERT_EQ(changes.size(), 7u);
    const uint32_t debug_id = changes[0][1], pll = changes[1][1];
    EXPECT_NE(debug_id, 0u);
    const std::vector<std::vector<uint32_t>> want = {{3, debug_id, 200000000}, {4, pll, 1},          {2, debug_id, 1, 1},
                                                     {2, debug_id, 1, 2},      {2, debug_id, 0, 1}, {4, pll, 0},
                                                     {2, debug_id, 0, 0}};
    EXPECT_EQ(changes, want);
    bool dumped = false;
    for (const std::vector<uint32_t> &w : dump) {
      EXPECT_EQ(w.size(), 9u);
      dumped |= w[1] == debug_id;
    }
    EXPECT_TRUE(dumped) << "the clock's line of the dump";
  });
}

void trace_event_2(uint32_t event, uint32_t a1, uint32_t a2) {
  tracer_event_simple_args(static_cast<int32_t>(event), 2, a1, a2);
}

// The start-up's events with their arguments, from a tracer that is on
// before the start-up groups run: 57 and 58 around each initialiser (group,
// function) and 66 at each task's handshake, the diag task's among them
// (group 1, its name hash).
TEST(TracerDiag, TheStartUpsInitialiserAndHandshakeEventsCarryTheirGroupAndName) {
  dgt::before_start([] {
    vekt_mem_init(nullptr);
    dalsys();
    kelp_clock_ops_set(&kFakeClock);
    kelp();
    tracer_simple();
    kelp_control();
    for (int32_t id : {57, 58, 66}) tracer_event_set(id, 1);
    ASSERT_EQ(tracer_set_state(1), TRACER_RETURN_SUCCESS);
    ASSERT_EQ(kelp_stm_set(1), KELP_OK);
    rcinit_trace_event_args_sink_set(trace_event_2);
  });
  dgt::isolated([] {
    std::vector<std::vector<uint32_t>> ev = event_words(read_trace());
    rcinit_trace_event_args_sink_set(nullptr);
    const uint32_t dog_init = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rcinit_lookup("dog_init")->entry.init));
    const uint32_t diag_hash = rcinit_lookup("diag")->hash;
    std::vector<std::vector<uint32_t>> around_dog, handshake;
    for (const std::vector<uint32_t> &w : ev) {
      if ((w[0] == 57 || w[0] == 58) && w.size() == 3 && w[2] == dog_init) around_dog.push_back(w);
      if (w[0] == 66 && w.size() == 3 && w[2] == diag_hash) handshake.push_back(w);
    }
    EXPECT_EQ(around_dog, (std::vector<std::vector<uint32_t>>{{57, 0, dog_init}, {58, 0, dog_init}}));
    EXPECT_EQ(handshake, (std::vector<std::vector<uint32_t>>{{66, 1, diag_hash}}));
  });
}

TEST(TracerDiag, SelfTestWritesItsRecordsAndRestoresTheDefaults) {
  with_tracer([] {
    EXPECT_EQ(result_of(cmd(0x103, {1})), KELP_OK);
    bytes test = cat({3, 1, 0}, bytes(18, 0));  // test 1, mode 0
    EXPECT_EQ(result_of(cmd(0x1FF, test)), 0);
    std::vector<stp::record> recs = read_trace();
    std::vector<std::string> texts;
    for (const stp::record &r : recs)
      if (r.header && r.payload.size() >= 4) texts.push_back(r.payload.substr(4));
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0], "Events enabled by default: 0");
    EXPECT_EQ(texts[1], "Hello, World!");
    EXPECT_EQ(texts[2], "My thread 1234");
    EXPECT_EQ(texts[3], "Events enabled for test: 2");
    // Mode 0 switched everything off again.
    bytes st = ask(cmd(0x105));
    ASSERT_EQ(st.size(), 8u);
    EXPECT_EQ(st[4] & 1, 0);
    EXPECT_EQ(st[5], 0);
  });
}

TEST(TracerDiag, DisabledEntityAndTheRateLimitKeepRecordsOffTheStm) {
  with_tracer([] {
    EXPECT_EQ(result_of(cmd(0x106, {1})), TRACER_RETURN_NO_OUTPUT);  // nothing enabled yet
    EXPECT_EQ(result_of(cmd(0x103, {1})), KELP_OK);
    uint32_t before = board_etb_bytes_in();
    tracer_client_handle c = nullptr;
    ASSERT_EQ(tracer_register(&c, TRACER_ENTITY_ULOG, 3), 0);
    EXPECT_EQ(tracer_data(c, 0, 5, "hello"), 0);  // entity 11 is off
    EXPECT_EQ(board_etb_bytes_in(), before);

    EXPECT_EQ(result_of(cmd(0x108, {1, TRACER_ENTITY_ULOG})), TRACER_RETURN_SUCCESS);
    EXPECT_GT(g_votes, 0);
    EXPECT_EQ(g_level, 1u);
    bytes set = ask(cmd(0x10F, cat({1, 0, 0, 0}, le32(1))));  // one byte a millisecond
    EXPECT_EQ(set, cmd(0x10F, {1, 0, 0, 0}));
    bytes get = ask(cmd(0x10E, {1, 0, 0, 0}));
    EXPECT_EQ(get, cat(cmd(0x10E, {1, 0, 0, 0}), le32(1)));
    std::string big(200, 'x');
    int written = 0;
    for (int i = 0; i < 20; i++) {
      uint32_t n = board_etb_bytes_in();
      EXPECT_EQ(tracer_data(c, 0, uint32_t(big.size()), big.data()), 0);
      if (board_etb_bytes_in() != n) written++;
    }
    EXPECT_LT(written, 20);
    bytes st = ask(cmd(0x105));
    ASSERT_EQ(st.size(), 8u);
    EXPECT_EQ(st[4], 1 | 2 | 4 | 8 | 16);  // on, clock voted, ports ready, initialised, limit active
    EXPECT_EQ(st[5], 1);

    // With the limit off again, a 200-character formatted write goes out whole.
    ask(cmd(0x10F, cat({1, 0, 0, 0}, le32(0))));
    read_trace();
    EXPECT_EQ(tracer_data(c, 0, 0, "%s", big.c_str()), 0);
    std::vector<stp::record> recs = read_trace();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].payload, big);
    tracer_unregister(&c);
    EXPECT_EQ(c, nullptr);
  });
}

TEST(TracerDiag, BadRequestsGetTheirErrorsAndChangeNothing) {
  with_tracer([] {
    struct bad {
      bytes request;
      uint8_t error;  // 0: a normal response whose [4] is `answer`
      uint8_t answer;
    };
    const bad cases[] = {
        {cmd(0x106), 21, 0},                             // no state byte
        {cmd(0x108, {1}), 21, 0},                        // no entity
        {cmd(0x10B, {1, 5, 0}), 21, 0},                  // event id cut short
        {cmd(0x10E, {2, 0, 0, 0}), 20, 0},               // only part 1 exists
        {cmd(0x10F, cat({0, 0, 0, 0}, le32(9))), 20, 0},
        {cmd(0x13A, {0}), 19, 0},                        // inside the table, no command
        {cmd(0x134, bytes(40, 'a')), 21, 0},             // CTI name cut short
        {cmd(0x130, {6, 0, 0, 0, 0}), 1, 0},             // no such subcommand
        {cmd(0x130, {2, 0, 0, 0}), 21, 0},               // read without its count
        {cmd(0x108, {1, 3}), 0, TRACER_RETURN_INVALID_ID},
        {cmd(0x108, {1, 2}), 0, TRACER_RETURN_INVALID_ID},
        {cmd(0x10B, cat({1}, le32(120))), 0, TRACER_RETURN_INVALID_ID},
        {cmd(0x10B, cat({1}, le32(0))), 0, TRACER_RETURN_INVALID_ID},
        {cmd(0x101, {5}), 0, KELP_ERR_UNKNOWN_SINK},
        {cmd(0x138, {12}), 0, 0xFF},                     // trace-pin entry beyond the table
        {cmd(0x1FF, {2, 4}), 0, 7},                      // funnel request cut short
        {cmd(0x1FF, {9, 0}), 0, 1},
    };
    for (const bad &c : cases) {
      dgt::send(c.request);
      bytes r = dgt::wait_packet([&](const bytes &p) {
        return p.size() >= 5 && (std::equal(c.request.begin(), c.request.begin() + 4, p.begin()) ||
                                 std::equal(c.request.begin(), c.request.begin() + 4, p.begin() + 1));
      });
      ASSERT_FALSE(r.empty()) << int(c.request[2] | c.request[3] << 8);
      if (c.error) {
        EXPECT_EQ(r[0], c.error) << int(c.request[2] | c.request[3] << 8);
        EXPECT_LE(r.size(), 17u);
      } else {
        EXPECT_EQ(r[4], c.answer) << int(c.request[2] | c.request[3] << 8);
      }
    }
    bytes st = ask(cmd(0x105));
    ASSERT_EQ(st.size(), 8u);
    EXPECT_EQ(st[5], 0);  // no entity was switched on
    bytes tag = ask(cmd(0x109));
    EXPECT_EQ(std::string(tag.begin() + 4, tag.end()), "0000322F16B4");
    // Drain settings: the limits of the USB-buffered sink.
    bytes thr = ask(cmd(0x130, cat({4, 0, 0, 0}, le32(15))));
    EXPECT_EQ(thr[6], KELP_ERR_PARAM);
    bytes per = ask(cmd(0x130, cat({5, 0, 0, 0}, le32(99))));
    EXPECT_EQ(per[6], KELP_ERR_PARAM);
    per = ask(cmd(0x130, cat({5, 0, 0, 0}, le32(100))));
    EXPECT_EQ(per[6], 0);
  });
}

TEST(TracerDiag, ULogOnTheHardwareTraceSendsEachMessageAsOneRecordOfEntity11) {
  with_tracer([] {
    ULogHandle h = nullptr;
    ASSERT_EQ(ULogCore_CreateLog(&h, "trace_log", 1024, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                                 ULOG_LOCK_OS),
              ULOG_SUCCESS);
    ASSERT_EQ(ULogCore_SetTransportToTraceBinary(h, 5), ULOG_SUCCESS);
    EXPECT_EQ(ULogCore_SetTransportToTraceBinary(h, 5), ULOG_ERR_ALREADY_ENABLED);
    EXPECT_EQ(ULogCore_SetTransportToTraceText(h, 200), ULOG_ERR_PARAM);
    EXPECT_EQ(result_of(cmd(0x108, {1, TRACER_ENTITY_ULOG})), TRACER_RETURN_NO_OUTPUT);
    EXPECT_EQ(result_of(cmd(0x106, {1})), TRACER_RETURN_SUCCESS);
    EXPECT_EQ(result_of(cmd(0x103, {1})), KELP_OK);
    const uint32_t words[3] = {0x11111111u, 0x22222222u, 0x33333333u};
    EXPECT_EQ(ULogFront_RawData(h, words, sizeof words), ULOG_SUCCESS);
    ASSERT_EQ(ULogCore_SetTransportToTraceText(h, 5), ULOG_SUCCESS);  // the binary client goes first
    ULogFront_Printf(h, 1, "value %d", 42);
    std::vector<stp::record> recs = read_trace();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].header, 0x1010u + (TRACER_ENTITY_ULOG << 16) + (5u << 24));
    ASSERT_GE(recs[0].payload.size(), 16u);
    uint32_t first;
    memcpy(&first, recs[0].payload.data(), 4);
    EXPECT_EQ(first >> 16, recs[0].payload.size());  // the length ORed into the first word
    EXPECT_EQ(recs[0].payload.substr(recs[0].payload.size() - 12),
              std::string("\x11\x11\x11\x11\x22\x22\x22\x22\x33\x33\x33\x33"));
    EXPECT_NE(recs[1].payload.find("value 42"), std::string::npos) << recs[1].payload;
    EXPECT_EQ(ULogCore_SetTransportToRAM(h), ULOG_SUCCESS);
  });
}

TEST(KelpDiag, CrossTriggersMapCheckTheirRangesAndReadBackByteReversed) {
  with_tracer([] {
    auto name = [](const std::string &n) {
      bytes b(64, 0);
      memcpy(b.data(), n.data(), n.size());
      return b;
    };
    EXPECT_EQ(result_of(cmd(0x134, cat(name("apps_cti"), {1, 7, 3}))), KELP_OK);   // trigger 7 out to channel 3
    EXPECT_EQ(result_of(cmd(0x134, cat(name("apps_cti"), {1, 8, 0}))), KELP_ERR_DEVICE);  // 8 triggers
    EXPECT_EQ(result_of(cmd(0x134, cat(name("apps_cti"), {1, 0, 4}))), KELP_ERR_DEVICE);  // 4 channels
    EXPECT_EQ(result_of(cmd(0x134, cat(name("nowhere"), {1, 0, 0}))), KELP_ERR_DEVICE);
    // A 63-character name with byte 67 set is still taken as ending there.
    bytes longname = name(std::string(63, 'a'));
    longname[63] = 'Z';
    EXPECT_EQ(result_of(cmd(0x136, longname)), KELP_ERR_DEVICE);
    bytes q = ask(cmd(0x137, cat(name("apps_cti"), {1})));
    ASSERT_EQ(q.size(), 134u);
    EXPECT_EQ(q[4], KELP_OK);
    EXPECT_EQ(q[5], 8);
    uint32_t v7;
    memcpy(&v7, &q[6 + 4 * 7], 4);
    EXPECT_EQ(v7, __builtin_bswap32(1u << 3));
    EXPECT_EQ(result_of(cmd(0x139, cat(name("apps_cti"), {3, 3}))), KELP_OK);   // pulse channel 3
    EXPECT_EQ(result_of(cmd(0x139, cat(name("apps_cti"), {3, 4}))), KELP_ERR_DEVICE);
    EXPECT_EQ(result_of(cmd(0x136, name("all"))), KELP_OK);
    q = ask(cmd(0x137, cat(name("apps_cti"), {1})));
    memcpy(&v7, &q[6 + 4 * 7], 4);
    EXPECT_EQ(v7, 0u);
  });
}

TEST(KelpDiag, HardwareEventRegistersAreWrittenOnlyInsideTheAllowedRanges) {
  with_tracer([] {
    EXPECT_EQ(result_of(cmd(0x104, {1})), KELP_OK);
    bytes st = ask(cmd(0x100));
    ASSERT_EQ(st.size(), 7u);
    EXPECT_EQ(st[4], KELP_SINK_ETB);
    EXPECT_EQ(st[6], 1);  // hardware events on
    EXPECT_EQ(board_reg_read32(BOARD_HWEVENT_MUX_BASE), 1u);  // the start-up selection applied
    EXPECT_EQ(result_of(cmd(0x131, cat(le32(BOARD_HWEVENT_MUX_BASE + 8), le32(0x55)))), KELP_OK);
    EXPECT_EQ(board_reg_read32(BOARD_HWEVENT_MUX_BASE + 8), 0x55u);
    // A CoreSight page is unlocked for the write and locked again after it.
    EXPECT_EQ(result_of(cmd(0x131, cat(le32(BOARD_HWEVENT_CS_BASE + 0x20), le32(7)))), KELP_OK);
    EXPECT_EQ(board_reg_read32(BOARD_HWEVENT_CS_BASE + 0x20), 7u);
    EXPECT_EQ(board_reg_read32(BOARD_HWEVENT_CS_BASE + 0xFB4) & 2, 2u);
    // Outside every range: refused, nothing written.
    EXPECT_EQ(result_of(cmd(0x131, cat(le32(BOARD_ETB_BASE + 0x20), le32(0)))), KELP_ERR_PARAM);
    EXPECT_EQ(board_reg_read32(BOARD_ETB_BASE + 0x20) & 1, 1u);  // the ETB still captures
    EXPECT_EQ(result_of(cmd(0x132, le32(0xF0))), KELP_OK);
    EXPECT_EQ(board_reg_read32(BOARD_STM_BASE + 0xD00), 0xF0u);
  });
}

TEST(KelpDiag, TheDdrSinkTakesTheRecordsIntoTheTraceMemoryAndReadsThemBack) {
  with_tracer([] {
    trace_on();
    EXPECT_EQ(result_of(cmd(0x101, {KELP_SINK_DDR})), KELP_OK);
    bytes st = ask(cmd(0x100));
    ASSERT_EQ(st.size(), 7u);
    EXPECT_EQ(st[4], KELP_SINK_DDR);
    EXPECT_EQ(result_of(cmd(0x1FF, {1, 2})), 0);
    std::vector<stp::record> recs = read_trace();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].payload.substr(4), "KELP tracer test data 1");
    // Back to the ETB, which then has the next records.
    EXPECT_EQ(result_of(cmd(0x101, {KELP_SINK_ETB})), KELP_OK);
    EXPECT_EQ(result_of(cmd(0x1FF, {1, 1})), 0);
    recs = read_trace();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].payload.substr(4), "KELP tracer test data 2");
  });
}

// The SD sink holds the card's supply while it runs; a PMIC without the SD
// client cannot power the pins, and the sink is refused with the trace
// left where it was.
TEST(KelpDiag, TheSdSinkVotesTheCardsSupplyWhileItRunsAndIsRefusedWithoutIt) {
  with_tracer([] {
    trace_on();
    g_sd_resource = false;
    g_sd_level = 0xFF;
    EXPECT_EQ(result_of(cmd(0x101, {KELP_SINK_SD})), KELP_ERR_DEVICE);
    bytes st = ask(cmd(0x100));
    ASSERT_EQ(st.size(), 7u);
    EXPECT_EQ(st[4], KELP_SINK_ETB);
    EXPECT_EQ(g_sd_level, 0xFFu) << "no supply was voted";
    g_sd_resource = true;
    EXPECT_EQ(result_of(cmd(0x101, {KELP_SINK_SD})), KELP_OK);
    st = ask(cmd(0x100));
    ASSERT_EQ(st.size(), 7u);
    EXPECT_EQ(st[4], KELP_SINK_SD);
    EXPECT_EQ(g_sd_level, 1u);
    // Setting it again is a restart: the supply goes and comes back.
    EXPECT_EQ(result_of(cmd(0x101, {KELP_SINK_SD})), KELP_OK);
    EXPECT_EQ(g_sd_level, 1u);
    EXPECT_EQ(result_of(cmd(0x101, {KELP_SINK_ETB})), KELP_OK);
    EXPECT_EQ(g_sd_level, 0u);
    // The ETB has the records written after the switch back.
    EXPECT_EQ(result_of(cmd(0x1FF, {1, 1})), 0);
    std::vector<stp::record> recs = read_trace();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].payload.substr(4), "KELP tracer test data 0");
    g_sd_resource = false;
  });
}

TEST(KelpDiag, TpdmDatasetsRouteTheirAggregatorPortAndTpdaSyncPicksItsMode) {
  with_tracer([] {
    auto tpdm = [](uint16_t sub, uint16_t kind, bytes data) {
      return cmd(0x146, cat({uint8_t(sub), uint8_t(sub >> 8), uint8_t(kind), uint8_t(kind >> 8)}, data));
    };
    auto answer16 = [](const bytes &r) { return r.size() >= 8 ? uint16_t(r[6] | r[7] << 8) : uint16_t(0xEEEE); };
    // DSB of TPDM "kelp" (number 0) on: its TPDA port 0 opens with element size 2.
    EXPECT_EQ(answer16(ask(tpdm(2, 0, {0, TPDM_DATASET_DSB, 1}))), 0);
    EXPECT_EQ(board_reg_read32(BOARD_TPDA_KELP_BASE + 0x004), 0x81u);
    EXPECT_EQ(board_reg_read32(BOARD_TPDM_KELP_BASE + 0x780) & 1, 1u);
    EXPECT_EQ(answer16(ask(tpdm(2, 0, {0, TPDM_DATASET_TC, 1}))), 3);      // not a dataset of "kelp"
    EXPECT_EQ(answer16(ask(tpdm(2, 0, {7, TPDM_DATASET_DSB, 1}))), 0xFFFF);  // number without a name
    // A DSB bank write and its read back; a CMB index past the bank.
    EXPECT_EQ(answer16(ask(tpdm(4, TPDM_REG_DSB, cat({0, 31, 0, 0}, le32(0xABCD))))), 0);
    bytes rd = ask(tpdm(3, TPDM_REG_DSB, {0, 31}));
    ASSERT_EQ(rd.size(), 12u);
    uint32_t v;
    memcpy(&v, &rd[8], 4);
    EXPECT_EQ(v, 0xABCDu);
    EXPECT_EQ(answer16(ask(tpdm(3, TPDM_REG_CMB, {0, 128}))), 0xFFFF);
    EXPECT_EQ(answer16(ask(tpdm(5, 0, {0, 9, 3, 1}))), 3);  // first above last
    EXPECT_EQ(answer16(ask(tpdm(6, 0, {10, 1}))), 2);       // "vsense" has no DSB
    bytes bad = ask(tpdm(10, 0, {0, 0}));
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(bad[0], 1);  // no such subcommand

    auto tpda = [](uint8_t param, uint32_t value) { return cmd(0x147, cat({1, 0, 0, 0, 0, param, 0, 0}, le32(value))); };
    EXPECT_EQ(answer16(ask(tpda(4, 5000))), 0);
    EXPECT_EQ(board_reg_read32(BOARD_TPDA_KELP_BASE + 0x08C) & 0x1FFF, 1u << 12 | 12u << 7);
    EXPECT_EQ(answer16(ask(tpda(4, 4095))), 0);
    EXPECT_EQ(board_reg_read32(BOARD_TPDA_KELP_BASE + 0x08C) & 0x1FFF, 4095u);
    EXPECT_EQ(answer16(ask(tpda(9, 0))), 0xFFFF);
  });
}

TEST(TracerMasks, SwitchingFollowsTheResultCodesAndKeepsEventZero) {
  with_tracer([] {
    EXPECT_EQ(tracer_event_set(5, 1), TRACER_RETURN_NO_OUTPUT);  // tracer off
    EXPECT_EQ(tracer_event_set(5, 1), TRACER_RETURN_UNCHANGED);
    EXPECT_EQ(tracer_event_set(TRACER_EVENT_ALL, 1), TRACER_RETURN_NO_OUTPUT);
    EXPECT_EQ(tracer_event_count(), 119u);
    EXPECT_FALSE(tracer_event_is_enabled(0));
    EXPECT_TRUE(tracer_event_is_enabled(119));
    EXPECT_FALSE(tracer_event_is_enabled(120));
    EXPECT_EQ(tracer_event_set(TRACER_EVENT_ALL, 1), TRACER_RETURN_UNCHANGED);
    EXPECT_EQ(tracer_event_set(TRACER_EVENT_ALL, 0), TRACER_RETURN_SUCCESS);
    EXPECT_EQ(tracer_event_count(), 0u);
    EXPECT_EQ(tracer_entity_set(TRACER_ENTITY_ALL, 1), TRACER_RETURN_NO_OUTPUT);
    EXPECT_EQ(tracer_entity_count(), 5);
    EXPECT_EQ(tracer_entity_set(TRACER_ENTITY_ALL, 1), TRACER_RETURN_UNCHANGED);
    EXPECT_FALSE(tracer_entity_is_enabled(TRACER_ENTITY_SWEVT));
    EXPECT_EQ(tracer_set_state(1), TRACER_RETURN_SUCCESS);
    EXPECT_TRUE(kelp_clock_is_on());
    EXPECT_EQ(tracer_set_state(0), TRACER_RETURN_SUCCESS);
    EXPECT_FALSE(kelp_clock_is_on());
    char tag[22];
    tracer_tag_get(tag, 22);
    EXPECT_STREQ(tag, TRACER_TAG);
    char tail[4];
    tracer_tag_get(tail, 4);
    EXPECT_EQ(std::string(tail, 4), "16B4");
    tracer_client_handle c = reinterpret_cast<tracer_client_handle>(1);
    EXPECT_EQ(tracer_register(&c, TRACER_ENTITY_SWEVT, 1), 1);
    EXPECT_EQ(c, nullptr);
  });
}

// Each client owns a stimulus port only while registered: a writer that
// comes and goes more often than there are ports never runs the driver dry.
TEST(TracerClients, UnregisteringGivesThePortBackSoRegistrationNeverRunsOut) {
  with_tracer([] {
    constexpr int kGeneralPorts = 448;  // the board's ports below the DMA range
    for (int i = 0; i < 2 * kGeneralPorts + 1; i++) {
      tracer_client_handle c = nullptr;
      ASSERT_EQ(tracer_register(&c, TRACER_ENTITY_ULOG, 3), 0) << "round " << i;
      ASSERT_NE(c, nullptr);
      tracer_unregister(&c);
      ASSERT_EQ(c, nullptr);
    }
    // Fill every port that is left; the one past the last is refused and
    // leaves its handle clear; a port given back is taken again at once.
    std::vector<tracer_client_handle> held;
    for (;;) {
      tracer_client_handle c = reinterpret_cast<tracer_client_handle>(1);
      if (tracer_register(&c, TRACER_ENTITY_TDS, 1) != 0) {
        EXPECT_EQ(c, nullptr);
        break;
      }
      held.push_back(c);
      ASSERT_LE(held.size(), size_t(kGeneralPorts));
    }
    ASSERT_GT(held.size(), size_t(kGeneralPorts) - 16);  // only the start-up users' ports are missing
    const size_t room = held.size();
    uint32_t given_back = held.back()->port;
    tracer_unregister(&held.back());
    EXPECT_EQ(held.back(), nullptr);
    ASSERT_EQ(tracer_register(&held.back(), TRACER_ENTITY_TDS, 1), 0);
    EXPECT_EQ(held.back()->port, given_back);
    tracer_client_handle extra = nullptr;
    EXPECT_EQ(tracer_register(&extra, TRACER_ENTITY_TDS, 1), 1);
    for (auto &c : held) tracer_unregister(&c);
    // All of them came back: the same number fit again.
    for (size_t i = 0; i < room; i++) {
      ASSERT_EQ(tracer_register(&held[i], TRACER_ENTITY_ULOG, 3), 0) << i;
    }
    for (auto &c : held) tracer_unregister(&c);
  });
}

// A formatted write of the small buffer's size less one, the size itself and
// one more goes out whole (the last two through a heap buffer), and the heap
// buffer is given back also when the rate limit drops the write; a refused
// registration keeps no node.
TEST(TracerClients, FormattedWritesAroundTheStackBufferGoOutWholeAndTheirHeapComesBack) {
  with_tracer([] {
    trace_on();
    EXPECT_EQ(result_of(cmd(0x108, {1, TRACER_ENTITY_ULOG})), TRACER_RETURN_SUCCESS);
    tracer_client_handle c = nullptr;
    ASSERT_EQ(tracer_register(&c, TRACER_ENTITY_ULOG, 3), 0);
    read_trace();
    const mem_heap_type *heap = sysheap_get();
    for (size_t len : {131u, 132u, 133u}) {
      const std::string text(len, char('a' + len % 26));
      const uint32_t used = heap->used_bytes;
      EXPECT_EQ(tracer_data(c, 0, 0, "%s", text.c_str()), 0);
      EXPECT_EQ(heap->used_bytes, used) << len;
      std::vector<stp::record> recs = read_trace();
      ASSERT_EQ(recs.size(), 1u) << len;
      EXPECT_EQ(recs[0].payload, text) << len;
    }
    // One byte a millisecond: a write of 200 is dropped, its buffer freed.
    ask(cmd(0x10F, cat({1, 0, 0, 0}, le32(1))));
    const std::string big(200, 'z');
    EXPECT_EQ(tracer_data(c, 0, 0, "%s", big.c_str()), 0);  // takes what the limit allows
    for (int i = 0; i < 4; i++) {
      const uint32_t used = heap->used_bytes;
      EXPECT_EQ(tracer_data(c, 0, 0, "%s", big.c_str()), 0);
      EXPECT_EQ(heap->used_bytes, used) << "write " << i;
    }
    ask(cmd(0x10F, cat({1, 0, 0, 0}, le32(0))));
    // Every port taken: the refused registration gives its node back.
    std::vector<tracer_client_handle> held;
    for (;;) {
      tracer_client_handle h = nullptr;
      if (tracer_register(&h, TRACER_ENTITY_ULOG, 3) != 0) break;
      held.push_back(h);
      ASSERT_LE(held.size(), 448u);
    }
    const uint32_t used = heap->used_bytes;
    tracer_client_handle refused = nullptr;
    EXPECT_EQ(tracer_register(&refused, TRACER_ENTITY_ULOG, 3), 1);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(heap->used_bytes, used);
    for (auto &h : held) tracer_unregister(&h);
    tracer_unregister(&c);
  });
}

TEST(StmPorts, SeventeenthPortTakesASecondBlockAndFreedBlocksReturn) {
  with_tracer([] {
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachByIdChecked(0, DALDEVICEID_STM_TRACE, KELP_HAL_VERSION, &h), 0);
    // Earlier users (the crash port, the simple-event ports) hold ports of
    // the first block; fill whatever is left of the blocks in use first.
    std::vector<uint32_t> ports;
    uint32_t p = 0;
    for (int i = 0; i < 64; i++) {
      ASSERT_EQ(StmTrace_AllocPort(h, nullptr, &p), 0);
      ports.push_back(p);
    }
    // Ports are 256 bytes apart inside a block, blocks are pages.
    uint32_t first = ports.back() & ~0xFFFu;
    for (uint32_t q : ports) EXPECT_EQ(q % 256, 0u);
    for (uint32_t q : ports) {
      if ((q & ~0xFFFu) == first) {
        EXPECT_EQ(StmTrace_FreePort(h, q), 0);
      }
    }
    uint32_t again = 0;
    ASSERT_EQ(StmTrace_AllocPort(h, nullptr, &again), 0);
    EXPECT_EQ(again & ~0xFFFu, first);  // the freed block is handed out again
    EXPECT_EQ(StmTrace_FreePort(h, 0x1234), -1);
    uint32_t dma = 0, dma_port = 0;
    ASSERT_EQ(StmTrace_AllocPort(h, &dma, &dma_port), 0);
    EXPECT_GE(dma_port, 0x06080000u + 448u * 256u);
    DalDev_Detach(h);
  });
}

}  // namespace
