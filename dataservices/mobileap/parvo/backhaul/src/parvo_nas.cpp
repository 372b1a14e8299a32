// The backhaul's watch on the modem's network access service: whether
// there is packet service (and roaming) before a call is tried, the
// system-information indications that restart autoconnect when service
// returns, the service's coming and going, and the doubling retry timers.
#include <stddef.h>
#include <string.h>

#include <initializer_list>

#include "ds_log.h"
#include "memheap.h"
#include "parvo.h"

namespace {

// The longest wait for one NAS request or for the client to come up. The calls are synchronous, so
// the task stands still for up to 15 seconds.
constexpr uint32_t kNasWaitMs = 15000;
// The limit is tested before doubling, so the waits run 1, 2, 4 and on through 64 to 128 seconds
// and stay there; 120 is not itself a wait.
constexpr uint32_t kMaxBackoff = 120;

// The NAS service's system information as the manager reads it: each RAT's
// service status (TLVs 0x10 to 0x18) and the GSM, WCDMA and LTE system
// information with their service domains (0x19 to 0x1B).
#define PN_LO(x) static_cast<uint8_t>((x) & 0xFF)
#define PN_HI(x) static_cast<uint8_t>(((x) >> 8) & 0xFF)
// A member's offset as two bytes, low byte first: 0x0124 becomes 0x24, 0x01. The tables follow the
// structs by themselves when a member moves.
#define PN_AT(S, f) PN_LO(offsetof(S, f)), PN_HI(offsetof(S, f))
#define PN_U8(S, f) 0x80, PN_AT(S, f)
#define PN_U16(S, f) 0x81, PN_AT(S, f)
#define PN_U32(S, f) 0x82, PN_AT(S, f)
#define PN_BYTES(S, f, n) 0xC0, PN_AT(S, f), static_cast<uint8_t>(n)
#define PN_AGG(S, f, type) 0x87, PN_AT(S, f), static_cast<uint8_t>(type), 0x00
// The low bits hold the distance from the valid flag to its field, the top bits whether this is
// the last optional element. A flag at offset 4 with its field at 8 gives 0x44, or 0xC4 for the
// last one. The distance has to stay below 64, or it would run into those top bits.
#define PN_OPT(last, S, flag, f, type) \
  static_cast<uint8_t>(((last) ? 0xC0 : 0x40) | (offsetof(S, f) - offsetof(S, flag))), (type)
#define PN_O32(S, f, type) PN_OPT(0, S, f##_valid, f, type), PN_U32(S, f)
// b is the path of the status member inside S, so the offsets count from the start of the outer
// struct. That lets the response, where the information follows the result, and the indication
// share one list.
#define PN_STATUS(S, b)                                                                                        \
  PN_OPT(0, S, b.cdma.srv_status_valid, b.cdma.srv_status, 0x10), PN_U32(S, b.cdma.srv_status),                \
      PN_OPT(0, S, b.hdr.srv_status_valid, b.hdr.srv_status, 0x11), PN_U32(S, b.hdr.srv_status),               \
      PN_OPT(0, S, b.tdscdma.srv_status_valid, b.tdscdma.srv_status, 0x12), PN_U32(S, b.tdscdma.srv_status),   \
      PN_OPT(0, S, b.gsm.srv.srv_status_valid, b.gsm.srv.srv_status, 0x13), PN_U32(S, b.gsm.srv.srv_status),   \
      PN_OPT(0, S, b.gsm.roam_status_valid, b.gsm.roam_status, 0x14), PN_U32(S, b.gsm.roam_status),            \
      PN_OPT(0, S, b.wcdma.srv.srv_status_valid, b.wcdma.srv.srv_status, 0x15),                                \
      PN_U32(S, b.wcdma.srv.srv_status), PN_OPT(0, S, b.wcdma.roam_status_valid, b.wcdma.roam_status, 0x16),   \
      PN_U32(S, b.wcdma.roam_status), PN_OPT(0, S, b.lte.srv.srv_status_valid, b.lte.srv.srv_status, 0x17),    \
      PN_U32(S, b.lte.srv.srv_status), PN_OPT(0, S, b.lte.roam_status_valid, b.lte.roam_status, 0x18),         \
      PN_U32(S, b.lte.roam_status)
// Only the final element, LTE, carries the last mark. An element added after it has to take the
// mark over.
#define PN_SYS_INFO(S, b)                                                                                      \
  PN_STATUS(S, b.status), PN_OPT(0, S, b.gsm_valid, b.gsm, 0x19), PN_AGG(S, b.gsm, 1),                          \
      PN_OPT(0, S, b.wcdma_valid, b.wcdma, 0x1A), PN_AGG(S, b.wcdma, 1), PN_OPT(1, S, b.lte_valid, b.lte, 0x1B), \
      PN_AGG(S, b.lte, 1)

const uint8_t kStdRespType[] = {0x85, PN_AT(nas_std_resp, result), 0x85, PN_AT(nas_std_resp, error), 0x20};
const uint8_t kRatSysType[] = {PN_U8(parvo_nas_rat_sys, domain_valid), PN_U8(parvo_nas_rat_sys, network_valid),
                               PN_U8(parvo_nas_rat_sys, area_valid),   PN_U8(parvo_nas_rat_sys, cell_valid),
                               PN_U32(parvo_nas_rat_sys, domain),      PN_BYTES(parvo_nas_rat_sys, mcc, 3),
                               PN_BYTES(parvo_nas_rat_sys, mnc, 3),    PN_U16(parvo_nas_rat_sys, area),
                               PN_U32(parvo_nas_rat_sys, cell),        0x20};
// Gives PN_SYS_INFO a member path to work with. Its one member sits at offset 0, so the offsets
// also fit the bare parvo_nas_sys_info that indications are decoded into.
struct ind_shape {
  parvo_nas_sys_info info;
};
const uint8_t kStdResp[] = {0x80 | 0x02, 0x07, 0x00, 0x00, 0x00};
const uint8_t kRegReq[] = {PN_OPT(1, nas_indication_register_req, sys_info_valid, sys_info, 0x10),
                           PN_U8(nas_indication_register_req, sys_info)};
const uint8_t kSysInfoResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, PN_SYS_INFO(parvo_nas_sys_info_resp, info)};
const uint8_t kSysInfoInd[] = {PN_SYS_INFO(ind_shape, info)};

