// F3 messages as the host tool sees them: run-time masks set by the tool's
// commands decide which sends reach the drained frames, and the drain
// expands compact records into extended, hashed and legacy packets.
#include "f3_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag_test_env.h"
#include "f3_test_util.h"
#include "diagbuf.h"
#include "diagbuf_internal.h"
#include "f3_msg_internal.h"
#include "f3_msg_diag.h"

namespace {

using dgt::bytes;

// Drives the message service from the host tool's side: requests set or query masks, sends leave
// compact records, and the packets the host decodes are compared with expected bytes. A typical
// case opens a mask with tool_sets, sends, waits for a packet and takes it apart with parse or by
// byte offset. Where a message must not be stored, the buffer's allocation counter is compared
// before and after the send. Masks, sink and the host's packet list are shared state, so the order
// of these steps matters.
constexpr uint8_t kExtMsg = 0x79;

using f3t::get32;
using f3t::put16;
using f3t::put32;

// Sub-command 4 of request 125: one run-time mask for [first, last].
bytes set_masks(uint16_t first, uint16_t last, uint32_t mask) {
  // The masks start at offset 8, behind the command, the two ids and two zero bytes, so a request
  // for one id is 8 + 4 = 12 bytes long.
  bytes r = {125, 4};
  put16(r, first), put16(r, last), put16(r, 0);
  // The counter is wider than the ids: with last at 0xFFFF a 16-bit counter would wrap to 0 and
  // the loop would never end.
  for (uint32_t id = first; id <= last; id++) put32(r, mask);
  return r;
}

// Sets masks through the tool's command and waits for its answer.
void tool_sets(uint16_t first, uint16_t last, uint32_t mask) {
  dgt::send(set_masks(first, last, mask));
  bytes rsp = dgt::wait_prefix({125, 4});
  // The answer is as long as the request and has its status in byte 6, which the request leaves
  // zero. A failed ASSERT leaves only this helper, so the calling test still goes on.
  ASSERT_EQ(rsp.size(), set_masks(first, last, mask).size());
  EXPECT_EQ(rsp[6], 1); // every id was set
}

// Looks only at packets already in the host's list and does not wait, so a caller that expects
// false must first give the drain time to run. The nargs test keeps text bytes from being read as
// an argument.
bool has_ext_msg_with_arg(uint32_t arg) {
  for (const bytes &p : dgt::host().packets)
    if (p[0] == kExtMsg && p[2] >= 1 && get32(p, 20) == arg) return true;
  return false;
}

// An extended-message packet's parts.
struct ext_msg {
  uint8_t nargs = 0;
  uint16_t line = 0, ssid = 0;
  uint32_t level = 0;
  std::vector<uint32_t> args;
  std::string format, file;
};

// Takes extended packets only: a 12-byte head with the argument count in byte 2, then line, ssid
// and level up to offset 20, the arguments, and two NUL-terminated texts. Offsets are read
// unchecked, so the caller has to be sure of the packet's type and length.
ext_msg parse(const bytes &p) {
  ext_msg m;
  m.nargs = p[2];
  m.line = static_cast<uint16_t>(p[12] | p[13] << 8);
  m.ssid = static_cast<uint16_t>(p[14] | p[15] << 8);
  m.level = get32(p, 16);
  size_t at = 20;
  for (uint8_t i = 0; i < m.nargs; i++, at += 4) m.args.push_back(get32(p, at));
  m.format = std::string(reinterpret_cast<const char *>(&p[at]));
  at += m.format.size() + 1;
  m.file = std::string(reinterpret_cast<const char *>(&p[at]));
  // Nothing may follow the file's NUL. With two arguments, "value %d of %d" and "f3_msg_test.cpp"
  // the texts start at 28 and 43, and the packet is 59 bytes long.
  EXPECT_EQ(at + m.file.size() + 1, p.size());
  return m;
}

TEST(F3Msg, ToolMasksTurnASendOnAndOffInTheDrainedFrames) {
  dgt::isolated([] {
    F3_MSG_2(F3_SSID_DIAG, F3_LVL_HIGH, "value %d of %d", 1, 2);
    tool_sets(F3_SSID_DIAG, F3_SSID_DIAG, F3_LVL_HIGH);
    // The send has to stay on the line right after this one, or the line check fails.
    const int line = __LINE__ + 1;
    F3_MSG_2(F3_SSID_DIAG, F3_LVL_HIGH, "value %d of %d", 7, 9);
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_MED, "medium %d", 11); // a level the mask leaves out
    ext_msg m = parse(dgt::wait_prefix({kExtMsg}));
    EXPECT_EQ(m.line, line);
    EXPECT_EQ(m.ssid, F3_SSID_DIAG);
    EXPECT_EQ(m.level, F3_LVL_HIGH);
    EXPECT_EQ(m.args, (std::vector<uint32_t>{7, 9}));
    EXPECT_EQ(m.format, "value %d of %d");
    EXPECT_EQ(m.file, "f3_msg_test.cpp");

    tool_sets(F3_SSID_DIAG, F3_SSID_DIAG, 0);
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "after %d", 13);
    // Absence means something only after the drain has had time to run. Arguments 1, 11 and 13
    // belong to the send before the mask, the level left out and the send after the mask was
    // cleared.
    dgt::idle(500);
    EXPECT_FALSE(has_ext_msg_with_arg(1));
    EXPECT_FALSE(has_ext_msg_with_arg(11));
    EXPECT_FALSE(has_ext_msg_with_arg(13));
  });
}

