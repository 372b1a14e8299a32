// The client thread "LWM2M": whether the client runs at all, its build, the
// loop that paces the core's step function and turns the signals of the
// rest of the service into actions, and its shutdown, reboot, restart and
// factory reset.
#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "iot_dss.h"
#include "iotapp_nexo.h"
#include "lwm2m_app.h"
#include "lwm2m_client.h"
#include "lwm2m_connectivity_objects.h"
#include "lwm2m_service.h"
#include "psm.h"
#include "rcinit.h"
#include "sys_m.h"
#include "zubo_registry.h"

#define CLIENT_FILE "lwm2m_client.c"
#define LOG_E(...) lwm2m_log(CLIENT_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)
#define LOG_I(...) lwm2m_log(CLIENT_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)

namespace {

constexpr uint32_t kStepTimeout = 5;
constexpr uint64_t kCountsPerSecond = 1000 * VEKT_COUNTS_PER_MS;
constexpr uint8_t kStepServiceUnavailable = 0xA3;
constexpr uint16_t kFirstHandleId = 100;
constexpr uint8_t kEventReboot = 6;
constexpr uint8_t kEventFactoryReset = 7;
constexpr uint8_t kEventSleep = 11;
constexpr uint8_t kEventRestart = 13;
constexpr int kAttach = 46;
constexpr int kDetach = 45;

bool g_modem_clients = false;
volatile bool g_location_client = false;

void start_location_client() {
  if (g_location_client || lwm2m_client_neighbours.start_location_client == nullptr) return;
  g_location_client = lwm2m_client_neighbours.start_location_client() == 0;
}

void stop_location() {
  if (lwm2m_client_neighbours.stop_location_thread != nullptr) lwm2m_client_neighbours.stop_location_thread();
  if (g_location_client && lwm2m_client_neighbours.stop_location_client != nullptr)
    lwm2m_client_neighbours.stop_location_client();
  g_location_client = false;
}

// The device's orderly end: the location client the client opened is
// closed with its group, before the location services end beneath it.
void terminate(void *) { stop_location(); }
vekt_thread_t g_thread = nullptr;

// The client's own pauses (the boot-up sleep, the rest before a restart)
// wake the idle processor: slept deferrably, the boot-up sleep of a client
// that no host talks to lasted until some other interrupt came.
void sleep_ms(uint64_t ms) { vekt_timer_sleep_nondeferrable(ms * VEKT_COUNTS_PER_MS); }

// The dedicated waits: the bits seen, or 0 when the wait failed.
uint32_t wait_for(uint32_t mask) {
  uint32_t bits = 0;
  if (vekt_signal_wait_timed(&lwm2m_client_signals, mask, VEKT_SIGNAL_ANY, &bits, VEKT_WAIT_FOREVER) != 0) return 0;
  return bits & mask;
}

void clear(uint32_t bits) { vekt_signal_clear(&lwm2m_client_signals, bits); }

void write_path(const char *path, const char *value) {
  if (lwm2m_client_neighbours.change_value_by_path != nullptr)
    lwm2m_client_neighbours.change_value_by_path(path, value, strlen(value));
}

// A start-up wait (application start, network service): true to proceed,
// false when a restart or factory reset ends the cycle.
bool hold_until(uint32_t proceed, const char *proceedLog) {
  const uint32_t mask = proceed | LWM2M_SIG_FACTORY_RESET | LWM2M_SIG_RESTART | LWM2M_SIG_ATTACH;
  for (;;) {
    const uint32_t bits = wait_for(mask);
    if (bits & (LWM2M_SIG_FACTORY_RESET | LWM2M_SIG_RESTART)) {
      if (bits & LWM2M_SIG_FACTORY_RESET) lwm2m_run.factoryReset = 1;
      if (bits & LWM2M_SIG_RESTART) lwm2m_run.restartRequest = 1;
      LOG_I("Get restart request, exit \n");
      clear(bits);
      return false;
    }
    if (bits & LWM2M_SIG_ATTACH) {
      clear(LWM2M_SIG_ATTACH);
      if (lwm2m_client_neighbours.nas_attach != nullptr) lwm2m_client_neighbours.nas_attach(kAttach);
      continue;
    }
    if (bits & proceed) {
      clear(proceed);
      LOG_I("%s", proceedLog);
      return true;
    }
  }
}

void lwm2m_wait_out_of_roaming() {
  if (lwm2m_client_neighbours.roaming == nullptr || lwm2m_client_neighbours.roaming() != 1) return;
  LOG_I("Device is in Roaming State\nWaiting for Out of Roaming signal\n");
  lwm2m_run.roamingWait = 1;
  wait_for(LWM2M_SIG_OUT_OF_ROAMING);
  clear(LWM2M_SIG_OUT_OF_ROAMING);
  LOG_I("Device is out of Roaming State\n");
  lwm2m_run.roamingWait = 0;
}

void lwm2m_roaming_wait(lwm2m_context_t *ctx) {
  lwm2m_run.roamingWait = 1;
  for (;;) {
    const uint32_t bits = wait_for(0x20AA0u);
    clear(bits);
    if (bits & (LWM2M_SIG_V4_PRIMARY_DOWN | LWM2M_SIG_V6_PRIMARY_DOWN)) {
      if (lwm2m_client_neighbours.service_available != nullptr && lwm2m_client_neighbours.service_available() != 1) {
        LOG_I("Network service is not available, wait for service up signal\n");
        wait_for(LWM2M_SIG_SERVICE_UP);
        clear(LWM2M_SIG_SERVICE_UP);
        LOG_I("Network service is available, proceeding\n");
      }
    }
    if (bits & LWM2M_SIG_OUT_OF_ROAMING) break;
  }
  LOG_I("NAS_OUT_OF_ROAMING_IND signal \n");
  lwm2m_run.roamingWait = 0;
  lwm2m_run.lastActivity = lwm2m_gettime();
  // The windows were computed before the roaming; they restart from now.
  if (lwm2m_run.psmEnabled)
    LOG_I("PSM result  %d", lwm2m_psm_report(ctx, 0, nullptr, LWM2M_PSM_NODE_SERVER, LWM2M_PSM_ALL_CHANGED));
}

void read_bootstrap_status(lwm2m_context_t *ctx) {
  const int fd = efs_open(LWM2M_BSSTATUS_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    LOG_E("Failed to open BS persistence file");
    return;
  }
  uint32_t value = 0;
  if (efs_read(fd, &value, sizeof value) != static_cast<int32_t>(sizeof value))
    LOG_E("Failed to read BS persistence file");
  else if (value != 0)
    ctx->bootstrapRetryTime = value;
  efs_close(fd);
}

void release_modem_clients() {
  if (!g_modem_clients) return;
  iotapp_nexo_dms_release();
  iotapp_nexo_nas_release();
  iotapp_nexo_wds_release();
  iotapp_nexo_dsd_release();
  iotapp_nexo_uim_release();
  g_modem_clients = false;
}

// A reboot asked for by a server starts the device afresh: the next boot
// registers again rather than resume a registration whose server has
// reason to hold it ended, and reports registration once a server has
// answered. A restart or a power-saving cycle still resumes.
void forget_registrations(lwm2m_context_t *ctx) {
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
    if (s->status != STATE_REGISTERED && s->status != STATE_REG_UPDATE_PENDING) continue;
    s->status = STATE_DEREGISTERED;
    if (lwm2m_config.PER_REGSTATUS_FEAT) lwm2m_carrier_update_regstatus(s);
  }
}

