// The location front end. One mutex guards the shared state through every
// call; an adapter's shutdown is waited for under it, which is why no
// adapter takes it on its message task.
#include "location_api.h"

#include "flp_adapter.h"
#include "geofence_adapter.h"
#include "loc_cfg.h"
#include "loc_client.h"
#include "loc_log.h"
#include "loc_timer.h"
#include "orvik_wwan_client.h"
#include "spry_adapter.h"
#include "spry_timer.h"
#include "system_status.h"
#include "zubo_loc_internal.h"

namespace {

// One more client than this and createInstance returns null; the limit is on live clients, since
// destroy gives its row back.
constexpr uint32_t kMaxClients = 16;
// The minimum interval, in milliseconds, that startGetGnssData asks for; its caller cannot choose
// another.
constexpr uint32_t kGnssDataIntervalMs = 1000;

// Filled by load_settings and read by the calls below as they run. loc_front_end_settings hands
// out its address, so it has to stay one static object.
loc_settings g_settings;

// The rows point straight into g_settings, so reading the file fills the settings in place. A new
// setting needs a row here and a default in load_settings.
const loc_param_s_type kConfTable[] = {
    {"LOCATION_ENABLED", &g_settings.locationEnabled, nullptr, 'n'},
    {"BATCH_SIZE", &g_settings.batchSize, nullptr, 'n'},
    {"BATCH_SESSION_TIMEOUT", &g_settings.batchSessionTimeout, nullptr, 'n'},
    {"ACCURACY", &g_settings.accuracy, nullptr, 'n'},
    {"MODE", &g_settings.mode, nullptr, 'n'},
    {"INTERMEDIATE_POS", &g_settings.intermediatePos, nullptr, 'n'},
    {"SINGLESHOT_TIMEOUT", &g_settings.singleshotTimeout, nullptr, 'n'},
    {"WWAN_ACCURACY_THRESHOLD", &g_settings.wwanAccuracyThreshold, nullptr, 'n'},
    {"NMEA_PROVIDER", &g_settings.nmeaProvider, nullptr, 'n'},
    {"BATCH_ALL_POS", &g_settings.batchAllPos, nullptr, 'n'},
    {"SPRY_INT_DL_WAIT_TIME", &g_settings.spryIntDlWaitTime, nullptr, 'n'},
    {"SPRY_INT_DL_RETRY_LIMIT", &g_settings.spryIntDlRetryLimit, nullptr, 'n'},
    {"NO_ZPP_BEFORE_WWAN", &g_settings.noZppBeforeWwan, nullptr, 'n'},
    {"DISABLE_NMEA_TIME_CHECK", &g_settings.disableNmeaTimeCheck, nullptr, 'n'},
    {"NMEA_FOR_INTERMEDIATE_POS", &g_settings.nmeaForIntermediatePos, nullptr, 'n'},
};

// The callbacks are kept because destroy decides from them which adapters have to be told that the
// client is leaving.
struct client_row {
  LocationAPI *api;
  LocationCallbacks cbs;
};

// Made once by state_for_create and kept after the last client has gone; at that point the table
// is empty and the adapter pointers are null, ready for the next client.
struct shared_state {
  loc_os_mutex mutex;
  // Packed: the rows in use are 0 to clientCount - 1, in order of creation, and destroy closes the
  // gap it makes.
  client_row clients[kMaxClients];
  uint32_t clientCount;
  LocationControlAPI *control;
  FlpLocationAdapter *flp;
  // Usable only while flp is set: ensure_flp initialises it and shut_flp destroys it. The geofence
  // and wwan pairs follow the same rule.
  LocAdapterShutdown flpDone;
  GeofenceAdapter *geofence;
  LocAdapterShutdown geofenceDone;
  // Made with the first single-shot client.
  ravel_orvikwwan::OrvikWwanRavelAdapter *wwan;
  LocAdapterShutdown wwanDone;
};
shared_state *g_state = nullptr;

// Starts again from the defaults at each call, so nothing survives from an earlier reading of the
// file.
void load_settings() {
  // The values are positional and must follow the field order of loc_settings. They go in before
  // the file is read; the other way round they would wipe out what the file had set.
  g_settings = loc_settings{1, 40, 0, 2, 0, 0, 60000, 1000, 0, 1, 5, 5, 0, 0, 1};
  loc_read_conf(LOC_PATH_CONF, kConfTable, sizeof kConfTable / sizeof kConfTable[0]);
  // Both are 8-bit settings.
  g_settings.nmeaProvider &= 0xFF;
  // Only the low byte is kept, so 257 in the file counts as 1 and 256 as 0.
  g_settings.batchAllPos &= 0xFF;
  const loc_settings &s = g_settings;
  LOC_LOGI("enabled %d, batchSize %u accuracy %u batchingTimeout %u mode %u intermediate_pos %u",
           (int)s.locationEnabled, (unsigned)s.batchSize, (unsigned)s.accuracy, (unsigned)s.batchSessionTimeout,
           (unsigned)s.mode, (unsigned)s.intermediatePos);
  LOC_LOGI("singleshot_timeout %u, wwan thold %u, nmea provider %u batch_all_pos %d spry_int_dl_wait_time %d spry_int_dl_retry_limit %d",
           (unsigned)s.singleshotTimeout, (unsigned)s.wwanAccuracyThreshold, (unsigned)s.nmeaProvider,
           (int)s.batchAllPos, (int)s.spryIntDlWaitTime, (int)s.spryIntDlRetryLimit);
  LOC_LOGI("noZppBeforeWwan %d disableNmeaTimeCheck %d nmeaForIntermediatePos %d", (int)s.noZppBeforeWwan,
           (int)s.disableNmeaTimeCheck, (int)s.nmeaForIntermediatePos);
}

// The shared state, made on the first creation call; with location
// disabled it is not made and the next call reads the settings again.
shared_state *state_for_create() {
  // Once the state exists the settings are not read again, so a change to the file has no effect
  // on it.
  if (g_state) return g_state;
  load_settings();
  if (!g_settings.locationEnabled) {
    LOC_LOGE("location is disabled in %s", LOC_PATH_CONF);
    return nullptr;
  }
  auto *s = static_cast<shared_state *>(sys_malloc(sizeof(shared_state)));
  if (!s) return nullptr;
  *s = shared_state{};
  // Has to follow the assignment above, which would overwrite a mutex already set up. g_state is
  // set last, so whoever finds it set also finds a mutex ready to lock.
  loc_os_mutex_init(&s->mutex);
  g_state = s;
  return s;
}

// Tells whether a client has to be registered with the fused adapter. geofenceBreachCb is left out
// because it leads to the geofence adapter instead.
bool needs_flp(const LocationCallbacks &c) {
  return c.trackingCb || c.batchingCb || c.singleShotCb || c.gnssDataCb || c.metaDataCb;
}

// Called with the mutex held. The adapter takes its settings at this moment, and a failed
// allocation leaves flp null, which later calls report as a missing adapter.
void ensure_flp(shared_state *s) {
  if (s->flp) return;
  const loc_settings &g = g_settings;
  // Positional again: the order here must match the fields of FlpSettings. The batch size is not
  // among them and goes in with initializeCommand.
  FlpSettings f{(uint32_t)g.batchSessionTimeout,  (uint32_t)g.accuracy,           (uint32_t)g.intermediatePos,
                (uint32_t)g.wwanAccuracyThreshold, (uint32_t)g.nmeaProvider,       (uint32_t)g.batchAllPos,
                (uint32_t)g.spryIntDlWaitTime,     (uint32_t)g.spryIntDlRetryLimit, (uint32_t)g.noZppBeforeWwan,
                (uint32_t)g.disableNmeaTimeCheck,  (uint32_t)g.nmeaForIntermediatePos};
  s->flp = new FlpLocationAdapter(f);
  if (!s->flp) return;
  s->flpDone.init();
  s->flp->initializeCommand((uint32_t)g.batchSize);
  s->flp->enableCommand(LOCATION_TECHNOLOGY_TYPE_GNSS);
}

void ensure_geofence(shared_state *s) {
  if (s->geofence) return;
  s->geofence = new GeofenceAdapter();
  if (s->geofence) s->geofenceDone.init();
}

// No client is registered with this adapter; createInstance only sees to it that it exists once a
// client brings a single-shot callback.
void ensure_wwan(shared_state *s) {
  if (s->wwan) return;
  s->wwan = new ravel_orvikwwan::OrvikWwanRavelAdapter();
  if (s->wwan) s->wwanDone.init();
}

// The pointer is good only while the mutex is held, because destroy moves the rows behind a
// removed one.
client_row *find_client(shared_state *s, LocationAPI *api) {
  for (uint32_t i = 0; i < s->clientCount; i++)
    if (s->clients[i].api == api) return &s->clients[i];
  return nullptr;
}

void shut_flp(shared_state *s) {
  if (!s->flp) return;
  // Cleared before the command is posted: clearing it afterwards could erase a signal that had
  // already come, and the wait would not end.
  s->flpDone.done = false;
  s->flp->cleanUpCommand(&s->flpDone);
  s->flpDone.wait();
  s->flpDone.destroy();
  // Messages for it may still be queued (an engine-up posted before the
  // clean-up ran): it goes once the last of them has.
  ravel_core::RavelAdapterBase::retire(s->flp);
  // With the pointer null, the next ensure_flp builds a new adapter and initialises flpDone again.
  s->flp = nullptr;
}

// Same steps as shut_flp, and the same order matters: clear the flag, post, wait, destroy the
// signal, retire the adapter.
void shut_geofence(shared_state *s) {
  if (!s->geofence) return;
  s->geofenceDone.done = false;
  s->geofence->cleanUpCommand(&s->geofenceDone);
  s->geofenceDone.wait();
  s->geofenceDone.destroy();
  ravel_core::RavelAdapterBase::retire(s->geofence);
  s->geofence = nullptr;
}

void shut_wwan(shared_state *s) {
  if (!s->wwan) return;
  s->wwanDone.done = false;
  // This adapter takes a plain function and an argument in place of the shutdown object, so the
  // lambda captures nothing and gets wwanDone back through the void pointer.
  s->wwan->cleanUpCommand([](void *done) { static_cast<LocAdapterShutdown *>(done)->signal(); }, &s->wwanDone);
  s->wwanDone.wait();
  s->wwanDone.destroy();
  ravel_core::RavelAdapterBase::retire(s->wwan);
  s->wwan = nullptr;
}

// The checks of every session call: a known client and the fused adapter.
FlpLocationAdapter *flp_for(LocationAPI *api, const char *what) {
  // The callers already hold the mutex, which keeps the returned adapter from being shut down
  // while they use it.
  shared_state *s = g_state;
  if (!s || !find_client(s, api) || !s->flp) {
    LOC_LOGE("%s: no client %p or no adapter", what, (void *)api);
    return nullptr;
  }
  return s->flp;
}

}  // namespace

