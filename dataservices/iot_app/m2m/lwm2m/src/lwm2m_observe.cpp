// Observations of the servers on objects, instances and resources: which
// server watches which path with which attributes, when a notification is
// due (value changes gated by pmin, gt / lt / st, pmax), the non-confirmable
// notifications themselves, the queue that holds them while a server is
// disabled or the client sleeps, and "/datatx/lwm2m/observation_pr", which
// keeps the watchers across restarts. Runs on the client thread; only
// lwm2m_resource_value_changed is called from elsewhere, and it touches
// nothing but the watchers' update bytes.
#include <math.h>
#include <string.h>

#include "efs.h"
#include "lwm2m_service.h"
#include "zubo_coap.h"

// Log lines carry this string as their file name, not the name of this source, so a search through
// logs has to use it.
#define OBS_FILE "observe.c"
#define NULL_ARG(name) \
  lwm2m_log(OBS_FILE, __LINE__, LWM2M_LOG_ERROR, "fun [%s] file [%s]  Passed  Argument is NULL\n", name, OBS_FILE)
#define OBS_INFO(...) lwm2m_log(OBS_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)
#define OBS_ERROR(...) lwm2m_log(OBS_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)

namespace {

// Requests and deletions on this object also raise LWM2M_SIG_LOCATION_PERIODS, and its response
// carries an Observe value only while a tracking session runs.
constexpr uint16_t kLocationObject = 6;
// Conditions on the value itself. They are evaluated only for a single integer or float resource,
// and a watcher with any of them set is not notified for a mere change.
constexpr uint8_t kNumericBits = LWM2M_ATTR_FLAG_GREATER_THAN | LWM2M_ATTR_FLAG_LESS_THAN | LWM2M_ATTR_FLAG_STEP;
constexpr uint8_t kPeriodBits = LWM2M_ATTR_FLAG_MIN_PERIOD | LWM2M_ATTR_FLAG_MAX_PERIOD;
// Smallest float difference that counts as a change: 21.5 to 21.500001 is below it and ignored,
// 21.5 to 21.6 is a change.
constexpr double kFloatEpsilon = 0.00001;

// Returns a reference to the list head held in the context, so that callers can assign a new head
// or walk with a pointer to the link and unlink without treating the first node specially.
lwm2m_observed_t *&observed_list(lwm2m_context_t *ctx) {
  return *reinterpret_cast<lwm2m_observed_t **>(&ctx->observedList);
}
lwm2m_pending_notify_t *&pending_list(lwm2m_context_t *ctx) {
  return *reinterpret_cast<lwm2m_pending_notify_t **>(&ctx->pendingNotifications);
}

// The CoAP calls here take a 32-bit number for the session, made from the session pointer. It has
// to be derived afresh for each use, since the pointer changes when the session is rebuilt.
uint32_t session_id(const lwm2m_server_t *s) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->coapSession));
}

// Rewrites the whole file, not one record, so it is called after a state change is complete; with
// the configuration switch off nothing is written.
void store_if_enabled(lwm2m_context_t *ctx) {
  if (lwm2m_config.PER_REGSTATUS_FEAT) observe_storeObservations(ctx);
}

// Tells the power saving module, when that feature is on, that the timing of this observation
// changed. A watcher without a server has no short ID to report under and is passed over.
void psm_update(lwm2m_context_t *ctx, const lwm2m_server_t *s, const lwm2m_uri_t *uri, uint8_t mode) {
  if (lwm2m_psm_feature && s != nullptr) lwm2m_psm_update_node(ctx, s->shortID, uri, LWM2M_PSM_NODE_OBSERVATION, mode);
}
void psm_remove(lwm2m_context_t *ctx, const lwm2m_server_t *s, const lwm2m_uri_t *uri) {
  if (lwm2m_psm_feature && s != nullptr) lwm2m_psm_remove_node(ctx, s->shortID, uri, LWM2M_PSM_NODE_OBSERVATION);
}

// A queued notification keeps its payload and its Observe value, not a
// CoAP message: the server's session may be rebuilt while it waits.
struct queued_notify {
  // Chosen when the payload was serialized; kept because the watcher's own format may be replaced
  // by a new request before the entry is sent.
  uint16_t format;
  uint32_t counter;
  size_t length;
  // Start of a payload of length bytes that runs past the struct; prv_addPendingNotify allocates
  // the struct and the length together in one block.
  uint8_t payload[1];
};

// Both parts are needed: a server that is deregistered without the disabled flag gets nothing
// queued for it while the client is awake, whereas a disabled one may have its notifications
// stored.
bool disabled(const lwm2m_server_t *s) {
  return s->status == STATE_DEREGISTERED && (s->updateFlags & LWM2M_UPDATE_DISABLED) != 0;
}

// The next pointer is read before the node is freed. Queue entries that point to these watchers
// are not touched here, so the caller has to drop them first or empty the queue.
void free_watchers(lwm2m_watcher_t *w) {
  while (w != nullptr) {
    lwm2m_watcher_t *next = w->next;
    lwm2m_free(w->parameters);
    lwm2m_free(w);
    w = next;
  }
}

// Queued notifications of a watcher that goes away must not outlive it.
void drop_pending_of(lwm2m_context_t *ctx, const lwm2m_watcher_t *w) {
  // Entries are matched by the watcher's address alone. The link pointer advances only past
  // entries that stay; after a removal it already points at the follower, so neighbouring entries
  // of the same watcher are caught too.
  for (lwm2m_pending_notify_t **pp = &pending_list(ctx); *pp != nullptr;) {
    lwm2m_pending_notify_t *n = *pp;
    if (n->watcher != w) {
      pp = &n->next;
      continue;
    }
    *pp = n->next;
    lwm2m_free(n->message);
    lwm2m_free(n);
  }
}

lwm2m_watcher_t *server_watcher_at(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_server_t *server) {
  lwm2m_observed_t *o = prv_findObserved(ctx, uri);
  return o != nullptr ? prv_findWatcher(o, server) : nullptr;
}

// The watcher whose attributes a resource- or instance-level watcher
// inherits for one period bit.
lwm2m_watcher_t *find_inherited(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_server_t *server, uint8_t bit) {
  // Works on a copy with path bits stripped level by level. For /3/0/9 it tries the server's
  // watcher on /3/0 and takes it if that has the bit set, else the one on /3. The result may lack
  // the bit or be null, and callers then use the server's default.
  lwm2m_uri_t u = *uri;
  if (LWM2M_URI_IS_SET_RESOURCE(&u)) {
    u.flag &= ~LWM2M_URI_FLAG_RESOURCE_ID;
    lwm2m_observed_t *inst = prv_findObserved(ctx, &u);
    u.flag &= ~LWM2M_URI_FLAG_INSTANCE_ID;
    if (inst == nullptr) {
      OBS_INFO("Observed list not found for URI \n");
      return server_watcher_at(ctx, &u, server);
    }
    lwm2m_watcher_t *w = prv_findWatcher(inst, server);
    // An instance record watched only by other servers ends the search here, so the server's
    // default period applies.
    if (w == nullptr) return nullptr;
    if (w->parameters != nullptr && (w->parameters->toSet & bit)) return w;
    return server_watcher_at(ctx, &u, server);
  }
  if (LWM2M_URI_IS_SET_INSTANCE(&u)) {
    // An instance has one level above it. The object's watcher is returned without testing the
    // bit, as the callers test it themselves.
    u.flag &= ~LWM2M_URI_FLAG_INSTANCE_ID;
    lwm2m_watcher_t *w = server_watcher_at(ctx, &u, server);
    if (w == nullptr) OBS_INFO("Observed list not found for URI \n");
    return w;
  }
  return nullptr;
}

bool is_number(const lwm2m_data_t *d) { return d->type == LWM2M_TYPE_INTEGER || d->type == LWM2M_TYPE_FLOAT; }