// These values index kMessages, so both have to keep the same order. The static_assert below
// compares only the counts and would not notice two swapped entries.
enum : uint16_t { kMsgEmpty, kMsgStdResp, kMsgRegReq, kMsgSysInfoResp, kMsgSysInfoInd, kMsgCount };
// The aggregate elements name their type by its place in this table: the 1 in PN_SYS_INFO is
// kRatSysType. Reordering the entries would decode the RAT records with the wrong layout.
const nexo_idl_type_table_entry kTypes[] = {{sizeof(nas_std_resp), kStdRespType},
                                            {sizeof(parvo_nas_rat_sys), kRatSysType}};
const nexo_idl_message_table_entry kMessages[] = {
    {0, nullptr},
    {sizeof(nas_std_resp), kStdResp},
    {sizeof(nas_indication_register_req), kRegReq},
    {sizeof(parvo_nas_sys_info_resp), kSysInfoResp},
    {sizeof(parvo_nas_sys_info), kSysInfoInd},
};
static_assert(sizeof kMessages / sizeof kMessages[0] == kMsgCount);
const nexo_idl_type_table_object kTable = {2, kMsgCount, 1, kTypes, kMessages, nullptr, nullptr};
constexpr uint16_t kMaxLen = 2048;
// The system-information request has no body, which is why get_nas_config sends a null pointer
// with length 0.
const nexo_idl_service_message_table_entry kReqs[] = {{NAS_INDICATION_REGISTER, kMsgRegReq, kMaxLen},
                                                      {NAS_GET_SYS_INFO, kMsgEmpty, kMaxLen}};
const nexo_idl_service_message_table_entry kResps[] = {{NAS_INDICATION_REGISTER, kMsgStdResp, kMaxLen},
                                                       {NAS_GET_SYS_INFO, kMsgSysInfoResp, kMaxLen}};
