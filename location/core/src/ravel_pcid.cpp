// The pseudo client identifier adapter and the identifier's store. The
// identifier is made once per device: from the OS layer's random bytes,
// or, as those give none here, from two draws of the C library's generator
// seeded with the time since start-up and with the system clock.
#include "ravel_pcid.h"

#include <stdlib.h>
#include <string.h>

#include "loc_platform.h"
#include "loc_log.h"

namespace ravel_pcid {
namespace {

constexpr char kPcidPath[] = "/location/pcid.data";
uint64_t g_pcid = 0;

struct MyMessage : LocMsg {
  ravel_core::RavelApiBase *mLocApi;
  uint64_t mPcid;
  MyMessage(ravel_core::RavelApiBase *api, uint64_t pcid) : mLocApi(api), mPcid(pcid) {}
  void proc() const override {
    const uint32_t rc = mLocApi->injectPcid(mPcid);
    switch (rc) {
    case 0: LOC_LOGD("injectPcid: success"); break;
    case 1: LOC_LOGE("injectPcid: failure"); break;
    case 2: LOC_LOGE("injectPcid: invalid PCID"); break;
    default: LOC_LOGE("injectPcid: result %u", (unsigned)rc);
    }
  }
};

uint64_t make_pcid() {
  uint8_t bytes[8] = {};
  uint64_t v = 0;
  const uint32_t got = loc_os_get_random(bytes, sizeof bytes, sizeof bytes);
  if (got < sizeof bytes) LOC_LOGD("getPcid: %u random bytes of 8", (unsigned)got);
  memcpy(&v, bytes, sizeof v);
  if (v == 0) {
    srand((unsigned)(uint32_t)loc_os_get_time_of_day());
    const uint32_t first = (uint32_t)rand();
    LOC_LOGD("getPcid: first draw 0x%x", (unsigned)first);
    const uint32_t clock = (uint32_t)loc_get_time_ms();
    srand(clock ? clock : first);
    const uint32_t second = (uint32_t)rand();
    LOC_LOGD("getPcid: second draw 0x%x", (unsigned)second);
    v = (uint64_t)second << 32 | first;
  }
  if (v == 0) LOC_LOGE("getPcid: no PCID could be made");
  return v;
}

void store_pcid(uint64_t v) {
  uint8_t bytes[8];
  memcpy(bytes, &v, sizeof bytes);  // the processor's byte order
  loc_os_mkdir("/location", 0770);
  if (LocFSIface_writeFile(bytes, sizeof bytes, kPcidPath, false) != sizeof bytes)
    LOC_LOGE("getPcid: %s not fully written", kPcidPath);
  // The file was made with mode 0660; the group "gps" (or "system") is not
  // known to this system's group lookup, so the file keeps its group.
  LOC_LOGD("getPcid: group \"gps\" not found, %s keeps its group", kPcidPath);
}

}  // namespace

uint64_t getPcid() {
  if (g_pcid) return g_pcid;
  uint8_t bytes[8] = {};
  const uint32_t got = LocFSIface_readFile(bytes, sizeof bytes, sizeof bytes, kPcidPath);
  if (got < sizeof bytes) LOC_LOGD("getPcid: %u bytes of 8 read from %s", (unsigned)got, kPcidPath);
  memcpy(&g_pcid, bytes, sizeof g_pcid);
  if (!g_pcid) {
    g_pcid = make_pcid();
    if (g_pcid) store_pcid(g_pcid);
  }
  LOC_LOGD("getPcid: 0x%x%08x", (unsigned)(g_pcid >> 32), (unsigned)g_pcid);
  return g_pcid;
}

void pcid_forget() { g_pcid = 0; }

RavelPcidAdapter::RavelPcidAdapter()
    : RavelAdapterBase(0, ravel_core::LocDualContext::getLocFgContext("pcid-loc-api"), 0, 0) {}

void RavelPcidAdapter::handleEngineUpEvent() {
  const uint64_t pcid = getPcid();
  if (pcid) injectRavelPcid(pcid);
}

void RavelPcidAdapter::injectRavelPcid(uint64_t pcid) {
  LOC_LOGD("injectRavelPcid: 0x%x%08x", (unsigned)(pcid >> 32), (unsigned)pcid);
  LocMsg *m = new MyMessage(engine(), pcid);
  if (m) sendMsg(m);
  else LOC_LOGE("injectRavelPcid: no memory");
}

}  // namespace ravel_pcid
