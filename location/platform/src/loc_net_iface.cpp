// The location clients' data call: parameters from "/location/dss.conf",
// events from the data-service API's callback thread, blocking waits on
// module-wide conditions woken by those events or by a timer.
#include "loc_net_iface.h"

#include <stdlib.h>
#include <string.h>

#include "loc_log.h"
#include "loc_platform.h"
#include "net_resolv.h"
#include "tx_api.h"
#include "tx_port.h"
#include "vekt.h"
#include "zubo_dnsc.h"

namespace {

// The waiting state shared by all instances. blockOnStart and blockOnStop are the conditions'
// predicates: a waiter sets its word to 1, and an event or the timer clears it under the matching
// lock. startResult tells a network that came up (1) from a time-out or a lost network (0).
struct Blocking {
  loc_os_mutex startLock, stopLock;
  loc_os_cond startCond, stopCond;
  // Held for a whole blocking start (stop): the wait releases startLock,
  // and a second instance must not reset the shared words meanwhile.
  loc_os_mutex startGate, stopGate;
  uint32_t blockOnStart = 0, blockOnStop = 0, startResult = 0;
};
Blocking g_blocking_state;
Blocking *g_blocking;
// The kernel run its locks and conditions are of. A run ended with a wait
// cut short leaves its thread as the gate's owner and the condition's
// waiter; the next run starts them anew, as a power-on does.
ULONG g_blocking_run;

void make_blocking() {
  // Masked, nothing else runs between the look and the making.
  const UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  // Later constructors in the same run find the counts equal and leave the locks alone, which
  // another instance may be holding.
  if (g_blocking_run != tx_port_run_count()) {
    g_blocking_state = Blocking{};
    g_blocking = &g_blocking_state;
    loc_os_mutex_init(&g_blocking->startLock);
    loc_os_mutex_init(&g_blocking->stopLock);
    loc_os_mutex_init(&g_blocking->startGate);
    loc_os_mutex_init(&g_blocking->stopGate);
    loc_os_cond_init(&g_blocking->startCond);
    loc_os_cond_init(&g_blocking->stopCond);
    g_blocking_run = tx_port_run_count();
  }
  tx_interrupt_control(posture);
}

constexpr uint32_t kDefaultDnsRetries = 30;
// addDnsServers takes this code from the resolver as success.
constexpr int kDnsDuplicate = -12;

// A missing file, key or value gives the empty string, so callers test for that to choose their
// default.
void conf(const char *key, char *value, uint32_t size) {
  if (LocDBIface_read(LOC_PATH_DSS_CONF, key, value, size) != 0) value[0] = 0;
}

}  // namespace

LocNetIface::LocNetIface(ConnectionCallback callback, void *arg)
    : mCallback(callback), mCallbackArg(arg), mStartTimer("locnetiface_start_timer"),
      mStopTimer("locnetiface_stop_timer") {
  make_blocking();
}

// The handle is released whether or not the stop succeeds. The timers are stopped because their
// callbacks get this object as their argument.
LocNetIface::~LocNetIface() {
  if (mHandle) stopDataCall(true);
  mStartTimer.stop();
  mStopTimer.stop();
}

// A zero handle is how the other methods know that there is no call: events are then dropped and
// the DNS retries end.
void LocNetIface::releaseHandle() {
  if (!mHandle) return;
  zubo_DSS_Rel_Data_Srvc_Hndl(mHandle);
  mHandle = 0;
}

