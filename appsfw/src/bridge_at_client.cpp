// The serial bridge reaches the application layer's AT client through what
// the image registers: the bridge sits below the AT interface.
#include "appsfw_image.h"
#include "m2m_nexo_at.h"
#include "tlx_bridge.h"

namespace {
constexpr tlx_bridge_at_client_ops kBridgeAtClient = {
    .clnt_start = m2m_nexo_at_clnt_start,
    .send_cmd = m2m_nexo_at_send_cmd,
};
}  // namespace

extern "C" void appsfw_bridge_at_client_register(void) { tlx_bridge_at_client_set(&kBridgeAtClient); }
