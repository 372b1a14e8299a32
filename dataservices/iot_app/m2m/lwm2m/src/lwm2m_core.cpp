// The client context and its step loop: one pass drives the client state
// machine (bootstrap, registration, ready) and then the registration,
// observation and power-saving steps. The context lives on the client
// thread "LWM2M"; other threads only raise bits of that thread's signal.
#include <stdlib.h>
#include <string.h>

#include "board.h"
#include "efs.h"
#include "lwm2m_client_cfg.h"
#include "lwm2m_core.h"
#include "lwm2m_service.h"

#define CORE_FILE "lwm2mcore.c"
#define NULL_ARG(name) \
  lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_ERROR, "fun [%s] file [%s]  Passed  Argument is NULL\n", name, CORE_FILE)

extern "C" {

lwm2m_client_config lwm2m_config;
lwm2m_core_services lwm2m_services;
lwm2m_context_t *lwm2m_client_context;
uint8_t bootstrapDone;
uint8_t namesBuilt;

void lwm2m_core_config_defaults(void) {
  lwm2m_config = lwm2m_client_config{};
  lwm2m_config.REG_EP_NAME = 4;
  lwm2m_config.BOOTSTRAP_EP_NAME = 7;
  lwm2m_config.ENABLE_LOCATION = 1;
  lwm2m_config.WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE = 86400;
  lwm2m_config.PER_REGSTATUS_FEAT = 1;
  lwm2m_config.PER_BOOTSTRAP_FEAT = 1;
  lwm2m_config.VERSION = 1.0f;
}

static const struct lwm2m_config_init {
  lwm2m_config_init() { lwm2m_core_config_defaults(); }
} lwm2m_config_at_start;

const char *lwm2m_state_name(uint8_t state) {
  switch (state) {
    case STATE_INITIAL: return "STATE_INITIAL";
    case STATE_BOOTSTRAP_REQUIRED: return "STATE_BOOTSTRAP_REQUIRED";
    case STATE_BOOTSTRAPPING: return "STATE_BOOTSTRAPPING";
    case STATE_REGISTER_REQUIRED: return "STATE_REGISTER_REQUIRED";
    case STATE_REGISTERING: return "STATE_REGISTERING";
    case STATE_READY: return "STATE_READY";
    default: return "Unknown";
  }
}

const char *lwm2m_status_name(uint8_t status) {
  static const char *const kNames[] = {"STATE_DEREGISTERED", "STATE_REG_PENDING",       "STATE_REGISTERED",
                                       "STATE_REG_FAILED",   "STATE_REG_UPDATE_PENDING", "STATE_DEREG_PENDING",
                                       "STATE_BS_HOLD_OFF",  "STATE_BS_INITIATED",      "STATE_BS_PENDING",
                                       "STATE_BS_FINISHED",  "STATE_BS_FAILED",         "STATE_REG_CONN_RETRYING",
                                       "STATE_REG_RETRY_SCHEDULED", "STATE_BS_CONN_RETRYING",
                                       "STATE_BS_RETRY_SCHEDULED"};
  return status < sizeof kNames / sizeof kNames[0] ? kNames[status] : "Unknown";
}

void lwm2m_raise_signal(uint32_t bits) {
  if (lwm2m_services.signal != nullptr) lwm2m_services.signal(bits);
}

static void set_state(lwm2m_context_t *ctx, uint8_t state) {
  ctx->state = state;
  lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "State: %s \n", lwm2m_state_name(state));
  lwm2m_printf("State: %s", lwm2m_state_name(state));
}

// The application interface's copy of the client state, under its mutex.
static void set_state_copy(uint8_t value) {
  if (lwm2m_services.app_lock != nullptr) lwm2m_services.app_lock();
  if (lwm2m_services.set_client_state_copy != nullptr) lwm2m_services.set_client_state_copy(value);
  if (lwm2m_services.app_unlock != nullptr) lwm2m_services.app_unlock();
}

