/* Table-driven cyclic redundancy checks shared by the diagnostic framing, the
 * flash file system's page manager, the NAND driver and the item backups. */
#ifndef CRC_H
#define CRC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bit lengths are 16-bit counts: chain the step forms for longer data. */

/* Reflected CRC-16 (0x8408), initial 0xFFFF, final XOR 0xFFFF: CRC-16/X-25. */
uint16_t crc16_reflected_calc(const uint8_t *buf, uint16_t len_bits);
/* The same over whole bytes, continuing from seed (0 starts afresh; a
 * previous result continues it). */
uint16_t crc16_reflected_step(uint16_t seed, const uint8_t *buf, uint32_t len_bytes);
/* MSB-first CRC-16 (0x1021) over whole bytes, continuing from seed; seed 0
 * gives CRC-16/GENIBUS, whose complement is CRC-16/CCITT-FALSE. */
uint16_t crc16_step(uint16_t seed, const uint8_t *buf, uint16_t len_bytes);

/* CRC-30/CDMA (0x2030B9C7, initial and final XOR 0x3FFFFFFF). */
uint32_t crc30_calc(const uint8_t *buf, uint16_t len_bits);
uint32_t crc30_step(uint32_t seed, const uint8_t *buf, uint16_t len_bits);

/* MSB-first CRC-32 (0x04C11DB7) from seed with no final XOR: seed 0xFFFFFFFF
 * gives CRC-32/MPEG-2; pass the result back as the seed to chain. */
uint32_t crc32_calc_bits(const uint8_t *buf, uint16_t len_bits, uint32_t seed);

#ifdef __cplusplus
}
#endif

#endif
