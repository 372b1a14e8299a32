// The KORUCom driver, the normal world's client of the secure OS.
// app_access_lock serialises every control command and secure call; the
// listener exchange lets go of it while a listener thread serves the parked
// call, so that the listener's receive and send can run.
#include "memheap.h"
#include "korucom.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "clock.h"
#include "dal.h"
#include "efs.h"
#include "icbarb.h"
#include "npa.h"
#include "f3_msg.h"
#include "tx_api.h"
#include "vekt.h"
#include "vekt_mem.h"
#include "vemo_object.h"

#define KLOG(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, fmt, ##__VA_ARGS__)
#define KERR(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, fmt, ##__VA_ARGS__)

namespace {

// Requests of the secure OS itself go as its own service.
constexpr uint32_t KORUOS = 252u;
constexpr uint32_t kFeatureSvc = 6u;

constexpr uint32_t kInitialVersion = 0x400000u;
constexpr uint32_t kSecappVersion = 0x402000u;
// The secure application region of this memory map.
constexpr uint32_t kSecappBase = 0x87C00000u;
constexpr uint32_t kSecappSize = 0x00400000u;
constexpr uint32_t kNameMax = 64u;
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
  uint32_t type;  // 4 open, 1 application, 2 listener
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
korucom_driver g;

vekt_mutex_t g_vote_lock;
bool g_vote_made = false;
uint32_t g_votes = 0;

bool make_region(uint32_t size, vekt_mem_region_t *region, uint8_t **virt, uint32_t *phys,
                 const char *pool_name = "DEFAULT_PHYSPOOL") {
  vekt_mem_pool_t pool = nullptr;
  if (vekt_mem_pool_attach(pool_name, &pool) != 0) return false;
  vekt_mem_region_attr_t attr;
  vekt_mem_region_attr_init(&attr);
  attr.mapping = VEKT_MEM_MAP_PHYS;
  attr.cache_attr = VEKT_MEM_CACHE_UNCACHED;
  attr.permission = VEKT_MEM_PERM_RWX;
  if (vekt_mem_region_create(region, size, pool, &attr) != 0) return false;
  vekt_mem_region_attr_t got;
  if (vekt_mem_region_attr_get(*region, &got) != 0 || got.virtaddr == 0) {
    vekt_mem_region_delete(*region);
    *region = nullptr;
    return false;
  }
  *virt = reinterpret_cast<uint8_t *>(got.virtaddr);
  *phys = got.physaddr;
  memset(*virt, 0, size);
  return true;
}

// ---- objects in the handle table -----------------------------------------

int32_t mem_invoke(void *ctx, uint32_t op, ObjectArg *, ObjectCounts) {
  auto *m = static_cast<mem_object *>(ctx);
  if (op == Object_OP_retain) {
    __atomic_add_fetch(&m->refs, 1, __ATOMIC_SEQ_CST);
    return 0;
  }
  if (op == Object_OP_release) {
    if (__atomic_sub_fetch(&m->refs, 1, __ATOMIC_SEQ_CST) == 0) {
      vekt_mem_region_delete(m->region);
      sys_free(m);
    }
    return 0;
  }
  return 2;
}

int korucom_unregister_listener(client *c);
int korucom_unload_app(client *c);

int32_t client_invoke(void *ctx, uint32_t op, ObjectArg *, ObjectCounts) {
  auto *c = static_cast<client *>(ctx);
  if (op == Object_OP_retain) {
    __atomic_add_fetch(&c->refs, 1, __ATOMIC_SEQ_CST);
    return 0;
  }
  if (op == Object_OP_release) {
    if (__atomic_sub_fetch(&c->refs, 1, __ATOMIC_SEQ_CST) == 0) {
      if (c->type == 2) {
        vekt_pimutex_lock(&g.app_access_lock);
        korucom_unregister_listener(c);
        vekt_pimutex_unlock(&g.app_access_lock);
      } else if (c->type == 1) {
        vekt_pimutex_lock(&g.app_access_lock);
        korucom_unload_app(c);
        vekt_pimutex_unlock(&g.app_access_lock);
      } else if (c->type != 4) {
        KERR("Unsupported clnt_handle_type %d", c->type);
      }
      sys_free(c);
    }
    return 0;
  }
  return 2;
}

bool lookup(uint32_t handle, ObjectInvoke kind, void **ctx) {
  Object o;
  uint32_t owner = 0;
  if (drv_obj_recover((int)handle, &o, &owner) != 0) return false;
  if (o.invoke != kind || owner != 0) {
    o.invoke(o.context, Object_OP_release, nullptr, 0);
    return false;
  }
  *ctx = o.context;
  return true;
}

void put_ref(ObjectInvoke kind, void *ctx) { kind(ctx, Object_OP_release, nullptr, 0); }

listener_entry *find_listener(uint32_t id) {
  vekt_pimutex_lock(&g.registered_listeners_mutex);
  listener_entry *found = nullptr;
  for (listener_entry *e = g.registered_listeners; e && !found; e = e->next)
    if (e->id == id) found = e;
  vekt_pimutex_unlock(&g.registered_listeners_mutex);
  return found;
}

// ---- copies between the caller and the driver ----------------------------

uint32_t addr_of(const void *p) { return (uint32_t)(uintptr_t)p; }

bool inside(uint32_t addr, uint32_t size, uint32_t start, uint32_t end) {
  return start < end && addr >= start && (uint64_t)addr + size <= end;
}

bool touches(uint32_t addr, uint32_t size, uint32_t start, uint32_t end) {
  return start < end && addr < end && (uint64_t)addr + size > start;
}

// The checks of a copy between the caller's range and the driver's. The
// firmware's own memory is the host process's, which the page tables do not
// describe: a kernel thread's ranges pass once null, sizes, wrap and overlap
// are checked. A loaded application's side must lie in its own memory; the
// driver's side must be none of the application's.
int copy_check(const void *dst, uint32_t dst_size, const void *src, uint32_t src_size, bool caller_is_src) {
  if (!dst || !src) {
    KERR("Invalid uspace_addr or kspace_addr");
    return -2;
  }
  if (dst_size == 0 && src_size == 0) {
    KLOG("Both dst_size and src_size is 0. Returning successfully");
    return 1;
  }
  if (dst_size == 0 || src_size == 0) {
    KERR("Invalid dst_size::%d or src_size::%d", (int)dst_size, (int)src_size);
    return -2;
  }
  const uint32_t d = addr_of(dst), s = addr_of(src);
  if (dst_size > 0x7FFFFFFFu || src_size > 0x7FFFFFFFu || (uint64_t)d + dst_size > 0x100000000ull ||
      (uint64_t)s + src_size > 0x100000000ull) {
    KERR("Invalid src or dst size");
    return -2;
  }
  if (touches(d, dst_size, s, s + src_size)) {
    KERR("Overlapping src and dst ranges");
    return -2;
  }
  TX_THREAD *self = tx_thread_identify();
  if (!self) {
    KERR("TX_THREAD_GET_CURRENT failed");
    return 14;
  }
  const auto *m = static_cast<const vekt_module_mem_areas *>(self->tx_thread_module_instance_ptr);
  if (!m) return 0;
  if (m->data_start >= m->data_end && m->shared_start >= m->shared_end) {
    KERR("Invalid module info");
    return -4;
  }
  const uint32_t ua = caller_is_src ? s : d, us = caller_is_src ? src_size : dst_size;
  const uint32_t ka = caller_is_src ? d : s, ks = caller_is_src ? dst_size : src_size;
  if (!inside(ua, us, m->data_start, m->data_end) && !inside(ua, us, m->shared_start, m->shared_end)) {
    KERR("Invalid uspace_addr: out of module range and                             shared mem range");
    return -9;
  }
  if (touches(ka, ks, m->data_start, m->data_end) || touches(ka, ks, m->shared_start, m->shared_end) ||
      touches(ka, ks, m->code_start, m->code_end)) {
    KERR("Invalid src range");
    return -9;
  }
  return 0;
}

int copy_between(void *dst, uint32_t dst_size, const void *src, uint32_t src_size, bool caller_is_src) {
  int rc = copy_check(dst, dst_size, src, src_size, caller_is_src);
  if (rc == 1) return 0;
  if (rc != 0) return rc;
  memcpy(dst, src, dst_size < src_size ? dst_size : src_size);
  return 0;
}

// ---- secure-OS requests --------------------------------------------------

struct request_row {
  uint32_t cmd, fn_id, arginfo;
};
constexpr request_row kRows[] = {
    {1, 0x32000101u, 3},   {2, 0x32000102u, 1},  {3, 0x32000103u, 0x22}, {4, 0x32000206u, 0x83},
    {5, 0x32000202u, 1},   {7, 0x32000203u, 2},  {11, 0x32000107u, 3},   {12, 0x32000108u, 0},
    {13, 0x32000105u, 0x22}, {14, 0x32000106u, 0x22}, {26, 0x32000204u, 1}, {31, 0x32000205u, 0x204},
};

// A request of the trusted OS: the command and its words, sent while holding
// app_access_lock. Calls other than the listener's own answers wait while a
// call is parked on a listener.
int korucom_scm_call(uint32_t svc, uint32_t cmd, const uint32_t *words, uint32_t n, scm_resp *resp) {
  memset(resp, 0, sizeof *resp);
  if (n > 10) return KORUCOM_ERR_INVALID;
  if (!scm_armv8_supported()) {
    // The legacy convention takes the request record as it is built.
    uint32_t record[11] = {cmd};
    for (uint32_t i = 0; i < n; i++) record[1 + i] = words[i];
    uint32_t answer[3] = {};
    int rc = scm_call(svc, cmd, record, 4 * (1 + n), answer, sizeof answer);
    resp->result = answer[0];
    resp->resp_type = (uint16_t)answer[1];
    resp->data = answer[2];
    return rc;
  }
  if (svc != KORUOS && svc != kFeatureSvc) {
    KERR("svc_id 0x%x is not supported by armv8 scm_call2.\n", svc);
    return KORUCOM_ERR_INVALID;
  }
  scm_desc d = {};
  uint32_t fn_id = 0;
  if (svc == kFeatureSvc) {
    if (cmd != 3) return KORUCOM_ERR_INVALID;
    fn_id = 0x02000603u;
    d.arginfo = 1;
  } else {
    const request_row *row = nullptr;
    for (const request_row &r : kRows)
      if (r.cmd == cmd) row = &r;
    if (!row) return KORUCOM_ERR_INVALID;
    fn_id = row->fn_id;
    d.arginfo = row->arginfo;
    if (cmd == 26 && g.smcinvoke_listener) fn_id = 0x32000207u;
    if (cmd != 7 && cmd != 26 && cmd != 31 && (g.reentrancy_phase == 1 || g.reentrancy_phase == 2)) {
      while (g.app_block_count != 0) vekt_cond_wait(&g.app_block_cond, &g.app_access_lock);
    }
  }
  for (uint32_t i = 0; i < n; i++) d.args[i] = words[i];
  KLOG("svc_id = 0x%x, tz_cmd_id = 0x%x, koruos_cmd_id = 0x%x, smc_id = 0x%x, param_id = 0x%x\n", svc, cmd, cmd,
       fn_id, d.arginfo);
  int rc = scm_call2(fn_id, &d);
  if (rc == 0 && cmd == 4 && d.ret[0] != 0) {
    // An OS without the newer registration command answers it as unknown.
    d = scm_desc{};
    d.arginfo = 0x83;
    for (uint32_t i = 0; i < n; i++) d.args[i] = words[i];
    rc = scm_call2(0x32000201u, &d);
  } else if (rc == 0 && cmd == 4) {
    g.smcinvoke_listener = true;
  }
  resp->result = (uint32_t)d.ret[0];
  resp->resp_type = (uint16_t)d.ret[1];
  resp->data = (uint32_t)d.ret[2];
  KLOG("scm_resp->result = 0x%x, scm_resp->resp_type = 0x%x, scm_resp->data = 0x%x\n", resp->result,
       resp->resp_type, resp->data);
  return rc;
}

// The secure clock, on and off around the calls that need it.
int secure_clock(bool on) { return korucom_crypto_vote(on ? 1 : 0); }

// ---- listeners -----------------------------------------------------------

int korucom_register_listener(client *c, const void *arg) {
  korucom_register_req req;
  if (copy_from_caller(&req, sizeof req, arg, sizeof req) != 0) return KORUCOM_ERR_INVALID;
  if (find_listener(req.listener_id)) {
    KERR("Service is not unique and is already registered\n");
    return KORUCOM_ERR_DUPLICATE;
  }
  mem_object *m = nullptr;
  if (!lookup(req.mem_handle, mem_invoke, reinterpret_cast<void **>(&m))) return KORUCOM_ERR_INVALID;
  auto *e = static_cast<listener_entry *>(sys_calloc(1, sizeof(listener_entry)));
  if (!e || req.sb_length > m->size) {
    sys_free(e);
    put_ref(mem_invoke, m);
    return KORUCOM_ERR_NOMEM;
  }
  uint32_t words[3] = {req.listener_id, m->phys, req.sb_length};
  scm_resp resp;
  int rc = korucom_scm_call(KORUOS, 4, words, 3, &resp);
  if (rc != 0 || resp.result != 0) {
    if (rc == 0) KERR("Error SB registration req: resp.result = %d\n", (int)resp.result);
    sys_free(e);
    put_ref(mem_invoke, m);
    return rc != 0 ? KORUCOM_ERR_INVALID : KORUCOM_ERR_REFUSED;
  }
  e->id = req.listener_id;
  e->mem_handle = req.mem_handle;
  e->sb_length = req.sb_length;
  e->mem = m;  // the lookup's reference is the entry's
  vekt_cond_init(&e->rcv_cond);
  vekt_cond_init(&e->resp_cond);
  e->client = c;
  vekt_pimutex_lock(&g.registered_listeners_mutex);
  listener_entry **tail = &g.registered_listeners;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  vekt_pimutex_unlock(&g.registered_listeners_mutex);
  c->type = 2;
  c->listener_id = e->id;
  return 0;
}

void set_abort(client *c) {
  vekt_pimutex_lock(&g.send_resp_mutex);
  c->abort = true;
  // A call parked on this listener waits for its answer there.
  vekt_cond_broadcast(&g.send_resp_cond);
  vekt_pimutex_unlock(&g.send_resp_mutex);
}

// A call parked on the listener is given up first (its answer goes with
// status -1): the deregistration waits, as every request of the secure OS
// does, until no call is parked. The listener is released whatever command 5
// answers, as at the client's last release: a failure is reported, and the
// entry never outlives the client it points at.
int korucom_unregister_listener(client *c) {
  listener_entry *e = find_listener(c->listener_id);
  if (!e) return KORUCOM_ERR_NO_LISTENER;
  set_abort(c);
  vekt_cond_broadcast(&e->rcv_cond);
  // A woken waiter (a receiver, a blocked call) still has to leave the
  // entry's condition and read the entry: it is freed only once no waiter
  // and no exchange uses it.
  while (e->in_use || e->waiters != 0) vekt_cond_wait(&e->resp_cond, &g.app_access_lock);
  uint32_t words[1] = {e->id};
  scm_resp resp;
  int rc = korucom_scm_call(KORUOS, 5, words, 1, &resp);
  if (rc != 0) {
    KERR("scm_call() failed with err: %d (lstnr id=%d)\n", rc, (int)e->id);
    rc = KORUCOM_ERR_INVALID;
  } else if (resp.result != 0) {
    KERR("Failed resp.result=%d,(lstnr id=%d)\n", (int)resp.result, (int)e->id);
    rc = KORUCOM_ERR_REFUSED;
  }
  vekt_pimutex_lock(&g.registered_listeners_mutex);
  for (listener_entry **p = &g.registered_listeners; *p; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      break;
    }
  }
  vekt_pimutex_unlock(&g.registered_listeners_mutex);
  vekt_cond_destroy(&e->rcv_cond);
  vekt_cond_destroy(&e->resp_cond);
  put_ref(mem_invoke, e->mem);
  sys_free(e);
  c->type = 4;
  return rc;
}