// The value of a numeric record as the watcher keeps it; false when it
// does not decode.
bool read_number(const lwm2m_data_t *d, int64_t *i, double *f) {
  // An integer is also given as a double, so that the threshold tests can use one type; the exact
  // integer stays in *i for change detection and for the step difference.
  if (d->type == LWM2M_TYPE_INTEGER) {
    if (lwm2m_data_decode_int(d, i) != 1) return false;
    *f = static_cast<double>(*i);
    return true;
  }
  if (lwm2m_data_decode_float(d, f) != 1) return false;
  return true;
}

// lastValue is the reference for later comparisons: the value last notified or queued, not the
// last one read. The member written has to follow the record's type, because step_watcher reads
// back the member of that type.
void keep_value(lwm2m_watcher_t *w, const lwm2m_data_t *d, int64_t i, double f) {
  if (d->type == LWM2M_TYPE_INTEGER)
    w->lastValue.asInteger = i;
  else
    w->lastValue.asFloat = f;
}

// The wait is shared by all watchers of a pass, so each may shorten it but not lengthen it.
void lower(uint32_t *timeout, uint32_t seconds) {
  if (seconds < *timeout) *timeout = seconds;
}

// Whether the watcher's minimum period since its last notification still
// runs, and *left, what remains of it in whole seconds rounded up. In the
// second it ends in, the milliseconds of the last notification decide: the
// second alone would let a notification go up to a second early.
bool in_min_period(const lwm2m_watcher_t *w, uint32_t minPeriod, uint32_t now, uint32_t *left) {
  // The sum is taken in 64 bits so that a very long period cannot wrap round and appear to be
  // over. With lastTime 100 and a period of 10, a now of 107 leaves 3 seconds.
  if (static_cast<uint64_t>(w->lastTime) + minPeriod > now) {
    *left = static_cast<uint32_t>(w->lastTime + minPeriod - now);
    return true;
  }
  // A reading that is not of lastTime's second (or the next, read just
  // after it turned) belongs to an older lastTime.
  const uint64_t stamp = w->lastTimeMs, second = stamp / 1000u;
  // A stamp of 0 is what observe_restoreObservations leaves, as the file holds no milliseconds;
  // whole seconds then decide alone.
  if (stamp == 0 || second < w->lastTime || second > static_cast<uint64_t>(w->lastTime) + 1u) return false;
  // Take a notification at 100900 ms with a period of 10. In second 110 the test above no longer
  // holds, but due is 110900; at 110200 ms there are 700 ms left, which round up to 1 second.
  const uint64_t due = stamp + static_cast<uint64_t>(minPeriod) * 1000u, ms = lwm2m_gettime_ms();
  if (ms >= due) return false;
  *left = static_cast<uint32_t>((due - ms + 999u) / 1000u);
  return true;
}

// Lowers the wait to the end of the watcher's minimum period, or to 0
// once that has passed.
void lower_to_pmin(uint32_t *timeout, const lwm2m_watcher_t *w, uint32_t minPeriod, uint32_t now) {
  uint32_t left = 0;
  if (in_min_period(w, minPeriod, now, &left))
    lower(timeout, left);
  else
    *timeout = 0;
}

// Builds a notification of the watcher: non-confirmable 2.05 with its
// content format and payload; token and Observe are added where it goes out.
void *build_message(const lwm2m_watcher_t *w, uint16_t format, const uint8_t *buffer, size_t length) {
  // Returns null when no message can be created. The caller then has nothing to free, and in
  // step_watcher lastTime stays as it was, so the notification is due again in a later pass.
  void *m = nullptr;
  uint32_t cid = session_id(w->server);
  if (zubo_Coap_Init_Message(cid, &m, COAP_TYPE_NON, COAP_205_CONTENT) != 0 || m == nullptr) return nullptr;
  // The header call takes the address of the number, so the 16-bit format is first widened to the
  // same 32-bit type that the Observe value uses.
  uint32_t cf = format;
  zubo_Coap_Set_Header(cid, m, ZUBO_COAP_HDR_CONTENT_FORMAT, &cf, 0);
  if (length > 0) zubo_Coap_Set_Payload(cid, m, buffer, static_cast<uint32_t>(length));
  return m;
}

// The token is the one from the server's observe request, which is how CoAP lets it match a
// notification to its observation. The counter is a parameter because a queued notification
// carries the value it got when it was queued.
void set_token_and_observe(const lwm2m_watcher_t *w, void *m, uint32_t counter) {
  uint32_t cid = session_id(w->server);
  if (w->tokenLen > 0) zubo_Coap_Set_Header(cid, m, ZUBO_COAP_HDR_TOKEN, w->token, w->tokenLen);
  zubo_Coap_Set_Header(cid, m, ZUBO_COAP_HDR_OBSERVE, &counter, 0);
}

// Sends the message and frees it. The message is the session's: it is
// freed while the session still stands, and only then does a failed send
// close the session. The watcher moves on as if the notification had gone:
// the session is rebuilt and the next period notifies again.
bool send_and_free(lwm2m_watcher_t *w, void *m) {
  coap_send_params p{};
  // The address of lastMid goes along as the place for the message ID; observe_cancel compares
  // lastMid when a cancellation arrives with a message ID instead of a path.
  p.mid_out = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&w->lastMid));
  // Taken once before sending, so that the send and the free name the same session.
  const uint32_t cid = session_id(w->server);
  const bool sent = zubo_Coap_Send_Message(cid, m, &p) == 0;
  zubo_Coap_Free_Message(cid, m);
  if (!sent) lwm2m_close_server_session(w->server);
  return sent;
}

// The pending queue, while the client is awake: a registered server's
// queued notifications go out in order; a disabled server's stay.
void send_pending(lwm2m_context_t *ctx, uint32_t now) {
  // Each removal starts the scan again from the head. Going on with the loop's own step would skip
  // the entry that moved up, or follow a null link when the last entry was removed.
  for (bool restart = true; restart;) {
    restart = false;
    for (lwm2m_pending_notify_t **pp = &pending_list(ctx); *pp != nullptr; pp = &(*pp)->next) {
      lwm2m_pending_notify_t *n = *pp;
      if (n->watcher == nullptr || n->watcher->server == nullptr) return;
      lwm2m_watcher_t *w = n->watcher;
      if (n->message == nullptr) {
        *pp = n->next;
        lwm2m_free(n);
        restart = true;
        break;
      }
      // The entry stays in place and the scan goes on, so one disabled server does not hold up the
      // entries of others.
      if (disabled(w->server)) {
        OBS_INFO("server: %d is in disable timeout\n ", w->server->shortID);
        continue;
      }
      if (w->server->status != STATE_REGISTERED) continue;
      *pp = n->next;
      OBS_INFO("Sending pending notify for watcherP: %p to server : %d\n", static_cast<void *>(w), w->server->shortID);
      // Mirrors the increment the caller made after prv_addPendingNotify; the count is what the
      // storage limit is checked against.
      if (w->pendingCount > 0) w->pendingCount--;
      // The periods restart at the time of sending, not of queueing, so the pass that follows sees
      // a fresh minimum period for this watcher.
      observe_set_last_time(w, now);
      auto *q = static_cast<queued_notify *>(n->message);
      // The message is built here, on the session the server has now. Whether or not building or
      // sending works, the entry is used up below and not tried again.
      if (void *m = build_message(w, q->format, q->payload, q->length)) {
        set_token_and_observe(w, m, q->counter);
        send_and_free(w, m);
      }
      w->pminWaitCount = 0;
      w->update = 0;
      lwm2m_free(q);
      lwm2m_free(n);
      store_if_enabled(ctx);
      restart = true;
      break;
    }
  }
}