const nexo_idl_service_message_table_entry kInds[] = {{NAS_SYS_INFO_IND, kMsgSysInfoInd, kMaxLen}};

#undef PN_SYS_INFO
#undef PN_STATUS
#undef PN_O32
#undef PN_OPT
#undef PN_AGG
#undef PN_BYTES
#undef PN_U32
#undef PN_U16
#undef PN_U8
#undef PN_AT
#undef PN_HI
#undef PN_LO

// Slot 1 is IPv6 and slot 0 anything else. parvo_mgr has to be set before this is called.
parvo_auto_timer &timer_of(uint32_t ip) { return parvo_mgr->auto_timer[ip == 6 ? 1 : 0]; }

// Tries both families in turn, in two modes. With null text each is requested whatever its state,
// and bring_up turns away those already up or connecting. With a text, only families in ENABLE are
// tried, and their retry timers are reset first.
void connect_both(const char *start_text) {
  int e = 0, ce = 0;
  for (uint32_t type : {PARVO_CALL_V4, PARVO_CALL_V6}) {
    const uint8_t state = type == PARVO_CALL_V4 ? parvo_cm_cb.v4_state : parvo_cm_cb.v6_state;
    if (start_text && state != PARVO_WAN_ENABLE) continue;
    if (start_text) {
      DS_LOG("%s", start_text);
      // Set by hand because parvo_stop_auto_timer returns early, without touching the backoff,
      // when the timer is not running.
      timer_of(type == PARVO_CALL_V4 ? 4 : 6).backoff = 1;
      parvo_stop_auto_timer(type == PARVO_CALL_V4 ? 4 : 6);
    }
    const int rc = parvo_connect_backhaul(parvo_cm_cb.handle, type, &e, &ce);
    if (rc == 0) DS_LOG("PARVO WAN Connecting Inprogress ");
    else DS_LOG("PARVO WAN Connecting Fail, ret_val %d parvo_errno %d", rc, e);
  }
}

}  // namespace

// The counts 2, 2, 1 are the lengths of kReqs, kResps and kInds and have to change with them.
extern "C" const nexo_idl_service_object parvo_nas_service = {
    6, 1, NAS_SERVICE_ID, kMaxLen, {2, 2, 1}, {kReqs, kResps, kInds}, &kTable, 244, nullptr};

// The first RAT that passes wins, so the table's order is the order of preference and LTE comes
// first. If LTE has full service but domain 1, while WCDMA has full service and domain 3, WCDMA is
// chosen and its roaming status is the one reported. With no match *roaming is left alone, so
// callers preset it to -1.
extern "C" int parvo_nas_has_service(const parvo_nas_sys_info *info, int32_t *roaming) {
  struct rat {
    const char *name;
    const nas_srv_status *srv;
    uint8_t sys_valid;
    const parvo_nas_rat_sys *sys;
    const nas_rat_status *roam;
  };
  // Only GSM, WCDMA and LTE carry a service domain in the modem's answer,
  // so HDR, CDMA and TD-SCDMA never count.
  const rat rats[] = {{"lte", &info->status.lte.srv, info->lte_valid, &info->lte, &info->status.lte},
                      {"HDR", &info->status.hdr, 0, nullptr, nullptr},
                      {"CDMA", &info->status.cdma, 0, nullptr, nullptr},
                      {"WCDMA", &info->status.wcdma.srv, info->wcdma_valid, &info->wcdma, &info->status.wcdma},
                      {"GSM", &info->status.gsm.srv, info->gsm_valid, &info->gsm, &info->status.gsm},
                      {"TDSCDMA", &info->status.tdscdma, 0, nullptr, nullptr}};
  for (const rat &r : rats) {
    // sys_valid has to be tested first: the rows that carry 0 there also have a null sys pointer,
    // which the next test would follow.
    if (!r.sys_valid || !r.sys->domain_valid || !r.srv->srv_status_valid) continue;
    if (r.srv->srv_status != NAS_SRV_FULL || (r.sys->domain != 2 && r.sys->domain != 3)) continue;
    *roaming = r.roam && r.roam->roam_status_valid ? (int32_t)r.roam->roam_status : -1;
    DS_LOG("parvo_connect_backhaul: %s Service Domain %d Status %d, roam status %d", r.name, (int)r.sys->domain,
           (int)r.srv->srv_status, (int)*roaming);
    return 1;
  }
  return 0;
}

