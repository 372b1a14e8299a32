// The geofence adapter: the geofences of every client, given to the engine
// one by one, and the engine's breach reports turned into the owning
// client's breach callback.
#ifndef GEOFENCE_ADAPTER_H
#define GEOFENCE_ADAPTER_H

#include "loc_adapter_shutdown.h"
#include "ravel_core.h"

struct GeofenceMsg;

class GeofenceAdapter : public ravel_core::RavelAdapterBase {
public:
  static constexpr uint32_t kMaxClients = 16;
  static constexpr uint32_t kMaxGeofences = 64;

  struct geofence {
    uint32_t engineId;
    LocationAPI *client;
    uint32_t clientId;
    uint16_t breachTypeMask;
    uint32_t responsiveness;
    uint32_t dwellTime;
    double latitude, longitude, radius;
    uint8_t paused;
  };

private:
  struct client_row {
    LocationAPI *client;
    LocationCallbacks cbs;
  };
  client_row mClients[kMaxClients];
  uint32_t mClientCount = 0;
  geofence mGeofences[kMaxGeofences];
  uint32_t mGeofenceCount = 0;
  uint8_t mEngineSeenUp = 0;

  friend struct GeofenceMsg;
  client_row *findClient(LocationAPI *client);
  geofence *findByClientId(LocationAPI *client, uint32_t clientId);
  void eraseGeofence(geofence *g);
  void collectiveResponse(LocationAPI *client, uint32_t count, const uint8_t *errs, const uint32_t *ids);
  void handle(const GeofenceMsg &m);
  void onAdd(const GeofenceMsg &m);
  void onRemove(const GeofenceMsg &m);
  void onRemoveClient(LocationAPI *client);
  void onEngineUp();
  void logTables();

public:
  GeofenceAdapter();
  virtual ~GeofenceAdapter();

  bool reportGeofenceBreach(uint32_t engineId, const Location &location, uint8_t type, uint64_t timestamp) override;
  void handleEngineUpEvent() override;

  void addClientCommand(LocationAPI *client, const LocationCallbacks &callbacks);
  void removeClientCommand(LocationAPI *client);
  // The caller's own copy of the new ids (sys_free), null when refused.
  uint32_t *addGeofencesCommand(LocationAPI *client, uint32_t count, const GeofenceOption *options,
                                const GeofenceInfo *infos);
  void removeGeofencesCommand(LocationAPI *client, uint32_t count, const uint32_t *ids);
  void pauseGeofencesCommand(LocationAPI *client, uint32_t count, const uint32_t *ids);
  void resumeGeofencesCommand(LocationAPI *client, uint32_t count, const uint32_t *ids);
  void modifyGeofencesCommand(LocationAPI *client, uint32_t count, const uint32_t *ids,
                              const GeofenceOption *options);
  void cleanUpCommand(LocAdapterShutdown *done);
};

#endif
