// The service objects of the modem services without a client in this image
// and the shared table of the common messages: each getter answers only its
// own versions, and 0x1E and 0x1F code through the shared table as the
// modem's framework sends them.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "nexo_service_objects.h"

namespace {

using bytes = std::vector<uint8_t>;
using getter = const nexo_idl_service_object *(*)(uint32_t, uint32_t, uint32_t);

// Checks four service objects through their getters and the public codec calls, with no access to
// their tables. The first test walks kRows and compares identity, versions and lengths, then asks
// for neighbouring versions, which have to give null. The other two fetch one object each and code
// the common messages through it in both directions against fixed bytes. The objects come from the
// getters and are not freed here; only the message structures belong to the tests.
struct row {
  const char *name;
  getter get;
  uint32_t id, major, minor, max_len;
  // Whether the service knows the common messages; where false, looking one up has to fail with
  // "not found".
  bool common;
};
// The numbers repeat what the service objects report, so a row has to change together with its
// object.
const row kRows[] = {{"wms", wms_service_object_v01, 5, 1, 25, 46422, true},
                     {"pdc", pdc_service_object_v01, 36, 1, 9, 32920, true},
                     {"dsd", dsd_service_object_v01, 42, 1, 23, 7419, false},
                     {"svc50", svc50_service_object_v01, 50, 1, 5, 8204, true}};

TEST(NexoServiceObjects, EachGetterAnswersOnlyItsOwnVersions) {
  for (const row &r : kRows) {
    const nexo_idl_service_object *o = r.get(r.major, r.minor, 6);
    ASSERT_NE(o, nullptr) << r.name;
    uint32_t v = 0;
    EXPECT_EQ(nexo_svc_obj_service_id(o, &v), 0);
    EXPECT_EQ(v, r.id) << r.name;
    EXPECT_EQ(nexo_svc_obj_minor_version(o, &v), 0);
    EXPECT_EQ(v, r.minor) << r.name;
    EXPECT_EQ(nexo_svc_obj_max_msg_len(o, &v), 0);
    EXPECT_EQ(v, r.max_len) << r.name;
    // With no parent to search, a common message has to be found through the service's own tables.
    EXPECT_EQ(nexo_svc_obj_parent(o), nullptr) << r.name;
    EXPECT_EQ(r.get(r.major, r.minor + 1, 6), nullptr) << r.name;
    // The smallest minor version in kRows is 5, so the subtraction cannot wrap around zero.
    EXPECT_EQ(r.get(r.major, r.minor - 1, 6), nullptr) << r.name;
    EXPECT_EQ(r.get(r.major + 1, r.minor, 6), nullptr) << r.name;
    // The third argument has to match as well: 5 is refused even with the right major and minor
    // version.
    EXPECT_EQ(r.get(r.major, r.minor, 5), nullptr) << r.name;
    uint32_t len = 0;
    const int32_t want = r.common ? 0 : NEXO_IDL_LIB_ERR_MSG_ID_NOT_FOUND;
    EXPECT_EQ(nexo_idl_get_message_c_struct_len(o, NEXO_IDL_RESPONSE, NEXO_MSG_GET_SUPPORTED_MSGS, &len), want)
        << r.name;
    if (r.common) {
      // The structure size confirms that the id leads to the shared message and not to some other
      // entry.
      EXPECT_EQ(len, sizeof(nexo_get_supported_msgs_resp)) << r.name;
    }
  }
}

TEST(NexoServiceObjects, TheSupportedMessagesMaskCodesThroughTheSharedTable) {
  const nexo_idl_service_object *wms = wms_service_object_v01(1, 25, 6);
  uint32_t max = 0;
  ASSERT_EQ(nexo_idl_get_max_message_len(wms, NEXO_IDL_RESPONSE, NEXO_MSG_GET_SUPPORTED_MSGS, &max), 0);
  // 7 bytes of result TLV, a 3-byte header, a 2-byte count and 8192 mask bytes make 8204.
  EXPECT_EQ(max, 8204u) << "the largest mask fills the service's common message";
  auto *r = new nexo_get_supported_msgs_resp{};
  r->supported_msgs_valid = 1;
  r->supported_msgs_len = 5;
  r->supported_msgs[0] = 0x01;
  // Message ids map to bits, lowest bit first: id 0x1E is 30 = 3 * 8 + 6, so it is bit 6 of byte
  // 3, and 0x1F is bit 7. Id 0x20 opens byte 4, which is why the length is 5.
  r->supported_msgs[3] = 0xC0;  // 0x1E and 0x1F
  r->supported_msgs[4] = 0x01;  // 0x20
  bytes buf(max);
  uint32_t n = 0;
  ASSERT_EQ(nexo_idl_message_encode(wms, NEXO_IDL_RESPONSE, NEXO_MSG_GET_SUPPORTED_MSGS, r, sizeof *r, buf.data(),
                                    max, &n),
            0);
  // The mask's TLV length 7 is the 16-bit count plus five mask bytes; the rest of the large array
  // does not travel.
  const bytes want = {0x02, 4, 0, 0, 0, 0, 0, 0x10, 7, 0, 5, 0, 0x01, 0, 0, 0xC0, 0x01};
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + n), want);
  auto *back = new nexo_get_supported_msgs_resp{};
  ASSERT_EQ(nexo_idl_message_decode(wms, NEXO_IDL_RESPONSE, NEXO_MSG_GET_SUPPORTED_MSGS, want.data(),
                                    (uint32_t)want.size(), back, sizeof *back),
            0);
  EXPECT_EQ(back->supported_msgs_valid, 1);
  EXPECT_EQ(back->supported_msgs_len, 5u);
  EXPECT_EQ(memcmp(back->supported_msgs, r->supported_msgs, 5), 0);
  // A mask one byte longer than the largest is refused, not written past.
  // TLV 0x10 of 2 + 8193 bytes holding a count of 8193.
  bytes over = {0x02, 4, 0, 0, 0, 0, 0, 0x10, 0x03, 0x20, 0x01, 0x20};
  // Brings the message to 12 + 8193 = 8205 bytes, so the TLV length and the count both agree with
  // the data and the maximum is the one thing left to refuse.
  over.resize(over.size() + 8193, 0);
  EXPECT_EQ(nexo_idl_message_decode(wms, NEXO_IDL_RESPONSE, NEXO_MSG_GET_SUPPORTED_MSGS, over.data(),
                                    (uint32_t)over.size(), back, sizeof *back),
            NEXO_IDL_LIB_ERR_EXCEEDS_MAX);
  delete r;
  delete back;
}

