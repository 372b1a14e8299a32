// The APN Connection Profile object (11): one instance per PDP context of
// the module; its APN, authentication and PDN type read from and written
// to the context through the agent's PDP utilities; under "ATT" the
// connection times and results, and the enabling of the agent's context.
#include "ostra_objects.h"

#include <stdio.h>
#include <string.h>

#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_connectivity.h"

#define LWM2M_SRC "ostra_apn_conn_profile_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 11;
constexpr uint32_t kMax = 20;
constexpr uint8_t kNoCid = 7;  // the cid of an instance the start re-creates

struct profile {
  uint8_t Cid;
  uint8_t Enabled;
  char Name[33];
};

bool att() { return getClientCustomization() == LWM2M_CUSTOM_ATT; }
int skip(const ostra_resource_def *r) { return r->Id >= 9 && r->Id <= 12 && !att(); }

const ostra_resource_def kResources[] = {
    {0, "Profile name", ResourceTypeEnum_TypeString, 1, 1, Operations_RW, 0},
    {1, "APN", ResourceTypeEnum_TypeString, 0, 1, Operations_RW, 0},
    {3, "Enable status", ResourceTypeEnum_TypeBoolean, 0, 1, Operations_RW, 0},
    {4, "Authentication Type", ResourceTypeEnum_TypeInteger, 1, 1, Operations_RW, 0},
    {9, "Connection establishment time", ResourceTypeEnum_TypeTime, 2, 2, Operations_R, 2},
    {10, "Connection establishment result", ResourceTypeEnum_TypeInteger, 2, 2, Operations_R, 2},
    {11, "Connection establishment reject cause", ResourceTypeEnum_TypeInteger, 2, 2, Operations_R, 2},
    {12, "Connection end time", ResourceTypeEnum_TypeTime, 2, 2, Operations_R, 2},
    {24, "PDN Type", ResourceTypeEnum_TypeInteger, 0, 1, Operations_RW, 0},
};

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_apn_conn_profile_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject, instanceId);
}

uint8_t g_next_cid = kNoCid;
void init_data(Lwm2mStaticClient *, int32_t, void *p) { static_cast<profile *>(p)->Cid = g_next_cid; }

const ostra_object_def kDef = {kObject, "APN Connection Profile", 0, kMax, kMax, kResources,
                               sizeof kResources / sizeof kResources[0], ostra_apn_conn_profile_object_handler,
                               sizeof(profile), init_data, skip, init_cb};

// LwM2M authentication 0 PAP, 1 CHAP, 3 none; PDP 1, 2, 0.
int auth_to_pdp(int64_t v) { return v == 0 ? 1 : v == 1 ? 2 : v == 3 ? 0 : -1; }
int auth_of_pdp(uint8_t v) { return v == 1 ? 0 : v == 2 ? 1 : v == 0 ? 3 : -1; }
// LwM2M PDN 1 IPv4, 100 IPv6 (PDP 1), 2, 3; PDP 0 is IPv4.
int pdn_to_pdp(int64_t v) { return v == 1 ? 0 : v == 100 ? 1 : v == 2 ? 2 : v == 3 ? 3 : -1; }
int pdn_of_pdp(uint8_t v) { return v == 0 ? 1 : v == 1 ? 100 : v <= 3 ? v : -1; }

uint8_t own_cid() { return ostra_lwm2m_utils_get_agent_cid(1); }

int read_att(ostra_tmp_vars *t, const profile *p, int32_t r, int32_t ri, void **data, uint32_t *size) {
  if (ri > 1) {
    LWM2M_ERR("Invalid resource instance ID: %d", static_cast<int>(ri));
    return 500;
  }
  if (r == 10 || r == 11) {
    int32_t v = ri == 1 ? 0 : (ostra_lwm2m_utils_get_pdp_status_by_cid(p->Cid) == 1 ? 0 : 1);
    return ostra_answer_int32(t, v, data, size);
  }
  if (ri == 1) return ostra_answer_int64(t, 0, data, size);
  uint64_t ms = 0;
  if (ostra_lwm2m_utils_get_pdp_action_time(p->Cid, r == 9 ? 1 : 0, &ms) != 0) return 500;
  return ostra_answer_int64(t, static_cast<int64_t>(ms / 1000), data, size);
}

