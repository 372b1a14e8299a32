// Reset entry of the application processor: hands the processor to the kernel.
#include "boot_reset.h"

#include "tx_api.h"

extern "C" void boot_reset_entry(void) { tx_kernel_enter(); }

// The first threads are created here once the boot path creates them; until
// then the kernel runs only its own timer thread and idles.
extern "C" VOID tx_application_define(VOID *) {}