TEST(NexoServiceObjects, TheSupportedFieldsRequestAndResponseCodeAsSent) {
  const nexo_idl_service_object *svc50 = svc50_service_object_v01(1, 5, 6);
  // The message id asked about is a 16-bit value with the low byte first, so 0x22, 0x00 reads as
  // 0x22.
  const bytes req = {0x01, 2, 0, 0x22, 0x00};
  nexo_get_supported_fields_req q{};
  ASSERT_EQ(nexo_idl_message_decode(svc50, NEXO_IDL_REQUEST, NEXO_MSG_GET_SUPPORTED_FIELDS, req.data(),
                                    (uint32_t)req.size(), &q, sizeof q),
            0);
  EXPECT_EQ(q.msg_id, 0x22);
  nexo_get_supported_fields_resp r{};
  // Result 1 with error 3 does not keep the optional mask from being sent.
  r.resp = {1, 3};
  r.response_fields.valid = 1;
  r.response_fields.len = 2;
  r.response_fields.fields[0] = 0x05;
  r.response_fields.fields[1] = 0x80;
  bytes buf(256);
  uint32_t n = 0;
  ASSERT_EQ(nexo_idl_message_encode(svc50, NEXO_IDL_RESPONSE, NEXO_MSG_GET_SUPPORTED_FIELDS, &r, sizeof r, buf.data(),
                                    (uint32_t)buf.size(), &n),
            0);
  // This mask has an 8-bit count, unlike the supported messages mask: length 3 is one count byte
  // and two mask bytes.
  const bytes want = {0x02, 4, 0, 1, 0, 3, 0, 0x11, 3, 0, 2, 0x05, 0x80};
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + n), want) << "only the present masks travel";
  nexo_get_supported_fields_resp back{};
  ASSERT_EQ(nexo_idl_message_decode(svc50, NEXO_IDL_RESPONSE, NEXO_MSG_GET_SUPPORTED_FIELDS, want.data(),
                                    (uint32_t)want.size(), &back, sizeof back),
            0);
  // The flags of the two masks that were not sent must stay 0, so the one present mask has not
  // been stored under a neighbour.
  EXPECT_EQ(back.request_fields.valid, 0);
  EXPECT_EQ(back.response_fields.valid, 1);
  EXPECT_EQ(back.response_fields.len, 2u);
  EXPECT_EQ(back.indication_fields.valid, 0);
}

}  // namespace
