// The NEXO codec against a test service whose messages hold every element
// kind: wire bytes as the modem sends them, round trips, the boundaries of
// counts and strings, cut and malformed input, and the lookup through a
// parent object.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "nexo_idl.h"

#include "nexo_idl_test_service.h"

namespace {

using namespace nexo_test;
using bytes = std::vector<uint8_t>;

// Drives the codec's encode, decode and lookup functions over kService and compares what they
// return with hand-written TLV bytes and status codes. Several tests start from this filled
// all_req, turn it into wire bytes with encode(), drop, patch or cut TLVs, and hand the result to
// decode(); tlv_value() picks single TLVs out for comparison. The tests share nothing but the
// constant service tables, so their order does not matter. The structure built here sets each
// optional element's valid flag and encodes to 407 bytes, 305 of them for big, so a changed value
// also changes the expected bytes below.
all_req sample() {
  all_req r{};
  r.u8 = 0xA1;
  r.u16 = 0xB2C3;
  r.u32 = 0xD4E5F607;
  r.u64 = 0x1122334455667788ull;
  r.e1 = -2;
  r.e2 = 0xFFFE;
  strcpy(r.str, "hello");
  memcpy(r.fixed, "\x01\x02\x03", 3);
  r.var_len = 2;
  r.var[0] = 0x0102;
  r.var[1] = 0x0304;
  r.agg_valid = 1;
  r.agg.id = 9;
  strcpy(r.agg.name, "abc");
  r.agg.kind = -1;
  r.zt_valid = 1;
  memcpy(r.zt, "\x05\x06\x07", 3);
  r.rest_valid = 1;
  r.rest_len = 3;
  r.rest[0] = 1;
  r.rest[1] = 2;
  r.rest[2] = 0xFFFF;
  r.split_valid = 1;
  r.sp.n = 2;
  r.sp.tag = 0x77;
  r.sp.data[0] = 0xAA;
  r.sp.data[1] = 0xBB;
  r.wide_valid = 1;
  r.wide_len = 5;
  memcpy(r.wide, "\x10\x20\x30\x40\x50", 5);
  r.big_valid = 1;
  r.big_len = 300;
  for (int i = 0; i < 300; i++) r.big[i] = (uint8_t)i;
  return r;
}

// Returns exactly the bytes written on success and an empty vector on failure. An empty result can
// therefore also mean a message without TLVs, and callers have to look at rc to tell the two
// apart.
bytes encode(const void *s, uint32_t len, uint16_t id, int32_t *rc, uint32_t cap = 2000,
             uint32_t kind = NEXO_IDL_REQUEST) {
  bytes b(cap);
  // Starts at a length no test expects: a success that never stored its length would come back as
  // 65535 bytes and fail the comparisons.
  uint32_t n = 0xFFFF;
  *rc = nexo_idl_message_encode(&kService, kind, id, s, len, b.data(), cap, &n);
  b.resize(*rc == 0 ? n : 0);
  return b;
}

// Decoding from a buffer of exactly the given size, so that a read past it
// is caught.
int32_t decode(const bytes &in, void *s, uint32_t len, uint16_t id, uint32_t kind = NEXO_IDL_REQUEST) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size() + 1]);
  // An empty message goes to the decoder as a null pointer with length 0, which it has to accept
  // as a message without TLVs.
  if (!in.empty()) memcpy(copy.get(), in.data(), in.size());
  return nexo_idl_message_decode(&kService, kind, id, in.empty() ? nullptr : copy.get(), (uint32_t)in.size(), s,
                                 len);
}

// The TLV of a type in an encoded message, or empty.
bytes tlv_value(const bytes &m, uint8_t type) {
  // Walks from header to header: one type byte, then a 16-bit length with the low byte first, so
  // 0x2E 0x01 means 302. The length is used as written, so m has to be a whole message such as
  // encode() returns. A TLV with no value looks the same as an absent one.
  for (size_t at = 0; at + 3 <= m.size();) {
    size_t len = m[at + 1] | m[at + 2] << 8;
    if (m[at] == type) return bytes(m.begin() + at + 3, m.begin() + at + 3 + len);
    at += 3 + len;
  }
  return {};
}