// Failing to get an answer (no memory, no client, a transport error or an error result) gives
// PARVO_CE_INTERNAL. An answer without usable service, or with roaming that is not allowed, gives
// PARVO_CE_NO_SERVICE. The handle is not used.
extern "C" int get_nas_config(uint32_t, int *parvo_errno, int *error) {
  auto *resp = static_cast<parvo_nas_sys_info_resp *>(sys_malloc(sizeof(parvo_nas_sys_info_resp)));
  int32_t rc = resp ? NEXO_NO_ERR : -1;
  if (resp) {
    memset(resp, 0, sizeof *resp);
    rc = parvo_cm_cb.nas_client ? nexo_client_send_msg_sync(parvo_cm_cb.nas_client, NAS_GET_SYS_INFO, nullptr, 0,
                                                            resp, sizeof *resp, kNasWaitMs)
                                : -1;
    // The exchange can succeed while the service refuses the request, so the result inside the
    // response is checked as well.
    if (rc == NEXO_NO_ERR && resp->resp.result != 0) rc = (int32_t)resp->resp.error;
  }
  if (rc != NEXO_NO_ERR) {
    sys_free(resp);
    *parvo_errno = PARVO_ERR_NOT_NOW;
    *error = PARVO_CE_INTERNAL;
    DS_LOG("PARVO nas get sys info req msg fail %d", (int)rc);
    return -1;
  }
  int32_t roaming = -1;
  const int service = parvo_nas_has_service(&resp->info, &roaming);
  sys_free(resp);
  if (!service) {
    *parvo_errno = PARVO_ERR_NOT_NOW;
    *error = PARVO_CE_NO_SERVICE;
    DS_LOG("PARVO has no backhaul service");
    return -1;
  }
  // Only a status above 0 blocks the call. The -1 of a RAT that gave no roaming status passes,
  // even with roaming not allowed.
  if (!*parvo_roaming_allowed && roaming > 0) {
    *parvo_errno = PARVO_ERR_NOT_NOW;
    *error = PARVO_CE_NO_SERVICE;
    DS_LOG("PARVO can not backhaul while it is in roaming");
    return -1;
  }
  return 0;
}

// rearm turns the indications on while a retry is pending, and on_event turns them off once a call
// is up. Without a client it returns -1 at once.
extern "C" int parvo_nas_sys_info_reg(uint8_t on) {
  if (!parvo_cm_cb.nas_client) return -1;
  nas_indication_register_req req{};
  req.sys_info_valid = 1;
  req.sys_info = on;
  nas_std_resp resp{};
  int32_t rc = nexo_client_send_msg_sync(parvo_cm_cb.nas_client, NAS_INDICATION_REGISTER, &req, sizeof req, &resp,
                                         sizeof resp, kNasWaitMs);
  // A refusal that carries error 0 becomes -1, so that it cannot be read as success.
  if (rc == NEXO_NO_ERR && resp.result != 0) rc = resp.error ? resp.error : -1;
  return rc;
}

// Sets up only the notifier. The client itself is made by parvo_nas_client_init when the service
// is reported present. On failure the notifier is left at 0, so no released handle stays behind.
extern "C" int parvo_nas_init(void) {
  memset(&parvo_cm_cb.nas_os, 0, sizeof parvo_cm_cb.nas_os);
  parvo_cm_cb.nas_os.sig = 1;
  parvo_cm_cb.nas_os.timer_sig = 2;
  int32_t rc = nexo_client_notifier_init(&parvo_nas_service, &parvo_cm_cb.nas_os, &parvo_cm_cb.nas_notifier);
  if (rc != NEXO_NO_ERR) {
    DS_LOG("parvo service object(nas) not available.");
    DS_LOG("Unable to init NAS notifier client %d", (int)rc);
    parvo_cm_cb.nas_notifier = 0;
    return -1;
  }
  rc = nexo_client_register_notify_cb(parvo_cm_cb.nas_notifier, parvo_nas_notify_cb, nullptr);
  if (rc != NEXO_NO_ERR) {
    DS_LOG("Unable to register NAS notify callback %d", (int)rc);
    nexo_client_release(parvo_cm_cb.nas_notifier);
    parvo_cm_cb.nas_notifier = 0;
    return -1;
  }
  return 0;
}

