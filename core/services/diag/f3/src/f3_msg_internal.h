// The message service's state and record layouts, shared by the sends, the
// drain's expanders and the mask commands.
#ifndef F3_MSG_INTERNAL_H
#define F3_MSG_INTERNAL_H

#include <cstdint>

#include "f3_msg.h"

#include <cstddef>

static_assert(sizeof(f3_msg_const) == 12 && offsetof(f3_msg_const, ssid) == 2 && offsetof(f3_msg_const, level) == 4 &&
              offsetof(f3_msg_const, text) == 8);
static_assert(sizeof(f3_msg_const_full) == 16 && offsetof(f3_msg_const_full, file) == 12);

namespace f3 {

constexpr uint8_t kCodeExtRecord = 0x7E; // compact record of an extended send
constexpr uint8_t kCodeExtMsg = 0x79;    // extended message packet (text travels)
constexpr uint8_t kCodeHashed = 0x92;    // compact record; hashed message packet
constexpr uint8_t kCodeIdPrefix = 0x98;  // message-id prefix in front of a packet
constexpr uint8_t kCodeLegacy = 31;
constexpr uint32_t kMaxText = 512;       // format and file in a packet, each
constexpr uint32_t kMaxTraceArgs = 9;
constexpr uint32_t kMaxRecordArgs = 255; // nargs is one byte
constexpr uint8_t kStreams = 2;
// The drain gathers a packet of at most this many bytes into one piece
// before framing it.
constexpr uint32_t kWholeMax = 384;

// Header of every record and packet: 12 bytes.
struct __attribute__((packed)) msg_hdr {
  uint8_t code;
  uint8_t ts_type;
  uint8_t nargs;
  uint8_t drops;
  uint32_t ts_lo;
  uint32_t ts_hi;
};
static_assert(sizeof(msg_hdr) == 12);

// Compact record in the ring (code 0x92): header, record address, hashed
// flag, arguments.
struct __attribute__((packed)) compact_rec {
  msg_hdr hdr;
  uint32_t desc;
  uint32_t hashed;
};
static_assert(sizeof(compact_rec) == 20);

// Compact record of an extended send (code 0x7E): no hashed word.
struct __attribute__((packed)) ext_rec {
  msg_hdr hdr;
  uint32_t desc;
};
static_assert(sizeof(ext_rec) == 16);

// The message-id prefix.
struct __attribute__((packed)) id_prefix {
  uint8_t code; // 0x98
  uint8_t version;
  uint16_t one;
  uint32_t id;
};
static_assert(sizeof(id_prefix) == 8);

// The legacy packet of request 31 and of the legacy-mode expansion.
struct __attribute__((packed)) legacy_pkt {
  uint8_t code;
  uint16_t quantity;
  uint32_t drop_count;
  uint32_t total;
  uint8_t level;
  char file[13];
  uint16_t line;
  char format[40];
  uint32_t args[3];
  uint32_t ts_lo;
  uint32_t ts_hi;
};
static_assert(sizeof(legacy_pkt) == 87);

struct service {
  uint8_t any_mask = 0; // bit 0 stream 1, bit 1 stream 2
  uint8_t initialised = 0;
  uint8_t legacy = 0;
  uint8_t complete_packet = 1;
  uint32_t drops = 0;
  uint32_t total = 0;
};

extern service g;

// Run-time mask of ssid for stream 1 or 2; null outside every range.
uint32_t *rt_mask(uint16_t ssid, uint8_t stream);
const f3_msg_range *range_of(uint16_t ssid);
void recompute_any_mask();
// The time stamp of a record: the low 10 bits of the first word cleared.
void stamp(msg_hdr *hdr);
bool is_hashed(const f3_msg_const *rec);
void register_expanders();

} // namespace f3

#endif