lwm2m_context_t *lwm2m_init(void *userData) {
  if (userData == nullptr) {
    NULL_ARG("lwm2m_init");
    return nullptr;
  }
  lwm2m_context_t *ctx = static_cast<lwm2m_context_t *>(lwm2m_calloc(1, sizeof(lwm2m_context_t)));
  if (ctx == nullptr) return nullptr;
  ctx->userData = userData;
  srand(lwm2m_gettime());
  lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "lwm2m_init successful\n");
  return ctx;
}

uint8_t lwm2m_configure(lwm2m_context_t *ctx, const char *altPath, uint16_t numObject, lwm2m_object_t *objectList[]) {
  if (ctx == nullptr || objectList == nullptr) {
    NULL_ARG("lwm2m_configure");
    return COAP_400_BAD_REQUEST;
  }
  if (ctx->objectList != nullptr || numObject < 3) return COAP_400_BAD_REQUEST;
  bool found[4] = {};
  for (uint16_t i = 0; i < numObject; i++) {
    if (objectList[i] == nullptr) return COAP_400_BAD_REQUEST;
    if (objectList[i]->objID <= 3) found[objectList[i]->objID] = true;
  }
  if (!found[0] || !found[1] || !found[3]) return COAP_400_BAD_REQUEST;
  if (altPath != nullptr && strcmp(altPath, "/") != 0) {
    if (!utils_isAltPathValid(altPath)) return COAP_400_BAD_REQUEST;
    ctx->altPath = lwm2m_strdup(altPath);
    if (ctx->altPath == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  }
  for (uint16_t i = 0; i < numObject; i++) {
    if (objectList[i]->objID == 6 && !lwm2m_config.ENABLE_LOCATION) continue;
    // A second object of the same id would hide the first from every lookup.
    if (lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(ctx->objectList), objectList[i]->objID) != nullptr)
      continue;
    ctx->objectList = reinterpret_cast<lwm2m_object_t *>(lwm2m_list_add(
        reinterpret_cast<lwm2m_list_t *>(ctx->objectList), reinterpret_cast<lwm2m_list_t *>(objectList[i])));
  }
  if (lwm2m_services.acc_ctrl_refresh_cursors != nullptr)
    lwm2m_services.acc_ctrl_refresh_cursors(ctx, objectList[2]);
  if (lwm2m_services.sms_report_register == nullptr || lwm2m_services.sms_report_register() != 0)
    lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_ERROR, " NEXO_WMS SET Event Report req failed ...!!");
  return COAP_NO_ERROR;
}

static uint8_t request_update_all(lwm2m_context_t *ctx) {
  if (lwm2m_services.update_registration == nullptr) return COAP_503_SERVICE_UNAVAILABLE;
  return static_cast<uint8_t>(lwm2m_services.update_registration(ctx, 0, 1));
}

uint8_t lwm2m_add_object(lwm2m_context_t *ctx, lwm2m_object_t *object) {
  if (ctx == nullptr || object == nullptr) {
    NULL_ARG("lwm2m_add_object");
    return COAP_400_BAD_REQUEST;
  }
  if (lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(ctx->objectList), object->objID) != nullptr)
    return COAP_406_NOT_ACCEPTABLE;
  object->next = nullptr;
  ctx->objectList = reinterpret_cast<lwm2m_object_t *>(
      lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(ctx->objectList), reinterpret_cast<lwm2m_list_t *>(object)));
  if (ctx->state == STATE_READY) return request_update_all(ctx);
  return COAP_NO_ERROR;
}

uint8_t lwm2m_remove_object(lwm2m_context_t *ctx, uint16_t objectId) {
  if (ctx == nullptr) {
    NULL_ARG("lwm2m_remove_object");
    return COAP_400_BAD_REQUEST;
  }
  lwm2m_list_t *removed = nullptr;
  ctx->objectList = reinterpret_cast<lwm2m_object_t *>(
      lwm2m_list_remove_id(reinterpret_cast<lwm2m_list_t *>(ctx->objectList), objectId, &removed));
  if (removed == nullptr) return COAP_404_NOT_FOUND;
  if (ctx->state == STATE_READY) return request_update_all(ctx);
  return COAP_NO_ERROR;
}

