// The zubo_Loc_* operations: a table of clients, each bound to one
// LocationAPI instance, checks on every request, and the ten callback
// adapters that turn the front end's callbacks into the client's records.
// The API mutex serialises the operations; the adapters, which run on the
// message task, read the client table under a lock of its own, taken
// briefly and never across a front-end call (a deinit holds the API mutex
// while the front end waits for the message task).
#include "zubo_loc_internal.h"

#include <string.h>

#include "loc_log.h"
#include "location_api.h"

namespace {

// The front end has a table of its own with the same limit. Both apply, so a client can pass the
// check here and still be turned down by createInstance.
constexpr uint32_t kMaxClients = 16;

// One registered client. A row is found by id when the client makes a request, and by locationApi
// when the front end calls back.
struct zubo_Loc_Client {
  uint32_t id;
  LocationAPI *locationApi;
  // Function addresses kept as plain words, indexed by cb_pos; 0 means the client did not supply
  // that callback.
  uint32_t cbs[12];  // the size word, the ten callbacks, one unused word
  uint8_t *pUserSpaceBuffer;
  // The bytes left after zubo_Loc_Set_User_Buffer has moved the start up to a 4-byte boundary, so
  // it can be less than the client passed.
  uint32_t userSpaceBufferSize;
  const void *module;  // the loaded application, null for an in-firmware client
};

// Apart from the reset, the rows and their count change only with both locks held. Holding either
// one is therefore enough to read them: operations read under apiMutex, callbacks under tableLock.
struct api_state {
  bool ready;
  loc_os_mutex apiMutex;
  loc_os_mutex tableLock;
  zubo_Loc_Client clients[kMaxClients];
  uint32_t clientCount;
  // Ids given back by Deinit, used again last in, first out. The counter moves on only when this
  // list is empty, so ids stay within 1 to 16 and 0 is never given out.
  uint32_t freedIds[kMaxClients];
  uint32_t freedCount;
  uint32_t counter;
};
api_state g_api;

// The values are positions in zubo_Loc_Client::cbs and must follow the word order of
// zubo_Location_Callbacks. Position 0 is the size word, which leaves CB_NONE free to mean that no
// callback is required.
enum cb_pos : uint32_t {
  CB_NONE = 0,
  CB_CAPABILITIES = 1,
  CB_RESPONSE,
  CB_COLLECTIVE,
  CB_TRACKING,
  CB_BATCHING,
  CB_BREACH,
  CB_SINGLE_SHOT,
  CB_GNSS_DATA,
  CB_META_DATA,
  CB_NMEA,
};

// Turns the front end's error numbers into the public codes. A number without a case of its own, 1
// for example, comes out as GENERAL_FAILURE.
uint32_t map_error(uint32_t e) {
  switch (e) {
  case 0: return ZUBO_LOCATION_ERROR_SUCCESS;
  case 2: return ZUBO_LOCATION_ERROR_CALLBACK_MISSING;
  case 3: return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  case 4: return ZUBO_LOCATION_ERROR_ID_EXISTS;
  case 5: return ZUBO_LOCATION_ERROR_ID_NOT_FOUND;
  case 6: return ZUBO_LOCATION_ERROR_ALREADY_STARTED;
  case 7: return ZUBO_LOCATION_ERROR_NOT_INITIALIZED;
  case 8: return ZUBO_LOCATION_ERROR_NOT_SUPPORTED;
  case 9: return ZUBO_LOCATION_ERROR_TIMEOUT;
  case 10: return ZUBO_LOCATION_ERROR_TZ_LOCKED;
  case 11: return ZUBO_LOCATION_ERROR_LOCATION_DISABLED;
  case 12: return ZUBO_LOCATION_ERROR_BEST_AVAIL_POS_INVALID;
  default: return ZUBO_LOCATION_ERROR_GENERAL_FAILURE;
  }
}

void ensure_ready() {
  // The first zubo_Loc_Init may race another; threads run one at a time
  // and nothing here blocks, so the flag is set before anyone else runs.
  if (g_api.ready) return;
  loc_os_mutex_init(&g_api.apiMutex);
  loc_os_mutex_init(&g_api.tableLock);
  g_api.ready = true;
}

// Call it with apiMutex held and drop the pointer when the mutex is released: Deinit shifts the
// rows, so the same address may then hold another client.
zubo_Loc_Client *find(uint32_t id) {
  for (uint32_t i = 0; i < g_api.clientCount; i++)
    if (g_api.clients[i].id == id) return &g_api.clients[i];
  return nullptr;
}

// What an adapter needs of a client, copied under the table lock.
struct delivery {
  bool found;
  uint32_t cb;
  uint8_t *buffer;
  uint32_t size;
  bool app;
};

// Returns a copy so that the callback can run with the lock released. A client that is no longer
// in the table gives found = false, and the adapters then drop the event without a word.
delivery lookup(LocationAPI *api, cb_pos pos) {
  delivery d{};
  if (!g_api.ready) return d;
  loc_os_lock_guard hold(&g_api.tableLock);
  for (uint32_t i = 0; i < g_api.clientCount; i++) {
    const zubo_Loc_Client &c = g_api.clients[i];
    if (c.locationApi != api) continue;
    d.found = true;
    d.cb = c.cbs[pos];
    d.buffer = c.pUserSpaceBuffer;
    d.size = c.userSpaceBufferSize;
    d.app = c.module != nullptr;
    break;
  }
  return d;
}

// Records and callback arguments carry pointers as 32-bit words.
uint32_t addr(const void *p) { return (uint32_t)reinterpret_cast<uintptr_t>(p); }

// A module's callback thread gets one call of a callback object at a time,
// with the latest arguments of the calls made meanwhile, and every record
// goes through the client's one user buffer: five NMEA sentences and a fix
// in a row would reach the module as the fix alone. So a call, or a record
// copied to a user buffer, waits until the module has answered every call
// before it (a second at most: a module that does not answer is given up
// on, and the count starts again).
constexpr uint32_t kAnswerWaitMs = 1000;
// One gate serves the calls to all modules together. The two counts are equal when nothing is
// outstanding.
struct app_gate {
  bool ready;
  // calls goes up in call_app, answers in zubo_loc_callback_done.
  uint32_t calls, answers;
  vekt_signal_t answered;
};
app_gate g_gate;

void gate_enter() {
  // Set up on first use. call_app passes through here before it counts a call, so the signal
  // exists before the first answer can arrive.
  if (!g_gate.ready) {
    vekt_signal_init(&g_gate.answered);
    g_gate.ready = true;
  }
  // One deadline for the whole wait, not one for each wake-up: if an answer comes after 300 ms and
  // more are due, 700 ms remain.
  const uint64_t deadline = loc_os_time_ms() + kAnswerWaitMs;
  while (g_gate.answers != g_gate.calls) {
    const uint64_t now = loc_os_time_ms();
    if (now >= deadline) {
      LOC_LOGE("a module did not answer %u location callbacks", (unsigned)(g_gate.calls - g_gate.answers));
      // Treats the missing answers as given; otherwise each later callback would wait the full
      // second again.
      g_gate.answers = g_gate.calls;
      break;
    }
    uint32_t bits = 0;
    vekt_signal_wait_timed(&g_gate.answered, 1, VEKT_SIGNAL_ANY, &bits, (deadline - now) * VEKT_COUNTS_PER_MS);
    // Cleared before the loop compares the counts again. An answer that comes in between has
    // already raised its count, so it is seen even if its signal is wiped here.
    vekt_signal_clear(&g_gate.answered, 1);
  }
}

void call_app(uint32_t cb, uint32_t a1, uint32_t a2 = 0, uint32_t a3 = 0) {
  // After copy_out this normally passes at once, since the copy has already waited. For callbacks
  // that copy nothing, such as the capabilities, it is the only wait.
  gate_enter();
  // Counted before the call queues: its answer may come before it returns.
  g_gate.calls++;
  // A module's callback is entered with eight word arguments whatever its kind; the ones it does
  // not use are 0.
  reinterpret_cast<zubo_callback_fn>(static_cast<uintptr_t>(cb))(a1, a2, a3, 0, 0, 0, 0, 0);
}

// Copies into the user buffer at offset; false (logged) when it does not
// fit: a record cut short would be read as a whole one.
bool copy_out(const delivery &d, uint32_t offset, const void *src, uint32_t n) {
  // Compared by subtraction because offset + n could wrap. With a size of 100 and an offset of 60,
  // 40 bytes fit and 41 do not; the first test keeps the subtraction from going below zero.
  if (offset >= d.size || n > d.size - offset) {
    LOC_LOGE("user buffer of %u bytes too small for %u bytes at %u", (unsigned)d.size, (unsigned)n, (unsigned)offset);
    return false;
  }
  // The wait comes before the copy, since the module may still be reading the previous record from
  // this same buffer.
  gate_enter();
  memcpy(d.buffer + offset, src, n);
  return true;
}

zubo_Location to_zubo(const Location &l) {
  zubo_Location z;
  static_assert(sizeof z == sizeof l, "the two records share one layout");
  // A byte copy, valid because the layouts agree; the assertion checks only the size, so a
  // reordered field would go unnoticed. The size word is then set here whatever the source held.
  memcpy(&z, &l, sizeof z);
  z.size = sizeof z;
  return z;
}

void log_location(const zubo_Location &z) {
  // Degrees are printed as whole millionths, so 12.5 appears as 12500000. Even 180 degrees gives
  // 180000000, which fits an int.
  LOC_LOGD("location flags 0x%x lat %d lon %d acc %d ts %llu", (unsigned)z.flags, (int)(z.latitude * 1e6),
           (int)(z.longitude * 1e6), (int)z.accuracy, (unsigned long long)z.timestamp);
}

// Shows the two ways of delivery used by all ten adapters: a module is called through the gate
// with word arguments, an in-firmware client directly with its typed function.
void on_capabilities(LocationAPI *api, uint32_t mask) {
  delivery d = lookup(api, CB_CAPABILITIES);
  // A callback of 0 is passed over quietly here; the adapters for the optional callbacks log it.
  if (!d.found || !d.cb) return;
  if (d.app) call_app(d.cb, mask);
  else reinterpret_cast<zubo_Loc_Capabilities_Cb>(d.cb)(mask);
}

void on_response(LocationAPI *api, uint32_t err, uint32_t id) {
  delivery d = lookup(api, CB_RESPONSE);
  if (!d.found || !d.cb) return;
  uint32_t r = map_error(err);
  if (d.app) call_app(d.cb, r, id);
  else reinterpret_cast<zubo_Loc_Response_Cb>(d.cb)(r, id);
}

// Reports one error per id. The errors have to be translated first, so they go into a temporary
// array instead of being changed in the front end's const one.
void on_collective(LocationAPI *api, uint32_t count, const uint8_t *errs, const uint32_t *ids) {
  delivery d = lookup(api, CB_COLLECTIVE);
  if (!d.found || !d.cb) return;
  if (count == 0) {
    LOC_LOGD("collective response with no entries");
    return;
  }
  uint8_t *mapped = static_cast<uint8_t *>(sys_malloc(count));
  if (!mapped) {
    LOC_LOGE("collective response: no memory");
    return;
  }
  for (uint32_t i = 0; i < count; i++) mapped[i] = (uint8_t)map_error(errs[i]);
  if (!d.app) {
    // An in-firmware client gets the temporary array itself, which is freed below, so it must copy
    // what it wants to keep.
    reinterpret_cast<zubo_Loc_Collective_Response_Cb>(d.cb)(count, mapped, ids);
  } else if (d.buffer && (uint64_t)count * 5 <= d.size && copy_out(d, 0, mapped, count) &&
             copy_out(d, count, ids, count * 4)) {
    // The module finds the error bytes first and the ids right behind them, five bytes per entry.
    // With 4 entries the errors take bytes 0 to 3 and the ids bytes 4 to 19.
    call_app(d.cb, count, addr(d.buffer), addr(d.buffer + count));
  } else {
    LOC_LOGE("collective response of %u entries not delivered", (unsigned)count);
  }
  sys_free(mapped);
}

// The fix arrives by value and goes on by value to an in-firmware client; a module gets the
// address of a copy in its user buffer.
void on_tracking(LocationAPI *api, Location location) {
  delivery d = lookup(api, CB_TRACKING);
  if (!d.found) return;
  if (!d.cb) {
    LOC_LOGE("tracking callback missing");
    return;
  }
  zubo_Location z = to_zubo(location);
  log_location(z);
  if (!d.app) reinterpret_cast<zubo_Loc_Tracking_Cb>(d.cb)(z);
  else if (d.buffer && copy_out(d, 0, &z, sizeof z)) call_app(d.cb, addr(d.buffer));
}

void on_batching(LocationAPI *api, uint32_t count, const Location *locations) {
  delivery d = lookup(api, CB_BATCHING);
  if (!d.found) return;
  if (!d.cb) {
    LOC_LOGE("batching callback missing");
    return;
  }
  if (count == 0) {
    LOC_LOGD("batch of no locations");
    return;
  }
  auto *z = static_cast<zubo_Location *>(sys_malloc(count * sizeof(zubo_Location)));
  if (!z) {
    LOC_LOGE("batch: no memory");
    return;
  }
  // Converted one by one, because each record needs its own size word set.
  for (uint32_t i = 0; i < count; i++) z[i] = to_zubo(locations[i]);
  if (!d.app) {
    // The array is released after the call, so the client has to copy any fix it wants to keep.
    reinterpret_cast<zubo_Loc_Batching_Cb>(d.cb)(count, z);
  } else if (d.buffer && (uint64_t)count * sizeof(zubo_Location) <= d.size &&
             copy_out(d, 0, z, count * (uint32_t)sizeof(zubo_Location))) {
    call_app(d.cb, count, addr(d.buffer));
  } else {
    LOC_LOGE("user buffer of %u bytes too small for a batch of %u", (unsigned)d.size, (unsigned)count);
  }
  sys_free(z);
}

// The notification carries a pointer to its list of ids. For a module that list has to move into
// the user buffer too, and the pointer has to be changed to match.
void on_breach(LocationAPI *api, GeofenceBreachNotification breach) {
  delivery d = lookup(api, CB_BREACH);
  if (!d.found) return;
  if (!d.cb) {
    LOC_LOGE("geofence breach callback missing");
    return;
  }
  zubo_Geofence_Breach_Notification z{};
  z.size = sizeof z;
  z.count = breach.count;
  z.location = to_zubo(breach.location);
  z.type = breach.type;
  z.timestamp = breach.timestamp;
  log_location(z.location);
  if (!d.app) {
    // Points at the front end's own list, not at a copy.
    z.ids = addr(breach.ids);
    reinterpret_cast<zubo_Loc_Geofence_Breach_Cb>(d.cb)(z);
    return;
  }
  // Computed in 64 bits so that a large count cannot wrap round to a small need and pass the test.
  uint64_t need = (uint64_t)sizeof z + 4ull * breach.count;
  if (!d.buffer || need > d.size) {
    LOC_LOGE("user buffer of %u bytes too small for a breach of %u", (unsigned)d.size, (unsigned)breach.count);
    return;
  }
  // The ids sit directly behind the record, so the address is known before either part is copied.
  z.ids = addr(d.buffer + sizeof z);
  // Two copies and one call: the module is told only when both parts are in place, and a copy that
  // does not fit cancels the call.
  if (copy_out(d, sizeof z, breach.ids, breach.count * 4) && copy_out(d, 0, &z, sizeof z)) call_app(d.cb, addr(d.buffer));
}

// The error travels beside the fix as a separate argument, so a failed request also delivers a
// location record; the client should look at the code first.
void on_single_shot(LocationAPI *api, Location location, uint32_t err) {
  delivery d = lookup(api, CB_SINGLE_SHOT);
  if (!d.found) return;
  if (!d.cb) {
    LOC_LOGE("single shot callback missing");
    return;
  }
  zubo_Location z = to_zubo(location);
  uint32_t r = map_error(err);
  log_location(z);
  if (!d.app) reinterpret_cast<zubo_Loc_Single_Shot_Cb>(d.cb)(z, r);
  else if (d.buffer && copy_out(d, 0, &z, sizeof z)) call_app(d.cb, addr(d.buffer), r);
}

void on_gnss_data(LocationAPI *api, GnssData data) {
  delivery d = lookup(api, CB_GNSS_DATA);
  if (!d.found) return;
  if (!d.cb) {
    LOC_LOGE("gnss data callback missing");
    return;
  }
  zubo_Gnss_Data z{};
  z.words[0] = sizeof z;
  // Starts at 1 because word 0 is the record's own size, set above.
  for (uint32_t i = 1; i < 8; i++) z.words[i] = data.words[i];
  if (!d.app) reinterpret_cast<zubo_Loc_Gnss_Data_Cb>(d.cb)(z);
  else if (d.buffer && copy_out(d, 0, &z, sizeof z)) call_app(d.cb, addr(d.buffer));
}

// Copied field by field because the two records name their members differently; the size is that
// of the public record.
void on_meta_data(LocationAPI *api, LocationMetaData md) {
  delivery d = lookup(api, CB_META_DATA);
  if (!d.found) return;
  if (!d.cb) {
    LOC_LOGE("metadata callback missing");
    return;
  }
  zubo_Location_Meta_Data z{};
  z.size = sizeof z;
  z.flags = md.flags;
  z.backoffTime = md.backoffTimeMillis;
  z.nearestGeofenceDistance = md.nearestGeofenceMeters;
  z.engineStatus = md.engineStatus;
  LOC_LOGD("Size: %d, Flags 0x%x Backoff Time: %d Nearest GF %d Engine status %d", (int)z.size, (unsigned)z.flags,
           (int)z.backoffTime, (int)z.nearestGeofenceDistance, (int)z.engineStatus);
  if (!d.app) reinterpret_cast<zubo_Loc_Meta_Data_Cb>(d.cb)(z);
  else if (d.buffer && copy_out(d, 0, &z, sizeof z)) call_app(d.cb, addr(d.buffer));
}

// The sentence is passed by pointer, so as with a breach it has to follow its record into the user
// buffer before a module can read it.
void on_nmea(LocationAPI *api, GnssNmeaNotification n) {
  delivery d = lookup(api, CB_NMEA);
  if (!d.found) return;
  if (!d.cb) {
    LOC_LOGE("nmea callback missing");
    return;
  }
  zubo_Gnss_Nmea_Notification z{};
  z.size = sizeof z;
  z.timestamp = n.timestamp;
  z.length = n.length;
  // Sources 1 to 4 go through unchanged; any other value, 5 for instance, is reported as 0.
  z.source = n.source >= 1 && n.source <= 4 ? n.source : 0;
  if (!d.app) {
    z.nmea = addr(n.nmea);
    reinterpret_cast<zubo_Loc_Nmea_Cb>(d.cb)(z);
    return;
  }
  // A minimum size asked for whatever the length of the sentence; the actual length is checked
  // again by copy_out.
  if (!d.buffer || d.size < ZUBO_LOC_NMEA_BUFFER_BYTES) {
    LOC_LOGE("user buffer of %u bytes too small for NMEA", (unsigned)d.size);
    return;
  }
  z.nmea = addr(d.buffer + sizeof z);
  if (copy_out(d, sizeof z, n.nmea, n.length) && copy_out(d, 0, &z, sizeof z)) call_app(d.cb, addr(d.buffer));
}

// Takes the API mutex and runs the checks shared by the operations.
class op_guard {
  bool held_ = false;

public:
  // An operation can be called before any Init, so the locks are made here if need be. Such a call
  // then finds an empty table and its client id is not found.
  op_guard() {
    ensure_ready();
    loc_os_mutex_lock(&g_api.apiMutex);
    held_ = true;
  }
  ~op_guard() {
    if (held_) loc_os_mutex_unlock(&g_api.apiMutex);
  }
  op_guard(const op_guard &) = delete;
  op_guard &operator=(const op_guard &) = delete;
};

// True only when a control object exists and has location switched off; without one,
// loc_control_get_state answers 1.
bool location_disabled() {
  if (loc_control_get_state(0)) return false;
  LOC_LOGE("Location is not enabled by control client.");
  return true;
}

// Set_User_Buffer refuses a null or empty buffer, so false here means that the client has not set
// one yet.
bool has_buffer(const zubo_Loc_Client *c) { return c->pUserSpaceBuffer && c->userSpaceBufferSize; }

LocationOptions options_of(const zubo_Location_Options *o) {
  // The mode is left at 0; for tracking, the front end puts the configured mode in its place.
  return LocationOptions{sizeof(LocationOptions), o->minInterval, o->minDistance, 0};
}

// The front end returns 0 when no session was started. The 0 is still written out, so the caller's
// variable never keeps an old id.
uint32_t write_session(uint32_t *out, uint32_t id) {
  if (out) *out = id;
  return id ? ZUBO_LOCATION_ERROR_SUCCESS : ZUBO_LOCATION_ERROR_GENERAL_FAILURE;
}

// The common client checks: found, callback present, user buffer set.
uint32_t check_client(zubo_Loc_Client *c, cb_pos pos, const char *missing) {
  if (!c) return ZUBO_LOCATION_ERROR_ID_NOT_FOUND;
  // CB_NONE is 0 and skips this test, which is why callers that need no callback can pass an empty
  // message.
  if (pos && !c->cbs[pos]) {
    LOC_LOGE("%s", missing);
    return ZUBO_LOCATION_ERROR_CALLBACK_MISSING;
  }
  // Asked of in-firmware clients as well, although their callbacks do not go through the buffer.
  if (!has_buffer(c)) return ZUBO_LOCATION_ERROR_USER_BUFFER_MISSING;
  return ZUBO_LOCATION_ERROR_SUCCESS;
}

// A client's call: the operation lock, the enable switch and the client's
// check, then body with the client.
template <typename Body> uint32_t client_call(uint32_t clientId, cb_pos need, const char *missing, Body body) {
  // Held until body has returned, so no Deinit can move or remove the row that c points to in the
  // meantime.
  op_guard hold;
  if (location_disabled()) return ZUBO_LOCATION_ERROR_LOCATION_DISABLED;
  zubo_Loc_Client *c = find(clientId);
  // Relies on SUCCESS being 0: any other result of check_client ends the call here.
  if (uint32_t r = check_client(c, need, missing)) return r;
  return body(c);
}

}  // namespace

