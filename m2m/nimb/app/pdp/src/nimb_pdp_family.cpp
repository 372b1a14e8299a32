// Family 4 of the request dispatcher: the PDP-context API on handles of
// the application's own; the up and down events of its cids reach it
// through the request-support tasks.
#include <string.h>

#include "nimb_pdp.h"
#include "nimb_rm_internal.h"

using namespace nimb_rm;

namespace {

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

constexpr uint32_t kTextMax = 151;

// 0 for none; false when the text is not wholly within the caller's memory
// or longer than a profile field takes.
bool text_of(nimb_rm_context *context, uint32_t address, char (&out)[kTextMax], const char **text) {
  *text = nullptr;
  if (!address) return true;
  for (uint32_t n = 0; n < kTextMax; n++) {
    if (!in_context(context, address + n, 1)) return false;
    out[n] = *reinterpret_cast<const char *>(address + n);
    if (!out[n]) {
      *text = out;
      return true;
    }
  }
  return false;
}

bool room(nimb_rm_context *context, uint32_t address, uint32_t length) {
  return address && in_context(context, address, length);
}

}  // namespace

// On a support task: the event as the application's indication.
extern "C" void nimb_pdp_callback_priv(uint32_t handle, uint32_t event, uint16_t, uint32_t cid,
                                       nimb_rm_context *context) {
  nimb_event20 ev{};
  ev.size = sizeof ev;
  ev.handle = handle;
  ev.event = static_cast<uint16_t>(event);
  ev.value = cid;
  nimb_rm_ind_event(NIMB_FAMILY_PDP, &ev, sizeof ev, context);
}

namespace {

// On the data-call layer's thread: only posts.
void trampoline(nimb_pdp_handle h, uint32_t event, uint8_t cid, void *user) {
  nimb_rm_callback_record r{};
  r.words[0] = reinterpret_cast<uint32_t>(h);
  r.words[1] = event;
  r.words[3] = cid;
  r.context = static_cast<nimb_rm_context *>(user);
  r.worker = nimb_pdp_callback_priv;
  nimb_rm_post_callback(&r);
}

}  // namespace