void location_reset_state() {
  // Nothing is shut down or freed here. The pointer is dropped, and the next creation call builds
  // new state and reads the settings afresh.
  g_state = nullptr;
  zubo_loc_reset_state();
  ravel_orvikwwan::OrvikWwanClient::resetInstance();
  ravel_spry::SpryApis::reset();
  ravel_core::SystemStatus::resetInstance();
  ravel_core::LocDualContext::resetLocFgContext();
  loc_sync_req_reset();
  loc_timer_reset_state();
}

// Null until the state has been made, and so also while the file has location disabled, even
// though g_settings has been loaded by then.
const loc_settings *loc_front_end_settings() { return g_state ? &g_settings : nullptr; }

LocationAPI *LocationAPI::createInstance(const LocationCallbacks &callbacks) {
  // These three are required of each client whatever else it asks for; the remaining callbacks
  // only select which adapters it needs.
  if (!callbacks.capabilitiesCb || !callbacks.responseCb || !callbacks.collectiveResponseCb) {
    LOC_LOGE("createInstance: mandatory callbacks missing: capabilities %p response %p collective %p",
             (void *)callbacks.capabilitiesCb, (void *)callbacks.responseCb, (void *)callbacks.collectiveResponseCb);
    return nullptr;
  }
  shared_state *s = state_for_create();
  if (!s) return nullptr;
  loc_os_lock_guard hold(&s->mutex);
  // Checked before anything is allocated, so a refused client leaves no object and no registration
  // behind.
  if (s->clientCount >= kMaxClients) {
    LOC_LOGE("createInstance: %u clients already", (unsigned)s->clientCount);
    return nullptr;
  }
  auto *api = new LocationAPI();
  if (!api) return nullptr;
  if (needs_flp(callbacks)) {
    ensure_flp(s);
    // An adapter that could not be made does not fail the creation: the client still gets its
    // instance, and its session calls then return 0.
    if (s->flp) s->flp->addClientCommand(api, callbacks);
  }
  if (callbacks.geofenceBreachCb) {
    ensure_geofence(s);
    if (s->geofence) s->geofence->addClientCommand(api, callbacks);
  }
  if (callbacks.singleShotCb) ensure_wwan(s);
  s->clients[s->clientCount++] = client_row{api, callbacks};
  return api;
}