void lwm2m_notify_client_event(uint8_t code) {
  lwm2m_info info{};
  info.msgType = LWM2M_MSG_CLIENT_EVENT;
  info.eventCode = code;
  if (lwm2m_services.lwm2m_client_application_notification != nullptr)
    lwm2m_services.lwm2m_client_application_notification(&info);
}

void lwm2m_reset_flags(uint8_t value) {
  bootstrapDone = value;
  namesBuilt = value;
  lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "Resetting flags\n");
}

uint32_t lwm2m_load_bootstrap_retry_time(void) {
  int fd = efs_open(LWM2M_BSSTATUS_FILE, EFS_O_RDONLY);
  if (fd < 0) return 0;
  uint8_t b[4];
  uint32_t t = 0;
  if (efs_read(fd, b, 4) == 4) t = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  efs_close(fd);
  return t;
}

static void store_bootstrap_retry_time(uint32_t when) {
  int fd = efs_open(LWM2M_BSSTATUS_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) {
    lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to open bs status reg file \n");
    return;
  }
  const uint8_t b[4] = {static_cast<uint8_t>(when), static_cast<uint8_t>(when >> 8), static_cast<uint8_t>(when >> 16),
                        static_cast<uint8_t>(when >> 24)};
  if (efs_write(fd, b, 4) != 4)
    lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to store persistent value of bs status file\n");
  efs_close(fd);
}

// Registration failed on a server that asks for a new bootstrap then: the
// client thread resets, and the bootstrap waits out the cycle time, across
// a restart too.
static void prv_rebootstrap(lwm2m_context_t *ctx) {
  uint32_t wait = lwm2m_config.WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE;
  lwm2m_raise_signal(LWM2M_SIG_FACTORY_RESET);
  lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "Rebootstrapping after %u sec\n", static_cast<unsigned>(wait));
  lwm2m_notify_client_event(LWM2M_EVENT_REGISTRATION_FAILED);
  if (lwm2m_services.app_lock != nullptr) lwm2m_services.app_lock();
  if (lwm2m_services.set_creation_window != nullptr) lwm2m_services.set_creation_window(0);
  if (lwm2m_services.set_persistence_reset != nullptr) lwm2m_services.set_persistence_reset(1);
  if (lwm2m_services.app_unlock != nullptr) lwm2m_services.app_unlock();
  lwm2m_notify_client_event(LWM2M_EVENT_REBOOTSTRAPPING);
  ctx->bootstrapRetryTime = lwm2m_gettime() + wait;
  store_bootstrap_retry_time(ctx->bootstrapRetryTime);
}

static int start_data_calls(lwm2m_context_t *ctx, int kind) {
  // the client's data calls fill the slot (lwm2m_client_conn_install)
  if (lwm2m_services.start_data_calls == nullptr) return -1;
  return lwm2m_services.start_data_calls(ctx, kind);
}

static void stop_data_calls(lwm2m_context_t *ctx, int kind, int keepShared) {
  if (lwm2m_services.stop_data_calls != nullptr) lwm2m_services.stop_data_calls(ctx, kind, nullptr, keepShared);
}

static int registration_status(lwm2m_context_t *ctx) {
  return lwm2m_services.registration_getStatus != nullptr ? lwm2m_services.registration_getStatus(ctx) : 0;
}

static void lower_timeout(uint32_t *timeout, uint32_t seconds) {
  if (seconds < *timeout) *timeout = seconds;
}

// Without an endpoint name the client resets and nothing registers; the
// console says which setting asked for what the modem cannot give (the
// default bootstrap name, urn:imei-msisdn, needs the SIM's number).
static void say_missing_name(const lwm2m_context_t *ctx, const char *setting, uint8_t form) {
  const char *what = form == 7 && ctx->msisdn == nullptr ? "the MSISDN"
                     : form == 8 || form == 9             ? "the IMSI"
                                                          : "the IMEI";
  board_trace("lwm2m: %s=%u needs %s, which the modem does not give: the client stops; %s=4 in %s names the "
              "endpoint by the IMEI alone",
              setting, static_cast<unsigned>(form), what, setting, LWM2M_CFG_FILE);
}