// Levels are bits, and a message is wanted when its bit is in the mask of its id. Row 6 covers
// 4500 to 4584, so 4584 is its last id, while 4585 is refused whatever mask was asked for.
TEST(F3Msg, WantedCheckTakesTheRangeOfTheIdAndMeetsItsLevel) {
  struct row {
    uint16_t ssid;
    uint32_t level, mask, wanted;
  } rows[] = {
      {18, F3_LVL_HIGH, F3_LVL_HIGH, 1},     {18, F3_LVL_HIGH, F3_LVL_LOW | F3_LVL_MED, 0},
      {4584, F3_LVL_FATAL, 0x3F, 1},         {4585, F3_LVL_FATAL, 0x3F, 0}, // just past row 6
      {10300, F3_LVL_LOW, F3_LVL_LOW, 1},    {1350, F3_LVL_LOW, 0x1F, 0},   // in no range
      {0xDEAD, F3_LVL_ERROR, 0x1F, 0},
  };
  dgt::isolated([&rows] {
    for (const row &r : rows) {
      msg_set_rt_mask(r.ssid, 1, r.mask);
      const f3_msg_const rec = {1, r.ssid, r.level, {"x.c:y"}};
      EXPECT_EQ(f3_msg_enabled(&rec), r.wanted) << r.ssid;
    }
  });
}

TEST(F3Msg, NothingReachesTheBufferBeforeTheToolSetsAMask) {
  dgt::isolated([] {
    // The counter shows the drop at the send itself, without waiting for packets that should not
    // come.
    const uint32_t allocs = diagbuf_count_get(DIAGBUF_CNT_ALLOC_1);
    F3_MSG(F3_SSID_DIAG, F3_LVL_FATAL, "unwanted");
    F3_MSG_3(0, F3_LVL_FATAL, "unwanted %d %d %d", 1, 2, 3);
    EXPECT_EQ(diagbuf_count_get(DIAGBUF_CNT_ALLOC_1), allocs);
  });
}

// Until the message service is registered every kind of send is dropped;
// once it is, the next one is stored.
TEST(F3Msg, SendsBeforeTheServiceIsRegisteredAreDropped) {
  dgt::isolated([] {
    // The mask is opened first, so that the missing sink is the only reason left for a drop.
    tool_sets(0, 0, 0x1F);
    static const f3_msg_const_full rec = {{78, 0, F3_LVL_LOW, {"dropped %d"}}, "dropped.c"};
    const uint32_t allocs = diagbuf_count_get(DIAGBUF_CNT_ALLOC_1);
    f3_msg_sink_set(nullptr);
    F3_MSG_1(0, F3_LVL_FATAL, "dropped %d", 1);
    f3_msg_send_var(&rec.desc, 4, 1, 2, 3, 4);
    f3_msg_send3_log(&rec, 1, 2, 3);
    F3_MSG_SPRINTF(0, F3_LVL_FATAL, "dropped %s", "text");
    f3_msg_send_ext1(&rec, F3_MSG_ID_NONE, nullptr, 1);
    f3_msg_send_ext_var(&rec, F3_MSG_ID_NONE, nullptr, 4, 1, 2, 3, 4);
    f3_msg_sink_set(&f3_msg_diag_sink);
    EXPECT_EQ(diagbuf_count_get(DIAGBUF_CNT_ALLOC_1), allocs);
    // Exactly one more allocation also proves that the counter would have moved had one of the
    // sends above been stored.
    F3_MSG_1(0, F3_LVL_FATAL, "stored %d", 1);
    EXPECT_EQ(diagbuf_count_get(DIAGBUF_CNT_ALLOC_1), allocs + 1);
  });
}