// Object 15's resources 3 and 4 notify only while the instance's flag is set.
bool skipped_by_object15(const lwm2m_observed_t *o) {
  if (o->uri.objectId != 15 || !LWM2M_URI_IS_SET_RESOURCE(&o->uri)) return false;
  if (o->uri.resourceId != 3 && o->uri.resourceId != 4) return false;
  if (lwm2m_neighbours.object15_query == nullptr) return false;
  // Starts at 1 so that a query which leaves it alone does not suppress anything: skipping takes
  // both a 2.04 result and a flag of 0.
  uint8_t flag = 1;
  return lwm2m_neighbours.object15_query(o->uri.instanceId, o->uri.resourceId, &flag) == COAP_204_CHANGED &&
         flag == 0;
}

// end_record makes observe_step leave the remaining watchers of the same path for this pass,
// because the value could not be read or serialized; other paths are still handled.
enum class watcher_verdict { next_watcher, end_record };

// One active watcher in one pass of the step.
watcher_verdict step_watcher(lwm2m_context_t *ctx, lwm2m_observed_t *o, lwm2m_watcher_t *w, uint32_t now,
                             uint32_t *timeout) {
  // Runs in a fixed order: read the value, decide whether a change or the maximum period makes a
  // notification due, then send, queue or drop it, and last shorten the wait. Except for a failed
  // build, every path ends at the common release of data at the bottom.
  lwm2m_uri_t uri = o->uri;
  int size = 0;
  lwm2m_data_t *data = nullptr;
  bool haveValue = false, numeric = false, readFailed = false, notify = false, sent = false;
  int64_t newInt = 0;
  double newFloat = 0;
  watcher_verdict verdict = watcher_verdict::next_watcher;

  // Only a resource is read up front, since there is one value to compare. For an object or
  // instance the content is read later, and only if a notification is due.
  if (LWM2M_URI_IS_SET_RESOURCE(&uri)) {
    uint8_t r = object_readData(ctx, &uri, &size, &data, w->server);
    if (r != COAP_205_CONTENT || data == nullptr) {
      readFailed = true;
    } else {
      haveValue = true;
      if (size == 1 && is_number(&data[0])) {
        if (!read_number(&data[0], &newInt, &newFloat)) {
          readFailed = true;
        } else {
          numeric = true;
          // For numbers the update mark is computed afresh against the last notified value,
          // whatever lwm2m_resource_value_changed had set. A value that went 20, 25, 20 between
          // two notifications is thus no change. Other types keep the mark they were given.
          if (data[0].type == LWM2M_TYPE_INTEGER)
            w->update = newInt != w->lastValue.asInteger;
          else
            w->update = fabs(newFloat - w->lastValue.asFloat) >= kFloatEpsilon;
        }
      }
    }
  }
  if (!readFailed) {
    uint32_t minPeriod = observe_minPeriod(ctx, &uri, w);
    uint32_t maxPeriod = observe_maxPeriod(ctx, &uri, w);
    // A maximum period shorter than the minimum is contradictory and is ignored: with pmin 60 and
    // pmax 30 the watcher behaves as if it had no pmax.
    if (maxPeriod < minPeriod) maxPeriod = 0;
    // With equal periods this block is skipped and the maximum period alone decides: with both at
    // 60, a change waits for the regular notification at 60 seconds.
    if ((minPeriod < maxPeriod || maxPeriod == 0) && w->update) {
      const lwm2m_attributes_t *a = w->parameters;
      if (a == nullptr || a->toSet == 0) {
        OBS_INFO("Notify with no conditions for watcher :%p", static_cast<void *>(w));
        notify = true;
      } else {
        // The thresholds and the step apply to a single number. With such a condition set on text,
        // or on an instance or object, no change triggers a notification, and only the maximum
        // period does.
        if ((a->toSet & kNumericBits) && numeric) {
          double last = data[0].type == LWM2M_TYPE_INTEGER ? static_cast<double>(w->lastValue.asInteger)
                                                            : w->lastValue.asFloat;
          // A crossing counts in both directions and needs the values strictly on either side.
          // With lt 10 and 12 last notified, a reading of 10 is no crossing; the reference stays
          // 12, so a following 9 is one.
          if ((a->toSet & LWM2M_ATTR_FLAG_LESS_THAN) &&
              ((newFloat < a->lessThan && last > a->lessThan) || (newFloat > a->lessThan && last < a->lessThan))) {
            OBS_INFO("Notify on lower treshold crossing for watcher :%p", static_cast<void *>(w));
            notify = true;
          }
          // Same test against gt: with gt 30 and 28 last notified, 31 triggers; once 31 has been
          // notified, 33 does not, and 29 triggers again.
          if ((a->toSet & LWM2M_ATTR_FLAG_GREATER_THAN) &&
              ((newFloat < a->greaterThan && last > a->greaterThan) ||
               (newFloat > a->greaterThan && last < a->greaterThan))) {
            OBS_INFO("Notify on lower upper crossing for watcher :%p", static_cast<void *>(w));
            notify = true;
          }
          // The conditions are alternatives, so a large enough step notifies even without a
          // crossing. Integers are subtracted as integers first, which keeps small differences
          // between large values exact. With st 5 and a reference of 20, both 25 and 15 trigger.
          if (a->toSet & LWM2M_ATTR_FLAG_STEP) {
            double diff = data[0].type == LWM2M_TYPE_INTEGER
                              ? static_cast<double>(newInt - w->lastValue.asInteger)
                              : newFloat - w->lastValue.asFloat;
            if (fabs(diff) >= a->step) {
              OBS_INFO("Notify on step condition for watcher :%p", static_cast<void *>(w));
              notify = true;
            }
          }
        }
        // If the attributes hold periods but no numeric condition, every change qualifies and the
        // periods only set its timing.
        if (!notify && (a->toSet & kPeriodBits) && (a->toSet & kNumericBits) == 0) notify = true;
      }
      if (notify) {
        uint32_t left = 0;
        // A change inside the minimum period is put off, not lost: neither the reference value nor
        // lastTime moves, so a later pass judges it again, and the wait is cut to the rest of the
        // period.
        if (in_min_period(w, minPeriod, now, &left)) {
          lower(timeout, left);
          notify = false;
          psm_update(ctx, w->server, &uri, LWM2M_PSM_RECOMPUTE);
        } else {
          OBS_INFO("Notify on minimal period for watcher :%p", static_cast<void *>(w));
        }
      }
    }
    // The maximum period asks for a notification even when the value is unchanged. It is tested
    // after the change conditions, so a change that is due now is not announced a second time.
    if (!notify && maxPeriod != 0) {
      OBS_INFO("Max period is %d", static_cast<int>(maxPeriod));
      // Added in 64 bits so that a huge period cannot wrap. With lastTime 100 and pmax 300 the
      // notification is due from second 400 on.
      if (static_cast<uint64_t>(w->lastTime) + maxPeriod <= now) {
        OBS_INFO("Notify on maximal period for watcher :%p", static_cast<void *>(w));
        notify = true;
      }
      lower_to_pmin(timeout, w, minPeriod, now);
    }
    psm_update(ctx, w->server, &uri, LWM2M_PSM_RECOMPUTE);

    if (notify) {
      uint8_t *buffer = nullptr;
      size_t length = 0;
      // A local copy, because serializing takes it by address and may settle on another format;
      // the message or queue entry uses the result while the watcher keeps what the server asked
      // for.
      uint16_t format = w->format;
      bool built = false;
      // A resource is serialized from the value judged above, so what is sent is what was
      // compared. A second read could return a different value.
      if (haveValue) {
        length = lwm2m_data_serialize(&uri, size, data, &format, &buffer);
        built = length > 0;
      } else {
        int n = 0;
        lwm2m_data_t *d = nullptr;
        built = object_read(ctx, &uri, &format, &buffer, &length, &n, &d, w->server) == COAP_205_CONTENT;
        lwm2m_data_free(n, d);
      }
      // Nothing has been sent or queued yet, so both allocations are released here and the
      // watcher's state stays unchanged. An empty serialization of a resource counts as a failure
      // too.
      if (!built) {
        lwm2m_free(buffer);
        lwm2m_data_free(size, data);
        return watcher_verdict::end_record;
      }
      // A disabled server's session went with its deregistration: its
      // notification is queued from the payload alone, no message built.
      void *m = disabled(w->server) ? nullptr : build_message(w, format, buffer, length);
      if (disabled(w->server)) {
        // Without storing, the notification is dropped and the watcher's time and reference value
        // stay as they are, so it can become due again later.
        if (!w->server->storeNotifications) {
          OBS_INFO("Skip sending observe operation as device is disabled\n");
        } else {
          // The queued value becomes the reference, so that the next pass does not queue the same
          // change again.
          if (numeric && w->update) keep_value(w, &data[0], newInt, newFloat);
          OBS_INFO("Adding notifications into pending list for disable timeout\n");
          // The count is raised only if the entry was really stored; prv_addPendingNotify itself
          // lowers it when it makes room.
          if (prv_addPendingNotify(ctx, w, format, buffer, length) == 0) w->pendingCount++;
          observe_set_last_time(w, now);
        }
      } else if (m != nullptr) {
        if (!lwm2m_sleep_state && w->server->status == STATE_REGISTERED) {
          observe_set_last_time(w, now);
          psm_update(ctx, w->server, &uri, LWM2M_PSM_CHANGED);
          // The counter advances even if the send then fails. A gap does no harm, as the Observe
          // value serves to order notifications, not to count them.
          set_token_and_observe(w, m, w->counter++);
          OBS_INFO("Sending notify on watcher: %p to %d server\n", static_cast<void *>(w), w->server->shortID);
          send_and_free(w, m);
          // send_and_free has released the message; without this the common free below would
          // release it twice.
          m = nullptr;
          lwm2m_last_active_time = lwm2m_gettime();
          OBS_INFO("Last active time - %u\n", static_cast<unsigned>(lwm2m_last_active_time));
          w->update = 0;
          w->pminWaitCount = 0;
          // With no server and no path given, this reports to the power saving module for all
          // nodes, on top of the update for this path above.
          if (lwm2m_psm_feature) lwm2m_psm_update_node(ctx, 0, nullptr, 0, LWM2M_PSM_ALL_CHANGED);
          // Done only after the attempt to send, as the threshold and step tests above compare
          // with the old reference.
          if (numeric) keep_value(w, &data[0], newInt, newFloat);
          // Stored after counter, time and reference value have been updated, so the file
          // describes the state after this notification.
          store_if_enabled(ctx);
          sent = true;
          if (minPeriod == 0)
            *timeout = 0;
          else
            lower_to_pmin(timeout, w, minPeriod, now);
        } else if (!lwm2m_sleep_state) {
          // A server that is neither registered nor disabled gets nothing.
        } else {
          if (numeric && w->update) keep_value(w, &data[0], newInt, newFloat);
          OBS_INFO("Adding notifications of watcher %p into pending list for sleep state and send Reg update\n",
                   static_cast<void *>(w));
          if (prv_addPendingNotify(ctx, w, format, buffer, length) == 0) w->pendingCount++;
          // The flag limits this to one registration update per server until it is cleared,
          // however many notifications are queued during the sleep.
          if (!w->server->sleepRegUpdateSent) {
            OBS_INFO("Sending Reg update\n");
            if (lwm2m_services.update_registration != nullptr)
              lwm2m_services.update_registration(ctx, w->server->shortID, 0);
            w->server->sleepRegUpdateSent = 1;
          }
          observe_set_last_time(w, now);
        }
        // Reached with a message when it was queued instead of sent, or when the server is not
        // registered. The queue holds its own copy of the payload, so the message is not needed
        // any more.
        if (m != nullptr) zubo_Coap_Free_Message(session_id(w->server), m);
      }
      lwm2m_free(buffer);
    }
    // Counts the whole minimum periods that have passed without a change. The test on lastTime
    // keeps the unsigned subtraction from wrapping if lastTime lies at or after now.
    if (!sent && !w->update && w->lastTime < now) {
      // With lastTime 100, pmin 10 and now 135 the count is 3. A pmin of 0 gives 0, which also
      // avoids a division by zero.
      uint8_t count = minPeriod == 0 ? 0 : static_cast<uint8_t>((now - w->lastTime) / minPeriod);
      OBS_INFO("pmin_wait_count is %d", count);
      // Storing only when the count changes keeps the file from being rewritten on every pass in
      // which nothing happens.
      if (count != w->pminWaitCount) {
        w->pminWaitCount = count;
        store_if_enabled(ctx);
      }
    }
  } else {
    verdict = watcher_verdict::end_record;
  }
  lwm2m_data_free(size, data);
  // Looked up again because the read may have failed before the first lookup. It uses the current
  // lastTime, which a notification sent or queued above has just moved.
  uint32_t minPeriod = observe_minPeriod(ctx, &uri, w);
  OBS_INFO("Min period is %d", static_cast<int>(minPeriod));
  lower_to_pmin(timeout, w, minPeriod, now);
  return verdict;
}

