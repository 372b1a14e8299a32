// What the parts of the KORUCom driver share: the driver's state, the
// handle table's objects, the requests of the secure OS and the handlers the
// control commands reach. Every part runs under app_access_lock unless it
// says otherwise.
#ifndef KORUCOM_INTERNAL_H
#define KORUCOM_INTERNAL_H

#include <stdint.h>

#include "f3_msg.h"
#include "korucom.h"
#include "vekt.h"
#include "vekt_mem.h"
#include "vemo_object.h"

#define KLOG(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, fmt, ##__VA_ARGS__)
#define KERR(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, fmt, ##__VA_ARGS__)

namespace korucom_drv {

// Requests of the secure OS itself go as its own service.
constexpr uint32_t KORUOS = 252u;
constexpr uint32_t kFeatureSvc = 6u;

constexpr uint32_t kInitialVersion = 0x400000u;
constexpr uint32_t kSecappVersion = 0x402000u;
// The secure application region of this memory map.
constexpr uint32_t kSecappBase = 0x87C00000u;
constexpr uint32_t kSecappSize = 0x00400000u;
constexpr uint32_t kNameMax = 64u;
// The secure OS's commands (the first word of its request records).
constexpr uint32_t kCmdAppStart = 1, kCmdAppShutdown = 2, kCmdAppLookup = 3, kCmdRegisterListener = 4,
                   kCmdDeregisterListener = 5, kCmdListenerResponse = 7, kCmdLoadLibrary = 11,
                   kCmdUnloadLibrary = 12, kCmdSecappRegion = 13, kCmdRegisterLogBuffer = 14,
                   kCmdContinueBlocked = 26, kCmdListenerResponseWhitelist = 31;
// The feature service's version request and the feature it asks about.
constexpr uint32_t kFeatureVersionCmd = 3, kFeatureVersion = 10;
// The reentrancy phases in which requests wait for blocked applications.
constexpr uint32_t kReentrancyPhase1 = 1, kReentrancyPhase2 = 2;
// The driver's state once initialised.
constexpr uint32_t kDriverUninitialised = 0, kDriverInitialised = 2;
// The listener whose answers need the secure clock on.
constexpr uint32_t kClockedListener = 0x2000u;

struct mem_object {
  vekt_mem_region_t region;
  uint8_t *virt;
  uint32_t phys;
  uint32_t size;
  uint32_t refs;
};

struct listener_entry {
  uint32_t id;
  uint32_t mem_handle;
  uint32_t sb_length;
  mem_object *mem;
  bool rcv_req_flag;
  vekt_cond_t rcv_cond;
  bool send_resp_flag;
  vekt_cond_t resp_cond;
  bool in_use;
  uint32_t waiters;  // threads waiting on its conditions: receives, blocked calls
  struct client *client;
  listener_entry *next;
};

struct client {
  uint32_t type;  // kClientOpen, kClientApp or kClientListener
  uint32_t listener_id;
  uint32_t app_id;
  char app_name[kNameMax];
  bool abort;  // written under send_resp_mutex (the exchange reads it there)
  bool blocked;
  uint32_t refs;
};

struct korucom_driver {
  bool made = false;
  vekt_mutex_t app_access_lock;
  // The list is changed under app_access_lock and its own mutex, read
  // under either.
  listener_entry *registered_listeners = nullptr;
  vekt_mutex_t registered_listeners_mutex;
  uint32_t koruos_version = kInitialVersion;
  uint32_t whitelist_support = 0;
  bool tessera_loaded = false;
  uint32_t reentrancy_phase = 0;
  uint32_t app_block_count = 0;
  vekt_cond_t app_block_cond;
  bool send_resp_flag = false;
  vekt_cond_t send_resp_cond;
  vekt_mutex_t send_resp_mutex;
  bool smcinvoke_listener = false;
  uint32_t state = 0;
  vekt_mem_region_t log_region = nullptr;
  uint8_t *log_virt = nullptr;
};
extern korucom_driver g;

// What a client handle has become.
constexpr uint32_t kClientApp = 1, kClientListener = 2, kClientOpen = 4;

bool make_region(uint32_t size, vekt_mem_region_t *region, uint8_t **virt, uint32_t *phys,
                 const char *pool_name = "DEFAULT_PHYSPOOL");
int32_t mem_invoke(void *ctx, uint32_t op, ObjectArg *, ObjectCounts);
int32_t client_invoke(void *ctx, uint32_t op, ObjectArg *, ObjectCounts);
// The object behind a handle of the given kind, with a reference taken.
bool lookup(uint32_t handle, ObjectInvoke kind, void **ctx);
void put_ref(ObjectInvoke kind, void *ctx);
listener_entry *find_listener(uint32_t id);

int korucom_scm_call(uint32_t svc, uint32_t cmd, const uint32_t *words, uint32_t n, scm_resp *resp);
int secure_clock(bool on);

int korucom_register_listener(client *c, const void *arg);
int korucom_unregister_listener(client *c);
int korucom_receive_req(client *c, const void *arg);
int korucom_reentrancy_send_resp(client *c, const void *arg);
int fs_read_locked(mem_object *m, void *arg);
int unblock_locked(uint32_t listener, uint32_t session);

bool app_name_from(const void *arg, char *name);
int query_app(const char *name, uint32_t *app_id);
int korucom_load_app(client *c, const void *arg);
int korucom_unload_app(client *c);

// The crypto vote's state, forgotten with the driver's.
void crypto_vote_reset();

}  // namespace korucom_drv

#endif
