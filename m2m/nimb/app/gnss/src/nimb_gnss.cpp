// The GNSS API: handles with their fix session, the position report record
// filled from the location service's decoded indication, and NMEA
// sentences copied to every handle that tracks them.
#include "nimb_gnss.h"

#include <string.h>

#include "nimb_list.h"
#include "nimb_os.h"

struct nimb_gnss_record {
  void *client;
  nimb_gnss_cb callback;
  void *user;
  uint32_t session;
  uint32_t mask;
  volatile uint8_t position_cb_running;
  uint8_t *report;
  uint32_t services;
  volatile uint8_t nmea_cb_running;
  char *nmea;
  uint8_t nmea_active;
  uint32_t nmea_session;
};

namespace {

nimbList_record *g_handles;
nimbList_callbacks g_callbacks = {.compare = nullptr, .free = nullptr};
const nimb_gnss_location_ops *g_loc;
// Fix sessions since power-up; the id is its low byte, so the 257th start
// gets session 0 again instead of failing for good.
uint32_t g_sessions;

bool known(nimb_gnss_record *h) { return h && g_handles && nimbList_find(g_handles, reinterpret_cast<uintptr_t>(h)) >= 0; }

int32_t register_events(nimb_gnss_record *h) {
  uint8_t req[16] = {};
  const uint64_t mask = h->mask;
  memcpy(req, &mask, sizeof mask);
  return g_loc->send(h->client, NIMB_LOC_REG_EVENTS, req, sizeof req);
}

int32_t send_start(nimb_gnss_record *h) {
  uint8_t req[NIMB_LOC_START_BYTES] = {};
  req[0] = static_cast<uint8_t>(h->session);
  req[1] = 1;
  req[4] = 1;
  req[16] = 1;
  req[20] = 2;
  req[24] = 1;
  const uint32_t interval = NIMB_LOC_MIN_INTERVAL_MS;
  memcpy(req + 28, &interval, sizeof interval);
  req[58] = 1;
  req[59] = 1;
  return g_loc->send(h->client, NIMB_LOC_START, req, sizeof req);
}

int32_t send_stop(nimb_gnss_record *h) {
  const uint8_t session = static_cast<uint8_t>(h->session);
  return g_loc->send(h->client, NIMB_LOC_STOP, &session, 1);
}

void put_valid_double(uint8_t *rec, uint32_t at, uint8_t valid, double value) {
  rec[at] = valid;
  memcpy(rec + at + 8, &value, sizeof value);
}

double f64_at(const uint8_t *b, uint32_t at) {
  double d;
  memcpy(&d, b + at, sizeof d);
  return d;
}
double f32_at(const uint8_t *b, uint32_t at) {
  float f;
  memcpy(&f, b + at, sizeof f);
  return f;
}

void fill_report(uint8_t *rec, const uint8_t *ind) {
  memset(rec, 0, NIMB_GNSS_REPORT_BYTES);
  put_valid_double(rec, 0, ind[5], f64_at(ind, 8));
  put_valid_double(rec, 16, ind[16], f64_at(ind, 24));
  put_valid_double(rec, 32, ind[96], f32_at(ind, 100));
  put_valid_double(rec, 48, ind[32], f32_at(ind, 36));
  rec[64] = ind[72];
  const double a = f32_at(ind, 76), b = f32_at(ind, 132);
  memcpy(rec + 80, &a, sizeof a);
  memcpy(rec + 88, &b, sizeof b);
  rec[96] = ind[176];
  memcpy(rec + 104, ind + 184, 8);
  rec[112] = ind[72] && ind[120] ? 1 : 0;
  const double c = f32_at(ind, 124);
  memcpy(rec + 120, &a, sizeof a);
  memcpy(rec + 128, &c, sizeof c);
}

constexpr uint32_t kIndicationBytes = 192;

void on_indication(void *user, uint32_t msg, const void *decoded, uint32_t length) {
  auto *h = static_cast<nimb_gnss_record *>(user);
  if (msg != NIMB_LOC_POSITION_REPORT || !decoded || length < kIndicationBytes || !known(h)) return;
  const auto *ind = static_cast<const uint8_t *>(decoded);
  uint32_t status;
  memcpy(&status, ind, sizeof status);
  if (status != 0 || ind[4] != static_cast<uint8_t>(h->session) || !(h->services & 1u) || !h->report || !h->callback)
    return;
  h->position_cb_running = 1;
  fill_report(h->report, ind);
  h->callback(h, NIMB_GNSS_EVENT_POSITION, NIMB_GNSS_REPORT_BYTES, h->report, h->user);
  h->position_cb_running = 0;
}

void on_nmea(const char *sentence, uint32_t length) {
  if (!g_handles || !sentence) return;
  if (length > NIMB_GNSS_NMEA_BYTES) length = NIMB_GNSS_NMEA_BYTES;
  nimbList_lock(g_handles);
  for (nimbList_node *n = g_handles->head; n; n = n->next) {
    auto *h = reinterpret_cast<nimb_gnss_record *>(n->item);
    if (!h->nmea_active || !h->callback || !h->nmea) continue;
    h->nmea_cb_running = 1;
    memcpy(h->nmea, sentence, length);
    h->callback(h, NIMB_GNSS_EVENT_NMEA, length, h->nmea, h->user);
    h->nmea_cb_running = 0;
  }
  nimbList_unlock(g_handles);
}

bool nmea_start(nimb_gnss_record *h) {
  if (!g_loc->nmea_start || g_loc->nmea_start(on_nmea, &h->nmea_session) != 0) return false;
  h->nmea_active = 1;
  return true;
}

bool nmea_stop(nimb_gnss_record *h) {
  if (!h->nmea_active) return true;
  if (!g_loc->nmea_stop || g_loc->nmea_stop(h->nmea_session) != 0) return false;
  h->nmea_active = 0;
  return true;
}

}  // namespace