extern "C" int parvo_nas_client_init(void) {
  // The notifier has done its work once the service is there. parvo_nas_release_on_ssr makes a new
  // one when the service goes away.
  if (parvo_cm_cb.nas_notifier) {
    nexo_client_release(parvo_cm_cb.nas_notifier);
    parvo_cm_cb.nas_notifier = 0;
  }
  if (parvo_cm_cb.nas_client) {
    // A second arrival (the service came back) replaces the client.
    nexo_client_release(parvo_cm_cb.nas_client);
    parvo_cm_cb.nas_client = 0;
  }
  int32_t rc = nexo_client_init_instance(&parvo_nas_service, NEXO_ANY_INSTANCE, parvo_cm_nexo_nas_ind, nullptr,
                                         &parvo_cm_cb.nas_os, kNasWaitMs, &parvo_cm_cb.nas_client);
  if (rc != NEXO_NO_ERR) {
    DS_LOG("Failed to init NAS nexo client %d", (int)rc);
    if (parvo_cm_cb.nas_client) nexo_client_release(parvo_cm_cb.nas_client);
    parvo_cm_cb.nas_client = 0;
    return -1;
  }
  // Indications are wanted from the start only with autoconnect on; otherwise they are switched
  // off explicitly. If the request fails the new client is given up, and the other functions then
  // see 0 and report failure.
  rc = parvo_nas_sys_info_reg(parvo_mgr->autoconnect ? 1 : 0);
  if (rc != 0) {
    DS_LOG("Can not perform NAS indication register %d", (int)rc);
    nexo_client_release(parvo_cm_cb.nas_client);
    parvo_cm_cb.nas_client = 0;
    return -1;
  }
  // Runs last because each connect first queries service through the client made above.
  if (parvo_mgr->autoconnect) connect_both(nullptr);
  return 0;
}

// Undoes the client when the service goes away, releases the data services, and then sets up the
// notifier again to wait for the service's return. A step that fails ends the sequence, so the
// later ones are not run.
extern "C" int parvo_nas_release_on_ssr(void) {
  if (parvo_cm_cb.nas_client) {
    const int32_t rc = nexo_client_release(parvo_cm_cb.nas_client);
    if (rc != NEXO_NO_ERR) {
      DS_LOG("Cannot release NAS client %d", (int)rc);
      return -1;
    }
  }
  parvo_cm_cb.nas_client = 0;
  DS_LOG("Successfully deregistered NAS client");
  if (zubo_DSS_Release(0) != 0) {
    DS_LOG("Error in dss_release");
    return -1;
  }
  DS_LOG("DSS Release Success during SSR");
  return parvo_nas_init();
}

extern "C" void parvo_nas_service_evt(uint32_t event) {
  // Event 0 is the service arriving, 1 the service going away.
  if (event == 0) {
    if (parvo_nas_client_init() != 0) DS_LOG("Not able to Init NEXO NAS client");
  } else if (event == 1) {
    if (parvo_nas_release_on_ssr() != 0) DS_LOG("Not able to clean up NEXO NAS context during SSR");
  } else {
    DS_LOG("Invalid NEXO service =%d", (int)event);
  }
}

