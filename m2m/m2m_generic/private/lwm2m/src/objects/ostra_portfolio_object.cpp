// The Portfolio object (16): under "ATT" or the ACL test its Identity holds
// the host's identity items (unique id, manufacturer, model, software
// version) from the NV items.
#include "ostra_objects.h"

#include <stdio.h>
#include <string.h>

#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"

#define LWM2M_SRC "ostra_portfolio_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 16;
constexpr uint32_t kMax = 4;

struct portfolio {
  uint8_t Att;
};

bool att() { return getClientCustomization() == LWM2M_CUSTOM_ATT; }
bool acl_test() {
  lwm2m_client_config *cfg = getClientConfig();
  return cfg && cfg->acl_test_active;
}
int skip(const ostra_resource_def *) { return !(att() || acl_test()); }

const ostra_resource_def kResources[] = {
    {0, "Identity", ResourceTypeEnum_TypeString, 1, 4, Operations_RW, 4},
};

void init_data(Lwm2mStaticClient *, int32_t, void *p) { static_cast<portfolio *>(p)->Att = att() ? 1 : 0; }

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_portfolio_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject, instanceId);
}

const ostra_object_def kDef = {kObject, "Portfolio", 0, kMax, kMax, kResources,
                               sizeof kResources / sizeof kResources[0], ostra_portfolio_object_handler,
                               sizeof(portfolio), init_data, skip, init_cb};

// Identity instance i: 0 the unique id, 1 manufacturer, 2 model, 3 software version.
int32_t get_item(char *text, int32_t ri, int32_t instanceId) {
  if (ri == 0) return ostra_lwm2m_utils_nv_get_identity(text, static_cast<uint32_t>(instanceId));
  return ostra_lwm2m_utils_nv_get_host_text(text, static_cast<uint32_t>(instanceId),
                                            static_cast<uint32_t>(ri == 3 ? 2 : ri - 1));
}

int32_t set_item(const char *text, int32_t ri, int32_t instanceId) {
  if (ri == 0) return ostra_lwm2m_utils_nv_set_identity(text, static_cast<uint32_t>(instanceId));
  return ostra_lwm2m_utils_nv_set_host_text(text, static_cast<uint32_t>(instanceId),
                                            static_cast<uint32_t>(ri == 3 ? 2 : ri - 1));
}

}  // namespace

extern "C" {

void ostra_portfolio_object_define(Lwm2mStaticClient *client) { ostra_object_define(client, &kDef); }

int32_t ostra_portfolio_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  return ostra_object_create_instance(client, &kDef, instanceId);
}

int32_t ostra_portfolio_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_portfolio_object_create_instance(client, instanceId);
}

int32_t ostra_portfolio_object_create_default(Lwm2mStaticClient *client) {
  int32_t r = ostra_portfolio_object_create_instance(client, 0);
  if (r == 0 && (att() || acl_test())) r = ostra_portfolio_object_create_instance(client, 1);
  return r;
}

int ostra_portfolio_object_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                   int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                   bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, true, &t, &rec) != 0) return 500;
  if (int k = ostra_object_common_ops(client, &kDef, operation, instanceId, "Portfolio")) return k;
  auto *p = static_cast<portfolio *>(rec->PrivateData);
  if (!p || resourceId != 0) return 500;
  switch (operation) {
  case OstraOp_Read: {
    if (!data || !size) return 500;
    if (!p->Att && !acl_test()) {
      char text[32];
      snprintf(text, sizeof text, "%s%d", "Identity", static_cast<int>(instanceId));
      return ostra_answer_text(t, text, data, size);
    }
    if (resourceInstanceId < 0 || resourceInstanceId > 3) return 500;
    char text[OSTRA_TEXT_SIZE] = {};
    if (get_item(text, resourceInstanceId, instanceId) != 0) text[0] = 0;
    return ostra_answer_text(t, text, data, size);
  }
  case OstraOp_Write: {
    if (!data || !size || !changed || !*data || *size >= 255 || p->Att != 1) return 500;
    if (resourceInstanceId < 0 || resourceInstanceId > 3 || memchr(*data, 0, *size)) return 500;
    char text[256];
    memcpy(text, *data, *size);
    text[*size] = 0;
    if (set_item(text, resourceInstanceId, instanceId) != 0) return 500;
    *changed = true;
    return 204;
  }
  default: return 500;
  }
}

}  // extern "C"