// Registers a client for an in-firmware caller or for a loaded module. The arguments are checked
// first, then the front end's instance is made, and the table row comes last, so a failure on the
// way leaves no row and uses up no id.
uint32_t zubo_loc_init_for(uint32_t *clientId, const zubo_Location_Callbacks *callbacks, const void *module) {
  ensure_ready();
  if (!callbacks || !clientId) return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  uint32_t words[12];
  memcpy(words, callbacks, sizeof words);
  // The same three that LocationAPI::createInstance insists on, tested here because the adapters
  // put in below are never null and would hide a missing one.
  if (!words[CB_CAPABILITIES] || !words[CB_RESPONSE] || !words[CB_COLLECTIVE]) return ZUBO_LOCATION_ERROR_CALLBACK_MISSING;
  LocationCallbacks lc{};
  lc.size = sizeof lc;
  lc.capabilitiesCb = on_capabilities;
  lc.responseCb = on_response;
  lc.collectiveResponseCb = on_collective;
  // An adapter is installed only where the client has a callback, because the front end chooses
  // its adapters by which callbacks are set.
  if (words[CB_TRACKING]) lc.trackingCb = on_tracking;
  if (words[CB_BATCHING]) lc.batchingCb = on_batching;
  if (words[CB_BREACH]) lc.geofenceBreachCb = on_breach;
  if (words[CB_SINGLE_SHOT]) lc.singleShotCb = on_single_shot;
  if (words[CB_GNSS_DATA]) lc.gnssDataCb = on_gnss_data;
  if (words[CB_META_DATA]) lc.metaDataCb = on_meta_data;
  if (words[CB_NMEA]) lc.gnssNmeaCb = on_nmea;
  op_guard hold;
  if (g_api.clientCount >= kMaxClients) {
    LOC_LOGE("zubo_Loc_Init: %u clients already", (unsigned)g_api.clientCount);
    return ZUBO_LOCATION_ERROR_GENERAL_FAILURE;
  }
  // Called without the table lock, which must not be held across a call into the front end.
  LocationAPI *api = LocationAPI::createInstance(lc);
  if (!api) return ZUBO_LOCATION_ERROR_NOT_SUPPORTED;
  // An id is taken only now that creation has succeeded. A returned id goes first: if 3 was the
  // last one given back, the next client becomes 3.
  uint32_t id = g_api.freedCount ? g_api.freedIds[--g_api.freedCount] : ++g_api.counter;
  {
    // Count and row change under one hold of the lock, so a callback cannot come upon a row that
    // is half filled.
    loc_os_lock_guard table(&g_api.tableLock);
    zubo_Loc_Client &c = g_api.clients[g_api.clientCount++];
    // The client starts without a user buffer, and session calls are refused with
    // USER_BUFFER_MISSING until it sets one.
    c = zubo_Loc_Client{id, api, {}, nullptr, 0, module};
    memcpy(c.cbs, words, sizeof words);
  }
  *clientId = id;
  return ZUBO_LOCATION_ERROR_SUCCESS;
}