void shut_down(lwm2m_context_t *ctx) {
  if (lwm2m_run.psmEnabled && ctx->psmContext != nullptr) {
    if (lwm2m_run.psmRegistered && zubo_PSM_Client_Unregister(ctx->psmContext->clientId) == 0)
      LOG_I("LWM2M client de-registered.\n");
    lwm2m_run.psmRegistered = 0;
    lwm2m_psm_deinit(ctx);
  }
  if (!lwm2m_run.reboot) {
    LOG_I("Shutting down LWM2M...\n");
    if (lwm2m_run.restartRequest != 1) lwm2m_deregister(ctx);
    if (lwm2m_client_neighbours.stop_data_calls != nullptr) lwm2m_client_neighbours.stop_data_calls(ctx);
    lwm2m_client.context = nullptr;
    lwm2m_client_context = nullptr;
    lwm2m_close(ctx);
    lwm2m_objects_free(lwm2m_objects);
    stop_location();
    release_modem_clients();
    LOG_I("LWM2M Shutdown complete\n");
  } else {
    LOG_I("Rebooting the device...\n");
    forget_registrations(ctx);
    lwm2m_notify_client_event(kEventReboot);
    if (lwm2m_client_neighbours.stop_data_calls != nullptr) lwm2m_client_neighbours.stop_data_calls(ctx);
    if (lwm2m_client_neighbours.reset_device != nullptr)
      lwm2m_client_neighbours.reset_device();
    else
      sys_m_request_reset();
  }
}

