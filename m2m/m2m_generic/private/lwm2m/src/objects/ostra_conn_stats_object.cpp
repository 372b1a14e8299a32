// The Connectivity Statistics object (7): SMS and PDP data counted between
// Start and Stop, or for a collection period, by sampling the module's
// counters on the collector "TaskUtility" (woken by the collection timer at
// most every 3 minutes) and on every read of a counter while collecting.
#include "ostra_objects.h"

#include <string.h>

#include "lwm2m_sms_manager.h"
#include "nimb_os_task.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_connectivity.h"
#include "ostra_lwm2m_utils_os.h"

#define LWM2M_SRC "ostra_conn_stats_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 7;
constexpr uint32_t kSliceMs = 180000;
constexpr uint32_t kWake = 1;
constexpr uint16_t kCids = 6;

struct conn_stats {
  uint32_t SmsRx;
  uint32_t SmsTx;
  uint64_t Period;
};

struct counter {
  uint64_t Prev, Cur, Acc;
};

struct stats_record {
  uint32_t SmsPrev, SmsCur, SmsAcc;
  counter C[4];  // Tx bytes, Rx bytes, Tx packets, Rx packets
  uint32_t MaxMsg;
  uint8_t Collecting;
  uint32_t Period, Remaining, Slice;
};

stats_record g_stats;
nimb_hw_timer_t g_timer;
nimb_os_ev_t g_ev;
nimb_task_record *g_collector;
nimb_os_mtx_t g_stats_mtx;

uint8_t c() { return getClientCustomization(); }
bool full() { return c() == LWM2M_CUSTOM_OSTRA || c() == LWM2M_CUSTOM_ATT; }
// Under "TMO" only the data counters, Start and Stop.
int skip(const ostra_resource_def *r) { return !full() && !(r->Id == 2 || r->Id == 3 || r->Id == 6 || r->Id == 7); }