// Clears the table, the ids and the gate together. Both ready flags drop too, so the locks and the
// signal are made again on next use.
void zubo_loc_reset_state() {
  g_api = api_state{};
  g_gate = app_gate{};
}

extern "C" uint32_t zubo_Loc_Init(uint32_t *clientId, const zubo_Location_Callbacks *callbacks) {
  // A null module marks an in-firmware client, whose callbacks are then called directly.
  return zubo_loc_init_for(clientId, callbacks, nullptr);
}

extern "C" uint32_t zubo_Loc_Deinit(uint32_t clientId) {
  // The enable switch is not asked here, so a client can leave while location is disabled.
  op_guard hold;
  zubo_Loc_Client *c = find(clientId);
  if (!c) return ZUBO_LOCATION_ERROR_ID_NOT_FOUND;
  // Read before the rows move: after the shift, c points at the next client's row.
  LocationAPI *api = c->locationApi;
  {
    // Out of the table first: the adapters deliver nothing more to it.
    loc_os_lock_guard table(&g_api.tableLock);
    uint32_t at = (uint32_t)(c - g_api.clients);
    for (uint32_t j = at + 1; j < g_api.clientCount; j++) g_api.clients[j - 1] = g_api.clients[j];
    g_api.clientCount--;
  }
  LocationAPI::destroy(api);
  // The id is free for reuse only after the instance is gone, so a new client cannot take it while
  // the old one is still closing.
  if (g_api.freedCount < kMaxClients) g_api.freedIds[g_api.freedCount++] = clientId;
  return ZUBO_LOCATION_ERROR_SUCCESS;
}