void purge_persistence() {
  if (lwm2m_client_neighbours.purge_persistence != nullptr) lwm2m_client_neighbours.purge_persistence();
}

// The step loop; returns once exit is set.
void step_loop(lwm2m_context_t *ctx) {
  uint32_t timeout = kStepTimeout;
  while (!lwm2m_run.exit) {
    if (lwm2m_run.psmEnabled && ctx->psmContext != nullptr && !lwm2m_run.psmRegistered) {
      int32_t id = -1;
      if (zubo_PSM_Client_Register(&id, reinterpret_cast<void *>(lwm2m_psm_status_cb), nullptr) == 0) {
        ctx->psmContext->clientId = id;
        LOG_I("LWM2M registered with PSM client id is %d\n", static_cast<int>(id));
        lwm2m_run.psmRegistered = 1;
      }
    }
    if (lwm2m_step(ctx, &timeout) == kStepServiceUnavailable) {
      LOG_E("503 No service availbale - exiting LwM2M\n");
      lwm2m_run.exit = 1;
      break;
    }
    const uint32_t now = lwm2m_gettime();
    const int status =
        lwm2m_services.registration_getStatus != nullptr ? lwm2m_services.registration_getStatus(ctx) : 0;
    if ((status == STATE_REGISTERED || status == STATE_REG_UPDATE_PENDING) && !lwm2m_run.sleep &&
        now - lwm2m_run.lastActivity >= lwm2m_run.inactivityLimit) {
      LOG_I("Entering sleep state due to inactivity\n");
      lwm2m_run.sleep = 1;
      lwm2m_sleep_state = 1;
      lwm2m_notify_client_event(kEventSleep);
    }
    if (timeout == 0) timeout = 1;
    lwm2m_client_handle_events(ctx, timeout);
    timeout = kStepTimeout;
    if (lwm2m_run.reboot || lwm2m_run.restartRequest) {
      LOG_I("lwm2m handling Reboot/Restart.......... \n ");
      lwm2m_run.exit = 1;
    }
    if (lwm2m_run.factoryReset) {
      if (lwm2m_client_neighbours.purge_credentials != nullptr) lwm2m_client_neighbours.purge_credentials(ctx);
      lwm2m_deregister(ctx);
      purge_persistence();
      lwm2m_run.exit = 1;
      LOG_I("lwm2m handling the factory reset\n");
      break;
    }
    LOG_I("Current registration status %d and LWM2M sleep state %d \n", status, lwm2m_run.sleep);
  }
}

void *thread_body(void *arg) { return lwm2m_client_main(arg); }

// A build that fails after the context was made leaves nothing behind.
lwm2m_context_t *abandon(lwm2m_context_t *ctx) {
  if (lwm2m_client_neighbours.stop_location_thread != nullptr) lwm2m_client_neighbours.stop_location_thread();
  if (ctx->psmContext != nullptr) lwm2m_psm_deinit(ctx);
  lwm2m_close(ctx);
  lwm2m_objects_free(lwm2m_objects);
  return nullptr;
}

}  // namespace

