// Paths as text and segments, the TLV content format against the byte
// layout of LwM2M 1.0 (including the device object example of the format's
// own description), and discover's link text with the serving server's
// attributes.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lwm2m_app.h"
#include "lwm2m_formats.h"
#include "lwm2m_service.h"

namespace {

std::string bytes(const uint8_t *b, size_t n) { return std::string(reinterpret_cast<const char *>(b), n); }

// Gives upper-case pairs with one space between them and none at the end, so results compare
// directly with the literals in the tests. The loop variable is unsigned: a signed char such as
// 0xFF would make the shift negative and index before the digit table.
std::string hex(const std::string &s) {
  static const char *d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += {d[c >> 4], d[c & 15]};
  }
  return out;
}

// Inverse of hex for the test literals. Spaces may stand anywhere between pairs, but digits must
// come in pairs, because p moves by two after each byte without checking for the end in between.
std::string unhex(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0';) {
    if (*p == ' ') {
      p++;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    p += 2;
  }
  return out;
}

// A chain of Uri-Path segments that lives as long as the object.
struct segments {
  // Must stay declared before opts: members are initialised in declaration order, and opts takes
  // its size from this vector, not from the parameter, which has been moved from by then.
  std::vector<std::string> text;
  std::vector<coap_multi_option> opts;
  explicit segments(std::vector<std::string> t) : text(std::move(t)), opts(text.size()) {
    for (size_t i = 0; i < text.size(); i++) {
      // Linking by address works because opts already has its final size and does not reallocate.
      // A copy of the object would still point into the original, so pass the head, not the
      // struct. The last segment ends the chain with null.
      opts[i].next = i + 1 < text.size() ? &opts[i + 1] : nullptr;
      // The option's length is one byte here, so a segment in these tests must stay under 256
      // characters.
      opts[i].len = static_cast<uint8_t>(text[i].size());
      opts[i].data = reinterpret_cast<uint8_t *>(text[i].data());
    }
  }
  // No segments gives a null chain, the form the cases with an empty list hand to the parser.
  const coap_multi_option *head() const { return opts.empty() ? nullptr : &opts[0]; }
};

// The flag bits add up by depth: object 0x01, instance 0x02, resource 0x04, resource instance
// 0x08, so 3/0/1 gives 0x07. The root gives 0x10, rd 0x20 and bs 0x40; rd/5 gives 0x21 with 5 as
// the object. An empty segment passes only at the end. 4294967299 is 2^32 + 3, so a reader that
// wrapped at 32 bits would take it for object 3.
TEST(Lwm2mUriParse, SegmentsGiveTheirRecordOrNone) {
  // With ok false the parser must return null, and the remaining columns are not looked at. A
  // non-null alt is a prefix the segments must begin with; it leaves no trace in the record.
  struct c {
    const char *alt;
    std::vector<std::string> segs;
    bool ok;
    uint32_t flag;
    uint16_t obj, inst, res, ri;
  } cases[] = {
      {nullptr, {"3", "0", "1"}, true, 0x07, 3, 0, 1, 0},
      {nullptr, {"3", "0", "1", "2"}, true, 0x0F, 3, 0, 1, 2},
      {nullptr, {"3", "0", "1", "2", "4"}, false, 0, 0, 0, 0, 0},
      {nullptr, {"rd", "5"}, true, 0x21, 5, 0, 0, 0},
      {nullptr, {"rd"}, true, 0x20, 0, 0, 0, 0},
      {nullptr, {"rd", "5", "1"}, false, 0, 0, 0, 0, 0},
      {nullptr, {"bs"}, true, 0x40, 0, 0, 0, 0},
      {nullptr, {"bs", "1"}, false, 0, 0, 0, 0, 0},
      {nullptr, {}, true, 0x10, 0, 0, 0, 0},
      {nullptr, {""}, true, 0x10, 0, 0, 0, 0},
      {nullptr, {"3", "", "1"}, false, 0, 0, 0, 0, 0},
      {nullptr, {"3", "0", ""}, true, 0x03, 3, 0, 0, 0},
      {nullptr, {"65535"}, false, 0, 0, 0, 0, 0},
      {nullptr, {"65534"}, true, 0x01, 65534, 0, 0, 0},
      {nullptr, {"4294967299"}, false, 0, 0, 0, 0, 0},
      {nullptr, {"3a"}, false, 0, 0, 0, 0, 0},
      {"/lwm2m", {"lwm2m", "3", "0"}, true, 0x03, 3, 0, 0, 0},
      {"/lwm2m", {"lwm2m"}, true, 0x10, 0, 0, 0, 0},
      {"/lwm2m", {"lw", "3"}, false, 0, 0, 0, 0, 0},
      {"/lwm2m", {"3", "0"}, false, 0, 0, 0, 0, 0},
      {"/lwm2m", {}, false, 0, 0, 0, 0, 0},
  };
  for (const c &t : cases) {
    segments s(t.segs);
    std::string what = std::string(t.alt ? t.alt : "-") + " " + std::to_string(t.segs.size()) +
                       (t.segs.empty() ? "" : " " + t.segs[0] + (t.segs.size() > 1 ? "/" + t.segs[1] : ""));
    lwm2m_uri_t *u = uri_from_coap_path(t.alt, s.head());
    // Checks both directions: a refused path must give null and an accepted one must not. Stopping
    // here on a mismatch keeps the field checks to records that were expected.
    ASSERT_EQ(u != nullptr, t.ok) << what;
    if (u == nullptr) continue;
    EXPECT_EQ(u->flag, t.flag) << what;
    EXPECT_EQ(u->objectId, t.obj) << what;
    EXPECT_EQ(u->instanceId, t.inst) << what;
    EXPECT_EQ(u->resourceId, t.res) << what;
    EXPECT_EQ(u->resourceInstanceId, t.ri) << what;
    // The parser's record belongs to the caller and is released with the client's own free.
    lwm2m_free(u);
  }
}

