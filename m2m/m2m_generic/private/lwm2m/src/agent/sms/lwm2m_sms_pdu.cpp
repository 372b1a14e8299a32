// SMS-DELIVER decoding: sender, data coding, user-data header, user data
// and the WAP push's payload behind its WSP header. Every length read from
// the PDU is checked against the bytes that are there.
#define LWM2M_SRC "lwm2m_sms_pdu"
#include "lwm2m_sms_pdu.h"

#include <string.h>

#include "ostra_lwm2m_utils_debug.h"

namespace {

const char kDigits[] = "0123456789*#P@^";

bool is_ss_mark(char c) { return c == '*' || c == '#'; }

// A supplementary-service string carries its "+" after its second mark
// when a number follows there.
void add_plus(char *text, size_t size) {
  size_t n = strlen(text);
  if (n + 1 >= size) return;
  size_t marks = 0;
  for (size_t i = 0; i < n; i++) marks += is_ss_mark(text[i]) ? 1 : 0;
  if (n > 0 && is_ss_mark(text[0]) && marks >= 2) {
    size_t seen = 0;
    for (size_t i = 0; i < n; i++) {
      if (!is_ss_mark(text[i]) || ++seen < 2) continue;
      char next = text[i + 1];
      if (next == '+') return;
      if (next >= '0' && next <= '9') {
        memmove(text + i + 2, text + i + 1, n - i);
        text[i + 1] = '+';
      }
      return;
    }
    return;
  }
  memmove(text + 1, text, n + 1);
  text[0] = '+';
}

}  // namespace

extern "C" uint32_t sms_decode_address(char *out, size_t size, const uint8_t *field, size_t field_size) {
  if (!out || size == 0) return 0;
  out[0] = 0;
  if (!field || field_size < 2) return 0;
  uint32_t octets = field[0];
  if (octets < 2 || octets > 40 || octets + 1u > field_size) return 0;
  uint8_t type = field[1];
  size_t n = 0;
  for (uint32_t i = 2; i <= octets && n + 1 < size; i++) {
    uint8_t halves[2] = {static_cast<uint8_t>(field[i] & 0x0F), static_cast<uint8_t>(field[i] >> 4)};
    bool end = false;
    for (uint8_t h : halves) {
      if (h == 0x0F) {
        end = true;
        break;
      }
      if (n + 1 >= size) break;
      out[n++] = h < 15 ? kDigits[h] : '?';
    }
    if (end) break;
  }
  out[n] = 0;
  // The "+" needs room of its own; a number that filled the text stays
  // without it rather than losing a digit.
  if (type != 0xFF && (type & 0x10) && n > 0) add_plus(out, size);
  return static_cast<uint32_t>(strlen(out));
}

extern "C" sms_dcs_info sms_decode_dcs(uint8_t dcs, uint8_t message_waiting) {
  sms_dcs_info d = {0, SMS_ALPHA_GSM7, 2, dcs};
  uint8_t group = dcs >> 4;
  if ((dcs & 0xC0) == 0x00 || (dcs & 0xC0) == 0x80) {
    d.compressed = (dcs >> 5) & 1;
    switch ((dcs >> 2) & 3) {
      case 0: d.alphabet = SMS_ALPHA_GSM7; break;
      case 1: d.alphabet = SMS_ALPHA_8BIT; break;
      case 2: d.alphabet = SMS_ALPHA_UCS2; break;
      default: d.alphabet = dcs == 0x0C ? SMS_ALPHA_8BIT : SMS_ALPHA_RESERVED; break;
    }
    d.msg_class = (dcs & 0x10) ? (dcs & 3) : SMS_CLASS_NONE;
  } else if (group == 0x0F) {
    d.alphabet = (dcs & 0x04) ? SMS_ALPHA_8BIT : SMS_ALPHA_GSM7;
    d.msg_class = dcs & 3;
  } else if (message_waiting && (group == 0x0C || group == 0x0D || group == 0x0E)) {
    d.alphabet = group == 0x0E ? SMS_ALPHA_UCS2 : SMS_ALPHA_GSM7;
    d.msg_class = SMS_CLASS_NONE;
  }
  return d;
}

extern "C" uint32_t sms_unpack_user_data(uint8_t *out, size_t size, const uint8_t *ud, size_t ud_size, uint32_t count,
                                         uint32_t header_length, uint8_t alphabet) {
  if (!out || !ud) return 0;
  if (alphabet == SMS_ALPHA_GSM7 || alphabet == SMS_ALPHA_RESERVED) {
    uint32_t skip = (header_length * 8 + 6) / 7;
    if (skip >= count) return 0;
    uint32_t n = count - skip;
    uint32_t written = 0;
    for (uint32_t i = 0; i < n && written < size; i++) {
      uint32_t bit = (skip + i) * 7;
      uint32_t byte = bit / 8, shift = bit % 8;
      if (byte >= ud_size) break;
      uint32_t v = ud[byte] >> shift;
      if (shift > 1) {
        if (byte + 1 >= ud_size) break;
        v |= static_cast<uint32_t>(ud[byte + 1]) << (8 - shift);
      }
      out[written++] = static_cast<uint8_t>(v & 0x7F);
    }
    return written;
  }
  uint32_t octets = alphabet == SMS_ALPHA_UCS2 ? count * 2 : count;
  if (header_length >= octets || header_length >= ud_size) return 0;
  uint32_t n = octets - header_length;
  if (n > ud_size - header_length) n = static_cast<uint32_t>(ud_size - header_length);
  if (n > size) n = static_cast<uint32_t>(size);
  memcpy(out, ud + header_length, n);
  return n;
}