static uint8_t prv_build_names(lwm2m_context_t *ctx) {
  namesBuilt = 1;
  char *number = lwm2m_services.get_msisdn != nullptr ? lwm2m_services.get_msisdn() : nullptr;
  if (number != nullptr && number[0] != '\0') {
    size_t n = strlen(number);
    const char *keep = number;
    if (lwm2m_config.USE_10_DIGIT_MSISDN) {
      if (n > 10) keep = number + n - 10;
    } else if (n > 15) {
      number[15] = '\0';
    }
    lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "LWM2M_LOG: msisdn: \"%s\"", keep);
    lwm2m_free(ctx->msisdn);
    ctx->msisdn = lwm2m_strdup(keep);
  }
  lwm2m_free(number);
  char *reg = lwm2m_build_endpoint_name(ctx, lwm2m_config.REG_EP_NAME);
  if (reg == nullptr) {
    lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_ERROR, "LWM2M_LOG: Populating %s EP name failed", "Reg");
    say_missing_name(ctx, "REG_EP_NAME", lwm2m_config.REG_EP_NAME);
    return COAP_503_SERVICE_UNAVAILABLE;
  }
  char *bs = lwm2m_build_endpoint_name(ctx, lwm2m_config.BOOTSTRAP_EP_NAME);
  if (bs == nullptr) {
    lwm2m_free(reg);
    lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_ERROR, "LWM2M_LOG: Populating %s EP name failed", "Bootstrap");
    say_missing_name(ctx, "BOOTSTRAP_EP_NAME", lwm2m_config.BOOTSTRAP_EP_NAME);
    return COAP_503_SERVICE_UNAVAILABLE;
  }
  lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "LWM2M_LOG: endpointName: %s, bootstrap_name: %s", reg, bs);
  lwm2m_free(ctx->endpointName);
  lwm2m_free(ctx->bootstrapEndpointName);
  ctx->endpointName = reg;
  ctx->bootstrapEndpointName = bs;
  return COAP_NO_ERROR;
}

// STATE_INITIAL: yields a code to return, or 0 with the state changed to act
// on at once, or COAP_IGNORE to go to the common tail.
static uint8_t prv_step_initial(lwm2m_context_t *ctx, uint32_t now, uint32_t *timeout) {
  if (lwm2m_refresh_server_lists(ctx) != 0) return COAP_503_SERVICE_UNAVAILABLE;
  if (ctx->bootstrapServerList == nullptr) {
    lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO,
              "As Bootstrap server list is NULL , so going with normal servers \n");
    bootstrapDone = 1;
  } else {
    for (lwm2m_server_t *bs = ctx->bootstrapServerList; bs != nullptr; bs = bs->next) {
      if (!bs->isBootstrapped) {
        bootstrapDone = 0;
        lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "LWm2M_LOG: [BOOT STRAP] Bootstrap procedure required \n");
        break;
      }
      bootstrapDone = 1;
      lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "Bootstrap procedure already completed  \n");
      if (lwm2m_psm_feature)
        lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "PSM result  %d",
                  lwm2m_psm_report(ctx, bs->shortID, nullptr, LWM2M_PSM_NODE_SERVER, LWM2M_PSM_RECOMPUTE));
    }
  }
  if (!namesBuilt) {
    uint8_t r = prv_build_names(ctx);
    if (r != COAP_NO_ERROR) return r;
  }
  if (bootstrapDone) {
    lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "BS completed, Registration starts \n");
    if (ctx->serverList == nullptr) {
      lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "ServerList is NULL \n");
      bootstrapDone = 0;
      set_state(ctx, STATE_BOOTSTRAP_REQUIRED);
      stop_data_calls(ctx, 2, 0);
      stop_data_calls(ctx, 3, 0);
      if (start_data_calls(ctx, 0) != 0) return COAP_503_SERVICE_UNAVAILABLE;
      return COAP_NO_ERROR;
    }
    if (lwm2m_find_object(ctx, 1) == nullptr)
      lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_ERROR, "No server object found\n");
    set_state(ctx, STATE_REGISTER_REQUIRED);
    stop_data_calls(ctx, 2, 1);
    if (start_data_calls(ctx, 1) != 0) return COAP_503_SERVICE_UNAVAILABLE;
    for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
      if (s->status != STATE_REGISTERED || s->sessionH != 0) continue;
      char address[48];
      if (lwm2m_get_server_address(ctx->apnConfigList, s, address) != COAP_NO_ERROR) {
        lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_ERROR, "No IP address for Server id so not connecting %d\n ",
                  s->shortID);
        continue;
      }
      // the client's connections fill the slot (lwm2m_client_conn_install)
      s->sessionH = lwm2m_services.connect_server != nullptr ? lwm2m_services.connect_server(s, ctx) : 0;
      if (s->sessionH == 0) {
        lwm2m_schedule_registration_retry(s);
        return COAP_500_INTERNAL_SERVER_ERROR;
      }
      if (lwm2m_config.REG_UPDATE_ON_RECONNECT && lwm2m_services.update_registration != nullptr)
        lwm2m_services.update_registration(ctx, s->shortID, 0);
    }
    return COAP_NO_ERROR;
  }
  if (ctx->bootstrapServerList == nullptr) {
    lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_ERROR, "[BOOTSTRAP]  BOOT Servere list is NULL %s \n", "");
    return COAP_400_BAD_REQUEST;
  }
  if (now < ctx->bootstrapRetryTime) {
    lower_timeout(timeout, ctx->bootstrapRetryTime - now);
    if (lwm2m_psm_feature)
      lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "PSM result %d",
                lwm2m_psm_report(ctx, ctx->bootstrapServerList->shortID, nullptr, LWM2M_PSM_NODE_SERVER,
                                 LWM2M_PSM_RECOMPUTE));
    return COAP_IGNORE;
  }
  set_state(ctx, STATE_BOOTSTRAP_REQUIRED);
  stop_data_calls(ctx, 3, 0);
  if (start_data_calls(ctx, 0) != 0) return COAP_503_SERVICE_UNAVAILABLE;
  return COAP_NO_ERROR;
}

