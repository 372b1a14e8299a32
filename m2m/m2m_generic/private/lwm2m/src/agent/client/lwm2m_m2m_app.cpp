// The application layer's main task: it gives the agent's client core,
// application API and SMS API to the layers below that reach them through
// tables (the agent core, the object interface, request family 25, the SMS
// manager), opens its own API handle, and creates the agent's service task.
#include "lwm2m_m2m_app.h"

#include "lwm2m_agent_client.h"
#include "lwm2m_sms_nimb.h"
#include "nimb_lwm2m.h"
#include "nimb_os_task.h"
#include "nimb_rm_lwm2m.h"
#include "ostra_lwm2m_main.h"
#include "ostra_lwm2m_utils_files.h"

#define LWM2M_SRC "m2m_app"
#include "ostra_lwm2m_utils_debug.h"

extern "C" const nimb_rm_lwm2m_ops nimb_lwm2m_family_ops;

namespace {

NIMB_LWM2M_HANDLE g_handle;

void on_event(void *, uint32_t event, uint32_t size, void *, void *) {
  LWM2M_DBG("m2m_app: agent event %u (%u bytes)", static_cast<unsigned>(event), static_cast<unsigned>(size));
}

void service_entry(ULONG) { lwm2m_agent_main(); }

}  // namespace

extern "C" int32_t m2m_app_start_agent(void) {
  lwm2m_agent_client_install();
  lwm2m_sms_manager_ops_set(lwm2m_sms_nimb_ops());
  nimb_rm_lwm2m_ops_set(&nimb_lwm2m_family_ops);
  if (!g_handle && nimb_lwm2m_init(&g_handle, on_event, nullptr) != 1) LWM2M_ERR("m2m_app: no LwM2M handle");
  // Without the agents' folder no agent can be configured: the service
  // task is not made (it disturbed the AT port's timing in the image's
  // tests even when it found nothing to start).
  if (ostra_lwm2m_utils_files_isDir("lwm2m") != 0) return 0;
  nimb_task_record *t = nullptr;
  if (nimb_os_task_create(&t, "lwm2m", service_entry, 0, LWM2M_SERVICE_STACK, LWM2M_SERVICE_PRIORITY,
                          LWM2M_SERVICE_PRIORITY) != 0) {
    LWM2M_ERR("m2m_app: lwm2m task not created");
    return -1;
  }
  return 0;
}

namespace {
void m2m_app_entry(ULONG) { m2m_app_start_agent(); }
}  // namespace

// The task is made here rather than by the start-up framework, which would
// wait for its handshake: at priority 230 a spinning application of higher
// priority would hold the whole start-up (and the shutdown after it).
extern "C" void m2m_app_rcinit(void) {
  nimb_task_record *t = nullptr;
  if (nimb_os_task_create(&t, "m2m_app", m2m_app_entry, 0, M2M_APP_STACK, M2M_APP_PRIORITY, M2M_APP_PRIORITY) != 0)
    LWM2M_ERR("m2m_app: task not created");
}