// A caller that formats its own text asks first; the answer is what the
// formatted send then does with the line, for the message service and for
// a sink that has no such question.
uint32_t g_tapped;
void tap_sprintf(const f3_msg_const_full *, va_list) { g_tapped++; }
// With wants_sprintf null the answer is 1 as long as the sink is set, and the masks play no part:
// the row with this sink has mask 0 and still expects the line.
const f3_msg_sink kTap = {.send = nullptr, .send_var = nullptr, .send_log = nullptr, .send_sprintf = tap_sprintf,
                          .send_ext = nullptr, .send_ext_var = nullptr, .wants_sprintf = nullptr};

TEST(F3Msg, AFormattedLineIsWantedExactlyWhenTheSendWouldKeepIt) {
  struct row {
    const char *what;
    const f3_msg_sink *sink;
    uint16_t ssid;
    uint32_t level, mask, wanted;
  } rows[] = {
      {"level in the mask", &f3_msg_diag_sink, 0, F3_LVL_LOW, 0x1F, 1},
      {"level out of the mask", &f3_msg_diag_sink, 0, F3_LVL_LOW, F3_LVL_MED | F3_LVL_HIGH, 0},
      {"id in no range", &f3_msg_diag_sink, 1350, F3_LVL_LOW, 0x1F, 0},
      {"no sink", nullptr, 0, F3_LVL_LOW, 0x1F, 0},
      {"a sink that keeps every line", &kTap, 0, F3_LVL_LOW, 0, 1},
  };
  dgt::isolated([&rows] {
    for (const row &r : rows) {
      tool_sets(0, 0, r.mask);
      const f3_msg_const_full rec = {{90, r.ssid, r.level, {"%s"}}, "asked.c"};
      const uint32_t allocs = diagbuf_count_get(DIAGBUF_CNT_ALLOC_1);
      g_tapped = 0;
      f3_msg_sink_set(r.sink);
      const uint32_t wanted = f3_msg_sprintf_wanted(&rec);
      f3_msg_sprintf_n(&rec, 1, "text");
      // The message service keeps a line by allocating a record, kTap by raising g_tapped, so the
      // sum is 1 when the line was kept and 0 when it was dropped.
      const uint32_t kept = diagbuf_count_get(DIAGBUF_CNT_ALLOC_1) - allocs + g_tapped;
      f3_msg_sink_set(&f3_msg_diag_sink);
      EXPECT_EQ(wanted, r.wanted) << r.what;
      EXPECT_EQ(kept, r.wanted) << r.what;
    }
  });
}

TEST(F3Msg, HashedRecordLeavesAsAHashedPacket) {
  dgt::isolated([] {
    tool_sets(0, 0, 0x1F);
    // A text word with either of its two low bits set is a hash, not a pointer: 0xC0FFEE01 ends in
    // binary 01. The packet then carries the word itself and no strings.
    static const f3_msg_const rec = {321, 0, F3_LVL_LOW, {.hash = 0xC0FFEE01u}};
    f3_msg_send1(&rec, 42);
    bytes p = dgt::wait_prefix({0x92});
    ASSERT_EQ(p.size(), 12u + 8 + 4 + 4);
    EXPECT_EQ(p[2], 1);                          // nargs
    EXPECT_EQ(p[12] | p[13] << 8, 321);          // line
    EXPECT_EQ(get32(p, 20), 0xC0FFEE01u);        // the hash
    EXPECT_EQ(get32(p, 24), 42u);
  });
}

