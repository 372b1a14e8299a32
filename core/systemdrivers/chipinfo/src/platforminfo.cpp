// Platform information: the platform record the boot loader left in the DAL
// global context, copied when the device comes up.
#include <string.h>

#include "chipinfo.h"
#include "dal_drivers.h"
#include "dal_stub.h"
#include "dalglbctxt.h"
#include "memheap.h"

namespace {

constexpr const char *kEntryName = "DAL_PLATFORM_INFO";

// After the entry's header: type, version, subtype, a fourth word, the
// number of pairs, then the pairs.
struct platform_record {
  uint32_t words[4];
  uint32_t pair_count;
};
struct key_value {
  uint32_t key;
  uint32_t value;
};

struct platforminfo_state {
  PlatformInfoType info;
  uint32_t pair_count;
  key_value *pairs; // from the heap
};
platforminfo_state g_platform;

void forget() {
  sys_free(g_platform.pairs);
  g_platform = platforminfo_state{};
}

int device_init(DalDeviceHandle *) {
  forget();
  void *entry = nullptr;
  if (DALGLBCTXT_FindCtxt(kEntryName, &entry) != 0 || !entry) return DAL_SUCCESS;
  const auto *hdr = static_cast<const DALGLBCTXT_HDR *>(entry);
  // The record comes from another processor: it is trusted no further than
  // its entry's own size, and pairs beyond that are not taken.
  uint32_t room = hdr->size > sizeof(DALGLBCTXT_HDR) ? hdr->size - (uint32_t)sizeof(DALGLBCTXT_HDR) : 0;
  if (room > DALGLBCTXT_AREA_SIZE) room = 0;
  if (room < sizeof(platform_record)) return DAL_SUCCESS;
  platform_record rec;
  const auto *body = reinterpret_cast<const uint8_t *>(hdr + 1);
  memcpy(&rec, body, sizeof rec);
  g_platform.info = PlatformInfoType{rec.words[0], rec.words[1], rec.words[2], rec.words[3]};
  uint32_t fits = (room - (uint32_t)sizeof rec) / (uint32_t)sizeof(key_value);
  uint32_t n = rec.pair_count < fits ? rec.pair_count : fits;
  if (n) {
    g_platform.pairs = static_cast<key_value *>(sys_malloc(n * sizeof(key_value)));
    if (!g_platform.pairs) return DAL_ERROR;
    memcpy(g_platform.pairs, body + sizeof rec, n * sizeof(key_value));
    g_platform.pair_count = n;
  }
  return DAL_SUCCESS;
}

int device_deinit(DalDeviceHandle *) {
  forget();
  return DAL_SUCCESS;
}

int get_platform(DalDeviceHandle *, uint32_t *type) {
  *type = g_platform.info.type;
  return DAL_SUCCESS;
}

int get_platform_info(DalDeviceHandle *, PlatformInfoType *info) {
  *info = g_platform.info;
  return DAL_SUCCESS;
}

int get_key_value(DalDeviceHandle *, uint32_t key, uint32_t *value) {
  for (uint32_t i = 0; i < g_platform.pair_count; i++) {
    if (g_platform.pairs[i].key == key) {
      *value = g_platform.pairs[i].value;
      return DAL_SUCCESS;
    }
  }
  return DAL_ERROR;
}

int reserved(DalDeviceHandle *) { return DAL_SUCCESS; }

DalDeviceContext g_device;
DalDriverContext g_driver = {
    .driver_init = nullptr,
    .driver_deinit = nullptr,
    .device_count = 1,
    .device_size = sizeof(DalDeviceContext),
    .initialised = 0,
    .refs = 0,
    .devices = &g_device,
};
DalClientContext g_client;

extern const PlatformInfoInterface kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = &g_client,
    .client_size = 0,
    .iface = &kInterface.base,
    .version = DAL_VERSION(1, 0),
    .device_init = device_init,
    .device_deinit = device_deinit,
    .sys_request_status = DAL_SUCCESS,
    .no_props = false,
};
constexpr PlatformInfoInterface kInterface = {
    .base = dal_stub<kStub>::base,
    .GetPlatform = get_platform,
    .GetPlatformInfo = get_platform_info,
    .GetKeyValue = get_key_value,
    .Reserved12 = reserved,
    .Reserved13 = reserved,
};
static_assert(sizeof(PlatformInfoInterface) == 14 * sizeof(void *));

const DalDeviceId kIds[] = {DALDEVICEID_PLATFORMINFO};

const PlatformInfoInterface *ops(DalDeviceHandle *h) {
  return reinterpret_cast<const PlatformInfoInterface *>(DalDev_Iface(h, DALDEVICEID_PLATFORMINFO));
}

}  // namespace

const DalDriverInfo platforminfo_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 1, .ids = kIds};

extern "C" int PlatformInfo_GetPlatform(DalDeviceHandle *h, uint32_t *type) {
  const PlatformInfoInterface *t = ops(h);
  return t && type ? t->GetPlatform(h, type) : DAL_ERROR;
}

extern "C" int PlatformInfo_GetPlatformInfo(DalDeviceHandle *h, PlatformInfoType *info) {
  const PlatformInfoInterface *t = ops(h);
  return t && info ? t->GetPlatformInfo(h, info) : DAL_ERROR;
}

extern "C" int PlatformInfo_GetKeyValue(DalDeviceHandle *h, uint32_t key, uint32_t *value) {
  const PlatformInfoInterface *t = ops(h);
  return t && value ? t->GetKeyValue(h, key, value) : DAL_ERROR;
}
