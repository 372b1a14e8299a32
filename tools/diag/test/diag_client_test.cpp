// The host client's codec: requests by name and in hex, the module's byte
// stream back into packets (following the switch to unframed packets), and
// the readable text of each record kind.
#include "diag_client.h"

#include <gtest/gtest.h>

#include <lz4.h>
#include <string.h>

namespace {

using hxdiag::bytes;

void put(bytes &b, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

void put_str(bytes &b, const char *s) { b.insert(b.end(), s, s + strlen(s) + 1); }

TEST(HxdiagRequest, NamesAndHexFormsParseAndJunkDoesNot) {
  const struct {
    const char *text;
    std::optional<bytes> expect;
  } cases[] = {
      {"hdlc-off", bytes{75, 18, 0x18, 0x02, 1}},
      {"version", bytes{0}},
      {"4b 12 18 02 01", bytes{0x4b, 0x12, 0x18, 0x02, 0x01}},
      {"4b12180201", bytes{0x4b, 0x12, 0x18, 0x02, 0x01}},
      {"0x4b,0x12", bytes{0x4b, 0x12}},
      {"7", bytes{0x07}},
      {"ulog-find=dog", bytes{75, 77, 0x01, 0x01, 0, 0, 0, 0, 'd', 'o', 'g', 0}},
      {"ulog-read=3", bytes{75, 77, 0x05, 0x01, 3, 0, 0, 0, 0, 0, 0, 0}},
      {"ulog-read=x", std::nullopt},
      {"versio", std::nullopt},
      {"4g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(hxdiag::parse_request(c.text), c.expect) << c.text;
}

TEST(HxdiagStream, PacketsComeBackWhateverTheReadSizesAndFollowTheSwitchToUnframed) {
  bytes wire;
  const bytes first = {0x7B, 0x7E, 0x7D}, answer = {75, 18, 0x18, 0x02, 1, 0}, after = {19, 0x7B};
  for (const bytes &p : {first, answer}) {
    bytes f = hxdiag::frame(p, false);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  bytes u = hxdiag::frame(after, true);
  wire.insert(wire.end(), u.begin(), u.end());
  for (size_t step = 1; step <= wire.size(); step++) {
    hxdiag::stream_decoder d;
    std::vector<bytes> got;
    for (size_t at = 0; at < wire.size(); at += step) {
      auto part = d.feed(wire.data() + at, std::min(step, wire.size() - at));
      got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got, (std::vector<bytes>{first, answer, after})) << step;
    EXPECT_TRUE(d.unframed());
    EXPECT_EQ(d.bad_frames(), 0u);
  }
}

TEST(HxdiagStream, BadFrameIsCountedAndSkipped) {
  bytes bad = hxdiag::frame({0x1D, 5}, false);
  bad[0] ^= 1;
  bytes good = hxdiag::frame({0x1D, 6}, false);
  bad.insert(bad.end(), good.begin(), good.end());
  hxdiag::stream_decoder d;
  EXPECT_EQ(d.feed(bad), (std::vector<bytes>{{0x1D, 6}}));
  EXPECT_EQ(d.bad_frames(), 1u);
}

TEST(HxdiagAnswers, MatchesCommandSubsystemOrEchoingError) {
  const bytes sub = {75, 18, 0x18, 0x02, 1};
  EXPECT_TRUE(hxdiag::answers(sub, {75, 18, 0x18, 0x02, 1, 0}));
  EXPECT_FALSE(hxdiag::answers(sub, {75, 18, 0x19, 0x02, 0}));
  EXPECT_TRUE(hxdiag::answers(sub, {21, 75, 18, 0x18, 0x02, 1}));
  EXPECT_FALSE(hxdiag::answers(sub, {19, 75, 19}));
  EXPECT_TRUE(hxdiag::answers({0x7C, 1}, {0x7C, 9, 9}));
  EXPECT_FALSE(hxdiag::answers({0x7C}, {0x79, 0}));
}

TEST(HxdiagSession, OnlyTheEchoOfThisRunsTagOrAnErrorEchoingItOpensTheSession) {
  const bytes request = hxdiag::session_request(0x1122334455667788ull);
  ASSERT_EQ(request, (bytes{75, 18, 40, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  // The echo: header, the module's time stamp, the request from byte 4, a 0.
  bytes echo = {75, 18, 40, 0};
  put(echo, 0xABCDEF, 8);
  echo.insert(echo.end(), request.begin() + 4, request.end());
  echo.push_back(0);
  bytes other = echo;
  other[12] ^= 1;  // an earlier run's tag
  bytes refused = {19};
  refused.insert(refused.end(), request.begin(), request.end());
  EXPECT_TRUE(hxdiag::answers_session(request, echo));
  EXPECT_FALSE(hxdiag::answers_session(request, other));
  EXPECT_TRUE(hxdiag::answers_session(request, refused));
  EXPECT_FALSE(hxdiag::answers_session(request, bytes(refused.begin(), refused.end() - 1)));
  EXPECT_FALSE(hxdiag::answers_session(request, bytes(echo.begin(), echo.end() - 1)));
  EXPECT_FALSE(hxdiag::stream_record(echo));
  EXPECT_FALSE(hxdiag::stream_record({0}));
}

bytes f3_packet() {
  bytes p = {0x79, 0, 2, 3};
  put(p, (uint64_t)800 << 16, 8); // 800 units of 1.25 ms: 1 s
  put(p, 57, 2);                  // line
  put(p, 18, 2);                  // ssid
  put(p, 4, 4);                   // level
  put(p, (uint32_t)-5, 4);
  put(p, 0xBEEF, 4);
  put_str(p, "got %d at 0x%04X, 100%%");
  put_str(p, "diag_rx.cpp");
  return p;
}

TEST(HxdiagDescribe, EachRecordKindReadsAsText) {
  bytes hashed = {0x92, 0, 1, 0};
  put(hashed, 0, 8);
  put(hashed, 9, 2);
  put(hashed, 18, 2);
  put(hashed, 2, 4);
  put(hashed, 0x1234ABCD, 4);
  put(hashed, 77, 4);

  bytes log = {0x10, 0};
  put(log, 14, 2);
  put(log, 14, 2);
  put(log, 0x1FEB, 2);
  put(log, (uint64_t)1600 << 16, 8);
  log.push_back(0xAA);
  log.push_back(0x55);

  bytes events = {0x60};
  bytes ev;
  put(ev, 414, 2); // full time stamp, no payload
  put(ev, (uint64_t)400 << 16, 8);
  put(ev, 2618 | 3u << 13 | 0x8000u, 2); // truncated time stamp, length byte follows
  put(ev, ((uint64_t)404 << 16) >> 8 & 0xFFFF, 2);
  ev.push_back(2);
  ev.push_back(0x01);
  ev.push_back(0x02);
  put(events, ev.size(), 2);
  events.insert(events.end(), ev.begin(), ev.end());

  bytes ulog = {75, 77, 0x05, 0x01};
  put(ulog, 2, 4);
  put(ulog, 11, 4);
  const char text[] = "boot done\n";
  ulog.insert(ulog.end(), text, text + sizeof text);

  bytes prefixed = {0x98, 1, 1, 0};
  put(prefixed, 4242, 4);
  bytes f3 = f3_packet();
  prefixed.insert(prefixed.end(), f3.begin(), f3.end());

  // The version answer as the module builds it, field by field.
  bytes version = {0};
  for (const char *f : {"Dec 28 2026", "17:23:04", "Nov  2 2026", "09:05:00", "848159e8"})
    version.insert(version.end(), f, f + strlen(f));
  version.insert(version.end(), {0, 0, 0xFF, 0, 0, 0, 0x12, 0x34});

  bytes build_id = {124, 1, 0, 0};
  put(build_id, 0x00100184, 4);
  put(build_id, 7705, 4);
  put_str(build_id, "");
  put_str(build_id, "");
  put(build_id, 0, 2);

  const struct {
    bytes packet;
    const char *expect;
  } cases[] = {
      {version, "version: compiled Dec 28 2026 17:23:04, released Nov  2 2026 09:05:00, build id 848159e8, "
                "chip version 0x1234"},
      {build_id, "extended build id: version 1, hardware version 0x00100184, model 7705"},
      {bytes(version.begin(), version.end() - 1), nullptr},  // one byte short: in hex
      {{19, 0x7B, 1}, "error 19 (command not registered): request 7b 01"},
      {{21, 75, 18}, "error 21 (bad length): request 4b 12"},
      {f3, "F3 1.000s ssid 18 level 0x4 diag_rx.cpp:57: got -5 at 0xBEEF, 100% (3 dropped before)"},
      {hashed, "F3 0.000s ssid 18 level 0x2 line 9 hash 0x1234ABCD 77"},
      {log, "log 0x1FEB 2.000s 2 bytes: aa 55"},
      {events, "event 414 0.500s\nevent 2618 0.505s payload 01 02"},
      {ulog, "ulog op 5 status 2:\nboot done\n."},
      {prefixed, "[id 4242] F3 1.000s ssid 18 level 0x4 diag_rx.cpp:57: got -5 at 0xBEEF, 100% (3 dropped before)"},
      {{75, 18, 0x18, 0x02, 1, 0}, "subsys 18 code 536: 01 00"},
      {{0x7C, 1}, "command 124: 01"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hxdiag::describe(c.packet),
              c.expect ? c.expect : "command " + std::to_string(c.packet[0]) + ": " +
                                        hxdiag::hex(c.packet.data() + 1, c.packet.size() - 1));
}

TEST(HxdiagDescribe, TruncatedRecordsDoNotReadPastTheirEnd) {
  bytes f3 = f3_packet();
  for (size_t n = 1; n < f3.size(); n++) EXPECT_FALSE(hxdiag::describe(bytes(f3.begin(), f3.begin() + n)).empty());
  bytes events = {0x60, 0xFF, 0x00, 0x9E, 0x61};
  EXPECT_FALSE(hxdiag::describe(events).empty());
}

TEST(HxdiagFormat, WidthsFlagsAndStringsAsTheModuleCannotSendThem) {
  EXPECT_EQ(hxdiag::format_f3("%5d|%-3u|%08lx", {42, 7, 0xABC}), "   42|7  |00000abc");
  EXPECT_EQ(hxdiag::format_f3("name %s", {0x80001000}), "name <string at 0x80001000>");
  EXPECT_EQ(hxdiag::format_f3("%d %d", {1}), "1 0");
  EXPECT_EQ(hxdiag::format_f3("tail %", {}), "tail %");
}

// A block packet as the module's buffering modes send it: the packets in
// the unframed encoding, compressed with LZ4.
bytes block_of(const std::vector<bytes> &packets) {
  bytes plain;
  for (const bytes &p : packets) {
    plain.push_back(0x7E);
    plain.push_back(0x01);
    put(plain, p.size(), 2);
    plain.insert(plain.end(), p.begin(), p.end());
    plain.push_back(0x7E);
  }
  bytes out(LZ4_compressBound((int)plain.size()));
  const int n = LZ4_compress_default((const char *)plain.data(), (char *)out.data(), (int)plain.size(), (int)out.size());
  bytes b = {0x9B};
  put(b, (uint64_t)n, 2);
  b.insert(b.end(), {1, 0, 1, 0});
  b.insert(b.end(), out.begin(), out.begin() + n);
  return b;
}

TEST(HxdiagDescribe, CompressedBlocksShowTheirPacketsAndBrokenOnesAreRefused) {
  bytes f3 = {0x79, 0, 1, 0};
  put(f3, 0, 8);
  put(f3, 7, 2), put(f3, 18, 2), put(f3, 2, 4), put(f3, 42, 4);
  put_str(f3, "value %d");
  put_str(f3, "x.cpp");
  const bytes event_rsp = {75, 18, 0x05, 0x02, 8, 0, 0, 0, 0, 0};
  const bytes block = block_of({f3, event_rsp, f3});
  const auto inner = hxdiag::unpack_block(block);
  ASSERT_TRUE(inner.has_value());
  ASSERT_EQ(inner->size(), 3u);
  EXPECT_EQ((*inner)[1], event_rsp);
  const std::string text = hxdiag::describe(block);
  EXPECT_NE(text.find("3 packets"), std::string::npos) << text;
  EXPECT_NE(text.find("value 42"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  // A length that disagrees, a cut block, a block whose contents are not
  // whole packets: not decoded, and nothing read past the packet.
  bytes bad_len = block;
  bad_len[1] ^= 1;
  bytes cut(block.begin(), block.end() - 3);
  const bytes not_packets = {0x9B, 3, 0, 1, 0, 1, 0, 0x20, 1, 2};
  for (const bytes &b : {bad_len, cut, not_packets, bytes{0x9B, 0, 0}}) {
    EXPECT_FALSE(hxdiag::unpack_block(b).has_value()) << hxdiag::hex(b);
    EXPECT_NE(hxdiag::describe(b).find("undecodable"), std::string::npos);
  }
}

} // namespace
