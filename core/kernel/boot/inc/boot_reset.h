// The image's reset entry: where the board jumps once the chip is up.
#ifndef BOOT_RESET_H
#define BOOT_RESET_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the image; returns only when the board's run has ended. */
void boot_reset_entry(void);

#ifdef __cplusplus
}
#endif

#endif