void LocationAPI::updateCallbacks(const LocationCallbacks &callbacks) {
  shared_state *s = g_state;
  if (!s || !callbacks.capabilitiesCb || !callbacks.responseCb || !callbacks.collectiveResponseCb) return;
  loc_os_lock_guard hold(&s->mutex);
  client_row *c = find_client(s, this);
  if (!c) return;
  bool taken = false;
  // Only adapters that already exist are told. Unlike createInstance this makes none, so a
  // callback of a new kind may find no adapter to take it.
  if (needs_flp(callbacks) && s->flp) {
    s->flp->addClientCommand(this, callbacks);
    taken = true;
  }
  if (callbacks.geofenceBreachCb && s->geofence) {
    s->geofence->addClientCommand(this, callbacks);
    taken = true;
  }
  if (!taken) LOC_LOGE("updateCallbacks: no adapter took client %p", (void *)this);
  c->cbs = callbacks;
}

void LocationAPI::destroy(LocationAPI *api) {
  shared_state *s = g_state;
  // Without shared state there is no table and no adapter to tell, so only the object itself is
  // released.
  if (!s || !api) {
    delete api;
    return;
  }
  loc_os_lock_guard hold(&s->mutex);
  client_row *c = find_client(s, api);
  if (!c) {
    LOC_LOGE("destroy: client %p not in the table", (void *)api);
  } else {
    // The stored callbacks, not new ones, say where the client was registered; updateCallbacks
    // keeps them current.
    if (needs_flp(c->cbs) && s->flp) s->flp->removeClientCommand(api);
    if (c->cbs.geofenceBreachCb && s->geofence) s->geofence->removeClientCommand(api);
    uint32_t at = (uint32_t)(c - s->clients);
    // Closes the gap and keeps the order: with three clients and row 1 leaving, row 2 moves to 1
    // and the count drops to 2.
    for (uint32_t j = at + 1; j < s->clientCount; j++) s->clients[j - 1] = s->clients[j];
    s->clientCount--;
  }
  // The last client takes the three adapters with it. Each shut call blocks until the message task
  // has done the clean-up, so this can take a while with the mutex held.
  if (s->clientCount == 0) {
    if (s->flp) s->flp->disableCommand(LOCATION_TECHNOLOGY_TYPE_GNSS);
    shut_flp(s);
    shut_geofence(s);
    shut_wwan(s);
    // The cache is reached through a singleton and not through the shared state, so shutting the
    // adapters down is not relied on to reset it.
    ravel_spry::ConcurrentSpryInfoCache::getInstance()->setSpryEnabled(false);
  }
  delete api;
}

