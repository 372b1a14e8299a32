// Byte-exact packets as the MQTT 3.1.1 standard lays them out, and the
// parsers' refusals of what a broker or an attacker could send.
#include "mqtt_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The view points at the text without copying it, so the characters must outlive it, as literals
// do. The length is narrowed to 16 bits, so the text must stay under 65536 characters.
mqttp_str s(const char *text) { return mqttp_str{text, static_cast<uint16_t>(std::char_traits<char>::length(text))}; }

TEST(MqttPacket, RemainingLengthAtEachByteBoundary) {
  // Each pair of rows sits on either side of a size step. A byte carries seven bits, lowest group
  // first, and its high bit says another byte follows: 128 is 0 + 1 * 128, hence 0x80 0x01.
  struct row {
    uint32_t value;
    bytes coded;
  } rows[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const row &r : rows) {
    uint8_t b[4];
    ASSERT_EQ(mqttp_encode_remaining(b, sizeof b, r.value), static_cast<int>(r.coded.size())) << r.value;
    EXPECT_EQ(bytes(b, b + r.coded.size()), r.coded) << r.value;
    uint32_t back = 0;
    EXPECT_EQ(mqttp_decode_remaining(r.coded.data(), r.coded.size(), &back), static_cast<int>(r.coded.size()));
    EXPECT_EQ(back, r.value);
    // One byte short of the field is "more needed", never a value.
    EXPECT_EQ(mqttp_decode_remaining(r.coded.data(), r.coded.size() - 1, &back), 0) << r.value;
    // The whole packet is the type byte, the length field and the body: for 128 that is 1 + 2 +
    // 128 = 131.
    EXPECT_EQ(mqttp_packet_len(r.value), 1 + r.coded.size() + r.value);
  }
  uint8_t b[4];
  // Four groups of seven bits end at 2^28 - 1, so 2^28 is refused as a value even though the
  // buffer has room. The next check is the reverse: 128 is valid but needs two bytes.
  EXPECT_EQ(mqttp_encode_remaining(b, sizeof b, 268435456u), MQTTP_E_MALFORMED);
  EXPECT_EQ(mqttp_encode_remaining(b, 1, 128), MQTTP_E_BUFFER);
  // The fourth byte still has its high bit set. That is an error, not the 0 that asks for more
  // input, because no further byte could make the field valid.
  const bytes fifth = {0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  uint32_t v;
  EXPECT_EQ(mqttp_decode_remaining(fifth.data(), fifth.size(), &v), MQTTP_E_MALFORMED);
  uint32_t total = 0;
  // Two bytes end inside the length field, so the answer is 0. With the third the total is known
  // and the answer is 1, although none of the 128 body bytes is there: 1 means the size is known,
  // not that the packet has arrived.
  const bytes head = {0x30, 0x80, 0x01};
  EXPECT_EQ(mqttp_frame_len(head.data(), 2, &total), 0);
  EXPECT_EQ(mqttp_frame_len(head.data(), 3, &total), 1);
  EXPECT_EQ(total, 3u + 128u);
}

TEST(MqttPacket, ConnectCarriesEveryFieldInTheStandardsOrder) {
  mqttp_connect_opts o{};
  o.client_id = s("hx");
  o.keep_alive_s = 10;
  o.clean_session = 1;
  o.will_flag = 1;
  o.will_topic = s("w");
  static const uint8_t will_msg[] = {'b', 'y'};
  o.will_message = will_msg;
  o.will_message_len = 2;
  o.will_qos = 1;
  o.has_user_name = 1;
  o.user_name = s("u");
  o.has_password = 1;
  static const uint8_t pw[] = {'p'};
  o.password = pw;
  o.password_len = 1;
  uint8_t b[64];
  // Flags 0xCE are user name 0x80, password 0x40, will QoS 1 as 0x08, will 0x04 and clean session
  // 0x02. The remaining length 27 is the 10-byte variable header plus 4 + 3 + 4 + 3 + 3 for the
  // five fields, each behind a two-byte length.
  int n = mqttp_serialize_connect(b, sizeof b, &o);
  // The variable header is the standard's own example: flags 0xCE, keep-alive 10.
  const bytes want = {0x10, 27,  0x00, 0x04, 'M',  'Q',  'T', 'T',  0x04, 0xCE, 0x00, 0x0A, 0x00, 0x02,
                      'h',  'x', 0x00, 0x01, 'w',  0x00, 0x02, 'b', 'y',  0x00, 0x01, 'u',  0x00, 0x01, 'p'};
  ASSERT_EQ(n, static_cast<int>(want.size()));
  EXPECT_EQ(bytes(b, b + n), want);
  // Room for all but the last byte: nothing is claimed written.
  EXPECT_EQ(mqttp_serialize_connect(b, want.size() - 1, &o), MQTTP_E_BUFFER);
  // Each row breaks one rule in otherwise valid options. Clearing the will flag leaves will_qos at
  // 1, and clearing the user name leaves the password set, so it is the leftover field that gets
  // refused.
  struct bad {
    const char *why;
    void (*spoil)(mqttp_connect_opts &);
  } bads[] = {
      {"will QoS 3", [](mqttp_connect_opts &c) { c.will_qos = 3; }},
      {"will QoS without a will", [](mqttp_connect_opts &c) { c.will_flag = 0; }},
      {"password without user name", [](mqttp_connect_opts &c) { c.has_user_name = 0; }},
  };
  for (const bad &x : bads) {
    // A fresh copy for each row keeps one spoiled field from causing the next row's refusal.
    mqttp_connect_opts c = o;
    x.spoil(c);
    EXPECT_EQ(mqttp_serialize_connect(b, sizeof b, &c), MQTTP_E_MALFORMED) << x.why;
  }
  mqttp_connect_opts bare{};
  // An empty client id is still coded, as a zero length of two bytes, so the body is 10 + 2 = 12.
  bare.client_id = s("");
  n = mqttp_serialize_connect(b, sizeof b, &bare);
  EXPECT_EQ(bytes(b, b + n), (bytes{0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x00, 0, 0, 0, 0}));
}

TEST(MqttPacket, PublishRoundTripsAtEachQos) {
  static const uint8_t payload[] = {1, 2, 3};
  for (uint8_t qos = 0; qos <= 2; ++qos) {
    // At QoS 0 the packet has no identifier field, so the id is 0 here and is expected back as 0
    // below.
    mqttp_publish p{1, qos, 1, static_cast<uint16_t>(qos ? 0x1234 : 0), s("a/b"), payload, 3};
    uint8_t b[32];
    int n = mqttp_serialize_publish(b, sizeof b, &p);
    // The first byte holds the type, then dup at 0x08, QoS at bits 1 and 2, and retain at bit 0:
    // QoS 1 gives 0x3B. The length is a placeholder until the body is complete, then 8 at QoS 0
    // and 10 otherwise.
    bytes want = {static_cast<uint8_t>(0x30 | 0x08 | qos << 1 | 1), 0, 0, 3, 'a', '/', 'b'};
    if (qos) want.insert(want.end(), {0x12, 0x34});
    want.insert(want.end(), {1, 2, 3});
    want[1] = static_cast<uint8_t>(want.size() - 2);
    ASSERT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(bytes(b, b + n), want);
    mqttp_publish back{};
    ASSERT_EQ(mqttp_deserialize_publish(&back, b, static_cast<size_t>(n)), 1);
    EXPECT_EQ(back.qos, qos);
    EXPECT_EQ(back.dup, 1);
    EXPECT_EQ(back.retain, 1);
    EXPECT_EQ(back.packet_id, p.packet_id);
    // The parsed topic and payload point into b, so b must stay unchanged while they are read. The
    // topic has no terminating zero, hence the explicit length.
    EXPECT_EQ(std::string(back.topic.data, back.topic.len), "a/b");
    EXPECT_EQ(bytes(back.payload, back.payload + back.payload_len), bytes(payload, payload + 3));
  }
  uint8_t b[32];
  // QoS 0 needs no identifier, so only the wildcard can cause this refusal. The next packet has a
  // plain topic, but QoS 1 with id 0.
  mqttp_publish wild{0, 0, 0, 0, s("a/+"), nullptr, 0};
  EXPECT_EQ(mqttp_serialize_publish(b, sizeof b, &wild), MQTTP_E_MALFORMED);
  mqttp_publish no_id{0, 1, 0, 0, s("a"), nullptr, 0};
  EXPECT_EQ(mqttp_serialize_publish(b, sizeof b, &no_id), MQTTP_E_MALFORMED);
}

TEST(MqttPacket, AcknowledgementsAndTheTwoByteKinds) {
  uint8_t b[8];
  // PUBREL carries fixed flag bits 0010, giving 0x62. The kinds in the loop below have zero flags,
  // so there the type shifted by four is the whole first byte. The id goes high byte first.
  EXPECT_EQ(mqttp_serialize_ack(b, sizeof b, MQTTP_PUBREL, 0xBEEF), 4);
  EXPECT_EQ(bytes(b, b + 4), (bytes{0x62, 0x02, 0xBE, 0xEF}));
  for (mqttp_type t : {MQTTP_PUBACK, MQTTP_PUBREC, MQTTP_PUBCOMP}) {
    ASSERT_EQ(mqttp_serialize_ack(b, sizeof b, t, 7), 4);
    EXPECT_EQ(bytes(b, b + 4), (bytes{static_cast<uint8_t>(t << 4), 2, 0, 7}));
    mqttp_type seen;
    uint16_t id = 0;
    EXPECT_EQ(mqttp_deserialize_ack(&seen, &id, b, 4), 1);
    EXPECT_EQ(seen, t);
    EXPECT_EQ(id, 7);
  }
  EXPECT_EQ(mqttp_serialize_ack(b, sizeof b, MQTTP_SUBACK, 7), MQTTP_E_TYPE);
  EXPECT_EQ(mqttp_serialize_ack(b, 3, MQTTP_PUBACK, 7), MQTTP_E_BUFFER);
  struct zero {
    mqttp_type t;
    uint8_t first;
  } zeros[] = {{MQTTP_PINGREQ, 0xC0}, {MQTTP_PINGRESP, 0xD0}, {MQTTP_DISCONNECT, 0xE0}};
  for (const zero &z : zeros) {
    ASSERT_EQ(mqttp_serialize_zero(b, sizeof b, z.t), 2);
    EXPECT_EQ(bytes(b, b + 2), (bytes{z.first, 0}));
  }
  EXPECT_EQ(mqttp_serialize_zero(b, 1, MQTTP_PINGREQ), MQTTP_E_BUFFER);
}

TEST(MqttPacket, SubscribeAndUnsubscribeListTheirFilters) {
  const mqttp_str f[] = {s("a/#"), s("b")};
  const uint8_t q[] = {2, 0};
  uint8_t b[32];
  int n = mqttp_serialize_subscribe(b, sizeof b, 10, 2, f, q);
  // The length 12 is 2 for the id, 2 + 3 + 1 for the first filter with its QoS, and 2 + 1 + 1 for
  // the second. Unsubscribe has no QoS bytes, which makes it 10.
  const bytes sub = {0x82, 12, 0, 10, 0, 3, 'a', '/', '#', 2, 0, 1, 'b', 0};
  ASSERT_EQ(n, static_cast<int>(sub.size()));
  EXPECT_EQ(bytes(b, b + n), sub);
  n = mqttp_serialize_unsubscribe(b, sizeof b, 11, 2, f);
  const bytes unsub = {0xA2, 10, 0, 11, 0, 3, 'a', '/', '#', 0, 1, 'b'};
  ASSERT_EQ(n, static_cast<int>(unsub.size()));
  EXPECT_EQ(bytes(b, b + n), unsub);
  const uint8_t q3[] = {3, 0};
  EXPECT_EQ(mqttp_serialize_subscribe(b, sizeof b, 10, 2, f, q3), MQTTP_E_MALFORMED);
  EXPECT_EQ(mqttp_serialize_subscribe(b, sizeof b, 10, 0, f, q), MQTTP_E_MALFORMED);
  EXPECT_EQ(mqttp_serialize_unsubscribe(b, sizeof b, 0, 1, f), MQTTP_E_MALFORMED);
}

TEST(MqttPacket, ConnackAndSubackParseOnlyWhatTheStandardAllows) {
  // Neither packet below carries a 9, so the checks show that the parser stored both values.
  uint8_t present = 9, code = 9;
  const bytes refused = {0x20, 0x02, 0x00, 0x05};
  // The return value 1 says the packet is well formed, not that the connection was accepted; the
  // refusal is in code.
  EXPECT_EQ(mqttp_deserialize_connack(&present, &code, refused.data(), refused.size()), 1);
  EXPECT_EQ(present, 0);
  EXPECT_EQ(code, 5);
  const bytes resumed = {0x20, 0x02, 0x01, 0x00};
  EXPECT_EQ(mqttp_deserialize_connack(&present, &code, resumed.data(), resumed.size()), 1);
  EXPECT_EQ(present, 1);
  uint16_t id = 0;
  int count = 0;
  uint8_t codes[4];
  // Length 5 is the id and three codes, one per filter. 0x80 reports one failed filter and does
  // not fail the parse.
  const bytes suback = {0x90, 0x05, 0x00, 0x0A, 0x02, 0x80, 0x00};
  EXPECT_EQ(mqttp_deserialize_suback(&id, 4, &count, codes, suback.data(), suback.size()), 1);
  EXPECT_EQ(id, 10);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(bytes(codes, codes + 3), (bytes{0x02, 0x80, 0x00}));
  // The packet is valid but has three codes for a capacity of two, so the error is about the
  // buffer.
  EXPECT_EQ(mqttp_deserialize_suback(&id, 2, &count, codes, suback.data(), suback.size()), MQTTP_E_BUFFER);
  const bytes unsuback = {0xB0, 0x02, 0x00, 0x0B};
  mqttp_type t;
  EXPECT_EQ(mqttp_deserialize_ack(&t, &id, unsuback.data(), unsuback.size()), 1);
  EXPECT_EQ(t, MQTTP_UNSUBACK);
  EXPECT_EQ(id, 11);

  // A wrong type nibble gives the type error, while the right type with wrong flag bits is
  // malformed. A packet cut short is malformed too, not "more needed", so the caller must gather
  // the whole frame first.
  struct bad {
    const char *why;
    bytes packet;
    int want;
  } bads[] = {
      {"connack reserved flag", {0x20, 0x02, 0x02, 0x00}, MQTTP_E_MALFORMED},
      {"connack with a third byte", {0x20, 0x03, 0x00, 0x00, 0x00}, MQTTP_E_MALFORMED},
      {"connack fixed-header flags", {0x21, 0x02, 0x00, 0x00}, MQTTP_E_MALFORMED},
      {"length past the bytes", {0x20, 0x02, 0x00}, MQTTP_E_MALFORMED},
      {"publish as connack", {0x30, 0x02, 0x00, 0x00}, MQTTP_E_TYPE},
  };
  for (const bad &x : bads) EXPECT_EQ(mqttp_deserialize_connack(&present, &code, x.packet.data(), x.packet.size()), x.want) << x.why;
  struct bad_other {
    const char *why;
    bytes packet;
  } others[] = {
      {"suback code 3", {0x90, 0x03, 0x00, 0x0A, 0x03}},
      {"suback without codes", {0x90, 0x02, 0x00, 0x0A}},
      {"puback id 0", {0x40, 0x02, 0x00, 0x00}},
      {"pubrel without its flags", {0x60, 0x02, 0x00, 0x01}},
      {"publish qos 3", {0x36, 0x05, 0x00, 0x01, 'a', 0x00, 0x01}},
      {"publish topic past the body", {0x30, 0x03, 0x00, 0x05, 'a'}},
      {"publish qos 1 id 0", {0x32, 0x05, 0x00, 0x01, 'a', 0x00, 0x00}},
      {"fifth length byte", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const bad_other &x : others) {
    int rc;
    // The type nibble picks the parser, so the fifth-length-byte row goes through publish, and the
    // 0x40 and 0x60 rows reach the acknowledgement parser by default.
    switch (x.packet[0] >> 4) {
      case MQTTP_SUBACK: rc = mqttp_deserialize_suback(&id, 4, &count, codes, x.packet.data(), x.packet.size()); break;
      case MQTTP_PUBLISH: {
        mqttp_publish p;
        rc = mqttp_deserialize_publish(&p, x.packet.data(), x.packet.size());
        break;
      }
      default: rc = mqttp_deserialize_ack(&t, &id, x.packet.data(), x.packet.size());
    }
    EXPECT_EQ(rc, MQTTP_E_MALFORMED) << x.why;
  }
}

}  // namespace