// The stored numbers are written low byte first by shifting, so the file does not depend on the
// byte order or struct padding of the machine: 0x0102 becomes 02 01.
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// Stores the bit pattern of the double, so a threshold comes back exactly. memcpy is used because
// reading a double through an integer pointer is undefined.
void putd(uint8_t *p, double v) {
  uint64_t b;
  memcpy(&b, &v, 8);
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(b >> (8 * i));
}
double getd(const uint8_t *p) {
  uint64_t b = 0;
  for (int i = 0; i < 8; i++) b |= static_cast<uint64_t>(p[i]) << (8 * i);
  double v;
  memcpy(&v, &b, 8);
  return v;
}

// Lays out one watcher as a fixed-size record. The offsets have to stay in step with
// observe_restoreObservations, which reads the same positions; changing one side makes existing
// files unreadable.
void compose_record(uint8_t *rec, const lwm2m_observed_t *o, const lwm2m_watcher_t *w) {
  // Clears the gaps between fields as well, so no stack contents reach the file, and leaves the
  // attribute bytes at 0 for a watcher without attributes.
  memset(rec, 0, LWM2M_OBSERVATION_RECORD_SIZE);
  if (const lwm2m_attributes_t *a = w->parameters) {
    rec[0] = a->toSet;
    rec[1] = a->toClear;
    put32(rec + 4, a->minPeriod);
    put32(rec + 8, a->maxPeriod);
    putd(rec + 16, a->greaterThan);
    putd(rec + 24, a->lessThan);
    putd(rec + 32, a->step);
    // Marks that the watcher has attributes, so that restoring can tell a watcher with none from
    // one whose attribute values are all 0.
    rec[89] = 1;
  }
  put32(rec + 40, o->uri.flag);
  put16(rec + 44, o->uri.objectId);
  put16(rec + 46, o->uri.instanceId);
  put16(rec + 48, o->uri.resourceId);
  memcpy(rec + 52, w->token, sizeof w->token);
  // lastValue is copied as its 8 raw bytes without regard to whether it holds an integer or a
  // float; the type is known again when the resource is read.
  uint64_t last;
  memcpy(&last, &w->lastValue, 8);
  for (int i = 0; i < 8; i++) rec[64 + i] = static_cast<uint8_t>(last >> (8 * i));
  put32(rec + 72, w->tokenLen);
  put32(rec + 76, w->lastTime);
  put32(rec + 80, w->counter);
  put16(rec + 84, w->lastMid);
  // The server is stored by its short ID, as a pointer would mean nothing after a restart.
  put16(rec + 86, w->server != nullptr ? w->server->shortID : 0);
  rec[88] = w->active;
  put16(rec + 90, w->format);
  rec[92] = w->pminWaitCount;
}

}  // namespace