// The order of the checks decides the answer. A start under way counts as success, a stop under
// way refuses, and a handle already held needs no new call. Only then are a handle and its
// parameters set up from dss.conf.
int LocNetIface::startDataCall() {
  if (mStartPending) {
    LOC_LOGD("start already pending");
    return 0;
  }
  if (mStopPending) {
    LOC_LOGE("stop pending, start refused");
    return -1;
  }
  if (mHandle) {
    LOC_LOGD("data call already up");
    // No network-up event will follow for this start, so the result is set here;
    // startDataCallBlocking then skips its wait and returns 0.
    g_blocking->startResult = 1;
    return 0;
  }
  if (!mDssInitialised) {
    const int rc = zubo_DSS_Init(0);
    LOC_LOGD("zubo_DSS_Init: %d", rc);
    mDssInitialised = 1;
  }
  zubo_DSS_Hndl h = 0;
  if (zubo_DSS_Get_Data_Srvc_Hndl(dssEventCallback, this, &h) != 0 || !h) {
    LOC_LOGE("no data service handle");
    return -1;
  }
  mHandle = h;
  netmgr_param_info tech{nullptr, 0};
  zubo_DSS_Set_Data_Call_Param(mHandle, NETMGR_PARAM_TECHNOLOGY, &tech);
  // Room for 150 characters and the terminator. Without an entry the APN parameter is not set at
  // all.
  char apn[151];
  conf("APN", apn, sizeof apn);
  if (*apn) {
    LOC_LOGI("DSS_CALL_INFO_APN_NAME = %s", apn);
    netmgr_param_info v{apn, (int32_t)strlen(apn)};
    zubo_DSS_Set_Data_Call_Param(mHandle, NETMGR_PARAM_APN, &v);
  }
  char version[8];
  conf("IP_VERSION", version, sizeof version);
  // Two numberings are kept: family_value goes to the data services, mFamily to the address
  // conversion calls. IP_VERSION "6" gives 6 and 3; "4", no entry or other text gives 4 and 2.
  int32_t family_value = 4;
  mFamily = 2;
  if (strcmp(version, "6") == 0) {
    family_value = 6;
    mFamily = 3;
  } else if (strcmp(version, "4") != 0) {
    LOC_LOGI("IP_VERSION [%s]: IPv4", version);
  }
  netmgr_param_info fam{nullptr, family_value};
  zubo_DSS_Set_Data_Call_Param(mHandle, NETMGR_PARAM_IP_FAMILY, &fam);
  // Pending before the call: the network-up event comes on the data
  // services' thread and can overtake the call's return; set after, it
  // would stay pending for good and refuse the next stop and start.
  mStartPending = 1;
  if (zubo_DSS_Start_Data_Call(mHandle) != 0) {
    LOC_LOGE("zubo_DSS_Start_Data_Call failed");
    // Both are undone so that the next start begins afresh instead of reporting a pending or
    // existing call.
    mStartPending = 0;
    releaseHandle();
    return -1;
  }
  return 0;
}

// With release the pending checks are skipped, because the destructor has to get rid of the handle
// in whatever state the call is.
int LocNetIface::stopDataCall(bool release) {
  if (!mHandle) {
    LOC_LOGE("no data call to stop");
    return -1;
  }
  if (!release) {
    // A repeated stop is not issued twice, and a start still under way refuses the stop. The
    // blocking stop does not wait after such a refusal.
    if (mStopPending) return 0;
    if (mStartPending) return -1;
  }
  // Set before the call, as for a start: the network-down event clears it and may come before the
  // call returns.
  mStopPending = 1;
  if (zubo_DSS_Stop_Data_Call(mHandle) != 0) {
    LOC_LOGE("zubo_DSS_Stop_Data_Call failed");
    // A failed stop gives up the handle even without release, so no later event is needed to free
    // it.
    releaseHandle();
    mStopPending = 0;
    return -1;
  }
  if (release) {
    releaseHandle();
    mStopPending = 0;
  }
  return 0;
}

void LocNetIface::dssEventCallback(zubo_DSS_Hndl handle, void *user_data, int32_t event, dss_evt_payload *,
                                   int32_t) {
  auto *self = static_cast<LocNetIface *>(user_data);
  LOC_LOGD("dss event %d handle %u", (int)event, (unsigned)handle);
  // After a release, late events end here and do not reach the connection callback.
  if (!self || !self->mHandle) {
    LOC_LOGE("event without an interface or a handle");
    return;
  }
  if (event == DSS_EVT_NET_IS_CONN) {
    {
      loc_os_lock_guard l(&g_blocking->startLock);
      if (g_blocking->blockOnStart) {
        LOC_LOGD("Setting the blockOnStart signal");
        // The signal may come before the two words are set: the waiter needs startLock to leave
        // its wait, and by then both are written.
        loc_os_cond_signal(&g_blocking->startCond);
        g_blocking->blockOnStart = 0;
        g_blocking->startResult = 1;
      }
    }
    // Called without startLock held. mStartPending is still 1 here, so a stopDataCall(false) from
    // inside the callback returns -1.
    if (self->mCallback)
      self->mCallback(1, self->mCallbackArg);
    else
      LOC_LOGD("no connection callback");
    self->mStartPending = 0;
  } else if (event == DSS_EVT_NET_NO_NET) {
    // The handle goes before any waiter is woken, so a blocking stop that has not begun to wait
    // sees zero and does not wait.
    self->releaseHandle();
    {
      loc_os_lock_guard l(&g_blocking->startLock);
      // startResult stays 0, so a start whose network is lost fails at once instead of sitting out
      // its time-out.
      if (g_blocking->blockOnStart) {
        loc_os_cond_signal(&g_blocking->startCond);
        g_blocking->blockOnStart = 0;
      }
    }
    {
      loc_os_lock_guard l(&g_blocking->stopLock);
      if (g_blocking->blockOnStop) {
        LOC_LOGD("Setting the blockOnStop signal");
        loc_os_cond_signal(&g_blocking->stopCond);
        g_blocking->blockOnStop = 0;
      }
    }
    if (self->mCallback)
      self->mCallback(0, self->mCallbackArg);
    else
      LOC_LOGD("no connection callback");
    self->mStartPending = 0;
    self->mStopPending = 0;
  }
}

