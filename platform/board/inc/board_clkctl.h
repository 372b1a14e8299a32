/* The clock controller as the board models it: the global clock controller
 * (root generators, branches, the shared PLL and the frequency counter) and
 * the processor clock block's PLL and mux, with the model's test hooks. */
#ifndef BOARD_CLKCTL_H
#define BOARD_CLKCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_GCC_BASE 0x01800000u
#define BOARD_GCC_SIZE 0x00100000u
/* The processor clock block's registers the model keeps: the PLL's block
 * and the processor mux (the rest of 0x0B000000 belongs to other models). */
#define BOARD_APCS_BASE 0x0B000000u
#define BOARD_APCS_PLL_WINDOW 0x0B008000u
#define BOARD_APCS_MUX_WINDOW 0x0B010000u

/* Layout of the global controller. Root k (k < 32) sits at ROOT_BASE +
 * k x ROOT_STRIDE with its branch control registers at +0x40 + 4 j and
 * block resets at +0x80 + 4 j; a branch outside that range names its root
 * through board_clkctl_branch_root. Root 25 feeds the PWM counters'
 * branch, on the crystal oscillator undivided as the boot chain leaves it. */
#define BOARD_GCC_ROOT_BASE 0x50000u
#define BOARD_GCC_ROOT_STRIDE 0x100u
#define BOARD_GCC_GPLL0 0x21000u      /* PLL register block */
#define BOARD_GCC_PLL_VOTE 0x45000u   /* bit 0: the shared PLL */
#define BOARD_GCC_BRANCH_VOTE 0x45004u
#define BOARD_GCC_PRNG_CBCR 0x13004u
#define BOARD_GCC_PRNG_ROOT 0x50000u  /* the AHB root the RNG branch hangs on */
#define BOARD_GCC_DEBUG_CTL 0x74000u
#define BOARD_GCC_COUNTER_CTL 0x74004u
#define BOARD_GCC_COUNTER_STATUS 0x74008u
#define BOARD_GCC_XO_DIV4 0x30034u
#define BOARD_APCS_PLL 0x8018u
#define BOARD_APCS_ROOT 0x10008u
#define BOARD_XO_HZ 19200000u

/* Test hooks (they take the machine lock). */
uint32_t board_clkctl_peek(uint32_t phys);
/* Frequency of a global root (its offset) or of the processor mux (the
 * processor root's offset in the processor block, BOARD_APCS_ROOT with
 * bit 31 set); 0 when its source does not run. */
uint32_t board_clkctl_root_hz(uint32_t root);
uint32_t board_clkctl_cpu_hz(void);
/* Updates the processor mux has taken since the board came up. */
uint32_t board_clkctl_cpu_mux_updates(void);
/* Hz the frequency counter adds to what it measures (a counter that
 * disagrees with the clocks). */
void board_clkctl_set_counter_skew(int32_t hz);

#ifdef __cplusplus
}
#endif

#endif
