// Any bytes as a packet from a broker: every parser must stay inside the
// packet, and whatever parses must code back to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "mqtt_packet.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

bool inside(const void *p, size_t n, const uint8_t *data, size_t size) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return n == 0 || (b >= data && b + n <= data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint32_t total = 0;
  if (mqttp_frame_len(data, size, &total) != 1 || total > size) return 0;
  static uint8_t out[70000];
  // Lengths coded in more bytes than needed parse, but code back shorter.
  uint32_t remaining = 0;
  mqttp_decode_remaining(data + 1, size - 1, &remaining);
  const bool minimal = mqttp_packet_len(remaining) == total;
  mqttp_publish p{};
  if (mqttp_deserialize_publish(&p, data, size) == 1) {
    check(inside(p.topic.data, p.topic.len, data, total) && inside(p.payload, p.payload_len, data, total));
    int n = mqttp_serialize_publish(out, sizeof out, &p);
    // A topic with wildcards parses (the broker should never send one) but
    // is never coded; anything coded is the packet again when its length
    // field was minimal.
    if (n > 0 && minimal)
      check(static_cast<uint32_t>(n) == total && memcmp(out, data, total) == 0);
  }
  uint8_t present, code;
  if (mqttp_deserialize_connack(&present, &code, data, size) == 1) check(present <= 1);
  mqttp_type t;
  uint16_t id;
  if (mqttp_deserialize_ack(&t, &id, data, size) == 1) {
    check(id != 0);
    if (t != MQTTP_UNSUBACK && minimal) {
      check(mqttp_serialize_ack(out, sizeof out, t, id) == 4);
      check(memcmp(out, data, 4) == 0);
    }
  }
  int count = -1;
  uint8_t codes[64];
  if (mqttp_deserialize_suback(&id, 64, &count, codes, data, size) == 1) {
    check(count >= 1 && count <= 64);
    for (int i = 0; i < count; ++i) check(codes[i] <= 2 || codes[i] == 0x80);
  }
  return 0;
}
