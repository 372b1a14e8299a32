/* The wire between the board's secure monitor and the secure world's OS: a
 * socket pair of packets (SOCK_SEQPACKET) that the board owns. The board
 * hands over one monitor call at a time; while it is in the secure world the
 * OS reads and writes the normal world's physical memory through the board,
 * then answers the call's result registers. Words are little-endian u32. */
#ifndef SW_WIRE_H
#define SW_WIRE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SW_LINK_CALL 1u    /* board to OS: kind, r0 (function id), r1 (arginfo), r2-r4, r5 */
#define SW_LINK_READ 2u    /* OS to board: kind, physical address, length */
#define SW_LINK_DATA 3u    /* board to OS: kind, status (0 or -1), the bytes */
#define SW_LINK_WRITE 4u   /* OS to board: kind, physical address, length, the bytes */
#define SW_LINK_WRITTEN 5u /* board to OS: kind, status (0 or -1) */
#define SW_LINK_RESULT 6u  /* OS to board: kind, r0, r1, r2, r3 */
#define SW_LINK_READY 7u   /* OS to board, once, when it serves calls */
/* The chip's secure registers, which only these reach (a read or write of
 * memory never does, whatever address the normal world passed): */
#define SW_LINK_REG_READ 8u  /* OS to board: kind, physical address (answered as SW_LINK_DATA, 4 bytes) */
#define SW_LINK_REG_WRITE 9u /* OS to board: kind, physical address, value (answered as SW_LINK_WRITTEN) */

/* The most bytes one read or write moves; longer ones go in pieces. */
#define SW_LINK_MAX_DATA 32768u
/* The largest packet on the wire. */
#define SW_LINK_MAX_PACKET (SW_LINK_MAX_DATA + 16u)

#ifdef __cplusplus
}
#endif

#endif