extern "C" {

vekt_signal_t lwm2m_client_signals;
volatile lwm2m_client_flags lwm2m_run;
lwm2m_client_state lwm2m_client;
lwm2m_object_t *lwm2m_objects[LWM2M_OBJECT_COUNT];
lwm2m_client_neighbour_table lwm2m_client_neighbours;

void lwm2m_client_signal(uint32_t bits) { vekt_signal_set(&lwm2m_client_signals, bits); }

int lwm2m_client_app_ready(void) { return lwm2m_client.app.ready && !lwm2m_run.factoryReset; }

uint8_t lwm2m_client_battery_threshold(void) { return lwm2m_client.cfg.BATTERY_LEVEL_THRESHOLD; }

lwm2m_context_t *lwm2m_client_init(void) {
  memset(&lwm2m_client, 0, sizeof lwm2m_client);
  // The configuration file's defaults for the keys the thread reads.
  lwm2m_client.cfg.STARTUP_MODE = 0;
  lwm2m_client.cfg.CARRIER_TYPE = 0;
  lwm2m_client.cfg.ROAMING_FEAT = 1;
  lwm2m_client.cfg.ENABLE_LOCATION_AFTER_LTE = 0;
  lwm2m_client.cfg.BATTERY_LEVEL_THRESHOLD = 20;
  lwm2m_core_config_defaults();
  lwm2m_service_config_defaults();
  if (lwm2m_client_neighbours.start_modem_clients != nullptr) lwm2m_client_neighbours.start_modem_clients();
  if (lwm2m_client_neighbours.register_device_info != nullptr) lwm2m_client_neighbours.register_device_info();
  if (lwm2m_client_neighbours.load_config != nullptr && lwm2m_client_neighbours.load_config() != 0) {
    LOG_E("Failed to fetch configuration from lwm2m_cfg config\n");
    return nullptr;
  }
  LOG_I("STARTUP_MODE %u CARRIER_TYPE %u ROAMING_FEAT %u ENABLE_PSM %u ENABLE_LOCATION %u ACK_TIMEOUT %u\n",
        lwm2m_client.cfg.STARTUP_MODE, lwm2m_client.cfg.CARRIER_TYPE, lwm2m_client.cfg.ROAMING_FEAT,
        lwm2m_service_cfg.ENABLE_PSM, lwm2m_config.ENABLE_LOCATION, static_cast<unsigned>(lwm2m_service_cfg.ACK_TIMEOUT));
  lwm2m_run.inactivityLimit = lwm2m_service_cfg.ACK_TIMEOUT;
  lwm2m_run.carrier = lwm2m_client.cfg.CARRIER_TYPE != 0;
  conn_m_carrier = lwm2m_run.carrier;
  lwm2m_run.psmEnabled = lwm2m_service_cfg.ENABLE_PSM;
  lwm2m_psm_feature = lwm2m_service_cfg.ENABLE_PSM;
  lwm2m_run.locationEnabled = lwm2m_config.ENABLE_LOCATION;
  lwm2m_run.locationAfterLte = lwm2m_client.cfg.ENABLE_LOCATION_AFTER_LTE;
  sleep_ms(static_cast<uint64_t>(lwm2m_service_cfg.BOOT_UP_SLEEP_TIME) * 1000);
  LOG_I("LWM2M Thread was in sleep for %d seconds\n", static_cast<int>(lwm2m_service_cfg.BOOT_UP_SLEEP_TIME));
  if (lwm2m_run.locationEnabled && !lwm2m_run.locationAfterLte) start_location_client();
  if (lwm2m_objects_create(lwm2m_objects) != 0) {
    LOG_E("Failed to initialize objects\n");
    return nullptr;
  }
  lwm2m_context_t *ctx = lwm2m_init(&lwm2m_client);
  if (ctx == nullptr) {
    LOG_E("lwm2m_init() failed\n");
    lwm2m_objects_free(lwm2m_objects);
    return nullptr;
  }
  if (lwm2m_run.psmEnabled) lwm2m_psm_init(ctx);
  // The core takes only the objects that were built.
  lwm2m_object_t *built[LWM2M_OBJECT_COUNT];
  uint16_t n = 0;
  for (uint32_t i = 0; i < LWM2M_OBJECT_COUNT; i++)
    if (lwm2m_objects[i] != nullptr) built[n++] = lwm2m_objects[i];
  const uint8_t rc = lwm2m_configure(ctx, nullptr, n, built);
  if (rc != COAP_NO_ERROR) {
    LOG_E("lwm2m_configure() failed: 0x%X\n", rc);
    return abandon(ctx);
  }
  if (lwm2m_client_neighbours.start_location_thread != nullptr) lwm2m_client_neighbours.start_location_thread();
  if (lwm2m_refresh_server_lists(ctx) != 0) {
    LOG_E("prv_refreshServerList() failed\n");
    return abandon(ctx);
  }
  if (lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(ctx->bootstrapServerList)) > 1) {
    LOG_E("Multi-bootstrap server configuration not supported\n");
    return abandon(ctx);
  }
  if (lwm2m_config.PER_REGSTATUS_FEAT) {
    if (lwm2m_carrier_load_regstatus(ctx) == 0) {
      loadRegisterdExtObj(ctx);
    } else {
      LOG_E("Failed to initialize registration status from cfg\n");
      efs_unlink(LWM2M_EXTOBJ_FILE);
    }
  }
  if (lwm2m_client_neighbours.load_carrier_apn != nullptr && lwm2m_client_neighbours.load_carrier_apn(ctx) == -1) {
    LOG_E("Failed to initialize carrier apn from cfg\n");
    return abandon(ctx);
  }
  if (!lwm2m_run.carrier || conn_m_restore_apn(ctx) != 0) {
    if (conn_m_load_apn_list(ctx) != 0) LOG_E("FAILED TO UPDATE THE APN CFG TO CONNECTION MONITORING OBJ \n");
  } else {
    LOG_I("APN values are restored from persistence file\n");
  }
  if (lwm2m_config.PER_REGSTATUS_FEAT) {
    if (observe_restoreObservations(ctx) != 0) {
      LOG_E("Failed to restore observations");
    } else {
      LOG_I("Restored observations from persistence");
      lwm2m_client_signal(LWM2M_SIG_LOCATION_PERIODS);
    }
  }
  lwm2m_run.initialised = 1;
  return ctx;
}

