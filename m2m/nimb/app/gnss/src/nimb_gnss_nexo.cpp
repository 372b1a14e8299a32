// The GNSS API's location layer over the modem's location service: one
// NEXO client a handle, its requests answered synchronously, its position
// reports decoded and handed to the GNSS API.
#include <string.h>

#include "nexo_client.h"
#include "nimb_gnss_nexo.h"
#include "nimb_os.h"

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

// NMEA tracking waits for location (the platform location API).
const nimb_gnss_location_ops kOps = {
    .open = loc_open,
    .close = loc_close,
    .send = loc_send,
    .nmea_start = nullptr,
    .nmea_stop = nullptr,
};

}  // namespace

extern "C" const nimb_gnss_location_ops *nimb_gnss_nexo_location(void) { return &kOps; }
