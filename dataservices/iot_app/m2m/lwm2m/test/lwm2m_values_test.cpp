// The core's values, numbers, lists and paths: every type's conversion at
// its limits, the text forms, base64, the ordered lists and the request
// path decoder with the inputs it must refuse.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <list>
#include <string>
#include <vector>

#include "lwm2m_core.h"

namespace {

// The record points into a copy that lives as long as the test program.
lwm2m_data_t text_record(const std::string &text, uint8_t type = LWM2M_TYPE_STRING) {
  // A list never moves its elements, so data() pointers taken for earlier records stay valid as
  // more are added. In a growing vector, short strings would move along with their inline
  // characters and leave those records dangling.
  static std::list<std::string> kept;
  const std::string &s = kept.emplace_back(text);
  lwm2m_data_t d{};
  d.type = type;
  // The length comes from the string, not from a terminator, so opaque values may hold zero bytes.
  // The buffer belongs to the kept string, so these records must not go to lwm2m_data_free.
  d.value.asBuffer.length = static_cast<uint32_t>(s.size());
  d.value.asBuffer.buffer = reinterpret_cast<uint8_t *>(const_cast<char *>(s.data()));
  return d;
}

// The accepted range is symmetric: -9223372036854775808 is refused although an int64_t could hold
// it. A sign needs a digit after it, a plus sign or a leading space is refused, and want is
// ignored where ok is 0.
TEST(Lwm2mNumbers, TextToIntholdsTheSignedRangeBarItsMostNegativeValue) {
  struct c {
    const char *text;
    int ok;
    int64_t want;
  } cases[] = {{"9223372036854775807", 1, INT64_MAX}, {"-9223372036854775807", 1, -INT64_MAX},
               {"-9223372036854775808", 0, 0},       {"9223372036854775808", 0, 0},
               {"0", 1, 0},  {"-0", 1, 0}, {"", 0, 0}, {"-", 0, 0}, {"12a", 0, 0}, {" 1", 0, 0}, {"+1", 0, 0}};
  for (const c &t : cases) {
    int64_t v = 0;
    EXPECT_EQ(utils_textToInt(reinterpret_cast<const uint8_t *>(t.text), strlen(t.text), &v), t.ok) << t.text;
    if (t.ok) {
      EXPECT_EQ(v, t.want) << t.text;
    }
  }
}

TEST(Lwm2mValues, DecodersConvertEachTypeAtItsLimits) {
  struct c {
    lwm2m_data_t rec;
    const char *what;
    int intOk;
    int64_t intWant;
  };
  // The explicit lengths matter: built from the bare literal, min8 would end at its first zero
  // byte and become the one-byte value 0x80, which is a different case below.
  const std::string ff_fe("\xff\xfe", 2), three("\x01\x02\x03", 3), max8("\x7f\xff\xff\xff\xff\xff\xff\xff", 8),
      min8("\x80\x00\x00\x00\x00\x00\x00\x00", 8), one("\x80", 1), four("\xff\xff\xff\xff", 4);
  lwm2m_data_t i{};
  // An integer record carries the number itself, so INT64_MIN decodes here, while the same number
  // as text is refused further down the table.
  lwm2m_data_encode_int(INT64_MIN, &i);
  lwm2m_data_t b{};
  lwm2m_data_encode_bool(1, &b);
  // Opaque bytes are read as a signed big-endian number of 1, 2, 4 or 8 bytes. FF FE is 65534
  // unsigned, and 65534 - 65536 gives -2; 0x80 alone gives 128 - 256 = -128. Three bytes match no
  // width and are refused.
  std::vector<c> cases = {
      {i, "integer min", 1, INT64_MIN},
      {text_record(ff_fe, LWM2M_TYPE_OPAQUE), "opaque FF FE", 1, -2},
      {text_record(three, LWM2M_TYPE_OPAQUE), "opaque of 3 bytes", 0, 0},
      {text_record(max8, LWM2M_TYPE_OPAQUE), "opaque max", 1, INT64_MAX},
      {text_record(min8, LWM2M_TYPE_OPAQUE), "opaque min", 1, INT64_MIN},
      {text_record(one, LWM2M_TYPE_OPAQUE), "opaque 0x80", 1, -128},
      {text_record(four, LWM2M_TYPE_OPAQUE), "opaque -1", 1, -1},
      {text_record("-9223372036854775808"), "text below the range", 0, 0},
      {text_record("123"), "text", 1, 123},
      {b, "boolean", 0, 0},
  };
  for (const c &t : cases) {
    int64_t v = 0;
    EXPECT_EQ(lwm2m_data_decode_int(&t.rec, &v), t.intOk) << t.what;
    if (t.intOk) {
      EXPECT_EQ(v, t.intWant) << t.what;
    }
  }
}

TEST(Lwm2mValues, FloatsBooleansAndObjectLinksDecodeAsTheirTextsSay) {
  // Text needs a digit after a decimal point and may not use an exponent. Opaque values are
  // big-endian IEEE 754 of exactly 4 or 8 bytes: C0 04 followed by zeros has the sign set,
  // exponent 1024 - 1023 = 1 and fraction 1.25, so it gives -1.25 * 2 = -2.5.
  struct f {
    std::string text;
    uint8_t type;
    int ok;
    double want;
  } floats[] = {{"-12.5", LWM2M_TYPE_STRING, 1, -12.5},
                {"1.", LWM2M_TYPE_STRING, 0, 0},
                {"1e5", LWM2M_TYPE_STRING, 0, 0},
                {"", LWM2M_TYPE_STRING, 0, 0},
                {"0.25", LWM2M_TYPE_STRING, 1, 0.25},
                {std::string("\x3f\xc0\x00\x00", 4), LWM2M_TYPE_OPAQUE, 1, 1.5},
                {std::string("\xc0\x04\x00\x00\x00\x00\x00\x00", 8), LWM2M_TYPE_OPAQUE, 1, -2.5},
                {std::string("\x3f\xc0", 2), LWM2M_TYPE_OPAQUE, 0, 0}};
  for (const f &t : floats) {
    lwm2m_data_t r = text_record(t.text, t.type);
    double v = 0;
    EXPECT_EQ(lwm2m_data_decode_float(&r, &v), t.ok) << t.text;
    if (t.ok) {
      EXPECT_DOUBLE_EQ(v, t.want) << t.text;
    }
  }
  // A text that overflows the double range is refused, not turned into inf.
  std::string huge(400, '9');
  // Four hundred nines is about 1e400, while the largest double is near 1.8e308.
  lwm2m_data_t hr = text_record(huge);
  double hv = 0;
  EXPECT_EQ(lwm2m_data_decode_float(&hr, &hv), 0);
  lwm2m_data_t ir{};
  lwm2m_data_encode_int(-7, &ir);
  double iv = 0;
  EXPECT_EQ(lwm2m_data_decode_float(&ir, &iv), 1);
  EXPECT_EQ(iv, -7.0);

  struct bcase {
    std::string text;
    uint8_t type;
    int ok;
    uint8_t want;
  } bools[] = {{"true", LWM2M_TYPE_STRING, 1, 1}, {"TRUE", LWM2M_TYPE_STRING, 1, 1}, {"tru", LWM2M_TYPE_STRING, 1, 1},
               {"False", LWM2M_TYPE_STRING, 1, 0}, {"1", LWM2M_TYPE_STRING, 1, 1},   {"0", LWM2M_TYPE_STRING, 1, 0},
               {"2", LWM2M_TYPE_STRING, 0, 0},     {"yes", LWM2M_TYPE_STRING, 0, 0}, {"", LWM2M_TYPE_STRING, 1, 1},
               {std::string("\x01", 1), LWM2M_TYPE_OPAQUE, 1, 1}, {"10", LWM2M_TYPE_OPAQUE, 0, 0}};
  for (const bcase &t : bools) {
    lwm2m_data_t r = text_record(t.text, t.type);
    // 9 is neither of the two results, so a decoder that reports success without storing a value
    // fails the comparison below.
    uint8_t v = 9;
    EXPECT_EQ(lwm2m_data_decode_bool(&r, &v), t.ok) << t.text;
    if (t.ok) {
      EXPECT_EQ(v, t.want) << t.text;
    }
  }

  // A link packs the object id into the upper 16 bits and the instance id into the lower 16: 3:7
  // becomes 3 << 16 | 7, or 0x00030007. The opaque form is those same four bytes in big-endian
  // order, and no other length will do.
  struct lcase {
    std::string text;
    uint8_t type;
    int ok;
    uint32_t want;
  } links[] = {{"3:7", LWM2M_TYPE_STRING, 1, 0x00030007u},        {"70000:1", LWM2M_TYPE_STRING, 0, 0},
               {"1234:12345", LWM2M_TYPE_STRING, 0, 0},          {"65535:65535", LWM2M_TYPE_STRING, 0, 0},
               {"65535:655", LWM2M_TYPE_STRING, 1, 0xFFFF028Fu}, {"37", LWM2M_TYPE_STRING, 0, 0},
               {"3:-1", LWM2M_TYPE_STRING, 0, 0},                {std::string("\x00\x05\x00\x01", 4), LWM2M_TYPE_OPAQUE, 1, 0x00050001u},
               {std::string("\x00\x05\x00", 3), LWM2M_TYPE_OPAQUE, 0, 0}};
  for (const lcase &t : links) {
    lwm2m_data_t r = text_record(t.text, t.type);
    uint32_t v = 0;
    EXPECT_EQ(lwm2m_data_decode_objlink(&r, &v), t.ok) << t.text;
    if (t.ok) {
      EXPECT_EQ(v, t.want) << t.text;
    }
  }
}

TEST(Lwm2mValues, EncodersPickTheShortestBigEndianForm) {
  // The width is the smallest of 1, 2, 4 and 8 bytes that keeps the sign. 128 needs two bytes
  // because a lone 0x80 would read back as -128, and -32769 is one below the 16-bit range, so it
  // takes four.
  struct c {
    int64_t v;
    int len;
  } ints[] = {{127, 1}, {-128, 1}, {128, 2}, {32767, 2}, {-32769, 4}, {INT32_MAX, 4}, {2147483648ll, 8}, {INT64_MIN, 8}};
  for (const c &t : ints) {
    // Eight bytes is the longest form; the encoder is given no size, so the caller has to provide
    // that much room.
    uint8_t out[8];
    ASSERT_EQ(utils_encodeInt(t.v, out), t.len) << t.v;
    int64_t back = 0;
    // Reading back exactly the returned number of bytes also proves the sign extension of the
    // short negative forms.
    EXPECT_EQ(utils_opaqueToInt(out, static_cast<size_t>(t.len), &back), t.len);
    EXPECT_EQ(back, t.v);
  }
  uint8_t out[8];
  // 1e39 lies beyond the largest float, about 3.4e38, so it needs the double form, which stores it
  // without loss and allows the exact comparison. 1.5 fits in four bytes.
  EXPECT_EQ(utils_encodeFloat(1e39, out), 8);
  double d = 0;
  EXPECT_EQ(utils_opaqueToFloat(out, 8, &d), 8);
  EXPECT_EQ(d, 1e39);
  EXPECT_EQ(utils_encodeFloat(1.5, out), 4);
  EXPECT_EQ(utils_encodeObjLink(0x00030001u, out), 4);
  EXPECT_EQ(memcmp(out, "\x00\x03\x00\x01", 4), 0);
}

TEST(Lwm2mText, FloatsIntsAndCopiesFitTheirBuffers) {
  // These values are sums of powers of two, so a double holds them exactly and the expected text
  // has no rounding in it. Whole numbers print without a decimal point.
  struct f {
    double v;
    const char *text;
  } floats[] = {{0.5, "0.5"}, {-0.25, "-0.25"}, {3, "3"}, {1.5, "1.5"}, {-3, "-3"}, {12.125, "12.125"}};
  for (const f &t : floats) {
    uint8_t buf[32];
    size_t n = utils_floatToText(t.v, buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), t.text) << t.v;
  }
  uint8_t buf[32];
  // 2^63 is about 9.22e18, so 9.3e18 is refused because of its size and not for lack of room: the
  // buffer has 32 bytes.
  EXPECT_EQ(utils_floatToText(9.3e18, buf, sizeof buf), 0u) << "at or above 2^63";
  // Twenty is the sign and 19 digits, with no terminator counted. Printing covers INT64_MIN
  // although utils_textToInt refuses to read that text back.
  EXPECT_EQ(utils_intToText(INT64_MIN, buf, sizeof buf), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 20), "-9223372036854775808");
  EXPECT_EQ(utils_intToText(12345, buf, 4), 0u) << "does not fit";
  // Three bytes hold two characters and the terminator. The copy functions return the length
  // without the terminator, and -1 when the text does not fit, unlike utils_intToText, which
  // reports that with 0.
  char small[3];
  EXPECT_EQ(utils_intCopy(small, sizeof small, 12), 2);
  EXPECT_EQ(utils_intCopy(small, sizeof small, 123), -1);
  EXPECT_EQ(utils_stringCopy(small, sizeof small, "ab"), 2);
  EXPECT_EQ(utils_stringCopy(small, sizeof small, "abc"), -1);
  // Eleven bytes are the ten digits of 4294967295 and the terminator. utils_uintToText takes no
  // size, so a smaller array would be overrun.
  char u[11];
  utils_uintToText(u, 0);
  EXPECT_STREQ(u, "0");
  utils_uintToText(u, 4294967295u);
  EXPECT_STREQ(u, "4294967295");
}