uint32_t LocationAPI::startTracking(LocationOptions &options) {
  if (!g_state) return 0;
  loc_os_lock_guard hold(&g_state->mutex);
  FlpLocationAdapter *a = flp_for(this, "startTracking");
  if (!a) return 0;
  // Written into the caller's own structure: whatever mode it held is replaced by the configured
  // one.
  options.mode = (uint8_t)g_settings.mode;
  // The last argument tells a tracking session (false) from a GNSS data session (true); both run
  // through the same commands, and the stop call has to pass the same value.
  return a->startTrackingCommand(this, options, false);
}

void LocationAPI::stopTracking(uint32_t id) {
  if (!g_state) return;
  loc_os_lock_guard hold(&g_state->mutex);
  if (FlpLocationAdapter *a = flp_for(this, "stopTracking")) a->stopTrackingCommand(this, id, false);
}

void LocationAPI::updateTrackingOptions(uint32_t id, LocationOptions &options) {
  if (!g_state) return;
  loc_os_lock_guard hold(&g_state->mutex);
  if (FlpLocationAdapter *a = flp_for(this, "updateTrackingOptions")) {
    options.mode = (uint8_t)g_settings.mode;
    a->updateTrackingOptionsCommand(this, id, options);
  }
}

uint32_t LocationAPI::startBatching(LocationOptions &options) {
  // Tested before the lock is taken because the mutex lives inside the state.
  if (!g_state) return 0;
  loc_os_lock_guard hold(&g_state->mutex);
  if (!g_state->flp) return 0;
  return g_state->flp->startBatchingCommand(this, options);
}