int lwm2m_client_cycle(void) {
  lwm2m_run.factoryReset = 0;
  lwm2m_run.restartRequest = 0;
  if (!lwm2m_run.exit) {
    const int fd = efs_open(LWM2M_AUTOSTART_FILE, EFS_O_RDONLY);
    if (fd < 0) {
      LOG_I("lwm2m client is not enabled through config file\n");
      return -1;
    }
    LOG_I("lwm2m client is enabled through config file\n");
    lwm2m_run.autostart = 1;
    efs_close(fd);
  } else {
    lwm2m_run.exit = 0;
    lwm2m_run.sleep = 0;
    lwm2m_sleep_state = 0;
    sleep_ms(2000);
  }
  LOG_I("Build time %s :%s\n", __DATE__, __TIME__);
  lwm2m_run.startedByApp = 0;
  clear(0x8FF0u);

  lwm2m_context_t *ctx = lwm2m_client_init();
  if (ctx == nullptr) {
    LOG_E("Failed to initialize lwm2m \n");
    LOG_E("purge all persisent files for next restart\n");
    purge_persistence();
    return -1;
  }
  lwm2m_client.context = ctx;
  lwm2m_client_context = ctx;
  memset(&lwm2m_client.app, 0, sizeof lwm2m_client.app);
  lwm2m_client.app.nextHandleId = kFirstHandleId;
  vekt_pimutex_init(&lwm2m_client.app.mutex);
  read_bootstrap_status(ctx);
  uint32_t rebootstrap = 0;
  if (lwm2m_app_load_rebootstrap(&rebootstrap) != 0) {
    LOG_E("Failed to load the application re-bootstrap information\n");
    rebootstrap = 0;
  }
  lwm2m_app_rebootstrap_check(rebootstrap != 0);
  lwm2m_client.app.ready = 1;
  lwm2m_app_service_start();  // tells the applications of events 0 and 12

  bool run = true;
  if (lwm2m_client.cfg.ROAMING_FEAT) lwm2m_wait_out_of_roaming();
  if (lwm2m_client_neighbours.update_security_credentials != nullptr)
    lwm2m_client_neighbours.update_security_credentials(lwm2m_client.securityObject);
  if (lwm2m_client.cfg.STARTUP_MODE == 1) {
    LOG_I("Waiting Client Config command\n");
    run = hold_until(LWM2M_SIG_START, "Get Start command, begin LwM2M \n");
  }
  if (run && lwm2m_client_neighbours.service_available != nullptr && lwm2m_client_neighbours.service_available() != 1) {
    LOG_I("Network service is not available, wait for service up signal\n");
    run = hold_until(LWM2M_SIG_SERVICE_UP, "LWM2M_LOG : Network service is available...\n");
  }
  if (run) {
    if (lwm2m_client.cfg.STARTUP_MODE == 0) StartExtObjCreateWindow(ctx);
    lwm2m_run.lastActivity = lwm2m_gettime();
    step_loop(ctx);
  } else {
    lwm2m_run.exit = 1;
  }

  shut_down(ctx);
  if (lwm2m_run.reboot) return -1;
  if (!lwm2m_run.factoryReset && !lwm2m_run.restartRequest && lwm2m_client.cfg.STARTUP_MODE != 1) {
    lwm2m_client.context = nullptr;
    lwm2m_client.app.ready = 0;
    return -1;
  }
  if (lwm2m_run.factoryReset || lwm2m_run.restartRequest)
    LOG_I("Factory reset or Restart was recevied, restarting LWM2M\n");
  else
    LOG_I("restarting LWM2M\n");
  lwm2m_notify_client_event(lwm2m_run.factoryReset ? kEventFactoryReset : kEventRestart);
  // The application lock is on the kernel's list of created mutexes: the
  // clear below would wipe its links while it is still there, cutting the
  // list short for every mutex made after it. The next cycle makes it anew.
  vekt_pimutex_destroy(&lwm2m_client.app.mutex);
  const lwm2m_client_keys keys = lwm2m_client.cfg;
  memset(&lwm2m_client, 0, sizeof lwm2m_client);
  lwm2m_client.cfg = keys;
  if (lwm2m_run.factoryReset) purge_persistence();
  lwm2m_run.exit = 1;
  return 0;
}