int korucom_receive_req(client *c, const void *arg) {
  korucom_xfer_req req;
  if (copy_from_caller(&req, sizeof req, arg, sizeof req) != 0 || !req.buf || !req.length)
    return KORUCOM_ERR_INVALID;
  listener_entry *e = find_listener(c->listener_id);
  if (!e) {
    KERR("Invalid listener ID\n");
    return KORUCOM_ERR_NO_LISTENER;
  }
  e->waiters++;
  while (!e->rcv_req_flag && !c->abort) vekt_cond_wait(&e->rcv_cond, &g.app_access_lock);
  e->waiters--;
  if (c->abort) {
    KERR("Aborting Listener Service = %d\n", (int)e->id);
    // The unregistration waits for this thread to be out of the entry.
    vekt_cond_broadcast(&e->resp_cond);
    return KORUCOM_ERR_ABORT;
  }
  e->rcv_req_flag = false;
  if (req.length > e->sb_length) {
    KERR("[korucom_receive_req] Overflow\n");
    return KORUCOM_ERR_NOMEM;
  }
  return copy_to_caller(req.buf, req.length, e->mem->virt, req.length) == 0 ? 0 : KORUCOM_ERR_LOAD;
}

int korucom_reentrancy_send_resp(client *c, const void *arg) {
  korucom_xfer_req req;
  if (copy_from_caller(&req, sizeof req, arg, sizeof req) != 0) return KORUCOM_ERR_INVALID;
  listener_entry *e = find_listener(c->listener_id);
  if (!e) return KORUCOM_ERR_NO_LISTENER;
  if (req.length > e->sb_length) {
    KERR("[korucom_reentrancy_send_resp] Overflow\n");
    return KORUCOM_ERR_NOMEM;
  }
  if (copy_from_caller(e->mem->virt, req.length, req.buf, req.length) != 0) return KORUCOM_ERR_LOAD;
  e->send_resp_flag = true;
  vekt_pimutex_lock(&g.send_resp_mutex);
  g.send_resp_flag = true;
  vekt_cond_broadcast(&g.send_resp_cond);
  vekt_pimutex_unlock(&g.send_resp_mutex);
  return 0;
}