TEST(F3Msg, CountedSendOfTwelveValuesCarriesNine) {
  dgt::isolated([] {
    tool_sets(0, 0, 0x1F);
    static const f3_msg_const_full rec = {{77, 0, F3_LVL_LOW, {"counted"}}, "counted.c"};
    // This send stops at nine arguments, unlike f3_msg_send_var, which the next test expects to
    // carry all twelve.
    f3_msg_send_n(&rec, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
    ext_msg m = parse(dgt::wait_prefix({kExtMsg}));
    EXPECT_EQ(m.args, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(m.format, "counted");
    EXPECT_EQ(m.file, "counted.c");
  });
}

// The packet's fixed part and its arguments leave as one piece when the
// arguments are few and as two when they are many: either way the packet
// carries all of them in order, then the format and the file.
TEST(F3Msg, ExtendedAndHashedPacketsCarryEveryArgumentOfACountedRecord) {
  dgt::isolated([] {
    tool_sets(0, 0, 0x1F);
    static const f3_msg_const rec = {78, 0, F3_LVL_LOW, {"var.c:var %d"}};
    for (uint32_t count : {0u, 1u, 9u, 10u, 12u}) {
      const uint32_t v[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
      // Twelve values are passed in each round and count tells how many belong to the message. The
      // first one is marked with the count, for 12 it is 1 + 192 = 193, so a packet of another
      // round cannot pass for this one.
      f3_msg_send_var(&rec, count, v[0] + count * 16, v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10],
                      v[11]);
      ext_msg m = parse(dgt::wait_prefix({kExtMsg, 0, static_cast<uint8_t>(count)}));
      std::vector<uint32_t> want(v, v + count);
      // With a count of 0 the vector is empty and has no first element to change.
      if (count) want[0] += count * 16;
      EXPECT_EQ(m.args, want) << count;
      EXPECT_EQ(m.line, 78);
      EXPECT_EQ(m.format, "var %d");
      EXPECT_EQ(m.file, "var.c");
    }
    static const f3_msg_const hashed = {79, 0, F3_LVL_LOW, {.hash = 0xC0FFEE01u}};
    for (uint32_t count : {0u, 9u, 10u, 12u}) {
      f3_msg_send_var(&hashed, count, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
      bytes p = dgt::wait_prefix({0x92, 0, static_cast<uint8_t>(count)});
      ASSERT_EQ(p.size(), 12u + 8 + 4 + 4 * count);
      EXPECT_EQ(p[12] | p[13] << 8, 79);
      EXPECT_EQ(get32(p, 20), 0xC0FFEE01u);
      for (uint32_t i = 0; i < count; i++) EXPECT_EQ(get32(p, 24 + 4 * i), i + 1) << count;
    }
  });
}

TEST(F3Msg, FormatLongerThan512BytesIsCutAndEndsInANul) {
  dgt::isolated([] {
    tool_sets(0, 0, 0x1F);
    // The alignment keeps the two low bits of the pointer clear, without which the text could be
    // taken for a hash. Static storage keeps it in place until the drain expands the record.
    static char text[700] __attribute__((aligned(4)));
    std::string s = "long.c:" + std::string(600, 'x');
    std::memcpy(text, s.c_str(), s.size() + 1);
    static const f3_msg_const rec = {5, 0, F3_LVL_LOW, {text}};
    f3_msg_send0(&rec);
    ext_msg m = parse(dgt::wait_prefix({kExtMsg}));
    // The 600 characters behind the colon are cut to 512, while the file name in front of it
    // arrives whole.
    EXPECT_EQ(m.format, std::string(512, 'x'));
    EXPECT_EQ(m.file, "long.c");
  });
}

TEST(F3Msg, MessagesLostToAFullBufferAreCountedIntoTheNextStored) {
  dgt::isolated([] {
    tool_sets(0, 0, 0x1F);
    // Large blocks go first and 8-byte ones fill the gaps; once even those are refused, a message
    // finds no room either.
    std::vector<void *> fill;
    while (void *p = diagbuf_alloc(0x2C, DIAGBUF_MAX_PAYLOAD, 0, DIAGBUF_KIND_1, 0, 0)) fill.push_back(p);
    while (void *p = diagbuf_alloc(0x2C, 8, 0, DIAGBUF_KIND_1, 0, 0)) fill.push_back(p);
    for (int i = 0; i < 3; i++) F3_MSG(0, F3_LVL_LOW, "lost");
    EXPECT_EQ(msg_drop_count(), 3u);
    // Shortened to nothing and committed, the filler blocks can be cleared by the drain, which
    // makes room for the next message.
    for (void *p : fill) {
      diagbuf_shorten(p, 0);
      diagbuf_commit(p);
    }
    dgt::idle(500);
    F3_MSG_1(0, F3_LVL_LOW, "kept %d", 5);
    bytes p = dgt::wait_prefix({kExtMsg});
    EXPECT_EQ(p[3], 3); // the drop count travels with it
    // The stored message took the count over, so counting starts again from 0.
    EXPECT_EQ(msg_drop_count(), 0u);
  });
}

TEST(F3Msg, LegacyLevelRequestSetsEveryMaskAndSwitchesToLegacyPackets) {
  dgt::isolated([] {
    dgt::send({31, 2, 0});
    EXPECT_EQ(dgt::wait_prefix({31}).size(), 87u);
    uint32_t mask = 0;
    // Level 2 opens its own bit and the two above it: 0x04 | 0x08 | 0x10 = 0x1C. Id 4500 is not
    // named in the request and shows that the setting reaches the other ranges.
    ASSERT_TRUE(msg_get_rt_mask(4500, 1, &mask));
    EXPECT_EQ(mask, 0x1Cu);
    F3_MSG_1(0, F3_LVL_HIGH, "legacy %d", 99);
    bytes p = dgt::wait_prefix({31, 1, 0}); // quantity 1
    ASSERT_EQ(p.size(), 87u);
    EXPECT_EQ(p[11], 2);                                             // level index of 0x4
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&p[12])), "f3_msg_test."); // 12 of 13 bytes
    // The format starts at 27 and the first argument at 67, so 40 bytes are set aside for the
    // format however short it is.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&p[27])), "legacy %d");
    EXPECT_EQ(get32(p, 67), 99u);
  });
}