extern "C" void nimb_gnss_location_set(const nimb_gnss_location_ops *ops) { g_loc = ops; }
extern "C" void nimb_gnss_reset_state(void) { g_sessions = 0; }

extern "C" uint32_t nimb_gnss_init(nimb_gnss_handle *out, nimb_gnss_cb callback, void *user) {
  // The location service's client comes from the location layer the
  // image sets (nimb_gnss_location_set); without one no handle is made.
  if (!out || !g_loc || !g_loc->open) return 0;
  auto *h = static_cast<nimb_gnss_record *>(nimb_os_calloc(1, sizeof(nimb_gnss_record)));
  if (!h) return 0;
  h->callback = callback;
  h->user = user;
  h->client = g_loc->open(on_indication, h);
  if (!h->client || (!g_handles && !(g_handles = nimbList_create(0, &g_callbacks))) ||
      nimbList_add(g_handles, reinterpret_cast<uintptr_t>(h)) < 0) {
    if (h->client) g_loc->close(h->client);
    nimb_os_free(h);
    return 0;
  }
  *out = h;
  return 1;
}

extern "C" uint32_t nimb_gnss_enable(nimb_gnss_handle h, uint32_t service) {
  if (!known(h)) return 0;
  if (service == NIMB_GNSS_SERVICE_POSITION) {
    h->position_cb_running = 0;
    if (!h->report) h->report = static_cast<uint8_t *>(nimb_os_calloc(1, NIMB_GNSS_REPORT_BYTES));
    if (!h->report) return 0;
    h->services |= 1u;
    h->mask |= 1u;
    return register_events(h) == 0 ? 1 : 0;
  }
  if (service == NIMB_GNSS_SERVICE_NMEA) {
    h->nmea_cb_running = 0;
    if (!h->nmea) h->nmea = static_cast<char *>(nimb_os_calloc(1, NIMB_GNSS_NMEA_BYTES));
    if (!h->nmea) return 0;
    h->services |= 2u;
    return 1;
  }
  return 0;
}

extern "C" uint32_t nimb_gnss_disable(nimb_gnss_handle h, uint32_t service) {
  if (!known(h)) return 0;
  if (service == NIMB_GNSS_SERVICE_POSITION) {
    if (h->position_cb_running) return 0;
    send_stop(h);
    h->services &= ~1u;
    h->mask &= ~1u;
    register_events(h);
    nimb_os_free(h->report);
    h->report = nullptr;
    return 1;
  }
  if (service == NIMB_GNSS_SERVICE_NMEA) {
    if (h->nmea_cb_running) return 0;
    h->services &= ~2u;
    nimb_os_free(h->nmea);
    h->nmea = nullptr;
    return 1;
  }
  return 0;
}

extern "C" uint32_t nimb_gnss_start(nimb_gnss_handle h) {
  if (!known(h)) return 0;
  bool fix = false, any = false;
  if (h->services & 1u) {
    h->session = g_sessions++ & 0xFFu;
    fix = send_start(h) == 0;
    any = fix;
  }
  if (h->services & 2u) {
    if (!nmea_start(h)) {
      if (fix) send_stop(h);
      return 0;
    }
    any = true;
  }
  return any ? 1 : 0;
}

extern "C" uint32_t nimb_gnss_stop(nimb_gnss_handle h) {
  if (!known(h)) return 0;
  bool fix = false, any = false;
  if (h->services & 1u) {
    fix = send_stop(h) == 0;
    any = fix;
  }
  if (h->services & 2u) {
    if (!nmea_stop(h)) {
      if (fix) send_start(h);
      return 0;
    }
    any = true;
  }
  return any ? 1 : 0;
}

extern "C" uint32_t nimb_gnss_deinit(nimb_gnss_handle h) {
  if (!known(h) || h->position_cb_running || h->nmea_cb_running) return 0;
  if (h->services & 1u) nimb_gnss_disable(h, NIMB_GNSS_SERVICE_POSITION);
  if (h->services & 2u) {
    nmea_stop(h);
    nimb_gnss_disable(h, NIMB_GNSS_SERVICE_NMEA);
  }
  int32_t at = nimbList_find(g_handles, reinterpret_cast<uintptr_t>(h));
  if (at >= 0) nimbList_removeAt(g_handles, at);
  nimbList_destroyIfEmpty(&g_handles);
  g_loc->close(h->client);
  nimb_os_free(h->report);
  nimb_os_free(h->nmea);
  nimb_os_free(h);
  return 1;
}