// The count covers leading white space and one final slash: two blanks plus "/3/0/" make 7. Zero
// means refusal, as for a trailing blank, an empty id or a slash after the fourth id. The upper
// limit differs by level: 65535 is accepted as object, resource and resource instance, but refused
// as instance. In segments the object 65535 is refused as well.
TEST(Lwm2mUriParse, TextGivesTheCharactersConsumed) {
  struct c {
    std::string text;
    size_t consumed;
    uint32_t flag;
    uint16_t obj, inst, res, ri;
  } cases[] = {
      {"  /3/0/", 7, 0x03, 3, 0, 0, 0},      {"/3", 2, 0x01, 3, 0, 0, 0},
      {"/3/0/1/2", 8, 0x0F, 3, 0, 1, 2},     {"/3/0/1/2/", 0, 0, 0, 0, 0, 0},
      {"/65535", 6, 0x01, 65535, 0, 0, 0},   {"/65536", 0, 0, 0, 0, 0, 0},
      {"/3/65535", 0, 0, 0, 0, 0, 0},        {"/3/65534/65535/65535", 20, 0x0F, 3, 65534, 65535, 65535},
      {"/", 0, 0, 0, 0, 0, 0},               {"3/0", 0, 0, 0, 0, 0, 0},
      {"/3//1", 0, 0, 0, 0, 0, 0},           {"/3/0 ", 0, 0, 0, 0, 0, 0},
      {"/99999999999999999999", 0, 0, 0, 0, 0, 0}, {"\t\n/1", 4, 0x01, 1, 0, 0, 0},
      {"", 0, 0, 0, 0, 0, 0},
  };
  for (const c &t : cases) {
    lwm2m_uri_t u;
    // The fill pattern exposes fields the reader leaves unwritten: for "/3" the instance, resource
    // and resource instance must read 0, not 0xABAB.
    memset(&u, 0xAB, sizeof u);
    ASSERT_EQ(uri_from_text(t.text.data(), t.text.size(), &u), t.consumed) << t.text;
    // After a refusal the record's contents are left unspecified by this test.
    if (t.consumed == 0) continue;
    EXPECT_EQ(u.flag, t.flag) << t.text;
    EXPECT_EQ(u.objectId, t.obj) << t.text;
    EXPECT_EQ(u.instanceId, t.inst) << t.text;
    EXPECT_EQ(u.resourceId, t.res) << t.text;
    EXPECT_EQ(u.resourceInstanceId, t.ri) << t.text;
  }
  // The length bounds the read: digits past it are not part of the path.
  lwm2m_uri_t u;
  // Five characters of "/3/0/19" are "/3/0/", so the result is the instance with its final slash.
  // Reading on to the 19 would set the resource bit and give 0x07.
  EXPECT_EQ(uri_from_text("/3/0/19", 5, &u), 5u);
  EXPECT_EQ(u.flag, 0x03u);
}

// The position is both input and output: starting at 1 the reader takes "12" and leaves it at 3,
// on the slash. Starting on that slash there is no digit, which is an error and not 0.
TEST(Lwm2mUriParse, DecimalReaderStopsOnTheSlash) {
  size_t p = 1;
  EXPECT_EQ(uri_read_decimal("/12/4", 5, &p), 12);
  EXPECT_EQ(p, 3u);
  p = 3;
  EXPECT_EQ(uri_read_decimal("/12/4", 5, &p), -1);
  EXPECT_EQ(uri_read_decimal(nullptr, 5, &p), -1);
  // The segment reader itself allows values up to 2^31 - 1, well past a 16-bit id, so a caller
  // must check the id's range. One more gives -1, the failure value.
  EXPECT_EQ(uri_segment_to_id(reinterpret_cast<const uint8_t *>("2147483648"), 10), -1);
  EXPECT_EQ(uri_segment_to_id(reinterpret_cast<const uint8_t *>("2147483647"), 10), 2147483647);
}