TEST(Lwm2mText, Base64RoundTripsAndRefusesBadLengths) {
  const std::string data = "LwM2M!";
  // Lengths 1 to 6 meet each remainder modulo 3 twice, and with it each amount of padding: one
  // byte gives four characters with two pads, three bytes give four with none.
  for (size_t n = 1; n <= data.size(); n++) {
    uint8_t *text = nullptr;
    size_t tl = utils_opaqueToBase64(reinterpret_cast<const uint8_t *>(data.data()), n, &text);
    ASSERT_EQ(tl, utils_base64GetSize(n));
    uint8_t *back = nullptr;
    size_t bl = utils_base64ToOpaque(text, tl, &back);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), bl), data.substr(0, n));
    // Both conversions allocate their result and leave it to the caller to free.
    lwm2m_free(text);
    lwm2m_free(back);
  }
  uint8_t *out = nullptr;
  // Five characters are not a multiple of four, so the text is refused. In the next two cases each
  // pad takes one byte off the three that a group of four carries: 3 - 2 = 1 and 3 - 1 = 2.
  EXPECT_EQ(utils_base64ToOpaque(reinterpret_cast<const uint8_t *>("QUJDR"), 5, &out), 0u);
  EXPECT_EQ(utils_base64ToOpaque(reinterpret_cast<const uint8_t *>("QQ=="), 4, &out), 1u);
  lwm2m_free(out);
  EXPECT_EQ(utils_base64ToOpaque(reinterpret_cast<const uint8_t *>("QUI="), 4, &out), 2u);
  lwm2m_free(out);
  uint8_t small[3];
  // Two bytes still encode to a full group of four characters, one more than the buffer holds.
  EXPECT_EQ(utils_base64Encode(reinterpret_cast<const uint8_t *>("ab"), 2, small, sizeof small), 0u);
}