extern "C" uint32_t zubo_Loc_Set_User_Buffer(uint32_t clientId, uint8_t *buffer, uint32_t size) {
  if (!buffer || !size) return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  op_guard hold;
  zubo_Loc_Client *c = find(clientId);
  if (!c) {
    LOC_LOGE("zubo_Loc_Set_User_Buffer: no client %u", (unsigned)clientId);
    return ZUBO_LOCATION_ERROR_ID_NOT_FOUND;
  }
  // The bytes to the next multiple of 4. An address ending in 1 gives 3 and an aligned one gives
  // 0, so 100 bytes starting at such an odd address leave 97.
  uint32_t skip = (4 - (addr(buffer) & 3)) & 3;
  // A buffer used up by the alignment has no room for anything, for instance 3 bytes at an address
  // ending in 1.
  if (skip >= size) return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  // Start and size change together under the lock; an adapter could otherwise pair the new address
  // with the old size.
  loc_os_lock_guard table(&g_api.tableLock);
  c->pUserSpaceBuffer = buffer + skip;
  c->userSpaceBufferSize = size - skip;
  LOC_LOGD("zubo_Loc_Set_User_Buffer: locAPIdata.pUserSpaceBuffer %p", (void *)c->pUserSpaceBuffer);
  return ZUBO_LOCATION_ERROR_SUCCESS;
}

