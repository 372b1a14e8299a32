// The geofence adapter. Ids handed to a client are the adapter's own; the
// engine's ids stay inside, so that an engine restart, which gives every
// geofence a new engine id, changes nothing the client sees.
#include "geofence_adapter.h"

#include <string.h>

#include "loc_log.h"

using ravel_core::RavelApiBase;

namespace {

constexpr uint32_t kEventMask = 0x42000;
constexpr uint8_t kConfidence = 3;


enum class GfCmd : uint8_t { add_client, remove_client, add, remove, clean_up, engine_up };

}  // namespace

struct GeofenceMsg : LocMsg {
  GeofenceAdapter *mAdapter;
  GfCmd mCmd;
  LocationAPI *mClient = nullptr;
  LocationCallbacks mCbs{};
  uint32_t mCount = 0;
  uint32_t *mIds = nullptr;
  GeofenceOption *mOptions = nullptr;
  GeofenceInfo *mInfos = nullptr;
  LocAdapterShutdown *mDone = nullptr;
  GeofenceMsg(GeofenceAdapter *a, GfCmd cmd) : mAdapter(a), mCmd(cmd) { a->holdForMsg(); }
  ~GeofenceMsg() override {
    sys_free(mIds);
    sys_free(mOptions);
    sys_free(mInfos);
    mAdapter->releaseFromMsg();
  }
  void proc() const override {
    if (!mAdapter->retired()) mAdapter->handle(*this);
  }
};

struct MsgAddGeofences : GeofenceMsg {
  explicit MsgAddGeofences(GeofenceAdapter *a) : GeofenceMsg(a, GfCmd::add) {}
};
struct MsgRemoveGeofences : GeofenceMsg {
  explicit MsgRemoveGeofences(GeofenceAdapter *a) : GeofenceMsg(a, GfCmd::remove) {}
};
struct GeofenceCleanUp : GeofenceMsg {
  explicit GeofenceCleanUp(GeofenceAdapter *a) : GeofenceMsg(a, GfCmd::clean_up) {}
};

GeofenceAdapter::GeofenceAdapter()
    : RavelAdapterBase(kEventMask, ravel_core::LocDualContext::getLocFgContext("LocHalWorker"), 0, 0) {}

GeofenceAdapter::~GeofenceAdapter() { LOC_LOGD("~GeofenceAdapter()"); }

GeofenceAdapter::client_row *GeofenceAdapter::findClient(LocationAPI *client) {
  for (uint32_t i = 0; i < mClientCount; i++)
    if (mClients[i].client == client) return &mClients[i];
  return nullptr;
}

GeofenceAdapter::geofence *GeofenceAdapter::findByClientId(LocationAPI *client, uint32_t clientId) {
  for (uint32_t i = 0; i < mGeofenceCount; i++)
    if (mGeofences[i].client == client && mGeofences[i].clientId == clientId) return &mGeofences[i];
  return nullptr;
}

void GeofenceAdapter::eraseGeofence(geofence *g) {
  uint32_t at = (uint32_t)(g - mGeofences);
  for (uint32_t j = at + 1; j < mGeofenceCount; j++) mGeofences[j - 1] = mGeofences[j];
  mGeofenceCount--;
}

void GeofenceAdapter::logTables() {
  for (uint32_t i = 0; i < mGeofenceCount; i++) {
    const geofence &g = mGeofences[i];
    LOC_LOGD("geofence engine id %u mask 0x%x responsiveness %u circle %d/%d r %d paused %u client id %u",
             (unsigned)g.engineId, (unsigned)g.breachTypeMask, (unsigned)g.responsiveness, (int)(g.latitude * 1e6),
             (int)(g.longitude * 1e6), (int)g.radius, (unsigned)g.paused, (unsigned)g.clientId);
  }
}

void GeofenceAdapter::collectiveResponse(LocationAPI *client, uint32_t count, const uint8_t *errs, const uint32_t *ids) {
  client_row *c = findClient(client);
  if (!c || !c->cbs.collectiveResponseCb) {
    LOC_LOGE("no collective response callback for client %p", (void *)client);
    return;
  }
  c->cbs.collectiveResponseCb(client, count, errs, ids);
}

void GeofenceAdapter::addClientCommand(LocationAPI *client, const LocationCallbacks &callbacks) {
  auto *m = new GeofenceMsg(this, GfCmd::add_client);
  if (!m) return;
  m->mClient = client;
  m->mCbs = callbacks;
  sendMsg(m);
}

