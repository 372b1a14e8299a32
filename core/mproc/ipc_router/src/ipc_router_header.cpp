// The router's wire headers, version 1 (eight words) and version 3 (16
// bytes and options), and its 20-byte control messages. What arrives from
// a link is parsed from flat bytes with every length checked first.
#include <string.h>

#include "inet_cksum.h"
#include "ipc_router_xport.h"

namespace {

constexpr uint8_t kOptionDest32 = 8;
constexpr uint32_t kShort16 = 0xFFFFu;

uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void put16(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

// A 16-bit field widens with its special values kept: 0xFFFF and 0xFFFE
// are the all-nodes mark and the control port in 32 bits too.
uint32_t widen(uint16_t v) { return v >= IPC_ROUTER_V3_SHORT_RESERVED ? 0xFFFF0000u | v : v; }

}  // namespace

int ipc_router_header_parse(const uint8_t *bytes, uint32_t length, ipc_router_header *h, uint32_t *header_length) {
  if (!bytes || !h || length < 1) return -1;
  if (bytes[0] == 1) {
    if (length < IPC_ROUTER_V1_HEADER_SIZE) return -1;
    uint32_t *w = &h->version;
    for (int i = 0; i < 8; i++) w[i] = get32(bytes + 4 * i);
    h->version = 1; // the first byte tells the version; the rest of its word is not read
    if (header_length) *header_length = IPC_ROUTER_V1_HEADER_SIZE;
    return 0;
  }
  if (bytes[0] != 3 || length < IPC_ROUTER_V3_HEADER_SIZE) return -1;
  const uint32_t options = bytes[3];
  const uint32_t total = IPC_ROUTER_V3_HEADER_SIZE + 4 * options;
  if (length < total) return -1;
  h->version = 3;
  h->type = bytes[1];
  h->confirm_rx = bytes[2] & 1u;
  h->size = get32(bytes + 4);
  h->src_node_id = widen(get16(bytes + 8));
  h->src_port_id = widen(get16(bytes + 10));
  h->dst_node_id = widen(get16(bytes + 12));
  h->dst_port_id = widen(get16(bytes + 14));
  // Options: each begins with its own length in words, this word counted.
  for (uint32_t at = IPC_ROUTER_V3_HEADER_SIZE; at < total;) {
    const uint32_t words = bytes[at];
    if (words == 0 || at + 4 * words > total) return -1;
    if (bytes[at + 1] == kOptionDest32 && words >= 3) {
      h->dst_node_id = get32(bytes + at + 4);
      h->dst_port_id = get32(bytes + at + 8);
    }
    at += 4 * words;
  }
  if (header_length) *header_length = total;
  return 0;
}

uint32_t ipc_router_header_total_length(const uint8_t *bytes, uint32_t length) {
  ipc_router_header h;
  uint32_t header = 0;
  if (ipc_router_header_parse(bytes, length, &h, &header) != 0) return 0;
  const uint64_t total = (uint64_t)header + h.size + ((4 - (h.size & 3)) & 3);
  return total > 0xFFFFFFFFull ? 0 : (uint32_t)total;
}

int ipc_router_header_encode(const ipc_router_header *h, ipc_router_packet **packet) {
  uint8_t b[IPC_ROUTER_V1_HEADER_SIZE];
  uint32_t n;
  if (h->version == 1) {
    const uint32_t *w = &h->version;
    for (int i = 0; i < 8; i++) put32(b + 4 * i, w[i]);
    n = IPC_ROUTER_V1_HEADER_SIZE;
  } else if (h->version == 3) {
    memset(b, 0, sizeof b);
    b[0] = 3;
    b[1] = (uint8_t)h->type;
    b[2] = h->confirm_rx ? 1 : 0;
    put32(b + 4, h->size);
    put16(b + 8, h->src_node_id);
    put16(b + 10, h->src_port_id);
    n = IPC_ROUTER_V3_HEADER_SIZE;
    if (h->type == IPC_ROUTER_MSG_DATA_TO_NAME && (h->dst_node_id > kShort16 || h->dst_port_id > kShort16)) {
      put16(b + 12, kShort16);
      put16(b + 14, kShort16);
      b[3] = 3;
      b[16] = 3;
      b[17] = kOptionDest32;
      put32(b + 20, h->dst_node_id);
      put32(b + 24, h->dst_port_id);
      n = 28;
    } else {
      put16(b + 12, h->dst_node_id);
      put16(b + 14, h->dst_port_id);
    }
  } else {
    return IPC_ROUTER_STATUS_NO_MEM;
  }
  return ipc_router_packet_push(packet, b, n) == 0 ? 0 : IPC_ROUTER_STATUS_NO_MEM;
}

int ipc_router_header_decode(ipc_router_packet **packet, ipc_router_header *h) {
  if (!packet || !*packet) return -1;
  // A header split across buffers is gathered first.
  uint8_t b[IPC_ROUTER_V3_HEADER_SIZE + 4 * 255];
  const uint32_t have = ipc_router_packet_length(*packet);
  const uint32_t want = have < sizeof b ? have : (uint32_t)sizeof b;
  const uint8_t *flat = ipc_router_packet_peek(*packet, want);
  if (!flat) {
    ipc_router_packet *copy = ipc_router_packet_dup(*packet);
    if (!copy) return -1;
    memcpy(b, copy->data, want);
    ipc_router_packet_free(copy);
    flat = b;
  }
  uint32_t n = 0;
  if (ipc_router_header_parse(flat, want, h, &n) != 0) return -1;
  return ipc_router_packet_pull(packet, nullptr, n) == n ? 0 : -1;
}

void ipc_router_ctrl_msg_parse(const uint8_t bytes[IPC_ROUTER_CTRL_MSG_SIZE], ipc_router_ctrl_msg *msg) {
  msg->type = get32(bytes);
  for (int i = 0; i < 4; i++) msg->w[i] = get32(bytes + 4 + 4 * i);
}

void ipc_router_ctrl_msg_format(const ipc_router_ctrl_msg *msg, uint8_t bytes[IPC_ROUTER_CTRL_MSG_SIZE]) {
  put32(bytes, msg->type);
  for (int i = 0; i < 4; i++) put32(bytes + 4 + 4 * i, msg->w[i]);
}

uint16_t ipc_router_hello_checksum(const uint8_t bytes[IPC_ROUTER_CTRL_MSG_SIZE]) {
  return (uint16_t)~inet_cksum_add(0, bytes, IPC_ROUTER_CTRL_MSG_SIZE);
}
