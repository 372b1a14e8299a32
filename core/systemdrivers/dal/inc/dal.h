/* The device access layer: drivers are found by a 32-bit device id or by a
 * name and reached only through the handle's interface table. */
#ifndef DAL_H
#define DAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DalDeviceId;

#define DAL_SUCCESS 0
#define DAL_ERROR (-1)
#define DAL_ERROR_DEVICE_NOT_FOUND (-82)
#define DAL_ERROR_VERSION (-83)
#define DAL_HANDLE_MAGIC 0xDA1FDA1Fu

#define DALDEVICEID_INTERRUPTCONTROLLER 0x2000004u

typedef struct DalDeviceHandle DalDeviceHandle;
typedef struct DalDriverContext DalDriverContext;
typedef struct DalClientContext DalClientContext;

/* Slots 0 to 8 are the same for every device; the driver's own follow. */
typedef struct {
  int (*Attach)(const char *name, DalDeviceId id, DalDeviceHandle **handle);
  uint32_t (*Detach)(DalDeviceHandle *h);
  int (*Init)(DalDeviceHandle *h);
  int (*DeInit)(DalDeviceHandle *h);
  int (*Open)(DalDeviceHandle *h, uint32_t mode);
  int (*Close)(DalDeviceHandle *h);
  int (*Info)(DalDeviceHandle *h, void *info, uint32_t size);
  int (*PowerEvent)(DalDeviceHandle *h, uint32_t event, void *arg);
  int (*SysRequest)(DalDeviceHandle *h, uint32_t req, const void *in, uint32_t in_len, void *out, uint32_t out_len,
                    uint32_t *out_used);
} DalInterface;

/* The handle is the address of this header inside the client context. */
struct DalDeviceHandle {
  uint32_t magic;
  const DalInterface *iface;
  DalClientContext *client;
};

/* A device's property block: {directory, offset of the block in its blob};
 * both zero when the lookup failed. The property calls are in dalprop.h. */
typedef struct DalPropDirectory DalPropDirectory;
typedef struct {
  const DalPropDirectory *dir;
  uint32_t block_offset;
} DalPropHandle;

/* Interface version words: major in the high half, minor in the low. */
#define DAL_VERSION(major, minor) ((((uint32_t)(major)) << 16) | ((uint32_t)(minor) & 0xFFFFu))

/* The record Info fills; word 1 is the interface version, the rest the
 * driver's. */
typedef struct {
  uint32_t reserved;
  uint32_t Version;
  uint32_t driver_words[8];
} DalDeviceInfo;

/* The start of every device context (88 bytes for most drivers; a driver
 * with more state gives its driver context a larger device size). */
typedef struct DalDeviceContext {
  uint32_t refs;
  DalDeviceId id; /* 0 when free or found by name */
  uint32_t index;
  DalDriverContext *driver;
  DalPropHandle prop; /* filled by the stub's Init */
  uint32_t reserved[5];
  const char *name; /* word 11: set when found by name */
  uint32_t driver_words[10];
} DalDeviceContext;

struct DalDriverContext {
  int (*driver_init)(DalDriverContext *drv);
  int (*driver_deinit)(DalDriverContext *drv);
  uint32_t device_count;
  uint32_t device_size;
  uint32_t initialised;
  uint32_t refs;
  DalDeviceContext *devices; /* device_count contexts of device_size bytes */
};

/* A driver whose clients carry more state puts this record first in its
 * own client record. */
struct DalClientContext {
  uint32_t refs;
  uint32_t bound[2];
  DalDeviceContext *device;
  DalDeviceHandle handle;
};

typedef struct {
  int (*attach)(const char *name, DalDeviceId id, DalDeviceHandle **handle);
  uint32_t id_count;
  const DalDeviceId *ids;
} DalDriverInfo;

typedef struct {
  uint32_t count;
  const DalDriverInfo *const *drivers;
} DalDriverList;

/* One row of a name table: 24 bytes. The hash is the name's djb2 hash;
 * records whose names share a hash list each other's indexes. */
typedef struct {
  const char *name;
  uint32_t hash;
  uint32_t prop_offset; /* 0 in the driver name table */
  const DalDriverInfo *driver;
  uint32_t collision_count; /* 0 when the hash is unique */
  const uint32_t *collisions;
} DalNameRecord;

typedef struct {
  uint32_t count;
  const DalNameRecord *records;
} DalNameTable;

/* djb2: start 5381, hash = hash * 33 + byte. */
uint32_t DalDev_NameHash(const char *name);

/* 0 with the handle; on failure the handle is null: -82 no driver serves
 * the id or name, or the driver's own status from its attach or Init. A
 * property-only driver answers 0 with a null handle. */
int DalDev_AttachById(DalDeviceId id, DalDeviceHandle **handle);
/* -82 when no record of the name table carries exactly this name. */
int DalDev_AttachByName(const char *name, DalDeviceHandle **handle);
/* Attach, then accept the device only when its interface version has the
 * major asked and a minor at least the one asked: else -83 (-1 when its
 * Info fails), with no reference left behind. The first word is ignored. */
int DalDev_AttachByIdChecked(uint32_t ignored, DalDeviceId id, uint32_t version, DalDeviceHandle **handle);
int DalDev_AttachByNameChecked(uint32_t ignored, const char *name, uint32_t version, DalDeviceHandle **handle);
/* 0, or -1 for a null handle; the last client's detach runs DeInit. */
int DalDev_Detach(DalDeviceHandle *handle);
int DalDev_RegisterDriverList(const DalDriverList *list);
int DalDev_DeregisterDriverList(const DalDriverList *list);
int DalDev_FindDeviceById(DalDeviceId id, DalDriverContext *driver, DalClientContext *client);
int DalDev_FindDeviceByName(const char *name, DalDriverContext *driver, DalClientContext *client);
uint32_t DalDev_AddRef(DalClientContext *client);
uint32_t DalDev_Release(DalClientContext *client);

/* The device behind a plain handle when it is the one a wrapper expects:
 * null for a null handle, a proxy handle (lowest bit set: no device of this
 * system hands one out), a broken header or another device's handle. */
static inline const DalInterface *DalDev_Iface(const DalDeviceHandle *h, DalDeviceId id) {
  if (!h || ((uintptr_t)h & 1u) || h->magic != DAL_HANDLE_MAGIC || !h->client || !h->client->device ||
      h->client->device->id != id)
    return 0;
  return h->iface;
}

/* The image hands over the system's driver list and the name table of the
 * drivers found by name, before the boot. */
void dal_system_drivers_set(const DalDriverList *drivers, const DalNameTable *names);

/* Start-up entry "dalsys": creates the framework lock and registers the
 * system's driver list. */
void dalsys(void);
void dalsys_deinit(void);

#ifdef __cplusplus
}
#endif

#endif