// Reads from a file descriptor into a memory object at an offset: the whole
// span must lie inside the object.
int fs_read_locked(mem_object *m, void *arg) {
  korucom_fs_read_req req;
  if (copy_from_caller(&req, sizeof req, arg, sizeof req) != 0) return KORUCOM_ERR_INVALID;
  if ((uint64_t)req.offset + req.length > m->size) return KORUCOM_ERR_INVALID;
  uint32_t done = 0;
  while (done < req.length) {
    int32_t n = efs_read((int)req.fd, m->virt + req.offset + done, req.length - done);
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  req.count = done;
  return copy_to_caller(arg, sizeof req, &req, sizeof req) == 0 ? 0 : KORUCOM_ERR_LOAD;
}

int unblock_locked(uint32_t listener, uint32_t session) {
  listener_entry *e = find_listener(listener);
  if (!e) {
    KERR("Invalid listener ID\n");
    return KORUCOM_ERR_INVALID;
  }
  e->waiters++;
  while (e->in_use) {
    KLOG("lsntr %d in_use = %d\n", (int)listener, 1);
    vekt_cond_wait(&e->resp_cond, &g.app_access_lock);
  }
  e->waiters--;
  // An unregistration waiting for the entry goes on once this call is out.
  vekt_cond_broadcast(&e->resp_cond);
  KLOG("Lsntr %d is available, unblock session(%d) in TZ\n", (int)listener, (int)session);
  uint32_t words[1] = {session};
  scm_resp resp;
  int rc = korucom_scm_call(KORUOS, 26, words, 1, &resp);
  if (rc != 0) KERR("scm_call for continue blocked req for session %d failed, ret %d\n", (int)session, rc);
  return rc;
}

// ---- applications --------------------------------------------------------

// A region holding the image "/firmware/image/NAME.mbn" (NAME under 64
// characters), read whole and cleaned from the cache: 0, or the failure's
// code.
int read_image(const char *name, vekt_mem_region_t *region, uint32_t *phys, uint32_t *img_len) {
  char path[64];
  int n = snprintf(path, sizeof path, "/firmware/image/%s.mbn", name);
  if (n < 0 || (size_t)n >= sizeof path) {
    KERR("FW Path too long\n");
    return KORUCOM_ERR_PATH;
  }
  efs_stat_type st;
  const int stat_rc = efs_stat(path, &st);
  if (stat_rc != 0 || st.st_size == 0) {
    KERR("FStat on %s failed\n", path);
    return KORUCOM_ERR_INVALID;
  }
  uint8_t *virt = nullptr;
  // A library larger than the default pool holds goes for the while of its
  // load to the update pool, which nothing uses at start-up.
  if (!make_region(st.st_size, region, &virt, phys) && !make_region(st.st_size, region, &virt, phys, "FOTA_POOL"))
    return -1;
  int rc = 0;
  int fd = efs_open(path, EFS_O_RDONLY);
  uint32_t done = 0;
  while (fd >= 0 && done < st.st_size) {
    int32_t got = efs_read(fd, virt + done, st.st_size - done);
    if (got <= 0) break;
    done += (uint32_t)got;
  }
  if (fd >= 0) efs_close(fd);
  if (done != st.st_size) {
    KERR("Not all bytes could be read\n");
    rc = KORUCOM_ERR_INVALID;
  } else if (vekt_mem_cache_clean((uint32_t)(uintptr_t)virt, st.st_size, VEKT_CACHE_OP_CLEAN, VEKT_CACHE_DATA) != 0) {
    KERR("cache operation failed %d\n", -1);
    rc = KORUCOM_ERR_INVALID;
  }
  if (rc != 0) {
    vekt_mem_region_delete(*region);
    *region = nullptr;
  }
  *img_len = st.st_size;
  return rc;
}

// An image sent whole, its metadata none: the load's own answer.
int load_image(const char *name, uint32_t cmd, scm_resp *resp) {
  vekt_mem_region_t region = nullptr;
  uint32_t phys = 0, img_len = 0;
  int rc = read_image(name, &region, &phys, &img_len);
  if (rc != 0) return rc;
  const uint32_t mdt_len = 0;
  uint32_t words[3] = {mdt_len, img_len, phys};
  int send = korucom_scm_call(KORUOS, cmd, words, 3, resp);
  vekt_mem_region_delete(region);
  if (send != 0) {
    KERR("scm_call to load failed : ret %d\n", send);
    return KORUCOM_ERR_LOAD;
  }
  if (resp->result == KORUOS_RESULT_FAILURE) {
    KERR("scm call failed w/response result%d\n", (int)resp->result);
    return KORUCOM_ERR_INVALID;
  }
  if (resp->result == KORUOS_RESULT_INCOMPLETE) {
    KERR("KORUOS_RESULT_INCOMPLETE in tessera load not supported");
    return KORUCOM_ERR_INVALID;
  }
  if (resp->result != 0) {
    KERR("scm call return unknown response %d\n", (int)resp->result);
    return KORUCOM_ERR_INVALID;
  }
  return 0;
}

// The application's name, 64 bytes from the caller, NUL-terminated within.
bool app_name_from(const void *arg, char *name) {
  if (copy_from_caller(name, kNameMax, arg, kNameMax) != 0 || !memchr(name, 0, kNameMax)) return false;
  return name[0] != 0;
}

// Command 3: the name in a zeroed page, sent as its address and length.
// The application's id, or -1 when it is not loaded.
int query_app(const char *name, uint32_t *app_id) {
  vekt_mem_region_t region = nullptr;
  uint8_t *virt = nullptr;
  uint32_t phys = 0;
  if (!make_region(4096, &region, &virt, &phys)) return KORUCOM_ERR_NOMEM;
  const uint32_t len = (uint32_t)strlen(name);
  memcpy(virt, name, len);
  int rc = vekt_mem_cache_clean((uint32_t)(uintptr_t)virt, 4096, VEKT_CACHE_OP_CLEAN, VEKT_CACHE_DATA);
  scm_resp resp;
  if (rc == 0) {
    uint32_t words[2] = {phys, len};
    rc = korucom_scm_call(KORUOS, 3, words, 2, &resp);
  } else {
    KERR("cache operation failed %d\n", rc);
    rc = KORUCOM_ERR_INVALID;
  }
  vekt_mem_region_delete(region);
  if (rc != 0) return rc;
  if (resp.result != 0) return -1;
  *app_id = resp.data;
  return 0;
}

int korucom_load_app(client *c, const void *arg) {
  char name[kNameMax];
  if (!app_name_from(arg, name)) return KORUCOM_ERR_INVALID;
  uint32_t id = 0;
  if (query_app(name, &id) != 0) {
    scm_resp resp;
    int rc = load_image(name, 1, &resp);
    if (rc != 0) return rc;
    id = resp.data;
  }
  c->type = 1;
  c->app_id = id;
  memcpy(c->app_name, name, kNameMax);
  return 0;
}

int korucom_unload_app(client *c) {
  uint32_t words[1] = {c->app_id};
  scm_resp resp;
  int rc = korucom_scm_call(KORUOS, 2, words, 1, &resp);
  if (rc != 0) {
    KERR("scm_call() failed with err: %d (app_id = %d)\n", rc, (int)c->app_id);
    return KORUCOM_ERR_INVALID;
  }
  if (resp.result != 0) {
    KERR("fail:resp res= %d,app_id = %d,lstr = %d\n", (int)resp.result, (int)c->app_id, 0);
    return KORUCOM_ERR_INVALID;
  }
  c->type = 4;
  return 0;
}

}  // namespace