extern "C" uint32_t nimb_pdp_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                 nimb_rm_context *context) {
  NIMB_TRACE_1("nimb_pdp_dispatcher_req_priv - subfamily: %d\r\n", subfamily);
  if (!request || !response) {
    NIMB_TRACE_2("nimb_pdp_dispatcher_req_priv invalid parameter(s): nimb_req %p, nimb_resp %p", request, response);
    return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  }
  if (subfamily > NIMB_PDP_SUB_DEFAULT_CID_GET) return NIMB_REQIND_ERROR_SUBFAMILY;
  nimb_pdp_req req;
  memcpy(&req, request, sizeof req);
  auto h = reinterpret_cast<nimb_pdp_handle>(nimb_rm_handle_firmware(context, NIMB_FAMILY_PDP, req.handle));
  // Every operation but init works on a handle the application made.
  if (subfamily != NIMB_PDP_SUB_INIT && !h) {
    put_word(response, 0);
    return 0;
  }
  char apn_buf[kTextMax], user_buf[kTextMax], pass_buf[kTextMax];
  const char *apn = nullptr, *username = nullptr, *password = nullptr;
  auto out_byte = [&] { return room(context, req.out, 1); };
  int32_t r = 0;
  switch (subfamily) {
  case NIMB_PDP_SUB_INIT: {
    if (!req.handle || h) break;
    nimb_pdp_handle made = nullptr;
    r = nimb_pdp_init(&made, trampoline, context);
    if (r == 1 && !nimb_rm_handle_add(context, NIMB_FAMILY_PDP, reinterpret_cast<uint32_t>(made), req.handle)) {
      nimb_pdp_deinit(made);
      r = 0;
    }
    break;
  }
  case NIMB_PDP_SUB_DEINIT:
    nimb_rm_handle_remove(context, NIMB_FAMILY_PDP, req.handle);
    nimb_pdp_release(h);
    r = 1;
    break;
  case NIMB_PDP_SUB_ACTIVATE:
  case NIMB_PDP_SUB_ACTIVATE_PROFILE:
    if (!text_of(context, req.apn, apn_buf, &apn) || !text_of(context, req.username, user_buf, &username) ||
        !text_of(context, req.password, pass_buf, &password))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = subfamily == NIMB_PDP_SUB_ACTIVATE
            ? nimb_pdp_activate(h, req.cid, apn, username, password, req.ip_version)
            : nimb_pdp_activateProfile(h, req.cid, apn, username, password, req.ip_version, req.value);
    break;
  case NIMB_PDP_SUB_DEACTIVATE: r = nimb_pdp_deactivate(h, req.cid); break;
  case NIMB_PDP_SUB_GET_STATUS:
    if (!out_byte()) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = nimb_pdp_get_status(h, req.cid, reinterpret_cast<uint8_t *>(req.out));
    break;
  case NIMB_PDP_SUB_GET_MY_IP: {
    if (!room(context, req.out, req.ip_version == NIMB_PDP_IPV6 ? 16 : 4)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    uint8_t a[16];
    r = nimb_pdp_get_my_ip(h, req.cid, req.ip_version, a);
    if (r == 1) memcpy(reinterpret_cast<void *>(req.out), a, req.ip_version == NIMB_PDP_IPV6 ? 16 : 4);
    break;
  }
  case NIMB_PDP_SUB_GET_DNS: {
    const uint32_t n = req.ip_version == NIMB_PDP_IPV6 ? 16 : 4;
    if (!room(context, req.out, n) || !room(context, req.out2, n)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    uint8_t p[16], s[16];
    r = nimb_pdp_get_DNS(h, req.cid, req.ip_version, p, s);
    if (r == 1) {
      memcpy(reinterpret_cast<void *>(req.out), p, n);
      memcpy(reinterpret_cast<void *>(req.out2), s, n);
    }
    break;
  }
  case NIMB_PDP_SUB_APN_SET:
    if (!text_of(context, req.apn, apn_buf, &apn)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = nimb_pdp_APN_set(h, req.cid, apn);
    break;
  case NIMB_PDP_SUB_APN_GET: {
    if (!req.length || !room(context, req.out, req.length)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    char text[kTextMax + 1];
    const uint16_t fits = static_cast<uint16_t>(req.length < sizeof text ? req.length : sizeof text);
    r = nimb_pdp_APN_get(h, req.cid, text, fits);
    if (r == 1) memcpy(reinterpret_cast<void *>(req.out), text, strlen(text) + 1);
    break;
  }
  case NIMB_PDP_SUB_APNCLASS2CID:
  case NIMB_PDP_SUB_CREATE_PROFILE:
  case NIMB_PDP_SUB_CID2PROFILE:
  case NIMB_PDP_SUB_TYPE_GET:
  case NIMB_PDP_SUB_AUTHTYPE_GET:
  case NIMB_PDP_SUB_DEFAULT_CID_GET: {
    if (!out_byte()) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    uint8_t b = 0;
    if (subfamily == NIMB_PDP_SUB_APNCLASS2CID) r = nimb_pdp_apnclass2cid(h, req.value, &b);
    if (subfamily == NIMB_PDP_SUB_CREATE_PROFILE) r = nimb_pdp_createProfile(h, req.cid, &b);
    if (subfamily == NIMB_PDP_SUB_CID2PROFILE) r = nimb_pdp_cid2Profile(h, req.cid, &b);
    if (subfamily == NIMB_PDP_SUB_TYPE_GET) r = nimb_pdp_type_get(h, req.cid, &b);
    if (subfamily == NIMB_PDP_SUB_AUTHTYPE_GET) r = nimb_pdp_authtype_get(h, req.cid, &b);
    if (subfamily == NIMB_PDP_SUB_DEFAULT_CID_GET) r = nimb_pdp_default_cid_get(h, &b);
    if (r == 1 || subfamily == NIMB_PDP_SUB_CREATE_PROFILE || subfamily == NIMB_PDP_SUB_CID2PROFILE)
      *reinterpret_cast<uint8_t *>(req.out) = b;
    break;
  }
  case NIMB_PDP_SUB_TYPE_SET: r = nimb_pdp_type_set(h, req.cid, req.value); break;
  case NIMB_PDP_SUB_AUTHTYPE_SET: r = nimb_pdp_authtype_set(h, req.cid, req.value); break;
  case NIMB_PDP_SUB_PROFILE_NAME_SET:
  case NIMB_PDP_SUB_PROFILE_NAME_GET: r = 0; break;
  case NIMB_PDP_SUB_DATAVOL_GET: {
    if (!room(context, req.out, 4) || !room(context, req.out2, 4)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    uint32_t sent = 0, received = 0;
    r = nimb_pdp_datavol_get(h, req.cid, req.action, &sent, &received);
    if (r == 1) {
      memcpy(reinterpret_cast<void *>(req.out), &sent, 4);
      memcpy(reinterpret_cast<void *>(req.out2), &received, 4);
    }
    break;
  }
  case NIMB_PDP_SUB_STATS: {
    constexpr uint32_t kStatsBytes = 36;
    nimb_pdp_stats_t s{};
    if (req.action == NIMB_PDP_STATS_GET_SESSION && !room(context, req.out, kStatsBytes))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = nimb_pdp_stats(h, req.cid, req.action, req.action == NIMB_PDP_STATS_GET_SESSION ? &s : nullptr);
    if (r == 1 && req.action == NIMB_PDP_STATS_GET_SESSION) {
      uint8_t *o = reinterpret_cast<uint8_t *>(req.out);
      memcpy(o, &s.byteTX, 8);
      memcpy(o + 8, &s.byteRX, 8);
      memcpy(o + 16, &s.pktTX, 8);
      memcpy(o + 24, &s.pktRX, 8);
      memcpy(o + 32, &s.mtu, 4);
    }
    break;
  }
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
  put_word(response, static_cast<uint32_t>(r));
  return 0;
}

// A stopped module's handles: the cids they hold go down with them.
void nimb_pdp_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_PDP, &app, &firmware))
    nimb_pdp_release(reinterpret_cast<nimb_pdp_handle>(firmware));
}
