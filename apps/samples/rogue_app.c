/* Sample application that misbehaves as the mailbox's param asks: reads
 * firmware memory (1), jumps there (2), runs an undefined instruction (3),
 * makes an unaligned exclusive load (4), stores into its own code (5).
 * words[0] holds the address. */
#include "hx_module.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  volatile uint32_t *target = (volatile uint32_t *)hx_mb.words[0];
  switch (hx_mb.param) {
  case 1:
    hx_mb.result = *target;
    break;
  case 2:
    ((void (*)(void))target)();
    break;
  case 3:
    __asm__ volatile(".word 0xe7f000f0"); /* permanently undefined */
    break;
  case 4: {
    uint32_t v;
    __asm__ volatile("ldrex %0, [%1]" : "=r"(v) : "r"((uint8_t *)&hx_mb.words[1] + 1));
    hx_mb.result = v;
    break;
  }
  case 5:
    *(volatile uint32_t *)(uintptr_t)hx_module_start = 0;
    break;
  default:
    break;
  }
  hx_mb.state = 2; /* survived */
}
