// The kernel's entry as the boot path calls it: the image's
// application-define hook in the initialisation context, then scheduling.
#include "tx_api.h"

static VOID define_trampoline(VOID *first_unused_memory) { tx_application_define(first_unused_memory); }

extern "C" VOID tx_kernel_enter(VOID) { tx_port_kernel_run(define_trampoline, nullptr); }
