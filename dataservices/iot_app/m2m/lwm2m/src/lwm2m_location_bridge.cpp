// The location bridge: a fix takes time, so the thread "LWM2M_LOCATION"
// asks the location client for one shortly before a notification of object
// 6 falls due, and reads of object 6 parked by the request path are
// answered on the client thread once the fix is there.
#include <stdio.h>
#include <string.h>

#include "iotapp_location.h"
#include "lwm2m_registration.h"
#include "lwm2m_service.h"
#include "tx_api.h"
#include "tx_port.h"
#include "vekt.h"
#include "zubo_coap.h"

#define BR_FILE "lwm2m_location.c"
#define BR_INFO(...) lwm2m_log(BR_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)
#define BR_ERROR(...) lwm2m_log(BR_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)

extern "C" {

volatile uint32_t location_min_interval = LWM2M_LOCATION_NO_INTERVAL;
volatile uint8_t lwm2m_location_single_shot;

}  // extern "C"

// Helpers of C++ linkage: inside the C block their names (send, connect,
// raise) would be the process's own and take the C library's place.
namespace {

constexpr uint32_t kWakeBit = 0x1u;
constexpr uint32_t kStopBit = 0x2u;
constexpr const char *kName = "LWM2M_LOCATION";

int client_single_shot() { return iotapp_location_single_shot(); }
int client_best_available() { return iotapp_location_best_available(); }
uint8_t client_tracking() { return iotapp_location_session() != 0; }

// What the thread knows of the watchers of object 6: the client thread
// copies it from its observation list (which only it may walk) whenever the
// periods change.
struct watcher_period {
  const void *watcher;
  bool resource;
  uint32_t period;
  uint32_t lastTime;
};
constexpr size_t kMaxWatchers = 16;

struct bridge_state {
  bool made;
  ULONG run;  // the kernel run the lock belongs to
  vekt_mutex_t lock;  // the watcher copy and the parked reads
  vekt_signal_t signal;
  bool signalMade;
  vekt_thread_t thread;
  volatile bool running;
  watcher_period watchers[kMaxWatchers];
  size_t watcherCount;
  lwm2m_location_request *head, *tail;
};
bridge_state g;

// A lock of an earlier kernel run (a test's boots) is no lock of this one.
void ensure_lock() {
  if (!g.made || g.run != tx_port_run_count()) {
    vekt_pimutex_init(&g.lock);
    g.made = true;
    g.run = tx_port_run_count();
  }
}

// The location client's view of the LwM2M client.
uint32_t min_interval() { return location_min_interval; }
void single_shot_done() { lwm2m_location_single_shot = 0; }
void raise_bits(uint32_t bits) { lwm2m_raise_signal(bits); }
void value_changed(const char *path) {
  unsigned o = 0, i = 0, r = 0;
  if (path == nullptr || sscanf(path, "/%u/%u/%u", &o, &i, &r) != 3 || o > 0xFFFE || i > 0xFFFE || r > 0xFFFE) return;
  lwm2m_uri_t uri{};
  uri.flag = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID;
  uri.objectId = static_cast<uint16_t>(o);
  uri.instanceId = static_cast<uint16_t>(i);
  uri.resourceId = static_cast<uint16_t>(r);
  if (lwm2m_client_context != nullptr) lwm2m_resource_value_changed(lwm2m_client_context, &uri);
}
const iotapp_location_lwm2m kView = {min_interval, single_shot_done, raise_bits, value_changed};

bool request_single_shot() {
  // The location thread and the client thread's fetch both ask: one wins.
  if (__atomic_exchange_n(&lwm2m_location_single_shot, 1, __ATOMIC_ACQ_REL)) {
    BR_INFO("%s: There is already a location single shot session going on\n", kName);
    return false;
  }
  BR_INFO("%s: Calling location single shot\n", kName);
  if (lwm2m_loc_client.single_shot == nullptr || lwm2m_loc_client.single_shot() != 0)
    lwm2m_location_single_shot = 0;  // no fix will come to clear it
  return true;
}

void *lwm2m_location_thread(void *) {
  while (g.running) {
    BR_INFO("%s: lwm2m_location_thread Blocked because no observations on location", kName);
    const uint32_t bits = vekt_signal_wait(&g.signal, kWakeBit | kStopBit, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
    if ((bits & kStopBit) || !g.running) break;
    BR_INFO("%s: lwm2m_location_thread Unblocked\n", kName);
    while (g.running && location_min_interval != LWM2M_LOCATION_NO_INTERVAL) {
      lwm2m_location_check_watchers(lwm2m_gettime());
      uint32_t got = 0;
      if (vekt_signal_wait_timed(&g.signal, kStopBit, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &got,
                                 1000ull * VEKT_COUNTS_PER_MS) == VEKT_OK &&
          (got & kStopBit))
        g.running = false;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

lwm2m_location_client lwm2m_loc_client = {iotapp_location_init,  iotapp_location_deinit, iotapp_location_session,
                                          client_single_shot,     client_best_available,  client_tracking};

int lwm2m_location_check_watchers(uint32_t now) {
  ensure_lock();
  watcher_period copy[kMaxWatchers];
  size_t n;
  {
    vekt_mutex_guard hold(&g.lock);
    n = g.watcherCount;
    memcpy(copy, g.watchers, n * sizeof copy[0]);
  }
  int requests = 0;
  for (size_t k = 0; k < n; k++) {
    const uint32_t p = copy[k].period;
    if (p == 0) continue;
    const uint32_t elapsed = now >= copy[k].lastTime ? now - copy[k].lastTime : 0;
    const uint32_t left = p - elapsed % p;
    if (location_min_interval > 4 && left != p && left < 6) {
      if (copy[k].resource)
        BR_INFO("%s: Pmin for watcher %p going to expire in next ~5 sec\n", kName, copy[k].watcher);
      else
        BR_INFO("%s: Pmax for watcher %p going to expire in next ~5 sec\n", kName, copy[k].watcher);
    } else if (left >= 61 && left <= 65 &&
               (lwm2m_loc_client.session == nullptr || lwm2m_loc_client.session() == 0)) {
      if (copy[k].resource)
        BR_INFO("%s: Pmin for watcher %p going to expire in next ~65 sec\n", kName, copy[k].watcher);
      else
        BR_INFO("%s: Pmax for watcher %p going to expire in next ~65 sec\n", kName, copy[k].watcher);
    } else {
      continue;
    }
    requests += request_single_shot();
  }
  return requests;
}

void lwm2m_location_update_interval(lwm2m_context_t *ctx) {
  ensure_lock();
  const uint32_t before = location_min_interval;
  uint32_t smallest = LWM2M_LOCATION_NO_INTERVAL;
  watcher_period found[kMaxWatchers];
  size_t n = 0;
  for (auto *o = ctx != nullptr ? static_cast<lwm2m_observed_t *>(ctx->observedList) : nullptr; o != nullptr;
       o = o->next) {
    if (o->uri.objectId != 6) continue;
    const bool resource = LWM2M_URI_IS_SET_RESOURCE(&o->uri);
    for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next) {
      if (!w->active) continue;
      const uint32_t p = resource ? observe_minPeriod(ctx, &o->uri, w) : observe_maxPeriod(ctx, &o->uri, w);
      if (p < smallest) smallest = p;
      if (n < kMaxWatchers) found[n++] = watcher_period{w, resource, p, w->lastTime};
    }
  }
  {
    vekt_mutex_guard hold(&g.lock);
    memcpy(g.watchers, found, n * sizeof found[0]);
    g.watcherCount = n;
  }
  location_min_interval = smallest;
  BR_INFO("location_min_interval %d sec\n", static_cast<int>(smallest));
  if (before == LWM2M_LOCATION_NO_INTERVAL && smallest != LWM2M_LOCATION_NO_INTERVAL && g.signalMade)
    vekt_signal_set(&g.signal, kWakeBit);
}

int lwm2m_location_thread_start(void) {
  ensure_lock();
  if (g.running) return 0;
  if (!g.signalMade) {
    vekt_signal_init(&g.signal);
    g.signalMade = true;
  }
  iotapp_location_set_lwm2m(&kView);
  g.running = true;
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, kName);
  vekt_thread_attr_set_priority(&attr, 180);
  vekt_thread_attr_set_stack_size(&attr, 4096);
  if (vekt_thread_create(&g.thread, &attr, lwm2m_location_thread, nullptr) != VEKT_OK) {
    g.running = false;
    BR_ERROR("lwm2m_location_thread_start: Thread  creation failed\n");
    return -1;
  }
  if (location_min_interval != LWM2M_LOCATION_NO_INTERVAL) vekt_signal_set(&g.signal, kWakeBit);
  return 0;
}

void lwm2m_location_thread_stop(void) {
  if (!g.signalMade) return;
  if (g.running) {
    g.running = false;
    vekt_signal_set(&g.signal, kStopBit);
    int status = 0;
    vekt_thread_join(g.thread, &status);
  }
  vekt_signal_clear(&g.signal, kWakeBit | kStopBit);
  vekt_signal_destroy(&g.signal);
  g.signalMade = false;
  iotapp_location_set_lwm2m(nullptr);
}

void lwm2m_location_fetch(void) {
  if (lwm2m_loc_client.tracking != nullptr && lwm2m_loc_client.tracking()) {
    if (lwm2m_loc_client.best_available != nullptr) lwm2m_loc_client.best_available();
    return;
  }
  vekt_timer_sleep(200ull * VEKT_COUNTS_PER_MS);
  request_single_shot();
}

int lwm2m_location_queue_request(lwm2m_location_request *request) {
  if (request == nullptr) return -1;
  ensure_lock();
  vekt_mutex_guard hold(&g.lock);
  request->link[0] = nullptr;
  if (g.tail != nullptr)
    g.tail->link[0] = request;
  else
    g.head = request;
  g.tail = request;
  return 0;
}

static lwm2m_location_request *dequeue() {
  ensure_lock();
  vekt_mutex_guard hold(&g.lock);
  lwm2m_location_request *r = g.head;
  if (r != nullptr) {
    g.head = static_cast<lwm2m_location_request *>(r->link[0]);
    if (g.head == nullptr) g.tail = nullptr;
  }
  return r;
}

// One parked read: the answer's code, content format and payload.
static uint8_t read_parked(lwm2m_context_t *ctx, lwm2m_location_request *req, lwm2m_server_t *s, uint16_t *format,
                           uint8_t **payload, size_t *length) {
  *format = req->acceptFormat != LWM2M_CONTENT_UNSUPPORTED ? req->acceptFormat : req->responseFormat;
  int count = 0;
  lwm2m_data_t *data = nullptr;
  uint8_t r = object_readData(ctx, &req->uri, &count, &data, s);
  if (r == COAP_205_CONTENT && (*format == LWM2M_CONTENT_TEXT || *format == LWM2M_CONTENT_OPAQUE)) {
    const bool single = count == 1 && data[0].type != LWM2M_TYPE_OBJECT &&
                        data[0].type != LWM2M_TYPE_OBJECT_INSTANCE && data[0].type != LWM2M_TYPE_MULTIPLE_RESOURCE;
    if (!single) r = COAP_406_NOT_ACCEPTABLE;
  }
  if (r == COAP_205_CONTENT) {
    *length = lwm2m_data_serialize(&req->uri, count, data, format, payload);
    if (*length == 0 && !(count == 1 && data[0].type == LWM2M_TYPE_STRING)) r = COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (r != COAP_205_CONTENT && r != COAP_406_NOT_ACCEPTABLE) BR_ERROR("Object read failed for uri ");
  if (r == COAP_205_CONTENT && req->observe) {
    lwm2m_watcher_t *w = prv_findWatcher(prv_findObserved(ctx, &req->uri), s);
    if (w == nullptr) {
      r = COAP_500_INTERNAL_SERVER_ERROR;
    } else if (w->active && LWM2M_URI_IS_SET_RESOURCE(&req->uri) && count == 1) {
      if (data[0].type == LWM2M_TYPE_INTEGER) w->lastValue.asInteger = data[0].value.asInteger;
      if (data[0].type == LWM2M_TYPE_FLOAT) w->lastValue.asFloat = data[0].value.asFloat;
    }
  }
  lwm2m_data_free(count, data);
  return r;
}

int lwm2m_location_pending_reads(lwm2m_context_t *ctx) {
  int sent = 0;
  for (lwm2m_location_request *req = dequeue(); req != nullptr; req = dequeue()) {
    lwm2m_server_t *s = ctx != nullptr ? lwm2m_find_server(ctx->serverList, req->shortID) : nullptr;
    if (s == nullptr || (s->status != STATE_REGISTERED && s->status != STATE_REG_UPDATE_PENDING) ||
        s->coapSession == nullptr) {
      char path[32] = "";
      lwm2m_uri_toString(&req->uri, path, sizeof path, nullptr);
      BR_ERROR("Server[0x%x] invalid/Not Registered - Failed to send LWM2M Location Pending read for %s\n",
               static_cast<unsigned>(req->shortID), path);
      lwm2m_free(req);
      continue;
    }
    const uint32_t cid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->coapSession));
    uint16_t format = LWM2M_CONTENT_TEXT;
    uint8_t *payload = nullptr;
    size_t length = 0;
    const uint8_t code = read_parked(ctx, req, s, &format, &payload, &length);
    void *m = nullptr;
    if (zubo_Coap_Init_Message(cid, &m, COAP_TYPE_CON, code) != 0 || m == nullptr) {
      BR_ERROR("Creating LWM2M message/status[0x%x/0x%x] to server[0x%x] failed",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(m)), code, static_cast<unsigned>(req->shortID));
      lwm2m_free(payload);
      lwm2m_free(req);
      continue;
    }
    if (req->tokenLen > 0) zubo_Coap_Set_Header(cid, m, ZUBO_COAP_HDR_TOKEN, req->token, req->tokenLen);
    if (code == COAP_205_CONTENT) {
      if (req->observe) {
        lwm2m_watcher_t *w = prv_findWatcher(prv_findObserved(ctx, &req->uri), s);
        if (w != nullptr && w->active) {
          uint32_t counter = w->counter++;
          zubo_Coap_Set_Header(cid, m, ZUBO_COAP_HDR_OBSERVE, &counter, 0);
          observe_set_last_time(w, lwm2m_gettime());
          if (lwm2m_psm_feature)
            BR_INFO("PSM result  %d",
                    lwm2m_psm_report(ctx, s->shortID, nullptr, LWM2M_PSM_NODE_SERVER, LWM2M_PSM_ALL_CHANGED));
        }
      }
      uint32_t cf = format;
      zubo_Coap_Set_Header(cid, m, ZUBO_COAP_HDR_CONTENT_FORMAT, &cf, 0);
      if (length > 0) zubo_Coap_Set_Payload(cid, m, payload, static_cast<uint32_t>(length));
    }
    coap_send_params p{};
    if (zubo_Coap_Send_Message(cid, m, &p) != 0) {
      BR_ERROR("Failed to send the LWM2M location read pending message \n");
      lwm2m_schedule_registration_retry(s);
    } else {
      sent++;
    }
    zubo_Coap_Free_Message(cid, m);
    lwm2m_free(payload);
    lwm2m_free(req);
  }
  return sent;
}

}  // extern "C"