TEST(Lwm2mText, BindingsMediaTypesAndAlternatePaths) {
  // Each letter adds its own bit: two letters give 0x1 | 0x4 = 5 and all five give 0x1F. One
  // unknown letter voids the whole string, so 0 stands for both an invalid and an absent binding.
  EXPECT_EQ(utils_stringToBinding(reinterpret_cast<const uint8_t *>("UQ"), 2), 5);
  EXPECT_EQ(utils_stringToBinding(reinterpret_cast<const uint8_t *>("UX"), 2), 0);
  EXPECT_EQ(utils_stringToBinding(reinterpret_cast<const uint8_t *>("USQNT"), 5), 0x1F);
  EXPECT_EQ(utils_stringToBinding(nullptr, 0), 0);
  EXPECT_EQ(utils_convertMediaType(11542), 11542);
  EXPECT_EQ(utils_convertMediaType(11543), 0xFFFE) << "JSON is not supported";
  EXPECT_EQ(utils_isAltPathValid("/lwm2m"), 1);
  EXPECT_EQ(utils_isAltPathValid("/lwm2m/"), 0);
  EXPECT_EQ(utils_isAltPathValid("lwm2m"), 0);
  EXPECT_EQ(utils_isAltPathValid("/a-b.c_~%"), 1);
  // An empty string yields null, so a null result does not by itself mean that memory ran out.
  EXPECT_EQ(lwm2m_strdup(""), nullptr);
  EXPECT_EQ(lwm2m_strncmp(nullptr, "a", 1), -1);
}

