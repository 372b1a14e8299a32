// ds_util: data-link names, MAC text, the log mask, bit counts and TLVs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ds_log.h"
#include "ds_util.h"

namespace {

TEST(DsUtil, EndpointOfADataLinkName) {
  struct {
    const char *name;
    int rc, ep, iface, mux;
  } cases[] = {
      {"rmnet_data0", 0, 5, 0, 1}, {"rmnet_data3", 0, 5, 0, 4}, {"rmnet_data9", 0, 5, 0, 10},
      {"rmnet_datax", -1, -1, -1, -1}, {"rmnet_data", -1, -1, -1, -1}, {"rmnet0", -1, -1, -1, -1},
      {"rmnet_data:", -1, -1, -1, -1},  // ':' is '0' + 10: not a digit all the same
  };
  for (const auto &c : cases) {
    int ep = 7, iface = 7, mux = 7;
    EXPECT_EQ(ds_get_epid(c.name, &ep, &iface, &mux), c.rc) << c.name;
    EXPECT_EQ(ep, c.ep) << c.name;
    EXPECT_EQ(iface, c.iface) << c.name;
    EXPECT_EQ(mux, c.mux) << c.name;
  }
  int a = 0, b = 0;
  EXPECT_EQ(ds_get_epid("rmnet_data0", &a, &b, nullptr), -1);
}

TEST(DsUtil, LinkIndexOfAnInterfaceName) {
  struct {
    const char *name;
    uint8_t index;
  } cases[] = {{"rmnet_data0", 0}, {"rmnet_data3", 3}, {"rmnet_data3x", 3}, {"rmnet_data4", 0xEE}, {"ecm5", 0xEE}};
  for (const auto &c : cases) {
    uint8_t index = 0xEE;
    ds_iface_name_to_idx(c.name, &index);
    EXPECT_EQ(index, c.index) << c.name;
  }
}

TEST(DsUtil, MacAddressText) {
  struct {
    const char *text;
    int rc;
    uint8_t mac[6];
  } cases[] = {
      {"0a-Bc-dE-F0-12-34", 0, {0x0a, 0xbc, 0xde, 0xf0, 0x12, 0x34}},
      {"02:00:00:00:00:05", 0, {2, 0, 0, 0, 0, 5}},
      {"00:00:00:00:00:00", -1, {}},
      {"02:00:00:00:00:0", -1, {}},   // 16 characters
      {"02:00:00:00:00:0g", -1, {}},  // not hexadecimal
      {"02:00.00:00:00:05", -1, {}},  // wrong separator
  };
  for (const auto &c : cases) {
    uint8_t mac[6];
    memset(mac, 0xFF, sizeof mac);
    EXPECT_EQ(ds_mac_addr_pton(c.text, mac), c.rc) << c.text;
    EXPECT_EQ(memcmp(mac, c.mac, 6), 0) << c.text << ": zeroed on failure";
  }
  const uint8_t mac[6] = {0x0a, 0xbc, 0xde, 0xf0, 0x12, 0x34};
  char text[DS_MAC_ADDR_TEXT_LEN];
  ds_mac_addr_ntop(mac, text);
  EXPECT_STREQ(text, "0a:bc:de:f0:12:34");
}

TEST(DsUtil, DigitsBitsAndTheLogMask) {
  EXPECT_EQ(ds_hex_char_to_int('F'), 15);
  EXPECT_EQ(ds_hex_char_to_int('9'), 9);
  EXPECT_EQ(ds_hex_char_to_int('g'), -1);
  EXPECT_EQ(ds_atoi_digit("7x"), 7);
  EXPECT_EQ(ds_atoi_digit(nullptr), -1);
  EXPECT_EQ(ds_get_num_bits_set_count(0), 0);
  EXPECT_EQ(ds_get_num_bits_set_count(0x80000001u), 2);
  EXPECT_EQ(ds_get_num_bits_set_count(0xFFFFFFFFu), 32);

  static std::vector<std::string> lines;
  lines.clear();  // a static for the tap, this run's own
  ds_log_tap_set([](const char *l) { lines.emplace_back(l); });
  ds_log_set_mask("STDOUT");
  ds_log_set_mask("Adb");
  ds_log_set_mask("serial");
  ds_log_tap_set(nullptr);
  EXPECT_EQ(ds_log_get_mask(), DS_LOG_MODE_STDOUT | DS_LOG_MODE_ADB);
  EXPECT_EQ(lines, (std::vector<std::string>{"ds_log_set_mask: serial token not recognized"}));
}

TEST(DsUtil, TlvNeedsLengthPlusThreeBytesOfRoom) {
  const uint8_t value[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint8_t buf[13];
  for (uint32_t room : {12u, 13u}) {
    memset(buf, 0xEE, sizeof buf);
    uint8_t *w = buf;
    uint32_t remaining = room;
    const int rc = ds_tlv_append(&w, &remaining, 0x10, sizeof value, value);
    if (room == 12) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(w, buf);
      EXPECT_EQ(remaining, 12u);
      EXPECT_EQ(buf[0], 0xEE) << "nothing written";
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(w, buf + 13);
      EXPECT_EQ(remaining, 0u);
      EXPECT_EQ(buf[0], 0x10);
      EXPECT_EQ(buf[1], 10);
      EXPECT_EQ(buf[2], 0);
      EXPECT_EQ(memcmp(buf + 3, value, 10), 0);
    }
  }
}

}  // namespace
