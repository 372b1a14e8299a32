// ds_util: the data services' small helpers.
#include "ds_util.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ds_log.h"

namespace {
constexpr char kDataLinkPrefix[] = "rmnet_data";
constexpr uint32_t kMaxDevId = 16;
std::atomic<uint32_t> g_log_mask{0};
}  // namespace

extern "C" int ds_get_epid(const char *dev_name, int *ep_type, int *iface_id, int *mux_id) {
  if (!dev_name || !ep_type || !iface_id || !mux_id) {
    DS_LOG("Invalid parameters");
    return -1;
  }
  *ep_type = *iface_id = *mux_id = -1;
  const size_t prefix = sizeof kDataLinkPrefix - 1;
  if (strncmp(dev_name, kDataLinkPrefix, prefix) != 0) return -1;
  // Only a decimal digit names a link: a letter or the end of the name
  // would read as a value far past the links there are.
  const unsigned id = (unsigned)(unsigned char)dev_name[prefix] - '0';
  if (id >= kMaxDevId || !isdigit((unsigned char)dev_name[prefix])) {
    DS_LOG("Invalid dev id [%s] passed", dev_name);
    return -1;
  }
  *ep_type = DS_EP_TYPE_BAM_DMUX;
  *iface_id = 0;
  *mux_id = (int)id + 1;
  return 0;
}

extern "C" void ds_iface_name_to_idx(const char *name, uint8_t *index) {
  if (!name || !index) return;
  static const char *const kLinks[] = {"rmnet_data0", "rmnet_data1", "rmnet_data2", "rmnet_data3"};
  for (uint8_t i = 0; i < 4; ++i)
    if (strncmp(name, kLinks[i], 11) == 0) {
      *index = i;
      return;
    }
}

extern "C" void ds_log_set_mask(const char *token) {
  if (!token) return;
  if (strcasecmp(token, "Ferro") == 0) g_log_mask |= DS_LOG_MODE_FERRO;
  else if (strcasecmp(token, "adb") == 0) g_log_mask |= DS_LOG_MODE_ADB;
  else if (strcasecmp(token, "stdout") == 0) g_log_mask |= DS_LOG_MODE_STDOUT;
  else DS_LOG("ds_log_set_mask: %s token not recognized", token);
}

extern "C" uint32_t ds_log_get_mask(void) { return g_log_mask.load(); }

extern "C" int ds_get_num_bits_set_count(uint32_t value) {
  const int count = __builtin_popcount(value);
  DS_LOG("ds_get_num_bits_set_count: number of bits set in input=%u is %d", (unsigned)value, count);
  return count;
}

extern "C" int ds_hex_char_to_int(char c) {
  c = (char)tolower((unsigned char)c);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

extern "C" int ds_atoi_digit(const char *text) {
  if (!text || *text < '0' || *text > '9') return -1;
  return *text - '0';
}

extern "C" int ds_mac_addr_pton(const char *text, uint8_t mac[DS_MAC_ADDR_LEN]) {
  if (!mac) return -1;
  memset(mac, 0, DS_MAC_ADDR_LEN);
  if (!text || strcmp(text, "00:00:00:00:00:00") == 0 || strlen(text) < 17) return -1;
  uint8_t out[DS_MAC_ADDR_LEN];
  for (int i = 0; i < DS_MAC_ADDR_LEN; ++i) {
    const char *p = text + 3 * i;
    const int hi = ds_hex_char_to_int(p[0]), lo = ds_hex_char_to_int(p[1]);
    if (hi < 0 || lo < 0) return -1;
    if (i < DS_MAC_ADDR_LEN - 1 && p[2] != ':' && p[2] != '-') return -1;
    out[i] = (uint8_t)(hi << 4 | lo);
  }
  memcpy(mac, out, DS_MAC_ADDR_LEN);
  return 0;
}

extern "C" void ds_mac_addr_ntop(const uint8_t mac[DS_MAC_ADDR_LEN], char text[DS_MAC_ADDR_TEXT_LEN]) {
  if (!mac || !text) return;
  memset(text, 0, DS_MAC_ADDR_TEXT_LEN);
  snprintf(text, DS_MAC_ADDR_TEXT_LEN, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
}

extern "C" int ds_tlv_append(uint8_t **write, uint32_t *remaining, uint8_t type, uint16_t length, const void *value) {
  if (!write || !*write || !remaining || (length && !value)) return -1;
  if (*remaining < (uint32_t)length + 3) return -1;
  uint8_t *p = *write;
  p[0] = type;
  p[1] = (uint8_t)(length & 0xFF);  // little-endian, as NEXO TLVs are
  p[2] = (uint8_t)(length >> 8);
  if (length) memcpy(p + 3, value, length);
  *write = p + 3 + length;
  *remaining -= (uint32_t)length + 3;
  return 0;
}
