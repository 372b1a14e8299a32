// The GNSS API's location layer over the modem's location service: one
// NEXO client a handle, its requests answered synchronously, its position
// reports decoded and handed to the GNSS API.
#include <string.h>

#include "nexo_client.h"
#include "nimb_gnss_nexo.h"
#include "nimb_os.h"
#include "zubo_location.h"

namespace {

constexpr uint32_t kConnectMs = 5000;

struct loc_client {
  nexo_client_type client;
  nimb_gnss_ind_fn ind;
  void *user;
};

void on_ind(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *data) {
  auto *c = static_cast<loc_client *>(data);
  if (!c || !c->ind || msg_id != NIMB_LOC_POSITION_REPORT) return;
  nimb_loc_report_ind report{};
  if (nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, &report, sizeof report) != 0)
    return;
  c->ind(c->user, msg_id, report.bytes, sizeof report.bytes);
}

void *loc_open(nimb_gnss_ind_fn ind, void *user) {
  auto *c = static_cast<loc_client *>(nimb_os_calloc(1, sizeof(loc_client)));
  if (!c) return nullptr;
  c->ind = ind;
  c->user = user;
  nexo_client_os_params os{};
  os.sig = 1;
  os.timer_sig = 2;
  nexo_client_type notifier = 0;
  if (nexo_client_notifier_init(&nimb_loc_idl::kLoc, &os, &notifier) != 0 ||
      nexo_client_init_instance(&nimb_loc_idl::kLoc, 0, on_ind, c, &os, kConnectMs, &c->client) != 0) {
    if (notifier) nexo_client_release(notifier);
    nimb_os_free(c);
    return nullptr;
  }
  nexo_client_release(notifier);
  return c;
}

void loc_close(void *client) {
  auto *c = static_cast<loc_client *>(client);
  if (!c) return;
  nexo_client_release(c->client);
  nimb_os_free(c);
}

int32_t loc_send(void *client, uint32_t msg_id, const void *request, uint32_t length) {
  auto *c = static_cast<loc_client *>(client);
  if (!c) return -1;
  nimb_nexo_std_resp resp{};
  if (nexo_client_send_msg_sync(c->client, msg_id, request, length, &resp, sizeof resp, 0) != 0) return -1;
  return resp.result == 0 ? 0 : -1;
}

// NMEA tracking is one tracking session of the location API, shared by
// every handle that asked for it; its sentences go to the GNSS API.
struct nmea_share {
  uint32_t users;
  uint32_t client;
  uint32_t session;
  void (*sentence)(const char *nmea, uint32_t length);
  uint8_t buffer[64];  // an in-firmware client gets its records by value
};
nmea_share g_nmea;

constexpr uint32_t kNmeaIntervalMs = 1000;

void on_loc_caps(uint32_t) {}
void on_loc_response(uint32_t, uint32_t) {}
void on_loc_collective(uint32_t, const uint8_t *, const uint32_t *) {}
void on_loc_fix(zubo_Location) {}
void on_loc_nmea(zubo_Gnss_Nmea_Notification n) {
  auto *sentence = g_nmea.sentence;
  const char *text = reinterpret_cast<const char *>(static_cast<uintptr_t>(n.nmea));
  if (sentence && text && n.length && n.length <= NIMB_GNSS_NMEA_BYTES) sentence(text, n.length);
}

int32_t loc_nmea_start(void (*sentence)(const char *nmea, uint32_t length), uint32_t *session) {
  if (!sentence || !session) return -1;
  if (g_nmea.users == 0) {
    zubo_Location_Callbacks cbs{};
    cbs.size = 44;
    cbs.capabilitiesCb = on_loc_caps;
    cbs.responseCb = on_loc_response;
    cbs.collectiveResponseCb = on_loc_collective;
    cbs.trackingCb = on_loc_fix;
    cbs.nmeaCb = on_loc_nmea;
    uint32_t client = 0;
    if (zubo_Loc_Init(&client, &cbs) != ZUBO_LOCATION_ERROR_SUCCESS) return -1;
    zubo_Location_Options o{sizeof(zubo_Location_Options), kNmeaIntervalMs, 0};
    uint32_t id = 0;
    if (zubo_Loc_Set_User_Buffer(client, g_nmea.buffer, sizeof g_nmea.buffer) != ZUBO_LOCATION_ERROR_SUCCESS ||
        zubo_Loc_Start_Tracking(client, &o, &id) != ZUBO_LOCATION_ERROR_SUCCESS) {
      zubo_Loc_Deinit(client);
      return -1;
    }
    g_nmea.client = client;
    g_nmea.session = id;
  }
  g_nmea.sentence = sentence;
  g_nmea.users++;
  *session = g_nmea.session;
  return 0;
}

int32_t loc_nmea_stop(uint32_t session) {
  if (g_nmea.users == 0 || session != g_nmea.session) return -1;
  if (--g_nmea.users == 0) {
    zubo_Loc_Stop_Tracking(g_nmea.client, g_nmea.session);
    zubo_Loc_Deinit(g_nmea.client);
    g_nmea.sentence = nullptr;
  }
  return 0;
}

const nimb_gnss_location_ops kOps = {
    .open = loc_open,
    .close = loc_close,
    .send = loc_send,
    .nmea_start = loc_nmea_start,
    .nmea_stop = loc_nmea_stop,
};

}  // namespace

extern "C" const nimb_gnss_location_ops *nimb_gnss_nexo_location(void) { return &kOps; }