extern "C" uint32_t zubo_Loc_Start_Tracking(uint32_t clientId, const zubo_Location_Options *options,
                                           uint32_t *sessionId) {
  op_guard hold;
  // The switch is tested before the arguments, so with location disabled even a null options
  // pointer gives LOCATION_DISABLED.
  if (location_disabled()) return ZUBO_LOCATION_ERROR_LOCATION_DISABLED;
  if (!options) return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  zubo_Loc_Client *c = find(clientId);
  if (uint32_t r = check_client(c, CB_TRACKING, "Tracking callback missing")) return r;
  LocationOptions o = options_of(options);
  return write_session(sessionId, c->locationApi->startTracking(o));
}

extern "C" uint32_t zubo_Loc_Stop_Tracking(uint32_t clientId, uint32_t sessionId) {
  // Stopping needs no callback, hence CB_NONE. The front end's stop returns nothing, so SUCCESS
  // says that the request was passed on, not that the session existed.
  return client_call(clientId, CB_NONE, "", [&](zubo_Loc_Client *c) -> uint32_t {
    c->locationApi->stopTracking(sessionId);
    return ZUBO_LOCATION_ERROR_SUCCESS;
  });
}

extern "C" uint32_t zubo_Loc_Update_Tracking_Options(uint32_t clientId, uint32_t sessionId,
                                                    const zubo_Location_Options *options) {
  // Tested before the lock and the switch, so here a null pointer is reported even while location
  // is disabled.
  if (!options) return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  return client_call(clientId, CB_NONE, "", [&](zubo_Loc_Client *c) -> uint32_t {
    LocationOptions o = options_of(options);
    c->locationApi->updateTrackingOptions(sessionId, o);
    return ZUBO_LOCATION_ERROR_SUCCESS;
  });
}