// The lists work on this type through casts to lwm2m_list_t, so next and id must stay first and in
// this order. The tag tells nodes with equal ids apart.
struct node {
  node *next;
  uint16_t id;
  int tag;
};

TEST(Lwm2mLists, StayInIdOrderAndFindTheFirstFreeId) {
  std::vector<node> nodes = {{nullptr, 3, 0}, {nullptr, 5, 1}, {nullptr, 7, 2}, {nullptr, 5, 3}};
  lwm2m_list_t *head = nullptr;
  // The list links the vector's own elements, so the vector must not grow afterwards. Adding may
  // change the head, so the result has to be stored each time.
  for (node &n : nodes) head = lwm2m_list_add(head, reinterpret_cast<lwm2m_list_t *>(&n));
  std::vector<int> tags;
  for (lwm2m_list_t *p = head; p; p = p->next) tags.push_back(reinterpret_cast<node *>(p)->tag);
  EXPECT_EQ(tags, (std::vector<int>{0, 1, 3, 2})) << "a new 5 goes after the existing 5";
  EXPECT_EQ(lwm2m_list_count(head), 4);
  EXPECT_EQ(reinterpret_cast<node *>(lwm2m_list_find(head, 7))->tag, 2);
  EXPECT_EQ(lwm2m_list_find(head, 4), nullptr);
  // The ids present are 3, 5, 5 and 7, so the lowest free one is 0, ahead of the first node. The
  // second list below has 0, 1 and 3, and there the gap at 2 is found.
  EXPECT_EQ(lwm2m_list_newId(head), 0);
  lwm2m_list_t *removed = nullptr;
  head = lwm2m_list_remove_id(head, 3, &removed);
  EXPECT_EQ(reinterpret_cast<node *>(removed)->tag, 0);
  // removed still points to the node with id 3 here, so the null check proves that a miss
  // overwrites it.
  head = lwm2m_list_remove_id(head, 4, &removed);
  EXPECT_EQ(removed, nullptr);

  std::vector<node> ids = {{nullptr, 0, 0}, {nullptr, 1, 0}, {nullptr, 3, 0}};
  lwm2m_list_t *h2 = nullptr;
  for (node &n : ids) h2 = lwm2m_list_add(h2, reinterpret_cast<lwm2m_list_t *>(&n));
  EXPECT_EQ(lwm2m_list_newId(h2), 2);
  EXPECT_EQ(lwm2m_list_newId(nullptr), 0);
}