extern "C" {

// Finds the record for exactly this path: /3/0 does not match a record on /3 or on /3/0/9. IDs are
// compared only for the levels the path names, since the others have no meaning.
lwm2m_observed_t *prv_findObserved(lwm2m_context_t *ctx, const lwm2m_uri_t *uri) {
  if (ctx == nullptr || uri == nullptr) return nullptr;
  for (lwm2m_observed_t *o = observed_list(ctx); o != nullptr; o = o->next) {
    // Records keep only the object, instance and resource bits: a path down
    // to a resource instance is its resource's observation.
    constexpr uint32_t k_path = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID;
    if (o->uri.objectId != uri->objectId || (o->uri.flag & k_path) != (uri->flag & k_path)) continue;
    if (LWM2M_URI_IS_SET_INSTANCE(uri) && o->uri.instanceId != uri->instanceId) continue;
    if (LWM2M_URI_IS_SET_RESOURCE(uri) && o->uri.resourceId != uri->resourceId) continue;
    return o;
  }
  return nullptr;
}

// Takes the record out of the list without freeing it; a record that is not in the list changes
// nothing.
static void prv_unlinkObserved(lwm2m_context_t *ctx, lwm2m_observed_t *observed) {
  for (lwm2m_observed_t **pp = &observed_list(ctx); *pp != nullptr; pp = &(*pp)->next)
    if (*pp == observed) {
      *pp = observed->next;
      return;
    }
}

// A record has at most one watcher per server, because prv_getWatcher looks here before it creates
// one. The watcher found may be inactive.
lwm2m_watcher_t *prv_findWatcher(lwm2m_observed_t *observed, lwm2m_server_t *server) {
  if (observed == nullptr) return nullptr;
  for (lwm2m_watcher_t *w = observed->watcherList; w != nullptr; w = w->next)
    if (w->server == server) return w;
  return nullptr;
}

// Returns the server's watcher on the path and creates the record and watcher if needed. A new
// watcher is zeroed, hence inactive and without attributes; observe_handleRequest activates it,
// while observe_setParameters uses it only to hold attributes.
lwm2m_watcher_t *prv_getWatcher(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_server_t *server) {
  if (ctx == nullptr || uri == nullptr || server == nullptr) return nullptr;
  bool created = false;
  lwm2m_observed_t *o = prv_findObserved(ctx, uri);
  if (o == nullptr) {
    o = static_cast<lwm2m_observed_t *>(lwm2m_calloc(1, sizeof(lwm2m_observed_t)));
    if (o == nullptr) return nullptr;
    o->uri = *uri;
    // Bits below the resource level are cut off, in line with the comparison in prv_findObserved.
    o->uri.flag &= LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID;
    o->next = observed_list(ctx);
    observed_list(ctx) = o;
    created = true;
  }
  lwm2m_watcher_t *w = prv_findWatcher(o, server);
  if (w != nullptr) return w;
  w = static_cast<lwm2m_watcher_t *>(lwm2m_calloc(1, sizeof(lwm2m_watcher_t)));
  if (w == nullptr) {
    // A record made just now would stay behind without watchers, so it is taken back; one that
    // existed before belongs to other servers too and stays.
    if (created) {
      prv_unlinkObserved(ctx, o);
      lwm2m_free(o);
    }
    return nullptr;
  }
  w->server = server;
  w->next = o->watcherList;
  o->watcherList = w;
  if (lwm2m_psm_feature) lwm2m_psm_add_node(ctx, server->shortID, &o->uri, LWM2M_PSM_NODE_OBSERVATION);
  return w;
}

// The watcher's own attribute comes first, then that of the instance or object, then the server's
// default. If /3/0/9 has no pmax but the same server set 300 on /3/0, the result is 300. A result
// of 0 means no maximum period to step_watcher.
uint32_t observe_maxPeriod(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_watcher_t *w) {
  if (w->parameters != nullptr && (w->parameters->toSet & LWM2M_ATTR_FLAG_MAX_PERIOD)) return w->parameters->maxPeriod;
  lwm2m_watcher_t *i = find_inherited(ctx, uri, w->server, LWM2M_ATTR_FLAG_MAX_PERIOD);
  if (i != nullptr)
    return i->parameters != nullptr && (i->parameters->toSet & LWM2M_ATTR_FLAG_MAX_PERIOD)
               ? i->parameters->maxPeriod
               : i->server->defaultMaxPeriod;
  return w->server->defaultMaxPeriod;
}

// Same order of sources as observe_maxPeriod, but each period is resolved on its own: pmin may
// come from the resource and pmax from the object.
uint32_t observe_minPeriod(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_watcher_t *w) {
  if (w->parameters != nullptr && (w->parameters->toSet & LWM2M_ATTR_FLAG_MIN_PERIOD)) return w->parameters->minPeriod;
  lwm2m_watcher_t *i = find_inherited(ctx, uri, w->server, LWM2M_ATTR_FLAG_MIN_PERIOD);
  if (i != nullptr)
    return i->parameters != nullptr && (i->parameters->toSet & LWM2M_ATTR_FLAG_MIN_PERIOD)
               ? i->parameters->minPeriod
               : i->server->defaultMinPeriod;
  return w->server->defaultMinPeriod;
}

// Registers or cancels an observation as part of answering a read; size and data are the values
// just read for that response. In CoAP an Observe value of 0 registers and 1 cancels.
uint8_t observe_handleRequest(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_server_t *server, int size,
                              lwm2m_data_t *data, coap_packet *message, coap_packet *response) {
  if (ctx == nullptr || uri == nullptr || server == nullptr || data == nullptr || message == nullptr ||
      response == nullptr) {
    NULL_ARG("observe_handleRequest");
    return COAP_400_BAD_REQUEST;
  }
  uint32_t observe = 0;
  coap_packet_get_observe(message, &observe);
  if (observe == 1) {
    char path[32];
    lwm2m_uri_toString(uri, path, sizeof path, nullptr);
    OBS_INFO("Cancel observation for %s", path);
    // The ID 0xFFFF selects the search by path in observe_cancel. The answer is 2.05 whether or
    // not the server was watching the path.
    observe_cancel(ctx, 0xFFFF, server->coapSession, uri);
    if (lwm2m_neighbours.device_observation_ended != nullptr) lwm2m_neighbours.device_observation_ended(ctx, uri);
    return COAP_205_CONTENT;
  }
  if (observe != 0) return COAP_400_BAD_REQUEST;
  if (!LWM2M_URI_IS_SET_INSTANCE(uri) && LWM2M_URI_IS_SET_RESOURCE(uri)) return COAP_400_BAD_REQUEST;
  // The notifications carry the request's token, so without one the server could not match them to
  // this observation.
  if (message->token_len == 0) return COAP_400_BAD_REQUEST;
  // A format the client cannot send is refused before the watcher is made
  // active: a refused server must not receive notifications.
  uint16_t format = 0;
  // Only the first accepted format is looked at. Without the option the format stays 0.
  if (coap_option_is_set(message, COAP_OPT_ACCEPT) && message->accept_num > 0) {
    format = utils_convertMediaType(message->accept[0]);
    if (format == LWM2M_CONTENT_UNSUPPORTED) return COAP_406_NOT_ACCEPTABLE;
  }
  lwm2m_watcher_t *w = prv_getWatcher(ctx, uri, server);
  if (w == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  // CoAP tokens have at most 8 bytes, and the copy below relies on this limit.
  w->tokenLen = message->token_len > 8 ? 8 : message->token_len;
  memcpy(w->token, message->token, w->tokenLen);
  w->active = 1;
  // The response itself delivers the current value, so both periods start here and not at the
  // first notification.
  observe_set_last_time(w, lwm2m_gettime());
  if (uri->objectId == kLocationObject) lwm2m_raise_signal(LWM2M_SIG_LOCATION_PERIODS);
  lwm2m_raise_signal(LWM2M_SIG_PAUSE);
  w->format = format;
  if (LWM2M_URI_IS_SET_RESOURCE(uri) && size >= 1) {
    // The value in the response becomes the reference for change, threshold and step tests; it is
    // written straight into the member that matches its type.
    if (data[0].type == LWM2M_TYPE_INTEGER) {
      if (lwm2m_data_decode_int(&data[0], &w->lastValue.asInteger) != 1) return COAP_500_INTERNAL_SERVER_ERROR;
    } else if (data[0].type == LWM2M_TYPE_FLOAT) {
      if (lwm2m_data_decode_float(&data[0], &w->lastValue.asFloat) != 1) return COAP_500_INTERNAL_SERVER_ERROR;
    }
  }
  bool trackingless = uri->objectId == kLocationObject && (lwm2m_neighbours.location_tracking_session == nullptr ||
                                                           lwm2m_neighbours.location_tracking_session() == 0);
  if (!trackingless) {
    // The response takes the current counter and the increment follows, so the first notification
    // carries a higher value than the response, as ordering requires.
    coap_packet_set_observe(response, w->counter);
    w->counter++;
  }
  // prv_getWatcher adds a node only for a new watcher. One that was cancelled earlier still exists
  // but lost its node in observe_cancel, so it is added again here.
  if (lwm2m_psm_feature) lwm2m_psm_add_node(ctx, server->shortID, uri, LWM2M_PSM_NODE_OBSERVATION);
  return COAP_205_CONTENT;
}

// Has two ways to search: by path, with mid 0xFFFF and a uri, or by message ID, with a null uri. A
// uri together with another mid finds nothing. Both ways also require the session to match, since
// IDs and paths repeat between servers.
void observe_cancel(lwm2m_context_t *ctx, uint16_t mid, void *session, const lwm2m_uri_t *uri) {
  if (ctx == nullptr) {
    NULL_ARG("observe_cancel");
    return;
  }
  lwm2m_watcher_t *found = nullptr;
  lwm2m_observed_t *where = nullptr;
  if (mid == 0xFFFF && uri != nullptr) {
    lwm2m_observed_t *o = prv_findObserved(ctx, uri);
    for (lwm2m_watcher_t *w = o != nullptr ? o->watcherList : nullptr; w != nullptr && found == nullptr; w = w->next)
      if (w->server != nullptr && utils_isSameSession(w->server->coapSession, session)) found = w, where = o;
  } else if (uri == nullptr) {
    for (lwm2m_observed_t *o = observed_list(ctx); o != nullptr && found == nullptr; o = o->next)
      for (lwm2m_watcher_t *w = o->watcherList; w != nullptr && found == nullptr; w = w->next)
        if (w->active && w->lastMid == mid && w->server != nullptr &&
            utils_isSameSession(w->server->coapSession, session))
          found = w, where = o;
  }
  if (found != nullptr) {
    // The watcher is only switched off, not freed, so attributes the server wrote for this path
    // remain and apply if it observes again.
    found->active = 0;
    psm_remove(ctx, found->server, &where->uri);
  }
  // The file and the signal follow even when no watcher was found.
  store_if_enabled(ctx);
  lwm2m_raise_signal(LWM2M_SIG_LOCATION_PERIODS);
}

// Removes the records at and below an object or instance, for all servers. A resource ID in the
// path is ignored. Deleting /1/0 takes the records on /1/0 and /1/0/1 but leaves the one on /1;
// deleting /1 takes them all.
void observe_delete(lwm2m_context_t *ctx, const lwm2m_uri_t *uri) {
  if (ctx == nullptr || uri == nullptr) {
    NULL_ARG("observe_delete");
    return;
  }
  for (lwm2m_observed_t **pp = &observed_list(ctx); *pp != nullptr;) {
    lwm2m_observed_t *o = *pp;
    bool match = o->uri.objectId == uri->objectId &&
                 (!LWM2M_URI_IS_SET_INSTANCE(uri) ||
                  (LWM2M_URI_IS_SET_INSTANCE(&o->uri) && o->uri.instanceId == uri->instanceId));
    if (!match) {
      pp = &o->next;
      continue;
    }
    for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next) {
      // Nodes and queue entries go before the watchers are freed, because an entry left in the
      // queue would later be sent through a dangling pointer.
      psm_remove(ctx, w->server, &o->uri);
      drop_pending_of(ctx, w);
    }
    free_watchers(o->watcherList);
    *pp = o->next;
    OBS_INFO("Removed observedP  %p from list\n", static_cast<void *>(o));
    lwm2m_free(o);
  }
  store_if_enabled(ctx);
  if (uri->objectId == kLocationObject) lwm2m_raise_signal(LWM2M_SIG_LOCATION_PERIODS);
}

// Has to run while the server structure still exists, as the short ID is read through each
// watcher. The file is not rewritten here; on restore, records whose server is not found are
// skipped.
void observe_remove_server(lwm2m_context_t *ctx, uint16_t shortID) {
  if (ctx == nullptr) return;
  for (lwm2m_observed_t **pp = &observed_list(ctx); *pp != nullptr;) {
    lwm2m_observed_t *o = *pp;
    for (lwm2m_watcher_t **wp = &o->watcherList; *wp != nullptr;) {
      lwm2m_watcher_t *w = *wp;
      if (w->server == nullptr || w->server->shortID != shortID) {
        wp = &w->next;
        continue;
      }
      psm_remove(ctx, w->server, &o->uri);
      drop_pending_of(ctx, w);
      *wp = w->next;
      lwm2m_free(w->parameters);
      lwm2m_free(w);
    }
    // The record goes with its last watcher, so that no path is stepped that nobody watches.
    if (o->watcherList == nullptr) {
      *pp = o->next;
      lwm2m_free(o);
    } else {
      pp = &o->next;
    }
  }
}

// Releases memory only. The stored file stays untouched, so the observations can be restored at
// the next start.
void observe_free_all(lwm2m_context_t *ctx) {
  if (ctx == nullptr) return;
  while (lwm2m_pending_notify_t *n = pending_list(ctx)) {
    pending_list(ctx) = n->next;
    lwm2m_free(n->message);
    lwm2m_free(n);
  }
  while (lwm2m_observed_t *o = observed_list(ctx)) {
    observed_list(ctx) = o->next;
    free_watchers(o->watcherList);
    lwm2m_free(o);
  }
}

// Merges attributes a server writes into its watcher on the path, creating an inactive watcher if
// it does not observe the path yet. Bits in toSet take new values, bits in toClear drop old ones,
// and the rest stay.
uint8_t observe_setParameters(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_server_t *server,
                              lwm2m_attributes_t *attributes) {
  if (ctx == nullptr || uri == nullptr || server == nullptr || attributes == nullptr) {
    NULL_ARG("observe_setParameters");
    return COAP_400_BAD_REQUEST;
  }
  if (!LWM2M_URI_IS_SET_INSTANCE(uri) && LWM2M_URI_IS_SET_RESOURCE(uri)) return COAP_400_BAD_REQUEST;
  lwm2m_uri_t u = *uri;
  uint8_t r = object_checkReadable(ctx, &u, server);
  if (r != COAP_205_CONTENT) return r;
  if (attributes->toSet & kNumericBits) {
    r = object_checkNumeric(ctx, &u, server);
    if (r != COAP_205_CONTENT) return r;
  }
  // The combination is checked before anything is created or stored, so
  // that a refused request leaves no trace.
  lwm2m_observed_t *o = prv_findObserved(ctx, uri);
  lwm2m_watcher_t *existing = prv_findWatcher(o, server);
  const lwm2m_attributes_t *old = existing != nullptr ? existing->parameters : nullptr;
  // Whether an attribute will be in force after the request: set by it, or set before and not
  // cleared by it. This lets a request with gt alone be checked against an lt written earlier.
  auto effective = [&](uint8_t bit) {
    return (attributes->toSet & bit) != 0 || (old != nullptr && (old->toSet & bit) && !(attributes->toClear & bit));
  };
  auto value = [&](uint8_t bit, double mine, double theirs) {
    return (attributes->toSet & bit) ? mine : theirs;
  };
  // The check applies only if both thresholds will be in force. They are compared as floats, not
  // as the doubles that are stored.
  if (effective(LWM2M_ATTR_FLAG_GREATER_THAN) && effective(LWM2M_ATTR_FLAG_LESS_THAN)) {
    float gt = static_cast<float>(value(LWM2M_ATTR_FLAG_GREATER_THAN, attributes->greaterThan,
                                        old != nullptr ? old->greaterThan : 0.0));
    float lt = static_cast<float>(value(LWM2M_ATTR_FLAG_LESS_THAN, attributes->lessThan,
                                        old != nullptr ? old->lessThan : 0.0));
    if (effective(LWM2M_ATTR_FLAG_STEP)) {
      float st = static_cast<float>(value(LWM2M_ATTR_FLAG_STEP, attributes->step, old != nullptr ? old->step : 0.0));
      // The band between the thresholds has to be wider than two steps. With lt 10 and gt 30, st 5
      // passes as 20 < 30, while st 10 is refused as 30 < 30 fails.
      if (!(lt + 2 * st < gt)) return COAP_400_BAD_REQUEST;
    } else if (!(lt < gt)) {
      return COAP_400_BAD_REQUEST;
    }
  }
  lwm2m_watcher_t *w = prv_getWatcher(ctx, uri, server);
  if (w == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  // prv_getWatcher adds a power saving node for each new watcher, but one that only holds
  // attributes has no notifications to time, so its node is removed.
  if (lwm2m_psm_feature && !w->active) lwm2m_psm_remove_node(ctx, server->shortID, uri, LWM2M_PSM_NODE_OBSERVATION);
  if (w->parameters == nullptr) {
    // With nothing to set and no attributes yet, there is nothing to store, and the watcher keeps
    // its null pointer.
    if (attributes->toSet != 0) {
      w->parameters = static_cast<lwm2m_attributes_t *>(lwm2m_malloc(sizeof(lwm2m_attributes_t)));
      if (w->parameters == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
      *w->parameters = *attributes;
      w->parameters->toClear = 0;
      // A bit both set and cleared ends set with its value reset.
      if (attributes->toClear & LWM2M_ATTR_FLAG_MIN_PERIOD) w->parameters->minPeriod = 0;
      if (attributes->toClear & LWM2M_ATTR_FLAG_MAX_PERIOD) w->parameters->maxPeriod = 0;
      if (attributes->toClear & LWM2M_ATTR_FLAG_GREATER_THAN) w->parameters->greaterThan = 0;
      if (attributes->toClear & LWM2M_ATTR_FLAG_LESS_THAN) w->parameters->lessThan = 0;
      if (attributes->toClear & LWM2M_ATTR_FLAG_STEP) w->parameters->step = 0;
    }
  } else {
    lwm2m_attributes_t *a = w->parameters;
    // Clearing is applied to the old bits only, so a bit in toSet wins. Old pmin and pmax, with a
    // request that sets gt and clears pmax, leave pmin and gt.
    a->toSet = static_cast<uint8_t>(attributes->toSet | (a->toSet & ~attributes->toClear));
    if (attributes->toSet & LWM2M_ATTR_FLAG_MIN_PERIOD) a->minPeriod = attributes->minPeriod;
    if (attributes->toSet & LWM2M_ATTR_FLAG_MAX_PERIOD) a->maxPeriod = attributes->maxPeriod;
    if (attributes->toSet & LWM2M_ATTR_FLAG_GREATER_THAN) a->greaterThan = attributes->greaterThan;
    if (attributes->toSet & LWM2M_ATTR_FLAG_LESS_THAN) a->lessThan = attributes->lessThan;
    if (attributes->toSet & LWM2M_ATTR_FLAG_STEP) a->step = attributes->step;
    if (attributes->toClear & LWM2M_ATTR_FLAG_MIN_PERIOD) a->minPeriod = 0;
    if (attributes->toClear & LWM2M_ATTR_FLAG_MAX_PERIOD) a->maxPeriod = 0;
    if (attributes->toClear & LWM2M_ATTR_FLAG_GREATER_THAN) a->greaterThan = 0;
    if (attributes->toClear & LWM2M_ATTR_FLAG_LESS_THAN) a->lessThan = 0;
    if (attributes->toClear & LWM2M_ATTR_FLAG_STEP) a->step = 0;
  }
  // The signal is raised only when one request sets both periods for the location object.
  if (uri->objectId == kLocationObject &&
      (attributes->toSet & kPeriodBits) == kPeriodBits)
    lwm2m_raise_signal(LWM2M_SIG_LOCATION_PERIODS);
  psm_update(ctx, server, uri, LWM2M_PSM_CHANGED);
  return COAP_204_CHANGED;
}

// Exact match on the levels present, like prv_findObserved, but the object flag itself is not
// compared.
lwm2m_observed_t *observe_findByUri(lwm2m_context_t *ctx, const lwm2m_uri_t *uri) {
  if (ctx == nullptr || uri == nullptr) return nullptr;
  for (lwm2m_observed_t *o = observed_list(ctx); o != nullptr; o = o->next) {
    if (o->uri.objectId != uri->objectId) continue;
    if (LWM2M_URI_IS_SET_INSTANCE(&o->uri) != LWM2M_URI_IS_SET_INSTANCE(uri)) continue;
    if (LWM2M_URI_IS_SET_INSTANCE(uri) && o->uri.instanceId != uri->instanceId) continue;
    if (LWM2M_URI_IS_SET_RESOURCE(&o->uri) != LWM2M_URI_IS_SET_RESOURCE(uri)) continue;
    if (LWM2M_URI_IS_SET_RESOURCE(uri) && o->uri.resourceId != uri->resourceId) continue;
    return o;
  }
  return nullptr;
}

// Keeps both times together, as in_min_period needs them to agree. The milliseconds are read here
// while now may have been taken slightly earlier, which is why a stamp in the following second is
// accepted there.
void observe_set_last_time(lwm2m_watcher_t *watcher, uint32_t now) {
  watcher->lastTime = now;
  watcher->lastTimeMs = lwm2m_gettime_ms();
}

// Marks the active watchers on exactly this resource; records on its instance or object are not
// marked. For numbers the step computes the mark anew from the value, so it decides mainly for
// text and other types.
void lwm2m_resource_value_changed(lwm2m_context_t *ctx, const lwm2m_uri_t *uri) {
  if (ctx == nullptr || uri == nullptr) return;
  if (!LWM2M_URI_IS_SET_INSTANCE(uri) || !LWM2M_URI_IS_SET_RESOURCE(uri)) return;
  for (lwm2m_observed_t *o = observed_list(ctx); o != nullptr; o = o->next) {
    if (!LWM2M_URI_IS_SET_INSTANCE(&o->uri) || !LWM2M_URI_IS_SET_RESOURCE(&o->uri)) continue;
    if (o->uri.objectId != uri->objectId || o->uri.instanceId != uri->instanceId ||
        o->uri.resourceId != uri->resourceId)
      continue;
    for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next) {
      if (!w->active) continue;
      w->update = 1;
      // The change is not sent from here; the signal asks for a step, in which observe_step
      // applies the conditions and sends.
      lwm2m_raise_signal(LWM2M_SIG_STEP);
      psm_update(ctx, w->server, &o->uri, LWM2M_PSM_CHANGED);
    }
  }
}

// One pass over all observations. The caller passes in its longest acceptable wait, and the pass
// lowers it to the time at which a watcher next needs attention.
void observe_step(lwm2m_context_t *ctx, uint32_t currentTime, uint32_t *timeout) {
  if (ctx == nullptr || timeout == nullptr) {
    NULL_ARG("observe_step");
    return;
  }
  OBS_INFO(" In Obs_step @ %u time, %u timeout and sleepstate: %d", static_cast<unsigned>(currentTime),
           static_cast<unsigned>(*timeout), lwm2m_sleep_state);
  // The queue goes first, so that older notifications leave before new ones for the same watcher.
  // During sleep it is left alone, and new notifications are added to it.
  if (!lwm2m_sleep_state) send_pending(ctx, currentTime);
  for (lwm2m_observed_t *o = observed_list(ctx); o != nullptr; o = o->next) {
    if (skipped_by_object15(o)) continue;
    for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next) {
      // Inactive watchers stay in the list for their attributes, which find_inherited may still
      // use for paths below.
      if (!w->active || w->server == nullptr) continue;
      if (step_watcher(ctx, o, w, currentTime, timeout) == watcher_verdict::end_record) break;
    }
  }
}

// Copies the payload, so the caller still owns and frees its buffer. Returns 0 when queued and -1
// otherwise; the caller raises pendingCount only on 0.
int prv_addPendingNotify(lwm2m_context_t *ctx, lwm2m_watcher_t *watcher, uint16_t format, uint8_t *buffer,
                         size_t length) {
  if (ctx == nullptr || watcher == nullptr || buffer == nullptr) {
    OBS_ERROR("NULL parameter check failed\n");
    return -1;
  }
  // A limit of 0 means no limit. Otherwise the watcher's oldest entry makes room: with a limit of
  // 3 and 3 queued, the count drops to 2 here and the caller brings it back to 3.
  if (lwm2m_service_cfg.NOTIFICATIONS_STORE != 0 && watcher->pendingCount >= lwm2m_service_cfg.NOTIFICATIONS_STORE) {
    for (lwm2m_pending_notify_t **pp = &pending_list(ctx); *pp != nullptr; pp = &(*pp)->next) {
      lwm2m_pending_notify_t *n = *pp;
      if (n->watcher != watcher || n->message == nullptr) continue;
      watcher->pendingCount--;
      *pp = n->next;
      lwm2m_free(n->message);
      lwm2m_free(n);
      // One removal is enough, and the loop must not go on from a link that has just been changed.
      break;
    }
  }
  auto *node = static_cast<lwm2m_pending_notify_t *>(lwm2m_calloc(1, sizeof(lwm2m_pending_notify_t)));
  if (node == nullptr) {
    OBS_ERROR("Malloc failed\n");
    return -1;
  }
  auto *q = static_cast<queued_notify *>(lwm2m_malloc(sizeof(queued_notify) + length));
  if (q == nullptr) {
    OBS_ERROR(" zubo_coap_create_message failed\n");
    lwm2m_free(node);
    return -1;
  }
  q->format = format;
  // The Observe value is taken now: the server orders what it receives.
  q->counter = watcher->counter++;
  q->length = length;
  memcpy(q->payload, buffer, length);
  node->watcher = watcher;
  node->message = q;
  // Appended at the end, which gives both the sending order in send_pending and the rule that the
  // first entry found for a watcher is its oldest.
  lwm2m_pending_notify_t **tail = &pending_list(ctx);
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  return 0;
}

// Empties the file and writes a record for each watcher, inactive ones included, since they may
// hold attributes. A record that fails to be written is logged and the rest are still tried; the
// result is then 0 as well.
int observe_storeObservations(lwm2m_context_t *ctx) {
  if (ctx == nullptr) return -1;
  int fd = efs_open(LWM2M_OBSERVATION_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) {
    OBS_ERROR("Failed to open observation persistent storage\n");
    return -1;
  }
  uint8_t rec[LWM2M_OBSERVATION_RECORD_SIZE];
  for (lwm2m_observed_t *o = observed_list(ctx); o != nullptr; o = o->next)
    for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next) {
      compose_record(rec, o, w);
      if (efs_write(fd, rec, sizeof rec) == static_cast<int32_t>(sizeof rec)) continue;
      uint16_t ssid = w->server != nullptr ? w->server->shortID : 0;
      if (LWM2M_URI_IS_SET_RESOURCE(&o->uri))
        OBS_ERROR("failed to sync observation of %hu on /%hu/%hu/%hu\n", ssid, o->uri.objectId, o->uri.instanceId,
                  o->uri.resourceId);
      else if (LWM2M_URI_IS_SET_INSTANCE(&o->uri))
        OBS_ERROR("failed to sync observation of %hu on /%hu/%hu\n", ssid, o->uri.objectId, o->uri.instanceId);
      else
        OBS_ERROR("failed to sync observation of %hu on /%hu\n", ssid, o->uri.objectId);
    }
  efs_close(fd);
  return 0;
}

