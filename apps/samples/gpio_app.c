/* Sample application: registers a routine for rising edges of GPIO 30
 * through the GPIO interrupt kernel calls and counts the interrupts that
 * reach it, with their context word, in the mailbox. */
#include "hx_app.h"
#include "hx_print.h"

#define GPIO_APP_PIN 30u
#define GPIO_APP_CONTEXT 0x6A10C0DEu

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static uint32_t on_edge(uint32_t context) {
  hx_mb.callbacks++;
  hx_mb.last_data = context;
  return 0;
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  uint32_t args[10] = {(uint32_t)on_edge, GPIO_APP_CONTEXT, GPIOINT_TRIGGER_RISING};
  hx_mb.result = (uint32_t)hx_kernel_call(ZUBO_GPIOINT_ID_REGISTER, 0, GPIO_APP_PIN, args);
  if (hx_mb.result == 0) hx_mb.state = 1; /* registered */
  if (hx_mb.result == 0)
    hx_print("gpio_app: counting the rising edges of GPIO %u", (unsigned)GPIO_APP_PIN);
  else
    hx_print("gpio_app: failed: registering for GPIO %u's rising edges, result %d", (unsigned)GPIO_APP_PIN,
             (int)hx_mb.result);
}