extern "C" int copy_from_caller(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
  return copy_between(dst, dst_size, src, src_size, true);
}

extern "C" int copy_to_caller(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
  return copy_between(dst, dst_size, src, src_size, false);
}

extern "C" int korucom_ioctl(uint32_t cmd, uint32_t handle, void *arg) {
  switch (cmd) {
  case KORUCOM_IOCTL_OPEN: {
    auto *c = static_cast<client *>(sys_calloc(1, sizeof(client)));
    if (!c) return KORUCOM_ERR_NOMEM;
    c->type = 4;
    int h = drv_obj_open(client_invoke, c, 0);
    if (h < 0) {
      sys_free(c);
      return h;
    }
    return h;
  }
  case KORUCOM_IOCTL_CLOSE:
  case KORUCOM_IOCTL_MEM_FREE:
    return drv_obj_remove((int)handle, 0) == 0 ? 0 : -4;
  case KORUCOM_IOCTL_MEM_ALLOC: {
    korucom_mem_alloc_req req;
    if (copy_from_caller(&req, sizeof req, arg, sizeof req) != 0) return KORUCOM_ERR_INVALID;
    if (req.pool > 1) {
      KERR("Invalid pool id: 0x%x", req.pool);
      return 0;
    }
    auto *m = static_cast<mem_object *>(sys_calloc(1, sizeof(mem_object)));
    if (!m || !make_region(req.size, &m->region, &m->virt, &m->phys)) {
      sys_free(m);
      return -3;
    }
    m->size = req.size;
    // The table's reference is the object's only one.
    int h = drv_obj_open(mem_invoke, m, 0);
    if (h < 0) {
      vekt_mem_region_delete(m->region);
      sys_free(m);
      return -7;
    }
    return h;
  }
  default:
    break;
  }
  if (cmd == KORUCOM_IOCTL_FS_READ_TO_KERNEL_BUF) {
    mem_object *m = nullptr;
    if (!lookup(handle, mem_invoke, reinterpret_cast<void **>(&m))) return -4;
    vekt_pimutex_lock(&g.app_access_lock);
    int rc = fs_read_locked(m, arg);
    vekt_pimutex_unlock(&g.app_access_lock);
    put_ref(mem_invoke, m);
    return rc;
  }
  client *c = nullptr;
  if (!lookup(handle, client_invoke, reinterpret_cast<void **>(&c))) return -4;
  if (!c) {
    KERR("Invalid/uninitialized device handle\n");
    return KORUCOM_ERR_INVALID;
  }
  vekt_pimutex_lock(&g.app_access_lock);
  int rc;
  if (c->abort) {
    KERR("Aborting korucom driver\n");
    rc = KORUCOM_ERR_ABORT;
  } else {
    switch (cmd) {
    case KORUCOM_IOCTL_LOAD_APP:
      if (c->type != 4 && c->type != 1) {
        KERR("load app req: invalid handle (%d)\n", (int)c->type);
        rc = KORUCOM_ERR_INVALID;
      } else {
        rc = korucom_load_app(c, arg);
      }
      break;
    case KORUCOM_IOCTL_REGISTER_LISTENER:
      if (c->type != 4) {
        KERR("reg lstnr req: invalid handle (%d)\n", (int)c->type);
        rc = KORUCOM_ERR_INVALID;
      } else {
        rc = korucom_register_listener(c, arg);
      }
      break;
    case KORUCOM_IOCTL_UNREGISTER_LISTENER:
      if (c->type != 2) {
        KERR("unreg lstnr req: invalid handle (%d)\n", (int)c->type);
        rc = KORUCOM_ERR_INVALID;
      } else {
        rc = korucom_unregister_listener(c);
      }
      break;
    case KORUCOM_IOCTL_RECEIVE_REQ:
      if (c->type != 2) {
        KERR("receive req: invalid handle (%d)\n", (int)c->type);
        rc = KORUCOM_ERR_INVALID;
      } else {
        rc = korucom_receive_req(c, arg);
      }
      break;
    case KORUCOM_IOCTL_SEND_RESP:
      if (c->type != 2) {
        KERR("send resp req: invalid handle (%d)\n", (int)c->type);
        rc = KORUCOM_ERR_INVALID;
      } else {
        rc = korucom_reentrancy_send_resp(c, arg);
      }
      break;
    case KORUCOM_IOCTL_VERSION:
      rc = copy_to_caller(arg, 4, &g.koruos_version, 4) == 0 ? 0 : KORUCOM_ERR_INVALID;
      break;
    case KORUCOM_IOCTL_APP_LOADED_QUERY: {
      char name[kNameMax];
      uint32_t id = 0;
      rc = app_name_from(arg, name) ? query_app(name, &id) : KORUCOM_ERR_INVALID;
      break;
    }
    case KORUCOM_IOCTL_UNLOAD_APP:
      if (c->type != 1) {
        KERR("unload app req: invalid handle (%d)\n", (int)c->type);
        rc = KORUCOM_ERR_INVALID;
      } else {
        rc = korucom_unload_app(c);
      }
      break;
    default:
      KERR("Invalid IOCTL: 0x%x\n", cmd);
      rc = KORUCOM_ERR_INVALID;
      break;
    }
  }
  vekt_pimutex_unlock(&g.app_access_lock);
  put_ref(client_invoke, c);
  return rc;
}