void *lwm2m_client_main(void *) {
  vekt_signal_init(&lwm2m_client_signals);
  while (lwm2m_client_cycle() == 0) {
  }
  return nullptr;
}

void lwm2m_client_handle_events(lwm2m_context_t *ctx, uint32_t timeout) {
  if (timeout == 0) timeout = 1;
  uint32_t bits = 0;
  const int rc = vekt_signal_wait_timed(&lwm2m_client_signals, LWM2M_SIG_EVENT_MASK, VEKT_SIGNAL_ANY, &bits,
                                        static_cast<uint64_t>(timeout) * kCountsPerSecond);
  if (rc == VEKT_ERR_TIMEOUT) return;
  if (rc != 0) {
    LOG_E("Signal wait timeout out failed...\n");
    return;
  }
  bits &= LWM2M_SIG_EVENT_MASK;
  if (bits & LWM2M_SIG_REBOOT) {
    LOG_I("lwm2m processing Reboot signal\n");
    lwm2m_run.reboot = 1;
    clear(LWM2M_SIG_REBOOT);
    return;
  }
  if (bits & LWM2M_SIG_RESTART) {
    LOG_I("lwm2m processing Restart signal\n");
    lwm2m_run.restartRequest = 1;
    clear(LWM2M_SIG_RESTART);
    return;
  }
  if (bits & LWM2M_SIG_FACTORY_RESET) {
    LOG_I("lwm2m processing factory reset signal\n");
    lwm2m_run.factoryReset = 1;
    lwm2m_reset_flags(0);
    clear(LWM2M_SIG_FACTORY_RESET);
    return;
  }
  if (bits & LWM2M_SIG_PAUSE) {
    sleep_ms(1000);
    clear(LWM2M_SIG_PAUSE);
    LOG_I("disable signal processing done , cleared the signal\n");
  }
  if (bits & LWM2M_SIG_SMS) {
    clear(LWM2M_SIG_SMS);
    if (lwm2m_client_neighbours.handle_sms != nullptr) lwm2m_client_neighbours.handle_sms(ctx);
  }
  if (bits & LWM2M_SIG_ROAMING) {
    clear(LWM2M_SIG_ROAMING);
    if (lwm2m_client.cfg.ROAMING_FEAT) lwm2m_roaming_wait(ctx);
    return;
  }
  // Bits that only wake the loop, or whose handler is not there, go too:
  // left set they would end every wait at once.
  clear(bits);
  // A carrier's APN names change only through the connectivity monitoring
  // object's class entries; without a carrier the bits are only taken.
  const uint32_t apnNames = LWM2M_SIG_APN_CLASS6 | LWM2M_SIG_APN_CLASS3 | LWM2M_SIG_APN_CLASS7;
  if ((bits & apnNames) && lwm2m_run.carrier && lwm2m_client_neighbours.handle_apn_change != nullptr)
    lwm2m_client_neighbours.handle_apn_change(ctx, bits & apnNames);
  if (bits & LWM2M_SIG_BATTERY) {
    uint8_t level = 0;
    if (lwm2m_client_neighbours.battery_level == nullptr || lwm2m_client_neighbours.battery_level(&level) != 0) {
      LOG_E("battery_level fetch failed\n");
    } else {
      LOG_I("battery_level: %d\n", level);
      char text[8];
      snprintf(text, sizeof text, "%u", level);
      write_path("/3/0/9", text);
    }
  }
  const uint32_t location = LWM2M_SIG_LOCATION_READ | LWM2M_SIG_LOCATION_FETCH | LWM2M_SIG_LOCATION_PERIODS;
  if ((bits & location) && lwm2m_client_neighbours.handle_location != nullptr)
    lwm2m_client_neighbours.handle_location(bits & location);
  if ((bits & LWM2M_SIG_DETACH) && lwm2m_client_neighbours.detach_period != nullptr) {
    // Only with an instance of object 10: its period arms the attach.
    const int minutes = lwm2m_client_neighbours.detach_period();
    if (minutes >= 0) {
      sleep_ms(100);
      LOG_I("Detaching for %d minute \n", minutes);
      if (lwm2m_client_neighbours.nas_attach != nullptr) lwm2m_client_neighbours.nas_attach(kDetach);
    }
  }
  if ((bits & LWM2M_SIG_ATTACH) && lwm2m_client_neighbours.nas_attach != nullptr)
    lwm2m_client_neighbours.nas_attach(kAttach);
  const uint32_t calls = 0x10000FF0u;
  if ((bits & calls) && lwm2m_client_neighbours.handle_call_events != nullptr)
    lwm2m_client_neighbours.handle_call_events(ctx, bits & calls);
}