extern "C" uint32_t zubo_Loc_Start_Batching(uint32_t clientId, const zubo_Location_Options *options,
                                           uint32_t *sessionId) {
  if (!options) return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  return client_call(clientId, CB_BATCHING, "Batching callback missing", [&](zubo_Loc_Client *c) -> uint32_t {
    LocationOptions o = options_of(options);
    uint32_t id = c->locationApi->startBatching(o);
    if (sessionId) *sessionId = id;
    return ZUBO_LOCATION_ERROR_SUCCESS;
  });
}

extern "C" uint32_t zubo_Loc_Stop_Batching(uint32_t clientId, uint32_t sessionId) {
  return client_call(clientId, CB_NONE, "", [&](zubo_Loc_Client *c) -> uint32_t {
    c->locationApi->stopBatching(sessionId);
    return ZUBO_LOCATION_ERROR_SUCCESS;
  });
}

extern "C" uint32_t zubo_Loc_Update_Batching_Options(uint32_t clientId, uint32_t sessionId,
                                                    const zubo_Location_Options *options) {
  if (!options) return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  return client_call(clientId, CB_NONE, "", [&](zubo_Loc_Client *c) -> uint32_t {
    LocationOptions o = options_of(options);
    c->locationApi->updateBatchingOptions(sessionId, o);
    return ZUBO_LOCATION_ERROR_SUCCESS;
  });
}