TEST(Lwm2mUriParse, ToTextWritesNoResourceInstanceAndAlwaysTheFinalSlash) {
  lwm2m_uri_t u{0x0F, 3, 0, 1, 2};
  uint8_t b[32];
  int depth = -1;
  // The depth counts the ids written, so it is 3 although the record also holds resource instance
  // 2. A null record counts as the root: one character and depth 0.
  int n = uri_to_text(&u, b, sizeof b, &depth);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(bytes(b, 7), "/3/0/1/");
  EXPECT_EQ(depth, 3);
  EXPECT_EQ(uri_to_text(nullptr, b, sizeof b, &depth), 1);
  EXPECT_EQ(depth, 0);
  lwm2m_uri_t o{0x01, 65534, 0, 0, 0};
  EXPECT_EQ(uri_to_text(&o, b, sizeof b, &depth), 7);
  EXPECT_EQ(bytes(b, 7), "/65534/");
  // "/3/0/1/" needs room for a NUL after it: 9 bytes.
  EXPECT_EQ(uri_to_text(&u, b, 8, &depth), -1);
  EXPECT_EQ(uri_to_text(&u, b, 9, &depth), 7);
  EXPECT_EQ(uri_to_text(&u, nullptr, 9, &depth), -1);
}

// ---- TLV ----

lwm2m_data_t int_rec(uint16_t id, int64_t v) {
  // Zeroed first, so that fields the encoder does not set have a known value.
  lwm2m_data_t r{};
  r.id = id;
  lwm2m_data_encode_int(v, &r);
  return r;
}

// Serialises the records and returns the payload as hex, or an empty string on failure. A non-zero
// ri writes plain values as resource instances, which turns a leading C1 into 41. Only the output
// block is released here; buffers inside the records stay with the caller.
std::string tlv(int ri, std::vector<lwm2m_data_t> recs) {
  uint8_t *b = nullptr;
  size_t n = tlv_serialize(ri, static_cast<int>(recs.size()), recs.data(), &b);
  // The computed length and the written length must agree for each payload that passes through
  // this helper, failures included, where both are 0.
  EXPECT_EQ(n, tlv_total_length(static_cast<int>(recs.size()), recs.data()));
  std::string out = n ? bytes(b, n) : "";
  lwm2m_free(b);
  return hex(out);
}

// Values are signed and big-endian in 1, 2, 4 or 8 bytes. 128 needs two, 00 80, because a lone 80
// reads back as -128. In the type byte C1 the low three bits hold the length, 1; they reach only
// 7, so an eight-byte value uses C8 followed by a length byte 08.
TEST(Lwm2mTlv, IntegersTakeTheSmallestWidth) {
  struct c {
    int64_t v;
    const char *want;
  } cases[] = {
      {0, "C1 00 00"},
      {5, "C1 00 05"},
      {-1, "C1 00 FF"},
      {127, "C1 00 7F"},
      {-128, "C1 00 80"},
      {128, "C2 00 00 80"},
      {300, "C2 00 01 2C"},
      {-129, "C2 00 FF 7F"},
      {32767, "C2 00 7F FF"},
      {32768, "C4 00 00 00 80 00"},
      {-32769, "C4 00 FF FF 7F FF"},
      {INT32_MIN, "C4 00 80 00 00 00"},
      {2147483648ll, "C8 00 08 00 00 00 00 80 00 00 00"},
      {INT64_MIN, "C8 00 08 80 00 00 00 00 00 00 00"},
  };
  for (const c &t : cases) EXPECT_EQ(tlv(0, {int_rec(0, t.v)}), t.want) << t.v;
}

