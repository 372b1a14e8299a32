/* The modem data engine's side of BAM-DMUX as the board and the modem peer
 * share it: in the backing file after the hardware mutex page, two rings of
 * whole transfers (a 32-bit length, then the bytes), one towards the modem
 * (what the engine's transmit pipe consumed) and one towards this
 * processor (what the engine's receive pipe is to produce). Each ring has
 * one writer and one reader; the writer moves head, the reader tail. */
#ifndef MODEM_A2_H
#define MODEM_A2_H

#include <stdint.h>
#include <string.h>

#include "modem_link.h"

#define MODEM_A2_OFFSET (MODEM_MUTEX_PAGE_OFFSET + 0x1000u)
#define MODEM_A2_SIZE 0x40000u
#define MODEM_A2_RING_BYTES (MODEM_A2_SIZE / 2 - 64u)
#define MODEM_A2_TO_MODEM 0u
#define MODEM_A2_TO_APPS 1u
/* Board to peer: a wire bit beside the IPC bits, "transfers for you". */
#define MODEM_A2_NOTIFY_BIT 16u
/* Peer to board: a wire word that is no interrupt line, "transfers for the
 * application processor", also sent when the peer took transfers out. */
#define MODEM_A2_WORD 0x100u
/* A transfer is at most one receive buffer. */
#define MODEM_A2_MAX_TRANSFER 4096u

#ifdef __cplusplus
namespace modem_a2 {

struct ring {
  volatile uint32_t head, tail;
  uint32_t pad[14];
  uint8_t data[MODEM_A2_RING_BYTES];
};

inline ring *ring_at(void *area, uint32_t which) {
  return reinterpret_cast<ring *>(static_cast<uint8_t *>(area) + which * (MODEM_A2_SIZE / 2));
}

inline uint32_t used(const ring *r) {
  uint32_t h = r->head, t = r->tail;
  if (h >= MODEM_A2_RING_BYTES || t >= MODEM_A2_RING_BYTES) return MODEM_A2_RING_BYTES; // broken: nothing fits
  return (h + MODEM_A2_RING_BYTES - t) % MODEM_A2_RING_BYTES;
}

inline void copy_in(ring *r, uint32_t at, const uint8_t *src, uint32_t n) {
  uint32_t first = n < MODEM_A2_RING_BYTES - at ? n : MODEM_A2_RING_BYTES - at;
  memcpy(r->data + at, src, first);
  memcpy(r->data, src + first, n - first);
}
inline void copy_out(const ring *r, uint32_t at, uint8_t *dst, uint32_t n) {
  uint32_t first = n < MODEM_A2_RING_BYTES - at ? n : MODEM_A2_RING_BYTES - at;
  memcpy(dst, r->data + at, first);
  memcpy(dst + first, r->data, n - first);
}

// Whether a transfer of len bytes fits now.
inline bool fits(const ring *r, uint32_t len) { return used(r) + 4 + len < MODEM_A2_RING_BYTES; }

// Appends one transfer; false when it does not fit (nothing written).
inline bool put(ring *r, const uint8_t *bytes, uint32_t len) {
  if (len > MODEM_A2_MAX_TRANSFER || !fits(r, len)) return false;
  uint32_t h = r->head;
  uint8_t l[4];
  memcpy(l, &len, 4);
  copy_in(r, h, l, 4);
  copy_in(r, (h + 4) % MODEM_A2_RING_BYTES, bytes, len);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  r->head = (h + 4 + len) % MODEM_A2_RING_BYTES;
  return true;
}

// Takes the oldest transfer into out (room for MODEM_A2_MAX_TRANSFER);
// its length, or -1 when the ring is empty, -2 when what the writer left is
// inconsistent (the ring is then emptied).
inline int32_t take(ring *r, uint8_t *out) {
  uint32_t u = used(r);
  if (u == 0) return -1;
  uint32_t t = r->tail, len = 0;
  uint8_t l[4];
  if (u >= MODEM_A2_RING_BYTES || u < 4) goto broken;
  copy_out(r, t, l, 4);
  memcpy(&len, l, 4);
  if (len > MODEM_A2_MAX_TRANSFER || len > u - 4) goto broken;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  copy_out(r, (t + 4) % MODEM_A2_RING_BYTES, out, len);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  r->tail = (t + 4 + len) % MODEM_A2_RING_BYTES;
  return (int32_t)len;
broken: {
  uint32_t h = r->head;
  if (h < MODEM_A2_RING_BYTES) r->tail = h;
  return -2;
}
}

}  // namespace modem_a2
#endif

#endif
