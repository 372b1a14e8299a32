// The Connectivity Monitoring object (4): bearer, signal, link quality,
// the agent's IP address, the APNs, cell and operator ids, all read from
// the module at every read; under "VZW" a writable list of the APNs of
// classes 2, 3 and 6.
#include "ostra_objects.h"

#include <string.h>

#include "nimb_socket.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_connectivity.h"

#define LWM2M_SRC "ostra_conn_mon_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 4;

struct conn_mon {
  uint8_t Customisation;
  uint8_t ApnClass;
};

bool vzw() { return getClientCustomization() == LWM2M_CUSTOM_VZW; }
int skip(const ostra_resource_def *r) {
  if (r->Id == 28000) return getClientCustomization() != LWM2M_CUSTOM_OSTRA;
  if (r->Id == 30000) return !vzw();
  // Resource 7 has one instance under "VZW", six otherwise.
  if (r->Id == 7) return vzw() ? r->Maximum != 1 : r->Maximum != 6;
  return 0;
}

const ostra_resource_def kResources[] = {
    {0, "Network Bearer", ResourceTypeEnum_TypeInteger, 1, 1, Operations_R, 0},
    {1, "Available Network", ResourceTypeEnum_TypeInteger, 1, 2, Operations_R, 2},
    {2, "Radio Signal Strength", ResourceTypeEnum_TypeInteger, 1, 1, Operations_R, 0},
    {3, "Link Quality", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {4, "IP Addresses", ResourceTypeEnum_TypeString, 1, 2, Operations_R, 1},
    {7, "APN", ResourceTypeEnum_TypeString, 6, 6, Operations_R, 6},
    {7, "APN", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 1},
    {8, "Cell ID", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {9, "SMNC", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {10, "SMCC", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {28000, "LAC_TAC", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {30000, "APN", ResourceTypeEnum_TypeString, 3, 3, Operations_RW, 3},
};

void init_data(Lwm2mStaticClient *, int32_t, void *p) {
  auto *m = static_cast<conn_mon *>(p);
  lwm2m_client_config *cfg = getClientConfig();
  m->Customisation = cfg ? cfg->customization : 0;
  m->ApnClass = cfg ? cfg->apn_class : 6;
}

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_conn_mon_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject, instanceId);
}

const ostra_object_def kDef = {kObject, "Connectivity Monitoring", 0, 1, 1, kResources,
                               sizeof kResources / sizeof kResources[0], ostra_conn_mon_object_handler,
                               sizeof(conn_mon), init_data, skip, init_cb};

typedef int32_t (*int_fn)(int32_t *);

int read_int(ostra_tmp_vars *t, int_fn fn, void **data, uint32_t *size) {
  int32_t v = 0;
  if (fn(&v) != 0) return 500;
  return ostra_answer_int32(t, v, data, size);
}

int read_apn(ostra_tmp_vars *t, int32_t r, int32_t ri, void **data, uint32_t *size) {
  int apn_class;
  if (r == 7)
    apn_class = vzw() ? 2 : (ri >= 0 && ri <= 5 ? ri + 1 : -1);
  else
    apn_class = ri == 0 ? 2 : ri == 1 ? 3 : ri == 2 ? 6 : -1;
  if (apn_class < 0) return 500;
  char apn[OSTRA_TEXT_SIZE] = {};
  if (ostra_lwm2m_utils_get_apnname_by_class(static_cast<uint8_t>(apn_class), apn, sizeof apn) != 0) {
    if (r == 30000) return 500;
    apn[0] = 0;
  }
  return ostra_answer_text(t, apn, data, size);
}

int write_apn(int32_t r, int32_t ri, const void *value, uint32_t length, bool *changed) {
  if (!vzw()) {
    LWM2M_ERR("Write on /%d/%d/%d-%d failed. Data not found.", static_cast<int>(kObject), 0, static_cast<int>(r),
              static_cast<int>(ri));
    return 500;
  }
  if (r != 30000) {
    LWM2M_ERR("Write on /%d/%d/%d-%d failed. Unknown ResourceID.", static_cast<int>(kObject), 0, static_cast<int>(r),
              static_cast<int>(ri));
    return 500;
  }
  if (!value || length >= 255) return 500;
  if (ri == 0) {
    LWM2M_LOG("Write on /%d/%d/%d-%d is not allowed.", static_cast<int>(kObject), 0, static_cast<int>(r),
              static_cast<int>(ri));
    *changed = true;
    return 204;
  }
  if (ri != 1 && ri != 2) {
    LWM2M_ERR("Write on /%d/%d/%d-%d failed. Unknown ResourceInstanceID. ", static_cast<int>(kObject), 0,
              static_cast<int>(r), static_cast<int>(ri));
    return 500;
  }
  char apn[LWM2M_APN_SIZE] = {};
  if (length >= sizeof apn || memchr(value, 0, length)) {
    LWM2M_ERR("Not writing Data on /%d/%d/%d-%d. Some error occurs.", static_cast<int>(kObject), 0,
              static_cast<int>(r), static_cast<int>(ri));
    return 500;
  }
  memcpy(apn, value, length);
  uint8_t apn_class = ri == 1 ? 3 : 6;
  if (ostra_lwm2m_utils_set_apnname_by_class(apn_class, apn) != 0) {
    LWM2M_ERR("Not writing Data on /%d/%d/%d-%d. Some error occurs.", static_cast<int>(kObject), 0,
              static_cast<int>(r), static_cast<int>(ri));
    return 500;
  }
  if (apn_class == 3) setTaskApnUpdates(0, 1);
  *changed = true;
  return 204;
}

int do_read(ostra_tmp_vars *t, const conn_mon *m, int32_t instanceId, int32_t r, int32_t ri, void **data,
            uint32_t *size) {
  switch (r) {
  case 0: {
    uint8_t b = 0;
    if (ostra_lwm2m_utils_get_network_bearer(&b) != 0) return 500;
    return ostra_answer_int32(t, b, data, size);
  }
  case 1: {
    if (ri < 0 || ri > 1) return 500;
    uint8_t *list = nullptr;
    uint32_t n = 0;
    int32_t ok = ostra_lwm2m_utils_get_available_bearers(&list, &n);
    int32_t v = ok == 0 && list && n ? list[static_cast<uint32_t>(ri) < n ? ri : n - 1] : -1;
    nimb_os_free(list);
    if (v < 0) return 500;
    return ostra_answer_int32(t, v, data, size);
  }
  case 2: {
    int32_t dbm = 0;
    if (ostra_lwm2m_utils_get_signal_strength(&dbm) != 0) return 500;
    if (m->Customisation == LWM2M_CUSTOM_VZW) dbm = dbm < -110 ? 0 : dbm <= -48 ? dbm + 111 : 64;
    return ostra_answer_int32(t, dbm, data, size);
  }
  case 3:
    // Under "VZW" the measure itself (RSRQ on LTE, BER on GSM).
    return read_int(t, m->Customisation == LWM2M_CUSTOM_VZW ? ostra_lwm2m_utils_get_link_quality_raw
                                                            : ostra_lwm2m_utils_get_link_quality,
                    data, size);
  case 4: {
    if (ri != 0) return ostra_answer_text(t, "", data, size);
    uint32_t address = ostra_lwm2m_utils_get_my_ip_by_class(m->ApnClass);
    char text[256] = {};
    if (!address || nimb_socket_bsd_inet_ntop(2, &address, text, sizeof text) < 0) return 500;
    return ostra_answer_text(t, text, data, size);
  }
  case 8: return read_int(t, ostra_lwm2m_utils_get_cell_id, data, size);
  case 9: return read_int(t, ostra_lwm2m_utils_get_smnc, data, size);
  case 10: return read_int(t, ostra_lwm2m_utils_get_smcc, data, size);
  case 28000: return read_int(t, ostra_lwm2m_utils_get_lac, data, size);
  default: (void)instanceId; return 500;
  }
}

}  // namespace

extern "C" {

void ostra_conn_mon_object_define(Lwm2mStaticClient *client) {
  ostra_object_define(client, &kDef);
  if (client) {
    StaticClient_SetResourceOperationHandler(client, kObject, 7, ostra_conn_mon_object_apn_handler);
    if (vzw()) StaticClient_SetResourceOperationHandler(client, kObject, 30000, ostra_conn_mon_object_apn_handler);
  }
}

int32_t ostra_conn_mon_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  return ostra_object_create_instance(client, &kDef, instanceId);
}

int32_t ostra_conn_mon_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_conn_mon_object_create_instance(client, instanceId);
}

int32_t ostra_conn_mon_object_create_default(Lwm2mStaticClient *client) {
  return ostra_conn_mon_object_create_instance(client, 0);
}

int ostra_conn_mon_object_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                  int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                  bool *) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, true, &t, &rec) != 0) return 500;
  if (int k = ostra_object_common_ops(client, &kDef, operation, instanceId, "ConnMon")) return k;
  auto *m = static_cast<conn_mon *>(rec->PrivateData);
  if (!m) return 500;
  switch (operation) {
  case OstraOp_Read:
    if (!data || !size) return 500;
    return do_read(t, m, instanceId, resourceId, resourceInstanceId, data, size);
  case OstraOp_Write:
  case OstraOp_Execute: return 405;
  default: return 500;
  }
}

int ostra_conn_mon_object_apn_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                      int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                      bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, true, &t, &rec) != 0) return 500;
  switch (operation) {
  case OstraOp_Read:
    if (!data || !size) return 500;
    return read_apn(t, resourceId, resourceInstanceId, data, size);
  case OstraOp_Write:
    if (!data || !size || !changed) return 500;
    return write_apn(resourceId, resourceInstanceId, *data, *size, changed);
  case OstraOp_Execute: return 405;
  case OstraOp_CreateResource: return 201;
  default: return 500;
  }
}

}  // extern "C"