extern "C" uint32_t zubo_Loc_Get_Batched_Locations(uint32_t clientId, uint32_t sessionId, uint32_t count) {
  // The count goes to the front end as given; no limit is applied here.
  return client_call(clientId, CB_NONE, "", [&](zubo_Loc_Client *c) -> uint32_t {
    c->locationApi->getBatchedLocations(sessionId, count);
    return ZUBO_LOCATION_ERROR_SUCCESS;
  });
}

extern "C" uint32_t zubo_Loc_Add_Geofences(uint32_t clientId, uint32_t count, const zubo_Geofence_Option *options,
                                          const zubo_Geofence_Info *infos, uint32_t **ids) {
  op_guard hold;
  if (location_disabled()) return ZUBO_LOCATION_ERROR_LOCATION_DISABLED;
  if (!options || !infos) return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  zubo_Loc_Client *c = find(clientId);
  if (!c) return ZUBO_LOCATION_ERROR_ID_NOT_FOUND;
  if (!has_buffer(c)) return ZUBO_LOCATION_ERROR_USER_BUFFER_MISSING;
  // The buffer is tested before the callback here, the reverse of check_client, so a client
  // lacking both is told about the buffer.
  if (!c->cbs[CB_BREACH]) {
    LOC_LOGE("Geofence breach callback missing");
    return ZUBO_LOCATION_ERROR_CALLBACK_MISSING;
  }
  for (uint32_t i = 0; i < count; i++) {
    // A circle without area can never be entered or left.
    if (!(infos[i].radius > 0)) {
      LOC_LOGE("geofence %u: radius must be above 0", (unsigned)i);
      return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
    }
    LOC_LOGD("geofence %u: lat %d lon %d radius %d mask 0x%x responsiveness %u dwell %u", (unsigned)i,
             (int)(infos[i].latitude * 1e6), (int)(infos[i].longitude * 1e6), (int)infos[i].radius,
             (unsigned)options[i].breachTypeMask, (unsigned)options[i].responsiveness, (unsigned)options[i].dwellTime);
  }
  // The public arrays are handed on as they are, without conversion. That needs the same layout on
  // both sides, of which only the size is checked here.
  static_assert(sizeof(zubo_Geofence_Option) == sizeof(GeofenceOption) && sizeof(zubo_Geofence_Info) == sizeof(GeofenceInfo));
  // The returned array belongs to this function and is released on each path below.
  uint32_t *made = c->locationApi->addGeofences(count, reinterpret_cast<const GeofenceOption *>(options),
                                                reinterpret_cast<const GeofenceInfo *>(infos));
  if (!made) {
    LOC_LOGE("Failed to add geofences.");
    return ZUBO_LOCATION_ERROR_GENERAL_FAILURE;
  }
  uint64_t offset = 5ull * count;
  if (c->userSpaceBufferSize < 5ull * (count + 1)) {
    sys_free(made);
    return ZUBO_LOCATION_ERROR_GENERAL_FAILURE;
  }
  uint32_t room = c->userSpaceBufferSize - (uint32_t)offset;
  uint32_t bytes = count * 4 < room ? count * 4 : room;
  memcpy(c->pUserSpaceBuffer + offset, made, bytes);
  for (uint32_t i = 0; i < count; i++) LOC_LOGD("geofence id %u", (unsigned)made[i]);
  sys_free(made);
  // The array from the front end is already freed, so the client is given an address inside its
  // own buffer; it should read the ids before a later record overwrites them.
  if (ids) *ids = reinterpret_cast<uint32_t *>(c->pUserSpaceBuffer + offset);
  return ZUBO_LOCATION_ERROR_SUCCESS;
}

extern "C" uint32_t zubo_Loc_Remove_Geofences(uint32_t clientId, uint32_t count, const uint32_t *ids) {
  op_guard hold;
  // Fences cannot be removed while location is disabled; the call ends before the list is looked
  // at.
  if (location_disabled()) return ZUBO_LOCATION_ERROR_LOCATION_DISABLED;
  if (!ids) return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  zubo_Loc_Client *c = find(clientId);
  if (uint32_t r = check_client(c, CB_NONE, "")) return r;
  c->locationApi->removeGeofences(count, ids);
  return ZUBO_LOCATION_ERROR_SUCCESS;
}

// This call and the two after it take no arguments and do not reach the front end, although
// LocationAPI has methods of the same kind.
extern "C" uint32_t zubo_Loc_Modify_Geofences(void) {
  LOC_LOGE("zubo_Loc_Modify_Geofences() not supported.");
  return ZUBO_LOCATION_ERROR_NOT_SUPPORTED;
}
extern "C" uint32_t zubo_Loc_Pause_Geofences(void) {
  LOC_LOGE("zubo_Loc_Pause_Geofences() not supported.");
  return ZUBO_LOCATION_ERROR_NOT_SUPPORTED;
}
extern "C" uint32_t zubo_Loc_Resume_Geofences(void) {
  LOC_LOGE("zubo_Loc_Resume_Geofences() not supported.");
  return ZUBO_LOCATION_ERROR_NOT_SUPPORTED;
}

