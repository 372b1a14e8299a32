// The G-Link shared-memory transport's FIFOs as bytes: the ring arithmetic,
// copies in and out with wrap-around, and the decoder of one command at a
// read index. Both ends use it (the firmware's transport and the modem
// peer), and the fuzz entry runs the decoder over any FIFO image: every
// length the other side wrote is bounded by the bytes it published before
// anything is read.
#ifndef XPORT_SMEM_WIRE_H
#define XPORT_SMEM_WIRE_H

#include <stdint.h>

namespace xport_smem {

// Items of the partition shared with the modem, named from this
// processor's side (host id 1): our transmit FIFO is 479, the modem's 480.
constexpr uint16_t kDescriptorItem = 478;
constexpr uint16_t kApssFifoItem = 479;
constexpr uint16_t kRemoteFifoItem = 480;
constexpr uint32_t kDescriptorSize = 32;
constexpr uint32_t kFifoSize = 16384;
constexpr uint32_t kMaxFragment = 4096;
constexpr uint32_t kMaxNameLen = 32;  // including the terminator
constexpr uint32_t kPartitionFlag = 0x40000000u;

enum cmd_id : uint16_t {
  CMD_VERSION = 0,
  CMD_VERSION_ACK = 1,
  CMD_OPEN = 2,
  CMD_CLOSE = 3,
  CMD_OPEN_ACK = 4,
  CMD_RX_INTENT = 5,
  CMD_RX_DONE = 6,
  CMD_RX_INTENT_REQ = 7,
  CMD_RX_INTENT_REQ_ACK = 8,
  CMD_TX_DATA = 9,
  CMD_UNUSED = 10,
  CMD_CLOSE_ACK = 11,
  CMD_TX_DATA_CONT = 12,
  CMD_READ_NOTIF = 13,
  CMD_RX_DONE_REUSE = 14,
  CMD_SIGNALS = 15,
  CMD_TRACER = 16,
  CMD_TRACER_CONT = 17,
};

constexpr uint32_t kFeaturePriority = 2;  // open and open ack carry the priority
constexpr uint32_t kFeatureTracer = 4;

// One direction's FIFO as a reader or writer sees it; size a multiple of 8.
struct ring {
  uint8_t *base;
  uint32_t size;
};

inline uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }

// Bytes published and not yet read (both indices below size).
inline uint32_t ring_used(uint32_t read, uint32_t write, uint32_t size) {
  return write >= read ? write - read : size - (read - write);
}
// Room for the writer: read minus write below it, else size minus what is
// in use (a full ring is never written: the writers keep slack).
inline uint32_t ring_free(uint32_t read, uint32_t write, uint32_t size) {
  return write < read ? read - write : size - (write - read);
}

// n bytes at offset at (below size), wrapping at the end; n at most size.
void ring_read(const ring &r, uint32_t at, void *dst, uint32_t n);
void ring_write(const ring &r, uint32_t at, const void *src, uint32_t n);
inline uint32_t ring_advance(uint32_t at, uint32_t n, uint32_t size) { return (uint32_t)(((uint64_t)at + n) % size); }

enum verdict {
  DECODED = 0,
  BAD_NAME_LEN,  // an open whose name is longer than 32 or than what was published
  SHORT,         // a command or its trailer runs past the write index
};

struct command {
  uint16_t id;
  uint16_t param1;
  uint32_t param2;
  // open: the name, terminated at its last byte (empty for length 0)
  char name[kMaxNameLen];
  // rx intent: the records (count of them) start here
  uint32_t records_at;
  uint32_t count;
  // data commands: the fragment word and where the fragment starts
  uint32_t frag_size;
  uint32_t remaining;
  uint32_t data_at;
  uint32_t next_read;  // after the command and its trailer, rounded to 8
};

// Decodes the command at read, with write the other side's published index
// (both below r.size, multiples of 8, as the caller checked). Data
// commands leave the fragment bound only by what was published (SHORT when
// it runs past write): the caller decides what the intent can take.
verdict decode(const ring &r, uint32_t read, uint32_t write, command *out);

// The 8-byte header of a command.
inline void header(uint8_t out[8], uint16_t id, uint16_t param1, uint32_t param2) {
  out[0] = (uint8_t)id;
  out[1] = (uint8_t)(id >> 8);
  out[2] = (uint8_t)param1;
  out[3] = (uint8_t)(param1 >> 8);
  for (int i = 0; i < 4; i++) out[4 + i] = (uint8_t)(param2 >> (8 * i));
}

}  // namespace xport_smem

#endif