void LocationAPI::stopBatching(uint32_t id) {
  if (!g_state) return;
  loc_os_lock_guard hold(&g_state->mutex);
  if (g_state->flp) g_state->flp->stopBatchingCommand(this, id);
}

void LocationAPI::updateBatchingOptions(uint32_t id, LocationOptions &options) {
  if (!g_state) return;
  loc_os_lock_guard hold(&g_state->mutex);
  if (g_state->flp) g_state->flp->updateBatchingOptionsCommand(this, id, options);
}

void LocationAPI::getBatchedLocations(uint32_t id, uint32_t count) {
  if (!g_state) return;
  loc_os_lock_guard hold(&g_state->mutex);
  if (g_state->flp) g_state->flp->getBatchedLocationsCommand(this, id, count);
}

// Returns an array of ids that the caller has to release with sys_free, or null when there is no
// adapter to ask.
uint32_t *LocationAPI::addGeofences(uint32_t count, const GeofenceOption *options, const GeofenceInfo *infos) {
  if (!g_state) return nullptr;
  loc_os_lock_guard hold(&g_state->mutex);
  if (!g_state->geofence) {
    LOC_LOGE("addGeofences: no geofence adapter");
    return nullptr;
  }
  return g_state->geofence->addGeofencesCommand(this, count, options, infos);
}

void LocationAPI::removeGeofences(uint32_t count, const uint32_t *ids) {
  if (!g_state) return;
  loc_os_lock_guard hold(&g_state->mutex);
  if (g_state->geofence) g_state->geofence->removeGeofencesCommand(this, count, ids);
}

void LocationAPI::modifyGeofences(uint32_t count, const uint32_t *ids, const GeofenceOption *options) {
  if (!g_state) return;
  loc_os_lock_guard hold(&g_state->mutex);
  if (g_state->geofence) g_state->geofence->modifyGeofencesCommand(this, count, ids, options);
}

void LocationAPI::pauseGeofences(uint32_t count, const uint32_t *ids) {
  if (!g_state) return;
  loc_os_lock_guard hold(&g_state->mutex);
  if (g_state->geofence) g_state->geofence->pauseGeofencesCommand(this, count, ids);
}

void LocationAPI::resumeGeofences(uint32_t count, const uint32_t *ids) {
  if (!g_state) return;
  loc_os_lock_guard hold(&g_state->mutex);
  if (g_state->geofence) g_state->geofence->resumeGeofencesCommand(this, count, ids);
}

uint32_t LocationAPI::getSingleShot(uint32_t powerLevel) {
  if (!g_state) return 0;
  loc_os_lock_guard hold(&g_state->mutex);
  FlpLocationAdapter *a = flp_for(this, "getSingleShot");
  if (!a) return 0;
  // The time limit comes from SINGLESHOT_TIMEOUT, 60000 by default, not from the caller. A power
  // level of 1 is passed on as 1 and anything else as 0.
  SingleShotOptions o{12, (uint8_t)g_settings.mode, (uint8_t)(powerLevel == 1 ? 1 : 0),
                      (uint32_t)g_settings.singleshotTimeout};
  return a->getSingleShotCommand(this, o);
}

void LocationAPI::cancelSingleShot(uint32_t id) {
  if (!g_state) return;
  loc_os_lock_guard hold(&g_state->mutex);
  if (FlpLocationAdapter *a = flp_for(this, "cancelSingleShot")) a->cancelSingleShotCommand(this, id);
}

