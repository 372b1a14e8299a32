// The stand-in engine and the recording client of the location API tests.
#include "loc_api_fixture.h"

#include <gtest/gtest.h>

#include <map>

#include "kernel_fixture.h"

namespace loca {
namespace {

// Puts a scripted engine and a recording client around the location API, so that a test can drive
// both ends. A request made through the API reaches the engine's overrides, which log it as text
// and mostly answer with a preset result. Reports go the other way: they run on the message task
// and end in the callbacks, each of which appends a record and signals a semaphore. boot has to
// come first, because it clears the shared globals, installs the engine maker and creates that
// semaphore.
StandInEngine *g_engine = nullptr;
std::vector<record> g_records;
// Put once for every record of whatever kind, so a wake-up only says that something arrived and
// wait_for has to look again.
TX_SEMAPHORE g_recorded;
// client hands these out one per call and takes none back before the next boot, so a boot has room
// for 16 clients of at most 1024 bytes each.
uint8_t g_buffers[16][1024];
uint32_t g_next_buffer;

ravel_core::RavelApiBase *make_engine(const MsgTask *t, uint32_t, ravel_core::ContextBase *c) {
  g_engine = new StandInEngine(t, c);
  return g_engine;
}

void add(record r) {
  // The record goes in before the semaphore is put, so a woken waiter finds it.
  g_records.push_back(r);
  tx_semaphore_put(&g_recorded);
}

void on_caps(uint32_t mask) { add(record{"caps", mask}); }
void on_response(uint32_t err, uint32_t id) { add(record{"response", err, id}); }
void on_collective(uint32_t count, const uint8_t *errs, const uint32_t *ids) {
  record r{"collective", count};
  r.errs.assign(errs, errs + count);
  r.ids.assign(ids, ids + count);
  add(r);
}
void on_tracking(zubo_Location l) {
  record r{"tracking"};
  r.location = l;
  add(r);
}
void on_batching(uint32_t count, const zubo_Location *ls) {
  record r{"batching", count};
  // Only the first fix of a batch is kept, so the count must be at least 1.
  r.location = ls[0];
  add(r);
}
void on_breach(zubo_Geofence_Breach_Notification b) {
  record r{"breach", b.count, b.type};
  r.breach = b;
  r.ids.assign(reinterpret_cast<const uint32_t *>(b.ids), reinterpret_cast<const uint32_t *>(b.ids) + b.count);
  add(r);
}
void on_single_shot(zubo_Location l, uint32_t err) {
  record r{"singleshot", err};
  r.location = l;
  add(r);
}
void on_gnss(zubo_Gnss_Data) { add(record{"gnss"}); }
void on_meta(zubo_Location_Meta_Data m) {
  record r{"meta"};
  r.meta = m;
  add(r);
}
void on_nmea(zubo_Gnss_Nmea_Notification n) { add(record{"nmea", n.length, n.source}); }

struct engine_msg : LocMsg {
  std::function<void()> f;
  TX_SEMAPHORE *done;
  void proc() const override {
    f();
    // Comes last because done points at onTask's stack, which may be gone once the waiter wakes.
    tx_semaphore_put(done);
  }
};

}  // namespace

uint32_t StandInEngine::open(uint32_t mask) {
  note("open " + std::to_string(mask));
  upEvents++;
  // More than one adapter may open the engine, but only the first open raises the engine-up event.
  if (upEvents == 1) handleEngineUpEvent();
  return 0;
}
uint32_t StandInEngine::startTracking(const LocationOptions &o, uint32_t) {
  note("startTracking " + std::to_string(o.minInterval));
  return result;
}
uint32_t StandInEngine::startSingleShot(const SingleShotOptions &o, uint32_t) {
  note("startSingleShot " + std::to_string(o.timeout));
  return result;
}
uint32_t StandInEngine::stopFix() {
  note("stopFix");
  return result;
}
uint32_t StandInEngine::startDistanceTracking(uint32_t id, const LocationOptions &o) {
  note("startDistanceTracking " + std::to_string(id) + " " + std::to_string(o.minDistance));
  return result;
}
uint32_t StandInEngine::stopDistanceTracking(uint32_t id) {
  note("stopDistanceTracking " + std::to_string(id));
  return result;
}
uint32_t StandInEngine::startBatching(uint32_t id, const LocationOptions &o, uint32_t, uint32_t, uint8_t) {
  note("startBatching " + std::to_string(id) + " " + std::to_string(o.minInterval));
  return result;
}
uint32_t StandInEngine::stopBatching(uint32_t id) {
  note("stopBatching " + std::to_string(id));
  return result;
}
uint32_t StandInEngine::getBatchedLocations(uint32_t count) {
  note("getBatchedLocations " + std::to_string(count));
  return result;
}
uint32_t StandInEngine::getWwanZppFix(Location &l) {
  note("getWwanZppFix");
  l = zpp;
  return zppResult;
}
uint32_t StandInEngine::getBestAvailablePosition() {
  note("getBestAvailablePosition");
  return result;
}
uint32_t StandInEngine::addGeofence(uint32_t &id, uint32_t clientId, const GeofenceOption &, const GeofenceInfo &,
                                    uint8_t) {
  note("addGeofence " + std::to_string(clientId));
  // A refused add is still logged, but it leaves id alone and uses up no number: the first
  // accepted add gets 100, the next 101.
  if (result) return result;
  id = nextGeofenceId++;
  return 0;
}
uint32_t StandInEngine::removeGeofence(uint32_t id, uint32_t clientId) {
  note("removeGeofence " + std::to_string(id) + " " + std::to_string(clientId));
  return result;
}
uint32_t StandInEngine::getBackoffTime(LocationMetaData &md) {
  note("getBackoffTime");
  md.flags = LOCATION_META_DATA_HAS_BACKOFF_TIME;
  md.backoffTimeMillis = 30000;
  return result;
}

uint32_t StandInEngine::injectPcid(uint64_t pcid) {
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", (unsigned long long)pcid);
  note(std::string("injectPcid ") + hex);
  return result;
}

// Only queues the report. A test that needs it handled calls onTask with an empty function
// afterwards.
void StandInEngine::postPosition(const Location &l, uint32_t status) {
  sendMsg(new ravel_core::MsgReportLocation(this, l, LocationExtended{}, status));
}
void StandInEngine::postBreach(uint32_t engineId, const Location &l, uint8_t type) {
  sendMsg(new ravel_core::MsgGeofenceBreach(this, engineId, l, type, 1234));
}
void StandInEngine::postLocations(const std::vector<Location> &ls) {
  std::vector<Location> copy = ls;
  onTask([this, copy] { reportLocations(copy.data(), (uint32_t)copy.size()); });
}
// Queues the function behind the messages already sent and sleeps until it has run. It must not be
// called on the message task itself, which would then wait for a message that only it can run.
void StandInEngine::onTask(const std::function<void()> &f) {
  TX_SEMAPHORE done{};
  tx_semaphore_create(&done, kt::name("ontask"), 0);
  auto *m = new engine_msg();
  m->f = f;
  m->done = &done;
  sendMsg(m);
  tx_semaphore_get(&done, TX_WAIT_FOREVER);
  tx_semaphore_delete(&done);
}

StandInEngine *engine() { return g_engine; }

void boot(const std::function<void()> &body, bool withEngine) {
  g_engine = nullptr;
  g_records.clear();
  g_next_buffer = 0;
  ravel_core::setLocApiMaker(withEngine ? make_engine : nullptr);
  loct::boot([&] {
    tx_semaphore_create(&g_recorded, kt::name("recorded"), 0);
    body();
    // A callback woken mid-way finishes before the kernel stops.
    if (g_engine) g_engine->onTask([] {});
    // The shared context lives as long as the firmware: the stand-in's
    // host memory goes here.
    if (g_engine) std::vector<std::string>().swap(g_engine->calls);
  });
}

std::vector<record> &records() { return g_records; }

uint32_t count(const std::string &kind) {
  uint32_t n = 0;
  for (const auto &r : g_records) n += r.kind == kind;
  return n;
}

// Counts from the start of the boot, not from the last wait: after one response has been waited
// for, the next one is number 2. Signals left over from other records only cause another count. If
// the record never comes, this blocks forever.
record wait_for(const std::string &kind, uint32_t n) {
  while (count(kind) < n) tx_semaphore_get(&g_recorded, TX_WAIT_FOREVER);
  uint32_t seen = 0;
  for (const auto &r : g_records)
    if (r.kind == kind && ++seen == n) return r;
  return record{};
}

zubo_Location_Callbacks all_callbacks(const std::vector<std::string> &drop) {
  zubo_Location_Callbacks c{44, on_caps, on_response, on_collective, on_tracking, on_batching, on_breach,
                            on_single_shot, on_gnss, on_meta, on_nmea, 0};
  // A name that matches none of these is ignored, and the capabilities and collective callbacks
  // cannot be dropped this way.
  for (const auto &d : drop) {
    if (d == "tracking") c.trackingCb = nullptr;
    if (d == "batching") c.batchingCb = nullptr;
    if (d == "breach") c.geofenceBreachCb = nullptr;
    if (d == "singleshot") c.singleShotCb = nullptr;
    if (d == "gnss") c.gnssDataCb = nullptr;
    if (d == "meta") c.metaDataCb = nullptr;
    if (d == "nmea") c.nmeaCb = nullptr;
    if (d == "response") c.responseCb = nullptr;
  }
  return c;
}

uint32_t client(const zubo_Location_Callbacks &cbs, uint32_t bufferBytes) {
  uint32_t id = 0;
  EXPECT_EQ(zubo_Loc_Init(&id, &cbs), ZUBO_LOCATION_ERROR_SUCCESS);
  EXPECT_LT(g_next_buffer, 16u);
  EXPECT_EQ(zubo_Loc_Set_User_Buffer(id, g_buffers[g_next_buffer++], bufferBytes), ZUBO_LOCATION_ERROR_SUCCESS);
  return id;
}

// Only position and accuracy are flagged as valid and the other fields stay zero. The timestamp is
// constant, so all fixes carry the same time.
Location fix(double lat, double lon, float accuracy) {
  Location l{};
  l.size = sizeof l;
  l.flags = LOCATION_HAS_LAT_LONG_BIT | LOCATION_HAS_ACCURACY_BIT;
  l.timestamp = 1700000000000ull;
  l.latitude = lat;
  l.longitude = lon;
  l.accuracy = accuracy;
  return l;
}

}  // namespace loca