void LocNetIface::sBlockingStartTimerCb(void *arg) {
  auto *self = static_cast<LocNetIface *>(arg);
  LOC_LOGD("blocking start timed out");
  if (self && self->mHandle)
    self->mStartPending = 0;  // the handle stays: a late network-up still counts
  else
    LOC_LOGE("Invalid locnetifaceInstPtr %p", arg);
  loc_os_lock_guard l(&g_blocking->startLock);
  // If the network-up event came first, the word is already 0 and startResult keeps its 1.
  // Otherwise the waiter wakes with 0 and reports failure.
  if (g_blocking->blockOnStart) {
    LOC_LOGD("Setting the blockOnStart signal");
    loc_os_cond_signal(&g_blocking->startCond);
    g_blocking->blockOnStart = 0;
  }
}

void LocNetIface::sBlockingStopTimerCb(void *arg) {
  auto *self = static_cast<LocNetIface *>(arg);
  LOC_LOGD("blocking stop timed out");
  if (self && self->mHandle) {
    self->mStartPending = 0;
    self->mStopPending = 0;
    // The network-down event that would have released the handle did not come in time. Should it
    // come later, dssEventCallback drops it.
    self->releaseHandle();
  } else {
    LOC_LOGE("Invalid locnetifaceInstPtr %p", arg);
  }
  loc_os_lock_guard l(&g_blocking->stopLock);
  if (g_blocking->blockOnStop) {
    LOC_LOGD("Setting the blockOnStop signal");
    loc_os_cond_signal(&g_blocking->stopCond);
    g_blocking->blockOnStop = 0;
  }
}

// Arms the shared words, issues the start, then sleeps until an event or the timer clears
// blockOnStart. With a timeout of 30 and no event, the timer wakes it after 30 seconds and it
// returns -1.
int LocNetIface::startDataCallBlocking(uint32_t timeout) {
  LOC_LOGD("startDataCallBlocking()");
  loc_os_lock_guard gate(&g_blocking->startGate);
  loc_os_mutex_lock(&g_blocking->startLock);
  // Armed before the start is issued, so an event that comes before the wait clears the word and
  // is not missed.
  g_blocking->blockOnStart = 1;
  g_blocking->startResult = 0;
  // The start's own callbacks take startLock; it is released around the call.
  loc_os_mutex_unlock(&g_blocking->startLock);
  const int rc = startDataCall();
  loc_os_mutex_lock(&g_blocking->startLock);
  // There is no wait when the start failed, when an event has already cleared the word, or when
  // the call was up before.
  if (rc == 0 && g_blocking->blockOnStart && !g_blocking->startResult) {
    LOC_LOGD("Blocking for NET_IS_CONN event or %d sec timeout..", (int)timeout);
    mStartTimer.set(timeout, sBlockingStartTimerCb, this);
    mStartTimer.start();
    while (g_blocking->blockOnStart) loc_os_cond_wait(&g_blocking->startCond, &g_blocking->startLock);
  }
  // The timer's callback takes startLock, so the lock is let go before the timer is stopped.
  loc_os_mutex_unlock(&g_blocking->startLock);
  mStartTimer.stop();
  loc_os_mutex_lock(&g_blocking->startLock);
  // A failed start leaves the word set; cleared here, it cannot make a later event signal a start
  // that has ended.
  g_blocking->blockOnStart = 0;
  const int result = g_blocking->startResult == 1 ? 0 : -1;
  loc_os_mutex_unlock(&g_blocking->startLock);
  LOC_LOGD("startDataCallBlocking() complete.");
  return result;
}