TEST(F3Msg, RangeCommandListsThe25Ranges) {
  dgt::isolated([] {
    dgt::send({125, 1});
    bytes p = dgt::wait_prefix({125, 1});
    // Eight bytes of head and count come first, then four per range for its first and last id. Row
    // 6 therefore starts at 8 + 4 * 6 = 32.
    ASSERT_EQ(p.size(), 8u + 4 * F3_MSG_RANGE_COUNT);
    EXPECT_EQ(get32(p, 4), F3_MSG_RANGE_COUNT);
    EXPECT_EQ(p[8 + 4 * 6] | p[9 + 4 * 6] << 8, 4500);
    EXPECT_EQ(p[10 + 4 * 6] | p[11 + 4 * 6] << 8, 4584);
  });
}

TEST(F3Msg, BuildMasksOfAKnownRangeAndAnUnknownOne) {
  dgt::isolated([] {
    // Ids are little-endian: 0x94, 0x11 is 0x1194 = 4500. Two ids bring back two four-byte masks
    // behind the 8-byte head.
    dgt::send({125, 2, 0x94, 0x11, 0x95, 0x11}); // 4500..4501
    bytes p = dgt::wait_prefix({125, 2});
    ASSERT_EQ(p.size(), 8u + 8);
    EXPECT_EQ(p[6], 1);
    EXPECT_EQ(get32(p, 8), 0x3Fu);
    dgt::send({125, 2, 0x46, 0x05, 0x46, 0x05}); // 1350 lies in no range
    p = dgt::wait_prefix({125, 2});
    // A range that is not known is not malformed: the answer is the bare head with status 0, not
    // an error packet.
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[6], 0);
  });
}