TEST(Lwm2mTlv, ValueTypesAndHeaderForms) {
  // Floats take four bytes only when single precision holds the value exactly: 1.5 does, 0.1 does
  // not, and 1e300 is out of its range. In the type byte, 0x20 marks a two-byte id (1000 is 03
  // E8), and 0x08, 0x10 and 0x18 mark one, two and three length bytes.
  lwm2m_data_t f15{}, f01{}, f300{}, bt{}, bf{}, link{}, s{}, op{}, big{};
  lwm2m_data_encode_float(1.5, &f15);
  lwm2m_data_encode_float(0.1, &f01);
  lwm2m_data_encode_float(1e300, &f300);
  lwm2m_data_encode_bool(1, &bt);
  lwm2m_data_encode_bool(0, &bf);
  // The object id sits in the upper 16 bits and the instance id in the lower: object 3, instance
  // 1.
  lwm2m_data_encode_objlink(0x00030001u, &link);
  lwm2m_data_encode_string("abc", &s);
  s.id = 1000;
  std::string payload300(300, 'x');
  lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>(payload300.data()), 300, &op);
  op.id = 2;
  std::string payload70k(70000, 'y');
  lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>(payload70k.data()), 70000, &big);
  big.id = 2;
  EXPECT_EQ(tlv(0, {f15}), "C4 00 3F C0 00 00");
  // 0.1 has no exact single-precision form: it keeps all its digits.
  EXPECT_EQ(tlv(0, {f01}), "C8 00 08 3F B9 99 99 99 99 99 9A");
  EXPECT_EQ(tlv(0, {f300}), "C8 00 08 7E 37 E4 3C 88 00 75 9C");
  EXPECT_EQ(tlv(0, {bt, bf}), "C1 00 01 C1 00 00");
  EXPECT_EQ(tlv(0, {link}), "C4 00 00 03 00 01");
  EXPECT_EQ(tlv(0, {s}), "E3 03 E8 61 62 63");
  EXPECT_EQ(tlv(1, {s}), "63 03 E8 61 62 63");
  // Eleven characters are four bytes in hex: type, id and the two length bytes 01 2C, which is
  // 300. The next check takes five bytes, with 01 11 70 for 70000.
  EXPECT_EQ(tlv(0, {op}).substr(0, 11), "D0 02 01 2C");
  EXPECT_EQ(tlv(0, {big}).substr(0, 14), "D8 02 01 11 70");
  // One type byte, one or two id bytes and up to three length bytes. A length of 7 still fits in
  // the type byte, giving 2; id 256 with 65536 bytes needs all of them, 1 + 2 + 3 = 6.
  EXPECT_EQ(tlv_header_length(0, 7), 2);
  EXPECT_EQ(tlv_header_length(255, 8), 3);
  EXPECT_EQ(tlv_header_length(256, 255), 4);
  EXPECT_EQ(tlv_header_length(0, 256), 4);
  EXPECT_EQ(tlv_header_length(0, 65535), 4);
  EXPECT_EQ(tlv_header_length(256, 65536), 6);
  // The string and opaque records hold heap buffers that tlv() does not release.
  lwm2m_free(s.value.asBuffer.buffer);
  lwm2m_free(op.value.asBuffer.buffer);
  lwm2m_free(big.value.asBuffer.buffer);
}

// Lengths add up from the inside. The multiple resource holds two three-byte instances, so its
// type byte is 86. The object instance holds C1 00 05 and that eight-byte record, 11 bytes in all,
// which no longer fits in three bits and needs the length byte 0B.
TEST(Lwm2mTlv, ContainersNestAndUnwritableRecordsFailWhole) {
  lwm2m_data_t *inst = lwm2m_data_new(2);
  inst[0] = int_rec(0, 1);
  inst[1] = int_rec(1, 2);
  lwm2m_data_t multi{};
  multi.id = 7;
  multi.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
  multi.value.asChildren = {2, inst};
  EXPECT_EQ(tlv(0, {multi}), "86 07 41 00 01 41 01 02");
  lwm2m_data_t *res = lwm2m_data_new(2);
  res[0] = int_rec(0, 5);
  // This copies the record but not its children, so inst is now reachable through res as well and
  // must be freed only once, through res.
  res[1] = multi;
  lwm2m_data_t oi{};
  oi.id = 1;
  oi.type = LWM2M_TYPE_OBJECT_INSTANCE;
  oi.value.asChildren = {2, res};
  EXPECT_EQ(tlv(0, {oi}), "08 01 0B C1 00 05 86 07 41 00 01 41 01 02");
  // A record the format has no code for fails the whole payload.
  lwm2m_data_t bad[2] = {int_rec(0, 1), {}};
  // A non-null start value shows that a failing call clears the output pointer itself.
  uint8_t *b = reinterpret_cast<uint8_t *>(1);
  EXPECT_EQ(tlv_serialize(0, 2, bad, &b), 0u);
  EXPECT_EQ(b, nullptr);
  bad[1].type = LWM2M_TYPE_OBJECT;
  EXPECT_EQ(tlv_total_length(2, bad), 0u);
  // A value of 2^24 bytes has no length field: the length is refused before
  // any byte is read.
  uint8_t one = 0;
  lwm2m_data_t huge{};
  huge.type = LWM2M_TYPE_OPAQUE;
  huge.value.asBuffer = {LWM2M_TLV_MAX_VALUE, &one};
  EXPECT_EQ(tlv_serialize(0, 1, &huge, &b), 0u);
  lwm2m_data_free(2, res);  // frees the multiple resource's instances too
}

