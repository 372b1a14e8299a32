// The client core's and object interface's operations as the agent core
// reaches them.
#include "ostra_lwm2m_core_port.h"

#include <atomic>

namespace {
const lwm2m_core_ops kNone = {};
std::atomic<const lwm2m_core_ops *> g_ops{&kNone};
}  // namespace

extern "C" void ostra_lwm2m_core_ops_set(const lwm2m_core_ops *ops) { g_ops.store(ops ? ops : &kNone); }
extern "C" const lwm2m_core_ops *ostra_lwm2m_core_ops(void) { return g_ops.load(); }