TEST(F3Msg, MalformedConfigurationRequestsGetError20) {
  // In the last row ids 0 and 1 would need eight bytes of masks, and only one follows.
  const bytes bad[] = {
      {125, 9},                      // no such sub-command
      {125, 3, 5, 0, 4, 0},          // first above last
      {125, 2, 5},                   // too short
      {125, 4, 0, 0, 1, 0, 0, 0, 1}, // fewer masks than ids
  };
  dgt::isolated([&bad] {
    for (const bytes &req : bad) {
      dgt::send(req);
      // An error answer is the code 20 with the request repeated unchanged behind it.
      bytes rsp = req;
      rsp.insert(rsp.begin(), 20);
      EXPECT_EQ(dgt::wait_prefix({20}), rsp);
    }
  });
}

TEST(F3Msg, ExpansionCutOffByAnotherRecordIsReportedInAMessageOfItsOwn) {
  dgt::isolated([] {
    tool_sets(F3_SSID_DIAG, F3_SSID_DIAG, F3_LVL_HIGH);
    dgt::host().item_limit = 0;  // the drain stops inside the first packet
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "stalled %d", 1);
    dgt::idle(50);
    // This is the address of the record being expanded. It is noted now because the report has to
    // name this record and not the one that cuts it off.
    const uint8_t *stalled = diagbuf::g.frame.start;
    ASSERT_NE(stalled, nullptr);
    ASSERT_NE(diagbuf::g.frame.state, DIAG_FWD_FRAME_DONE);
    diagbuf_outbound_pkt_handler_type expander = nullptr;
    for (const diagbuf::handler_slot &h : diagbuf::g.handlers)
      if (h.code == 0x92) expander = h.handler;
    ASSERT_NE(expander, nullptr);
    // Another record reaches the expander before the first one is out.
    uint8_t other[] = {kExtMsg, 0, 0, 0};
    // The second pointer is the record's last byte, other + 3, and not one past it.
    diag_fwd_frame frame{other, other + sizeof other - 1, 1, 0, 0, 1};
    expander(&frame);
    // With the limit back the drain runs on, and the report can leave.
    dgt::host().item_limit = dgt::kTxItems;
    bytes p = dgt::wait_packet([](const bytes &b) {
      // The length is tested before parse, which reads from offset 12 on without checks of its
      // own.
      return b[0] == kExtMsg && b.size() > 20 && parse(b).format == "f3: expansion of record %x cut off";
    });
    ASSERT_FALSE(p.empty());
    ext_msg m = parse(p);
    EXPECT_EQ(m.ssid, F3_SSID_DIAG);
    EXPECT_EQ(m.level, F3_LVL_HIGH);
    EXPECT_EQ(m.args, (std::vector<uint32_t>{(uint32_t)(uintptr_t)stalled}));
  });
}

