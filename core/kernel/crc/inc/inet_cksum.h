/* The Internet checksum's one's-complement sum (RFC 1071), shared by the IP
 * stack, the IPC router's hello and the modem peer's packet gateway. */
#ifndef INET_CKSUM_H
#define INET_CKSUM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Folds the carries of a one's-complement sum back into its low 16 bits. */
static inline uint16_t inet_cksum_fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return (uint16_t)sum;
}

/* Adds len bytes to sum as little-endian 16-bit words, the order they lie in
 * on this machine, so the complement goes straight into a header field; an
 * odd last byte is a word's low byte. Returns the sum folded. */
static inline uint16_t inet_cksum_add(uint32_t sum, const uint8_t *bytes, uint32_t len) {
  uint64_t s = sum;
  uint32_t i = 0;
  for (; i + 1 < len; i += 2) s += (uint32_t)(bytes[i] | bytes[i + 1] << 8);
  if (i < len) s += bytes[i];
  return inet_cksum_fold(s);
}

#ifdef __cplusplus
}
#endif

#endif