void lwm2m_device_info_ind_cb(const uint8_t *indication, size_t length) {
  if (indication == nullptr || length < 9) return;
  const char *value = reinterpret_cast<const char *>(indication + 8);
  char text[64];
  const size_t n = strnlen(value, length - 8);
  snprintf(text, sizeof text, "%.*s", static_cast<int>(n), value);
  switch (indication[0]) {
  case 10: lwm2m_device_info_to_resource(1, text); break;
  case 12: lwm2m_device_info_to_resource(5, text); break;
  case 13: lwm2m_device_info_to_resource(4, text); break;
  case 17: lwm2m_device_info_to_resource(3, text); break;
  case 35: lwm2m_device_info_to_resource(8, text); break;
  case 36: lwm2m_device_info_to_resource(2, text); break;
  case 37: lwm2m_device_info_to_resource(6, text); break;
  case 38: lwm2m_device_info_to_resource(7, text); break;
  case 47: lwm2m_device_info_to_resource(9, text); break;
  case 48: lwm2m_device_info_to_resource(10, text); break;
  case 29:
    if (indication[8] == 1) {
      lwm2m_client_signal(LWM2M_SIG_SERVICE_UP);
      if (lwm2m_run.locationEnabled && lwm2m_run.locationAfterLte) start_location_client();
    }
    break;
  case 30: lwm2m_client_signal(indication[8] == 1 ? LWM2M_SIG_ROAMING : LWM2M_SIG_OUT_OF_ROAMING); break;
  default: break;
  }
}

// The IoT application's modem clients and data-call module, which the
// client's neighbours use.
static void start_modem_clients() {
  if (iotapp_nexo_init_all() != 0) LOG_E("NEXO clients failed to start\n");
  if (iot_dss_init() != 0) LOG_E("data-call module failed to start\n");
  g_modem_clients = true;
}

int lwm2m_client_start(void) {
  if (zubo_lwm2m_kcall_register() != 0) LOG_E("module-call ranges not registered\n");
  lwm2m_services.signal = lwm2m_client_signal;
  lwm2m_neighbours.queue_command = lwm2m_queue_command;
  lwm2m_service_install();
  lwm2m_client_wire();
  lwm2m_client_neighbours.start_modem_clients = start_modem_clients;
  rcinit_register_termfn_group(4, terminate);
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "LWM2M");
  vekt_thread_attr_set_priority(&attr, LWM2M_CLIENT_PRIORITY);
  vekt_thread_attr_set_stack_size(&attr, LWM2M_CLIENT_STACK);
  if (vekt_thread_create(&g_thread, &attr, thread_body, nullptr) != 0) LOG_E(" Thread failed\n");
  return 0;
}

}  // extern "C"