// Takes over the record and its buffer and frees both at the end, also when the message is of
// another kind, cannot be decoded or finds no memory.
extern "C" void parvo_cm_process_nexo_nas_ind(parvo_nas_ind *ind) {
  if (!ind) return;
  if (ind->msg_id == NAS_SYS_INFO_IND && ind->client) {
    auto *info = static_cast<parvo_nas_sys_info *>(sys_malloc(sizeof(parvo_nas_sys_info)));
    if (info) {
      memset(info, 0, sizeof *info);
      if (nexo_client_message_decode(ind->client, NEXO_IDL_INDICATION, ind->msg_id, ind->buffer, ind->length, info,
                                     sizeof *info) != NEXO_NO_ERR) {
        DS_LOG("parvo_cm_process_nexo_nas_ind: could not decode message %d", (int)ind->msg_id);
      } else {
        int32_t roaming = -1;
        // Connects only when service is present, autoconnect is on and no disable is running.
        // Families that are up or already connecting are passed over in connect_both.
        if (parvo_nas_has_service(info, &roaming) && parvo_mgr->autoconnect && !parvo_cm_cb.disable_in_progress)
          connect_both("parvo_cm_process_nexo_nas_ind: Auto connect start");
      }
      sys_free(info);
    }
  }
  sys_free(ind->buffer);
  sys_free(ind);
}

// ---- autoconnect timers ----

extern "C" void parvo_create_auto_timers(void) {
  for (uint32_t ip : {4u, 6u}) {
    parvo_auto_timer &t = timer_of(ip);
    t.backoff = 1;
    t.running = 0;
    auto cb = ip == 4 ? parvo_v4_timer_cb : parvo_v6_timer_cb;
    // The callback goes in as a plain pointer, hence the cast. A failure is only logged, and the
    // loop goes on to the other family.
    const timer_error_type rc =
        timer_def(&t.timer, &t.group, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(cb), 0);
    if (rc != TIMER_OK) DS_LOG(ip == 4 ? "Unable to create v4 autoconnect timer %d" : "Unable to create v6 autoconnect timer %d", (int)rc);
  }
}

extern "C" void parvo_start_auto_timer(uint32_t ip) {
  parvo_auto_timer &t = timer_of(ip);
  t.running = 1;
  // The current backoff is used first and doubled afterwards, so the first wait is 1 second and
  // the value left behind is the next wait.
  timer_set(&t.timer, t.backoff, 0, TIMER_UNIT_SEC);
  DS_LOG(ip == 4 ? "V4 New Connect to backhaul request with start after %d sec "
                 : "V6 New Connect to backhaul request with start after %d sec ",
         (int)t.backoff);
  if (t.backoff < kMaxBackoff) t.backoff *= 2;
}

extern "C" void parvo_stop_auto_timer(uint32_t ip) {
  if (!parvo_mgr) return;
  parvo_auto_timer &t = timer_of(ip);
  // A timer that is not running keeps its backoff; only stopping a running one sets it back to 1.
  if (!t.running) {
    DS_LOG(ip == 4 ? "auto timer not running v4 " : "auto timer not running v6 ");
    return;
  }
  // Clearing the flag matters as well as clearing the timer: a timeout that was already on its way
  // is then ignored by parvo_auto_connect_timeout.
  t.running = 0;
  timer_clr(&t.timer, TIMER_UNIT_MSEC, nullptr);
  t.backoff = 1;
}

// The running flag stays set after the timer fires. If the call comes up, parvo_stop_auto_timer
// therefore still resets the backoff; if it fails, rearm starts the timer with the doubled wait,
// so a try after 4 seconds is followed by one after 8.
extern "C" void parvo_auto_connect_timeout(uint8_t cmd_id) {
  const bool v6 = cmd_id == PARVO_V6_AUTOCONNECT_TIMEOUT_EVT;
  if (!timer_of(v6 ? 6 : 4).running) return;
  int e = 0, ce = 0;
  // An attempt turned away here, for want of service for example, is only logged and does not
  // restart the timer. The indications that rearm turned on can start the next try when service
  // returns.
  const int rc = parvo_connect_backhaul(parvo_mgr->cm_handle, v6 ? PARVO_CALL_V6 : PARVO_CALL_V4, &e, &ce);
  // A return of 0 with another errno means that the family was already connected.
  if (rc == 0 && e == PARVO_ERR_IN_PROGRESS) DS_LOG(v6 ? "Call to V6 Connect backhaul Success " : "Call to V4 Connect backhaul Success ");
  else if (rc == 0) DS_LOG("PARVO WAN Connecting Inprogress ");
  else DS_LOG("PARVO WAN Connecting Fail, ret_val %d parvo_errno %d", rc, e);
}