extern "C" int korucom_process_listener_result(scm_desc *desc) {
  if (!desc) {
    KERR("desc is NULL\n");
    return KORUCOM_ERR_INVALID;
  }
  vekt_pimutex_lock(&g.app_access_lock);
  scm_resp resp = {(uint32_t)desc->ret[0], (uint16_t)desc->ret[1], (uint32_t)desc->ret[2]};
  const uint32_t first_listener = resp.data;
  int rc = 0;
  if (resp.result == KORUOS_RESULT_BLOCKED) {
    KLOG("App(%d) %s is blocked on listener %d\n", 0, "", (int)resp.data);
    rc = unblock_locked(resp.data, 0);
    if (rc != 0) KERR("failed to process App(%d) %s is blocked on listener %d\n", 0, "", (int)first_listener);
  } else if (resp.result == KORUOS_RESULT_INCOMPLETE) {
    g.app_block_count++;
    while (rc == 0 && resp.result == KORUOS_RESULT_INCOMPLETE) {
      listener_entry *e = find_listener(resp.data);
      if (!e) {
        KERR("Listener Svc %d does not exist\n", (int)resp.data);
        rc = KORUCOM_ERR_INVALID;
        break;
      }
      client *lc = e->client;
      if (!lc) {
        KERR("Client handle is not initialized\n");
        rc = KORUCOM_ERR_INVALID;
        break;
      }
      const uint32_t id = e->id;
      // The entry and its client stay while in_use is set: unregistering
      // waits for it.
      e->in_use = true;
      e->rcv_req_flag = true;
      vekt_cond_broadcast(&e->rcv_cond);
      KLOG("waking up rcv_req_cw and waiting for send_resp_cw\n");
      vekt_pimutex_unlock(&g.app_access_lock);
      vekt_pimutex_lock(&g.send_resp_mutex);
      while (!g.send_resp_flag && !lc->abort) vekt_cond_wait(&g.send_resp_cond, &g.send_resp_mutex);
      const bool aborted = !g.send_resp_flag;
      g.send_resp_flag = false;
      vekt_pimutex_unlock(&g.send_resp_mutex);
      vekt_pimutex_lock(&g.app_access_lock);
      e->send_resp_flag = false;
      uint32_t status = 0;
      if (aborted) {
        KERR("Abort clnt %d waiting on lstnr svc %d, ret %d", 0, (int)id, -1);
        status = (uint32_t)-1;
      }
      int send = 0;
      if (vekt_mem_cache_clean((uint32_t)(uintptr_t)e->mem->virt, e->sb_length, VEKT_CACHE_OP_CLEAN,
                               VEKT_CACHE_DATA) != 0) {
        KERR("cache operation failed %d\n", -1);
        send = KORUCOM_ERR_INVALID;
      } else {
        const bool clocked = id == kClockedListener;
        if (clocked && secure_clock(true) != 0) KERR("CLK_KORU enabling failed (%d)\n", KORUCOM_ERR_LOAD);
        uint32_t words[2] = {id, status};
        send = korucom_scm_call(KORUOS, 7, words, 2, &resp);
        if (clocked) secure_clock(false);
      }
      e->in_use = false;
      vekt_cond_broadcast(&e->resp_cond);
      if (send != 0) {
        KERR("scm_call() failed with err: %d (app_id = %d)\n", send, 0);
        rc = send;
        break;
      }
      if (aborted) break;
      if (resp.result == KORUOS_RESULT_SUCCESS || resp.result == KORUOS_RESULT_INCOMPLETE) continue;
      if (resp.result == KORUOS_RESULT_BLOCKED) {
        if (resp.data == id) {
          KERR("lstnr %d should not be blocked!\n", (int)id);
          rc = KORUCOM_ERR_INVALID;
        } else {
          KLOG("send lsr %d rsp, but app %d block on lsr %d\n", (int)id, 0, (int)resp.data);
          rc = unblock_locked(resp.data, 0);
        }
        break;
      }
      KERR("fail:resp res= %d,app_id = %d,lstr = %d\n", (int)resp.result, 0, (int)id);
      rc = KORUCOM_ERR_INVALID;
    }
    g.app_block_count--;
    vekt_cond_broadcast(&g.app_block_cond);
    if (rc != 0) KERR("process_incomplete_cmd failed err: %d\n", rc);
  }
  desc->ret[0] = resp.result;
  desc->ret[1] = resp.resp_type;
  desc->ret[2] = resp.data;
  if (rc != 0) KERR("Failed on cmd %d for lsnr %d session %d, ret = %d\n", 0, (int)resp.data, 0, rc);
  vekt_pimutex_unlock(&g.app_access_lock);
  return rc;
}