uint32_t LocationAPI::getBestAvailablePosition() {
  LOC_LOGD("getBestAvailablePosition() LocationAPI %p", (void *)this);
  if (!g_state) return 0;
  loc_os_lock_guard hold(&g_state->mutex);
  FlpLocationAdapter *a = flp_for(this, "getBestAvailablePosition");
  return a ? a->getBestAvailablePositionCommand(this) : 0;
}

uint32_t LocationAPI::getBackoffTime() {
  if (!g_state) return 0;
  loc_os_lock_guard hold(&g_state->mutex);
  FlpLocationAdapter *a = flp_for(this, "getBackoffTime");
  return a ? a->getBackoffTimeCommand(this) : 0;
}

uint32_t LocationAPI::getGnssEnergyConsumed() {
  LOC_LOGD("getGnssEnergyConsumed() LocationAPI %p", (void *)this);
  if (!g_state) return 0;
  loc_os_lock_guard hold(&g_state->mutex);
  FlpLocationAdapter *a = flp_for(this, "getGnssEnergyConsumed");
  return a ? a->getGnssEnergyConsumedCommand(this) : 0;
}

uint32_t LocationAPI::startGetGnssData() {
  if (!g_state) return 0;
  loc_os_lock_guard hold(&g_state->mutex);
  FlpLocationAdapter *a = flp_for(this, "startGetGnssData");
  if (!a) return 0;
  // An interval of 1000 ms and a distance of 0, in the configured mode.
  LocationOptions o{sizeof(LocationOptions), kGnssDataIntervalMs, 0, (uint8_t)g_settings.mode};
  return a->startTrackingCommand(this, o, true);
}

void LocationAPI::stopGetGnssData(uint32_t id) {
  if (!g_state) return;
  loc_os_lock_guard hold(&g_state->mutex);
  if (FlpLocationAdapter *a = flp_for(this, "stopGetGnssData")) a->stopTrackingCommand(this, id, true);
}

LocationControlAPI *LocationControlAPI::createInstance(const LocationControlCallbacks &callbacks) {
  shared_state *s = state_for_create();
  if (!s) return nullptr;
  loc_os_lock_guard hold(&s->mutex);
  LocationControlAPI *made = nullptr;
  // There is one control object at a time. While it exists a further call returns null, though its
  // callbacks still go to the adapter below.
  if (callbacks.responseCb && !s->control) {
    made = s->control = new LocationControlAPI();
    LOC_LOGD("LocationControlAPI::createInstance() %p", (void *)made);
  }
  if (callbacks.responseCb) {
    // The control side can be the first to need the adapter, before any client has been created.
    ensure_flp(s);
    if (s->flp) s->flp->setControlCallbacksCommand(callbacks);
  }
  return made;
}

void LocationControlAPI::destroy(LocationControlAPI *control) {
  shared_state *s = g_state;
  if (s) {
    loc_os_lock_guard hold(&s->mutex);
    // Once this is null, loc_control_get_state answers 1 again. A pointer that is not the
    // registered control leaves the registration alone.
    if (s->control == control) s->control = nullptr;
    shut_flp(s);
  }
  delete control;
}

void LocationControlAPI::enable() {
  shared_state *s = g_state;
  if (!s) return;
  loc_os_lock_guard hold(&s->mutex);
  if (!s->flp) {
    LOC_LOGE("enable: no adapter");
    return;
  }
  s->flp->enableOrvikWwanCommand();
  // Set only after the command has gone to an adapter; with none, the flag keeps its old value.
  mWwanEnabled = 1;
}

void LocationControlAPI::disable() {
  shared_state *s = g_state;
  if (!s) return;
  loc_os_lock_guard hold(&s->mutex);
  if (!s->flp) {
    LOC_LOGE("disable: no adapter");
    return;
  }
  s->flp->disableOrvikWwanCommand();
  mWwanEnabled = 0;
}

uint8_t loc_control_get_state(uint32_t index) {
  // With no control object nobody has switched anything off, so the answer is 1, enabled. The
  // client operations in zubo_loc.cpp rely on this through index 0.
  if (!g_state || !g_state->control) return 1;
  if (index == 0) return g_state->control->mLocationEnabled;
  if (index == 1) return g_state->control->mWwanEnabled;
  return 1;
}
