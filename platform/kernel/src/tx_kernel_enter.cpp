// The kernel's entry as the boot path calls it: the application-define hook
// the image handed over, in the initialisation context, then scheduling.
#include "tx_api.h"

namespace {
VOID (*g_application_define)(VOID *) = nullptr;
}

extern "C" VOID tx_application_define_set(VOID (*define)(VOID *)) { g_application_define = define; }

extern "C" VOID tx_kernel_enter(VOID) {
  if (g_application_define) tx_port_kernel_run(g_application_define, nullptr);
}