// The return value tells whether the stop was issued, not how the wait ended: after a time-out it
// is still 0, with the handle released by the timer.
int LocNetIface::stopDataCallBlocking(uint32_t timeout) {
  LOC_LOGD("stopDataCallBlocking()");
  loc_os_lock_guard gate(&g_blocking->stopGate);
  loc_os_mutex_lock(&g_blocking->stopLock);
  g_blocking->blockOnStop = 1;
  loc_os_mutex_unlock(&g_blocking->stopLock);
  const int rc = stopDataCall(false);
  loc_os_mutex_lock(&g_blocking->stopLock);
  if (rc == 0 && g_blocking->blockOnStop && mHandle) {
    LOC_LOGD("Blocking for NO_NET event or %d sec timeout..", (int)timeout);
    mStopTimer.set(timeout, sBlockingStopTimerCb, this);
    mStopTimer.start();
    while (g_blocking->blockOnStop) loc_os_cond_wait(&g_blocking->stopCond, &g_blocking->stopLock);
  }
  g_blocking->blockOnStop = 0;
  loc_os_mutex_unlock(&g_blocking->stopLock);
  mStopTimer.stop();
  LOC_LOGD("stopDataCallBlocking() complete.");
  return rc;
}

// Hands the call's own DNS server addresses to the resolver. An address of zeros only counts as
// not given, and without either address the result is -1.
int LocNetIface::addDnsServers() {
  if (!mHandle) return -1;
  netmgr_addr_record r{};
  if (zubo_DSS_Get_IP_Addr(mHandle, &r, 1) != 0) return -1;
  const bool v6 = mFamily == 3;
  const uint32_t n = v6 ? 16 : 4;
  auto nonzero = [n](const uint8_t *a) {
    for (uint32_t i = 0; i < n; i++)
      if (a[i]) return true;
    return false;
  };
  const bool p = nonzero(r.dns_primary), s = nonzero(r.dns_secondary);
  if (!p && !s) return -1;
  zubo_dnsc_command(1);
  const struct {
    bool valid;
    const uint8_t *addr;
    const char *name;
  } servers[] = {{p, r.dns_primary, "Primary"}, {s, r.dns_secondary, "Secondary"}};
  for (const auto &sv : servers) {
    if (!sv.valid) continue;
    char text[48];
    if (!net_inet_ntop(v6 ? 3 : 2, sv.addr, text, sizeof text)) return -1;
    const int rc = zubo_dnsc_add_server_default(text, ZUBO_DNSC_ANY_INDEX);
    // Each name lookup adds the servers again, so one that is already known must not count as a
    // failure.
    if (rc != 0 && rc != kDnsDuplicate) {
      LOC_LOGE("Failed to add %s DNS server", sv.name);
      zubo_dnsc_command(2);
      return -1;
    }
    LOC_LOGD("Added %s DNS Server to DNSc [%s]", sv.name, text);
  }
  return 0;
}

int LocNetIface::LocNetIface_gethostbyname(LocNetIface *iface, const char *host, uint8_t address[4]) {
  if (!host || !address) return -1;
  LOC_LOGD("LocNetIface_gethostbyname() [%s]", host);
  // The result is not looked at: the lookup goes on with the servers the resolver has.
  if (iface) iface->addDnsServers();
  // A literal address needs no call of the client's own (a server reached
  // over another interface, say).
  uint8_t literal[16];
  if (net_inet_pton(iface && iface->mFamily == 3 ? 3 : 2, host, literal) == 0) {
    memcpy(address, literal, 4);
    return 0;
  }
  if (!iface) return -1;
  char retries[12];
  conf("DNS_RETRY_COUNT", retries, sizeof retries);
  // No entry gives 30 tries and "5" gives five. "0" or text that is not a number gives none, and
  // the lookup then returns -1 for a host name.
  const uint32_t tries = *retries ? (uint32_t)strtoul(retries, nullptr, 10) : kDefaultDnsRetries;
  zubo_dnsc_server_entry e{};
  bool found = false;
  // Each failed try is followed by a second's sleep, so 30 tries take at least 30 seconds. Losing
  // the handle ends the loop early, as the call is gone.
  for (uint32_t i = 0; i < tries && iface->mHandle && !found; i++) {
    e = {};
    // IPv4 is asked for even on an IPv6 call, since the result has room for four bytes only.
    e.family = ZUBO_DNSC_FAMILY_V4;
    if (zubo_dnsc_reshost_default(host, &e) == 0)
      found = true;
    else
      vekt_timer_sleep(1000ull * VEKT_COUNTS_PER_MS);
  }
  zubo_dnsc_command(2);
  if (!found) return -1;
  char text[20];
  net_inet_ntop(2, &e.addr.v4, text, sizeof text);
  LOC_LOGD("DNS done, %s = %s", host, text);
  memcpy(address, &e.addr.v4, 4);
  return 0;
}
