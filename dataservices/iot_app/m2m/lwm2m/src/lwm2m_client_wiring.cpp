// How the client thread joins its neighbours at start: the content formats,
// the configuration and objects 0 and 1, the data calls and credentials, the
// SMS client, registration and location, and the device and connectivity
// objects each fill their own slots; what is
// left here are the joins between two of them, where one's record is not
// the other's.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "batt.h"
#include "iotapp_nexo.h"
#include "lwm2m_client.h"
#include "lwm2m_client_cfg.h"
#include "lwm2m_client_conn.h"
#include "lwm2m_connectivity_objects.h"
#include "lwm2m_device_objects.h"
#include "lwm2m_formats.h"
#include "lwm2m_registration.h"
#include "lwm2m_service.h"
#include "sys_m.h"
#include "zubo_coap.h"
#include "zubo_device_info.h"

#define LOG_LOCATION(...) lwm2m_log("lwm2m_client.c", __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)

namespace {

security_instance *security_instance_of(uint16_t instanceId) {
  lwm2m_object_t *object = lwm2m_client.securityObject;
  if (object == nullptr) return nullptr;
  return reinterpret_cast<security_instance *>(lwm2m_list_find(object->instanceList, instanceId));
}

// The connection layer's view of a security instance, made afresh for each
// use on the client thread: it points into the instance, whose keys stay
// where the security object keeps them.
lwm2m_security_credentials g_view;
uint16_t g_view_instance;

void fill_view(const security_instance *s, lwm2m_security_credentials *out) {
  *out = lwm2m_security_credentials{};
  out->securityMode = s->securityMode;
  out->isBootstrap = s->isBootstrap;
  out->origin = s->credentialOrigin;
  snprintf(out->clientCredName, sizeof out->clientCredName, "%.*s", static_cast<int>(sizeof s->clientCertName),
           s->clientCertName);
  snprintf(out->serverCertName, sizeof out->serverCertName, "%.*s", static_cast<int>(sizeof s->serverCertName),
           s->serverCertName);
  out->identity = s->publicIdentity;
  out->identityLen = s->publicIdLen;
  out->secretKey = s->secretKey;
  out->secretKeyLen = s->secretKeyLen;
  out->serverCert = s->serverPublicKey;
  out->serverCertLen = s->serverPublicKeyLen;
}

lwm2m_security_credentials *security_lookup(uint16_t instanceId) {
  security_instance *s = security_instance_of(instanceId);
  if (s == nullptr) return nullptr;
  fill_view(s, &g_view);
  g_view_instance = instanceId;
  return &g_view;
}

// The names the credential store gave the view go back into its instance,
// which the security object persists (and, its keys now stored, releases:
// the view is made again so that it points at nothing freed).
int security_persist(const lwm2m_security_credentials *view) {
  security_instance *s = view == &g_view ? security_instance_of(g_view_instance) : nullptr;
  if (s == nullptr) return -1;
  snprintf(s->clientCertName, sizeof s->clientCertName, "%.*s", static_cast<int>(sizeof s->clientCertName - 1),
           view->clientCredName);
  snprintf(s->serverCertName, sizeof s->serverCertName, "%.*s", static_cast<int>(sizeof s->serverCertName - 1),
           view->serverCertName);
  const int rc = store_security_persistent_info(s, 1);
  fill_view(s, &g_view);
  return rc == 0 ? 0 : -1;
}

int security_store(security_instance *instance, uint16_t shortID) {
  if (instance == nullptr) return -1;
  lwm2m_security_credentials view;
  fill_view(instance, &view);
  return lwm2m_ssl_security_store(&view, shortID);
}

// The client is configured with the objects' array; the bootstrap file
// fills its first four: security, server, access control and APN profile.
int load_bootstrap(lwm2m_object_t *objects[LWM2M_OBJECT_COUNT]) {
  return lwm2m_bootstrap_ini_load(objects[0], objects[1], objects[2], objects[3]);
}

int service_available() { return iotapp_nexo_get_service_status(); }
int roaming() { return nas_get_ue_info("RoamStatus") == 1 ? 1 : 0; }

int nas_attach(int item) {
  const uint32_t on = 1;
  return nexo_nas_set_sys_sel_pref(static_cast<uint8_t>(item), 1, &on);
}

// The calls of the registration servers (class 2) and of the bootstrap
// server (class 3) end with the client.
void stop_data_calls(lwm2m_context_t *ctx) {
  lwm2m_stop_data_calls(ctx, 2, nullptr, 0);
  lwm2m_stop_data_calls(ctx, 3, nullptr, 0);
}

void update_credentials(lwm2m_object_t *) { update_security_credential(lwm2m_client.context); }

int battery_level(uint8_t *percent) { return batt_level_get(percent); }

int uri_text(const char *text, size_t length, lwm2m_uri_t *uri) {
  return uri_from_text(text, length, uri) != 0 ? 0 : -1;
}

// The request waits in the queue while the engine reads on: its path and
// query must not point into the engine's receive buffer, which the next
// datagram overwrites. A request the queue cannot take is dropped (it is
// ours to free); the server asks again.
void receive(uint32_t session, void *message, uint32_t userData) {
  auto *m = static_cast<coap_packet *>(message);
  if (coap_packet_keep_segments(m, nullptr) != 0 ||
      lwm2m_enqueue_packet(session, message, reinterpret_cast<void *>(static_cast<uintptr_t>(userData))) != 0) {
    lwm2m_log("lwm2m_client.c", __LINE__, LWM2M_LOG_ERROR, "COAP:LWM2M request %u dropped, not queued\n",
              static_cast<unsigned>(m->mid));
    zubo_Coap_Free_Message(session, message);
  }
}

void client_lock() { vekt_pimutex_lock(&lwm2m_client.app.mutex); }
void client_unlock() { vekt_pimutex_unlock(&lwm2m_client.app.mutex); }
void raise_start() { lwm2m_client_signal(LWM2M_SIG_START); }
void raise_restart() { lwm2m_client_signal(LWM2M_SIG_RESTART); }
void raise_factory_reset() { lwm2m_client_signal(LWM2M_SIG_FACTORY_RESET); }
void raise_reg_progress() { lwm2m_client_signal(LWM2M_SIG_STEP); }
void raise_obs_timing() { lwm2m_client_signal(LWM2M_SIG_LOCATION_PERIODS); }

// The server object names the objects it changes by their list; the
// client's change routine finds them through its context.
int value_changed(void *, const lwm2m_uri_t *uri, const char *value, size_t length) {
  if (lwm2m_client.context == nullptr) return 0;
  handle_value_changed(lwm2m_client.context, uri, value, length);
  return 1;
}

// The configuration file fills the core's and the service's records itself;
// the keys the thread and its neighbours read on their own are copied from
// its settings once it is read.
int load_config() {
  if (lwm2m_cfg_load() != 0) return -1;
  const lwm2m_cfg_settings &c = lwm2m_client_settings;
  lwm2m_client.cfg.STARTUP_MODE = c.lwm2m_startup_mode;
  lwm2m_client.cfg.CARRIER_TYPE = c.carrier_type;
  lwm2m_client.cfg.ROAMING_FEAT = c.roaming_feat_enabled;
  // The NAS client reports roaming changes only with the feature on, and
  // the client thread's roaming holds wait for those reports.
  iotapp_nexo_set_roaming_feature(c.roaming_feat_enabled);
  lwm2m_client.cfg.ENABLE_LOCATION_AFTER_LTE = c.enable_location_after_lte;
  lwm2m_client.cfg.BATTERY_LEVEL_THRESHOLD = c.battery_level_threshold;
  lwm2m_battery_level_threshold = c.battery_level_threshold;
  lwm2m_ssl_rootca_mode = c.lwm2m_rootca_support_mode;
  lwm2m_dtls_close_notify = c.enable_dtls_close_notify;
  lwm2m_sms_limit_factory_reset = c.factory_reset_limit;
  lwm2m_sms_limit_reg_update = c.reg_update_limit;
  return 0;
}

// A device-information record carries its value from its ninth byte; the
// client's handler reads it as text, so a number is given as its decimal.
void device_info_changed(const device_info_rec *record) {
  if (record == nullptr) return;
  uint8_t buffer[8 + 64] = {};
  buffer[0] = record->item_id;
  char *text = reinterpret_cast<char *>(buffer + 8);
  // Indications 29 and 30 are read by their first value byte: the number
  // itself, whether it came raw or as text (the NAS client reports roaming
  // as "1" or "0").
  const bool by_byte = record->item_id == 29 || record->item_id == 30;
  if (record->type == DEVICE_INFO_TYPE_TEXT) {
    const uint32_t n = record->value.text.length < 63 ? record->value.text.length : 63;
    memcpy(text, record->value.text.text, n);
    if (by_byte) buffer[8] = static_cast<uint8_t>(strtoul(text, nullptr, 10));
  } else if (record->type == DEVICE_INFO_TYPE_LIST) {
    snprintf(text, 64, "%u", record->value.list.count ? static_cast<unsigned>(record->value.list.values[0]) : 0u);
  } else if (by_byte) {
    buffer[8] = static_cast<uint8_t>(record->value.integer);
  } else {
    snprintf(text, 64, "%lld", static_cast<long long>(record->value.integer));
  }
  lwm2m_device_info_ind_cb(buffer, sizeof buffer);
}

void register_device_info() { device_info_register_ind(29, device_info_changed); }

int detach_period() { return cell_nw_start_detach_timer(lwm2m_objects[10]); }

// The core names instance deletions by their CoAP result; the client's own
// deletion also forgets the instance's observations and updates every
// server's registration.
uint8_t delete_object_instance(uint16_t objectId, uint16_t instanceId) {
  const int r = lwm2m_client_delete_instance(objectId, instanceId);
  return r == 0 ? COAP_202_DELETED : r == ZUBO_LWM2M_NOT_FOUND ? COAP_404_NOT_FOUND : COAP_500_INTERNAL_SERVER_ERROR;
}

// An object 11 instance whose create the modem refused: never offered to a
// server, so no registration update follows.
void remove_instance(uint16_t objectId, uint16_t instanceId) { lwm2m_object_instance_remove(objectId, instanceId); }

// Object 11's profile request as the WDS client takes it; the secret is
// copied only for the call and cleared again.
int wds_profile(const void *request, bool create) {
  const auto *r = static_cast<const apn_profile_request *>(request);
  if (r == nullptr) return -1;
  auto *q = static_cast<iotapp_apn_profile_request *>(lwm2m_calloc(1, sizeof(iotapp_apn_profile_request)));
  if (q == nullptr) return -1;
  q->action = r->action;
  snprintf(q->apn, sizeof q->apn, "%.*s", static_cast<int>(sizeof r->apn), r->apn);
  q->enable = r->enabled;
  snprintf(q->user, sizeof q->user, "%.*s", static_cast<int>(sizeof r->userName), r->userName);
  q->user_set = r->userSet;
  snprintf(q->secret, sizeof q->secret, "%.*s", static_cast<int>(sizeof r->secret), r->secret);
  q->secret_set = r->secretSet;
  q->auth = r->authCode;
  q->auth_set = r->authSet;
  q->pdn_code = r->modemPdn;
  q->modify = r->modify;
  q->profile_index = r->profileIndex;
  q->kind = r->kind;
  q->respond_first = r->respondFirst;
  q->short_id = r->shortID;
  q->token_len = r->tokenLen < sizeof q->token ? r->tokenLen : static_cast<uint8_t>(sizeof q->token);
  memcpy(q->token, r->token, q->token_len);
  const int rc = create ? iotapp_nexo_wds_create_apn_profile(q) : iotapp_nexo_wds_modify_apn_profile(q);
  volatile char *secret = q->secret;
  for (size_t i = 0; i < sizeof q->secret; i++) secret[i] = 0;
  lwm2m_free(q);
  return rc;
}
int wds_create(const void *request) { return wds_profile(request, true); }
int wds_modify(const void *request) { return wds_profile(request, false); }

void handle_location(uint32_t bits) {
  lwm2m_context_t *ctx = lwm2m_client.context;
  if (ctx == nullptr) return;
  if (bits & LWM2M_SIG_LOCATION_READ) {
    LOG_LOCATION("process pending location read\n");
    lwm2m_location_pending_reads(ctx);
  }
  if (bits & LWM2M_SIG_LOCATION_FETCH) {
    LOG_LOCATION("LOCATION_FETCH\n");
    lwm2m_location_fetch();
  }
  if (bits & LWM2M_SIG_LOCATION_PERIODS) {
    LOG_LOCATION("LOCATION PMIN UPDATED\n");
    lwm2m_location_update_interval(ctx);
  }
}

// The connectivity monitoring object keeps the carrier's class 3, 6 and 7
// names in that order, each written whole before its bit is raised.
const char *class_apn_name(uint8_t apnClass) {
  const int slot = apnClass == 3 ? 0 : apnClass == 6 ? 1 : apnClass == 7 ? 2 : -1;
  return slot < 0 ? nullptr : conn_m_class_apn_name[slot];
}

// The registration's view of the server object: the instance of an
// account, found by its short server id. Only the client's own server
// object holds server instances.
lwm2m_object_t *server_object() {
  lwm2m_object_t *o = lwm2m_client.context != nullptr ? lwm2m_find_object(lwm2m_client.context, 1) : nullptr;
  return o != nullptr && o->readFunc == prv_server_read ? o : nullptr;
}

void set_registered_marker(uint16_t shortID, uint16_t value) {
  if (lwm2m_object_t *o = server_object()) update_isRegistered_for_server(o, shortID, value);
}

void clear_server_apn_link(uint16_t shortID) {
  lwm2m_object_t *object = server_object();
  for (lwm2m_list_t *p = object != nullptr ? object->instanceList : nullptr; p != nullptr; p = p->next) {
    auto *s = reinterpret_cast<server_instance *>(p);
    if (s->shortServerId != shortID) continue;
    s->apnLink = -1;
    return;
  }
}

int start_location_client() { return lwm2m_loc_client.init != nullptr ? lwm2m_loc_client.init() : -1; }
void stop_location_client() {
  if (lwm2m_loc_client.deinit != nullptr) lwm2m_loc_client.deinit();
}

// The modem clients hand their texts out on the C heap; the client frees
// its identities on its own.
template <char *(*get)(void)>
char *identity_on_client_heap() {
  char *text = get();
  if (text == nullptr) return nullptr;
  const size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(lwm2m_malloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  free(text);
  return copy;
}

}  // namespace

extern "C" void lwm2m_client_wire(void) {
  lwm2m_formats_install();
  lwm2m_client_cfg_install();
  lwm2m_client_conn_install();
  lwm2m_registration_install();
  lwm2m_device_objects_install();

  lwm2m_client_conn_set_security_lookup(security_lookup);
  lwm2m_client_conn_set_security_persist(security_persist);
  lwm2m_client_conn_set_receive(receive);
  lwm2m_client_conn_set_apn_names(class_apn_name);
  lwm2m_security_store_hook = security_store;
  lwm2m_services.delete_object_instance = delete_object_instance;
  lwm2m_neighbours.remove_instance = remove_instance;
  lwm2m_neighbours.set_registered_marker = set_registered_marker;
  lwm2m_neighbours.clear_server_apn_link = clear_server_apn_link;
  // The NAS client's bearer hint: 7 (NB-IoT) is the service type that
  // admits non-IP transport.
  lwm2m_neighbours.current_service_type = iotapp_nexo_bearer_hint;
  lwm2m_neighbours.wds_find_apn_profile = iotapp_nexo_wds_find_apn_profile;
  lwm2m_neighbours.wds_apn_profile_disabled = iotapp_nexo_wds_apn_profile_disabled;
  lwm2m_neighbours.wds_create_apn_profile = wds_create;
  lwm2m_neighbours.wds_modify_apn_profile = wds_modify;
  // The modem's identities: the device-management client's serial number
  // is the IMEI.
  lwm2m_services.get_imei = identity_on_client_heap<get_device_serial_number>;
  lwm2m_services.get_imsi = identity_on_client_heap<get_imsi_frm_physical_slot>;
  lwm2m_services.get_msisdn = identity_on_client_heap<get_msisdn_frm_uim>;
  cell_nw_sms.get_smsc = iotapp_nexo_wms_get_smsc;
  cell_nw_sms.set_smsc = iotapp_nexo_wms_set_smsc;

  lwm2m_cfg_hooks.started = const_cast<uint8_t *>(&lwm2m_run.startedByApp);
  lwm2m_cfg_hooks.raise_start = raise_start;
  lwm2m_cfg_hooks.raise_restart = raise_restart;
  lwm2m_cfg_hooks.raise_factory_reset = raise_factory_reset;
  lwm2m_cfg_hooks.client_lock = client_lock;
  lwm2m_cfg_hooks.client_unlock = client_unlock;
  lwm2m_cfg_hooks.raise_reg_progress = raise_reg_progress;
  lwm2m_cfg_hooks.raise_obs_timing = raise_obs_timing;
  lwm2m_cfg_hooks.value_changed = value_changed;

  lwm2m_client_neighbour_table &n = lwm2m_client_neighbours;
  n.load_config = load_config;
  n.purge_persistence = lwm2m_purge_persistence;
  n.purge_credentials = lwm2m_purge_credentials;
  n.load_bootstrap = load_bootstrap;
  n.load_carrier_apn = lwm2m_carrier_apn_load;
  n.service_available = service_available;
  n.roaming = roaming;
  n.nas_attach = nas_attach;
  n.stop_data_calls = stop_data_calls;
  n.update_security_credentials = update_credentials;
  n.battery_level = battery_level;
  n.change_value_by_path = lwm2m_change_value_by_path;
  n.handle_call_events = lwm2m_dc_events_handle;
  n.handle_apn_change = lwm2m_apn_change_handle;
  n.handle_sms = [](lwm2m_context_t *ctx) { lwm2m_sms_command_handle(ctx); };
  n.reset_device = sys_m_request_reset;
  n.uri_from_text = uri_text;
  n.register_device_info = register_device_info;
  n.detach_period = detach_period;
  n.handle_location = handle_location;
  n.start_location_client = start_location_client;
  n.stop_location_client = stop_location_client;
  n.start_location_thread = lwm2m_location_thread_start;
  n.stop_location_thread = lwm2m_location_thread_stop;
}