TEST(Lwm2mLists, ResourceInstanceListsSetAddAndRemove) {
  resinst_string_t *texts = nullptr;
  EXPECT_EQ(resinst_add_string(&texts, "apn.one"), 1);
  EXPECT_EQ(resinst_add_string(&texts, "apn.two"), 1);
  // Adding a text that is already there succeeds without a new entry, which is why the count stays
  // at 2.
  EXPECT_EQ(resinst_add_string(&texts, "apn.one"), 1);
  EXPECT_EQ(lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(texts)), 2);
  std::string longText(100, 'x');
  EXPECT_EQ(resinst_set_string(&texts, 9, longText.c_str()), 1);
  // A text that is too long is cut to 63 characters and still stored; it is not refused.
  EXPECT_EQ(strlen(reinterpret_cast<resinst_string_t *>(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(texts), 9))->value), 63u);
  EXPECT_EQ(resinst_remove_string(&texts, "apn.one"), 1);
  EXPECT_EQ(resinst_remove_string(&texts, "apn.one"), 0);
  EXPECT_EQ(resinst_add_string(&texts, "apn.three"), 1);
  EXPECT_NE(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(texts), 0), nullptr) << "the freed id 0 is reused";
  EXPECT_EQ(resinst_remove(&texts, 42), 0);
  // These entries were allocated by the list functions and must be freed, unlike the nodes of the
  // test above, which belong to their vectors.
  lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(texts));
  resinst_u16_t *acl = nullptr;
  EXPECT_EQ(resinst_set_u16(&acl, 2, 15), 1);
  // Setting an id that exists replaces its value in place, so a single removal then empties the
  // list and resets the head to null.
  EXPECT_EQ(resinst_set_u16(&acl, 2, 1), 1);
  EXPECT_EQ(acl->value, 1);
  EXPECT_EQ(resinst_remove_u16(&acl, 2), 1);
  EXPECT_EQ(acl, nullptr);
}

lwm2m_uri_t resource_uri(uint16_t o, uint16_t i, uint16_t r) {
  // The flag bits decide which ids count. Since 0 is a valid id, the last field, the resource
  // instance, means nothing without its own bit.
  return {LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID, o, i, r, 0};
}

