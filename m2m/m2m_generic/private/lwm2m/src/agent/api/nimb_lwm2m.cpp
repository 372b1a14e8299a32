// The application LwM2M API: handles on one list, requests copied and
// posted to the agents' queues, events forwarded to the handles.
#define LWM2M_SRC "nimb_lwm2m"
#include "nimb_lwm2m.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "nimb_os.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_utils_debug.h"
#include "tx_api.h"

namespace {

struct handle_node {
  NIMB_LWM2M_HANDLE_S *handle;
  handle_node *next;  // towards the earlier added
};

handle_node *g_list;  // the last added first
nimb_os_mtx_t g_list_mtx;
std::atomic<int> g_list_state{0};  // 0 none, 1 being made, 2 made

bool list_lock() {
  int expect = 0;
  if (g_list_state.compare_exchange_strong(expect, 1)) {
    nimb_os_attr_t attr = nullptr;
    nimb_os_mtx_t m = nullptr;
    if (nimb_os_mtx_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_MTX_ITEM_INHERIT,
                                0u, reinterpret_cast<uint32_t>("nimbLwm2mList"), 1u) == 0)
      nimb_os_mtx_init(&m, &attr);
    if (attr) nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
    g_list_mtx = m;
    g_list_state.store(m ? 2 : 0);
  }
  while (g_list_state.load() == 1) tx_thread_relinquish();
  return g_list_state.load() == 2 && nimb_os_mtx_get(g_list_mtx, TX_WAIT_FOREVER) == 0;
}
void list_unlock() { nimb_os_mtx_put(g_list_mtx); }

// Only an agent task's own identifier is touched: another caller would
// claim a registry slot it never gives back.
void select_agent(uint8_t agent_id) {
  if (agent_id == 0 && lwm2m_trace_agent_name()) setTaskIdentifier(0, 0);
}

int32_t post(uint8_t agent_id, uint8_t primitive, void *record) {
  if (ostra_lwm2m_primitive_send(agent_id, primitive, record) != 0) {
    nimb_os_free(record);
    return 0;
  }
  return 1;
}

// {handle, byte}: disable, ack and get status.
int32_t post_handle_request(NIMB_LWM2M_HANDLE h, uint8_t agent_id, uint8_t primitive, uint8_t value) {
  if (!lwm2m_primitive_ready(agent_id)) return 0;
  auto *r = static_cast<lwm2m_handle_request *>(nimb_os_calloc(1, sizeof(lwm2m_handle_request)));
  if (!r) return 0;
  r->handle = h;
  r->value = value;
  return post(agent_id, primitive, r);
}

const char *const kDataOps[] = {"READ", "WRITE", "EXEC", "STS", "SET", "GET", "MON", "NWIST", "TYPE"};

// The notify-acknowledge requests need a running agent with a queue.
int32_t nfyack_agent_ok(uint8_t agent) {
  if (isAgentRunning(agent) != 0) {
    LWM2M_ERR("Agent Id %d is not active", agent);
    return -2;
  }
  if (!lwm2m_primitive_ready(agent)) {
    LWM2M_ERR("Primitive not ready for Agent Id %d", agent);
    return -2;
  }
  return 1;
}

struct known_server {
  uint8_t id;
  const char *uri;
  uint8_t bootstrap;
};
// The carrier's servers a type-0 switch names by id.
const known_server kKnownServers[] = {
    {0, "coaps://bootstrap.krv-dm.net:5684", 1},      {10, "coaps://bs.carrier-dm.net:5684", 1},
    {11, "coaps://dm.carrier-dm.net:5684", 0},        {12, "coap://dm.carrier-dm.net:5683", 0},
    {20, "coaps://bs-test.carrier-dm.net:5684", 1},
};

}  // namespace

extern "C" int32_t nimb_lwm2m_init(NIMB_LWM2M_HANDLE *handle, nimb_lwm2m_cb callback, void *user) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle || !callback) return -1;
  auto *h = static_cast<NIMB_LWM2M_HANDLE_S *>(nimb_os_calloc(1, sizeof(NIMB_LWM2M_HANDLE_S)));
  auto *n = static_cast<handle_node *>(nimb_os_calloc(1, sizeof(handle_node)));
  if (!h || !n) {
    LWM2M_ERR("%s@%d: not enough memory in heap for data management", __func__, __LINE__);
    nimb_os_free(h);
    nimb_os_free(n);
    return 0;
  }
  h->callback = callback;
  h->user = user;
  h->self = h;
  if (!list_lock()) {
    nimb_os_free(h);
    nimb_os_free(n);
    return 0;
  }
  n->handle = h;
  n->next = g_list;
  g_list = n;
  list_unlock();
  LWM2M_DBG("%s@%d: plClient is %lX", __func__, __LINE__, (unsigned long)reinterpret_cast<uintptr_t>(h));
  *handle = h;
  return 1;
}