extern "C" int korucom_load_tessera(const char *name) {
  if (!name) return KORUCOM_ERR_INVALID;
  size_t len = strlen(name);
  if (len >= kNameMax) {
    KERR("The tessera_name (%s) with length %zu is not valid\n", name, len);
    return KORUCOM_ERR_INVALID;
  }
  scm_resp resp;
  return load_image(name, 11, &resp);
}

extern "C" int korucom_driver_init(void) {
  if (!g.made) {
    if (vekt_pimutex_init(&g.app_access_lock) != 0 || vekt_pimutex_init(&g.registered_listeners_mutex) != 0 ||
        vekt_pimutex_init(&g.send_resp_mutex) != 0)
      return -1;
    vekt_cond_init(&g.app_block_cond);
    vekt_cond_init(&g.send_resp_cond);
    g.made = true;
  }
  g.koruos_version = kInitialVersion;
  vekt_pimutex_lock(&g.app_access_lock);
  int rc = 0;
  do {
    uint32_t feature = 10;
    scm_resp resp;
    rc = korucom_scm_call(kFeatureSvc, 3, &feature, 1, &resp);
    if (rc != 0) {
      KERR("Failed to get KORU version info %d\n", rc);
      break;
    }
    g.koruos_version = resp.result;
    KLOG("korucom.koru_version = 0x%x\n", g.koruos_version);
    g.reentrancy_phase = 1;
    g.whitelist_support = 0;
    if (g.koruos_version >= kSecappVersion) {
      int clk = secure_clock(true);
      if (clk != 0) {
        KERR("CLK_KORU enabling failed (%d)\n", clk);
        secure_clock(false);
        rc = KORUCOM_ERR_LOAD;
        break;
      }
      uint32_t words[2] = {kSecappBase, kSecappSize};
      int send = korucom_scm_call(KORUOS, 13, words, 2, &resp);
      secure_clock(false);
      if (send != 0 || resp.result != 0) {
        KERR("send secapp reg fail %d resp.res %d\n", send, (int)resp.result);
        rc = KORUCOM_ERR_INVALID;
        break;
      }
    }
    if (!g.log_region) {
      uint32_t phys = 0;
      if (!make_region(KORUCOM_LOG_BUF_SIZE, &g.log_region, &g.log_virt, &phys)) {
        KERR("log buffer allocation failed\n");
        rc = KORUCOM_ERR_NOMEM;
        break;
      }
      uint32_t words[2] = {phys, KORUCOM_LOG_BUF_SIZE};
      int send = korucom_scm_call(KORUOS, 14, words, 2, &resp);
      if (send != 0 || resp.result != 0) {
        KERR("log buffer registration failed %d %d\n", send, (int)resp.result);
        vekt_mem_region_delete(g.log_region);
        g.log_region = nullptr;
        g.log_virt = nullptr;
        rc = send != 0 ? send : KORUCOM_ERR_INVALID;
        break;
      }
    }
  } while (false);
  vekt_pimutex_unlock(&g.app_access_lock);
  if (rc != 0) return rc;
  if (g.koruos_version > kInitialVersion && !g.tessera_loaded) {
    vekt_pimutex_lock(&g.app_access_lock);
    int load = korucom_load_tessera("tessera");
    vekt_pimutex_unlock(&g.app_access_lock);
    if (load == 0) {
      KLOG("tessera is loaded\n");
      g.tessera_loaded = true;
    } else {
      KERR("failed to load tessera\n");
    }
  }
  if (drv_obj_init() != 0) {
    KERR("Driver object init failed\n");
    return -1;
  }
  g.state = 2;
  return 0;
}