const ostra_resource_def kResources[] = {
    {0, "SMS Tx Counter", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {1, "SMS Rx Counter", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {2, "Tx Data", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {3, "Rx Data", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {4, "Max Message Size", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {5, "Average Message Size", ResourceTypeEnum_TypeInteger, 0, 1, Operations_R, 0},
    {6, "Start", ResourceTypeEnum_TypeNone, 1, 1, Operations_E, 0},
    {7, "Stop", ResourceTypeEnum_TypeNone, 1, 1, Operations_E, 0},
    {8, "Collection Period", ResourceTypeEnum_TypeInteger, 0, 1, Operations_RW, 0},
};

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_conn_stats_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject, instanceId);
}

const ostra_object_def kDef = {kObject, "Connectivity Statistics", 0, 1, 1, kResources,
                               sizeof kResources / sizeof kResources[0], ostra_conn_stats_object_handler,
                               sizeof(conn_stats), nullptr, skip, init_cb};

struct stats_lock {
  nimb_os_mtx_t m;
  bool held;
  stats_lock() : m(Lwm2mStats_GetMutex()) { held = m && nimb_os_mtx_get(m, 0xFFFFFFFFu) == 0; }
  ~stats_lock() {
    if (held) nimb_os_mtx_put(m);
  }
};

// The SMSS value counts sent messages modulo 256. It is read through the
// agent's own info handle, so only on the agent task: the collector's
// samples take the PDP counters alone.
void sample_sms() {
  uint32_t v = 0;
  uint32_t agent = ostra_lwm2m_current_agent_index();
  if (agent >= LWM2M_TASK_HANDLE_NONE || ostra_lwm2m_utils_get_smss_value(agent, &v) != 0) return;
  g_stats.SmsCur = v;
  if (g_stats.SmsPrev < 256 && g_stats.SmsCur < 256) {
    g_stats.SmsAcc += g_stats.SmsCur >= g_stats.SmsPrev ? g_stats.SmsCur - g_stats.SmsPrev
                                                       : 256 - g_stats.SmsPrev + g_stats.SmsCur;
    g_stats.SmsPrev = g_stats.SmsCur;
  }
}

void sample_pdp(uint32_t task) {
  lwm2m_pdp_stats s{};
  if (ostra_lwm2m_utils_pdp_total_stats(task, kCids, &s) != 0) {
    LWM2M_ERR("ostra_lwm2m_utils_pdp_stats_cids Failed");
    return;
  }
  const uint64_t now[4] = {s.byteTX, s.byteRX, s.pktTX, s.pktRX};
  bool down = false;
  for (int k = 0; k < 4; ++k) {
    g_stats.C[k].Cur = now[k];
    if (now[k] < g_stats.C[k].Prev) down = true;
  }
  g_stats.MaxMsg = s.mtu;
  if (down) {
    // A context brought up again starts its counters from zero.
    LWM2M_LOG("TX/RX Counters are reset because max value reached");
    memset(g_stats.C, 0, sizeof g_stats.C);
    g_stats.MaxMsg = 0;
    return;
  }
  for (counter &k : g_stats.C) {
    k.Acc += k.Cur - k.Prev;
    k.Prev = k.Cur;
  }
}

// One sample of every counter, under the statistics mutex so that the
// collector and a reader never sample at once.
void sample(uint32_t task) {
  stats_lock l;
  sample_sms();
  sample_pdp(task);
}

void collector(ULONG argument) {
  nimb_os_ev_t ev = nullptr;
  if (ostra_lwm2m_utils_os_ev_init(&ev) != 0 || !ev) {
    LWM2M_ERR("OS ev init failed");
    return;
  }
  g_ev = ev;
  for (;;) {
    uint32_t actual = 0;
    if (nimb_os_ev_get(ev, kWake, TX_OR_CLEAR, &actual, 0xFFFFFFFFu) != 0) continue;
    sample(static_cast<uint32_t>(argument));
  }
}

void wake() {
  if (g_ev) nimb_os_ev_set(g_ev, kWake, TX_OR);
}

// Period 0 never ends: every slice is a full one.
void next_slice() {
  if (g_stats.Period == 0) {
    g_stats.Slice = kSliceMs;
    g_stats.Remaining = kSliceMs;
  } else if (g_stats.Remaining <= kSliceMs) {
    g_stats.Slice = g_stats.Remaining;
    g_stats.Remaining = 0;
  } else {
    g_stats.Slice = kSliceMs;
    g_stats.Remaining -= kSliceMs;
  }
}

void stop_timer() {
  if (g_timer) ostra_lwm2m_utils_tmr_stop(g_timer);
  g_timer = nullptr;
}

conn_stats *record_of(Lwm2mStaticClient *client) {
  MgmtInstance *rec = nullptr;
  nimb_os_mtx_t m = Lwm2mData_GetMutex();
  if (Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) == 0) {
    rec = mgmt_get_instance(client, kObject, 0, nullptr, false);
    Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
  }
  return rec ? static_cast<conn_stats *>(rec->PrivateData) : nullptr;
}

int do_read(ostra_tmp_vars *t, conn_stats *p, int32_t r, void **data, uint32_t *size) {
  if ((r == 0 || (r >= 2 && r <= 5)) && g_stats.Collecting) sample(getCurrentTaskHandle());
  switch (r) {
  case 0: p->SmsTx = g_stats.SmsAcc; return ostra_answer_int32(t, static_cast<int32_t>(p->SmsTx), data, size);
  case 1: p->SmsRx = lwm2m_sms_get_rx_count(); return ostra_answer_int32(t, static_cast<int32_t>(p->SmsRx), data, size);
  case 2: return ostra_answer_int64(t, static_cast<int64_t>(g_stats.C[0].Acc / 1024), data, size);
  case 3: return ostra_answer_int64(t, static_cast<int64_t>(g_stats.C[1].Acc / 1024), data, size);
  case 4: return ostra_answer_int64(t, g_stats.MaxMsg, data, size);
  case 5: {
    uint64_t tx = g_stats.C[2].Acc && g_stats.C[0].Acc ? g_stats.C[0].Acc / g_stats.C[2].Acc : 0;
    uint64_t rx = g_stats.C[3].Acc && g_stats.C[1].Acc ? g_stats.C[1].Acc / g_stats.C[3].Acc : 0;
    return ostra_answer_int64(t, static_cast<int64_t>((tx + rx) / 2), data, size);
  }
  case 8: return ostra_answer_int64(t, static_cast<int64_t>(p->Period), data, size);
  default: return 500;
  }
}

}  // namespace

extern "C" {

nimb_os_mtx_t Lwm2mStats_GetMutex(void) {
  if (g_stats_mtx) return g_stats_mtx;
  nimb_os_mtx_guard g(lwm2m_mtx_app_config());
  if (!g_stats_mtx) {
    nimb_os_attr_t attr = nullptr;
    nimb_os_mtx_t m = nullptr;
    if (nimb_os_mtx_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_MTX_ITEM_INHERIT, 0u,
                                reinterpret_cast<uint32_t>("lwm2mStatsMtx"), 1u) == 0)
      nimb_os_mtx_init(&m, &attr);
    if (attr) nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
    g_stats_mtx = m;
  }
  return g_stats_mtx;
}

void ostra_conn_stats_object_define(Lwm2mStaticClient *client) { ostra_object_define(client, &kDef); }

int32_t ostra_conn_stats_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  return ostra_object_create_instance(client, &kDef, instanceId);
}

int32_t ostra_conn_stats_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_conn_stats_object_create_instance(client, instanceId);
}

int32_t ostra_conn_stats_object_create_default(Lwm2mStaticClient *client) {
  return ostra_conn_stats_object_create_instance(client, 0);
}

void ostra_conn_stats_object_reset(Lwm2mStaticClient *client) {
  if (conn_stats *p = record_of(client)) p->SmsRx = p->SmsTx = 0;
  lwm2m_sms_reset_rx_count();
  stats_lock l;
  memset(&g_stats, 0, sizeof g_stats);
}

