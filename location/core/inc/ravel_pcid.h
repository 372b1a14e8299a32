// The device's pseudo client identifier: a 64-bit number made once and
// kept in "/location/pcid.data", read by the assistance-data and WWAN
// clients and injected into the engine whenever it comes up.
#ifndef RAVEL_PCID_H
#define RAVEL_PCID_H

#include <stdint.h>

#include "ravel_core.h"

namespace ravel_pcid {

// The identifier, made and stored on first use; 0 when none could be made
// (the next call tries again).
uint64_t getPcid();

// Made by the Spry entry point, which also calls handleEngineUpEvent once
// right after.
class RavelPcidAdapter : public ravel_core::RavelAdapterBase {
public:
  RavelPcidAdapter();
  virtual ~RavelPcidAdapter() = default;
  void handleEngineUpEvent() override;
  void injectRavelPcid(uint64_t pcid);
};

// Test hook: forgets the cached identifier, as a restart does.
void pcid_forget();

}  // namespace ravel_pcid

#endif
