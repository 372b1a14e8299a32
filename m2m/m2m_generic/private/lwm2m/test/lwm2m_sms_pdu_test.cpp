// SMS-DELIVER decoding: a published PDU, the "+" of international and
// supplementary-service senders, user-data headers in 7-bit and 8-bit
// messages, the WAP push's payload behind its WSP header, UCS2, and PDUs
// whose lengths claim more than they carry.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "lwm2m_sms_pdu.h"

namespace {

std::vector<uint8_t> hex(const char *h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return v;
}

// SCA, first octet, sender +394301234567, PID 0, DCS, time stamp.
std::string head(const char *first, const char *dcs, const char *oa = "0C91933410325476") {
  return std::string("07919333851805F0") + first + oa + "00" + dcs + "22113021450040";
}

struct decoded {
  int32_t r;
  SmsRecord rec;
  uint8_t wap;
};
decoded decode(const std::vector<uint8_t> &pdu) {
  decoded d{};
  d.r = pduToPayload(&d.rec, pdu.data(), pdu.size(), &d.wap);
  return d;
}
std::string text(const SmsRecord &r) { return reinterpret_cast<const char *>(r.data); }

TEST(Lwm2mSmsPdu, APublishedDeliverDecodes) {
  decoded d = decode(hex("07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07"));
  ASSERT_EQ(d.r, 0);
  EXPECT_STREQ(d.rec.sender, "+31641600986");
  EXPECT_EQ(d.rec.alphabet, SMS_ALPHA_GSM7);
  EXPECT_EQ(d.rec.udl, 12);
  EXPECT_EQ(text(d.rec), "How are you?");
  EXPECT_EQ(d.wap, 0);
}

TEST(Lwm2mSmsPdu, NationalSenderHasNoPlus) {
  decoded d = decode(hex((head("04", "00", "0A819321436587") + "0131").c_str()));
  ASSERT_EQ(d.r, 0);
  EXPECT_STREQ(d.rec.sender, "3912345678");
  EXPECT_EQ(text(d.rec), "1");
}

TEST(Lwm2mSmsPdu, SupplementaryServiceStringTakesItsPlusAfterTheSecondMark) {
  // "*21*393401234567#": semi-octets with 0xA for "*" and 0xB for "#".
  const uint8_t field[] = {10, 0x91, 0x2A, 0xA1, 0x93, 0x43, 0x10, 0x32, 0x54, 0x76, 0xFB};
  char out[SMS_SENDER_SIZE];
  EXPECT_EQ(sms_decode_address(out, sizeof out, field, sizeof field), 18u);
  EXPECT_STREQ(out, "*21*+393401234567#");
  const uint8_t too_long[] = {41, 0x91};
  EXPECT_EQ(sms_decode_address(out, sizeof out, too_long, sizeof too_long), 0u);
  const uint8_t truncated[] = {10, 0x91, 0x1A};
  EXPECT_EQ(sms_decode_address(out, sizeof out, truncated, sizeof truncated), 0u) << "field past its bytes";
}

TEST(Lwm2mSmsPdu, SevenBitWithASixByteHeaderYieldsUdlMinusSeven) {
  // Header 05 00 03 2A 02 01, then "hi" from septet 7: TP-UDL 9.
  decoded d = decode(hex((head("44", "00") + "09050003" "2A0201" "D069").c_str()));
  ASSERT_EQ(d.r, 0);
  EXPECT_EQ(d.rec.udl, 9);
  EXPECT_EQ(text(d.rec), "hi");
}

TEST(Lwm2mSmsPdu, AWapPushCarriesThePayloadBehindBothHeaders) {
  // Port addressing 0B84/23F0, WSP: tid 01, push 06, 3 header bytes, payload 4 bytes.
  std::string ud = "0605040B8423F0" "0106" "03AE81EA" "DEADBEEF";
  char udl[12];
  snprintf(udl, sizeof udl, "%02X", static_cast<unsigned>(ud.size() / 2));
  decoded d = decode(hex((head("44", "04") + udl + ud).c_str()));
  ASSERT_EQ(d.r, 0);
  EXPECT_EQ(d.wap, 1);
  EXPECT_EQ(d.rec.alphabet, SMS_ALPHA_8BIT);
  EXPECT_EQ(d.rec.wap_length, 4);
  EXPECT_EQ(memcmp(d.rec.data, "\xDE\xAD\xBE\xEF", 4), 0);
  // The same with an 8-bit coding of group 10xx (0x84) is no WAP push.
  decoded e = decode(hex((head("44", "84") + udl + ud).c_str()));
  ASSERT_EQ(e.r, 0);
  EXPECT_EQ(e.wap, 0);
  EXPECT_EQ(e.rec.data[0], 0x01) << "the octets behind the user-data header";
}

TEST(Lwm2mSmsPdu, Ucs2IsCopiedAsRawOctets) {
  decoded d = decode(hex((head("04", "08") + "04" "00480069").c_str()));
  ASSERT_EQ(d.r, 0);
  EXPECT_EQ(d.rec.alphabet, SMS_ALPHA_UCS2);
  EXPECT_EQ(memcmp(d.rec.data, "\x00\x48\x00\x69", 4), 0);
}

TEST(Lwm2mSmsPdu, LengthsPastThePduAreRefusedAndLeaveTheRecordZeroed) {
  const char *bad[] = {
      "07919333851805F0",                                       // nothing after the centre address
      "FF919333",                                               // centre address past the PDU
      "07919333851805F0040C9193341032",                          // sender past the PDU
      "07919333851805F0040C919334103254760000221130214500",     // time stamp cut
  };
  for (const char *h : bad) {
    SCOPED_TRACE(h);
    decoded d = decode(hex(h));
    EXPECT_EQ(d.r, -1);
    EXPECT_EQ(d.rec.sender[0], 0);
  }
  // TP-UDL of 10 septets with 2 octets behind it; 161 septets; 141 octets.
  EXPECT_EQ(decode(hex((head("04", "00") + "0A" "D034").c_str())).r, -1);
  std::string many(141 * 2, 'A');
  EXPECT_EQ(decode(hex((head("04", "00") + "A1" + many).c_str())).r, -1);
  EXPECT_EQ(decode(hex((head("04", "04") + "8D" + many).c_str())).r, -1);
  EXPECT_EQ(decode(hex((head("04", "04") + "8C" + many).c_str())).r, 0) << "140 octets fit";
}

TEST(Lwm2mSmsPdu, HeadersWhoseElementsOverlapTheirEndAreRefused) {
  // Declared 3, but the element says 5 octets: it runs past the user data.
  decoded d = decode(hex((head("44", "04") + "05" "0300050102").c_str()));
  EXPECT_EQ(d.r, -1);
  EXPECT_EQ(d.wap, 0);
  // A WSP header longer than what follows it.
  decoded w = decode(hex((head("44", "04") + "0A" "0605040B8423F0" "0106FF").c_str()));
  EXPECT_EQ(w.r, -1);
  EXPECT_EQ(w.rec.wap_length, 0);
}

TEST(Lwm2mSmsPdu, ASubmitIsNoDeliver) {
  decoded d = decode(hex((head("01", "00") + "0131").c_str()));
  EXPECT_EQ(d.r, -1);
  EXPECT_EQ(d.rec.sender[0], 0);
}

TEST(Lwm2mSmsPdu, CodingGroups) {
  struct row {
    uint8_t dcs, mw, compressed, alphabet, cls;
  } rows[] = {
      {0x00, 1, 0, 1, 5}, {0x04, 1, 0, 2, 5}, {0x08, 1, 0, 3, 5}, {0x0C, 1, 0, 2, 5}, {0x1D, 1, 0, 0, 1},
      {0x31, 1, 1, 1, 1}, {0xF6, 1, 0, 2, 2}, {0xF1, 1, 0, 1, 1}, {0xE0, 1, 0, 3, 5}, {0xC8, 1, 0, 1, 5},
      {0xC8, 0, 0, 1, 2}, {0x40, 1, 0, 1, 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.dcs);
    sms_dcs_info d = sms_decode_dcs(r.dcs, r.mw);
    EXPECT_EQ(d.compressed, r.compressed);
    EXPECT_EQ(d.alphabet, r.alphabet);
    EXPECT_EQ(d.msg_class, r.cls);
  }
}

}  // namespace
