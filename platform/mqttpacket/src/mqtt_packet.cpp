// MQTT 3.1.1 packet coding. Writers check the room before each field, so a
// short buffer never gets a partial packet past its end; readers walk a
// cursor bounded by the packet's own remaining length, so a length field
// can never carry a read past what the peer sent.
#include "mqtt_packet.h"

#include <cstring>

namespace {

// Turns MQTT fields into packets and back, keeping no state between calls. A serialiser checks its
// arguments, adds up the exact remaining length, has start write the fixed header once the whole
// packet is known to fit, writes the fields it counted and ends in finish. A deserialiser has
// open_packet check the length, compares the type, walks the body with a reader and sets its
// outputs only after the last check has passed. A field added to a packet must therefore be added
// to its length sum too.
constexpr uint8_t kProtocolLevel = 4;

// Once ok is false it stays false, so a serialiser can write its fields in a row and leave the one
// check to finish.
struct writer {
  uint8_t *buf;
  size_t room;
  size_t at = 0;
  bool ok = true;

  void byte(uint8_t b) {
    if (at + 1 > room) {
      ok = false;
      return;
    }
    buf[at++] = b;
  }
  void u16(uint16_t v) {
    byte(static_cast<uint8_t>(v >> 8));
    byte(static_cast<uint8_t>(v));
  }
  void bytes(const void *p, size_t n) {
    // Leaving early for zero bytes keeps a null pointer away from memcpy, so an empty string or
    // payload may come with null data.
    if (n == 0) return;
    if (!ok || at + n > room) {
      ok = false;
      return;
    }
    std::memcpy(buf + at, p, n);
    at += n;
  }
  void str(const char *p, uint16_t n) {
    u16(n);
    bytes(p, n);
  }
};

// As in writer, ok never turns true again. A failed read yields 0 or null and leaves the cursor
// where it was, so a value counts only once ok has been looked at.
struct reader {
  const uint8_t *p;
  size_t left;
  bool ok = true;

  uint8_t byte() {
    if (left < 1) {
      ok = false;
      return 0;
    }
    --left;
    return *p++;
  }
  uint16_t u16() {
    // The high byte is read in a statement of its own because C++ does not fix which operand of |
    // is evaluated first.
    uint16_t hi = byte();
    return static_cast<uint16_t>(hi << 8 | byte());
  }
  const uint8_t *take(size_t n) {
    if (left < n) {
      ok = false;
      return nullptr;
    }
    const uint8_t *at = p;
    p += n;
    left -= n;
    return at;
  }
  // The result points into the packet and has no terminating zero. After a failed read its length
  // is 0, whatever the length field said.
  mqttp_str str() {
    uint16_t n = u16();
    const uint8_t *at = take(n);
    return mqttp_str{reinterpret_cast<const char *>(at), ok ? n : static_cast<uint16_t>(0)};
  }
};

// A string field costs its two length bytes and its text.
uint32_t str_size(uint16_t n) { return 2u + n; }

// MQTT forbids + and # in the topic of a PUBLISH but allows them in subscription filters, so only
// the publish serialiser asks this.
bool has_wildcard(const mqttp_str &s) {
  return s.data && (std::memchr(s.data, '+', s.len) || std::memchr(s.data, '#', s.len));
}

// Writes the fixed header for `remaining` bytes and returns the writer set
// after it, or a writer whose ok is false.
writer start(uint8_t *buf, size_t buflen, uint8_t first, uint32_t remaining, int *err) {
  writer w{buf, buflen};
  *err = 0;
  if (remaining > MQTTP_MAX_REMAINING) {
    *err = MQTTP_E_MALFORMED;
    w.ok = false;
    return w;
  }
  // The size of the whole packet is compared before the first byte goes out, so a buffer that is
  // too short is left untouched. A null buffer is reported the same way.
  if (!buf || mqttp_packet_len(remaining) > buflen) {
    *err = MQTTP_E_BUFFER;
    w.ok = false;
    return w;
  }
  w.byte(first);
  // The result needs no check for a negative code: the two tests above already rule out both of
  // the encoder's errors.
  w.at += static_cast<size_t>(mqttp_encode_remaining(buf + 1, buflen - 1, remaining));
  return w;
}

// An error from start comes first, so a length that cannot be coded is not reported as a short
// buffer.
int finish(const writer &w, int err) {
  if (err) return err;
  return w.ok ? static_cast<int>(w.at) : MQTTP_E_BUFFER;
}

// Checks the fixed header of one whole packet and returns a reader over its
// body; the type's required flags are checked by the caller.
int open_packet(const uint8_t *buf, size_t len, uint8_t *first, reader *body) {
  if (!buf || len < 2) return MQTTP_E_MALFORMED;
  uint32_t remaining = 0;
  int n = mqttp_decode_remaining(buf + 1, len - 1, &remaining);
  // Zero means that the length field is cut short. A stream reader would wait for more, but here
  // the packet must be whole, so it is malformed.
  if (n <= 0) return MQTTP_E_MALFORMED;
  size_t header = 1u + static_cast<size_t>(n);
  // The decoder read its n bytes out of len - 1, so header is at most len and the subtraction
  // cannot wrap. Bytes past the remaining length stay outside the reader.
  if (remaining > len - header) return MQTTP_E_MALFORMED;
  *first = buf[0];
  *body = reader{buf + header, remaining};
  return 1;
}

}  // namespace