int do_read(ostra_tmp_vars *t, const profile *p, int32_t r, int32_t ri, void **data, uint32_t *size) {
  switch (r) {
  case 0: return ostra_answer_text(t, p->Name, data, size);
  case 1: {
    char apn[OSTRA_TEXT_SIZE] = {};
    if (ostra_lwm2m_utils_get_apnname_by_cid(p->Cid, apn, sizeof apn) != 0) return 500;
    return ostra_answer_text(t, apn, data, size);
  }
  case 3: {
    int32_t s = ostra_lwm2m_utils_get_pdp_status_by_cid(p->Cid);
    if (s < 0) return 500;
    uint8_t v = s == 1 ? 1 : 0;
    if (att() && p->Enabled != v && p->Cid != own_cid()) v = p->Enabled;
    return ostra_answer_bool(t, v, data, size);
  }
  case 4: {
    uint8_t a = 0;
    int v = ostra_lwm2m_utils_get_pdp_authtype_by_cid(p->Cid, &a) == 0 ? auth_of_pdp(a) : -1;
    return v < 0 ? 500 : ostra_answer_int32(t, v, data, size);
  }
  case 24: {
    uint8_t a = 0;
    int v = ostra_lwm2m_utils_get_pdp_type_by_cid(0, p->Cid, &a) == 0 ? pdn_of_pdp(a) : -1;
    return v < 0 ? 500 : ostra_answer_int32(t, v, data, size);
  }
  case 9:
  case 10:
  case 11:
  case 12: return att() ? read_att(t, p, r, ri, data, size) : 500;
  default: return 500;
  }
}

int do_write(profile *p, int32_t r, const void *value, uint32_t length, bool *changed) {
  if (length >= 255 || !p->Cid) return 500;
  char text[256];
  memcpy(text, value, length);
  text[length] = 0;
  int64_t n = 0;
  switch (r) {
  case 0:
    LWM2M_LOG("Receiving new value for resource %d: %s", static_cast<int>(r), text);
    if (length >= sizeof p->Name || memchr(value, 0, length)) return 500;
    memcpy(p->Name, text, length + 1);
    break;
  case 1: {
    uint8_t own = own_cid();
    if (p->Cid == own || own < 1 || own > 5 || memchr(value, 0, length)) return 500;
    if (ostra_lwm2m_utils_set_apnname_by_cid(p->Cid, text) != 0) return 500;
    break;
  }
  case 3: {
    if (!att()) return 500;
    char apn[OSTRA_TEXT_SIZE] = {};
    if (ostra_lwm2m_utils_get_apnname_by_cid(p->Cid, apn, sizeof apn) != 0) {
      LWM2M_ERR("Impossible to retrieve Apn name");
      return 500;
    }
    if (!apn[0]) {
      LWM2M_ERR("Invalid APN name");
      return 500;
    }
    if (length != 1) {
      LWM2M_ERR("invalid data: size is %d", static_cast<int>(length));
      return 500;
    }
    if (text[0] != 0 && text[0] != 1) {
      LWM2M_ERR("Invalid data received: not a BOOLEAN");
      return 500;
    }
    if (ostra_apn_conn_profile_object_set_enable(p, static_cast<uint8_t>(text[0])) != 0) return 500;
    break;
  }
  case 4:
  case 24: {
    // The whole integer: a value whose low byte maps (256 + 1) is no code.
    if (ostra_value_int64(value, length, &n) != 0) return 500;
    int code = r == 4 ? auth_to_pdp(n) : pdn_to_pdp(n);
    if (code < 0) return 500;
    int32_t ok = r == 4 ? ostra_lwm2m_utils_set_pdp_authtype_by_cid(p->Cid, static_cast<uint8_t>(code))
                        : ostra_lwm2m_utils_set_pdp_type_by_cid(0, p->Cid, static_cast<uint8_t>(code));
    if (ok != 0) return 500;
    break;
  }
  default: return 500;
  }
  *changed = true;
  return 204;
}

}  // namespace

extern "C" {

void ostra_apn_conn_profile_object_define(Lwm2mStaticClient *client) { ostra_object_define(client, &kDef); }

int32_t ostra_apn_conn_profile_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId, uint8_t cid) {
  g_next_cid = cid;
  int32_t r = ostra_object_create_instance(client, &kDef, instanceId);
  g_next_cid = kNoCid;
  return r;
}

