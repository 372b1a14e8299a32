// Where the Spry client meets the location stack: its adapter "spry-loc-api"
// (the engine's Spry reports and requests in, the client's injections and
// queries out), the message that runs a plain function on a message task,
// and the entry point that makes the client once.
#ifndef SPRY_ADAPTER_H
#define SPRY_ADAPTER_H

#include <stdint.h>

#include "loc_msg_task.h"
#include "ravel_core.h"
#include "ravel_pcid.h"
#include "spry_data_request.h"

namespace ravel_spry {

class SpryClient;

// A function and its argument, run on a message task. The check word is
// their sum: a message whose word no longer matches is dropped.
struct LocMsgWrapper : LocMsg {
  typedef void (*Function)(void *arg);
  Function mFunction;
  void *mArg;
  uintptr_t mCheck;
  LocMsgWrapper(Function function, void *arg);
  ~LocMsgWrapper() override = default;
  void proc() const override;
};

class SpryRavelAdapter : public ravel_core::RavelAdapterBase {
public:
  explicit SpryRavelAdapter(SpryClient *client);
  ~SpryRavelAdapter() override = default;

  // The engine's side.
  bool reportPosition(const Location &location, const LocationExtended &extended, uint32_t status) override;
  void handleEngineUpEvent() override;
  bool onReceiveSpryServers(const char *server1, const char *server2, const char *server3) override;
  bool onEngineRequestSpryData() override;
  bool onEngineRequestTime() override;
  bool onReceiveSpryConfigInfo(uint32_t status, uint32_t source, uint32_t mask, uint16_t absAgeHours, uint64_t relAge,
                               uint8_t timeRequest, uint16_t prefValidAgeHours, const char *const ntpServers[3],
                               const char *const spryServers[3]) override;

  // The engine's status reports keep reaching the base's handler beside
  // the client's own report of a status below.
  using ravel_core::RavelAdapterBase::reportEngineStatus;
  // The client's side: each posts to the location message task and
  // returns at once, except the two queries.
  bool isIntegritySupported();
  bool getBackoffTime(LocationMetaData &metaData);
  void reportEngineStatus(const LocationMetaData &metaData);
  // The data moves into the posted injection.
  void injectSpryData(StringBuffer &&data);
  void injectSpryIntegrity(StringBuffer &&data);
  void injectTime(uint64_t timeMs, uint64_t referenceMs, uint64_t uncertaintyMs);
  void setSpryVersionCheck();
  void requestSpryConfigInfo(uint32_t flag, uint32_t source);
  void onRequestSpryServersAndData(uint32_t source);
  void postFunction(LocMsgWrapper::Function function, void *arg);
  ravel_core::RavelApiBase *engineApi() { return engine(); }

private:
  SpryClient *mClient;
  uint8_t mIntegritySupported = 0;
  void inject(StringBuffer &&data, bool integrity);
};

// The one entry point: the engine API starts it through initSpryIfNot.
class SpryApis {
public:
  static void init();
  // On the message task: deletes the client; its messages still queued
  // find no client and are dropped.
  static void shutdown();
  // The client, or null before init.
  static SpryClient *client();
  // A new run of the kernel: what the run before made went with its heap
  // and threads, and is forgotten, not freed.
  static void reset();

private:
  ravel_pcid::RavelPcidAdapter *mPcidAdapter = nullptr;
  SpryClient *mClient = nullptr;
};

// Registers the entry point with the engine interface (start-up): every
// adapter made afterwards starts the client once.
void spry_entry_register();

}  // namespace ravel_spry

#endif