extern "C" uint32_t zubo_Loc_Get_Single_Shot(uint32_t clientId, uint32_t powerLevel, uint32_t *sessionId) {
  op_guard hold;
  if (location_disabled()) return ZUBO_LOCATION_ERROR_LOCATION_DISABLED;
  // Only 0 and 1 are accepted. The front end would treat a larger value as 0, so the error has to
  // be raised here.
  if (powerLevel > 1) return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  zubo_Loc_Client *c = find(clientId);
  if (uint32_t r = check_client(c, CB_SINGLE_SHOT, "Singleshot callback missing")) return r;
  return write_session(sessionId, c->locationApi->getSingleShot(powerLevel));
}

extern "C" uint32_t zubo_Loc_Cancel_Single_Shot(uint32_t clientId, uint32_t sessionId) {
  return client_call(clientId, CB_NONE, "", [&](zubo_Loc_Client *c) -> uint32_t {
    c->locationApi->cancelSingleShot(sessionId);
    return ZUBO_LOCATION_ERROR_SUCCESS;
  });
}

extern "C" uint32_t zubo_Loc_Start_Get_Gnss_Data(uint32_t clientId, uint32_t *sessionId) {
  // The session runs at the front end's fixed interval, which is why there are no options to pass.
  return client_call(clientId, CB_GNSS_DATA, "Gnss Data callback missing", [&](zubo_Loc_Client *c) -> uint32_t {
    return write_session(sessionId, c->locationApi->startGetGnssData());
  });
}

extern "C" uint32_t zubo_Loc_Stop_Get_Gnss_Data(uint32_t clientId, uint32_t sessionId) {
  return client_call(clientId, CB_NONE, "", [&](zubo_Loc_Client *c) -> uint32_t {
    c->locationApi->stopGetGnssData(sessionId);
    return ZUBO_LOCATION_ERROR_SUCCESS;
  });
}

extern "C" uint32_t zubo_Loc_Start_Get_Meta_Data(uint32_t clientId, uint32_t *sessionId) {
  return client_call(clientId, CB_META_DATA, "Metadata callback missing", [&](zubo_Loc_Client *c) -> uint32_t {
    // Goes through the front end's backoff time request; there is no separate metadata session
    // call in LocationAPI.
    uint32_t id = c->locationApi->getBackoffTime();
    if (sessionId) *sessionId = id;
    return ZUBO_LOCATION_ERROR_SUCCESS;
  });
}

extern "C" uint32_t zubo_Loc_Get_Best_Available_Position(uint32_t clientId, uint32_t *sessionId) {
  LOC_LOGD("zubo_Loc_Get_Best_Available_Position! clientId=%d", (int)clientId);
  // There is no callback of its own for this request, so the client must have the single-shot one.
  return client_call(clientId, CB_SINGLE_SHOT, "Singleshot callback missing", [&](zubo_Loc_Client *c) -> uint32_t {
    return write_session(sessionId, c->locationApi->getBestAvailablePosition());
  });
}

extern "C" uint32_t zubo_Loc_Get_Single_Shot_V2(uint32_t clientId, const zubo_Singleshot_Params *params,
                                               uint32_t *sessionId) {
  LOC_LOGD("zubo_Loc_Get_Single_Shot_V2 clientId=%d (NOT YET SUPPORTED FULLY)", (int)clientId);
  // Stricter than the plain call, which accepts a null sessionId and just does not store the id.
  if (!params || !sessionId) {
    LOC_LOGE("Invalid Args %p %p", (const void *)params, (void *)sessionId);
    return ZUBO_LOCATION_ERROR_INVALID_PARAMETER;
  }
  // Of the parameters only powerLevel is used; the switch, client and callback checks are left to
  // the plain call.
  return zubo_Loc_Get_Single_Shot(clientId, params->powerLevel, sessionId);
}

extern "C" uint32_t zubo_Loc_Start_Motion_Tracking(uint32_t clientId) {
  // Refused before the client id is looked up, so an unknown id also gets NOT_SUPPORTED.
  LOC_LOGE("zubo_Loc_Start_Motion_Tracking clientId=%d (NOT YET SUPPORTED)", (int)clientId);
  return ZUBO_LOCATION_ERROR_NOT_SUPPORTED;
}

extern "C" uint32_t zubo_Loc_Stop_Motion_Tracking(uint32_t clientId) {
  LOC_LOGE("zubo_Loc_Stop_Motion_Tracking clientId=%d (NOT YET SUPPORTED)", (int)clientId);
  return ZUBO_LOCATION_ERROR_NOT_SUPPORTED;
}

// Writes at most max ids and returns how many it wrote; a null module selects the in-firmware
// clients. It takes only the table lock, so it does not wait for an operation that is under way.
uint32_t zubo_loc_clients_of(const void *module, uint32_t *ids, uint32_t max) {
  if (!g_api.ready) return 0;
  loc_os_lock_guard table(&g_api.tableLock);
  uint32_t n = 0;
  for (uint32_t i = 0; i < g_api.clientCount && n < max; i++)
    if (g_api.clients[i].module == module) ids[n++] = g_api.clients[i].id;
  return n;
}

extern "C" void zubo_loc_callback_done(unsigned long) {
  // Before the first module callback there is no signal to set and no call to answer.
  if (!g_gate.ready) return;
  // Raised before the signal, because the waiting side decides by the counts and would go back to
  // waiting if it woke to an old value.
  g_gate.answers++;
  vekt_signal_set(&g_gate.answered, 1);
}
