/* The secure monitor's image-authentication service, as the board answers
 * it where no secure world runs (the secure world's OS answers it where its
 * peer is up, see board_secure.h): the loader hands over an ELF image's
 * metadata (headers and hash segment) and the loaded image, and the check
 * compares the digest of every loadable segment with the hash segment's. */
#ifndef BOARD_PIL_H
#define BOARD_PIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_PIL_INIT_IMAGE 0x2000201u    /* peripheral, metadata physical address */
#define BOARD_PIL_MEM_SETUP 0x2000202u     /* peripheral, image physical address, size */
#define BOARD_PIL_AUTH_RESET 0x2000205u    /* peripheral */
#define BOARD_PIL_SHUTDOWN 0x2000206u      /* peripheral: forget the image */
#define BOARD_PIL_PERIPHERAL_MODULE 25u

/* 0 on success, negative when refused. */
int32_t board_pil_smc(uint32_t function, const uint32_t *args, uint32_t nargs);

#ifdef __cplusplus
}
#endif

#endif
