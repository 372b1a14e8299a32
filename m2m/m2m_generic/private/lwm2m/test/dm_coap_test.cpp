// The CoAP codec against the message examples of RFC 7252 (appendix A) and
// the framing rules its callers rely on: option deltas and extended forms,
// repeated options joined in place, the header and payload limits.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dm_coap.h"

namespace {

using bytes = std::vector<uint8_t>;

// Frees the context also when a failed ASSERT leaves the test early.
struct ctx_holder {
  dm_coap_context *ctx = dm_coap_context_new();
  ~ctx_holder() { dm_coap_context_free(ctx); }
};

// A refused message has length 0 and so comes back as an empty vector.
bytes serialize(dm_coap_context *ctx, dm_coap_packet *p) {
  uint8_t out[DM_COAP_MAX_MESSAGE];
  uint32_t n = dm_coap_serialize_message(ctx, p, out);
  return bytes(out, out + n);
}

// The parser writes behind the payload: its buffer holds one byte more.
struct datagram {
  // After parsing, the packet's path points into this buffer, so the datagram must outlive each
  // use of the packet.
  bytes buf;
  // The extra byte is non-zero, so a test can tell whether the parser really wrote its NUL there.
  explicit datagram(bytes b) : buf(std::move(b)) { buf.push_back(0xAA); }
  uint32_t parse(dm_coap_context *ctx, dm_coap_packet *p) {
    // The spare byte is left out of the length: the parser may write to it but must not read it as
    // message data.
    return dm_coap_parse_message(ctx, p, buf.data(), (uint16_t)(buf.size() - 1));
  }
};

bytes text(const char *s) { return bytes(s, s + strlen(s)); }
bytes cat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 0x41 is version 1, type CON and a token of one byte. 0xbb is option delta 11 (Uri-Path) with
// length 11. In the answer, 0x61 has type ACK, and 0x45 is 2.05 packed as 2 * 32 + 5.
TEST(DmCoapCodec, Rfc7252ConfirmableGetAndPiggybackedResponse) {
  ctx_holder c;
  dm_coap_packet req;
  dm_coap_init_message(&req, DM_COAP_CON, DM_COAP_GET, 0x7d35);
  const uint8_t token[] = {0x20};
  dm_coap_set_token(&req, token, 1);
  dm_coap_set_uri_path(&req, "temperature");
  bytes wire = cat({0x41, 0x01, 0x7d, 0x35, 0x20, 0xbb}, text("temperature"));
  EXPECT_EQ(serialize(c.ctx, &req), wire);

  dm_coap_packet rsp;
  dm_coap_init_message(&rsp, DM_COAP_ACK, DM_COAP_205_CONTENT, 0x7d35);
  dm_coap_set_token(&rsp, token, 1);
  dm_coap_set_payload(&rsp, "22.3 C", 6);
  bytes rwire = cat({0x61, 0x45, 0x7d, 0x35, 0x20, 0xff}, text("22.3 C"));
  ASSERT_EQ(serialize(c.ctx, &rsp), rwire);

  datagram d(rwire);
  dm_coap_packet in;
  ASSERT_EQ(d.parse(c.ctx, &in), 0u);
  EXPECT_EQ(in.type, DM_COAP_ACK);
  EXPECT_EQ(in.code, DM_COAP_205_CONTENT);
  EXPECT_EQ(in.mid, 0x7d35);
  ASSERT_EQ(in.token_len, 1);
  EXPECT_EQ(in.token[0], 0x20);
  const uint8_t *pl;
  ASSERT_EQ(dm_coap_get_payload(&in, &pl), 6);
  EXPECT_EQ(std::string((const char *)pl, 6), "22.3 C");

  datagram r(wire);
  // The same record is parsed into a second time, so nothing of the response may linger in it.
  ASSERT_EQ(r.parse(c.ctx, &in), 0u);
  const char *path;
  ASSERT_EQ(dm_coap_get_uri_path(&in, &path), 11);
  EXPECT_EQ(std::string(path, 11), "temperature");
}

// The expected code is the packed response code: 128 is 4.00, 130 is 4.02 and 165 is 5.05.
struct parse_error_case {
  const char *name;
  bytes wire;
  uint32_t code;
  const char *text;  // nullptr: the context's text is left alone
};

TEST(DmCoapCodec, MalformedDatagramsAreRefusedWithTheirCode) {
  // Nibble 13 adds one extension byte to 13, so 0xD1 with 22 gives option 35. Nibble 14 adds two
  // bytes to 269, which is already above the highest option, 60. The cut-off cases announce more
  // bytes than follow: 0xB4 promises four and has two. Option 9 is refused because odd numbers are
  // critical.
  const parse_error_case cases[] = {
      {"version 2", {0x80, 0x01, 0, 1}, 128, "CoAP version must be 1"},
      {"token length 9", {0x49, 0x01, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 128, "Token Length must not be more than 8"},
      {"token length 15", {0x4F, 0x01, 0, 1}, 128, "Token Length must not be more than 8"},
      {"critical option 9", {0x40, 0x01, 0, 1, 0x91, 'x'}, 130, "Unsupported critical option"},
      {"proxy-uri", {0x40, 0x01, 0, 1, 0xD1, 35 - 13, 'x'}, 165, "This is a constrained server"},
      {"delta 269 above 60", {0x40, 0x01, 0, 1, 0xE0, 0x00, 0x00}, 128, nullptr},
      {"one-byte delta cut off", {0x40, 0x01, 0, 1, 0xD0}, 128, nullptr},
      {"two-byte length cut off", {0x40, 0x01, 0, 1, 0x3E, 0x00}, 128, nullptr},
      {"value beyond the datagram", {0x40, 0x01, 0, 1, 0xB4, 'r', 'd'}, 128, nullptr},
      {"token beyond the datagram", {0x44, 0x01, 0, 1, 0xAB}, 128, "Message shorter than the CoAP header"},
      {"shorter than a header", {0x40, 0x01, 0}, 128, "Message shorter than the CoAP header"},
  };
  for (const auto &tc : cases) {
    ctx_holder c;
    // A marker text: it shows whether a refusal sets its own message or leaves the context's
    // alone. That needs a fresh context for each case.
    c.ctx->error_message = "before";
    datagram d(tc.wire);
    dm_coap_packet p;
    EXPECT_EQ(d.parse(c.ctx, &p), tc.code) << tc.name;
    EXPECT_STREQ(c.ctx->error_message, tc.text ? tc.text : "before") << tc.name;
  }
}

// Eight token bytes, the most there may be, are taken whole and the options
// behind them read from the right place; nine are refused, and the record
// keeps nothing of that message: no token, no option, no payload.
TEST(DmCoapCodec, ATokenOfEightIsTakenAndOneOfNineLeavesNothing) {
  for (uint8_t n : {0, 1, 7, 8, 9}) {
    ctx_holder c;
    // The low nibble of the first byte is the token length, so n = 8 gives 0x48 and n = 9 gives
    // 0x49.
    bytes wire = {(uint8_t)(0x40 | n), 0x01, 0x12, 0x34};
    // The token bytes all differ, so a copy that is shifted by one would be noticed.
    for (uint8_t k = 0; k < n; ++k) wire.push_back((uint8_t)(0xA0 + k));
    // Uri-Path "a", then the payload marker and one byte. Reading them correctly proves that the
    // parser skipped exactly n token bytes.
    wire = cat(wire, {0xB1, 'a', 0xFF, 'p'});
    datagram d(wire);
    dm_coap_packet p;
    const uint32_t code = d.parse(c.ctx, &p);
    if (n <= 8) {
      ASSERT_EQ(code, 0u) << (int)n;
      ASSERT_EQ(p.token_len, n);
      for (uint8_t k = 0; k < n; ++k) EXPECT_EQ(p.token[k], 0xA0 + k) << (int)n;
      const char *path;
      ASSERT_EQ(dm_coap_get_uri_path(&p, &path), 1) << (int)n;
      EXPECT_EQ(path[0], 'a');
      EXPECT_EQ(p.payload_len, 1);
      continue;
    }
    EXPECT_EQ(code, 128u);
    EXPECT_STREQ(c.ctx->error_message, "Token Length must not be more than 8");
    // The record was never initialised by the test, so these zeros come from the parser, which has
    // to clear it even for a message it refuses.
    EXPECT_EQ(p.token_len, 0) << "no token taken from the refused header";
    for (uint8_t b : p.token) EXPECT_EQ(b, 0);
    EXPECT_FALSE(dm_coap_is_option(&p, DM_COAP_OPT_URI_PATH));
    EXPECT_EQ(p.payload, nullptr);
    EXPECT_EQ(p.payload_len, 0);
  }
}

TEST(DmCoapCodec, OptionDeltasWithExtendedForms) {
  ctx_holder c;
  // Delta 13 with extension 1 is option 14 (Max-Age, empty = 0), then Uri-Query 15.
  datagram d({0x40, 0x01, 0, 1, 0xD0, 0x01, 0x11, 'a'});
  dm_coap_packet p;
  ASSERT_EQ(d.parse(c.ctx, &p), 0u);
  // Starts at 1 so that the 0 checked below must have been written by the getter. An absent
  // Max-Age would give 60 instead.
  uint32_t age = 1;
  ASSERT_EQ(dm_coap_get_max_age(&p, &age), 1);
  EXPECT_EQ(age, 0u);
  const char *q;
  ASSERT_EQ(dm_coap_get_uri_query(&p, &q), 1);
  EXPECT_EQ(q[0], 'a');
  // An even option nobody handles is skipped but its bit is set.
  datagram e({0x40, 0x01, 0, 1, 0xA1, 'z'});
  ASSERT_EQ(e.parse(c.ctx, &p), 0u);
  // 0xA1 is delta 10 with one byte of value. Being even, the option is elective, so the message is
  // still accepted.
  EXPECT_TRUE(dm_coap_is_option(&p, 10));
}

TEST(DmCoapCodec, PayloadMarkerIsAnyByteWithUpperNibble15) {
  ctx_holder c;
  dm_coap_packet p;
  datagram d({0x40, 0x45, 0, 1, 0xF3, 'h', 'i'});
  ASSERT_EQ(d.parse(c.ctx, &p), 0u);
  EXPECT_EQ(p.payload_len, 2);
  // Four header bytes, the marker and two payload bytes put the NUL at index 7, the spare byte
  // that held 0xAA.
  EXPECT_EQ(d.buf[7], 0) << "a NUL behind the payload";
  datagram e({0x40, 0x45, 0, 1, 0xFF});
  // A marker with nothing behind it is accepted as an empty payload and is no error.
  ASSERT_EQ(e.parse(c.ctx, &p), 0u);
  const uint8_t *pl;
  EXPECT_EQ(dm_coap_get_payload(&p, &pl), 0);
}

TEST(DmCoapCodec, PayloadLongerThan512IsCutAndTerminated) {
  ctx_holder c;
  bytes wire{0x40, 0x45, 0, 1, 0xFF};
  // The payload starts at index 5. Of its 600 bytes, 512 are kept, so the last kept one is at 516,
  // and the NUL replaces the 'p' at 517.
  wire.resize(wire.size() + 600, 'p');
  datagram d(wire);
  dm_coap_packet p;
  ASSERT_EQ(d.parse(c.ctx, &p), 0u);
  EXPECT_EQ(p.payload_len, 512);
  EXPECT_EQ(d.buf[5 + 512], 0);
  EXPECT_EQ(d.buf[5 + 511], 'p');
}

TEST(DmCoapCodec, RepeatedPathOptionsAreJoinedInPlace) {
  ctx_holder c;
  dm_coap_packet p;
  // From 'r' on, the bytes are r d 0x03 a b c. The slash takes the place of the second option's
  // header byte, so "rd/abc" needs just the six bytes already there. 0x41 then steps from option
  // 11 to 15.
  datagram d({0x40, 0x02, 0, 1, 0xB2, 'r', 'd', 0x03, 'a', 'b', 'c', 0x41, 'e'});
  ASSERT_EQ(d.parse(c.ctx, &p), 0u);
  const char *path;
  ASSERT_EQ(dm_coap_get_uri_path(&p, &path), 6);
  EXPECT_EQ(std::string(path, 6), "rd/abc");
  // The joined path lies inside the datagram's own buffer, so no copy was made.
  EXPECT_GE((const uint8_t *)path, d.buf.data());
  EXPECT_LE((const uint8_t *)path + 6, d.buf.data() + d.buf.size());
  const char *q;
  ASSERT_EQ(dm_coap_get_uri_query(&p, &q), 1) << "the option behind the joined ones is intact";
  EXPECT_EQ(q[0], 'e');

  // An empty first segment adds no separator: the result is "abc", not "/abc".
  datagram e({0x40, 0x02, 0, 1, 0xB0, 0x03, 'a', 'b', 'c'});
  ASSERT_EQ(e.parse(c.ctx, &p), 0u);
  ASSERT_EQ(dm_coap_get_uri_path(&p, &path), 3);
  EXPECT_EQ(std::string(path, 3), "abc");
}

// The options are the bytes expected right behind the four-byte header.
struct path_case {
  const char *path;
  bytes options;
};

TEST(DmCoapCodec, UriPathSegmentsBecomeOneOptionEach) {
  // The first segment has delta 11 and the following ones delta 0. A leading or trailing slash
  // makes no segment of its own, but of two slashes in a row the second stays in the segment,
  // giving "/b". An empty path still makes one empty option, 0xB0.
  const path_case cases[] = {
      {"/1/0/3", {0xB1, '1', 0x01, '0', 0x01, '3'}},
      {"rd/", {0xB2, 'r', 'd'}},
      {"a//b", {0xB1, 'a', 0x02, '/', 'b'}},
      {"", {0xB0}},
  };
  for (const auto &tc : cases) {
    ctx_holder c;
    dm_coap_packet p;
    dm_coap_init_message(&p, DM_COAP_CON, DM_COAP_GET, 0x1234);
    dm_coap_set_uri_path(&p, tc.path);
    EXPECT_EQ(serialize(c.ctx, &p), cat({0x40, 0x01, 0x12, 0x34}, tc.options)) << tc.path;
  }
}

TEST(DmCoapCodec, IntegerAndBlockOptionsUseTheFewestBytes) {
  ctx_holder c;
  dm_coap_packet p;
  dm_coap_init_message(&p, DM_COAP_CON, DM_COAP_GET, 1);
  dm_coap_set_observe(&p, 0);
  dm_coap_set_content_format(&p, 256);
  ASSERT_EQ(dm_coap_set_block2(&p, 3, 1, 1024), 1);
  // Observe 0 needs no value byte (0x60). Format 256 needs two (0x62 01 00). Block2 is option 23,
  // delta 11, and packs number 3, the more bit and size exponent 6: 48 + 8 + 6 = 0x3E.
  EXPECT_EQ(serialize(c.ctx, &p), bytes({0x40, 0x01, 0, 1, 0x60, 0x62, 0x01, 0x00, 0xB1, 0x3E}));

  datagram d(serialize(c.ctx, &p));
  dm_coap_packet in;
  ASSERT_EQ(d.parse(c.ctx, &in), 0u);
  uint32_t num, offset;
  uint8_t more;
  uint16_t size;
  ASSERT_EQ(dm_coap_get_block2(&in, &num, &more, &size, &offset), 1);
  EXPECT_EQ(num, 3u);
  EXPECT_EQ(more, 1);
  EXPECT_EQ(size, 1024);
  // The offset is number times size, 3 * 1024.
  EXPECT_EQ(offset, 3072u);
  uint16_t cf;
  ASSERT_EQ(dm_coap_get_content_format(&in, &cf), 1);
  EXPECT_EQ(cf, 256);
  // Starts at 99, so a getter that reported success without writing would be caught.
  uint32_t obs = 99;
  ASSERT_EQ(dm_coap_get_observe(&in, &obs), 1);
  EXPECT_EQ(obs, 0u);
}

TEST(DmCoapCodec, BlockSettersRefuseOutOfRange) {
  dm_coap_packet p;
  dm_coap_init_message(&p, DM_COAP_CON, DM_COAP_GET, 1);
  // Sizes run from 16 to 2048, and the block number has 20 bits: 15, 4096 and 0x100000 are each
  // just outside, while 0xFFFFF with 2048 is the largest pair accepted.
  EXPECT_EQ(dm_coap_set_block2(&p, 0, 0, 15), 0);
  EXPECT_EQ(dm_coap_set_block2(&p, 0, 0, 4096), 0);
  EXPECT_EQ(dm_coap_set_block2(&p, 0x100000, 0, 16), 0);
  EXPECT_EQ(dm_coap_set_block1(&p, 0xFFFFF, 0, 2048), 1);
  // A refused setter leaves the record as it was: no option bit here, and the code is still GET
  // below.
  EXPECT_FALSE(dm_coap_is_option(&p, DM_COAP_OPT_BLOCK2));
  EXPECT_EQ(dm_coap_set_status_code(&p, 256), 0);
  EXPECT_EQ(p.code, DM_COAP_GET);
  EXPECT_EQ(dm_coap_set_option(&p, 61), 0);
  uint32_t age = 0;
  // No Max-Age was set, yet the getter succeeds and gives the protocol's default of 60 seconds.
  EXPECT_EQ(dm_coap_get_max_age(&p, &age), 1);
  EXPECT_EQ(age, 60u);
}

TEST(DmCoapCodec, HeaderLimitIs124Bytes) {
  // 4 header bytes, 8 token bytes, a 2-byte option header, then the host.
  for (uint32_t host_len : {110u, 111u}) {
    std::string host(host_len, 'h');
    ctx_holder c;
    dm_coap_packet p;
    dm_coap_init_message(&p, DM_COAP_CON, DM_COAP_GET, 1);
    const uint8_t token[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    dm_coap_set_token(&p, token, 8);
    dm_coap_set_uri_host(&p, host.c_str());
    dm_coap_set_payload(&p, "x", 1);
    // Sixteen bytes of slack filled with 0xEE.
    uint8_t out[DM_COAP_MAX_MESSAGE + 16];
    memset(out, 0xEE, sizeof out);
    uint32_t n = dm_coap_serialize_message(c.ctx, &p, out);
    // A host of 110 bytes gives 124, the last length accepted; 111 gives 125 and is refused.
    uint32_t header = 4 + 8 + 2 + (uint32_t)host.size();
    if (header <= 124) {
      // The two bytes more are the payload marker and the "x"; they do not count towards the
      // header limit.
      EXPECT_EQ(n, header + 2);
    } else {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(p.buffer, nullptr);
      EXPECT_STREQ(c.ctx->error_message, "Serialized header exceeds COAP_MAX_HEADER_SIZE");
      EXPECT_EQ(out[124], 0xEE) << "nothing written beyond the limit";
    }
  }
}

// Code 0.00 allows nothing behind the header, so the serializer leaves out the path although it is
// set.
TEST(DmCoapCodec, EmptyMessageIsFourBytesWhateverTheRecordHolds) {
  ctx_holder c;
  dm_coap_packet p;
  dm_coap_init_message(&p, DM_COAP_ACK, DM_COAP_EMPTY, 0xBEEF);
  dm_coap_set_uri_path(&p, "rd");
  EXPECT_EQ(serialize(c.ctx, &p), bytes({0x60, 0x00, 0xBE, 0xEF}));
}

TEST(DmCoapCodec, LocationPathSetterSplitsOffTheQuery) {
  ctx_holder c;
  dm_coap_packet p;
  dm_coap_init_message(&p, DM_COAP_ACK, DM_COAP_201_CREATED, 1);
  // The 7 is the length of "rd/5a3f", without the leading slash and the query. On the wire, 0x82
  // and 0x04 are two options number 8, and 0xC5 steps by 12 to option 20, Location-Query.
  EXPECT_EQ(dm_coap_set_location_path(&p, "/rd/5a3f?lt=30"), 7);
  EXPECT_EQ(serialize(c.ctx, &p), cat({0x60, 0x41, 0, 1, 0x82}, cat(text("rd"), cat({0x04}, cat(text("5a3f"),
                                                                                                    cat({0xC5}, text("lt=30")))))));
  dm_coap_packet q;
  dm_coap_init_message(&q, DM_COAP_ACK, DM_COAP_201_CREATED, 1);
  // A lone slash has no segment, so the length is 0 and the option stays unset.
  EXPECT_EQ(dm_coap_set_location_path(&q, "/"), 0);
  EXPECT_FALSE(dm_coap_is_option(&q, DM_COAP_OPT_LOCATION_PATH));
}

// The value length is returned and v points into the query string, not NUL-terminated there. A
// miss gives 0 and resets v to null, so "t" is not found inside "lt" and the bare "b" does not
// count.
TEST(DmCoapCodec, QueryVariablesMatchWholeNames) {
  const char *q = "lwm2m=1.1&ep=node-1&lt=300&b";
  const char *v;
  uint32_t n = (uint32_t)strlen(q);
  ASSERT_EQ(dm_coap_get_variable(q, n, "ep", &v), 6);
  EXPECT_EQ(std::string(v, 6), "node-1");
  EXPECT_EQ(dm_coap_get_variable(q, n, "t", &v), 0) << "inside another name";
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(dm_coap_get_variable(q, n, "b", &v), 0) << "no '=' before the end";
  EXPECT_EQ(dm_coap_get_variable(q, n, "lt", &v), 3);
}

TEST(DmCoapCodec, MessageIdsWrapAt16Bits) {
  ctx_holder c;
  c.ctx->mid = 0xFFFF;
  // Peeking gives the identifier that would come next without taking it, so the counter is still
  // 0xFFFF afterwards. The step past it wraps to 0, which is also the answer for a null context.
  EXPECT_EQ(dm_coap_peek_next_mid(c.ctx), 0);
  EXPECT_EQ(c.ctx->mid, 0xFFFF);
  EXPECT_EQ(dm_coap_next_mid(c.ctx), 0);
  EXPECT_EQ(dm_coap_next_mid(c.ctx), 1);
  EXPECT_EQ(dm_coap_next_mid(nullptr), 0);
}

}  // namespace