extern "C" int32_t pduToPayload(SmsRecord *out, const uint8_t *pdu, size_t length, uint8_t *wap) {
  if (!out || !pdu || !wap) {
    LWM2M_ERR("pduToPayload wrong parameters");
    return -1;
  }
  memset(out, 0, sizeof *out);
  *wap = 0;
  size_t at = 0;
  if (length < 1 || 1u + pdu[0] >= length) return -1;
  at = 1u + pdu[0];
  uint8_t first = pdu[at++];
  LWM2M_DBG("(FIRST OCTET) %02X", first);
  if ((first & 0x03) != 0) {
    LWM2M_ERR("NOT A DELIVER MESSAGE!!!");
    return -1;
  }
  if (at + 2 > length) return -1;
  uint32_t digits = pdu[at];
  size_t oa_size = 2u + (digits + 1) / 2;
  if (at + oa_size > length) return -1;
  // The address field as the decoder reads it: its octet count first.
  uint8_t field[2 + 128];
  field[0] = static_cast<uint8_t>(1 + (digits + 1) / 2);
  memcpy(field + 1, pdu + at + 1, oa_size - 1);
  sms_decode_address(out->sender, sizeof out->sender, field, oa_size);
  at += oa_size;
  // Protocol identifier, coding scheme, time stamp, user-data length.
  if (at + 1 + 1 + 7 + 1 > length) {
    memset(out, 0, sizeof *out);
    return -1;
  }
  at++;
  sms_dcs_info dcs = sms_decode_dcs(pdu[at++], 1);
  at += 7;
  uint8_t udl_field = pdu[at++];
  uint32_t udl = udl_field == 0xFF ? 0 : udl_field;
  const uint8_t *ud = pdu + at;
  size_t ud_size = length - at;
  bool septets = dcs.alphabet == SMS_ALPHA_GSM7 || dcs.alphabet == SMS_ALPHA_RESERVED;
  // What TP-UDL claims must be in the PDU and within one SMS.
  size_t claimed = septets && !dcs.compressed ? (udl * 7 + 7) / 8 : udl;
  if ((septets && !dcs.compressed ? udl > SMS_MAX_SEPTETS : udl > SMS_MAX_OCTETS) || claimed > ud_size) {
    LWM2M_ERR("User data length %u past the PDU", (unsigned)udl);
    memset(out, 0, sizeof *out);
    return -1;
  }
  out->alphabet = dcs.alphabet;
  out->udl = static_cast<uint8_t>(udl);
  uint32_t count = udl;
  if (dcs.alphabet == SMS_ALPHA_UCS2 && !dcs.compressed) count = udl / 2;
  uint32_t header_length = 0;
  uint32_t wsp_length = 0;
  if (first & 0x40) {
    if (dcs.alphabet == SMS_ALPHA_8BIT && (dcs.dcs >= 0xF0 || (dcs.dcs & 0xC0) == 0)) {
      LWM2M_DBG("WAP Push content to be checked (DCS=%02X)!!!", dcs.dcs);
      *wap = 1;
    } else {
      LWM2M_DBG("NOT a WAP Push SMS (DCS=%02X)!!!", dcs.dcs);
    }
    if (claimed < 1) {
      memset(out, 0, sizeof *out);
      *wap = 0;
      return -1;
    }
    uint32_t declared = ud[0];
    uint32_t walked = 0;
    while (walked < declared) {
      if (1u + walked + 1 >= claimed) {
        walked = static_cast<uint32_t>(claimed);  // an element runs past the user data
        break;
      }
      walked += 2u + ud[1 + walked + 1];
    }
    header_length = 1 + walked;
    // A header no longer than the user data it sits in, elements
    // overlapping its end included.
    if (header_length > claimed) {
      LWM2M_ERR("User data header past the user data");
      memset(out, 0, sizeof *out);
      *wap = 0;
      return -1;
    }
    if (*wap && claimed > header_length + 2) {
      wsp_length = ud[header_length + 2] + 3u;
      LWM2M_DBG("    (%d) 0x%02X%02X%02X%02X", (int)wsp_length, ud[header_length], ud[header_length + 1],
                ud[header_length + 2], claimed > header_length + 3 ? ud[header_length + 3] : 0);
    }
  }
  if (udl == 0) return 0;
  if (*wap) {
    if (header_length + wsp_length > udl) {
      LWM2M_ERR("WSP header past the user data");
      memset(out, 0, sizeof *out);
      *wap = 0;
      return -1;
    }
    uint32_t n = udl - header_length - wsp_length;
    if (n > SMS_DATA_SIZE - 1) n = SMS_DATA_SIZE - 1;
    memcpy(out->data, ud + header_length + wsp_length, n);
    out->wap_length = static_cast<uint16_t>(n);
    out->data_length = static_cast<uint16_t>(n);
    return 0;
  }
  out->data_length = static_cast<uint16_t>(
      sms_unpack_user_data(out->data, SMS_DATA_SIZE - 1, ud, claimed, count, header_length, dcs.alphabet));
  return 0;
}
