// The clients' indication handlers: the modem's DMS, NAS, DSD and WDS reports
// turned into device-information indications and the data calls' network
// events.
#include "iotapp_nexo_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device_info_nexo.h"
#include "zubo_device_info.h"

using namespace iotapp_nexo_impl;

namespace {

// A device-information indication: a short text, to the kernel's clients
// and the applications'.
void info_text(uint8_t item, const char *format, ...) __attribute__((format(printf, 2, 3)));
void info_text(uint8_t item, const char *format, ...) {
  device_info_rec r{};
  r.item_id = item;
  r.type = DEVICE_INFO_TYPE_TEXT;
  char t[17];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(t, sizeof t, format, ap);
  va_end(ap);
  const size_t len = n < 0 ? 0 : static_cast<size_t>(n) < sizeof t ? static_cast<size_t>(n) : sizeof t - 1;
  memcpy(r.value.text.text, t, len);
  r.value.text.length = static_cast<uint32_t>(len);
  device_info_notify_clients(&r);
  device_info_notify_app_clients_ext(&r);
}

void info_bytes(uint8_t item, const char *bytes, uint32_t n) {
  device_info_rec r{};
  r.item_id = item;
  r.type = DEVICE_INFO_TYPE_TEXT;
  memcpy(r.value.text.text, bytes, n);
  r.value.text.length = n;
  device_info_notify_clients(&r);
  device_info_notify_app_clients_ext(&r);
}

void network_event(uint8_t up) {
  iot_dss_network_status(up);
  device_info_dispatch_ind(up);
  device_info_notify_app_clients(up);
}

}  // namespace

extern "C" {

// NAS indications.
// A changed power-saving configuration (the report object 10 registers
// for) gives its timers to the device-information clients, the LwM2M
// client's /10/0/4 and /10/0/5 among them; only while PSM is on.
void iotapp_dms_ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *) {
  if (msg_id != DMS_PSM_CONFIG_CHANGE_IND) return;
  dms_psm_config c{};
  if (nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, &c, sizeof c) != 0) return;
  if (!c.psm_enabled_valid || !c.psm_enabled) return;
  if (c.active_timer_valid) info_text(DEVICE_INFO_ACTIVE_TIMER, "%u", static_cast<unsigned>(c.active_timer));
  if (c.periodic_update_timer_valid)
    info_text(DEVICE_INFO_PSM_TIMER, "%u", static_cast<unsigned>(c.periodic_update_timer));
}