TEST(Lwm2mPayload, PlainTextSerialisesOneResourceAndFallsBackToTlv) {
  lwm2m_data_t *d = lwm2m_data_new(1);
  lwm2m_data_encode_int(-42, d);
  lwm2m_uri_t uri = resource_uri(3, 0, 9);
  uint16_t format = LWM2M_CONTENT_TEXT;
  uint8_t *out = nullptr;
  size_t n = lwm2m_data_serialize(&uri, 1, d, &format, &out);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), "-42");
  EXPECT_EQ(format, LWM2M_CONTENT_TEXT);
  lwm2m_free(out);
  lwm2m_uri_t inst{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID, 3, 0, 0, 0};
  // The format is both input and output: the call overwrites it with the one it used, so it has to
  // be set again before each call.
  format = LWM2M_CONTENT_TEXT;
  lwm2m_data_serialize(&inst, 1, d, &format, &out);
  EXPECT_EQ(format, LWM2M_CONTENT_TLV) << "no resource in the path";
  format = LWM2M_CONTENT_OPAQUE;
  EXPECT_EQ(lwm2m_data_serialize(&uri, 1, d, &format, &out), 0u) << "an integer is not opaque";
  // The table's lambdas capture nothing, so they convert to plain function pointers. Text form
  // writes booleans as 1 or 0, links as two decimal ids, and opaque bytes as base64.
  struct c {
    void (*fill)(lwm2m_data_t *);
    const char *text;
  } cases[] = {{[](lwm2m_data_t *r) { lwm2m_data_encode_bool(1, r); }, "1"},
               {[](lwm2m_data_t *r) { lwm2m_data_encode_bool(0, r); }, "0"},
               {[](lwm2m_data_t *r) { lwm2m_data_encode_objlink(0x00050000u, r); }, "5:0"},
               {[](lwm2m_data_t *r) { lwm2m_data_encode_float(-0.25, r); }, "-0.25"},
               {[](lwm2m_data_t *r) { lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>("ab"), 2, r); }, "YWI="}};
  for (const c &t : cases) {
    lwm2m_data_t *r = lwm2m_data_new(1);
    t.fill(r);
    format = LWM2M_CONTENT_TEXT;
    n = lwm2m_data_serialize(&uri, 1, r, &format, &out);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), t.text);
    lwm2m_free(out);
    lwm2m_data_free(1, r);
  }
  lwm2m_data_free(1, d);
  EXPECT_EQ(lwm2m_data_new(0), nullptr);
}

TEST(Lwm2mPayload, ParseNeedsAResourceForTextAndOwnsItsCopy) {
  lwm2m_uri_t uri = resource_uri(1, 0, 1);
  lwm2m_data_t *d = nullptr;
  ASSERT_EQ(lwm2m_data_parse(&uri, reinterpret_cast<const uint8_t *>("300"), 3, LWM2M_CONTENT_TEXT, &d), 1);
  // Plain text names no type, so the parser keeps the characters as a string and the number only
  // appears when lwm2m_data_decode_int reads it. The id comes from the path, as the payload
  // carries none.
  EXPECT_EQ(d[0].type, LWM2M_TYPE_STRING);
  EXPECT_EQ(d[0].id, 1);
  int64_t v = 0;
  EXPECT_EQ(lwm2m_data_decode_int(&d[0], &v), 1);
  EXPECT_EQ(v, 300);
  lwm2m_data_free(1, d);
  lwm2m_uri_t inst{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID, 1, 0, 0, 0};
  EXPECT_EQ(lwm2m_data_parse(&inst, reinterpret_cast<const uint8_t *>("300"), 3, LWM2M_CONTENT_TEXT, &d), 0);
  EXPECT_EQ(lwm2m_data_parse(&uri, reinterpret_cast<const uint8_t *>("{}"), 2, 11543, &d), 0) << "JSON";
}

