// The PSM daemon: "psmd" turns the clients' requests into events and
// "psm_event_task" runs every handler, one event at a time, so the state
// record, the client list and the modem's cached values change on that one
// task. When every vote is in, the daemon asks the modem to enter PSM (or
// decides alone without a modem), then writes its flag, arms the RTC alarm
// and powers the chip off.
#include <string.h>

#include "board.h"
#include "chippower.h"
#include "dal.h"
#include "efs.h"
#include "psm_internal.h"
#include "rcinit.h"
#include "sys_m.h"
#include "tlmm.h"

namespace {
// Carries a client's request from the request pipe through psm_queue_event and the event pipe to a
// handler picked from kEvents. Handlers record votes in the client list and then call
// psm_core_check_if_enter_psm_ready, the common gate: without a modem it goes straight to
// shutdown, otherwise it waits out the active time and calls psm_core_set_psm_ready.
// psm_core_check_if_ready_for_shutdown turns the agreed time into the sleep that
// psm_core_shutdown_device starts. g_state holds the pipes, settings and modem state they share,
// and whether a timer record is defined tells whether that timer is pending. The pipes must exist
// before requests can flow.
psm_daemon_state g_state;
timer_type g_active_timer;
timer_type g_healthcheck_timer;
timer_type g_inactivity_timer;
constexpr uint32_t kHealthcheckMs = 10000;
// Senders here do not wait, so once 24 messages are unread in a pipe further ones are refused.
constexpr uint32_t kPipeElements = 24;
constexpr int32_t kDefaultBootupDelay = 13;
constexpr DalDeviceId kTlmmDevice = 0x2000020;
constexpr uint8_t kPonReasonRtc = 0x04;  // the RTC alarm's bit of the first power-on reason
// The PMIC's power-on trigger 4, "USB PON": a cable plugged in while the
// module sleeps in PSM must not power it on.
constexpr uint32_t kPonTriggerUsb = 4;

// Does nothing when no timer is pending, so handlers can call it without knowing whether a
// countdown was under way.
void stop_active_timer_if_running() {
  if (!psm_os_timer_defined(&g_active_timer)) return;
  PSM_LOG_MED("Cancel PSM active timer");
  psm_os_timer_stop(&g_active_timer);
  psm_os_timer_delete(&g_active_timer);
}

// For statuses whose loss must not stop the handler: a failed send is logged and not repeated.
void send_or_log(int32_t client, int32_t status, int32_t reason) {
  if (psm_core_send_psm_status(client, status, reason) != 0)
    PSM_LOG_ERR("failed to send psm status to client with fd - %d", (int)client);
}

// Subtracts a delay from the PSM time: what is left must still be a time.
int subtract(uint32_t *time, int32_t by) {
  // The 64-bit difference cannot wrap below zero: 10 less 13 gives -3 and is refused, where
  // unsigned arithmetic would give a sleep of over a century. A remainder of exactly 0 is refused
  // too, and on failure the time is left as it was. A negative delay lengthens the time.
  int64_t adjusted = (int64_t)*time - by;
  if (adjusted <= 0) return -1;
  *time = (uint32_t)adjusted;
  return 0;
}

int write_modem_flag(uint32_t load_modem) {
  efs_mkdir(PSM_DIR, 0666);
  int fd = efs_open(PSM_MODEM_FLAG, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
  if (fd < 0) return -1;
  // The file holds the digit and a terminating zero, and a short write of the two counts as
  // failure.
  const char flag[2] = {load_modem ? '1' : '0', 0};
  int rc = efs_write(fd, flag, sizeof flag) == (int32_t)sizeof flag ? 0 : -1;
  // A failed close also counts as failure, since the data may not have reached the flash.
  if (efs_close(fd) != 0) rc = -1;
  return rc;
}

// A boot the RTC alarm powered on, with the flag the daemon wrote before it
// powered down, is the end of a PSM sleep: said on the console with what
// the files held.
void note_wakeup() {
  efs_stat_type st;
  uint8_t reason = 0;
  // Both signs are needed: the file alone does not tell what powered the module on, and the alarm
  // bit alone does not tell that PSM had set it.
  if (efs_stat(PSM_MODEM_FLAG, &st) != 0 || pm_pon_read_reason1(0, &reason) != 0 || !(reason & kPonReasonRtc)) return;
  uint32_t load_modem = 1, now = 0;
  psm_nexo_read_modem_loading_flag(&load_modem);
  psm_rtc_get_time(&now);
  PSM_ULOG("CORE %s: Wake-up from PSM, load modem: %d", load_modem);
  board_trace("psm: woke from PSM at %u s (modem flag %u, PSM %s)", (unsigned)now, (unsigned)load_modem,
              psm_nexo_is_psm_supported() ? "enabled" : "disabled");
}

// The element size must be that of the struct later sent and received on this pipe, because
// messages are copied whole.
int make_pipe(vekt_pipe_t *pipe, uint32_t element_size) {
  vekt_pipe_attr_t attr;
  psm_os_pipe_attr_init(&attr);
  psm_os_pipe_attr_set_elements(&attr, kPipeElements);
  psm_os_pipe_attr_set_element_size(&attr, element_size);
  return psm_os_pipe_create(pipe, &attr);
}

// Fits the indication handler, whose result is not used, to the signature kEvents needs.
int handle_nexo_indication(psm_event *e) {
  psm_nexo_handle_indication(e);
  return 0;
}

struct event_row {
  uint32_t id;
  int (*handler)(psm_event *);
};
// The rows are searched by id, so their order does not matter. An event without a row reaches no
// handler; psm_core_process_event just frees its payload.
constexpr event_row kEvents[] = {
    {.id = PSM_EVENT_REGISTER, .handler = psm_core_handle_register_request},
    {.id = PSM_EVENT_READY, .handler = psm_core_handle_ready_request},
    {.id = PSM_EVENT_NOT_READY, .handler = psm_core_handle_not_ready_request},
    {.id = PSM_EVENT_UNREGISTER, .handler = psm_core_handle_unregister_request},
    {.id = PSM_EVENT_LOAD_MODEM, .handler = psm_core_handle_load_modem_request},
    {.id = PSM_EVENT_CLIENT_HEALTH_CHECK, .handler = psm_core_handle_client_health_check_request},
    {.id = PSM_EVENT_SERVER_HEALTH_CHECK, .handler = psm_core_handle_server_health_check_request},
    {.id = PSM_EVENT_NEXO_INDICATION, .handler = handle_nexo_indication},
    {.id = PSM_EVENT_AUTO_READY, .handler = psm_core_handle_auto_ready},
    {.id = PSM_EVENT_ACTIVE_TIMER_EXPIRY, .handler = psm_core_handle_event_active_timer_expiry},
    {.id = PSM_EVENT_BACKOFF, .handler = psm_core_handle_backoff_request},
    {.id = PSM_EVENT_INACTIVITY_TIMER_EXPIRY, .handler = psm_core_handle_inactivity_timer_expiry},
};

}  // namespace

// The timer call-backs run on the timer task: they only queue events.
void psm_active_timer_expiry_cb(timer_cb_data_type) {
  // The timer is deleted at expiry, so from here on psm_os_timer_defined reports that no countdown
  // is running. psm_core_handle_not_ready_request relies on this to tell a vote withdrawn during
  // the countdown from any other.
  psm_os_timer_delete(&g_active_timer);
  PSM_ULOG("CORE %s: Active timer expired");
  psm_queue_event(PSM_EVENT_ACTIVE_TIMER_EXPIRY, -1, nullptr, 0);
}

void psm_core_healthcheck_timer_cb(timer_cb_data_type) {
  psm_queue_event(PSM_EVENT_SERVER_HEALTH_CHECK, -1, nullptr, 0);
}

// Unlike the active timer, this one is left defined; the handler deletes it through
// psm_core_stop_inactivity_timer.
void psm_core_inactivity_timer_expiry_cb(timer_cb_data_type) {
  PSM_ULOG("CORE %s: Inactivity timer expired");
  psm_queue_event(PSM_EVENT_INACTIVITY_TIMER_EXPIRY, -1, nullptr, 0);
}

int psm_core_handle_register_request(psm_event *e) {
  PSM_LOG_ENTRY();
  // The count is taken before the client is added, so only the step from none to one stops the
  // inactivity timer.
  int before = psm_list_get_number_of_clients(0);
  int rc = psm_list_add_newclient(e->client_id);
  if (rc == 0 && before == 0) {
    PSM_LOG_MED("Atleast one client registered. Request to stop inactivity timer");
    psm_core_stop_inactivity_timer();
  }
  // One timer serves all clients: it starts with the first registration, and later ones find it
  // defined.
  if (!psm_os_timer_defined(&g_healthcheck_timer)) {
    psm_os_timer_start(&g_healthcheck_timer, psm_core_healthcheck_timer_cb, 0, kHealthcheckMs);
    g_state.healthcheck_started = 1;
  }
  // A client stays registered even when PSM is disabled; it gets the reject in addition to the
  // modem status below.
  if (!psm_nexo_is_psm_supported()) send_or_log(e->client_id, PSM_STATUS_REJECT, PSM_REJECT_REASON_NOT_ENABLED);
  if (g_state.modem_state == PSM_MODEM_STATE_LOADED) {
    send_or_log(e->client_id, PSM_STATUS_MODEM_LOADED, PSM_REJECT_REASON_NONE);
    // The newcomer missed earlier broadcasts, so a lasting out-of-service or limited-service state
    // is repeated to it alone.
    uint8_t nw = psm_list_get_last_nw_status();
    if (nw == PSM_STATUS_NW_OOS || nw == PSM_STATUS_NW_LIMITED_SERVICE) send_or_log(e->client_id, nw, 0);
  } else {
    send_or_log(e->client_id, PSM_STATUS_MODEM_NOT_LOADED, PSM_REJECT_REASON_NONE);
  }
  return rc;
}

int psm_core_handle_ready_request(psm_event *e) {
  PSM_LOG_ENTRY();
  const auto *req = static_cast<const psm_request *>(e->payload);
  if (!req) {
    PSM_LOG_ERR("wrong arguments");
    return -1;
  }
  PSM_ULOG("CORE %s: Ready request entered");
  if (!psm_nexo_is_psm_supported()) {
    send_or_log(e->client_id, PSM_STATUS_REJECT, PSM_REJECT_REASON_NOT_ENABLED);
    return -1;
  }
  // The signed casts bring back negative times that the client library sent as unsigned. The sleep
  // must also be at least as long as the active time: start 30 with active 60 is rejected, start
  // 60 with active 60 passes.
  int32_t active = (int32_t)req->active_time, start = (int32_t)req->start_psm_time, end = (int32_t)req->end_psm_time;
  PSM_LOG_MED("active time - %d", (int)active);
  PSM_LOG_MED("Start PSM time - %d End PSM time %d", (int)start, (int)end);
  if (start < 0 || end < 0 || start < active) {
    send_or_log(e->client_id, PSM_STATUS_REJECT, PSM_REJECT_REASON_DURATION_TOO_SHORT);
    return -1;
  }
  // A second vote does not replace the first. The client has to withdraw with a not-ready request
  // before it can vote other times.
  if (psm_list_check_client_voted(e->client_id)) {
    PSM_LOG_MED("Client with fd: %d already voted with valid time. Exiting", (int)e->client_id);
    PSM_ULOG("CORE %s: Client with fd: %d already voted with valid time. Exiting", e->client_id);
    send_or_log(e->client_id, PSM_STATUS_REJECT, PSM_REJECT_REASON_INCORRECT_USAGE);
    return -1;
  }
  if (psm_list_update_info(e->client_id, req->active_time, req->start_psm_time, req->end_psm_time,
                           (int32_t)req->wakeup_type) != 0) {
    PSM_LOG_ERR("Failed to find client with fd - %d", (int)e->client_id);
    return -1;
  }
  // A non-zero result here mostly means that others have yet to vote; this client's vote stays
  // recorded.
  int rc = psm_core_check_if_enter_psm_ready();
  if (rc != 0) PSM_LOG_MED("Not yet ready to enter PSM mode");
  return rc;
}

int psm_core_handle_not_ready_request(psm_event *e) {
  PSM_LOG_ENTRY();
  PSM_LOG_MED("reset PSM time info as application is not ready to enter PSM");
  psm_list_reset_timeinfo(e->client_id);
  // With no countdown running there is nothing to call off. Otherwise the timer is cancelled and
  // psm_core_set_psm_ready looks at the votes again; with this one just reset, it takes its
  // not-ready branch and tells the clients.
  if (!psm_os_timer_defined(&g_active_timer)) return 0;
  stop_active_timer_if_running();
  return psm_core_set_psm_ready();
}

int psm_core_handle_unregister_request(psm_event *e) {
  PSM_LOG_ENTRY();
  // The countdown was based on the votes including this client's, so it is dropped, and the check
  // below starts a new one if the remaining votes still agree.
  stop_active_timer_if_running();
  if (psm_list_remove_client(e->client_id) != 0) PSM_LOG_ERR("Failed to remove client");
  if (psm_list_get_number_of_clients(0) == 0) {
    PSM_LOG_MED("No clients left. Start inactivity timer.");
    psm_core_start_inactivity_timer();
  }
  // The leaving client may have been the only one without a vote, so its departure alone can send
  // the module into PSM.
  int rc = psm_core_check_if_enter_psm_ready();
  if (rc != 0) PSM_LOG_MED("Not ready to enter PSM mode");
  return rc;
}

int psm_core_handle_load_modem_request(psm_event *e) {
  PSM_LOG_ENTRY();
  PSM_LOG_MED("client with fd - %d has requested for modem", (int)e->client_id);
  uint32_t boot_type = 0;
  psm_nexo_get_boot_type(&boot_type);
  // Only a modem that is not loaded is started, and one already loaded is reported at once. In any
  // other state the request succeeds without an answer.
  if (g_state.modem_state == PSM_MODEM_STATE_NOT_LOADED) return psm_nexo_start_modem_subsystem(boot_type);
  if (g_state.modem_state == PSM_MODEM_STATE_LOADED)
    return psm_core_send_psm_status(e->client_id, PSM_STATUS_MODEM_LOADED, 0);
  return 0;
}

int psm_core_handle_client_health_check_request(psm_event *e) {
  PSM_LOG_ENTRY();
  PSM_LOG_MED("health check from client with fd - %d", (int)e->client_id);
  psm_list_client_healthcheck(e->client_id);
  return 0;
}

int psm_core_handle_server_health_check_request(psm_event *) {
  PSM_LOG_ENTRY();
  // Clients are asked every 5 seconds and checked here every 10, so each is normally asked about
  // twice in a round. A non-zero result has the votes checked again, since they may now be
  // complete.
  if (psm_list_handle_healthcheck() != 0) {
    if (psm_core_check_if_enter_psm_ready() == 0) return 0;
    PSM_LOG_MED("Not yet ready to enter PSM mode");
  }
  // The flags are cleared for the next round; an acknowledgement sets the client's mark again
  // through psm_list_client_healthcheck.
  psm_list_reset_healthcheck_flag();
  psm_os_timer_restart(&g_healthcheck_timer, kHealthcheckMs);
  return 0;
}

int psm_core_handle_auto_ready(psm_event *e) {
  PSM_LOG_ENTRY();
  uint32_t controlled = 0;
  bool modem_controls = psm_nexo_is_modem_controlled_psm(&controlled) == 0 && controlled == 1;
  const uint8_t *p = static_cast<const uint8_t *>(e->payload);
  if (!p) {
    PSM_LOG_ERR("Ready indication payload is NULL");
    return -1;
  }
  // The payload is packed by position: the flag in byte 0, the timer value in bytes 4 to 7 and the
  // status in bytes 8 to 11, so the sender must supply at least 12 bytes. memcpy avoids relying on
  // the alignment of the buffer.
  uint8_t tau_valid = p[0];
  uint32_t tau, status;
  memcpy(&tau, p + 4, 4);
  memcpy(&status, p + 8, 4);
  // An automatic ready without a timer value gives no time to sleep, so it is ignored unless the
  // modem controls PSM. Other statuses without a timer value go on and use the clients' votes
  // alone.
  if (!modem_controls && !tau_valid && status == 5) {
    PSM_LOG_MED("Autoready recieved without Periodic Update Timer. Exiting");
    PSM_ULOG("CORE %s: Autoready recieved without Periodic Update Timer. Exiting");
    return 0;
  }
  PSM_LOG_MED("Deleting Inactivity Timer since READY/AUTOREADY Recieved");
  // From now on psm_core_check_if_enter_psm_ready skips the active-time countdown, because the
  // modem has already said it is ready.
  g_state.ready_received = 1;
  psm_core_stop_inactivity_timer();
  if (modem_controls) {
    // When the modem controls PSM, whatever timer value came is replaced by the largest 32-bit
    // one, so the value that came does not limit the sleep.
    tau_valid = 1;
    tau = 0xFFFFFFFFu;
  }
  if (tau_valid) {
    PSM_LOG_MED("tau timer - %d", (int)tau);
    PSM_ULOG("CORE %s: tau timer: %d", tau);
    psm_list_add_auto_ready_info(tau);
    psm_nexo_update_periodic_timer_info(tau);
    PSM_LOG_MED("Updated the tau timer in the backup");
  }
  // The modem's ready ends the wait early; a countdown left running would queue a second attempt.
  stop_active_timer_if_running();
  int rc = psm_core_set_psm_ready();
  if (rc != 0) PSM_LOG_ERR("Failed to send Ready to enter PSM mode request to modem");
  return rc;
}

int psm_core_handle_event_active_timer_expiry(psm_event *) {
  PSM_LOG_ENTRY();
  int rc = psm_core_set_psm_ready();
  if (rc != 0) PSM_LOG_ERR("Failed to send Ready to enter PSM mode request to modem");
  return rc;
}

int psm_core_handle_backoff_request(psm_event *e) {
  PSM_LOG_ENTRY();
  if (!psm_nexo_is_psm_supported()) {
    PSM_LOG_MED("PSM not enabled. Not handling backoff");
    return -1;
  }
  // The vote uses the out-of-service duration as both start and end, with an active time of 0, so
  // this client adds no waiting time. Unlike a ready request, it does not check for an earlier
  // vote.
  uint32_t oos = psm_nexo_get_oos_duration();
  if (psm_list_update_info(e->client_id, 0, oos, oos, 1) != 0) {
    PSM_LOG_ERR("Failed to find client with fd - %d", (int)e->client_id);
    return -1;
  }
  int rc = psm_core_check_if_enter_psm_ready();
  if (rc != 0) PSM_LOG_MED("Not yet ready to enter PSM mode");
  return rc;
}

int psm_core_handle_inactivity_timer_expiry(psm_event *) {
  PSM_LOG_ENTRY();
  // Stopping also removes the PSM_OOS_FD entry, so it has to come before the out-of-service vote
  // is added; the other way round it would take out the new vote.
  psm_core_stop_inactivity_timer();
  psm_list_add_oos_info(psm_nexo_get_oos_duration(), g_state.modem_state == PSM_MODEM_STATE_LOADED ? 1 : 0);
  return psm_core_set_psm_ready();
}

void psm_core_gpio_init(void) {
  if (g_state.gpio_enabled != 1) return;
  DalDeviceHandle *h = nullptr;
  if (DalDev_AttachById(kTlmmDevice, &h) != DAL_SUCCESS || !h) return;
  // psm_core_gpio_set does nothing without this handle, so a failed attach simply leaves the pin
  // alone.
  g_state.tlmm_handle = h;
  // The pin number is cut to 10 bits and shifted by 4: pin 10 gives 0xA0 and, with the fixed bits,
  // 0x200040A0.
  g_state.gpio_config = ((g_state.gpio_pin_number & 0x3FFu) << 4) | 0x20004000u;
  int rc = TLMM_ConfigGpio(h, g_state.gpio_config, 0);
  PSM_LOG_MED("Configuring PSM GPIO result: %d", rc);
}

int psm_core_shutdown_device(uint32_t seconds) {
  PSM_LOG_ENTRY();
  // The list's "load modem at next boot" flag; without one the next boot
  // loads the modem, the safe side.
  uint32_t load_modem = 1;
  if (psm_list_get_psm_time(nullptr, &load_modem) != 0) load_modem = 1;
  PSM_LOG_MED("load modem at next boot  - %d", (int)load_modem);
  // The next boot tells a PSM wake-up from the flag: it must be on flash
  // before the power goes, or the module wakes up not knowing why.
  if (write_modem_flag(load_modem) != 0) PSM_LOG_ERR("Failed to write modem loading flag");
  PSM_LOG_MED("Shutting down device");
  if (psm_nexo_is_psm_supported()) {
    psm_core_gpio_set(0);
    if (g_state.pon_suppress == 1) {
      // The trigger is switched off only for the sleep; psm_core_init switches it on again at the
      // next boot under the same setting.
      pm_pon_trigger_enable(0, kPonTriggerUsb, 0);
      PSM_LOG_MED("Triggered USB PON api disable");
    } else {
      PSM_LOG_MED("USB PON Suppression set to FALSE. Skipping..");
    }
  }
  // A threshold of 0 turns hibernation off. With 300, a sleep of 301 seconds powers off while 300
  // or less hibernates, as the comparison is strict.
  if (g_state.hibernation_threshold == 0 || g_state.hibernation_threshold < (int32_t)seconds) {
    PSM_ULOG("CORE %s: Normal PSM Shutdown");
    PSM_LOG_MED("Normal PSM Shutdown");
    uint32_t controlled = 0;
    // When the modem controls PSM it sets the wake-up itself, so the alarm is not touched here.
    if (psm_nexo_is_modem_controlled_psm(&controlled) == 0 && controlled == 1) {
      PSM_ULOG("CORE %s: Modem setting RTC:%d", 1);
      PSM_LOG_MED("Modem setting RTC:%d", 1);
    } else {
      PSM_ULOG("CORE %s: Set PMIC Alarm for %d seconds", seconds);
      PSM_LOG_MED("Set PMIC Alarm for %d seconds", (int)seconds);
      int rc = psm_rtc_set_alarm(seconds);
      // Without an alarm nothing would end the sleep on time, so the power stays on and the error
      // goes back to the caller.
      if (rc != 0) {
        PSM_LOG_ERR("Failed to configure RTC alarm");
        return rc;
      }
      board_trace("psm: RTC alarm in %u s, powering off", (unsigned)seconds);
    }
    // With no modem running the chip is reset directly; if the device cannot be attached, the
    // ordinary power-off request below takes over.
    if (g_state.modem_state == PSM_MODEM_STATE_NOT_LOADED) {
      PSM_ULOG("CORE %s: Dal Init and shutdown. No modem.");
      DalDeviceHandle *h = nullptr;
      if (DalDev_AttachById(DALDEVICEID_CHIPPOWER, &h) == DAL_SUCCESS && h) {
        g_state.poweroff_handle = h;
        DalChipPower_Reset(h);  // drops the power hold; does not return
      }
      PSM_ULOG("CORE %s: sys_m_shutdown Executed. PSMD exit");
      sys_m_request_poweroff();
    } else {
      PSM_ULOG("CORE %s: sys_m_shutdown Executed. PSMD exit");
      sys_m_request_poweroff();
    }
  } else {
    PSM_ULOG("CORE %s: Within Hibernation threshold, Using RBSp");
    PSM_LOG_MED("Within Hibernation threshold, Using RBSp");
    sys_m_hibernation(seconds * 1000u);
  }
  PSM_ULOG("CORE %s: PSMD exit");
  return 0;
}
psm_daemon_state &psm_state(void) { return g_state; }

// Copies the payload, so the caller's buffer may go as soon as this returns; the copy belongs to
// the event and is freed by psm_core_process_event. The copy is shallow: memory the payload points
// at passes on only when 0 is returned. A null payload or a length of 0 queues an event without
// one. It does not wait, so the timer call-backs can use it.
int psm_queue_event(uint32_t event_id, int32_t client_id, const void *payload, uint32_t length) {
  psm_event e{event_id, client_id, nullptr, 0};
  if (payload && length) {
    e.payload = psm_os_malloc(length);
    // A lost event must not pass for a queued one: the caller keeps (and
    // frees) what its payload points at only when it hears of the drop.
    if (!e.payload) {
      PSM_LOG_ERR("Failed to allocate payload of event %d", (int)event_id);
      g_state.events_dropped++;
      return PSM_QUEUE_NO_MEMORY;
    }
    memcpy(e.payload, payload, length);
  }
  if (psm_os_pipe_try_send(g_state.event_pipe, &e) != 0) {
    PSM_LOG_ERR("Failed to queue event %d", (int)event_id);
    if (e.payload) psm_os_free(e.payload);
    g_state.events_dropped++;
    return PSM_QUEUE_FULL;  // the caller frees what the payload pointed at
  }
  return 0;
}

int psm_core_process_request_from_client(const psm_request *request) {
  if (!request) return -1;
  uint32_t event;
  switch (request->request_type) {
  case PSM_REQ_REGISTER: event = PSM_EVENT_REGISTER; break;
  case PSM_REQ_READY: event = PSM_EVENT_READY; break;
  case PSM_REQ_NOT_READY: event = PSM_EVENT_NOT_READY; break;
  case PSM_REQ_UNREGISTER: event = PSM_EVENT_UNREGISTER; break;
  case PSM_REQ_LOAD_MODEM: event = PSM_EVENT_LOAD_MODEM; break;
  case PSM_REQ_HEALTH_CHECK_ACK: event = PSM_EVENT_CLIENT_HEALTH_CHECK; break;
  case PSM_REQ_BACKOFF: event = PSM_EVENT_BACKOFF; break;
  default: PSM_LOG_ERR("unhandled request - %d", (int)request->request_type); return -1;
  }
  // The whole request is the payload, which is how psm_core_handle_ready_request gets the times;
  // most other handlers need only the client id.
  return psm_queue_event(event, request->client_id, request, sizeof *request);
}

int psm_core_process_event(psm_event *event) {
  PSM_LOG_MED("Processing event %d", (int)event->event_id);
  int rc = 0;
  bool found = false;
  for (const event_row &r : kEvents) {
    if (r.id == event->event_id) {
      rc = r.handler(event);
      found = true;
      break;
    }
  }
  // A handler's result is only logged. The event counts as dealt with either way, and there is no
  // retry.
  if (found) PSM_LOG_LOW("Exit with return value %d", rc);
  // The payload is freed here for handled and unknown events alike, so a handler must not free it
  // or keep a pointer into it.
  if (event->payload) psm_os_free(event->payload);
  event->payload = nullptr;
  return 0;
}

int psm_core_send_psm_status(int32_t client_id, int32_t status, int32_t reason) {
  PSM_LOG_MED("Send psm status - %d with reason - %d to client with fd - %d", (int)status, (int)reason,
              (int)client_id);
  psm_status_msg m{client_id, status, reason};
  return psm_os_pipe_try_send(g_state.status_pipe, &m);
}

void psm_core_set_psm_state(uint8_t state) {
  // Setting the current state again is ignored, so clients hear of completion once per change and
  // not once per call.
  if (state >= PSM_PSM_STATE_LIMIT || state == g_state.psm_state) return;
  g_state.psm_state = state;
  if (state == PSM_PSM_STATE_COMPLETE)
    psm_list_send_psmstatus_to_allclients(PSM_STATUS_COMPLETE, PSM_REJECT_REASON_NONE);
}

int psm_core_adjust_psm_bootup_time(uint32_t *time) {
  int32_t delay = psm_nexo_get_bootup_delay();
  // The modem's stored delay comes first, then the configuration file's, then 13 seconds. Only a
  // negative value counts as unset, so a configured 0 is used as it stands. With 13, a time of 100
  // becomes 87 and a time of 13 is refused.
  if (delay < 0) {
    PSM_LOG_MED("Bootup delay not in NV, fallback to EFS/Default values");
    delay = g_state.bootup_delay < 0 ? kDefaultBootupDelay : g_state.bootup_delay;
  }
  uint32_t before = *time;
  int rc = subtract(time, delay);
  PSM_LOG_MED("PSM time: %u, Bootup delay: %u, Adjusted PSM time: %u", (unsigned)before, (unsigned)delay,
              (unsigned)(rc == 0 ? *time : 0));
  return rc;
}

int psm_core_check_if_ready_for_shutdown(uint32_t from_complete_indication, uint32_t indicated_psm_time) {
  PSM_LOG_ENTRY();
  PSM_ULOG("CORE %s: Ready for shutdown function called");
  uint32_t t = 0;
  if (psm_list_get_psm_time(&t, nullptr) != 0 || t == 0) {
    PSM_LOG_ERR("Failed to retrieve psm time");
    return -1;
  }
  // The modem's time can only shorten the sleep. With 3600 from the list, an indicated 3000 is
  // used while 4000 is ignored. From 3000, a boot delay of 13 and a randomization of 20 then leave
  // 2967 seconds.
  if (from_complete_indication == 1 && indicated_psm_time > 0 && indicated_psm_time < t) {
    t = indicated_psm_time;
    PSM_LOG_MED("Updating psm time received in complete indication");
  }
  if (psm_core_adjust_psm_bootup_time(&t) != 0) {
    PSM_LOG_ERR("Failed to adjust psm bootup time");
    return -1;
  }
  // Both adjustments must leave a positive time; otherwise the module stays on, as it would have
  // to wake before it had gone to sleep.
  if (psm_core_adjust_psm_randomization_time(&t) != 0) {
    PSM_LOG_ERR("Failed to adjust psm randomization time");
    return -1;
  }
  return psm_core_shutdown_device(t);
}

// The randomization spreads the wake-ups of many modules over the window the
// network gave; it may lengthen the sleep as well as shorten it.
int psm_core_adjust_psm_randomization_time(uint32_t *time) {
  uint32_t before = *time;
  int rc = subtract(time, g_state.randomization_time);
  PSM_LOG_MED("PSM time: %u, Randomization time: %u, Adjusted PSM time: %u", (unsigned)before,
              (unsigned)g_state.randomization_time, (unsigned)(rc == 0 ? *time : 0));
  return rc;
}

int psm_core_set_psm_ready(void) {
  PSM_LOG_ENTRY();
  PSM_ULOG("CORE %s: Setting PSM ready");
  uint32_t ready = 1, psm_time = 0;
  bool failed = false;
  // The votes are checked again because time may have passed since the countdown began, and a
  // client's time may have run out or its vote been withdrawn.
  if (psm_list_check_all_clients_ready() == 0) {
    int rc = psm_list_get_psm_time(&psm_time, nullptr);
    PSM_ULOG("CORE %s: PSM Time: %u", psm_time);
    if (rc != 0) {
      PSM_LOG_ERR("Failed to retrieve psm time");
      psm_list_send_psmstatus_to_allclients(PSM_STATUS_NOT_READY, 0);
      failed = true;
    }
  } else {
    PSM_LOG_MED("some apps psm time might have been expired.. Send not ready to clients.");
    psm_list_send_psmstatus_to_allclients(PSM_STATUS_NOT_READY, 0);
    failed = true;
  }
  if (failed) {
    uint32_t controlled = 0;
    // A modem that controls PSM and has said it is ready is waiting for an answer, so it is sent a
    // refusal with a time of 0. In the other cases no request was open, and the modem is told
    // nothing.
    if (g_state.psm_state != PSM_PSM_STATE_MODEM_READY || psm_nexo_is_modem_controlled_psm(&controlled) != 0 ||
        controlled != 1)
      return -1;
    PSM_ULOG("CORE %s: Sending Enter PSM with reject");
    PSM_LOG_MED("Sending Enter PSM with reject");
    ready = 0;
    psm_core_set_psm_state(PSM_PSM_STATE_READY_REJECTED);
  }
  // Success means only that the request went out. The power stays on until the sequence goes on to
  // the shutdown check.
  int rc = psm_nexo_set_psm_ready(psm_time, ready);
  if (rc != 0) {
    PSM_LOG_ERR("Failed to send PSM READY to modem");
  } else if (ready == 1) {
    PSM_ULOG("CORE %s: Sent request to modem for entering PSM. Waiting for Complete indication: %d", 0);
    PSM_LOG_MED("Sent request to modem for entering PSM. Waiting for Complete indication: %d", 0);
  }
  return rc;
}

int psm_core_check_if_enter_psm_ready(void) {
  PSM_LOG_ENTRY();
  int rc = psm_list_check_all_clients_ready();
  if (rc != 0) {
    PSM_LOG_MED("One of the client or modem is not ready to enter PSM mode");
    return rc;
  }
  PSM_ULOG("CORE %s: All clients ready to enter PSM");
  if (psm_list_send_psmstatus_to_allclients(PSM_STATUS_READY, 0) != 0) PSM_LOG_ERR("Failed to send status to clients");
  // Without a modem there is no network to stay reachable for and no completion to wait for, so
  // the state is set complete and the shutdown follows at once.
  if (g_state.modem_state == PSM_MODEM_STATE_NOT_LOADED) {
    psm_core_set_psm_state(PSM_PSM_STATE_COMPLETE);
    return psm_core_check_if_ready_for_shutdown(0, 0);
  }
  uint32_t active = 0;
  // The longest active time wins, so that no client is cut short: votes of 10 and 30 seconds start
  // a 30000 ms timer.
  if (psm_list_get_max_active_time(&active) != 0) PSM_LOG_ERR("Failed to retrieve max active time");
  PSM_ULOG("CORE %s: Active timer: %d", active);
  if (psm_nexo_set_psm_active_time(active) != 0) PSM_LOG_ERR("Failed to set active time");
  // There is nothing to wait for when no client wants active time or the modem has already
  // reported ready.
  if (active == 0 || g_state.ready_received) {
    rc = psm_core_set_psm_ready();
    if (rc != 0) PSM_LOG_ERR("Failed to send Ready to enter PSM mode request to modem");
    return rc;
  }
  PSM_LOG_MED("Start active timer");
  psm_os_timer_start(&g_active_timer, psm_active_timer_expiry_cb, 0, active * 1000u);
  PSM_ULOG("CORE %s: Active timer started");
  return 0;
}

// Does what the inactivity expiry does, but without waiting for the timer, and passes 1 where that
// handler passes the modem's load state.
int psm_core_set_no_client_oos(void) {
  psm_core_stop_inactivity_timer();
  psm_list_add_oos_info(psm_nexo_get_oos_duration(), 1);
  return psm_core_set_psm_ready();
}

void psm_core_gpio_set(uint32_t value) {
  if (g_state.gpio_enabled != 1 || !g_state.tlmm_handle) return;
  int rc = TLMM_GpioOut(static_cast<DalDeviceHandle *>(g_state.tlmm_handle), g_state.gpio_config, value);
  PSM_LOG_MED("Setting PSM GPIO value: %d, result: %d", (int)value, rc);
}

int psm_core_start_inactivity_timer(void) {
  // A timer already running is not restarted, so repeated calls do not push the expiry back; they
  // return -1, as does a disabled timer.
  if (g_state.inactivity_enabled != 1 || g_state.inactivity_timeout <= 0 || psm_os_timer_defined(&g_inactivity_timer))
    return -1;
  PSM_LOG_MED("Starting Inactivity timer for: %d", (int)g_state.inactivity_timeout);
  PSM_ULOG("CORE %s: Starting Inactivity timer for: %d", g_state.inactivity_timeout);
  psm_os_timer_start(&g_inactivity_timer, psm_core_inactivity_timer_expiry_cb, 0,
                     (uint32_t)g_state.inactivity_timeout * 1000u);
  return 0;
}

int psm_core_stop_inactivity_timer(void) {
  int rc = -1;
  if (psm_os_timer_defined(&g_inactivity_timer)) {
    psm_os_timer_stop(&g_inactivity_timer);
    psm_os_timer_delete(&g_inactivity_timer);
    PSM_LOG_MED("Stopped/Deleted Inactivity timer.");
    PSM_ULOG("CORE %s: Stopped Inactivity timer");
    rc = 0;
  }
  // The out-of-service entry is removed even when no timer was running, and -1 then reports only
  // the missing timer.
  psm_list_remove_client(PSM_OOS_FD);
  return rc;
}

void psm_core_read_config_file(void) {
  psm_kv_list *list = psm_kv_file_load(PSM_SERVER_CONFIG);
  int32_t v;
  // A key missing from the file leaves the current value in place, so defaults must already be in
  // g_state.
  if (psm_kv_get(list, "GPIO_ENABLED", PSM_KV_INT, &v)) g_state.gpio_enabled = (uint32_t)v;
  if (psm_kv_get(list, "GPIO_PIN_NUMBER", PSM_KV_INT, &v)) g_state.gpio_pin_number = (uint32_t)v;
  if (psm_kv_get(list, "BOOTUP_DELAY", PSM_KV_INT, &v)) g_state.bootup_delay = v;
  if (psm_kv_get(list, "INACTIVITY_TIMER", PSM_KV_INT, &v)) g_state.inactivity_timeout = v;
  if (psm_kv_get(list, "HIBERNATION_THRESHOLD", PSM_KV_INT, &v)) g_state.hibernation_threshold = v;
  if (psm_kv_get(list, "PSM_PULL_DEFAULT_DURATION", PSM_KV_INT, &v)) g_state.pull_default_duration = (uint32_t)v;
  if (psm_kv_get(list, "PON_SUPPRESS", PSM_KV_INT, &v)) g_state.pon_suppress = (uint32_t)v;
  psm_kv_list_free(list);
  PSM_ULOG("CORE %s: Inactivity timer: %d", g_state.inactivity_timeout);
  PSM_ULOG("CORE %s: Hibernation threshold: %d", g_state.hibernation_threshold);
  // Values out of range are settled differently: a GPIO_ENABLED other than 0 or 1 turns the pin
  // off, while such a PON_SUPPRESS counts as on. Negative numbers became large unsigned ones above
  // and fall under the same tests.
  if (g_state.gpio_enabled > 1) g_state.gpio_enabled = 0;
  if ((int32_t)g_state.gpio_pin_number < 0) g_state.gpio_pin_number = 10;
  g_state.inactivity_enabled = g_state.inactivity_timeout > 0 ? 1 : 0;
  if (g_state.pon_suppress > 1) g_state.pon_suppress = 1;
}

int psm_core_server_init(void) {
  PSM_LOG_ENTRY();
  psm_ulog_create();
  // Each pipe carries one direction: statuses to the clients' call-back task, requests from the
  // clients to psmd.
  if (make_pipe(&g_state.status_pipe, sizeof(psm_status_msg)) != 0) {
    PSM_LOG_ERR("Error creating server pipe");
    return -1;
  }
  if (make_pipe(&g_state.request_pipe, sizeof(psm_request)) != 0) {
    PSM_LOG_ERR("Error creating client pipe");
    return -1;
  }
  PSM_ULOG("CORE %s: Core server init completed");
  return 0;
}

void psm_core_server_release(void) {
  PSM_LOG_ENTRY();
  PSM_LOG_RETURN();
}

int psm_core_init(void) {
  PSM_LOG_ENTRY();
  // The configuration is read first because the pin set-up and the inactivity timer below work
  // from its values.
  psm_core_read_config_file();
  psm_core_gpio_init();
  efs_mkdir("/ril", 0777);
  efs_mkdir(PSM_DIR, 0777);
  // Without the alarm a sleep could not be ended, so a failure here ends the set-up, while a
  // failed modem service start below is only logged.
  int rc = psm_rtc_enable_rtc();
  if (rc != 0) {
    PSM_LOG_ERR("Failed to enable RTC alarm functionality");
    PSM_ULOG("CORE %s: RTC Enable Failed");
    return rc;
  }
  psm_core_stop_inactivity_timer();
  rc = psm_nexo_init();
  if (rc != 0) PSM_LOG_ERR("Failed to initialize nexo clients");
  // Comes after psm_nexo_init because it asks the modem layer for the flag and for whether PSM is
  // enabled.
  note_wakeup();
  uint32_t controlled = 0;
  if (psm_nexo_is_modem_controlled_psm(&controlled) == 0 && controlled == 1) {
    PSM_LOG_MED("Disable Inactivity timer. Modem Controlled PSM Enabled");
    PSM_ULOG("CORE %s: Disable Inactivity timer. Modem Controlled PSM Enabled");
    // Clearing the setting keeps the timer off for good: when the last client leaves later,
    // psm_core_start_inactivity_timer refuses to run.
    g_state.inactivity_enabled = 0;
  } else {
    psm_core_start_inactivity_timer();
  }
  if (psm_nexo_is_psm_supported()) {
    if (g_state.pon_suppress == 1) {
      pm_pon_trigger_enable(0, kPonTriggerUsb, 1);
      PSM_LOG_MED("Triggered USB PON api enable");
    } else {
      PSM_LOG_MED("USB PON Suppression set to FALSE. Skipping..");
    }
  } else {
    // With PSM disabled the timer just started would lead to a sleep that is not allowed, so it is
    // taken back.
    psm_core_stop_inactivity_timer();
  }
  // Read once and kept, so each shutdown attempt of this boot subtracts the same amount.
  g_state.randomization_time = psm_nexo_get_randomization_time();
  PSM_LOG_MED("randomization time - %d", (int)g_state.randomization_time);
  PSM_ULOG("CORE %s: Core Init completed");
  return rc;
}

extern "C" void psmd_task_entry(uint32_t) {
  // The request pipe is made before the start-up handshake and read only after psm_core_init, so
  // early requests wait in the pipe.
  if (psm_core_server_init() != 0) PSM_LOG_ERR("Failed to create socket");
  rcinit_handshake_startup();
  psm_core_init();
  for (;;) {
    psm_request req{};
    if (!g_state.request_pipe || psm_os_pipe_receive(g_state.request_pipe, &req) != 0) {
      psm_os_sleep(1000);
      continue;
    }
    psm_core_process_request_from_client(&req);
  }
}

extern "C" void psm_event_task_entry(uint32_t) {
  rcinit_handshake_startup();
  if (make_pipe(&g_state.event_pipe, sizeof(psm_event)) != 0) {
    PSM_LOG_ERR("Error creating pipe");
    return;
  }
  for (;;) {
    psm_event e{};
    // The next event is fetched only after the last handler has returned, so handlers need no lock
    // among themselves, but a slow one delays all the others.
    if (psm_os_pipe_receive(g_state.event_pipe, &e) != 0) continue;
    psm_core_process_event(&e);
  }
}

void psm_os_reset_state(void);

// A new static record in this part needs a line here as well, or it would carry its old value over
// a reset.
extern "C" void psm_reset_state(void) {
  g_state = psm_daemon_state{};
  g_active_timer = timer_type{};
  g_healthcheck_timer = timer_type{};
  g_inactivity_timer = timer_type{};
  psm_os_reset_state();
  psm_list_reset_state();
  psm_nexo_reset_state();
  psm_client_reset_state();
}
