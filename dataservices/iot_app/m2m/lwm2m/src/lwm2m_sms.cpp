// SMS-DELIVER user data for the SMS binding: the sender's number goes to the
// client core, the user data comes back as bytes (8-bit as it stands, 7-bit
// as hexadecimal text turned into bytes). Every length is checked against
// the bytes received before it is used: the message comes from the network.
#include <string.h>

#include "lwm2m_service.h"

#define SMS_FILE "lwm2m_sms.c"
#define SMS_LOG(...) lwm2m_log(SMS_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)
#define SMS_INFO(...) lwm2m_log(SMS_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)

namespace {

constexpr uint8_t kUdhi = 0x40;
constexpr size_t kTimeStampSize = 7;

uint8_t hex_nibble(uint8_t c) {
  if (c > 0x39) c = static_cast<uint8_t>(c - 7);
  return c & 0x0F;
}

// GSM 7-bit default alphabet packing, least significant bits first.
size_t unpack_septets(const uint8_t *in, size_t inLength, size_t septets, uint8_t *out) {
  size_t n = 0;
  for (size_t i = 0; i < septets; i++) {
    size_t bit = i * 7;
    size_t byte = bit / 8;
    unsigned shift = bit % 8;
    if (byte >= inLength) break;
    unsigned v = in[byte] >> shift;
    if (shift > 1) {
      if (byte + 1 >= inLength) break;
      v |= static_cast<unsigned>(in[byte + 1]) << (8 - shift);
    }
    out[n++] = static_cast<uint8_t>(v & 0x7F);
  }
  return n;
}

}  // namespace

extern "C" {

char lwm2m_sms_sender[32];

int sms_decode_user_data(const uint8_t *buffer, size_t length, uint8_t **output, int noSmsc) {
  if (output != nullptr) *output = nullptr;
  if (buffer == nullptr || length < 1 || output == nullptr) {
    SMS_LOG("SMS_LOG :NEXO message buffer is NULL or buffer length is less than zero.");
    return -1;
  }
  size_t p = 0;
  if (!noSmsc) p = 1u + buffer[0];
  if (p >= length) {
    SMS_LOG("SMS_LOG :Received buffer length is not enough.");
    return -1;
  }
  if ((buffer[p] & kUdhi) == 0) {
    SMS_LOG("SMS_LOG :Message does not have UDH flag set.");
    return -1;
  }
  p++;
  // Address length (digits) and type of address.
  if (p + 2 > length) {
    SMS_LOG("SMS_LOG :Buffer length is not enough.");
    return -1;
  }
  size_t digits = buffer[p];
  SMS_INFO("SMS_LOG :SMS Number length : %d", static_cast<int>(digits));
  p += 2;
  size_t addressBytes = (digits + 1) / 2;
  if (p + addressBytes > length) {
    SMS_LOG("SMS_LOG :Buffer length is not enough.");
    return -1;
  }
  size_t stored = 0;
  for (size_t d = 0; d < digits && stored < sizeof lwm2m_sms_sender - 1; d++) {
    uint8_t octet = buffer[p + d / 2];
    uint8_t semi = (d % 2 == 0) ? (octet & 0x0F) : (octet >> 4);
    lwm2m_sms_sender[stored++] = static_cast<char>(semi + 0x30);
  }
  lwm2m_sms_sender[stored] = '\0';
  SMS_INFO("SMS_LOG :SMS NUMBER : %s\n", lwm2m_sms_sender);
  p += addressBytes;
  // Protocol identifier, data coding scheme, time stamp, user data length.
  if (p + 2 + kTimeStampSize + 1 > length) {
    SMS_LOG("SMS_LOG :Buffer length is not enough.");
    return -1;
  }
  uint8_t dcs = buffer[p + 1];
  SMS_INFO("SMS_LOG :Data coding scheme %d", dcs);
  uint8_t coding = dcs & 0x0F;
  bool sevenBit = coding <= 3;
  if (coding > 7) {
    SMS_LOG("SMS_LOG :Data coding scheme other than GSM 7-bit.and 8-bit");
    return -1;
  }
  p += 2 + kTimeStampSize;
  size_t udl = buffer[p++];
  // The user data the length claims must be in the bytes received: septets
  // for 7-bit text, octets for 8-bit data.
  size_t udBytes = sevenBit ? (udl * 7 + 7) / 8 : udl;
  if (p + udBytes > length) {
    SMS_LOG("SMS_LOG :Buffer length is not enough.");
    return -1;
  }
  if (udl == 0) {
    SMS_LOG("SMS_LOG :User data length is zero ");
    return -1;
  }
  if (!sevenBit) {
    uint8_t *out = static_cast<uint8_t *>(lwm2m_malloc(udl));
    if (out == nullptr) {
      SMS_LOG("SMS_LOG :Failed to allocate memory");
      return -1;
    }
    memcpy(out, buffer + p, udl);
    SMS_INFO("SMS_LOG : User data length is %d ", static_cast<int>(udl));
    *output = out;
    return static_cast<int>(udl);
  }
  uint8_t *septets = static_cast<uint8_t *>(lwm2m_malloc(udl));
  if (septets == nullptr) {
    SMS_LOG("SMS_LOG :Failed to allocate memory.");
    return -1;
  }
  if (unpack_septets(buffer + p, length - p, udl, septets) != udl) {
    SMS_LOG("SMS_LOG :Error in PDU decoding.");
    lwm2m_free(septets);
    return -1;
  }
  size_t n = udl / 2;
  uint8_t *out = static_cast<uint8_t *>(lwm2m_malloc(n > 0 ? n : 1));
  if (out == nullptr) {
    SMS_LOG("SMS_LOG :Failed to allocate memory");
    lwm2m_free(septets);
    return -1;
  }
  for (size_t i = 0; i < n; i++)
    out[i] = static_cast<uint8_t>(hex_nibble(septets[2 * i]) << 4 | hex_nibble(septets[2 * i + 1]));
  lwm2m_free(septets);
  SMS_INFO("SMS_LOG : User data length is %d ", static_cast<int>(n));
  *output = out;
  return static_cast<int>(n);
}

}  // extern "C"