// What the host gets for a run of messages is, byte for byte, the host's
// own framing of each packet as built from its record: packets gathered
// into one piece before framing and packets framed in segments (either side
// of the gathering limit, a format cut at 512 bytes, many arguments), with
// flag and escape bytes in the arguments and in the texts.
TEST(F3Msg, ARunOfMessagesLeavesAsTheHostsFramingOfEachPacket) {
  struct text {
    alignas(4) char s[700];
  };
  static text texts[5];
  const auto set = [](text &t, const std::string &v) { std::memcpy(t.s, v.c_str(), v.size() + 1); };
  std::string pattern;
  // '~' is the frame flag 0x7E and '}' the escape byte 0x7D, so framing has to escape both.
  // Indexes 3, 20 and 37 become flags, 5, 28 and 51 escapes, and the total passes the 512-byte
  // cut.
  for (size_t i = 0; pattern.size() < 600; i++) pattern += i % 17 == 3 ? '~' : i % 23 == 5 ? '}' : char('a' + i % 26);
  set(texts[0], "seq.c:plain");
  set(texts[1], "seq.c:args ~%d}%d %d");
  // One argument and the file "seq.c": 12 + 8 + 4 + 6 bytes beside the format and its NUL.
  set(texts[2], "seq.c:" + pattern.substr(0, f3::kWholeMax - 31));
  set(texts[3], "seq.c:" + pattern.substr(0, f3::kWholeMax - 30));
  set(texts[4], "seq.c:" + pattern);
  // The third and fourth records lie on either side of the gathering limit: 30 bytes, the NUL and
  // a format of kWholeMax - 31 make exactly kWholeMax, and one more character passes it. The hash
  // ends in 01, which marks it as one.
  static const f3_msg_const recs[] = {
      {101, 0, F3_LVL_LOW, {texts[0].s}}, {102, 0, F3_LVL_HIGH, {texts[1].s}},
      {103, 0, F3_LVL_MED, {texts[2].s}}, {104, 0, F3_LVL_MED, {texts[3].s}},
      {105, 0, F3_LVL_ERROR, {texts[4].s}}, {106, 0, F3_LVL_LOW, {.hash = 0x7E7D7E01u}},
      {107, 0, F3_LVL_FATAL, {texts[1].s}},
  };
  struct sent {
    const f3_msg_const *rec;
    std::vector<uint32_t> args;
  };
  // An entry has up to three arguments or twelve, the counts the switch below can send. The third
  // argument of the last entry, 0x7E at offset 28, marks the end of the run, since no earlier
  // extended packet has that word there.
  const std::vector<sent> run = {
      {&recs[0], {}},
      {&recs[1], {0x7E7D7E7Du, 0x7D, 0xFFFFFFFFu}},
      {&recs[2], {0x7E}},
      {&recs[3], {0x7D}},
      {&recs[4], {}},
      {&recs[5], {0x7E, 0x7D7E}},
      {&recs[6], {1, 0x7E, 3, 4, 5, 6, 7, 8, 9, 10, 0x7D, 12}},
      {&recs[1], {0x7D7D7D7Du, 0x7E7E7E7Eu, 0x7E}},
  };
  dgt::isolated([&run] {
    tool_sets(0, 0, 0x1F);
    // Bytes already received are decoded first, so that both marks lie behind the answer to the
    // mask command and the comparison covers this run alone.
    dgt::decode();
    const size_t from = dgt::host().outbound.size(), first = dgt::host().packets.size();
    for (const sent &m : run) {
      const uint32_t *a = m.args.data();
      switch (m.args.size()) {
      case 0: f3_msg_send0(m.rec); break;
      case 1: f3_msg_send1(m.rec, a[0]); break;
      case 2: f3_msg_send2(m.rec, a[0], a[1]); break;
      case 3: f3_msg_send3(m.rec, a[0], a[1], a[2]); break;
      default:
        f3_msg_send_var(m.rec, 12, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
        break;
      }
    }
    ASSERT_FALSE(dgt::wait_packet([](const bytes &b) { return b.size() > 28 && b[0] == kExtMsg && get32(b, 28) == 0x7E; })
                     .empty());
    const std::vector<bytes> got(dgt::host().packets.begin() + first, dgt::host().packets.end());
    ASSERT_EQ(got.size(), run.size());
    bytes want_raw;
    for (size_t i = 0; i < run.size(); i++) {
      const f3_msg_const *rec = run[i].rec;
      const bool hashed = (rec->text.hash & 3u) != 0;
      // The fourth byte is the drop count, so a message lost during the run fails the comparison
      // as well.
      bytes want = {hashed ? uint8_t{0x92} : kExtMsg, 0, static_cast<uint8_t>(run[i].args.size()), 0};
      ASSERT_GE(got[i].size(), 12u);
      // The time stamp cannot be foretold and is copied from the received packet, so this test
      // does not check it.
      want.insert(want.end(), got[i].begin() + 4, got[i].begin() + 12); // the time stamp
      put16(want, rec->line), put16(want, rec->ssid), put32(want, rec->level);
      if (hashed) put32(want, rec->text.hash);
      for (uint32_t v : run[i].args) put32(want, v);
      if (!hashed) {
        // Only the first colon divides file from format, and the format is cut at 512 as the
        // expansion does it.
        const std::string t = rec->text.str, format = t.substr(t.find(':') + 1, 512), file = t.substr(0, t.find(':'));
        want.insert(want.end(), format.begin(), format.end());
        want.push_back(0);
        want.insert(want.end(), file.begin(), file.end());
        want.push_back(0);
      }
      EXPECT_EQ(got[i], want) << i;
      const bytes f = dgt::framed(want);
      want_raw.insert(want_raw.end(), f.begin(), f.end());
    }
    // Comparing the raw stream as a whole also catches a stray byte between two frames.
    EXPECT_EQ(bytes(dgt::host().outbound.begin() + from, dgt::host().outbound.end()), want_raw);
  });
}

} // namespace