extern "C" {

// Writes seven bits to a byte, lowest first, with the top bit set while more follow. For 311, 311
// % 128 is 55 and 2 is left over, giving 0xB7 0x02.
int mqttp_encode_remaining(uint8_t *buf, size_t buflen, uint32_t length) {
  if (length > MQTTP_MAX_REMAINING) return MQTTP_E_MALFORMED;
  int n = 0;
  do {
    if (static_cast<size_t>(n) >= buflen) return MQTTP_E_BUFFER;
    uint8_t digit = static_cast<uint8_t>(length % 128);
    length /= 128;
    if (length > 0) digit |= 0x80;
    buf[n++] = digit;
  } while (length > 0);
  return n;
}

int mqttp_decode_remaining(const uint8_t *buf, size_t buflen, uint32_t *length) {
  uint32_t value = 0;
  uint32_t scale = 1;
  // Four bytes of seven bits reach 128^4 - 1 = 268435455, which is MQTTP_MAX_REMAINING, so scale
  // and value stay within 32 bits.
  for (int i = 0; i < 4; ++i) {
    if (static_cast<size_t>(i) >= buflen) return 0;
    value += static_cast<uint32_t>(buf[i] & 0x7F) * scale;
    if (!(buf[i] & 0x80)) {
      *length = value;
      return i + 1;
    }
    scale *= 128;
  }
  return MQTTP_E_MALFORMED;
}

uint32_t mqttp_packet_len(uint32_t remaining) {
  uint32_t length_bytes = 0;
  uint32_t v = remaining;
  // The body runs at least once because a remaining length of 0 still takes one byte: 0 gives 2 in
  // all, 311 gives 1 + 2 + 311 = 314.
  do {
    ++length_bytes;
    v /= 128;
  } while (v > 0);
  return 1 + length_bytes + remaining;
}

// Only the header has to be in buf. *total may exceed buflen, and the caller then reads on until
// it holds that many bytes.
int mqttp_frame_len(const uint8_t *buf, size_t buflen, uint32_t *total) {
  if (buflen < 2) return 0;
  uint32_t remaining = 0;
  int n = mqttp_decode_remaining(buf + 1, buflen - 1, &remaining);
  if (n <= 0) return n;
  *total = 1u + static_cast<uint32_t>(n) + remaining;
  return 1;
}


int mqttp_serialize_connect(uint8_t *buf, size_t buflen, const mqttp_connect_opts *o) {
  // MQTT 3.1.1 allows no will QoS or retain without a will, and no password without a user name.
  if (!o || o->will_qos > 2 || (!o->will_flag && (o->will_qos || o->will_retain)) ||
      (o->has_password && !o->has_user_name))
    return MQTTP_E_MALFORMED;
  // The 10 is the protocol name with its length (6), the level (1), the flags (1) and the
  // keep-alive (2). An 8-byte client id, a 7-byte will topic and a 4-byte will message make it 10
  // + 10 + 9 + 6 = 35.
  uint32_t remaining = 10 + str_size(o->client_id.len);
  if (o->will_flag) remaining += str_size(o->will_topic.len) + str_size(o->will_message_len);
  if (o->has_user_name) remaining += str_size(o->user_name.len);
  if (o->has_password) remaining += str_size(o->password_len);
  int err;
  writer w = start(buf, buflen, MQTTP_CONNECT << 4, remaining, &err);
  if (err) return err;
  w.str("MQTT", 4);
  w.byte(kProtocolLevel);
  uint8_t flags = 0;
  if (o->clean_session) flags |= 0x02;
  // A clean session with a QoS 1 will that is not retained gives 0x02 | 0x04 | 0x08 = 0x0E.
  if (o->will_flag) flags |= static_cast<uint8_t>(0x04 | o->will_qos << 3 | (o->will_retain ? 0x20 : 0));
  if (o->has_password) flags |= 0x40;
  if (o->has_user_name) flags |= 0x80;
  w.byte(flags);
  w.u16(o->keep_alive_s);
  w.str(o->client_id.data, o->client_id.len);
  // The protocol fixes this order: client id, will topic, will message, user name, password. The
  // flags byte alone tells the receiver which of them are there.
  if (o->will_flag) {
    w.str(o->will_topic.data, o->will_topic.len);
    w.str(reinterpret_cast<const char *>(o->will_message), o->will_message_len);
  }
  if (o->has_user_name) w.str(o->user_name.data, o->user_name.len);
  if (o->has_password) w.str(reinterpret_cast<const char *>(o->password), o->password_len);
  return finish(w, 0);
}

int mqttp_serialize_publish(uint8_t *buf, size_t buflen, const mqttp_publish *p) {
  // An acknowledgement is matched by packet id, so QoS 1 and 2 need one that is not zero; with QoS
  // 0 the id is ignored and not sent.
  if (!p || p->qos > 2 || p->topic.len == 0 || has_wildcard(p->topic) || (p->qos && p->packet_id == 0))
    return MQTTP_E_MALFORMED;
  // Summed in 64 bits, since a payload_len near the 32-bit limit would otherwise wrap and pass the
  // check below.
  uint64_t remaining = str_size(p->topic.len) + (p->qos ? 2u : 0u) + static_cast<uint64_t>(p->payload_len);
  if (remaining > MQTTP_MAX_REMAINING) return MQTTP_E_MALFORMED;
  uint8_t first = static_cast<uint8_t>(MQTTP_PUBLISH << 4 | (p->dup ? 0x08 : 0) | p->qos << 1 | (p->retain ? 1 : 0));
  int err;
  writer w = start(buf, buflen, first, static_cast<uint32_t>(remaining), &err);
  if (err) return err;
  w.str(p->topic.data, p->topic.len);
  if (p->qos) w.u16(p->packet_id);
  w.bytes(p->payload, p->payload_len);
  return finish(w, 0);
}

int mqttp_serialize_ack(uint8_t *buf, size_t buflen, enum mqttp_type type, uint16_t packet_id) {
  if (type != MQTTP_PUBACK && type != MQTTP_PUBREC && type != MQTTP_PUBREL && type != MQTTP_PUBCOMP)
    return MQTTP_E_TYPE;
  if (packet_id == 0) return MQTTP_E_MALFORMED;
  int err;
  writer w = start(buf, buflen, static_cast<uint8_t>(type << 4 | (type == MQTTP_PUBREL ? 0x02 : 0)), 2, &err);
  if (err) return err;
  w.u16(packet_id);
  return finish(w, 0);
}

int mqttp_serialize_subscribe(uint8_t *buf, size_t buflen, uint16_t packet_id, int count,
                              const mqttp_str *filters, const uint8_t *qos) {
  if (count < 1 || !filters || !qos || packet_id == 0) return MQTTP_E_MALFORMED;
  uint64_t remaining = 2;
  // Every filter is checked before anything is written. One 6-byte filter adds 2 + 6 + 1 = 9, for
  // a remaining length of 11.
  for (int i = 0; i < count; ++i) {
    if (filters[i].len == 0 || qos[i] > 2) return MQTTP_E_MALFORMED;
    remaining += str_size(filters[i].len) + 1u;
  }
  if (remaining > MQTTP_MAX_REMAINING) return MQTTP_E_MALFORMED;
  int err;
  writer w = start(buf, buflen, MQTTP_SUBSCRIBE << 4 | 0x02, static_cast<uint32_t>(remaining), &err);
  if (err) return err;
  w.u16(packet_id);
  for (int i = 0; i < count; ++i) {
    w.str(filters[i].data, filters[i].len);
    w.byte(qos[i]);
  }
  return finish(w, 0);
}

int mqttp_serialize_unsubscribe(uint8_t *buf, size_t buflen, uint16_t packet_id, int count,
                                const mqttp_str *filters) {
  if (count < 1 || !filters || packet_id == 0) return MQTTP_E_MALFORMED;
  uint64_t remaining = 2;
  for (int i = 0; i < count; ++i) {
    if (filters[i].len == 0) return MQTTP_E_MALFORMED;
    remaining += str_size(filters[i].len);
  }
  if (remaining > MQTTP_MAX_REMAINING) return MQTTP_E_MALFORMED;
  int err;
  writer w = start(buf, buflen, MQTTP_UNSUBSCRIBE << 4 | 0x02, static_cast<uint32_t>(remaining), &err);
  if (err) return err;
  w.u16(packet_id);
  for (int i = 0; i < count; ++i) w.str(filters[i].data, filters[i].len);
  return finish(w, 0);
}

int mqttp_serialize_zero(uint8_t *buf, size_t buflen, enum mqttp_type type) {
  if (type != MQTTP_PINGREQ && type != MQTTP_PINGRESP && type != MQTTP_DISCONNECT) return MQTTP_E_TYPE;
  int err;
  writer w = start(buf, buflen, static_cast<uint8_t>(type << 4), 0, &err);
  // There is no body to write, so start's error goes straight to finish.
  return finish(w, err);
}

int mqttp_deserialize_connack(uint8_t *session_present, uint8_t *return_code, const uint8_t *buf, size_t len) {
  uint8_t first;
  reader r{nullptr, 0};
  int rc = open_packet(buf, len, &first, &r);
  if (rc < 0) return rc;
  if (first >> 4 != MQTTP_CONNACK) return MQTTP_E_TYPE;
  if ((first & 0x0F) || r.left != 2) return MQTTP_E_MALFORMED;
  uint8_t ack_flags = r.byte();
  uint8_t code = r.byte();
  // Only bit 0, session present, has a meaning; the other seven are reserved and must be zero.
  if (ack_flags & 0xFE) return MQTTP_E_MALFORMED;
  if (session_present) *session_present = ack_flags & 1;
  if (return_code) *return_code = code;
  return 1;
}

int mqttp_deserialize_publish(mqttp_publish *p, const uint8_t *buf, size_t len) {
  uint8_t first;
  reader r{nullptr, 0};
  int rc = open_packet(buf, len, &first, &r);
  if (rc < 0) return rc;
  if (first >> 4 != MQTTP_PUBLISH) return MQTTP_E_TYPE;
  mqttp_publish out{};
  out.dup = (first >> 3) & 1;
  out.qos = (first >> 1) & 3;
  out.retain = first & 1;
  if (out.qos == 3) return MQTTP_E_MALFORMED;
  out.topic = r.str();
  if (out.qos) out.packet_id = r.u16();
  // One check covers both reads above because ok stays false after the first failure.
  if (!r.ok || out.topic.len == 0 || (out.qos && out.packet_id == 0)) return MQTTP_E_MALFORMED;
  // The payload has no length field: it is whatever the topic and packet id leave of the body,
  // possibly nothing.
  out.payload = r.p;
  out.payload_len = static_cast<uint32_t>(r.left);
  if (p) *p = out;
  return 1;
}

int mqttp_deserialize_ack(enum mqttp_type *type, uint16_t *packet_id, const uint8_t *buf, size_t len) {
  uint8_t first;
  reader r{nullptr, 0};
  int rc = open_packet(buf, len, &first, &r);
  if (rc < 0) return rc;
  uint8_t t = first >> 4;
  if (t != MQTTP_PUBACK && t != MQTTP_PUBREC && t != MQTTP_PUBREL && t != MQTTP_PUBCOMP && t != MQTTP_UNSUBACK)
    return MQTTP_E_TYPE;
  // PUBREL's flags are fixed at 0010; a client resending it sets no DUP.
  if ((first & 0x0F) != (t == MQTTP_PUBREL ? 0x02 : 0) || r.left != 2) return MQTTP_E_MALFORMED;
  uint16_t id = r.u16();
  if (id == 0) return MQTTP_E_MALFORMED;
  if (type) *type = static_cast<mqttp_type>(t);
  if (packet_id) *packet_id = id;
  return 1;
}

int mqttp_deserialize_suback(uint16_t *packet_id, int max, int *count, uint8_t *codes, const uint8_t *buf,
                             size_t len) {
  uint8_t first;
  reader r{nullptr, 0};
  int rc = open_packet(buf, len, &first, &r);
  if (rc < 0) return rc;
  if (first >> 4 != MQTTP_SUBACK) return MQTTP_E_TYPE;
  // Two bytes of packet id and at least one return code.
  if ((first & 0x0F) || r.left < 3) return MQTTP_E_MALFORMED;
  uint16_t id = r.u16();
  if (id == 0) return MQTTP_E_MALFORMED;
  int n = static_cast<int>(r.left);
  for (int i = 0; i < n; ++i) {
    uint8_t c = r.p[i];
    if (c > 2 && c != 0x80) return MQTTP_E_MALFORMED;
  }
  // The codes are checked before the room, so a bad code is malformed even when there are too
  // many. On this error *count is not set either.
  if (n > max) return MQTTP_E_BUFFER;
  if (codes && n) std::memcpy(codes, r.p, static_cast<size_t>(n));
  if (packet_id) *packet_id = id;
  if (count) *count = n;
  return 1;
}
}  // extern "C"
