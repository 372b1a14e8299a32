// Device attach and detach: the driver registry, reference counts and the
// handle protocol every driver stub plugs into.
#include <stddef.h>
#include <string.h>

#include "dal.h"
#include "dal_drivers.h"
#include "err.h"
#include "tx_port.h"
#include "vekt.h"

static_assert(sizeof(DalDeviceContext) == 88);
static_assert(offsetof(DalDeviceContext, name) == 11 * 4);
static_assert(sizeof(DalDeviceInfo) == 40);
static_assert(sizeof(DalNameRecord) == 24);
static_assert(sizeof(DalDeviceHandle) == 12);
static_assert(offsetof(DalClientContext, handle) == 16);

namespace {
constexpr int kListSlots = 32;
const DalDriverList *g_lists[kListSlots];
// What the image hands over before the boot. Until then dalsys registers no
// list and no name has a record: every system device is not found.
const DalDriverList *g_system_drivers;
const DalNameTable *g_system_names;
vekt_mutex_t g_lock;
bool g_lock_ready;

// Driver contexts, shared clients, the list registry and the framework's
// own lock are static records: a power-on finds them as the image's load
// left them. A process that boots the board again (the tests do) would find
// them as an earlier boot left them, initialised, counted and pointing into
// that boot's heap and threads; each is taken afresh at its first use in a
// boot instead.
constexpr uint32_t kSeenSlots = 64;
ULONG g_boot;
const void *g_seen[kSeenSlots];
uint32_t g_seen_count;

void new_boot_check() {
  if (!tx_port_first_in_run(&g_boot)) return;
  g_seen_count = 0;
  g_lock_ready = false;
  for (const DalDriverList *&slot : g_lists) slot = nullptr;
}

void lock() {
  new_boot_check();
  if (g_lock_ready) vekt_pimutex_lock(&g_lock);
}
void unlock() {
  if (g_lock_ready) vekt_pimutex_unlock(&g_lock);
}

// A record without an attach function (a property-only device) is passed
// over, so that a later driver listing the same id still serves it.
int driver_attach_by_id(DalDeviceId id, DalDeviceHandle **handle) {
  for (const DalDriverList *list : g_lists) {
    if (!list) continue;
    for (uint32_t d = 0; d < list->count; d++) {
      const DalDriverInfo *drv = list->drivers[d];
      if (!drv->attach) continue;
      for (uint32_t i = 0; i < drv->id_count; i++) {
        if (drv->ids[i] == id) return drv->attach(nullptr, id, handle);
      }
    }
  }
  return DAL_ERROR_DEVICE_NOT_FOUND;
}

// The first record with the name's hash; with a collision list, the first
// listed record whose name is equal. The record of a unique hash is checked
// by name too, so a name that only shares a hash never reaches another
// driver.
const DalNameRecord *name_record(const char *name) {
  if (!g_system_names) return nullptr;
  const DalNameTable &table = *g_system_names;
  uint32_t hash = DalDev_NameHash(name);
  for (uint32_t i = 0; i < table.count; i++) {
    const DalNameRecord &r = table.records[i];
    if (r.hash != hash) continue;
    if (r.collision_count == 0) return strcmp(r.name, name) == 0 ? &r : nullptr;
    for (uint32_t c = 0; c < r.collision_count; c++) {
      uint32_t k = r.collisions[c];
      if (k < table.count && strcmp(table.records[k].name, name) == 0) return &table.records[k];
    }
    return nullptr;
  }
  return nullptr;
}

int driver_attach_by_name(const char *name, DalDeviceHandle **handle) {
  const DalNameRecord *r = name_record(name);
  if (!r || !r->driver || !r->driver->attach) return DAL_ERROR_DEVICE_NOT_FOUND;
  return r->driver->attach(name, 0, handle);
}

// Both attach forms: find and call the driver, then initialise the device
// for its first client. The lock stays held across Init, which may attach
// other devices (the lock is recursive for its owner).
template <typename Find>
int attach(DalDeviceHandle **handle, Find find) {
  if (!handle) return DAL_ERROR;
  *handle = nullptr;
  lock();
  DalDeviceHandle *h = nullptr;
  int status = find(&h);
  if (status == DAL_SUCCESS && h) {
    if (h->client->device->refs == 1) {
      int init = h->iface->Init(h);
      if (init != DAL_SUCCESS) {
        DalDev_Detach(h);
        h = nullptr;
        status = init;
      }
    }
    *handle = h;
  }
  unlock();
  return status;
}

// Accepts the device when it has the major version asked and at least the
// minor asked; anything else leaves no reference behind.
int check_version(DalDeviceHandle **handle, int status, uint32_t want) {
  if (status != DAL_SUCCESS || !*handle) return status;
  DalDeviceHandle *h = *handle;
  DalDeviceInfo info{};
  int result = DAL_SUCCESS;
  if (h->iface->Info(h, &info, sizeof info) != DAL_SUCCESS) {
    result = DAL_ERROR;
  } else if ((info.Version >> 16) != (want >> 16) || info.Version < want) {
    result = DAL_ERROR_VERSION;
  }
  if (result != DAL_SUCCESS) {
    DalDev_Detach(h);
    *handle = nullptr;
  }
  return result;
}

DalDeviceContext *device_at(DalDriverContext *drv, uint32_t i) {
  return reinterpret_cast<DalDeviceContext *>(reinterpret_cast<uint8_t *>(drv->devices) + i * drv->device_size);
}

void driver_init_once(DalDriverContext *drv) {
  if (dal_first_use_this_boot(drv)) drv->initialised = 0;
  if (drv->initialised) return;
  drv->initialised = 1;
  drv->refs = 0;
  for (uint32_t i = 0; i < drv->device_count; i++) {
    DalDeviceContext *dev = device_at(drv, i);
    dev->refs = 0;
    dev->id = 0;
  }
  if (drv->driver_init) drv->driver_init(drv);
}

void take_context(DalDriverContext *drv, DalDeviceContext *dev, DalDeviceId id, const char *name) {
  dev->refs = 0;
  dev->id = id;
  dev->index = (uint32_t)((reinterpret_cast<uint8_t *>(dev) - reinterpret_cast<uint8_t *>(drv->devices)) /
                          drv->device_size);
  dev->driver = drv;
  if (name) dev->name = name;
}

void bind_client(DalClientContext *client, DalDeviceContext *dev) {
  if (client->device) return;
  client->bound[0] = client->bound[1] = 0;
  client->device = dev;
}
}  // namespace