void GeofenceAdapter::removeClientCommand(LocationAPI *client) {
  auto *m = new GeofenceMsg(this, GfCmd::remove_client);
  if (!m) return;
  m->mClient = client;
  sendMsg(m);
}

uint32_t *GeofenceAdapter::addGeofencesCommand(LocationAPI *client, uint32_t count, const GeofenceOption *options,
                                               const GeofenceInfo *infos) {
  if (count == 0) return nullptr;
  if (count > kMaxGeofences || !options || !infos) return nullptr;
  auto *m = new MsgAddGeofences(this);
  uint32_t *callerIds = static_cast<uint32_t *>(sys_malloc(count * sizeof(uint32_t)));
  if (m) {
    m->mIds = static_cast<uint32_t *>(sys_malloc(count * sizeof(uint32_t)));
    m->mOptions = static_cast<GeofenceOption *>(sys_malloc(count * sizeof(GeofenceOption)));
    m->mInfos = static_cast<GeofenceInfo *>(sys_malloc(count * sizeof(GeofenceInfo)));
  }
  if (!m || !callerIds || !m->mIds || !m->mOptions || !m->mInfos) {
    delete m;
    sys_free(callerIds);
    return nullptr;
  }
  m->mClient = client;
  m->mCount = count;
  for (uint32_t i = 0; i < count; i++) m->mIds[i] = callerIds[i] = ravel_core::generateSessionId();
  memcpy(m->mOptions, options, count * sizeof(GeofenceOption));
  memcpy(m->mInfos, infos, count * sizeof(GeofenceInfo));
  sendMsg(m);
  // The message frees its own array after the response; the caller reads
  // its copy whenever it likes.
  return callerIds;
}

void GeofenceAdapter::removeGeofencesCommand(LocationAPI *client, uint32_t count, const uint32_t *ids) {
  if (count == 0 || !ids) return;
  auto *m = new MsgRemoveGeofences(this);
  if (!m) return;
  m->mIds = static_cast<uint32_t *>(sys_malloc(count * sizeof(uint32_t)));
  if (!m->mIds) {
    delete m;
    return;
  }
  m->mClient = client;
  m->mCount = count;
  memcpy(m->mIds, ids, count * sizeof(uint32_t));
  sendMsg(m);
}

void GeofenceAdapter::pauseGeofencesCommand(LocationAPI *, uint32_t, const uint32_t *) {
  LOC_LOGD("pauseGeofencesCommand() unsupported.");
}
void GeofenceAdapter::resumeGeofencesCommand(LocationAPI *, uint32_t, const uint32_t *) {
  LOC_LOGD("resumeGeofencesCommand() unsupported.");
}
void GeofenceAdapter::modifyGeofencesCommand(LocationAPI *, uint32_t, const uint32_t *, const GeofenceOption *) {
  LOC_LOGD("modifyGeofencesCommand() unsupported.");
}

void GeofenceAdapter::cleanUpCommand(LocAdapterShutdown *done) {
  auto *m = new GeofenceCleanUp(this);
  if (!m) {
    done->signal();
    return;
  }
  m->mDone = done;
  sendMsg(m);
}

void GeofenceAdapter::handleEngineUpEvent() {
  auto *m = new GeofenceMsg(this, GfCmd::engine_up);
  if (m) sendMsg(m);
}

void GeofenceAdapter::handle(const GeofenceMsg &m) {
  switch (m.mCmd) {
  case GfCmd::add_client: {
    client_row *c = findClient(m.mClient);
    if (!c && mClientCount < kMaxClients) c = &mClients[mClientCount++];
    if (c) *c = client_row{m.mClient, m.mCbs};
    else LOC_LOGE("addClient: client table full, %p not added", (void *)m.mClient);
    break;
  }
  case GfCmd::remove_client: onRemoveClient(m.mClient); break;
  case GfCmd::add: onAdd(m); break;
  case GfCmd::remove: onRemove(m); break;
  case GfCmd::clean_up:
    if (m.mDone) m.mDone->signal();
    break;
  case GfCmd::engine_up: onEngineUp(); break;
  }
}

