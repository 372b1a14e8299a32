// What the request manager's files share: the caller's module and the
// checks of addresses an application names, the bindings through which
// deliveries reach an application's own thread, and the trace sites.
#ifndef NIMB_RM_INTERNAL_H
#define NIMB_RM_INTERNAL_H

#include "f3_msg.h"
#include "nimb_rm.h"
#include "txm_module.h"

#define NIMB_TRACE(fmt) F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, fmt)
#define NIMB_TRACE_1(fmt, a) F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, fmt, a)
#define NIMB_TRACE_2(fmt, a, b) F3_MSG_2(F3_SSID_DFLT, F3_LVL_LOW, fmt, a, b)
#define NIMB_TRACE_6(fmt, a, b, c, d, e, f)                                                                  \
  do {                                                                                                       \
    F3_MSG_SITE_(F3_SSID_DFLT, F3_LVL_LOW, fmt);                                                             \
    f3_msg_send_var(&f3_site_, 6, (uint32_t)(a), (uint32_t)(b), (uint32_t)(c), (uint32_t)(d), (uint32_t)(e), \
                    (uint32_t)(f));                                                                          \
  } while (0)

namespace nimb_rm {

// The module of the calling thread; null for the firmware's own threads.
TXM_MODULE_INSTANCE *calling_module();

// [address, address + length) lies in the module's data (or the memory the
// firmware shares with it). The firmware's own contexts (no module) name
// firmware memory, which is not checked.
bool in_module(const void *module, uint32_t address, uint32_t length);
inline bool in_context(const nimb_rm_context *c, uint32_t address, uint32_t length) {
  return in_module(c ? c->module : nullptr, address, length);
}

// A submitted descriptor of a direct call from a module: binds its function
// to the module's callback thread for the context's family. 0 or -1.
int32_t bind_direct(nimb_rm_context *context, uint16_t family, const nimb_rm_callback_descriptor *descriptor);

// A module that opens its context again has been started again: the
// module manager has unbound its callbacks, so its descriptors bind anew.
void forget_bindings(nimb_rm_context *context);

// Forgets the previous kernel run's state (tests boot several runs).
void dispatch_reset();
void deliver_reset();

// The context list, for the support tasks' reply lookups.
nimbList_record *contexts();

}  // namespace nimb_rm

#endif