uint8_t lwm2m_step(lwm2m_context_t *ctx, uint32_t *timeout) {
  uint32_t now = lwm2m_gettime();
  if (ctx == nullptr || timeout == nullptr) {
    NULL_ARG("lwm2m_step");
    return COAP_400_BAD_REQUEST;
  }
  // Each state either acts again at once on the state it entered (continue)
  // or goes to the common tail (break out of the loop).
  for (bool again = true; again;) {
    again = false;
    switch (ctx->state) {
      case STATE_INITIAL: {
        uint8_t r = prv_step_initial(ctx, now, timeout);
        if (r == COAP_IGNORE) break;
        if (r != COAP_NO_ERROR) return r;
        again = true;
        break;
      }
      case STATE_BOOTSTRAP_REQUIRED:
        if (ctx->bootstrapServerList == nullptr) {
          lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_ERROR, "STATE_BOOTSTRAP_REQUIRED returning 503\n");
          return COAP_503_SERVICE_UNAVAILABLE;
        }
        set_state_copy(1);
        lwm2m_notify_client_event(LWM2M_EVENT_BOOTSTRAP_REQUIRED);
        bootstrap_start(ctx);
        set_state(ctx, STATE_BOOTSTRAPPING);
        bootstrap_step(ctx, now, timeout);
        break;
      case STATE_BOOTSTRAPPING:
        if (bootstrap_getStatus(ctx) != STATE_BS_FINISHED) {
          lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "default case, bootstrapping\n");
          bootstrap_step(ctx, now, timeout);
          break;
        }
        set_state(ctx, STATE_INITIAL);
        for (lwm2m_server_t *bs = ctx->bootstrapServerList; bs != nullptr; bs = bs->next) {
          if (bs->sessionH == 0) continue;
          lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "Closing BS session  \n");
          lwm2m_close_server_session(bs);
          if (lwm2m_psm_feature) lwm2m_psm_remove_node(ctx, bs->shortID, nullptr, LWM2M_PSM_NODE_SERVER);
          bs->sessionH = 0;
        }
        lwm2m_notify_client_event(LWM2M_EVENT_BOOTSTRAP_COMPLETED);
        again = true;
        break;
      case STATE_REGISTER_REQUIRED: {
        set_state_copy(3);
        if (IsInExtObjCreateWindow()) {
          lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO,
                    "Timer is running to wait ExtObj create, no register action now");
          break;
        }
        int r = lwm2m_services.registration_start != nullptr
                    ? lwm2m_services.registration_start(ctx, nullptr, timeout)
                    : COAP_503_SERVICE_UNAVAILABLE;
        if (r != 0) {
          lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_ERROR, "Response %u.%02u recieved for initial registration req \n",
                    static_cast<unsigned>((r & 0xFF) >> 5), static_cast<unsigned>(r & 0x1F));
          lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_ERROR, "Received the error for registration - re-trying \n");
        }
        set_state(ctx, STATE_REGISTERING);
        break;
      }
      case STATE_REGISTERING: {
        int status = registration_status(ctx);
        if (status == STATE_REGISTERED) {
          set_state(ctx, STATE_READY);
          lwm2m_sleep_state = 0;
          set_state_copy(5);
          lwm2m_notify_client_event(LWM2M_EVENT_REGISTRATION_COMPLETED);
        } else if (status == STATE_REG_FAILED) {
          prv_rebootstrap(ctx);
        }
        break;
      }
      case STATE_READY:
        for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
          if (s->version != 0.0f) continue;
          s->version = lwm2m_config.VERSION;
          float persisted = 0.0f;
          if (lwm2m_services.read_persisted_version != nullptr)
            lwm2m_services.read_persisted_version(s->shortID, &persisted);
          if (persisted != 0.0f) s->version = persisted;
        }
        if (registration_status(ctx) == STATE_REG_FAILED) prv_rebootstrap(ctx);
        break;
      default: break;
    }
  }
  if (IsInExtObjCreateWindow()) {
    lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "Timer is running to wait ExtObj create. Return.");
    return COAP_NO_ERROR;
  }
  if (lwm2m_services.registration_step != nullptr) {
    int r = lwm2m_services.registration_step(ctx, now, timeout);
    if (r != 0) return static_cast<uint8_t>(r);
  }
  if (lwm2m_services.observe_step != nullptr) lwm2m_services.observe_step(ctx, lwm2m_gettime(), timeout);
  if (lwm2m_psm_feature && ctx->psmContext != nullptr) lwm2m_psm_step(ctx, lwm2m_gettime(), timeout);
  lwm2m_log(CORE_FILE, __LINE__, LWM2M_LOG_INFO, "Exiting lwm2m_step with timeoutP: %d\n", static_cast<int>(*timeout));
  return COAP_NO_ERROR;
}