extern "C" void *korucom_log_buffer(uint32_t *size) {
  if (size) *size = g.log_virt ? KORUCOM_LOG_BUF_SIZE : 0;
  return g.log_virt;
}

extern "C" uint32_t korucom_version(void) { return g.koruos_version; }
extern "C" int korucom_tessera_loaded(void) { return g.tessera_loaded ? 1 : 0; }

// ---- the user API --------------------------------------------------------

struct korucom_handle {
  uint32_t sb_length;
  uint32_t listener_id;
  uint32_t dev;
  uint32_t version;
  uint32_t mem;
};

extern "C" int KORUCom_register_listener(korucom_handle **handle, uint32_t listener_id, uint32_t sb_length) {
  KLOG("KORUCom_register_listener %d sb_length = 0x%x\n", (int)listener_id, sb_length);
  if (!handle || *handle) return -1;
  auto *h = static_cast<korucom_handle *>(sys_calloc(1, sizeof(korucom_handle)));
  if (!h) return -1;
  h->sb_length = sb_length;
  h->listener_id = listener_id;
  int dev = korucom_ioctl(KORUCOM_IOCTL_OPEN, 0, nullptr);
  if (dev < 0) {
    sys_free(h);
    return -1;
  }
  h->dev = (uint32_t)dev;
  int rc = korucom_ioctl(KORUCOM_IOCTL_VERSION, h->dev, &h->version);
  if (rc == 0 && listener_id == 0x7000 && sb_length != 0x80000 && h->version < 0x1401000u) {
    KERR("Error: Invalid SFS listener size");
    rc = -1;
  }
  if (rc == 0 && sb_length >= 0xFFFFF001u) rc = -1;
  if (rc == 0) {
    korucom_mem_alloc_req mreq = {(sb_length + 4095u) & ~4095u, 4096, 0};
    int mem = korucom_ioctl(KORUCOM_IOCTL_MEM_ALLOC, 0, &mreq);
    if (mem <= 0) rc = -1;
    else h->mem = (uint32_t)mem;
  }
  if (rc == 0) {
    korucom_register_req rreq = {listener_id, h->mem, sb_length};
    rc = korucom_ioctl(KORUCOM_IOCTL_REGISTER_LISTENER, h->dev, &rreq);
    if (rc == KORUCOM_ERR_DUPLICATE) {
      KERR("Warning::lstnr ID %d already registered", (int)listener_id);
      rc = -2;
    } else if (rc != 0) {
      KERR("Error::Register listener ioctl failed for lstnr ID %d & ret=%d\n", (int)listener_id, rc);
      rc = -1;
    }
  }
  if (rc != 0) {
    if (h->mem) korucom_ioctl(KORUCOM_IOCTL_MEM_FREE, h->mem, nullptr);
    korucom_ioctl(KORUCOM_IOCTL_CLOSE, h->dev, nullptr);
    sys_free(h);
    return rc;
  }
  // The listener entry holds its own reference to the memory object.
  korucom_ioctl(KORUCOM_IOCTL_MEM_FREE, h->mem, nullptr);
  h->mem = 0;
  *handle = h;
  return 0;
}