// The Uri-Path segments of a request as the codec gives them.
struct segments {
  // The options point into these strings and at each other, so a copy of this object would still
  // refer to the original's storage.
  std::vector<std::string> parts;
  std::vector<coap_multi_option> opts;
  // opts gets its full size before any link is made; growing it later would move the options and
  // break the next pointers.
  explicit segments(const std::vector<std::string> &p) : parts(p), opts(p.size()) {
    for (size_t i = 0; i < parts.size(); i++) {
      opts[i].next = i + 1 < parts.size() ? &opts[i + 1] : nullptr;
      opts[i].is_static = 1;
      // The length field has 8 bits: a segment of 300 characters would be given as 300 - 256 = 44,
      // so test paths must stay within 255.
      opts[i].len = static_cast<uint8_t>(parts[i].size());
      opts[i].data = reinterpret_cast<uint8_t *>(parts[i].data());
    }
  }
  // A path without segments is a null pointer, which the decoder has to accept.
  const coap_multi_option *head() const { return opts.empty() ? nullptr : &opts[0]; }
};

TEST(Lwm2mUri, RequestPathsDecodeAndBadOnesAreRefused) {
  // 65534 is the highest id allowed. 70000 and 100000 catch a cut to 16 bits, which would turn
  // them into the valid ids 4464 and 34464. An empty segment is accepted at the end of a path but
  // not ahead of another segment. With an alternate path, the first segment must match it and is
  // then skipped; otherwise the answer is 4.04.
  struct c {
    std::vector<std::string> path;
    const char *alt;
    uint8_t want;
    uint32_t flag;
  } cases[] = {
      {{"3", "0", "9"}, nullptr, COAP_NO_ERROR, 0x7},
      {{"3", "0", "9", "1"}, nullptr, COAP_NO_ERROR, 0xF},
      {{"3", "0", "9", "1", "2"}, nullptr, COAP_400_BAD_REQUEST, 0},
      {{"65534"}, nullptr, COAP_NO_ERROR, 0x1},
      {{"65535"}, nullptr, COAP_400_BAD_REQUEST, 0},
      {{"70000"}, nullptr, COAP_400_BAD_REQUEST, 0},
      {{"3", "100000"}, nullptr, COAP_400_BAD_REQUEST, 0},
      {{"3", "x"}, nullptr, COAP_400_BAD_REQUEST, 0},
      {{"-1"}, nullptr, COAP_400_BAD_REQUEST, 0},
      {{""}, nullptr, COAP_NO_ERROR, LWM2M_URI_FLAG_DELETE_ALL},
      {{"", "3"}, nullptr, COAP_400_BAD_REQUEST, 0},
      {{"3", "0", ""}, nullptr, COAP_NO_ERROR, 0x3},
      {{}, nullptr, COAP_NO_ERROR, LWM2M_URI_FLAG_DELETE_ALL},
      {{"bs"}, nullptr, COAP_NO_ERROR, LWM2M_URI_FLAG_BOOTSTRAP},
      {{"bs", "1"}, nullptr, COAP_400_BAD_REQUEST, 0},
      {{"rd", "4"}, nullptr, COAP_NO_ERROR, LWM2M_URI_FLAG_REGISTRATION},
      {{"lwm2m", "3", "0"}, "/lwm2m", COAP_NO_ERROR, 0x3},
      {{"3", "0"}, "/lwm2m", COAP_404_NOT_FOUND, 0},
  };
  for (const c &t : cases) {
    segments s(t.path);
    lwm2m_uri_t uri;
    std::string name;
    for (const std::string &p : t.path) name += "/" + p;
    EXPECT_EQ(lwm2m_decode_uri(t.alt, s.head(), &uri), t.want) << name;
    // The flag is compared only after success, so the table's 0 for a refused path says nothing
    // about what uri holds.
    if (t.want == COAP_NO_ERROR) {
      EXPECT_EQ(uri.flag, t.flag) << name;
    }
  }
  segments s({"5", "1", "3"});
  lwm2m_uri_t uri;
  ASSERT_EQ(lwm2m_decode_uri(nullptr, s.head(), &uri), COAP_NO_ERROR);
  // Four ids of five digits with their slashes take 24 characters, so 26 bytes hold the longest
  // path and its terminator.
  char text[26];
  int depth = 0;
  EXPECT_EQ(lwm2m_uri_toString(&uri, text, sizeof text, &depth), 6);
  EXPECT_STREQ(text, "/5/1/3");
  EXPECT_EQ(depth, 3);
  // Four bytes cannot hold the six characters of /5/1/3, and the call reports that instead of
  // cutting the path short.
  EXPECT_EQ(lwm2m_uri_toString(&uri, text, 4, &depth), -1);
}

}  // namespace