bool dal_first_use_this_boot(const void *record) {
  new_boot_check();
  for (uint32_t i = 0; i < g_seen_count; i++)
    if (g_seen[i] == record) return false;
  if (g_seen_count == kSeenSlots) ERR_FATAL(kSeenSlots, 0, 0);
  g_seen[g_seen_count++] = record;
  return true;
}

extern "C" uint32_t DalDev_NameHash(const char *name) { return dal_name_hash(name); }

extern "C" int DalDev_AttachById(DalDeviceId id, DalDeviceHandle **handle) {
  return attach(handle, [id](DalDeviceHandle **h) { return driver_attach_by_id(id, h); });
}

extern "C" int DalDev_AttachByName(const char *name, DalDeviceHandle **handle) {
  if (!name) {
    if (handle) *handle = nullptr;
    return DAL_ERROR_DEVICE_NOT_FOUND;
  }
  return attach(handle, [name](DalDeviceHandle **h) { return driver_attach_by_name(name, h); });
}

extern "C" int DalDev_AttachByIdChecked(uint32_t, DalDeviceId id, uint32_t version, DalDeviceHandle **handle) {
  return check_version(handle, DalDev_AttachById(id, handle), version);
}

extern "C" int DalDev_AttachByNameChecked(uint32_t, const char *name, uint32_t version, DalDeviceHandle **handle) {
  return check_version(handle, DalDev_AttachByName(name, handle), version);
}