TEST(NexoIdl, AlarmIndicationEncodesAsTheWireCarriesIt) {
  alarm_ind in{5, 0x01020304, 7};
  int32_t rc;
  bytes m = encode(&in, sizeof in, 0x30, &rc, 100, NEXO_IDL_INDICATION);
  ASSERT_EQ(rc, 0);
  // Three TLVs in table order, each with a three-byte header: one byte for a, then b and c as four
  // bytes each with the low byte first, 4 + 7 + 7 = 18 bytes.
  EXPECT_EQ(m, (bytes{1, 1, 0, 5, 2, 4, 0, 4, 3, 2, 1, 3, 4, 0, 7, 0, 0, 0}));
  alarm_ind out;
  // The fill makes a field the decoder leaves unwritten show up as 0xEE bytes instead of a lucky
  // zero.
  memset(&out, 0xEE, sizeof out);
  ASSERT_EQ(decode(m, &out, sizeof out, 0x30, NEXO_IDL_INDICATION), 0);
  EXPECT_EQ(out.a, 5);
  EXPECT_EQ(out.b, 0x01020304u);
  EXPECT_EQ(out.c, 7u);
}

TEST(NexoIdl, EveryElementKindRoundTrips) {
  all_req in = sample();
  int32_t rc;
  bytes m = encode(&in, sizeof in, 0x01, &rc);
  ASSERT_EQ(rc, 0);
  // The values show how each kind sits inside its TLV. The enums shrink to one and two bytes, TLV
  // 0x07 has no inner count because the string is the whole value, while the string inside
  // aggregate 0x10 carries its count 3. TLV 0x12 has no count either: its six bytes give three
  // 16-bit elements. In 0x13 the count 2 comes before the tag, and the data after the tag relies
  // on it.
  struct wire_case {
    uint8_t type;
    bytes value;
  } cases[] = {
      {0x01, {0xA1}},
      {0x02, {0xC3, 0xB2}},
      {0x03, {0x07, 0xF6, 0xE5, 0xD4}},
      {0x04, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {0x05, {0xFE}},
      {0x06, {0xFE, 0xFF}},
      {0x07, {'h', 'e', 'l', 'l', 'o'}},
      {0x08, {1, 2, 3}},
      {0x09, {2, 0x02, 0x01, 0x04, 0x03}},
      {0x10, {9, 3, 'a', 'b', 'c', 0xFF}},
      {0x11, {3, 5, 6, 7}},
      {0x12, {1, 0, 2, 0, 0xFF, 0xFF}},
      {0x13, {2, 0x77, 0xAA, 0xBB}},
      {0x14, {5, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50}},
  };
  for (const wire_case &c : cases) EXPECT_EQ(tlv_value(m, c.type), c.value) << "TLV " << (int)c.type;
  bytes big = tlv_value(m, 0x15);
  // 300 elements behind a 16-bit count: 2 + 300 bytes, and the count 0x012C travels as 0x2C, 0x01.
  ASSERT_EQ(big.size(), 302u);
  EXPECT_EQ(big[0], 0x2C);
  EXPECT_EQ(big[1], 0x01);

  auto out = std::make_unique<all_req>();
  memset(out.get(), 0xEE, sizeof *out);
  ASSERT_EQ(decode(m, out.get(), sizeof *out, 0x01), 0);
  // The decoder zeroes the structure first: padding compares equal too.
  all_req want = sample();
  want.zt[3] = 0;  // the zero it writes after a zero-terminated array
  // Compares the whole structure, so the counts, valid flags, string terminators and the unused
  // pad array have to match as well.
  EXPECT_EQ(memcmp(out.get(), &want, sizeof want), 0);
  // The wire byte 0xFE has to be sign-extended to -2 for the signed enum, while 0xFE 0xFF in the
  // unsigned one stays 65534.
  EXPECT_EQ(out->e1, -2);
  EXPECT_EQ(out->e2, 0xFFFEu);
  EXPECT_EQ(out->agg.kind, -1);
}

TEST(NexoIdl, OmittedOptionalTlvsStayAbsent) {
  all_req in = sample();
  // Just the flags are cleared; the payloads and lengths from sample() stay filled, so it is the
  // flag alone that has to keep a TLV off the wire.
  in.agg_valid = in.zt_valid = in.rest_valid = in.split_valid = in.wide_valid = in.big_valid = 0;
  in.var_len = 0;
  int32_t rc;
  bytes m = encode(&in, sizeof in, 0x01, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(tlv_value(m, 0x09), bytes{0});  // an empty 8-bit-counted array is its count alone
  auto out = std::make_unique<all_req>();
  ASSERT_EQ(decode(m, out.get(), sizeof *out, 0x01), 0);
  EXPECT_EQ(out->agg_valid, 0);
  EXPECT_EQ(out->big_valid, 0);
  EXPECT_EQ(out->var_len, 0u);
}

TEST(NexoIdl, CountsAndStringsAtTheirMaximum) {
  struct limit_case {
    const char *what;
    // Lambdas without captures convert to plain function pointers. Each one changes a single field
    // of a fresh sample(), so a failure points at that limit.
    void (*set)(all_req &);
    int32_t rc;
  } cases[] = {
      {"string of the maximum", [](all_req &r) { strcpy(r.str, "0123456789"); }, 0},
      {"string one longer", [](all_req &r) { memcpy(r.str, "0123456789A", 11); }, NEXO_IDL_LIB_ERR_EXCEEDS_MAX},
      {"array of the maximum", [](all_req &r) { r.var_len = 4; }, 0},
      {"array one longer", [](all_req &r) { r.var_len = 5; }, NEXO_IDL_LIB_ERR_EXCEEDS_MAX},
      {"16-bit count of the maximum", [](all_req &r) { r.big_len = 300; }, 0},
      {"16-bit count one longer", [](all_req &r) { r.big_len = 301; }, NEXO_IDL_LIB_ERR_EXCEEDS_MAX},
      {"zero-terminated array full", [](all_req &r) { memcpy(r.zt, "\x01\x02\x03\x04\x05", 6); }, 0},
      {"zero-terminated array one longer", [](all_req &r) { memset(r.zt, 1, 6); }, NEXO_IDL_LIB_ERR_EXCEEDS_MAX},
      {"aggregate string one longer", [](all_req &r) { memset(r.agg.name, 'x', 9); }, NEXO_IDL_LIB_ERR_EXCEEDS_MAX},
      {"32-bit count one longer", [](all_req &r) { r.wide_len = 6; }, NEXO_IDL_LIB_ERR_EXCEEDS_MAX},
  };
  // A field's storage can be larger than its limit by the terminator: str has 11 bytes for 10
  // characters, and zt has 6 for 5 elements and the closing zero. The "one longer" cases fill that
  // last byte with data, so no terminator is left inside the field and the encoder has to stop by
  // the maximum, not by finding a zero.
  for (const limit_case &c : cases) {
    all_req in = sample();
    c.set(in);
    int32_t rc;
    bytes m = encode(&in, sizeof in, 0x01, &rc);
    EXPECT_EQ(rc, c.rc) << c.what;
    // A refused encode leaves nothing to decode.
    if (rc != 0) continue;
    auto out = std::make_unique<all_req>();
    EXPECT_EQ(decode(m, out.get(), sizeof *out, 0x01), 0) << c.what;
    // Covers all 11 bytes, so the terminator after a string of 10 characters is checked too.
    EXPECT_EQ(memcmp(out->str, in.str, sizeof in.str), 0) << c.what;
    EXPECT_EQ(out->var_len, in.var_len) << c.what;
  }
}

// Wire counts the modem sends beyond an element's maximum are refused
// before anything is written past the field.
TEST(NexoIdl, WireCountsBeyondTheMaximumAreRefused) {
  all_req in = sample();
  int32_t rc;
  bytes m = encode(&in, sizeof in, 0x01, &rc);
  ASSERT_EQ(rc, 0);
  // Each tlv is a complete header and value except where the case is about a broken one. In "count
  // beyond the bytes" the count says 2 but one 16-bit element follows; the rest-of-TLV case has 8
  // bytes, thus four elements where three fit. Unknown types divide at 0x10: 0x0F is refused as
  // mandatory, 0x7E is skipped.
  struct patch_case {
    const char *what;
    bytes tlv;
    int32_t rc;
  } cases[] = {
      {"string longer than its field", {0x07, 11, 0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A'},
       NEXO_IDL_LIB_ERR_EXCEEDS_MAX},
      {"8-bit count above the maximum", {0x09, 11, 0, 5, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0}, NEXO_IDL_LIB_ERR_EXCEEDS_MAX},
      {"count beyond the bytes", {0x09, 3, 0, 2, 1, 0}, NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY},
      {"bytes left inside a TLV", {0x01, 2, 0, 1, 2}, NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY},
      {"fixed array cut short", {0x08, 2, 0, 1, 2}, NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY},
      {"rest-of-TLV array above the maximum", {0x12, 8, 0, 1, 0, 2, 0, 3, 0, 4, 0}, NEXO_IDL_LIB_ERR_EXCEEDS_MAX},
      {"split count above the maximum", {0x13, 7, 0, 5, 0x77, 1, 2, 3, 4, 5}, NEXO_IDL_LIB_ERR_EXCEEDS_MAX},
      {"aggregate string above its maximum", {0x10, 12, 0, 9, 9, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0},
       NEXO_IDL_LIB_ERR_EXCEEDS_MAX},
      {"unknown mandatory TLV", {0x0F, 1, 0, 1}, NEXO_IDL_LIB_ERR_UNKNOWN_MANDATORY_TLV},
      {"duplicate TLV", {0x01, 1, 0, 1}, NEXO_IDL_LIB_ERR_DUPLICATE_TLV},
      {"unknown optional TLV", {0x7E, 2, 0, 1, 2}, 0},
      {"TLV longer than the message", {0x7E, 9, 0, 1}, NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY},
      {"header cut short", {0x7E, 9}, NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY},
  };
  for (const patch_case &c : cases) {
    // The changed TLV goes first (it is the only one of its type when the
    // original is dropped), except a duplicate, which joins the original.
    bytes msg;
    // The expected status selects the treatment: a new case that expects the duplicate status
    // keeps the original TLV beside its own.
    bool dup = c.rc == NEXO_IDL_LIB_ERR_DUPLICATE_TLV;
    for (size_t at = 0; at < m.size();) {
      size_t len = m[at + 1] | m[at + 2] << 8;
      // Drops the original of the patched type, so that the patch does not fail as a duplicate
      // before its own defect is reached. Types 0x0F and 0x7E match nothing here, and the whole
      // message is kept.
      if (dup || m[at] != c.tlv[0]) msg.insert(msg.end(), m.begin() + at, m.begin() + at + 3 + len);
      at += 3 + len;
    }
    // The patch follows all the TLVs that were kept, so the mandatory ones are present and a
    // missing TLV cannot hide the status under test.
    msg.insert(msg.end(), c.tlv.begin(), c.tlv.end());
    auto out = std::make_unique<all_req>();
    EXPECT_EQ(decode(msg, out.get(), sizeof *out, 0x01), c.rc) << c.what;
  }
}

// Every cut of a message fails unless it falls between TLVs and only
// optional ones are lost.
TEST(NexoIdl, TruncatedMessagesAreRefused) {
  all_req in = sample();
  int32_t rc;
  bytes m = encode(&in, sizeof in, 0x01, &rc);
  ASSERT_EQ(rc, 0);
  std::vector<size_t> optional_bounds;
  for (size_t at = 0; at < m.size();) {
    // Collects the offsets where an optional TLV starts; a cut there loses whole optional TLVs and
    // nothing else. The mandatory TLVs 0x01 to 0x09 take 58 bytes, so 58 is the first length that
    // decodes, and 67 is the next, with TLV 0x10 kept. This relies on the encoder writing the
    // mandatory TLVs first.
    if (m[at] >= 0x10) optional_bounds.push_back(at);
    at += 3 + (m[at + 1] | m[at + 2] << 8);
  }
  auto out = std::make_unique<all_req>();
  for (size_t n = 0; n < m.size(); n++) {
    rc = decode(bytes(m.begin(), m.begin() + n), out.get(), sizeof *out, 0x01);
    bool boundary = std::find(optional_bounds.begin(), optional_bounds.end(), n) != optional_bounds.end();
    if (boundary) {
      EXPECT_EQ(rc, 0) << n;
    } else {
      // A cut inside a TLV breaks its length, while a cut between two mandatory TLVs, such as at
      // 4, leaves a well-formed message that lacks the rest.
      EXPECT_TRUE(rc == NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY || rc == NEXO_IDL_LIB_ERR_MISSING_TLV) << n << ": " << rc;
    }
  }
}

TEST(NexoIdl, EncodingIsBoundedByTheBuffer) {
  all_req in = sample();
  int32_t full_rc;
  bytes full = encode(&in, sizeof in, 0x01, &full_rc);
  ASSERT_EQ(full_rc, 0);
  int32_t rc;
  // Two bytes cannot hold even one TLV header.
  encode(&in, sizeof in, 0x01, &rc, 2);
  EXPECT_EQ(rc, NEXO_IDL_LIB_ERR_ARG_TOO_LONG);
  // Tries each capacity from 1 to 406, one short of the full message, so the space runs out in
  // headers, counts and values alike.
  for (uint32_t cap = 1; cap < full.size(); cap++) {
    // A buffer one byte larger than needed so that ASan sees a write past cap.
    bytes b(cap + 1, 0x5A);
    uint32_t n = 0;
    rc = nexo_idl_message_encode(&kService, NEXO_IDL_REQUEST, 0x01, &in, sizeof in, b.data(), cap, &n);
    EXPECT_TRUE(rc == NEXO_IDL_LIB_ERR_ARG_TOO_LONG || rc == NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY) << cap;
    // The guard byte belongs to the allocation, so a write one past cap is noticed by this
    // comparison.
    EXPECT_EQ(b[cap], 0x5A) << cap;
  }
}

TEST(NexoIdl, ResponsesAndMessagesWithoutTlvs) {
  alarm_resp r{};
  // A response needs TLV 0x03 when its result TLV reports success; with result 1 and error 3 the
  // same absence is accepted. Without a result TLV the message is incomplete.
  struct resp_case {
    const char *what;
    bytes wire;
    int32_t rc;
  } cases[] = {
      {"failed response without its mandatory TLV", {0x02, 4, 0, 1, 0, 3, 0}, 0},
      {"successful response without its mandatory TLV", {0x02, 4, 0, 0, 0, 0, 0}, NEXO_IDL_LIB_ERR_MISSING_TLV},
      {"no result TLV and no mandatory TLV", {0x10, 4, 0, 1, 2, 3, 4}, NEXO_IDL_LIB_ERR_MISSING_TLV},
      {"successful response", {0x02, 4, 0, 0, 0, 0, 0, 0x03, 4, 0, 9, 0, 0, 0}, 0},
  };
  for (const resp_case &c : cases) EXPECT_EQ(decode(c.wire, &r, sizeof r, 0x01, NEXO_IDL_RESPONSE), c.rc) << c.what;
  // r is reused by all the cases, so these two checks see the last one, which has to stay the
  // successful response. Its extra_valid must be 0 although an earlier case carried TLV 0x10.
  EXPECT_EQ(r.needed, 9u);
  EXPECT_EQ(r.extra_valid, 0);

  uint8_t empty = 0x55;
  int32_t rc;
  // Message 0x02 has a one-byte structure and no TLV description: it encodes to zero bytes, and on
  // decode an unknown optional TLV is still skipped and an unknown mandatory one refused.
  EXPECT_TRUE(encode(&empty, 1, 0x02, &rc).empty());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(decode({0x10, 1, 0, 7}, &empty, 1, 0x02), 0);
  EXPECT_EQ(decode({0x01, 1, 0, 7}, &empty, 1, 0x02), NEXO_IDL_LIB_ERR_UNKNOWN_MANDATORY_TLV);
}

TEST(NexoIdl, ArgumentsVersionsAndLookup) {
  all_req s{};
  uint8_t buf[8];
  uint32_t n;
  EXPECT_EQ(nexo_idl_message_encode(nullptr, 0, 1, &s, sizeof s, buf, 8, &n), NEXO_IDL_LIB_ERR_PARAMETER);
  EXPECT_EQ(nexo_idl_message_encode(&kService, 3, 1, &s, sizeof s, buf, 8, &n), NEXO_IDL_LIB_ERR_PARAMETER);
  EXPECT_EQ(nexo_idl_message_decode(&kService, 0, 1, nullptr, 3, &s, sizeof s), NEXO_IDL_LIB_ERR_PARAMETER);
  EXPECT_EQ(nexo_idl_message_decode(&kService, 0, 1, buf, 0, nullptr, 4), NEXO_IDL_LIB_ERR_PARAMETER);
  // One byte less than the table's structure size is refused before the decoder could write past
  // the caller's memory.
  EXPECT_EQ(nexo_idl_message_decode(&kService, 0, 1, buf, 0, &s, sizeof s - 1), NEXO_IDL_LIB_ERR_ARG_TOO_LONG);
  EXPECT_EQ(nexo_idl_message_decode(&kService, 0, 0x03, buf, 0, &s, sizeof s), NEXO_IDL_LIB_ERR_MSG_ID_NOT_FOUND);

  uint32_t len = 0;
  EXPECT_EQ(nexo_idl_get_message_c_struct_len(&kService, 0, 0x20, &len), 0);  // found in the parent
  EXPECT_EQ(len, sizeof(common_req));
  EXPECT_EQ(nexo_idl_get_max_message_len(&kService, 0, 0x20, &len), 0);
  // The lengths are the service table's own figures, 9 here and 19 for the indication, not what
  // these messages encode to, which is 7 and 18 bytes.
  EXPECT_EQ(len, 9u);
  EXPECT_EQ(nexo_idl_get_max_message_len(&kService, 2, 0x30, &len), 0);
  EXPECT_EQ(len, 19u);
  // The parent has no response table, so the search there has to end in "not found" and not follow
  // the null pointer.
  EXPECT_EQ(nexo_idl_get_max_message_len(&kService, 1, 0x20, &len), NEXO_IDL_LIB_ERR_MSG_ID_NOT_FOUND);
  EXPECT_EQ(nexo_idl_get_max_message_len(&kService, 3, 0x20, &len), NEXO_IDL_LIB_ERR_PARAMETER);
  EXPECT_EQ(nexo_idl_get_max_message_len(&kService, 0, 0x20, nullptr), NEXO_IDL_LIB_ERR_PARAMETER);
  EXPECT_EQ(nexo_idl_get_max_c_struct_len(&kService, &len), 0);
  EXPECT_EQ(len, sizeof(far_req));
  EXPECT_EQ(nexo_idl_get_max_c_struct_len(&kParent, &len), 0);
  // No message id of the parent refers to the 4096-byte entry, so the maximum is taken over the
  // message table, not over the ids.
  EXPECT_EQ(len, 4096u);
  common_req c{0x01020304};
  int32_t rc;
  bytes m = encode(&c, sizeof c, 0x20, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(m, (bytes{1, 4, 0, 4, 3, 2, 1}));

  // Works on a copy, since kService is constant and shared. Versions 7 and 0 lie on either side of
  // the accepted ones.
  nexo_idl_service_object bad = kService;
  bad.library_version = 7;
  EXPECT_EQ(nexo_idl_get_message_c_struct_len(&bad, 0, 1, &len), NEXO_IDL_LIB_ERR_UNRECOGNIZED_VERSION);
  EXPECT_EQ(nexo_idl_get_max_c_struct_len(&bad, &len), NEXO_IDL_LIB_ERR_UNRECOGNIZED_VERSION);
  EXPECT_EQ(nexo_svc_obj_service_id(&bad, &len), NEXO_IDL_LIB_ERR_UNRECOGNIZED_VERSION);
  bad.library_version = 0;
  EXPECT_EQ(nexo_idl_message_decode(&bad, 0, 1, buf, 0, &s, sizeof s), NEXO_IDL_LIB_ERR_UNRECOGNIZED_VERSION);

  uint32_t v = 0;
  EXPECT_EQ(nexo_svc_obj_idl_version(&kService, &v), 0);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(nexo_svc_obj_service_id(&kService, &v), 0);
  EXPECT_EQ(v, 42u);
  EXPECT_EQ(nexo_svc_obj_max_msg_len(&kService, &v), 0);
  EXPECT_EQ(v, 2000u);
  EXPECT_EQ(nexo_svc_obj_minor_version(&kService, &v), 0);
  EXPECT_EQ(v, 9u);
  EXPECT_EQ(nexo_svc_obj_minor_version(&kService, nullptr), NEXO_IDL_LIB_ERR_PARAMETER);
  EXPECT_EQ(nexo_svc_obj_parent(&kService), &kParent);
  // The copy keeps its minor version and parent pointer; version 4 alone makes the accessors treat
  // both as absent.
  nexo_idl_service_object old = kService;
  old.library_version = 4;
  EXPECT_EQ(nexo_svc_obj_minor_version(&old, &v), NEXO_IDL_LIB_ERR_FIELD_NOT_PRESENT);
  EXPECT_EQ(nexo_svc_obj_parent(&old), nullptr);
  // Below version 5 the parent is not looked at.
  EXPECT_EQ(nexo_idl_get_message_c_struct_len(&old, 0, 0x20, &len), NEXO_IDL_LIB_ERR_MSG_ID_NOT_FOUND);

  uint8_t tlv[8] = {};
  EXPECT_EQ(nexo_idl_encode_resp_tlv(0x0102, 0x0304, tlv, 6), NEXO_IDL_LIB_ERR_PARAMETER);
  EXPECT_EQ(nexo_idl_encode_resp_tlv(0x0102, 0x0304, nullptr, 7), NEXO_IDL_LIB_ERR_PARAMETER);
  EXPECT_EQ(nexo_idl_encode_resp_tlv(0x0102, 0x0304, tlv, 7), 0);
  // Result and error follow the header with the low byte first. The eighth byte is compared as
  // well and must still be 0, as the TLV takes seven.
  EXPECT_EQ(bytes(tlv, tlv + 8), (bytes{2, 4, 0, 2, 1, 4, 3, 0}));
  EXPECT_EQ(nexo_idl_resp_tlv_len(), 7u);
}

TEST(NexoIdl, RangeChecksDropReplaceOrAbort) {
  // check_u8 decides the outcomes. 0xFF clears the valid flag and decoding goes on with status 0,
  // for a whole aggregate if one member is invalid; 0xFE is stored as 1; 0xFD stops the decoder,
  // which returns the check's own 7.
  struct range_case {
    const char *what;
    bytes wire;
    int32_t rc;
    uint8_t opt_valid, opt, agg_valid;
  } cases[] = {
      {"accepted", {0x01, 1, 0, 4, 0x10, 1, 0, 3, 0x11, 2, 0, 5, 6}, 0, 1, 3, 1},
      {"invalid optional value", {0x01, 1, 0, 4, 0x10, 1, 0, 0xFF}, 0, 0, 0xFF, 0},
      {"invalid value inside an aggregate", {0x01, 1, 0, 4, 0x11, 2, 0, 6, 0xFF}, 0, 0, 0, 0},
      {"replaced value", {0x01, 1, 0, 4, 0x10, 1, 0, 0xFE}, 0, 1, 1, 0},
      {"aborting value", {0x01, 1, 0, 4, 0x10, 1, 0, 0xFD}, 7, 1, 0xFD, 0},
  };
  for (const range_case &c : cases) {
    checked_req r{};
    EXPECT_EQ(decode(c.wire, &r, sizeof r, 0x04), c.rc) << c.what;
    EXPECT_EQ(r.opt_valid, c.opt_valid) << c.what;
    EXPECT_EQ(r.agg_valid, c.agg_valid) << c.what;
    // The value of a dropped element is not part of the contract, so it is compared just when its
    // flag is set.
    if (c.opt_valid) {
      EXPECT_EQ(r.opt, c.opt) << c.what;
    }
  }
  // Encoding is stricter than decoding: an invalid optional value fails the call instead of being
  // left out.
  checked_req in{4, 1, 0xFF, 0, {}};
  int32_t rc;
  encode(&in, sizeof in, 0x04, &rc);
  EXPECT_EQ(rc, NEXO_IDL_LIB_ERR_RANGE_CHECK);
  in.opt = 0xFE;
  bytes m = encode(&in, sizeof in, 0x04, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(tlv_value(m, 0x10), bytes{1});
  EXPECT_EQ(in.opt, 0xFE);  // the caller's structure is left as given
}

TEST(NexoIdl, FieldsOutsideTheStructureAreRefused) {
  // The table gives message 0x05 a structure of 8 bytes but puts its 32-bit field at offset 8. The
  // four extra bytes are where that field would land, so a wrong write changes s[8] instead of
  // foreign memory.
  uint8_t s[8 + 4];
  memset(s, 0x5A, sizeof s);
  EXPECT_EQ(decode({0x01, 4, 0, 1, 2, 3, 4}, s, 8, 0x05), NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY);
  EXPECT_EQ(s[8], 0x5A);
  int32_t rc;
  encode(s, 8, 0x05, &rc);
  EXPECT_EQ(rc, NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY);

  // The field sits at offset 70000, which needs three offset bytes. If the top one were lost, the
  // codec would use 70000 - 65536 = 4464, inside the zeroed gap, and the value would not appear on
  // the wire.
  auto far = std::make_unique<far_req>();
  far->far = 0x0A0B0C0D;
  bytes m = encode(far.get(), sizeof *far, 0x06, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(m, (bytes{1, 4, 0, 0x0D, 0x0C, 0x0B, 0x0A}));
  auto out = std::make_unique<far_req>();
  EXPECT_EQ(decode(m, out.get(), sizeof *out, 0x06), 0);
  EXPECT_EQ(out->far, 0x0A0B0C0Du);
}

}  // namespace