extern "C" int32_t nimb_lwm2m_deinit(NIMB_LWM2M_HANDLE handle) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle) return -1;
  if (!list_lock()) return 0;
  handle_node *found = nullptr;
  for (handle_node **at = &g_list; *at; at = &(*at)->next)
    if (memcmp((*at)->handle, handle, sizeof *handle) == 0) {
      found = *at;
      *at = found->next;
      break;
    }
  list_unlock();
  if (!found) return 0;
  nimb_os_free(found->handle);
  nimb_os_free(found);
  return 1;
}

extern "C" int32_t nimb_lwm2m_change_agent_id(NIMB_LWM2M_HANDLE handle, uint8_t agent_id) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle) return -1;
  handle->control_agent_id = agent_id;
  return 1;
}

extern "C" int32_t nimb_lwm2m_agent_config(NIMB_LWM2M_HANDLE handle, uint8_t agent_id) {
  LWM2M_DBG("%s@%d: entering for agent id %d", __func__, __LINE__, agent_id);
  if (!handle || agent_id >= 4) {
    LWM2M_ERR("%s@%d: invalid parameter", __func__, __LINE__);
    return -1;
  }
  handle->data_agent_id = agent_id;
  return 1;
}

extern "C" int32_t nimb_lwm2m_enable(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_ENABLE_PARAMS_T *params) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle || !params || params->read > 1) return -1;
  uint8_t agent = handle->control_agent_id;
  select_agent(agent);
  if (!lwm2m_primitive_ready(agent)) return 0;
  auto *r = static_cast<lwm2m_enable_record *>(nimb_os_calloc(1, sizeof(lwm2m_enable_record)));
  if (!r) return 0;
  r->handle = handle;
  r->mode = params->mode;
  r->apn_class = params->apn_class;
  r->guard_request_s = params->guard_request_s;
  r->guard_release_s = params->guard_release_s;
  uint8_t primitive = OSTRA_NIMB_TO_CL_ENABLE_READ_REQ;
  if (params->read) {
    LWM2M_LOG("NIMB ENABLE READ cmd for agent #%d", agent);
  } else {
    primitive = OSTRA_NIMB_TO_CL_ENABLE_REQ;
    LWM2M_LOG("NIMB ENABLE for agent #%d: apnclass=%d guardRequestEventSecs=%d guardReleaseEventSecs=%d mode=%d", agent,
              r->apn_class, r->guard_request_s, r->guard_release_s, r->mode);
    setPdpManagedByUser(0);
  }
  int32_t res = post(agent, primitive, r);
  if (res != 1) setPdpManagedByUser(1);
  return res;
}

extern "C" int32_t nimb_lwm2m_disable(NIMB_LWM2M_HANDLE handle) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle) return -1;
  uint8_t agent = handle->control_agent_id;
  select_agent(agent);
  LWM2M_LOG("NIMB DISABLE for agent #%d", agent);
  setPdpManagedByUser(0);
  int32_t res = post_handle_request(handle, agent, OSTRA_NIMB_TO_CL_DISABLE_REQ, agent);
  if (res != 1) setPdpManagedByUser(1);
  return res;
}

extern "C" int32_t nimb_lwm2m_ack(NIMB_LWM2M_HANDLE handle, const uint8_t *action) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle || !action) return -1;
  if (*action != 1) {
    LWM2M_ERR("%s@%d: received ack with invalid value (%d)", __func__, __LINE__, *action);
    return -1;
  }
  uint8_t agent = handle->control_agent_id;
  select_agent(agent);
  LWM2M_LOG("NIMB ACK for agent #%d: action=%d", agent, *action);
  return post_handle_request(handle, agent, OSTRA_NIMB_TO_CL_ACK_REQ, *action);
}

extern "C" int32_t nimb_lwm2m_get_stat(NIMB_LWM2M_HANDLE handle) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle) return -1;
  uint8_t agent = handle->control_agent_id;
  select_agent(agent);
  LWM2M_LOG("NIMB GET STAT (%d)", agent);
  return post_handle_request(handle, agent, OSTRA_NIMB_TO_CL_GET_STAT_REQ, agent);
}

