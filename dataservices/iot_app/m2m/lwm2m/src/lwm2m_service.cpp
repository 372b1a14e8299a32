// The client-wide settings and state shared by observation, power-saving
// coordination, transport selection and objects 2 and 11, and the slots of
// the core's neighbour table that these parts fill.
#include <string.h>

#include "lwm2m_service.h"

extern "C" {

lwm2m_service_config lwm2m_service_cfg;
lwm2m_service_neighbours lwm2m_neighbours;
uint8_t lwm2m_psm_feature;
uint8_t lwm2m_sleep_state;
uint32_t lwm2m_last_active_time;
uint16_t lwm2m_current_request_ssid;
uint8_t lwm2m_current_request_token_len;
uint8_t lwm2m_current_request_token[COAP_TOKEN_MAX];

void lwm2m_service_config_defaults(void) {
  lwm2m_service_cfg = lwm2m_service_config{};
  lwm2m_service_cfg.ENABLE_PSM = 1;
  lwm2m_service_cfg.NOTIFICATIONS_STORE = 5;
  lwm2m_service_cfg.LIFETIME_DELTA = 5;
  lwm2m_service_cfg.PMIN_DELTA = 100;
  lwm2m_service_cfg.PMAX_DELTA = 10;
  lwm2m_service_cfg.TRANSPORT_GUARD = 30;
  lwm2m_service_cfg.DEFAULT_PSM_DELTA = 60;
  lwm2m_service_cfg.BOOT_UP_SLEEP_TIME = 5;
  lwm2m_service_cfg.CONNECTION_COUNT = 5;
  lwm2m_service_cfg.ACK_TIMEOUT = 60;
  lwm2m_service_cfg.ipFamily = 2;
  lwm2m_service_cfg.ipSupported = 1;
  static const uint32_t kSchedule[] = {10, 60, 600, 3600, 86400};
  memcpy(lwm2m_service_cfg.reconnectSchedule, kSchedule, sizeof kSchedule);
  lwm2m_service_cfg.reconnectCount = 5;
  // Factory values of a new profile's credentials; the configuration file
  // replaces them.
  strcpy(lwm2m_service_cfg.profileUser, "admin");
  strcpy(lwm2m_service_cfg.profileSecret, "kvetlima");
}

static const struct lwm2m_service_config_init {
  lwm2m_service_config_init() { lwm2m_service_config_defaults(); }
} lwm2m_service_config_at_start;

static void cancel_by_request(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_server_t *server,
                              coap_packet *message) {
  if (server == nullptr) return;
  if (uri != nullptr)
    observe_cancel(ctx, 0xFFFF, server->coapSession, uri);
  else if (message != nullptr)
    observe_cancel(ctx, message->mid, server->coapSession, nullptr);
}

static void persist(lwm2m_context_t *ctx) { observe_storeObservations(ctx); }

// A server's new instance gets an access control instance owned by it,
// with read, write, execute and delete for it.
static int create_acl_instance(lwm2m_context_t *ctx, uint16_t objectId, uint16_t instanceId, uint16_t owner) {
  lwm2m_object_t *acl = lwm2m_find_object(ctx, 2);
  if (acl == nullptr) return -1;
  uint16_t id = lwm2m_list_newId(acl->instanceList);
  if (id == LWM2M_MAX_ID) return -1;
  constexpr uint16_t kOwnerRights = ACL_RIGHT_READ | ACL_RIGHT_WRITE | ACL_RIGHT_EXECUTE | ACL_RIGHT_DELETE;
  return acc_ctrl_add_instance(acl, id, objectId, instanceId, owner, 1, kOwnerRights) != nullptr ? 0 : -1;
}

void lwm2m_service_install(void) {
  lwm2m_services.observe_handleRequest = observe_handleRequest;
  lwm2m_services.observe_cancel = cancel_by_request;
  lwm2m_services.observe_setParameters = observe_setParameters;
  lwm2m_services.observe_delete = observe_delete;
  lwm2m_services.observe_step = observe_step;
  lwm2m_services.resource_value_changed = lwm2m_resource_value_changed;
  lwm2m_services.persist_observations = persist;
  lwm2m_services.remove_watchers_of = observe_remove_server;
  lwm2m_services.acc_ctrl_refresh_cursors = acc_ctrl_refresh_cursors;
  lwm2m_services.acc_ctrl_create_instance = create_acl_instance;
}

}  // extern "C"