extern "C" int DalDev_Detach(DalDeviceHandle *handle) {
  if (!handle) return DAL_ERROR;
  lock();
  if (handle->client->device && handle->client->device->refs == 1) handle->iface->DeInit(handle);
  handle->iface->Detach(handle);
  unlock();
  return DAL_SUCCESS;
}

extern "C" int DalDev_RegisterDriverList(const DalDriverList *list) {
  lock();
  for (const DalDriverList *&slot : g_lists) {
    if (!slot) {
      slot = list;
      unlock();
      return DAL_SUCCESS;
    }
  }
  unlock();
  return DAL_ERROR;
}

extern "C" int DalDev_DeregisterDriverList(const DalDriverList *list) {
  lock();
  for (const DalDriverList *&slot : g_lists) {
    if (slot == list) {
      slot = nullptr;
      unlock();
      return DAL_SUCCESS;
    }
  }
  unlock();
  return DAL_ERROR;
}

extern "C" int DalDev_FindDeviceById(DalDeviceId id, DalDriverContext *drv, DalClientContext *client) {
  driver_init_once(drv);
  DalDeviceContext *free_ctx = nullptr;
  for (uint32_t i = drv->device_count; i-- > 0;) {
    DalDeviceContext *dev = device_at(drv, i);
    if (dev->id == id) {
      bind_client(client, dev);
      return DAL_SUCCESS;
    }
    if (dev->id == 0) free_ctx = dev;
  }
  if (!free_ctx) return DAL_ERROR;
  take_context(drv, free_ctx, id, nullptr);
  bind_client(client, free_ctx);
  return DAL_SUCCESS;
}

extern "C" int DalDev_FindDeviceByName(const char *name, DalDriverContext *drv, DalClientContext *client) {
  if (!name) return DAL_ERROR;
  driver_init_once(drv);
  bool was_bound = client->device != nullptr;
  DalDeviceContext *free_ctx = nullptr;
  DalDeviceContext *found = nullptr;
  for (uint32_t i = 0; i < drv->device_count; i++) {
    DalDeviceContext *dev = device_at(drv, i);
    if (dev->name) {
      if (strcmp(dev->name, name) == 0) {
        found = dev;
        break;
      }
    } else {
      free_ctx = dev;
    }
  }
  // A client already bound only learns whether a context is there.
  if (was_bound) return (found || free_ctx) ? DAL_SUCCESS : DAL_ERROR;
  if (!found && free_ctx) {
    take_context(drv, free_ctx, 0, name);
    found = free_ctx;
  }
  if (!found) return DAL_ERROR;
  bind_client(client, found);
  return DAL_SUCCESS;
}

extern "C" uint32_t DalDev_AddRef(DalClientContext *client) {
  client->device->refs++;
  client->device->driver->refs++;
  return ++client->refs;
}

extern "C" uint32_t DalDev_Release(DalClientContext *client) {
  if (client->refs == 0) return 0;
  DalDeviceContext *dev = client->device;
  DalDriverContext *drv = dev->driver;
  if (drv->refs && --drv->refs == 0) {
    drv->initialised = 0;
    if (drv->driver_deinit) drv->driver_deinit(drv);
  }
  // The header and the name go; the rest of the context is the driver's.
  if (dev->refs && --dev->refs == 0) {
    dev->id = 0;
    dev->index = 0;
    dev->driver = nullptr;
    dev->name = nullptr;
  }
  if (--client->refs == 0) client->device = nullptr;
  return client->refs;
}

extern "C" void dal_system_drivers_set(const DalDriverList *drivers, const DalNameTable *names) {
  g_system_drivers = drivers;
  g_system_names = names;
}

extern "C" void dalsys(void) {
  new_boot_check();
  if (!g_lock_ready) {
    vekt_pimutex_init(&g_lock);
    g_lock_ready = true;
  }
  if (g_system_drivers) DalDev_RegisterDriverList(g_system_drivers);
}

extern "C" void dalsys_deinit(void) {
  if (g_system_drivers) DalDev_DeregisterDriverList(g_system_drivers);
  if (g_lock_ready) {
    vekt_pimutex_destroy(&g_lock);
    g_lock_ready = false;
  }
}
