// The IoT application's data calls: a table of 12 entries, each bound to a
// data-service handle, and the thread "iot_dss" that starts and stops them
// on request, paces the retries by each entry's list of time-outs and waits
// for full network service before it retries.
#include "iot_dss.h"
#include "iotapp_nexo.h"

#include <stdlib.h>
#include <string.h>

#include "net_os.h"
#include "timer.h"
#include "vekt.h"

#define FILE_NAME "iot_dss"

namespace {

// The thread's main wait listens for start, stop and timer only. The service bit is waited for in
// one place, inside iot_dss_visit.
constexpr uint32_t kSigStart = 1, kSigStop = 2, kSigTimer = 4, kSigService = 8;
// Bits of an entry's requests field. A bit stays set until a visit acts on it, so several requests
// that share one signal are not lost.
constexpr uint8_t kReqStart = 1, kReqStop = 2;
// A next_wait of 0 means no timer is armed, which is why shorten_wait ignores a wait of 0 seconds.
constexpr uint32_t kForever = 0;
constexpr uint8_t kParamApn = 2, kParamUser = 3, kParamSecret = 4, kParamAuth = 5, kParamTech = 7,
                  kParamIpVersion = 8, kParamExtTech = 9;

// The module's one shared state. Client calls leave request bits in the table under the mutex and
// set the signal; the thread wakes, visits the table and leaves in next_wait how long it may
// sleep. Entries never move, so an entry's address serves both as the client's handle and as the
// user data given to the data services.
struct module_state {
  bool initialised;
  vekt_mutex_t mutex;
  vekt_signal_t signal;
  timer_type timer;
  iot_dss_entry table[IOT_DSS_MAX_ENTRIES];
  uint32_t next_wait;
  iot_dss_service_status_fn service_status;
};
module_state g;

// Progress lines at level 4 and errors at level 8. The LwM2M client's
// logger (lwm2m_log) sends the same record as the IoT application's
// (subsystem 65, "%s", file and line), so both go through the latter: this
// module sits below the client and calls nothing of it.
#define DSS_LOG(...) iotapp_log_printf(FILE_NAME, __LINE__, 4u, __VA_ARGS__)
#define DSS_ERR(...) iotapp_log_printf(FILE_NAME, __LINE__, IOTAPP_LOG_ERROR, __VA_ARGS__)

// Scoped lock of the module's mutex, so that early returns release it. Callbacks made from
// iot_dss_visit run while it is held.
struct hold {
  hold() { vekt_pimutex_lock(&g.mutex); }
  ~hold() { vekt_pimutex_unlock(&g.mutex); }
};

// Null comes back both for a null text and for a failed allocation; a caller that must tell them
// apart compares with the source, as iot_dss_register does.
char *dup_text(const char *s) {
  if (!s) return nullptr;
  const size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

// Frees what the entry owns and makes the slot free again, keeping only its index. It does not
// release the data-service handle, and the memset forgets it, so a live handle has to be released
// first.
void clear_entry(iot_dss_entry *e) {
  free(e->apn);
  free(e->user);
  free(e->secret);
  free(e->retry_list);
  const uint32_t index = e->index;
  memset(e, 0, sizeof *e);
  e->index = index;
}

// Judged by the last event that iot_dss_event_cb recorded, not by asking the data services. A
// reconfigured call still counts as up.
bool connected(const iot_dss_entry *e) {
  return e->last_event == DSS_EVT_NET_IS_CONN || e->last_event == DSS_EVT_NET_RECONFIGURED;
}

// For a text, number is its length; otherwise pointer is null and number is the value itself. A
// failure is only logged, so registration carries on with the remaining parameters.
void set_param(iot_dss_entry *e, uint8_t id, const void *pointer, int32_t number) {
  netmgr_param_info v{pointer, number};
  if (zubo_DSS_Set_Data_Call_Param(e->dss_hndl, id, &v) == 0) return;
  switch (id) {
  case kParamTech: DSS_ERR("iot_dss : Setting tech preference to %d failed\n", static_cast<int>(number)); break;
  case kParamExtTech: DSS_ERR("iot_dss : Setting extended tech preference to %d failed\n", static_cast<int>(number)); break;
  case kParamIpVersion: DSS_ERR("iot_dss : Set IP Version to %d failed\n", static_cast<int>(number)); break;
  case kParamApn: DSS_ERR("iot_dss : Setting APN to %s failed\n", static_cast<const char *>(pointer)); break;
  case kParamAuth: DSS_ERR("iot_dss : Setting authentication to %d failed\n", static_cast<int>(number)); break;
  case kParamUser: DSS_ERR("iot_dss : Setting username to %s failed\n", static_cast<const char *>(pointer)); break;
  // The secret falls here so that its text stays out of the log.
  default: DSS_ERR("iot_dss : Setting the user secret failed\n"); break;
  }
}

// Keeps the shortest wait asked for since next_wait was last reset. From 0, asking for 30, 10 and
// then 20 gives 30, 10 and 10.
void shorten_wait(uint32_t seconds) {
  if (seconds && (g.next_wait == kForever || seconds < g.next_wait)) g.next_wait = seconds;
}

// The range is checked before the valid flag is read, so a pointer from outside the table is never
// dereferenced.
bool valid(const iot_dss_entry *e) {
  return e && e >= g.table && e < g.table + IOT_DSS_MAX_ENTRIES && e->valid;
}

void *thread_entry(void *) {
  for (;;) {
    const uint32_t wait = g.next_wait;
    DSS_LOG("iot_dss : Signal wait for %u secs\n", static_cast<unsigned>(wait));
    if (wait != kForever) timer_set32(&g.timer, wait, 0, TIMER_UNIT_SEC);
    vekt_signal_wait(&g.signal, kSigStart | kSigStop | kSigTimer, 0);
    // Cleared before the visit, not after it: a request made during the visit sets its signal
    // again and the next wait returns at once. One that arrives just before this line is not lost
    // either, as its bit is already in the entry.
    vekt_signal_clear(&g.signal, kSigStart | kSigStop | kSigTimer);
    // Reset before the visit because the visit can only shorten the wait; an old value would
    // otherwise hold it down.
    g.next_wait = kForever;
    // After a wake by start or stop the timer may still be running, and would cause a needless
    // visit later.
    timer_clr32(&g.timer, TIMER_UNIT_SEC);
    iot_dss_visit();
  }
  return nullptr;
}

}  // namespace

extern "C" {

void iot_dss_set_service_status(iot_dss_service_status_fn fn) { g.service_status = fn; }

// A new run of the kernel knows none of the old run's objects.
void iot_dss_reset(void) { g = module_state{}; }

int iot_dss_init(void) {
  if (g.initialised) return 0;
  vekt_signal_init(&g.signal);
  vekt_pimutex_init(&g.mutex);
  // The retries pace a call that holds the client thread up: their timer
  // must wake an idle processor.
  timer_def(&g.timer, &timer_non_defer_group, TIMER_NOTIFY_SIGNAL, &g.signal, kSigTimer);
  memset(g.table, 0, sizeof g.table);
  for (uint32_t i = 0; i < IOT_DSS_MAX_ENTRIES; i++) g.table[i].index = i;
  g.next_wait = kForever;
  zubo_DSS_Init(0);
  DSS_LOG("iot_dss : Data call management module initialized\n");
  // Set before the thread is created, which comes last so that the thread finds the mutex, signal,
  // timer and table ready.
  g.initialised = true;
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "iot_dss");
  vekt_thread_attr_set_priority(&attr, 0xb4);
  vekt_thread_attr_set_stack_size(&attr, 0x4000);
  vekt_thread_t t = nullptr;
  vekt_thread_create(&t, &attr, thread_entry, nullptr);
  return 0;
}

// Claims the first free slot, copies the request into it and configures its data-service handle.
// No call is started; that takes iot_dss_start. Null is returned for a missing APN or callback, a
// full table, no handle or no memory.
iot_dss_entry *iot_dss_register(const iot_dss_request *r) {
  if (!g.initialised || !r || !r->apn || !r->callback) return nullptr;
  hold h;
  iot_dss_entry *e = nullptr;
  for (iot_dss_entry &x : g.table)
    if (!x.valid) {
      e = &x;
      break;
    }
  if (!e) return nullptr;
  clear_entry(e);
  // The handle is bound to the entry's address while valid is still 0, so iot_dss_event_cb drops
  // any event that comes before the entry is complete.
  if (zubo_DSS_Get_Data_Srvc_Hndl(iot_dss_event_cb, e, &e->dss_hndl) != 0 || !e->dss_hndl) {
    DSS_ERR("iot_dss : Registering with the data call management module failed\n");
    e->dss_hndl = 0;
    return nullptr;
  }
  // Remembered separately because the lookup by APN skips the text comparison for an empty stored
  // APN.
  e->empty_apn = r->apn[0] == '\0';
  e->apn = dup_text(r->apn);
  e->user = dup_text(r->user);
  e->secret = dup_text(r->secret);
  // The list is copied, so the caller need not keep its own. Without a list retry_len stays 0,
  // which iot_dss_visit takes as no pause between attempts and no limit on them.
  if (r->retry_count && r->retry_timeouts) {
    e->retry_list = static_cast<uint32_t *>(malloc(r->retry_count * sizeof(uint32_t)));
    if (e->retry_list) memcpy(e->retry_list, r->retry_timeouts, r->retry_count * sizeof(uint32_t));
    e->retry_len = r->retry_count;
  }
  // All or nothing: a text that was asked for but not copied gives the handle back and frees the
  // slot. The optional texts are checked against the request, since null is right when none was
  // given.
  if (!e->apn || (r->user && !e->user) || (r->secret && !e->secret) || (e->retry_len && !e->retry_list)) {
    zubo_DSS_Rel_Data_Srvc_Hndl(e->dss_hndl);
    clear_entry(e);
    return nullptr;
  }
  e->auth_type = r->auth_type;
  e->setting = r->setting;
  e->callback = r->callback;
  e->user_data = r->user_data;
  e->family = r->family;
  // Set only after the callback and its user data, because from here events are accepted and
  // iot_dss_event_cb calls the callback without a null check.
  e->valid = 1;
  DSS_LOG("iot_dss : Setting parameters for dss_hndl %p\n", reinterpret_cast<void *>(static_cast<uintptr_t>(e->dss_hndl)));
  DSS_LOG("iot_dss : Setting tech preference to %d\n", 0);
  set_param(e, kParamTech, nullptr, 0);
  // A non-IP call gets the extended technology setting and no IP version. Of the others only
  // family 2 gives version 4; family 3, like any other value, gives 6.
  if (e->family == IOT_DSS_FAMILY_NONIP) {
    DSS_LOG("iot_dss : Setting extended tech preference to %d\n", 1);
    set_param(e, kParamExtTech, nullptr, 1);
  } else {
    const int32_t v = e->family == IOT_DSS_FAMILY_V4 ? 4 : 6;
    DSS_LOG("iot_dss : Set IP Version to %d\n", static_cast<int>(v));
    set_param(e, kParamIpVersion, nullptr, v);
  }
  DSS_LOG("iot_dss : Setting APN to %s\n", e->apn);
  // This length leaves out the terminating zero, so "iot" gives 3, while the user and secret below
  // count theirs and would give 4.
  set_param(e, kParamApn, e->apn, static_cast<int32_t>(strlen(e->apn)));
  if (e->auth_type) {
    DSS_LOG("iot_dss : Setting authentication to %d\n", e->auth_type);
    set_param(e, kParamAuth, nullptr, e->auth_type);
  }
  if (e->user) {
    DSS_LOG("iot_dss : Setting username to %s\n", e->user);
    set_param(e, kParamUser, e->user, static_cast<int32_t>(strlen(e->user) + 1));
  }
  if (e->secret) {
    DSS_LOG("iot_dss : Setting the user secret\n");
    set_param(e, kParamSecret, e->secret, static_cast<int32_t>(strlen(e->secret) + 1));
  }
  return e;
}

// Releasing an already released entry does nothing harmful: its handle is 0 and its texts are
// null. The caller must drop the pointer afterwards, as the next registration may get the same
// slot.
int iot_dss_release(iot_dss_entry *e) {
  if (!e || e < g.table || e >= g.table + IOT_DSS_MAX_ENTRIES) return 0;
  hold h;
  e->requests &= static_cast<uint8_t>(~kReqStart);
  if (e->dss_hndl) zubo_DSS_Rel_Data_Srvc_Hndl(e->dss_hndl);
  clear_entry(e);
  return 0;
}

// Only queues the request: 0 means it was noted, and the outcome comes later through the callback.
// If the call is already up, the bit stays set until a visit finds it down.
int iot_dss_start(iot_dss_entry *e) {
  {
    hold h;
    if (!valid(e) || !e->dss_hndl) return -1;
    DSS_LOG("iot_dss : Signal start datacall for apn %s\n", e->apn);
    e->requests |= kReqStart;
  }
  // Signalled after the mutex is released, so the woken thread does not run straight into a lock
  // still held here.
  vekt_signal_set(&g.signal, kSigStart);
  return 0;
}

// Queues the stop like iot_dss_start does. The bit waits until a visit finds the call connected.
int iot_dss_stop(iot_dss_entry *e) {
  {
    hold h;
    if (!valid(e) || !e->dss_hndl) return -1;
    e->requests |= kReqStop;
  }
  vekt_signal_set(&g.signal, kSigStop);
  return 0;
}

zubo_DSS_Hndl iot_dss_get_handle(const iot_dss_entry *e) { return valid(e) ? e->dss_hndl : 0; }

// Returns a new heap array that the caller frees. The count is written only on success, and a call
// without addresses yields null like a failure does.
netmgr_addr_record *iot_dss_get_ip_info(iot_dss_entry *e, uint32_t *count) {
  if (!g.initialised || !count) return nullptr;
  hold h;
  if (!valid(e)) return nullptr;
  uint32_t n = 0;
  if (zubo_DSS_Get_IP_Addr_Count(e->dss_hndl, &n) != 0 || n == 0) return nullptr;
  auto *records = static_cast<netmgr_addr_record *>(calloc(n, sizeof(netmgr_addr_record)));
  if (!records) return nullptr;
  if (zubo_DSS_Get_IP_Addr(e->dss_hndl, records, n) != 0) {
    free(records);
    return nullptr;
  }
  *count = n;
  return records;
}

netmgr_addr_record *iot_dss_get_ip_info_by_apn(const char *apn, uint32_t *count, uint8_t family) {
  if (!g.initialised || !apn || !count) {
    DSS_ERR("iot_dss :apn/ipcount is NULL");
    return nullptr;
  }
  DSS_LOG("iot_dss : Retreive IP information associated with APN - %s\n", apn);
  iot_dss_entry *match = nullptr;
  {
    hold h;
    for (iot_dss_entry &e : g.table) {
      if (!e.valid || e.family != family) continue;
      const size_t n = e.apn ? strlen(e.apn) : 0;
      // The stored APN need only be a prefix of the one asked for: a stored "iot" matches
      // "iot.example", but a stored "iot.example" does not match "iot". The first matching entry
      // of the family wins.
      if ((n && strncmp(apn, e.apn, n) == 0) || (e.empty_apn && apn[0] == '\0')) {
        match = &e;
        DSS_LOG("iot_dss : APN matched with one of the existing contexts[0x%x]", static_cast<unsigned>(e.index));
        break;
      }
    }
  }
  if (!match) {
    DSS_ERR("iot_dss : No APN matches with the internal existing contexts");
    return nullptr;
  }
  DSS_LOG("iot_dss : Retreive IP information associated with APN - %s, handle[0x%x]\n", apn,
          static_cast<unsigned>(match->dss_hndl));
  // A non-IP call has no addresses to list, so a match is told by a count of 1 with a null result.
  // Null alone therefore does not mean that no entry matched.
  if (match->family == IOT_DSS_FAMILY_NONIP) {
    *count = 1;
    return nullptr;
  }
  // The mutex was dropped after the search; iot_dss_get_ip_info takes it again and rechecks that
  // the entry is still valid.
  return iot_dss_get_ip_info(match, count);
}

int iot_dss_get_iface_name(iot_dss_entry *e, char *buffer, int32_t size) {
  // Rejecting sizes of 0 and below also keeps a negative one from becoming a huge unsigned length
  // in the call below.
  if (!buffer || size <= 0) return -1;
  hold h;
  if (!valid(e)) return -1;
  DSS_LOG("iot_dss : Retrieve the iFace name for APN %s dss_hndl %p\n", e->apn,
          reinterpret_cast<void *>(static_cast<uintptr_t>(e->dss_hndl)));
  return zubo_DSS_Get_Device_Name(e->dss_hndl, buffer, static_cast<uint32_t>(size)) == 0 ? 0 : -1;
}

// Adds to what totals already holds, so the caller zeroes it first. When one query fails the
// result is -1, and the entries before it have already been added.
int iot_dss_get_pkt_stats(iot_dss_pkt_stats *totals) {
  if (!totals) return -1;
  hold h;
  for (iot_dss_entry &e : g.table) {
    if (!e.valid || !e.dss_hndl) continue;
    netmgr_data_stats s{};
    if (zubo_DSS_Get_Pkt_Stats(e.dss_hndl, &s) != 0) return -1;
    totals->pkts_tx += s.pkts_tx;
    totals->pkts_rx += s.pkts_rx;
    totals->bytes_tx += s.bytes_tx;
    totals->bytes_rx += s.bytes_rx;
  }
  return 0;
}

void iot_dss_network_status(int available) {
  if (!g.initialised) return;
  // Without the mutex: the thread may hold it while it waits for bit 8.
  for (iot_dss_entry &e : g.table)
    if (e.valid && e.callback) e.callback(&e, e.user_data, available ? IOT_DSS_EV_SERVICE : IOT_DSS_EV_NO_SERVICE);
  DSS_LOG("NAS service status : %d\n", available);
  if (available) vekt_signal_set(&g.signal, kSigService);
}

// Records the call's state and passes it on to the client. It takes no mutex itself: it runs on
// the data services' thread, and also from iot_dss_visit with the mutex already held.
void iot_dss_event_cb(zubo_DSS_Hndl handle, void *user_data, int32_t event, dss_evt_payload *, int32_t) {
  auto *e = static_cast<iot_dss_entry *>(user_data);
  // The handle is compared too, because a slot can be released and registered again: a late event
  // of the old handle must not reach the new owner.
  if (!valid(e) || e->dss_hndl != handle) return;
  switch (event) {
  case DSS_EVT_NET_IS_CONN:
    DSS_LOG("iot_dss : CONN event received - APN(%s), hndl(%p), dss_hndl(%p), ip_family(%d)\n", e->apn,
            static_cast<void *>(e), reinterpret_cast<void *>(static_cast<uintptr_t>(handle)), e->family);
    // A connection ends the retry sequence, so the first start after a later drop begins the list
    // anew and without a pause.
    e->retry_timeout = 0, e->retry_cntr = 0, e->last_retry = 0, e->stopped_on_request = 0;
    e->last_event = DSS_EVT_NET_IS_CONN;
    e->callback(e, e->user_data, IOT_DSS_EV_CONNECTED);
    break;
  case DSS_EVT_NET_NO_NET:
    DSS_LOG("iot_dss : NO_NET event received - APN(%s), hndl(%p), dss_hndl(%p), ip_family(%d)\n", e->apn,
            static_cast<void *>(e), reinterpret_cast<void *>(static_cast<uintptr_t>(handle)), e->family);
    e->last_event = DSS_EVT_NET_NO_NET;
    e->callback(e, e->user_data, e->stopped_on_request ? IOT_DSS_EV_STOPPED : IOT_DSS_EV_LOST);
    break;
  // Reported as connected, but the retry counters are left as they are.
  case DSS_EVT_NET_RECONFIGURED:
    DSS_LOG("iot_dss : RECONFIG event received - APN(%s), hndl(%p), dss_hndl(%p), ip_family(%d)\n", e->apn,
            static_cast<void *>(e), reinterpret_cast<void *>(static_cast<uintptr_t>(handle)), e->family);
    e->last_event = DSS_EVT_NET_RECONFIGURED;
    e->callback(e, e->user_data, IOT_DSS_EV_CONNECTED);
    break;
  default: break;
  }
}

// For each valid entry, deals with a pending start first and then with a pending stop, all under
// the mutex.
uint32_t iot_dss_visit(void) {
  hold h;
  for (iot_dss_entry &e : g.table) {
    if (!e.valid) continue;
    if ((e.requests & kReqStart) && !connected(&e)) {
      // A list of n time-outs allows n + 1 attempts. With {10, 60} the attempts leave the counter
      // at 1, 2 and 3, and the next start finds 3 > 2 and gives up. The counter is not cleared
      // here, so further starts end the same way until a connection or a new registration.
      if (e.retry_len > 0 && e.retry_cntr > e.retry_len) {
        DSS_LOG("iot_dss : Maximum re-tries reached - APN(%s), family(%d), hndl(%p), dss_hndl(%p)\n", e.apn, e.family,
                static_cast<void *>(&e), reinterpret_cast<void *>(static_cast<uintptr_t>(e.dss_hndl)));
        e.requests &= static_cast<uint8_t>(~kReqStart);
        e.callback(&e, e.user_data, IOT_DSS_EV_MAX_RETRIES);
        continue;
      }
      const int status = g.service_status ? g.service_status() : iotapp_nexo_get_service_status();
      if (status == 0) {
        DSS_LOG("iot_dss : No Service - wait for full service before retrying...\n");
        e.callback(&e, e.user_data, IOT_DSS_EV_NO_SERVICE);
        // Waits without a time limit, then carries on with this same entry without asking for the
        // status again.
        vekt_signal_wait(&g.signal, kSigService, 0);
        vekt_signal_clear(&g.signal, kSigService);
        DSS_LOG("iot_dss : Full Service is back...\n");
      } else if (status < 0) {
        DSS_ERR("iot_dss : NAS API failed\n");
        // Leaves the loop over the table, so the later entries are not visited this time; the
        // start bit stays set for another visit.
        break;
      }
      const uint32_t now = static_cast<uint32_t>(net_cticks() / 19200u);
      DSS_LOG("iot_dss : Current time(%d), Last retry(%d), Retry timeout(%d) - APN(%s), family(%d), hndl(%p), dss_hndl(%p)\n",
              static_cast<int>(now), static_cast<int>(e.last_retry), static_cast<int>(e.retry_timeout), e.apn,
              e.family, static_cast<void *>(&e), reinterpret_cast<void *>(static_cast<uintptr_t>(e.dss_hndl)));
      // A time-out of 0 (the first attempt, or after a connection) waits for
      // nothing, whatever the clock says.
      if (now - e.last_retry < e.retry_timeout) {
        // Too early: the start bit is kept and the thread wakes for the rest of the time. With a
        // last attempt at 100, a time-out of 60 and now at 130, it waits 30. The unsigned
        // difference stays right when the clock wraps.
        shorten_wait(e.retry_timeout - (now - e.last_retry));
      } else {
        DSS_LOG("iot_dss : Start Data Call - APN(%s), family(%d), hndl(0x%x), dss_hndl(%p)\n", e.apn, e.family,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(&e)),
                reinterpret_cast<void *>(static_cast<uintptr_t>(e.dss_hndl)));
        // Counted before the call: the call's connection comes on the data
        // services' thread and can overtake the call's return, and the
        // attempts it clears must stay cleared, or the next start after a
        // drop would wait out a retry time-out.
        const bool more = e.retry_cntr < e.retry_len;
        e.last_retry = now;
        // The pause that must pass before the next attempt, not before this one. Past the end of
        // the list it is 0.
        e.retry_timeout = more ? e.retry_list[e.retry_cntr] : 0;
        e.retry_cntr++;
        // Copied for the log and the wait below, since a connection event during the call zeroes
        // the entry's own fields.
        const uint32_t timeout = e.retry_timeout, cntr = e.retry_cntr;
        const int rc = zubo_DSS_Start_Data_Call(e.dss_hndl);
        DSS_LOG("iot_dss : Last retry(%d) - APN(%s), family(%d), hndl(%p), dss_hndl(%p)\n", static_cast<int>(now),
                e.apn, e.family, static_cast<void *>(&e), reinterpret_cast<void *>(static_cast<uintptr_t>(e.dss_hndl)));
        if (more) {
          DSS_LOG("iot_dss : Next retry - APN(%s), family(%d), retry_timeout(%d), retry_cntr(%d) hndl(%p), dss_hndl(%p)\n",
                  e.apn, e.family, static_cast<int>(timeout), static_cast<int>(cntr), static_cast<void *>(&e),
                  reinterpret_cast<void *>(static_cast<uintptr_t>(e.dss_hndl)));
          shorten_wait(timeout);
        } else {
          DSS_LOG("iot_dss : No more retries available - APN(%s), family(%d), hndl(%p), dss_hndl(%p)\n", e.apn,
                  e.family, static_cast<void *>(&e), reinterpret_cast<void *>(static_cast<uintptr_t>(e.dss_hndl)));
        }
        // One request buys one attempt; another needs a new iot_dss_start, which the time-out then
        // holds back if it comes too soon. Cleared before the failure is reported, so that a start
        // bit set in response is not wiped.
        e.requests &= static_cast<uint8_t>(~kReqStart);
        if (rc != 0) {
          DSS_ERR("iot_dss : Start Data Call failed.\n");
          // A refused start takes the same path as a lost network, so the state and the client's
          // callback are updated in one place.
          iot_dss_event_cb(e.dss_hndl, &e, DSS_EVT_NET_NO_NET, nullptr, 0);
        }
      }
    }
    if ((e.requests & kReqStop) && connected(&e)) {
      DSS_LOG("iot_dss : Stop data call - APN(%s), hndl(%p)\n", e.apn, static_cast<void *>(&e));
      // Marked before the call: the call's end comes on the data services'
      // thread and can overtake the call's return, and must still be told
      // as the stop it is rather than a loss.
      e.stopped_on_request = 1;
      if (zubo_DSS_Stop_Data_Call(e.dss_hndl) != 0) {
        DSS_ERR("iot_dss : Stop data call failed\n");
        // The call goes on, so a later drop must count as a loss again. The stop bit is kept and
        // the next visit tries once more.
        e.stopped_on_request = 0;
      } else {
        e.requests &= static_cast<uint8_t>(~kReqStop);
      }
    }
    // Not deferrable: the pause holds the module's mutex, and an idle
    // processor that slept through it would keep the client's address and
    // interface queries waiting for whatever woke the board next.
    net_sleep_ms_nondeferrable(100);
  }
  // The thread ignores this result and reads next_wait itself at the top of its loop; the value
  // serves other callers.
  return g.next_wait;
}

}  // extern "C"