// The device object instance example of the LwM2M 1.0 TLV description,
// byte for byte: resources 0-3, 6-11, 13, 14 and 16 with multiple resources
// 6, 7, 8 and 11.
const char *kDeviceExample =
    "C8 00 14 4F 70 65 6E 20 4D 6F 62 69 6C 65 20 41 6C 6C 69 61 6E 63 65 "
    "C8 01 16 4C 69 67 68 74 77 65 69 67 68 74 20 4D 32 4D 20 43 6C 69 65 6E 74 "
    "C8 02 09 33 34 35 30 30 30 31 32 33 "
    "C3 03 31 2E 30 "
    "86 06 41 00 01 41 01 05 "
    "88 07 08 42 00 0E D8 42 01 13 88 "
    "87 08 41 00 7D 42 01 03 84 "
    "C1 09 64 "
    "C1 0A 0F "
    "83 0B 41 00 00 "
    "C4 0D 51 82 42 8F "
    "C6 0E 2B 30 32 3A 30 30 "
    "C1 10 55";

TEST(Lwm2mTlv, DeviceExampleParsesAndWritesBackByteForByte) {
  std::string in = unhex(kDeviceExample);
  lwm2m_data_t *recs = nullptr;
  int n = tlv_parse(reinterpret_cast<const uint8_t *>(in.data()), in.size(), &recs);
  // The ids have gaps, so index and id differ: index 5 is resource 7 and index 10 is resource 13.
  ASSERT_EQ(n, 13);
  // The bytes carry no value type, so a plain resource comes back as opaque until someone who
  // knows the object types it.
  EXPECT_EQ(recs[0].type, LWM2M_TYPE_OPAQUE);
  EXPECT_EQ(bytes(recs[0].value.asBuffer.buffer, recs[0].value.asBuffer.length), "Open Mobile Alliance");
  ASSERT_EQ(recs[5].type, LWM2M_TYPE_MULTIPLE_RESOURCE);
  EXPECT_EQ(recs[5].id, 7);
  ASSERT_EQ(recs[5].value.asChildren.count, 2u);
  int64_t v = 0;
  EXPECT_TRUE(lwm2m_data_decode_int(&recs[5].value.asChildren.array[1], &v));
  // The second instance is 42 01 13 88: two bytes, id 1, and 0x1388 is 5000.
  EXPECT_EQ(v, 5000);
  EXPECT_EQ(recs[5].value.asChildren.array[1].id, 1);
  EXPECT_TRUE(lwm2m_data_decode_int(&recs[10], &v));
  EXPECT_EQ(v, 0x5182428F);
  // Typed as the device object types them, the records give back the same bytes.
  for (int i = 0; i < n; i++) {
    lwm2m_data_t &r = recs[i];
    if (r.type == LWM2M_TYPE_MULTIPLE_RESOURCE) {
      for (uint32_t k = 0; k < r.value.asChildren.count; k++) {
        lwm2m_data_t &c = r.value.asChildren.array[k];
        ASSERT_TRUE(lwm2m_data_decode_int(&c, &v));
        // The order matters: decoding reads the buffer, and encoding overwrites the field that
        // points to it, so the buffer is freed in between.
        lwm2m_free(c.value.asBuffer.buffer);
        lwm2m_data_encode_int(v, &c);
      }
    } else if (r.id == 9 || r.id == 10 || r.id == 13) {
      ASSERT_TRUE(lwm2m_data_decode_int(&r, &v));
      lwm2m_free(r.value.asBuffer.buffer);
      lwm2m_data_encode_int(v, &r);
    } else {
      // Changing the type is enough, since the bytes already lie in the buffer the string form
      // uses.
      r.type = LWM2M_TYPE_STRING;
    }
  }
  uint8_t *out = nullptr;
  size_t len = tlv_serialize(0, n, recs, &out);
  EXPECT_EQ(hex(bytes(out, len)), hex(in));
  lwm2m_free(out);
  lwm2m_data_free(n, recs);
}