extern "C" int32_t lwm2m_post_data_request(uint8_t primitive, uint8_t agent_id, NIMB_LWM2M_HANDLE handle,
                                           const NIMB_LWM2M_URI_T *uri, void *data, uint32_t length, uint8_t owned) {
  if (primitive < OSTRA_NIMB_TO_CL_READ_REQ || primitive > OSTRA_NIMB_TO_CL_GET_TYPE ||
      !lwm2m_primitive_ready(agent_id)) {
    if (owned) nimb_os_free(data);
    return 0;
  }
  auto *r = static_cast<lwm2m_data_request *>(nimb_os_calloc(1, sizeof(lwm2m_data_request)));
  if (!r) {
    if (owned) nimb_os_free(data);
    return 0;
  }
  r->handle = handle;
  if (uri) {
    r->uri_length = uri->uri_len;
    r->object = uri->obj_id;
    r->instance = uri->obj_inst_id;
    r->resource = uri->res_id;
    r->resource_instance = uri->res_inst_id;
  }
  r->data = data;
  r->data_length = length;
  r->agent_id = handle ? handle->data_agent_id : agent_id;
  LWM2M_LOG("NIMB %s for agent #%d: %d bytes to /%d/%d/%d/%d (%d)", kDataOps[primitive - OSTRA_NIMB_TO_CL_READ_REQ],
            agent_id, (int)length, r->object, r->instance, r->resource, r->resource_instance, r->uri_length);
  if (ostra_lwm2m_primitive_send(agent_id, primitive, r) != 0) {
    if (owned) nimb_os_free(data);
    nimb_os_free(r);
    return 0;
  }
  return 1;
}

extern "C" int32_t nimb_lwm2m_read(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri, void *buffer,
                                   uint32_t size) {
  LWM2M_TRACE(LWM2M_LVL_WARNING, "%s@%d: entering", __func__, __LINE__);
  if (!handle || !uri || !buffer || !size) return -1;
  uint8_t agent = handle->data_agent_id;
  if (isAgentRunning(agent) != 0) {
    LWM2M_ERR("Agent Id %d is not valid", agent);
    return -2;
  }
  if (agent == 2 && uri->obj_id == 16 && uri->res_id == 0 && uri->res_inst_id == 0) {
    LWM2M_ERR("Agent Id %d is not allowed to read the resource /%d/%d/%d", agent, uri->obj_id, uri->obj_inst_id,
              uri->res_id);
    return -2;
  }
  select_agent(agent);
  return lwm2m_post_data_request(OSTRA_NIMB_TO_CL_READ_REQ, agent, handle, uri, buffer, size, 0);
}

extern "C" int32_t nimb_lwm2m_write(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri, const void *data,
                                    uint32_t size) {
  LWM2M_TRACE(LWM2M_LVL_WARNING, "%s@%d: entering", __func__, __LINE__);
  if (!handle || !uri || !data) return -1;
  uint8_t agent = handle->data_agent_id;
  if (isAgentRunning(agent) != 0) {
    LWM2M_ERR("Agent Id %d is not valid", agent);
    return -2;
  }
  void *copy = nimb_os_calloc(1, size ? size : 1);
  if (!copy) {
    LWM2M_ERR("Error: not enough memory in heap for data management");
    return 0;
  }
  memcpy(copy, data, size);
  select_agent(agent);
  return lwm2m_post_data_request(OSTRA_NIMB_TO_CL_WRITE_REQ, agent, handle, uri, copy, size, 1);
}

extern "C" int32_t nimb_lwm2m_exec(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle || !uri) return -1;
  uint8_t agent = handle->data_agent_id;
  if (isAgentRunning(agent) != 0) {
    LWM2M_ERR("Agent Id %d is not valid", agent);
    return -2;
  }
  select_agent(agent);
  return lwm2m_post_data_request(OSTRA_NIMB_TO_CL_EXEC_REQ, agent, handle, uri, nullptr, 0, 0);
}

extern "C" int32_t nimb_lwm2m_set(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri, const void *data,
                                  uint32_t size) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle || !uri || !data || !size) return -1;
  uint8_t agent = handle->control_agent_id;
  void *copy = nimb_os_calloc(1, size);
  if (!copy) return 0;
  memcpy(copy, data, size);
  select_agent(agent);
  return lwm2m_post_data_request(OSTRA_NIMB_TO_CL_SET_REQ, agent, handle, uri, copy, size, 1);
}