void ostra_conn_stats_object_timer_cb(nimb_hw_timer_t timer, uint32_t argument) {
  // The timer is stopped and replaced under the statistics mutex, here as
  // on the agent's task, so that a timer is never stopped twice.
  stats_lock l;
  if (!timer || timer != g_timer) return;
  wake();
  stop_timer();
  if (g_stats.Remaining == 0) {
    lwm2m_sms_set_rx_count_paused(1);
    g_stats.Collecting = 0;
    return;
  }
  next_slice();
  if (ostra_lwm2m_utils_tmr_start(&g_timer, g_stats.Slice, ostra_conn_stats_object_timer_cb, argument) != 0) {
    g_timer = nullptr;
    LWM2M_ERR("StartTimerCollector: tmr_start Error");
  }
}

int32_t ostra_conn_stats_object_start_collector(uint32_t task) {
  if (g_collector) return 0;
  uint32_t r = nimb_os_task_create(&g_collector, "TaskUtility", collector, task, 32768, 231, 231);
  if (r != 0) {
    LWM2M_ERR("Thread creation failed; error %d", static_cast<int>(r));
    g_collector = nullptr;
    return 1;
  }
  return 0;
}

int32_t StartTimerCollector(Lwm2mStaticClient *client) {
  if (!record_of(client)) {
    LWM2M_ERR("clientConnStatsObj Error");
    return 1;
  }
  uint32_t task = getCurrentTaskHandle();
  if (!task || task == LWM2M_TASK_HANDLE_NONE) {
    LWM2M_ERR("StartTimerCollector: taskHandle NULL");
    return 1;
  }
  stats_lock l;
  stop_timer();
  next_slice();
  if (ostra_lwm2m_utils_tmr_start(&g_timer, g_stats.Slice, ostra_conn_stats_object_timer_cb, task) != 0) {
    g_timer = nullptr;
    LWM2M_ERR("StartTimerCollector: tmr_start Error");
    return 1;
  }
  lwm2m_sms_set_rx_count_paused(0);
  uint32_t v = 0;
  if (ostra_lwm2m_utils_get_smss_value(ostra_lwm2m_current_agent_index(), &v) == 0) g_stats.SmsPrev = v;
  g_stats.SmsCur = g_stats.SmsPrev;
  g_stats.SmsAcc = 0;
  lwm2m_pdp_stats s{};
  if (ostra_lwm2m_utils_pdp_total_stats(task, kCids, &s) == 0) {
    const uint64_t now[4] = {s.byteTX, s.byteRX, s.pktTX, s.pktRX};
    for (int k = 0; k < 4; ++k) g_stats.C[k] = counter{now[k], now[k], 0};
  } else {
    LWM2M_ERR("ostra_lwm2m_utils_pdp_stats_cids Failed");
    for (counter &k : g_stats.C) k.Acc = 0;
  }
  g_stats.MaxMsg = 0;
  g_stats.Collecting = 1;
  return ostra_conn_stats_object_start_collector(task);
}

int ostra_conn_stats_object_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                    int32_t resourceId, int32_t, void **data, uint32_t *size, bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, false, &t, &rec) != 0) return 500;
  if (int k = ostra_object_common_ops(client, &kDef, operation, instanceId, "ConnStats")) return k;
  auto *p = static_cast<conn_stats *>(rec->PrivateData);
  if (!p) return 500;
  switch (operation) {
  case OstraOp_Read:
    if (!data || !size) return 500;
    return do_read(t, p, resourceId, data, size);
  case OstraOp_Write: {
    if (resourceId != 8 || !data || !size || !changed || !*data || *size >= 255) return 500;
    int64_t v = 0;
    // A period is seconds: a negative one would end nothing.
    if (ostra_value_int64(*data, *size, &v) != 0 || v < 0 || v > 0xFFFFFFFFll / 1000) return 500;
    p->Period = static_cast<uint64_t>(v);
    *changed = true;
    return 204;
  }
  case OstraOp_Execute:
    if (resourceId == 6) {
      ostra_conn_stats_object_reset(client);
      g_stats.Period = static_cast<uint32_t>(p->Period * 1000);
      g_stats.Remaining = p->Period ? g_stats.Period : kSliceMs;
      return StartTimerCollector(client) == 0 ? 200 : 500;
    }
    if (resourceId == 7) {
      if (p->Period != 0) return 200;
      {
        stats_lock l;
        if (g_stats.Collecting) {
          wake();
          lwm2m_sms_set_rx_count_paused(1);
          // The last sample on this task: the collector's may still be on its way.
          sample_sms();
          sample_pdp(getCurrentTaskHandle());
          g_stats.Collecting = 0;
        }
        g_stats.Period = g_stats.Remaining = 0;
        stop_timer();
      }
      return 200;
    }
    return 500;
  default: return 500;
  }
}

void ostra_conn_stats_object_collector(ULONG argument) { collector(argument); }

// Before the client goes: its collection ends (the timer would go on
// sampling for an agent that is no more).
void ostra_conn_stats_object_release(Lwm2mStaticClient *client) {
  if (!client || !record_of(client)) return;
  stats_lock l;
  g_stats.Collecting = 0;
  stop_timer();
}

void ostra_conn_stats_object_reset_state(void) {
  g_stats = stats_record{};
  g_timer = nullptr;
  g_ev = nullptr;
  g_collector = nullptr;
  g_stats_mtx = nullptr;
}

}  // extern "C"
