// The data-call layer's operations, as the image registered them.
#include "net_dss.h"

namespace {
const net_dss_ops *g_ops = nullptr;
}  // namespace

extern "C" void net_dss_set(const net_dss_ops *ops) { g_ops = ops; }

// With no data-call layer registered a bind or a send is refused, as the
// layer refuses a handle it does not know, and no handle is the caller's.
extern "C" int net_dss_nipd_register_callback(net_dss_hndl handle, void *user_data, net_dss_nipd_cb callback) {
  return g_ops ? g_ops->nipd_register_callback(handle, user_data, callback) : -1;
}

extern "C" int net_dss_nipd_send(net_dss_hndl handle, const void *data, uint32_t length, uint8_t kind) {
  return g_ops ? g_ops->nipd_send(handle, data, length, kind) : -1;
}

extern "C" int net_dss_caller_owns(net_dss_hndl handle) { return g_ops ? g_ops->caller_owns(handle) : 0; }