extern "C" int32_t nimb_lwm2m_get(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri, void *buffer,
                                  uint32_t size) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle || !uri || !buffer || !size) return -1;
  uint8_t agent = handle->control_agent_id;
  select_agent(agent);
  return lwm2m_post_data_request(OSTRA_NIMB_TO_CL_GET_REQ, agent, handle, uri, buffer, size, 0);
}

extern "C" int32_t nimb_lwm2m_get_resource_type(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri,
                                                uint8_t *type) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle || !uri || !type) return -1;
  uint8_t agent = handle->data_agent_id;
  if (isAgentRunning(agent) != 0) {
    LWM2M_ERR("Agent Id is not valid");
    return -2;
  }
  select_agent(agent);
  return lwm2m_post_data_request(OSTRA_NIMB_TO_CL_GET_TYPE, agent, handle, uri, type, 2, 0);
}

extern "C" int32_t nimb_lwm2m_mon(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri, const uint8_t value[2]) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle || !uri || !value) return -1;
  uint8_t agent = handle->control_agent_id;
  auto *copy = static_cast<uint8_t *>(nimb_os_malloc(2));
  if (!copy) {
    LWM2M_ERR("%s@%d: not enough heap", __func__, __LINE__);
    return 0;
  }
  memcpy(copy, value, 2);
  select_agent(agent);
  lwm2m_post_data_request(OSTRA_NIMB_TO_CL_MON_REQ, agent, handle, uri, copy, 2, 1);
  return 1;
}

extern "C" int32_t nimb_lwm2m_newinst(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri,
                                      const uint8_t agent_bytes[2]) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle || !uri || !agent_bytes) return -1;
  uint8_t agent = handle->data_agent_id;
  auto *copy = static_cast<uint8_t *>(nimb_os_malloc(2));
  if (!copy) {
    LWM2M_ERR("%s@%d: not enough heap", __func__, __LINE__);
    return 0;
  }
  memcpy(copy, agent_bytes, 2);
  select_agent(agent);
  lwm2m_post_data_request(OSTRA_NIMB_TO_CL_NEW_INST_REQ, agent, handle, uri, copy, 2, 1);
  return 1;
}

extern "C" int32_t nimb_lwm2m_sts(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_STS_REQ_T *q) {
  LWM2M_TRACE(LWM2M_LVL_WARNING, "%s@%d: entering", __func__, __LINE__);
  if (!handle || !q) return -1;
  uint8_t agent = handle->data_agent_id;
  if (!getActiveAgentClientRecord(agent)) {
    LWM2M_ERR("Agent Id is not valid");
    return -2;
  }
  if (!lwm2m_primitive_ready(agent)) {
    LWM2M_ERR("agent (%d) not ready for processing requests", agent);
    return 0;
  }
  bool plain = q->type == 0 || q->type == 5;
  if ((q->type == 3 || q->type == 4 || q->type > 5) ||
      (!plain && (!q->uri || q->uri_len == 0 || q->bootstrap > 1))) {
    LWM2M_ERR("%s@%d: invalid params", __func__, __LINE__);
    return -1;
  }
  if (!plain && strncmp(q->uri, "coap://", q->uri_len < 7 ? q->uri_len : 7) != 0 &&
      strncmp(q->uri, "coaps://", q->uri_len < 8 ? q->uri_len : 8) != 0) {
    LWM2M_ERR("%s@%d: malformed URL", __func__, __LINE__);
    return 0;
  }
  if (!plain && q->uri_len < 7) {
    LWM2M_ERR("%s@%d: malformed URL", __func__, __LINE__);
    return 0;
  }
  const known_server *ks = nullptr;
  if (q->type == 0) {
    for (const auto &k : kKnownServers)
      if (k.id == q->server_id) ks = &k;
    if (!ks) {
      LWM2M_ERR("%s@%d: server specified not existent", __func__, __LINE__);
      return 0;
    }
  }
  uint32_t size = q->type == 0 ? 128u + 3u : q->uri_len + 3u;
  char *text = nullptr;
  uint32_t length = 0;
  if (q->type != 5) {
    text = static_cast<char *>(nimb_os_calloc(1, size));
    if (!text) {
      LWM2M_ERR("%s@%d: not enough heap", __func__, __LINE__);
      return 0;
    }
    if (ks)
      snprintf(text, size, "%s,%d", ks->uri, ks->bootstrap);
    else
      snprintf(text, size, "%.*s,%d", (int)q->uri_len, q->uri, q->bootstrap);
    length = static_cast<uint32_t>(strlen(text));
  }
  NIMB_LWM2M_URI_T uri = {static_cast<uint8_t>(q->type == 5 ? 5 : 3), 0, 0, 0, 0};
  LWM2M_LOG("NIMB STS for agent (%d)", agent);
  select_agent(agent);
  // The bootstrap flag travels in the request's flag byte.
  if (lwm2m_post_data_request(OSTRA_NIMB_TO_CL_STS_REQ, agent, handle, &uri, text, length, 1) != 1) return 0;
  return 1;
}