// A result of 0 always comes with a null array: one bad record discards the good ones before it,
// as in the case of the empty second instance. A single leftover byte is ignored because it cannot
// hold a type and an id.
TEST(Lwm2mTlv, ParserRefusesWhatDoesNotFitAndIgnoresTrailingBytes) {
  struct c {
    const char *in;
    int want;
  } cases[] = {
      {"C1 00 05 00", 1},                        // one more byte, no TLV
      {"C1 00 05 C1 01 06", 2},
      {"00 00", 0},                              // an instance with no content
      {"03 00 C1 00 05 08 01 00", 0},            // an empty instance after a good one
      {"C8 00 14 41", 0},                        // length past the input
      {"D0 00 01", 0},                           // the length bytes cut short
      {"F8 00 01 FF FF FF 00", 0},               // 24-bit length past the input
      {"E0 01", 0},                              // two-byte id cut short
      {"C1", 0},
      {"", 0},
      {"05 00 05 00 03 C1 00 05", 0},            // an instance inside an instance
      {"85 00 83 01 41 00 07", 0},               // a multiple resource inside one
      {"C0 00 C0 01", 2},                        // empty values: empty opaques
      {"E1 01 00 07", 1},                        // a two-byte id
  };
  for (const c &t : cases) {
    std::string in = unhex(t.in);
    // Set to a non-null value so the check below proves that a refusal clears it.
    lwm2m_data_t *recs = reinterpret_cast<lwm2m_data_t *>(1);
    int n = tlv_parse(reinterpret_cast<const uint8_t *>(in.data()), in.size(), &recs);
    EXPECT_EQ(n, t.want) << t.in;
    if (n == 0) {
      EXPECT_EQ(recs, nullptr) << t.in;
    }
    lwm2m_data_free(n, recs);
  }
  std::string in = unhex("E1 01 00 07");
  lwm2m_data_t *recs = nullptr;
  ASSERT_EQ(tlv_parse(reinterpret_cast<const uint8_t *>(in.data()), in.size(), &recs), 1);
  // Two-byte ids are big-endian: 01 00 is 256.
  EXPECT_EQ(recs[0].id, 256);
  lwm2m_data_free(1, recs);
  // A deep chain of instances fails on the first nesting, not on the stack.
  std::string deep;
  // Each pass puts a three-byte instance header in front, 15000 bytes in the end. The explicit
  // length 2 is needed because the header contains a zero byte, which would end a plain literal.
  for (int i = 0; i < 5000; i++) deep = std::string("\x08\x00", 2) + static_cast<char>(deep.size() & 0xFF) + deep;
  recs = nullptr;
  EXPECT_EQ(tlv_parse(reinterpret_cast<const uint8_t *>(deep.data()), deep.size(), &recs), 0);
}

TEST(Lwm2mTlv, CoreDataLayerUsesTheInstalledFormat) {
  // The core's serialise and parse calls below reach the TLV code through what this installs, so
  // it has to run first.
  lwm2m_formats_install();
  lwm2m_data_t recs[2] = {int_rec(0, 5), int_rec(1, 300)};
  lwm2m_uri_t inst{0x03, 3, 0, 0, 0};
  uint16_t format = LWM2M_CONTENT_TEXT;
  uint8_t *b = nullptr;
  size_t n = lwm2m_data_serialize(&inst, 2, recs, &format, &b);
  // The format is an in-out argument: text was asked for, but two records of an instance go out as
  // TLV, and the caller must send the value that comes back.
  EXPECT_EQ(format, LWM2M_CONTENT_TLV);
  EXPECT_EQ(hex(bytes(b, n)), "C1 00 05 C2 01 01 2C");
  lwm2m_data_t *back = nullptr;
  ASSERT_EQ(lwm2m_data_parse(&inst, b, n, LWM2M_CONTENT_TLV, &back), 2);
  int64_t v = 0;
  EXPECT_TRUE(lwm2m_data_decode_int(&back[1], &v));
  EXPECT_EQ(v, 300);
  lwm2m_data_free(2, back);
  lwm2m_free(b);
  // A resource instance request writes its values as resource instances.
  lwm2m_uri_t ri{0x0F, 3, 0, 7, 1};
  format = LWM2M_CONTENT_TLV;
  n = lwm2m_data_serialize(&ri, 1, recs, &format, &b);
  // Type 41 instead of C1 comes from the request's resource instance bit. The id is the record's
  // own 0, not the 1 in the path.
  EXPECT_EQ(hex(bytes(b, n)), "41 00 05");
  lwm2m_free(b);
}

// ---- discover ----

struct discover_fixture : ::testing::Test {
  lwm2m_context_t ctx{};
  lwm2m_server_t me{}, other{};
  // These two vectors own what set() allocates; the context and the watchers only link to it.
  std::vector<lwm2m_observed_t *> observed;
  std::vector<lwm2m_attributes_t *> attrs;

