// Power-saving coordination: tells the PSM client when the LwM2M client must
// next be awake. One node per server whose registration life cycle needs a
// wake-up and one per active observation; each node has an awake window,
// and only when every node has one does the client ask for the optimal
// interval over all of them and vote with it. Any change that moves a
// window withdraws the vote first, so the module never sleeps through a
// registration update or a notification that is due.
#include <string.h>

#include "lwm2m_service.h"

#define PSM_FILE "lwm2m_psm.c"
#define PSM_INFO(...) lwm2m_log(PSM_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)
#define PSM_ERROR(...) lwm2m_log(PSM_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)

namespace {

constexpr uint16_t kLocationObject = 6;
constexpr uint32_t kLocationLead = 65;  // seconds to take a single-shot fix before a notification
constexpr uint32_t kDefaultDisableTimeout = 86400;
constexpr uint8_t kClientBootstrapping = STATE_BOOTSTRAPPING;
constexpr uint8_t kCommandPsmStatus = 4;

bool g_created;
bool g_bootstrapWait;

lwm2m_psm_context_t *psm_of(lwm2m_context_t *ctx) { return ctx != nullptr ? ctx->psmContext : nullptr; }

uint32_t percent_of(uint8_t percent, uint32_t value) {
  return static_cast<uint32_t>((static_cast<float>(percent) / 100.0f) * static_cast<float>(value));
}

bool node_matches(const lwm2m_psm_node_t *n, uint16_t shortID, const lwm2m_uri_t *uri, uint8_t type) {
  if (n->type != type || n->shortID != shortID) return false;
  if (type == LWM2M_PSM_NODE_SERVER) return true;
  if (type != LWM2M_PSM_NODE_OBSERVATION || uri == nullptr) return false;
  uint32_t flag = uri->flag & (LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID);
  if ((n->uri.flag & 0x7u) != (flag & 0x7u) || n->uri.objectId != uri->objectId) return false;
  if (LWM2M_URI_IS_SET_INSTANCE(uri) && n->uri.instanceId != uri->instanceId) return false;
  if (LWM2M_URI_IS_SET_RESOURCE(uri) && n->uri.resourceId != uri->resourceId) return false;
  return true;
}

lwm2m_psm_node_t *find_locked(lwm2m_psm_context_t *p, uint16_t shortID, const lwm2m_uri_t *uri, uint8_t type) {
  for (lwm2m_psm_node_t *n = p->nodes; n != nullptr; n = n->next)
    if (node_matches(n, shortID, uri, type)) {
      PSM_INFO(" PSM Found node with ssid %d", shortID);
      return n;
    }
  return nullptr;
}

bool recent_activity(uint32_t now) {
  return now - lwm2m_last_active_time < lwm2m_service_cfg.ACK_TIMEOUT;
}

void fixed_window(lwm2m_psm_node_t *n, uint32_t at, uint32_t refTime) {
  n->start = n->end = at;
  n->refTime = refTime;
  n->windowFlag = 1;
  n->active = 1;
}

void invalid(lwm2m_psm_node_t *n) {
  n->active = 0;
  PSM_INFO(" PSM node made inactive due to invalid timeout");
}

// The window of a server node; false when the server is not known.
bool server_window(lwm2m_context_t *ctx, lwm2m_psm_context_t *p, lwm2m_psm_node_t *n, uint32_t now) {
  if (lwm2m_server_t *bs = lwm2m_find_server(ctx->bootstrapServerList, n->shortID)) {
    switch (bs->status) {
      case STATE_BS_PENDING:
      case STATE_BS_HOLD_OFF:
      case STATE_BS_INITIATED: n->active = 0; break;
      case STATE_BS_FAILED:
        if (p->voted) n->active = 0;
        else fixed_window(n, bs->nextRegCycle, 0);
        break;
      case STATE_BS_RETRY_SCHEDULED:
        if (p->voted) n->active = 0;
        else fixed_window(n, bs->retryTimeout, bs->retryStart);
        break;
      case STATE_DEREGISTERED:
        if (!p->voted && now < ctx->bootstrapRetryTime) {
          fixed_window(n, ctx->bootstrapRetryTime, 0);
          g_bootstrapWait = true;
        } else {
          n->active = 0;
          g_bootstrapWait = false;
        }
        break;
      default: break;
    }
    return true;
  }
  lwm2m_server_t *s = lwm2m_find_server(ctx->serverList, n->shortID);
  if (s == nullptr) {
    PSM_ERROR(" No node found for passed argument.");
    return false;
  }
  switch (s->status) {
    case STATE_DEREGISTERED:
      if ((s->updateFlags & LWM2M_UPDATE_DISABLED) == 0) break;
      if (p->voted) n->active = 0;
      else fixed_window(n, s->disableTimeout != 0 ? s->disableTimeout : kDefaultDisableTimeout, s->disabledAt);
      break;
    case STATE_REGISTERED: {
      if (recent_activity(now) || p->voted) {
        n->active = 0;
        break;
      }
      uint32_t delta = percent_of(p->lifetimeDelta, s->lifetime);
      if (s->lifetime < delta) {
        invalid(n);
        break;
      }
      n->start = s->lifetime - delta;
      if (s->lifetime < p->transportGuard) {
        invalid(n);
        break;
      }
      n->end = s->lifetime - p->transportGuard;
      n->delta = delta;
      n->windowFlag = 1;
      n->refTime = s->registration;
      n->active = 1;
      break;
    }
    case STATE_REG_FAILED:
      if (p->voted) n->active = 0;
      else fixed_window(n, s->nextRegCycle, 0);
      break;
    case STATE_REG_RETRY_SCHEDULED:
      if (p->voted) n->active = 0;
      else fixed_window(n, s->retryTimeout, s->retryStart);
      break;
    default: break;
  }
  return true;
}

// Moves a bound `lead` seconds earlier; false when it would fall before 0.
bool earlier(uint32_t *bound, uint32_t lead) {
  if (*bound < lead) return false;
  *bound -= lead;
  return true;
}

void observation_window(lwm2m_context_t *ctx, lwm2m_psm_context_t *p, lwm2m_psm_node_t *n, uint32_t now) {
  lwm2m_server_t *s = lwm2m_find_server(ctx->serverList, n->shortID);
  if (s == nullptr) {
    PSM_ERROR(" No node found for passed argument.");
    return;
  }
  lwm2m_observed_t *o = prv_findObserved(ctx, &n->uri);
  lwm2m_watcher_t *w = prv_findWatcher(o, s);
  if (w == nullptr) {
    PSM_ERROR(" Watcher not found.");
    n->active = 0;
    return;
  }
  uint32_t minPeriod = observe_minPeriod(ctx, &n->uri, w);
  uint32_t maxPeriod = observe_maxPeriod(ctx, &n->uri, w);
  if (maxPeriod < minPeriod) maxPeriod = 0;
  bool location = n->uri.objectId == kLocationObject;
  if (location && lwm2m_neighbours.location_tracking_session != nullptr &&
      lwm2m_neighbours.location_tracking_session() != 0) {
    n->active = 0;
    return;
  }
  uint32_t lead = location ? kLocationLead : 0;
  uint32_t k = static_cast<uint32_t>(w->pminWaitCount) + 1;
  if (!w->active || recent_activity(now)) {
    n->active = 0;
    return;
  }
  auto max_branch = [&]() {
    uint32_t delta = percent_of(p->pmaxDelta, maxPeriod);
    if (maxPeriod < delta + lead || maxPeriod < lead) {
      invalid(n);
      return;
    }
    n->start = maxPeriod - delta - lead;
    n->end = maxPeriod - lead;
    n->delta = delta;
    n->windowFlag = 1;
    n->refTime = w->lastTime;
    n->active = 1;
  };
  if (!LWM2M_URI_IS_SET_RESOURCE(&n->uri)) {
    if (maxPeriod == 0 || p->voted || (location && maxPeriod <= kLocationLead)) {
      n->active = 0;
      return;
    }
    max_branch();
    return;
  }
  uint32_t delta;
  if (w->update == 0) {
    n->windowFlag = 0;
    delta = percent_of(p->pminDelta, minPeriod);
  } else {
    n->windowFlag = 1;
    delta = 0;
  }
  if (p->voted || (p->awakeAfterPmin && w->pminWaitCount != 0)) {
    n->active = 0;
    return;
  }
  if (maxPeriod == 0 || !(maxPeriod > k * minPeriod)) {
    if (maxPeriod == 0) {
      // No maximum and no pending change to gate: nothing bounds the window.
      n->active = 0;
      return;
    }
    max_branch();
    return;
  }
  uint32_t start = k * minPeriod, end = k * minPeriod + delta;
  if (!earlier(&start, lead) || !earlier(&end, lead)) {
    invalid(n);
    return;
  }
  n->start = start;
  n->end = end;
  n->delta = delta;
  n->refTime = w->lastTime;
  n->active = 1;
}

void compute_locked(lwm2m_context_t *ctx, lwm2m_psm_context_t *p, lwm2m_psm_node_t *n) {
  uint32_t now = lwm2m_gettime();
  if (n->type == LWM2M_PSM_NODE_SERVER)
    server_window(ctx, p, n, now);
  else if (n->type == LWM2M_PSM_NODE_OBSERVATION)
    observation_window(ctx, p, n, now);
}

psm_time_record seconds_record(uint32_t seconds) {
  psm_time_record t{};
  t.in_seconds = 1;
  t.seconds = seconds;
  return t;
}

}  // namespace