extern "C" int32_t nimb_lwm2m_nfy_ack_status(NIMB_LWM2M_HANDLE handle, uint8_t operation, uint8_t value) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle) return -1;
  uint8_t agent = handle->data_agent_id;
  int32_t ok = nfyack_agent_ok(agent);
  if (ok != 1) return ok;
  auto *r = static_cast<lwm2m_nfyack_status_request *>(nimb_os_calloc(1, sizeof(lwm2m_nfyack_status_request)));
  if (!r) {
    LWM2M_ERR("not enough memory in heap for data management");
    return 0;
  }
  *r = {handle, agent, operation, value};
  return post(agent, OSTRA_NIMB_TO_CL_NFYACK_STATUS, r);
}

extern "C" int32_t nimb_lwm2m_nfy_ack_uri(NIMB_LWM2M_HANDLE handle, uint8_t action, const NIMB_LWM2M_URI_T *uri) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle || !uri || uri->uri_len != 3) return -1;
  uint8_t agent = handle->data_agent_id;
  int32_t ok = nfyack_agent_ok(agent);
  if (ok != 1) return ok;
  auto *r = static_cast<lwm2m_nfyack_uri_request *>(nimb_os_calloc(1, sizeof(lwm2m_nfyack_uri_request)));
  if (!r) {
    LWM2M_ERR("not enough memory in heap for data management");
    return 0;
  }
  *r = {handle, agent, action, uri->obj_id, uri->obj_inst_id, uri->res_id};
  return post(agent, OSTRA_NIMB_TO_CL_NFYACK_URI, r);
}

extern "C" int32_t nimb_lwm2m_nfy_ack_list(NIMB_LWM2M_HANDLE handle, NIMB_LWM2M_URI_T *list, uint16_t entries) {
  LWM2M_DBG("%s@%d: entering", __func__, __LINE__);
  if (!handle || !list || !entries) return -1;
  uint8_t agent = handle->data_agent_id;
  int32_t ok = nfyack_agent_ok(agent);
  if (ok != 1) return ok;
  auto *r = static_cast<lwm2m_nfyack_list_request *>(nimb_os_calloc(1, sizeof(lwm2m_nfyack_list_request)));
  if (!r) {
    LWM2M_ERR("not enough memory in heap for data management");
    return 0;
  }
  *r = {handle, agent, list, entries};
  return post(agent, OSTRA_NIMB_TO_CL_NFYACK_LIST, r);
}

extern "C" void nimb_lwm2m_forward_event(void *handle, uint32_t event, void *payload, uint32_t size) {
  if (handle) {
    // The requester may have closed its handle since it asked: the answer
    // then goes nowhere rather than through freed memory.
    NIMB_LWM2M_HANDLE_S copy = {};
    bool open = false;
    if (!list_lock()) return;
    for (handle_node *p = g_list; p; p = p->next)
      if (p->handle == handle) {
        copy = *p->handle;
        open = true;
      }
    list_unlock();
    if (open && copy.callback) copy.callback(handle, event, size, payload, copy.user);
    return;
  }
  // The callbacks run without the list lock: one may open or close a
  // handle. A snapshot of at most 16 handles is taken under the lock.
  NIMB_LWM2M_HANDLE_S copies[16];
  NIMB_LWM2M_HANDLE_S *owners[16];
  uint32_t n = 0;
  if (!list_lock()) return;
  for (handle_node *p = g_list; p && n < 16; p = p->next) {
    owners[n] = p->handle;
    copies[n++] = *p->handle;
  }
  list_unlock();
  LWM2M_DBG("LWM2M Async Event: %d. Forward to %d handles", (int)event, (int)n);
  for (uint32_t i = 0; i < n; i++)
    if (copies[i].callback) copies[i].callback(owners[i], event, size, payload, copies[i].user);
}

extern "C" void nimb_lwm2m_reset_state(void) {
  while (g_list) {
    handle_node *n = g_list;
    g_list = n->next;
    nimb_os_free(n->handle);
    nimb_os_free(n);
  }
  g_list_mtx = nullptr;
  g_list_state.store(0);
}