void iotapp_nexo_nas_ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *) {
  LOG_INFO("\n Received Indication form the NAS service :%d\n", static_cast<int>(msg_id));
  if (msg_id == NAS_SYS_INFO_IND) {
    nimb_nas_sys_info i{};
    if (nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, &i, sizeof i) != 0) return;
    LOG_INFO("service status of lte :%d\n", static_cast<int>(i.status.lte.srv.srv_status));
    LOG_INFO("service status of gsm :%d\n", static_cast<int>(i.status.gsm.srv.srv_status));
    LOG_INFO("service status of wcdma :%d\n", static_cast<int>(i.status.wcdma.srv.srv_status));
    const nimb_nas_rat_sys *sys = nullptr;
    const nas_rat_status *status = nullptr;
    if (in_packet_service(i.status.lte.srv, i.lte, i.lte_valid)) {
      g.rat = IOTAPP_RAT_LTE, sys = &i.lte, status = &i.status.lte;
      if (i.ciot_mode_valid) {
        const uint32_t mode = i.ciot_mode + 1;
        if (mode == 3) g.bearer_hint = IOTAPP_BEARER_NB_IOT;
        info_text(DEVICE_INFO_LTE_OP_MODE, "%hd", static_cast<short>(mode));
      }
    } else if (in_packet_service(i.status.gsm.srv, i.gsm, i.gsm_valid)) {
      g.rat = IOTAPP_RAT_GSM, sys = &i.gsm, status = &i.status.gsm;
    } else if (in_packet_service(i.status.wcdma.srv, i.wcdma, i.wcdma_valid)) {
      g.rat = IOTAPP_RAT_WCDMA, sys = &i.wcdma, status = &i.status.wcdma;
    }
    if (!sys) {
      if (i.status.lte.srv.srv_status_valid || i.status.gsm.srv.srv_status_valid ||
          i.status.wcdma.srv.srv_status_valid) {
        network_event(0);
      } else {
        LOG_INFO("No Valid service \n");
      }
      return;
    }
    LOG_INFO(" Full Service : %d , Service domain :%d\n", static_cast<int>(status->srv.srv_status),
             static_cast<int>(sys->domain));
    LOG_INFO(" Service domain capability :%d\n", static_cast<int>(sys->domain));
    // The roaming feature is the LwM2M client's setting, given when it reads
    // its configuration (iotapp_nexo_set_roaming_feature).
    if (g.roaming_feature) {
      if (!status->roam_status_valid) {
        LOG_INFO("nas-ind: Roaming value is not set\n");
      } else if (status->roam_status > 0) {
        info_text(DEVICE_INFO_ROAMING, "%d", 1);
        LOG_INFO("In Roaming\n");
        g.roaming = 1;
      } else if (g.roaming) {
        g.roaming = 0;
        info_text(DEVICE_INFO_ROAMING, "%d", 0);
      }
    }
    if (sys->network_valid) {
      info_bytes(DEVICE_INFO_MCC, sys->mcc, 3);
      info_bytes(DEVICE_INFO_MNC, sys->mnc, digit_count(sys->mnc, true));
    }
    if (sys->cell_valid) info_text(DEVICE_INFO_CELL_ID, "%u", static_cast<unsigned>(sys->cell));
    return;
  }
  if (msg_id == DI_NAS_SIG_INFO_IND) {
    di_nas_sig_ind s{};
    if (nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, &s, sizeof s) != 0) return;
    if (g.rat == IOTAPP_RAT_LTE && s.lte_rsrp_valid) {
      info_text(DEVICE_INFO_4G_SIG_STRENGTH, "%hd", static_cast<short>(s.lte_rsrp));
      if (s.lte_rsrq_valid) info_text(36, "%hd", static_cast<short>(s.lte_rsrq));
    } else if (g.rat == IOTAPP_RAT_GSM && s.gsm_rssi_valid) {
      info_text(DEVICE_INFO_4G_SIG_STRENGTH, "%hd", static_cast<short>(s.gsm_rssi));
    } else if (g.rat == IOTAPP_RAT_WCDMA && s.wcdma_rssi_valid) {
      info_text(DEVICE_INFO_4G_SIG_STRENGTH, "%hd", static_cast<short>(s.wcdma_rssi));
    }
    return;
  }
  if (msg_id == DI_NAS_ERR_RATE_IND) {
    di_nas_err_rate_ind e{};
    if (nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, &e, sizeof e) != 0) return;
    if (g.rat == IOTAPP_RAT_GSM && e.gsm_valid) info_text(36, "%hd", static_cast<short>(e.gsm / 100));
  }
}

void iotapp_nexo_dsd_ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *) {
  if (msg_id != NM_DSD_SYSTEM_STATUS_IND) return;
  LOG_INFO("\n Test success values are getting !!\n");
  auto *ind = static_cast<nm_dsd_status_ind *>(calloc(1, sizeof(nm_dsd_status_ind)));
  if (!ind) return;
  const bool decoded =
      nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, ind, sizeof *ind) == 0;
  if (decoded && ind->avail_sys_valid && ind->avail_sys_len > 0) {
    const nm_ext_bearer s = ind->avail_sys[0];
    LOG_INFO("Valid sys indication with avail_sys: %d!!\n", static_cast<int>(ind->avail_sys_len));
    const int bearer = bearer_of(s, true);
    if (bearer < 0) {
      LOG_INFO("Not handling %d networkBearer value\n", static_cast<int>(s.technology));
    } else {
      g.rat = rat_of_tech(s.technology);
      if (static_cast<uint32_t>(bearer) != g.last_bearer) {
        g.last_bearer = static_cast<uint32_t>(bearer);
        LOG_INFO("Updated networkBearer to: %d\n", bearer);
        info_text(DEVICE_INFO_NETWORK_BEARER, "%d", bearer);
      }
      network_event(1);
    }
  }
  free(ind);
}

void iotapp_nexo_wds_ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *) {
  if (msg_id != NM_WDS_SET_EVENT_REPORT) return;
  nm_wds_event_report_ind r{};
  const int32_t rc = nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, &r, sizeof r);
  if (rc != 0) {
    LOG_ERR(" nexo_client_message_decode failed err :%d \n", static_cast<int>(rc));
    return;
  }
  // The report's counters since the last one: transmitted, then received.
  if (r.tx_ok_valid) info_bytes(37, "0", 1);
  if (r.rx_ok_valid) info_bytes(38, "0", 1);
}

}  // extern "C"
