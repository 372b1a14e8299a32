// The agents' two queues: one for the module maker's own agent, one shared
// by the carrier agents. Posts never wait; after a post every agent task is
// woken, and each reads its own queue.
#define LWM2M_SRC "ostra_lwm2m_primitive"
#include "ostra_lwm2m_primitive.h"

#include <stdio.h>
#include <string.h>

#include "nimb_os.h"
#include "tx_api.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_debug.h"
#include "ostra_lwm2m_utils_generic.h"

namespace {

struct queue_slot {
  nimb_os_q_t queue;
  uint16_t instances;
  char name[LWM2M_QUEUE_NAME_SIZE];
};
queue_slot g_queues[LWM2M_QUEUES];
const char *const kTraceNames[LWM2M_QUEUES] = {"OSTRA", "OPER"};

// The queue holds whole records: two words on this target.
constexpr uint32_t kWords = (sizeof(lwm2m_primitive) + 3) / 4;
constexpr uint32_t kBufferBytes = 500;

uint32_t wake_bits(uint8_t id) {
  if (id == OSTRA_NIMB_TO_CL_ENABLE_REQ || id == OSTRA_NIMB_TO_CL_ENABLE_READ_REQ) return LWM2M_EV_ENABLE;
  if (id == OSTRA_NIMB_TO_CL_DISABLE_REQ || (id >= OSTRA_NIMB_TO_CL_ACK_REQ && id <= OSTRA_NIMB_TO_CL_NFYACK_LIST) ||
      (id >= OSTRA_NIMB_TO_CL_READ_REQ && id <= OSTRA_NIMB_TO_CL_GET_TYPE) || id == OSTRA_MONITOR_IND ||
      id == OSTRA_NFYACK_IND)
    return LWM2M_EV_REQUEST;
  return 0;
}

}  // namespace

extern "C" int32_t lwm2m_queue_index(uint32_t agent_id) {
  if (agent_id == 0) return 0;
  if (agent_id < LWM2M_AGENT_IDS) return 1;
  return -1;
}

extern "C" int32_t lwm2m_primitive_create(uint32_t agent_id) {
  int32_t qi = lwm2m_queue_index(agent_id);
  if (qi < 0) return -1;
  queue_slot &s = g_queues[qi];
  if (s.queue) return -1;
  snprintf(s.name, sizeof s.name, "LWM2M_Queue%d", (int)qi);
  nimb_os_attr_t attr = nullptr;
  uint32_t r = nimb_os_q_setAttrItem(&attr, 4, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_Q_ITEM_WORDS,
                                     NIMB_OS_Q_ITEM_BUFFER_SIZE, 0u, reinterpret_cast<uint32_t>(s.name), kWords,
                                     kBufferBytes);
  if (r == 0) r = nimb_os_q_init(&s.queue, &attr);
  if (attr) nimb_os_q_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  if (r != 0 || !s.queue) {
    s.queue = nullptr;
    return -1;
  }
  s.instances++;
  LWM2M_LOG("Successfully initialized #%d instance of %s queue", s.instances, kTraceNames[qi]);
  return 0;
}

extern "C" int32_t ostra_lwm2m_primitive_send(uint32_t agent_id, uint8_t id, void *payload) {
  int32_t qi = lwm2m_queue_index(agent_id);
  if (qi < 0) {
    LWM2M_ERR("PRIM Sent failed. INVALID ARGS ");
    return -1;
  }
  queue_slot &s = g_queues[qi];
  if (!s.queue) {
    LWM2M_ERR("PRIM Sent failed. INVALID HANDLE ");
    return -1;
  }
  uint32_t message[kWords] = {};
  lwm2m_primitive p{id, payload};
  memcpy(message, &p, sizeof p);
  if (nimb_os_q_tx(s.queue, message, TX_NO_WAIT, 0) != 0) {
    LWM2M_ERR("PRIM Sent failed.");
    return -1;
  }
  LWM2M_DBG("PRIM Send to %s agent: 0x%08X", s.name, (unsigned)reinterpret_cast<uintptr_t>(payload));
  if (uint32_t bits = wake_bits(id)) signalAllAgentTasks(bits);
  if (id == OSTRA_NIMB_TO_CL_ENABLE_REQ) tx_thread_sleep(nimb_os_ms2ticks(LWM2M_ENABLE_POST_SLEEP_MS));
  return 0;
}

extern "C" int32_t lwm2m_primitive_get(uint32_t agent_id, uint8_t *id, void **payload) {
  if (payload) *payload = nullptr;
  int32_t qi = lwm2m_queue_index(agent_id);
  if (qi < 0 || !id || !payload || !g_queues[qi].queue) return -1;
  uint32_t message[kWords] = {};
  if (nimb_os_q_rx(g_queues[qi].queue, message, TX_NO_WAIT) != 0) return -1;
  lwm2m_primitive p;
  memcpy(&p, message, sizeof p);
  *id = p.id;
  *payload = p.payload;
  LWM2M_DBG("PRIM Get on %s agent: 0x%08X (%s)", g_queues[qi].name, (unsigned)reinterpret_cast<uintptr_t>(p.payload),
            ostra_lwm2m_primitive_str(p.id));
  return 0;
}

extern "C" uint8_t lwm2m_primitive_ready(uint32_t agent_id) {
  int32_t qi = lwm2m_queue_index(agent_id);
  return qi >= 0 && g_queues[qi].instances != 0 && g_queues[qi].queue ? 1 : 0;
}

extern "C" void lwm2m_primitive_reset_state(void) {
  for (auto &s : g_queues) {
    if (s.queue) nimb_os_q_deinit(s.queue);
    memset(&s, 0, sizeof s);
  }
}