  void SetUp() override {
    me.shortID = 1;
    other.shortID = 2;
    ctx.currentServer = &me;
    lwm2m_formats_install();
  }
  void TearDown() override {
    for (lwm2m_observed_t *o : observed) {
      for (lwm2m_watcher_t *w = o->watcherList; w != nullptr;) {
        // The next pointer is read before the watcher is deleted. The watcher's parameters are not
        // freed here, since attrs holds them.
        lwm2m_watcher_t *n = w->next;
        delete w;
        w = n;
      }
      delete o;
    }
    for (lwm2m_attributes_t *a : attrs) delete a;
  }
  // Attaches attributes for one server to a path, reusing the path's observed record if there is
  // one. Each call adds a new watcher at the head of the list and does not replace an earlier one
  // for the same server. The returned pointer stays valid until TearDown.
  lwm2m_attributes_t *set(lwm2m_server_t *server, lwm2m_uri_t uri, lwm2m_attributes_t a) {
    lwm2m_observed_t *o = observe_findByUri(&ctx, &uri);
    if (o == nullptr) {
      o = new lwm2m_observed_t{};
      o->uri = uri;
      o->next = static_cast<lwm2m_observed_t *>(ctx.observedList);
      ctx.observedList = o;
      observed.push_back(o);
    }
    auto *w = new lwm2m_watcher_t{};
    w->server = server;
    w->parameters = new lwm2m_attributes_t(a);
    attrs.push_back(w->parameters);
    w->next = o->watcherList;
    o->watcherList = w;
    return w->parameters;
  }
  std::string discover(lwm2m_uri_t uri, std::vector<lwm2m_data_t> recs) {
    // Preset so that the error branch can verify the pointer was cleared.
    uint8_t *b = reinterpret_cast<uint8_t *>(1);
    int n = discover_serialize(&ctx, &uri, static_cast<int>(recs.size()), recs.data(), &b);
    if (n < 0) {
      EXPECT_EQ(b, nullptr);
      return "error";
    }
    std::string out = bytes(b, static_cast<size_t>(n));
    lwm2m_free(b);
    return out;
  }
};

// The children are borrowed, and the callers pass arrays on the stack, so such a record must not
// go to lwm2m_data_free.
lwm2m_data_t multiple(uint16_t id, uint32_t count, lwm2m_data_t *children) {
  lwm2m_data_t r{};
  r.id = id;
  r.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
  r.value.asChildren = {count, children};
  return r;
}

// The type stays zero: a listing needs only the id, while the TLV writer refuses such a record.
lwm2m_data_t undefined(uint16_t id) {
  lwm2m_data_t r{};
  r.id = id;
  return r;
}

constexpr lwm2m_uri_t kObject3{0x01, 3, 0, 0, 0};
constexpr lwm2m_uri_t kInstance30{0x03, 3, 0, 0, 0};

TEST_F(discover_fixture, InstanceListingShowsDimAndObjectListingDoesNot) {
  lwm2m_data_t two[2] = {int_rec(0, 1), int_rec(1, 2)};
  EXPECT_EQ(discover(kInstance30, {undefined(0), undefined(1), multiple(7, 2, two)}),
            "</3/0>,</3/0/0>,</3/0/1>,</3/0/7>;dim=2");
  lwm2m_data_t res[2] = {undefined(0), multiple(7, 2, two)};
  lwm2m_data_t inst{};
  inst.type = LWM2M_TYPE_OBJECT_INSTANCE;
  inst.value.asChildren = {2, res};
  EXPECT_EQ(discover(kObject3, {inst}), "</3>,</3/0>,</3/0/0>,</3/0/7>");
  // With no records the header link is still written, so an empty object is not an error.
  EXPECT_EQ(discover(kObject3, {}), "</3>");
  lwm2m_data_t obj{};
  obj.type = LWM2M_TYPE_OBJECT;
  EXPECT_EQ(discover(kInstance30, {obj}), "error");
}

TEST_F(discover_fixture, ResourceInheritsPeriodsButNotThresholds) {
  set(&me, kObject3, {LWM2M_ATTR_FLAG_MIN_PERIOD | LWM2M_ATTR_FLAG_GREATER_THAN, 0, 10, 0, 99, 0, 0});
  set(&me, kInstance30, {LWM2M_ATTR_FLAG_MAX_PERIOD | LWM2M_ATTR_FLAG_STEP, 0, 0, 60, 0, 0, 2});
  lwm2m_uri_t r1{0x07, 3, 0, 1, 0};
  // pmin comes from the object and pmax from the instance, two levels merged into one link. The
  // object's gt=99 and the instance's st=2 stay behind.
  EXPECT_EQ(discover(r1, {undefined(1)}), "</3/0/1>;pmin=10;pmax=60");
  // Its own gt and pmin come first; the instance's pmax still fills in.
  set(&me, r1, {LWM2M_ATTR_FLAG_MIN_PERIOD | LWM2M_ATTR_FLAG_GREATER_THAN, 0, 5, 0, 20.5, 0, 0});
  EXPECT_EQ(discover(r1, {undefined(1)}), "</3/0/1>;pmin=5;pmax=60;gt=20.5");
  // The instance's header link carries the instance's own; its resources
  // their own only.
  EXPECT_EQ(discover(kInstance30, {undefined(0), undefined(1)}),
            "</3/0>;pmax=60;st=2,</3/0/0>,</3/0/1>;pmin=5;gt=20.5");
  EXPECT_EQ(discover(kObject3, {}), "</3>;pmin=10;gt=99");
  uint8_t *b = nullptr;
  // Given an instance path, this call still writes the link of the object above it, with the
  // object's own attributes.
  int n = discover_serialize_object(&ctx, &kInstance30, &b);
  EXPECT_EQ(bytes(b, n > 0 ? static_cast<size_t>(n) : 0), "</3>;pmin=10;gt=99");
  lwm2m_free(b);
}