// The server list has to be loaded first, because each record is attached to a server through its
// short ID. Reading ends at the first incomplete record.
int observe_restoreObservations(lwm2m_context_t *ctx) {
  if (ctx == nullptr || ctx->serverList == nullptr) return -1;
  int fd = efs_open(LWM2M_OBSERVATION_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    OBS_ERROR("failed to open observation persistent storage");
    return -1;
  }
  uint8_t rec[LWM2M_OBSERVATION_RECORD_SIZE];
  while (efs_read(fd, rec, sizeof rec) == static_cast<int32_t>(sizeof rec)) {
    uint16_t ssid = get16(rec + 86);
    lwm2m_server_t *s = lwm2m_find_server(ctx->serverList, ssid);
    if (s == nullptr) continue;
    lwm2m_uri_t uri{};
    // Unknown flag bits from the file are dropped, so the path compares like one made by
    // prv_getWatcher.
    uri.flag = get32(rec + 40) & (LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID);
    uri.objectId = get16(rec + 44);
    uri.instanceId = get16(rec + 46);
    uri.resourceId = get16(rec + 48);
    // A damaged record must not name a resource without its instance.
    if (!LWM2M_URI_IS_SET_INSTANCE(&uri) && LWM2M_URI_IS_SET_RESOURCE(&uri)) continue;
    lwm2m_watcher_t *w = prv_getWatcher(ctx, &uri, s);
    if (w == nullptr) {
      OBS_ERROR("failed to restore a observation by %hu\n", ssid);
      continue;
    }
    w->active = rec[88] ? 1 : 0;
    // Continuing from the stored counter keeps the Observe values rising across the restart;
    // starting at 0 would make new notifications look older than earlier ones.
    w->counter = get32(rec + 80);
    w->lastMid = get16(rec + 84);
    w->lastTime = get32(rec + 76);
    // No millisecond time is stored; 0 tells in_min_period to go by whole seconds.
    w->lastTimeMs = 0;
    uint64_t last = 0;
    for (int i = 0; i < 8; i++) last |= static_cast<uint64_t>(rec[64 + i]) << (8 * i);
    memcpy(&w->lastValue, &last, 8);
    uint32_t tl = get32(rec + 72);
    // Limited to the 8 bytes the record holds for the token, so a damaged length cannot make later
    // sends read past it.
    w->tokenLen = tl > 8 ? 8 : tl;
    memcpy(w->token, rec + 52, 8);
    w->format = get16(rec + 90);
    w->pminWaitCount = rec[92];
    w->update = 0;
    // If the watcher already has attributes, they are kept, and the record's are not read.
    if (rec[89] == 1 && w->parameters == nullptr) {
      w->parameters = static_cast<lwm2m_attributes_t *>(lwm2m_malloc(sizeof(lwm2m_attributes_t)));
      if (w->parameters != nullptr) {
        w->parameters->toSet = rec[0];
        w->parameters->toClear = rec[1];
        w->parameters->minPeriod = get32(rec + 4);
        w->parameters->maxPeriod = get32(rec + 8);
        w->parameters->greaterThan = getd(rec + 16);
        w->parameters->lessThan = getd(rec + 24);
        w->parameters->step = getd(rec + 32);
      }
    }
    // prv_getWatcher has just added a power saving node for the new watcher; an inactive one must
    // not keep it, as after observe_cancel.
    if (!w->active) psm_remove(ctx, s, &uri);
  }
  efs_close(fd);
  return 0;
}

}  // extern "C"