void lwm2m_close(lwm2m_context_t *ctx) {
  if (ctx == nullptr) {
    NULL_ARG("lwm2m_close");
    return;
  }
  // Closing frees the records only: deleting them as a removed server is
  // deleted would hand its access control instances to another server or
  // delete the instances they govern, which a restart must find again.
  while (ctx->serverList != nullptr) {
    lwm2m_server_t *s = ctx->serverList;
    ctx->serverList = s->next;
    lwm2m_close_server_session(s);
    lwm2m_retry_timer_stop(s);
    deleteExtObjInfoList(s->registeredExtObjs);
    deleteExtObjInfoList(s->registeringExtObjs);
    lwm2m_free(s->location);
    lwm2m_free(s);
  }
  prv_deleteBootstrapServerList(ctx);
  prv_deleteObservedList(ctx);
  lwm2m_free_apn_list(ctx->apnConfigList);
  lwm2m_free_apn_list(ctx->factoryApnConfigList);
  lwm2m_free(ctx->bootstrapEndpointName);
  lwm2m_free(ctx->endpointName);
  lwm2m_free(ctx->msisdn);
  lwm2m_free(ctx->altPath);
  // The reset of the standard objects' client-wide variable on a close
  // waits for a standard object that keeps one: none of those built does.
  if (lwm2m_client_context == ctx) lwm2m_client_context = nullptr;
  lwm2m_free(ctx);
  lwm2m_reset_flags(0);
}

}  // extern "C"