extern "C" {

int lwm2m_psm_init(lwm2m_context_t *ctx) {
  if (ctx == nullptr) return -1;
  if (g_created) return 0;
  auto *p = static_cast<lwm2m_psm_context_t *>(lwm2m_calloc(1, sizeof(lwm2m_psm_context_t)));
  if (p == nullptr) return -3;
  if (vekt_pimutex_init(&p->mutex) != 0) {
    lwm2m_free(p);
    return -3;
  }
  p->enabled = 1;
  p->lifetimeDelta = lwm2m_service_cfg.LIFETIME_DELTA;
  p->pminDelta = lwm2m_service_cfg.PMIN_DELTA;
  p->pmaxDelta = lwm2m_service_cfg.PMAX_DELTA;
  p->transportGuard = lwm2m_service_cfg.TRANSPORT_GUARD;
  p->defaultPsmDelta = lwm2m_service_cfg.DEFAULT_PSM_DELTA;
  p->awakeAfterPmin = lwm2m_service_cfg.AWAKE_AFTER_PMIN;
  p->clientId = -1;
  ctx->psmContext = p;
  g_created = true;
  g_bootstrapWait = false;
  return 0;
}

int lwm2m_psm_deinit(lwm2m_context_t *ctx) {
  lwm2m_psm_context_t *p = psm_of(ctx);
  if (p == nullptr) return -1;
  vekt_pimutex_destroy(&p->mutex);
  while (lwm2m_psm_node_t *n = p->nodes) {
    p->nodes = n->next;
    lwm2m_free(n);
  }
  lwm2m_free(p);
  ctx->psmContext = nullptr;
  g_created = false;
  return 0;
}

void lwm2m_psm_status_cb(psm_status_msg *status) {
  if (status == nullptr) return;
  // Runs on the PSM client's thread: the record is copied and handed to the
  // command task, which owns it from then on.
  auto *copy = static_cast<psm_status_msg *>(lwm2m_malloc(sizeof(psm_status_msg)));
  if (copy == nullptr || lwm2m_neighbours.queue_command == nullptr) {
    PSM_ERROR("Memory allocation failure.");
    lwm2m_free(copy);
    return;
  }
  *copy = *status;
  if (lwm2m_neighbours.queue_command(kCommandPsmStatus, copy) != 0) {
    PSM_ERROR("Memory allocation failure.");
    lwm2m_free(copy);
  }
}

void lwm2m_psm_event(psm_status_msg *status) {
  lwm2m_psm_context_t *p = psm_of(lwm2m_client_context);
  if (status == nullptr || p == nullptr) return;
  if (status->status != PSM_STATUS_NONE && status->status != PSM_STATUS_HEALTH_CHECK) {
    PSM_INFO(" PSM STATUS:    %d", static_cast<int>(status->status));
    PSM_INFO(" REJECT REASON: %d\n", static_cast<int>(status->reason));
  }
  switch (status->status) {
    case PSM_STATUS_REJECT:
      p->lastStatus = static_cast<uint32_t>(status->status);
      p->lastRejectReason = static_cast<uint32_t>(status->reason);
      if (status->reason == PSM_REJECT_REASON_NOT_ENABLED) p->enabled = 0;
      if (status->reason == PSM_REJECT_REASON_DURATION_TOO_SHORT || status->reason == PSM_REJECT_REASON_INCORRECT_USAGE)
        lwm2m_psm_cancel_vote(lwm2m_client_context);
      break;
    case PSM_STATUS_MODEM_LOADED: p->modemLoaded = 1; break;
    case PSM_STATUS_MODEM_NOT_LOADED: p->modemLoaded = 0; break;
    case PSM_STATUS_NW_OOS:
    case PSM_STATUS_NW_LIMITED_SERVICE: zubo_PSM_Client_Enter_Backoff(p->clientId); break;
    case PSM_STATUS_HEALTH_CHECK: zubo_PSM_Client_Health_Check_Ack(p->clientId); break;
    case PSM_STATUS_FEATURE_ENABLED: p->enabled = 1; break;
    case PSM_STATUS_FEATURE_DISABLED: p->enabled = 0; break;
    default: break;
  }
}

lwm2m_psm_node_t *lwm2m_psm_find_node(lwm2m_context_t *ctx, uint16_t shortID, const lwm2m_uri_t *uri, uint8_t type) {
  lwm2m_psm_context_t *p = psm_of(ctx);
  if (p == nullptr) return nullptr;
  vekt_mutex_guard hold(&p->mutex);
  return find_locked(p, shortID, uri, type);
}

int lwm2m_psm_compute_node(lwm2m_context_t *ctx, uint16_t, uint8_t, lwm2m_psm_node_t *node) {
  lwm2m_psm_context_t *p = psm_of(ctx);
  if (p == nullptr) return -2;
  if (node == nullptr) return -7;
  vekt_mutex_guard hold(&p->mutex);
  compute_locked(ctx, p, node);
  return 0;
}

int lwm2m_psm_add_node(lwm2m_context_t *ctx, uint16_t shortID, const lwm2m_uri_t *uri, uint8_t type) {
  lwm2m_psm_context_t *p = psm_of(ctx);
  if (p == nullptr) return -2;
  {
    vekt_mutex_guard hold(&p->mutex);
    lwm2m_psm_node_t *n = find_locked(p, shortID, uri, type);
    if (n == nullptr && (type == LWM2M_PSM_NODE_SERVER || type == LWM2M_PSM_NODE_OBSERVATION)) {
      n = static_cast<lwm2m_psm_node_t *>(lwm2m_calloc(1, sizeof(lwm2m_psm_node_t)));
      if (n == nullptr) return -3;
      n->shortID = shortID;
      n->type = type;
      if (uri != nullptr) n->uri = *uri;
      n->flags = LWM2M_PSM_FLAG_ADDED;
      lwm2m_psm_node_t **tail = &p->nodes;
      while (*tail != nullptr) tail = &(*tail)->next;
      *tail = n;
      p->nodeCount++;
      p->state = 0;
      compute_locked(ctx, p, n);
      return 0;
    }
  }
  return lwm2m_psm_update_node(ctx, shortID, uri, type, LWM2M_PSM_CHANGED);
}

int lwm2m_psm_update_node(lwm2m_context_t *ctx, uint16_t shortID, const lwm2m_uri_t *uri, uint8_t type, uint8_t mode) {
  lwm2m_psm_context_t *p = psm_of(ctx);
  if (p == nullptr) return -2;
  if (mode == LWM2M_PSM_CHANGED || mode == LWM2M_PSM_ALL_CHANGED) lwm2m_psm_cancel_vote(ctx);
  vekt_mutex_guard hold(&p->mutex);
  if (mode == LWM2M_PSM_ALL_CHANGED) {
    for (lwm2m_psm_node_t *n = p->nodes; n != nullptr; n = n->next) {
      n->flags |= LWM2M_PSM_FLAG_CHANGED;
      compute_locked(ctx, p, n);
    }
    return 0;
  }
  lwm2m_psm_node_t *n = find_locked(p, shortID, uri, type);
  if (n == nullptr) return -7;
  if (mode == LWM2M_PSM_CHANGED) n->flags |= LWM2M_PSM_FLAG_CHANGED;
  compute_locked(ctx, p, n);
  return 0;
}

int lwm2m_psm_remove_node(lwm2m_context_t *ctx, uint16_t shortID, const lwm2m_uri_t *uri, uint8_t type) {
  lwm2m_psm_context_t *p = psm_of(ctx);
  if (p == nullptr) return -2;
  vekt_mutex_guard hold(&p->mutex);
  lwm2m_psm_node_t *n = find_locked(p, shortID, uri, type);
  if (n == nullptr) return -7;
  n->flags |= LWM2M_PSM_FLAG_REMOVE;
  return 0;
}

int lwm2m_psm_cancel_vote(lwm2m_context_t *ctx) {
  lwm2m_psm_context_t *p = psm_of(ctx);
  if (p == nullptr) {
    PSM_ERROR(" PSM context is not defined.");
    return -2;
  }
  if (!p->voted) {
    PSM_INFO(" LWM2M client didn't vote for PSM.");
    return 0;
  }
  int32_t r = zubo_PSM_Client_Cancel_Power_Save(p->clientId);
  if (r != 0) {
    PSM_ERROR(" LWM2M PSM cancel vote returned with error %d .", static_cast<int>(r));
    return r;
  }
  vekt_mutex_guard hold(&p->mutex);
  p->voted = 0;
  p->voteTime = 0;
  p->state = 0;
  PSM_INFO(" LWM2M vote for PSM cancelled successfully.");
  return 0;
}

int lwm2m_psm_has_changes(lwm2m_context_t *ctx) {
  lwm2m_psm_context_t *p = psm_of(ctx);
  if (p == nullptr) return 1;
  vekt_mutex_guard hold(&p->mutex);
  for (lwm2m_psm_node_t *n = p->nodes; n != nullptr; n = n->next)
    if (n->flags != 0) return 1;
  return 0;
}

int lwm2m_psm_compute(lwm2m_context_t *ctx) {
  lwm2m_psm_context_t *p = psm_of(ctx);
  if (p == nullptr) return -2;
  uint32_t now = lwm2m_gettime();
  vekt_mutex_guard hold(&p->mutex);
  for (lwm2m_psm_node_t **pp = &p->nodes; *pp != nullptr;) {
    lwm2m_psm_node_t *n = *pp;
    if ((n->flags & LWM2M_PSM_FLAG_REMOVE) == 0) {
      pp = &n->next;
      continue;
    }
    *pp = n->next;
    PSM_INFO(" Removing node with ssid %d \n", n->shortID);
    lwm2m_free(n);
    p->nodeCount--;
    PSM_INFO(" PSM total active count %d ", p->nodeCount);
  }
  uint16_t active = 0;
  for (lwm2m_psm_node_t *n = p->nodes; n != nullptr; n = n->next) active += n->active ? 1 : 0;
  PSM_INFO(" PSM active count %d ", active);
  bool go = active > 0 && (active == p->nodeCount ||
                           (active == 1 && (ctx->state == kClientBootstrapping || g_bootstrapWait)));
  if (!go) return -1;
  auto *intervals = static_cast<psm_interval *>(lwm2m_calloc(active, sizeof(psm_interval)));
  if (intervals == nullptr) return -3;
  int r = 0;
  uint16_t k = 0;
  for (lwm2m_psm_node_t *n = p->nodes; n != nullptr && r == 0; n = n->next) {
    if (!n->active) continue;
    uint64_t startAt = static_cast<uint64_t>(n->refTime) + n->start;
    uint64_t endAt = static_cast<uint64_t>(n->refTime) + n->end;
    if (startAt <= now || endAt <= now || n->end < n->start) {
      n->active = 0;
      PSM_INFO(" PSM node made inactive active count %p ", static_cast<void *>(n));
      r = -1;
      break;
    }
    intervals[k].start_time = seconds_record(static_cast<uint32_t>(startAt - now));
    intervals[k].end_time = seconds_record(static_cast<uint32_t>(endAt - now));
    intervals[k].wakeup_type = n->windowFlag;
    PSM_INFO(" PSM enter wakeup start time %lu end time %lu ", static_cast<unsigned long>(startAt - now),
             static_cast<unsigned long>(endAt - now));
    k++;
  }
  if (r == 0) {
    psm_interval_group group{k, intervals};
    psm_interval result{};
    int32_t e = zubo_PSM_Client_Optimal_Interval(p->clientId, &group, &result);
    if (e != 0) {
      PSM_ERROR(" Optimal interval calculation failed with error %d ", static_cast<int>(e));
      r = e;
    } else {
      uint32_t boot = lwm2m_service_cfg.BOOT_UP_SLEEP_TIME;
      uint32_t s = result.start_time.seconds, e2 = result.end_time.seconds;
      // A window that ends inside the boot-up time cannot be voted for.
      p->wakeStart = s > boot ? s - boot : 0;
      p->wakeEnd = e2 > boot ? e2 - boot : 0;
      p->rangeFlag = result.wakeup_type;
      PSM_INFO(" PSM zubo wakeup start time %lu end time %lu ", static_cast<unsigned long>(p->wakeStart),
               static_cast<unsigned long>(p->wakeEnd));
      if (p->wakeStart == 0 || p->wakeEnd == 0 || p->wakeEnd < p->wakeStart) {
        PSM_ERROR(" PSM vote cancelled due to wrong interval ");
        r = -1;
      }
    }
  }
  lwm2m_free(intervals);
  g_bootstrapWait = false;
  return r;
}

int lwm2m_psm_vote(lwm2m_context_t *ctx) {
  lwm2m_psm_context_t *p = psm_of(ctx);
  if (p == nullptr) return -2;
  if (p->voted) {
    int r = lwm2m_psm_cancel_vote(ctx);
    if (r != 0) {
      PSM_ERROR(" LWM2M cancel vote failed.");
      return r;
    }
  }
  if (p->voted) return 0;
  PSM_INFO(" PSM total active count %d ", p->nodeCount);
  psm_info_with_range range{};
  range.active_time = 0;
  range.start_time = seconds_record(p->wakeStart);
  range.end_time = seconds_record(p->wakeEnd);
  range.wakeup_type = p->rangeFlag;
  int32_t r = zubo_PSM_Client_Enter_Psm_With_Range(p->clientId, &range);
  if (r != 0) {
    PSM_ERROR(" LWM2M PSM vote returned with error %d .", static_cast<int>(r));
    vekt_mutex_guard hold(&p->mutex);
    p->state = 0;
    return r;
  }
  PSM_INFO(" LWM2M voted for PSM successfully.");
  vekt_mutex_guard hold(&p->mutex);
  p->voted = 1;
  p->voteTime = lwm2m_gettime();
  for (lwm2m_psm_node_t *n = p->nodes; n != nullptr; n = n->next)
    if (n->flags != 0) {
      n->flags = 0;
      n->active = 0;
    }
  return 0;
}

int lwm2m_psm_report(lwm2m_context_t *ctx, uint16_t shortID, const lwm2m_uri_t *uri, uint8_t type, uint8_t event) {
  if (!lwm2m_psm_feature) return 0;
  if (psm_of(ctx) == nullptr) return -2;
  if (type == 0) type = LWM2M_PSM_NODE_SERVER;
  if (type == LWM2M_PSM_NODE_OBSERVATION && uri == nullptr) return -2;
  switch (event) {
    case LWM2M_PSM_RECOMPUTE:
    case LWM2M_PSM_CHANGED: {
      const int r = lwm2m_psm_update_node(ctx, shortID, uri, type, event);
      // A server the coordination has not met yet gets its node now, so
      // that its timers are counted before the next vote.
      return r == -7 ? lwm2m_psm_add_node(ctx, shortID, uri, type) : r;
    }
    case LWM2M_PSM_ALL_CHANGED: {
      const int r = lwm2m_psm_update_node(ctx, shortID, uri, type, event);
      if (r != 0 || shortID == 0 || lwm2m_psm_find_node(ctx, shortID, uri, type) != nullptr) return r;
      return lwm2m_psm_add_node(ctx, shortID, uri, type);
    }
    default: return -1;
  }
}

void lwm2m_psm_step(lwm2m_context_t *ctx, uint32_t now, uint32_t *timeout) {
  lwm2m_psm_context_t *p = psm_of(ctx);
  if (p == nullptr) {
    PSM_ERROR(" PSM context is not defined.");
    return;
  }
  if (!p->enabled) {
    PSM_INFO(" PSM is not enabled.");
    return;
  }
  bool computed = false;
  for (bool again = true; again;) {
    again = false;
    switch (p->state) {
      case 0:
        PSM_INFO(" Going to PSM compute state.");
        if (lwm2m_psm_compute(ctx) == 0) {
          vekt_mutex_guard hold(&p->mutex);
          p->state = 1;
          computed = true;
        }
        break;
      case 1: {
        uint64_t expiry = static_cast<uint64_t>(p->voteTime) + p->wakeStart + lwm2m_service_cfg.BOOT_UP_SLEEP_TIME;
        if (p->voted && expiry <= now) {
          PSM_INFO(" PSM unvote due to PSM time expiry.");
          vekt_mutex_guard hold(&p->mutex);
          p->voted = 0;
          p->voteTime = 0;
          p->state = 0;
          again = true;
          break;
        }
        if (p->voted && timeout != nullptr && expiry - now < *timeout) *timeout = static_cast<uint32_t>(expiry - now);
        if (lwm2m_psm_has_changes(ctx)) {
          vekt_mutex_guard hold(&p->mutex);
          p->state = 0;
          again = true;
        }
        break;
      }
      default: break;
    }
  }
  uint64_t awakeUntil = static_cast<uint64_t>(lwm2m_last_active_time) + lwm2m_service_cfg.ACK_TIMEOUT;
  if (timeout != nullptr && awakeUntil > now && awakeUntil - now < *timeout) *timeout = static_cast<uint32_t>(awakeUntil - now);
  if (computed) lwm2m_psm_vote(ctx);
}

}  // extern "C"