extern "C" int KORUCom_unregister_listener(korucom_handle *h) {
  if (!h) return -1;
  KLOG("KORUCom_unregister_listener %u \n", h->listener_id);
  // Whatever the answer, the handle names no registration afterwards (the
  // driver releases the listener even when the secure OS refuses): the
  // device and the record go too, and the failure is still reported.
  int rc = korucom_ioctl(KORUCOM_IOCTL_UNREGISTER_LISTENER, h->dev, nullptr);
  korucom_ioctl(KORUCOM_IOCTL_CLOSE, h->dev, nullptr);
  sys_free(h);
  return rc;
}

extern "C" int KORUCom_receive_req(korucom_handle *h, void *buf, uint32_t len) {
  if (!h || !buf || !len) return -1;
  korucom_xfer_req req = {buf, 0, len};
  return korucom_ioctl(KORUCOM_IOCTL_RECEIVE_REQ, h->dev, &req);
}

extern "C" int KORUCom_send_resp(korucom_handle *h, const void *buf, uint32_t len) {
  if (!h || !buf || len > h->sb_length) return -1;
  korucom_xfer_req req = {const_cast<void *>(buf), 0, len};
  return korucom_ioctl(KORUCOM_IOCTL_SEND_RESP, h->dev, &req);
}

namespace {

// The crypto engine's clocks and bus bandwidth, held while any call needs
// them.
constexpr const char *kCryptoClocks[] = {"gcc_crypto_ahb_clk", "gcc_crypto_axi_clk", "gcc_crypto_clk"};
constexpr uint32_t kCryptoVoteLevel = 1;
DalDeviceHandle *g_clock;
ClockIdType g_crypto_ids[3];
npa_client_handle g_bw_client;
bool g_bw_asked;

bool vote_lock_ready() {
  if (!g_vote_made) g_vote_made = vekt_pimutex_init(&g_vote_lock) == 0;
  return g_vote_made;
}

void bw_available(void *, unsigned int, void *, unsigned int) {
  if (!vote_lock_ready()) return;
  vekt_pimutex_lock(&g_vote_lock);
  const icb_arb_pair route = {23, 0};
  if (!g_bw_client) g_bw_client = icb_arb_create_client("/node/apss/crypto", &route, 1);
  vekt_pimutex_unlock(&g_vote_lock);
}

// Under the vote lock. Without a client (the arbiter not yet there, or no
// route for the engine's master) nothing is asked and the clocks go on.
int bw_request(bool on) {
  static const uint64_t kLevels[3][2] = {
      {2400000000ull, 111000000ull}, {1600000000ull, 55250000ull}, {300000000ull, 12350000ull}};
  if (!g_bw_client) return 0;
  icb_arb_request r = {};
  r.type = 8;
  const uint64_t ib = on ? kLevels[kCryptoVoteLevel][0] : 0, ab = on ? kLevels[kCryptoVoteLevel][1] : 0;
  r.value = ib;
  r.param1 = static_cast<uint32_t>(ab);
  r.param2 = static_cast<uint32_t>(ab >> 32);
  return icb_arb_issue_request(g_bw_client, &r, 1) == ICBARB_OK ? 0 : -1;
}

// Under the vote lock.
int crypto_clocks(bool on) {
  if (!g_clock) {
    if (DalDev_AttachById(DALDEVICEID_CLOCK, &g_clock) != DAL_SUCCESS || !g_clock) {
      g_clock = nullptr;
      return -1;
    }
    for (size_t i = 0; i < 3; i++)
      if (DalClock_GetClockId(g_clock, kCryptoClocks[i], &g_crypto_ids[i]) != 0) g_crypto_ids[i] = 0;
  }
  int rc = 0;
  for (ClockIdType id : g_crypto_ids) {
    if (!id) {
      rc = -1;
      continue;
    }
    if ((on ? DalClock_EnableClock(g_clock, id) : DalClock_DisableClock(g_clock, id)) != 0) rc = -1;
  }
  return rc;
}

}  // namespace

extern "C" int korucom_crypto_vote(int on) {
  if (!vote_lock_ready()) return -1;
  // The arbiter's callback takes the vote lock: it is asked for outside it.
  if (on && !g_bw_asked) {
    g_bw_asked = true;
    npa_resource_available("/icb/arbiter", bw_available, nullptr);
  }
  vekt_pimutex_lock(&g_vote_lock);
  int rc = 0;
  if (on) {
    // Counted even when a clock fails: the caller's vote off follows.
    if (g_votes++ == 0) {
      if (bw_request(true) != 0) rc = -1;
      if (crypto_clocks(true) != 0) rc = -1;
    }
  } else if (g_votes == 0) {
    rc = -1;
  } else if (--g_votes == 0) {
    if (crypto_clocks(false) != 0) rc = -1;
    if (bw_request(false) != 0) rc = -1;
  }
  vekt_pimutex_unlock(&g_vote_lock);
  return rc;
}

extern "C" void korucom_reset_for_test(void) {
  // Called inside the kernel run whose regions it gives back.
  while (g.registered_listeners) {
    listener_entry *e = g.registered_listeners;
    g.registered_listeners = e->next;
    put_ref(mem_invoke, e->mem);
    sys_free(e);
  }
  if (g.log_region) vekt_mem_region_delete(g.log_region);
  g.log_region = nullptr;
  g.log_virt = nullptr;
  g.tessera_loaded = false;
  g.app_block_count = 0;
  g.send_resp_flag = false;
  g.smcinvoke_listener = false;
  g.state = 0;
  g.made = false;
  g_vote_made = false;
  g_votes = 0;
  if (g_clock) DalDev_Detach(g_clock);
  g_clock = nullptr;
  g_bw_client = nullptr;
  g_bw_asked = false;
}