int32_t ostra_apn_conn_profile_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_apn_conn_profile_object_create_instance(client, instanceId, kNoCid);
}

int32_t ostra_apn_conn_profile_object_create_default(Lwm2mStaticClient *client) {
  int created = 0;
  for (uint8_t cid = 1; cid <= 6; ++cid) {
    uint8_t type = 0;
    if (ostra_lwm2m_utils_get_pdp_type_by_cid(0, cid, &type) != 0) continue;
    if (ostra_apn_conn_profile_object_create_instance(client, cid, cid) == 0) ++created;
  }
  if (!created) return ostra_apn_conn_profile_object_create_instance(client, 1, 1);
  return 0;
}

int32_t ostra_apn_conn_profile_object_set_enable(void *record, uint8_t value) {
  auto *p = static_cast<profile *>(record);
  uint8_t own = own_cid();
  if (!p || !p->Cid || own == 0 || own > 6) return 1;
  if (p->Cid != own) {
    p->Enabled = value;
    return 0;
  }
  lwm2m_client_config *cfg = getClientConfig();
  uint8_t apn_class = cfg ? cfg->apn_class : 0;
  if (value == 1) {
    if (ostra_lwm2m_utils_activate_apnclass(apn_class) != 0) {
      LWM2M_ERR("Error activating context!");
      return 1;
    }
    p->Enabled = 1;
  } else if (ostra_lwm2m_utils_deactivate_apnclass(apn_class) != 0) {
    LWM2M_ERR("Error deactivating context!");
    return 1;
  }
  return 0;
}

uint32_t ostra_apn_conn_profile_object_max_instances(void) { return kMax; }

int32_t ostra_apn_conn_profile_object_get_instances(Lwm2mStaticClient *client, uint16_t *ids, uint32_t max,
                                                    uint32_t *count) {
  if (!client || !ids || !count) return -1;
  *count = 0;
  nimb_os_mtx_t m = Lwm2mData_GetMutex();
  if (Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) != 0) return -1;
  if (MgmtObject *o = mgmt_get_object(client, kObject, false, nullptr, 0)) {
    LWM2M_LIST_FOR(MgmtInstance, i, &o->Instances) {
      if (i->Deleted || *count >= max) continue;
      ids[(*count)++] = static_cast<uint16_t>(i->InstanceID);
    }
  }
  Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
  return 0;
}

int32_t ostra_apn_conn_profile_object_get_enable(Lwm2mStaticClient *client, int32_t instanceId, uint8_t *value) {
  if (!client || !value) return -1;
  MgmtInstance *rec = nullptr;
  nimb_os_mtx_t m = Lwm2mData_GetMutex();
  if (Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) == 0) {
    rec = mgmt_get_instance(client, kObject, instanceId, nullptr, false);
    Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
  }
  auto *p = rec ? static_cast<profile *>(rec->PrivateData) : nullptr;
  if (!p) return -1;
  int32_t s = ostra_lwm2m_utils_get_pdp_status_by_cid(p->Cid);
  if (s < 0) return -1;
  uint8_t v = s == 1 ? 1 : 0;
  if (att() && p->Enabled != v && p->Cid != own_cid()) v = p->Enabled;
  *value = v;
  return 0;
}

int ostra_apn_conn_profile_object_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t resourceInstanceId, void **data,
                                          uint32_t *size, bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, false, &t, &rec) != 0) return 500;
  if (operation == OstraOp_Create && !rec) {
    // A server's instance: its cid is its id.
    if (ostra_apn_conn_profile_object_create_instance(client, instanceId, static_cast<uint8_t>(instanceId)) != 0)
      return 500;
    return 201;
  }
  if (int c = ostra_object_common_ops(client, &kDef, operation, instanceId, "ApnConnProfile")) return c;
  auto *p = static_cast<profile *>(rec->PrivateData);
  if (!p) return 500;
  switch (operation) {
  case OstraOp_Read:
    if (!data || !size) return 500;
    return do_read(t, p, resourceId, resourceInstanceId, data, size);
  case OstraOp_Write:
    if (!data || !size || !changed || (!*data && *size)) return 500;
    return do_write(p, resourceId, *data ? *data : "", *size, changed);
  case OstraOp_Execute: return 405;
  default: return 500;
  }
}

}  // extern "C"