void GeofenceAdapter::onAdd(const GeofenceMsg &m) {
  // The session-delay step never holds an add back: this adapter's maximum
  // number of delays is 0.
  getSessionDelay();
  uint8_t *errs = static_cast<uint8_t *>(sys_malloc(m.mCount));
  if (!errs) {
    LOC_LOGE("addGeofences: no memory for %u results", (unsigned)m.mCount);
    return;
  }
  for (uint32_t i = 0; i < m.mCount; i++) {
    if (!m.mIds || !m.mOptions || !m.mInfos) {
      errs[i] = LOCATION_ERROR_INVALID_PARAMETER;
      continue;
    }
    if (mGeofenceCount >= kMaxGeofences) {
      LOC_LOGE("addGeofences: geofence table full, id %u refused", (unsigned)m.mIds[i]);
      errs[i] = LOCATION_ERROR_GENERAL_FAILURE;
      continue;
    }
    uint32_t engineId = 0;
    uint32_t err = engine()->addGeofence(engineId, m.mIds[i], m.mOptions[i], m.mInfos[i], kConfidence);
    errs[i] = (uint8_t)err;
    if (err) continue;
    const GeofenceOption &o = m.mOptions[i];
    const GeofenceInfo &f = m.mInfos[i];
    mGeofences[mGeofenceCount++] = geofence{engineId,      m.mClient,  m.mIds[i], o.breachTypeMask, o.responsiveness,
                                            o.dwellTime,   f.latitude, f.longitude, f.radius, 0};
  }
  collectiveResponse(m.mClient, m.mCount, errs, m.mIds);
  sys_free(errs);
}

void GeofenceAdapter::onRemove(const GeofenceMsg &m) {
  uint8_t *errs = static_cast<uint8_t *>(sys_malloc(m.mCount));
  if (!errs) {
    LOC_LOGE("removeGeofences: no memory for %u results", (unsigned)m.mCount);
    return;
  }
  for (uint32_t i = 0; i < m.mCount; i++) {
    geofence *g = findByClientId(m.mClient, m.mIds[i]);
    if (!g) {
      errs[i] = LOCATION_ERROR_ID_UNKNOWN;
      continue;
    }
    uint32_t err = engine()->removeGeofence(g->engineId, g->clientId);
    errs[i] = (uint8_t)err;
    if (!err) eraseGeofence(g);
  }
  logTables();
  collectiveResponse(m.mClient, m.mCount, errs, m.mIds);
  sys_free(errs);
}

void GeofenceAdapter::onRemoveClient(LocationAPI *client) {
  for (uint32_t i = 0; i < mGeofenceCount;) {
    geofence &g = mGeofences[i];
    if (g.client == client && engine()->removeGeofence(g.engineId, g.clientId) == 0) {
      eraseGeofence(&g);
      continue;
    }
    i++;
  }
  logTables();
  for (uint32_t i = 0; i < mClientCount; i++) {
    if (mClients[i].client != client) continue;
    for (uint32_t j = i + 1; j < mClientCount; j++) mClients[j - 1] = mClients[j];
    mClientCount--;
    break;
  }
}

void GeofenceAdapter::onEngineUp() {
  // The first up event is the engine's first open, not a restart: the
  // engine still holds every geofence, and adding them again would leave
  // each one twice in it.
  if (!mEngineSeenUp) {
    mEngineSeenUp = 1;
    return;
  }
  if (mGeofenceCount == 0) return;
  geofence old[kMaxGeofences];
  uint32_t n = mGeofenceCount;
  memcpy(old, mGeofences, n * sizeof(geofence));
  mGeofenceCount = 0;
  for (uint32_t i = 0; i < n; i++) {
    GeofenceOption o{sizeof(GeofenceOption), old[i].breachTypeMask, 0, old[i].responsiveness, old[i].dwellTime};
    GeofenceInfo f{sizeof(GeofenceInfo), 0, old[i].latitude, old[i].longitude, old[i].radius};
    uint32_t engineId = 0;
    if (engine()->addGeofence(engineId, old[i].clientId, o, f, kConfidence) != 0) {
      LOC_LOGE("engine up: geofence %u not added again", (unsigned)old[i].clientId);
      continue;
    }
    old[i].engineId = engineId;
    mGeofences[mGeofenceCount++] = old[i];
  }
}

bool GeofenceAdapter::reportGeofenceBreach(uint32_t engineId, const Location &location, uint8_t type,
                                           uint64_t timestamp) {
  for (uint32_t i = 0; i < mGeofenceCount; i++) {
    geofence &g = mGeofences[i];
    if (g.engineId != engineId) continue;
    client_row *c = findClient(g.client);
    if (!c || !c->cbs.geofenceBreachCb) continue;
    uint32_t id = g.clientId;
    GeofenceBreachNotification b{};
    b.size = sizeof b;
    b.count = 1;
    b.ids = &id;
    b.location = location;
    b.type = type;
    b.timestamp = timestamp;
    c->cbs.geofenceBreachCb(g.client, b);
  }
  return true;
}