TEST_F(discover_fixture, AttributesAreTheServingServersOnly) {
  lwm2m_uri_t r1{0x07, 3, 0, 1, 0};
  set(&other, r1, {LWM2M_ATTR_FLAG_LESS_THAN, 0, 0, 0, 0, 3, 0});
  EXPECT_EQ(discover(r1, {undefined(1)}), "</3/0/1>");
  set(&me, r1, {LWM2M_ATTR_FLAG_LESS_THAN, 0, 0, 0, 0, -1.25, 0});
  EXPECT_EQ(discover(r1, {undefined(1)}), "</3/0/1>;lt=-1.25");
  // Without a serving server no watcher matches, so the link is written bare and the call still
  // succeeds.
  ctx.currentServer = nullptr;
  EXPECT_EQ(discover(r1, {undefined(1)}), "</3/0/1>");
}

TEST_F(discover_fixture, ApplicationObjectsTakeTheListTheApplicationGave) {
  lwm2m_write_attr_info list[2] = {};
  list[0].id_set = 0x01;
  list[0].obj_id = 20000;
  list[0].set_attr = LWM2M_ATTR_FLAG_MIN_PERIOD;
  list[0].min_period = 5;
  list[0].next = &list[1];
  list[1].id_set = 0x03;
  list[1].obj_id = 20000;
  list[1].inst_id = 1;
  list[1].set_attr = LWM2M_ATTR_FLAG_STEP;
  list[1].step = 0.5;
  // The list is kept outside the context, as the call with a null context below shows. TearDown
  // does not clear it, so the test has to release it or later tests would see it.
  ASSERT_EQ(lwm2m_set_extobj_write_attr(list), 0);
  ctx.currentServer = nullptr;  // the application's own encoder serves no server
  EXPECT_EQ(discover({0x01, 20000, 0, 0, 0}, {}), "</20000>;pmin=5");
  EXPECT_EQ(discover({0x03, 20000, 1, 0, 0}, {undefined(3)}), "</20000/1>;st=0.5,</20000/1/3>");
  // The object's pmin reaches the resource by inheritance, but the instance's step does not. The
  // instance listing above shows the opposite: its header link has the step and no pmin.
  EXPECT_EQ(discover({0x07, 20000, 1, 3, 0}, {undefined(3)}), "</20000/1/3>;pmin=5");
  uint8_t *b = nullptr;
  lwm2m_uri_t object{0x01, 20000, 0, 0, 0};
  int n = discover_serialize(nullptr, &object, 0, nullptr, &b);
  EXPECT_EQ(bytes(b, n > 0 ? static_cast<size_t>(n) : 0), "</20000>;pmin=5") << "no context";
  lwm2m_free(b);
  lwm2m_extobj_attr_free();
  EXPECT_EQ(discover({0x01, 20000, 0, 0, 0}, {}), "</20000>");
}

TEST_F(discover_fixture, TextPastItsBoundIsAnErrorAndTheCoreSlotGivesNothing) {
  std::vector<lwm2m_data_t> many;
  // Ids from 10000 up all have five digits, which keeps the links equally long and the size easy
  // to compute.
  for (uint16_t i = 0; i < 100; i++) many.push_back(undefined(static_cast<uint16_t>(10000 + i)));
  EXPECT_EQ(discover(kInstance30, many), "error");
  many.resize(70);  // "</3/0/100nn>," is 13 characters: 70 fit with the header
  std::string text = discover(kInstance30, many);
  // "</3/0>," is 7 characters and the last link has no comma: 7 + 910 - 1 = 916. A hundred links
  // would need 1306.
  EXPECT_EQ(text.size(), 7u + 70 * 13 - 1);
  EXPECT_EQ(text.back(), '>');
  // The core's serialise call takes no context, so the link format gets it from this global. It is
  // reset at the end because ctx goes away with the fixture.
  lwm2m_client_context = &ctx;
  many.resize(100);
  uint16_t format = LWM2M_CONTENT_LINK;
  uint8_t *b = nullptr;
  // The core's call returns an unsigned size, so the failure shows as 0 with a null buffer, not as
  // a negative number.
  EXPECT_EQ(lwm2m_data_serialize(&kInstance30, 100, many.data(), &format, &b), 0u);
  EXPECT_EQ(b, nullptr);
  lwm2m_client_context = nullptr;
}

}  // namespace
