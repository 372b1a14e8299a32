// The secure-object invoke driver and its entries. A secure object is known
// locally by a handle of the object-handle table whose object is a record of
// its secure handle; every invoke becomes one message in a fresh region and
// one monitor call, with listener service in between when the secure side
// asks for it.
#include "memheap.h"
#include "vemo_invoke.h"

#include <stdlib.h>
#include <string.h>

#include "cbor_encode.h"
#include "f3_msg.h"
#include "korucom.h"
#include "scm.h"
#include "time_svc.h"
#include "tx_api.h"
#include "vekt_mem.h"

#define VLOG(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_MED, fmt, ##__VA_ARGS__)
#define VERR(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, fmt, ##__VA_ARGS__)

namespace {

constexpr uint32_t kOutRegion = 4096;
constexpr uint32_t kMaxHeldObjects = 15;
constexpr uint64_t kGpsEpochMs = 315964800000ull;

// ---- the local record of a secure object ---------------------------------

struct tee_record {
  uint32_t h_teehandle;
  uint32_t refs;
};

int32_t vemo_invoke_release(const tee_record *r);

int32_t tee_invoke(void *ctx, uint32_t op, ObjectArg *, ObjectCounts) {
  auto *r = static_cast<tee_record *>(ctx);
  if (op == Object_OP_retain) {
    __atomic_add_fetch(&r->refs, 1, __ATOMIC_SEQ_CST);
    return 0;
  }
  if (op == Object_OP_release) {
    if (__atomic_sub_fetch(&r->refs, 1, __ATOMIC_SEQ_CST) == 0) {
      // The secure side hears of a release once; its root is never released.
      if (r->h_teehandle != 1) vemo_invoke_release(r);
      sys_free(r);
    }
    return 0;
  }
  return 2;
}

struct region {
  vekt_mem_region_t handle = nullptr;
  uint8_t *virt = nullptr;
  uint32_t phys = 0;
  uint32_t size = 0;
};

bool region_make_in(const char *pool_name, uint32_t size, region *r, bool quiet) {
  vekt_mem_pool_t pool = nullptr;
  if (vekt_mem_pool_attach(pool_name, &pool) != 0) return false;
  vekt_mem_region_attr_t attr;
  vekt_mem_region_attr_init(&attr);
  attr.mapping = VEKT_MEM_MAP_PHYS;
  attr.cache_attr = VEKT_MEM_CACHE_UNCACHED;
  attr.permission = VEKT_MEM_PERM_RWX;
  int rc = vekt_mem_region_create(&r->handle, size, pool, &attr);
  if (rc != 0) {
    if (!quiet) VERR("SCM: failed to get memory %d, %u", rc, size);
    return false;
  }
  vekt_mem_region_attr_t got;
  rc = vekt_mem_region_attr_get(r->handle, &got);
  if (rc != 0 || !got.virtaddr) {
    VERR("SCM: failed to get mem region attributes %d, %u", rc, size);
    vekt_mem_region_delete(r->handle);
    r->handle = nullptr;
    return false;
  }
  r->virt = reinterpret_cast<uint8_t *>(got.virtaddr);
  r->phys = got.physaddr;
  r->size = size;
  memset(r->virt, 0, size);
  return true;
}

// A message larger than the default pool holds (a trusted application's
// whole image for the loader) goes to the update pool for the while of the
// call, as tessera's own image does: nothing uses that pool at start-up.
bool region_make(uint32_t size, region *r) {
  return region_make_in("DEFAULT_PHYSPOOL", size, r, true) || region_make_in("FOTA_POOL", size, r, false);
}

// A message may carry a key going into the secure world (an imported
// certificate key): it is wiped before the memory goes back to the pool.
void region_free(region *r) {
  if (r->handle && r->virt) {
    volatile uint8_t *v = r->virt;
    for (uint32_t i = 0; i < r->size; i++) v[i] = 0;
  }
  if (r->handle) vekt_mem_region_delete(r->handle);
  r->handle = nullptr;
}

uint32_t sat_add(uint32_t a, uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }
uint32_t round8(uint32_t v) { return v > 0xFFFFFFF8u ? 0xFFFFFFFFu : (v + 7u) & ~7u; }

void put(uint8_t *m, uint32_t off, uint32_t v) { memcpy(m + off, &v, 4); }
uint32_t get(const uint8_t *m, uint32_t off) {
  uint32_t v;
  memcpy(&v, m + off, 4);
  return v;
}

// An argument as the driver takes it: buffers {pointer, length}, objects
// {local handle, 0}.
struct arg8 {
  uint32_t a, b;
};

// A secure handle the secure side answered, as a local handle of owner:
// a record with count 0 entered in the table (which holds the one
// reference), or -1 for handle 0. 0, 42 or 43.
int32_t get_id_from_tzhandle(uint32_t tee, uint32_t owner, int32_t *local) {
  *local = -1;
  if (tee == 0) return 0;
  auto *r = static_cast<tee_record *>(sys_calloc(1, sizeof(tee_record)));
  if (!r) return VEMO_ERR_NOMEM;
  r->h_teehandle = tee;
  const int h = drv_obj_open(tee_invoke, r, owner);
  if (h < 0) {
    // The secure side's object is released with the record.
    r->refs = 1;
    tee_invoke(r, Object_OP_release, nullptr, 0);
    return VEMO_ERR_TABLE_FULL;
  }
  *local = h;
  return 0;
}

int32_t marshal_out(const uint8_t *m, uint32_t size, uint32_t counts, arg8 *args, uint32_t owner) {
  const uint32_t nbi = ObjectCounts_num_bi(counts), nbo = ObjectCounts_num_bo(counts),
                 noi = ObjectCounts_num_oi(counts), noo = ObjectCounts_num_oo(counts);
  const uint32_t n = nbi + nbo + noi + noo;
  // What the secure side wrote must lie in the message and in the caller's
  // buffer.
  if ((counts >> 16) != 0 || size < 12 || (size - 12) / 8 < n) return VEMO_ERR_OVERFLOW;
  for (uint32_t i = nbi; i < nbi + nbo; i++) {
    const uint32_t boff = get(m, 12 + 8 * i), blen = get(m, 16 + 8 * i);
    if (boff > size || blen > size - boff || blen > args[i].b) {
      VERR("marshal_out: buffer overflow detected\n");
      return VEMO_ERR_OVERFLOW;
    }
    if (blen) memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(args[i].a)), m + boff, blen);
    args[i].b = blen;
  }
  for (uint32_t i = 0; i < noo; i++) {
    int32_t local = -1;
    const int32_t rc = get_id_from_tzhandle(get(m, 12 + 8 * (nbi + nbo + noi + i)), owner, &local);
    if (rc != 0) return rc;
    args[nbi + nbo + noi + i].a = (uint32_t)local;
    args[nbi + nbo + noi + i].b = 0;
  }
  return 0;
}

struct held_objects {
  Object o[kMaxHeldObjects];
  uint32_t n = 0;
  ~held_objects() {
    for (uint32_t i = 0; i < n; i++) o[i].invoke(o[i].context, Object_OP_release, nullptr, 0);
  }
};

// The message: header, entries, the input buffers' data and the output
// buffers' space; input objects as their secure handles, each held until
// the call ends. 0, 46 or 47.
int32_t marshal_in(uint8_t *m, uint32_t size, uint32_t h, uint32_t op, uint32_t counts, const arg8 *args,
                   uint32_t owner, held_objects *held) {
  const uint32_t nbi = ObjectCounts_num_bi(counts), nbo = ObjectCounts_num_bo(counts),
                 noi = ObjectCounts_num_oi(counts);
  const uint32_t n = ObjectCounts_total(counts);
  put(m, 0, h);
  put(m, 4, op);
  put(m, 8, counts);
  uint32_t off = round8(12 + 8 * n);
  for (uint32_t i = 0; i < nbi + nbo; i++) {
    const uint32_t len = args[i].b;
    if (i < nbi && !args[i].a && len) return VEMO_ERR_OVERFLOW;
    if (off > size || len > size - off) return VEMO_ERR_OVERFLOW;
    put(m, 12 + 8 * i, off);
    put(m, 16 + 8 * i, len);
    if (i < nbi && len) memcpy(m + off, reinterpret_cast<const void *>(static_cast<uintptr_t>(args[i].a)), len);
    off = round8(off + len);
  }
  for (uint32_t i = 0; i < noi; i++) {
    const int32_t local = (int32_t)args[nbi + nbo + i].a;
    uint32_t tee = 1;  // a null object travels as the root's handle
    if (local != -1) {
      Object o;
      uint32_t o_owner = 0;
      if (held->n == kMaxHeldObjects || drv_obj_recover(local, &o, &o_owner) != 0) return VEMO_ERR_UNKNOWN_OBJECT;
      held->o[held->n++] = o;
      if (o.invoke != tee_invoke || o_owner != owner) return VEMO_ERR_UNKNOWN_OBJECT;
      tee = static_cast<tee_record *>(o.context)->h_teehandle;
    }
    put(m, 12 + 8 * (nbi + nbo + i), tee);
  }
  return 0;
}

// The monitor call of an invoke, with listener service while the secure
// side asks for it: the call's status, the invoke's own result in *result.
int32_t prepare_send_scm_msg(const region &in, uint32_t size, const region &out, int32_t *result) {
  scm_desc d = {};
  korucom_crypto_vote(1);
  d.arginfo = 0x224;
  d.args[0] = in.phys;
  d.args[1] = size;
  d.args[2] = out.phys;
  d.args[3] = kOutRegion;
  int32_t rc = scm_call2(VEMO_INVOKE_SMC_ID, &d);
  VLOG("prepare_send_scm_msg::scm_call2 ret_val = %d %d %d %d\n", rc, (int)d.ret[0], (int)d.ret[1], (int)d.ret[2]);
  if (rc == 0 && (d.ret[0] == KORUOS_RESULT_INCOMPLETE || d.ret[0] == KORUOS_RESULT_BLOCKED))
    rc = korucom_process_listener_result(&d);
  korucom_crypto_vote(0);
  if (rc != 0 || d.ret[0] != 0) {
    VERR("SCM call failed with ret val = %d %d %d %d\n", rc, (int)d.ret[0], (int)d.ret[1], (int)d.ret[2]);
    if (rc == 0) rc = -1;
  }
  *result = (int32_t)d.ret[1];
  return rc;
}

// One invoke of the secure object h. args holds one entry per argument, in
// counts order; output buffer lengths and output object handles are
// written back into it.
int32_t setup_execute_scm_msg(uint32_t h, uint32_t op, uint32_t counts, arg8 *args, uint32_t owner,
                              int32_t *result) {
  const uint32_t nbi = ObjectCounts_num_bi(counts), nbo = ObjectCounts_num_bo(counts);
  uint32_t size = 16 + 8 * ObjectCounts_total(counts);
  for (uint32_t i = 0; i < nbi + nbo; i++) size = sat_add(size, round8(args[i].b));
  size = size > 0xFFFFFFC0u ? 0xFFFFFFFFu : (size + 63u) & ~63u;
  region in, out;
  if (size == 0xFFFFFFFFu || !region_make(size, &in)) return VEMO_ERR_NOMEM;
  if (!region_make(kOutRegion, &out)) {
    region_free(&in);
    return VEMO_ERR_NOMEM;
  }
  int32_t rc;
  {
    held_objects held;
    const char *step = "marshal_in";
    rc = marshal_in(in.virt, size, h, op, counts, args, owner, &held);
    if (rc == 0) {
      step = "prepare_send_scm_msg";
      rc = prepare_send_scm_msg(in, size, out, result);
    }
    if (rc == 0) {
      step = "marshal_out";
      rc = marshal_out(in.virt, size, counts, args, owner);
    }
    if (rc != 0) VERR("setup_execute_scm_msg: %s failed with ret: %d\n", step, rc);
  }
  region_free(&in);
  region_free(&out);
  return rc;
}

int32_t vemo_invoke_release(const tee_record *r) {
  int32_t result = 0;
  int32_t rc = setup_execute_scm_msg(r->h_teehandle, Object_OP_release, 0, nullptr, 0, &result);
  return rc != 0 ? rc : result;
}

// The calling thread's application, or null for firmware code.
const vekt_module_mem_areas *caller_areas() {
  TX_THREAD *self = tx_thread_identify();
  return self ? static_cast<const vekt_module_mem_areas *>(self->tx_thread_module_instance_ptr) : nullptr;
}

int32_t vemo_open_over_zubo(uint32_t caller, int32_t *out) {
  uint8_t cred[32];
  uint32_t len = 0;
  int rc = vemo_credentials(caller, cred, sizeof cred, &len);
  if (rc != 0) {
    VERR("smcInvokeCred_GetCredentials failed ret: %d", rc);
    return VEMO_ERR_CRED;
  }
  arg8 args[2] = {{(uint32_t)(uintptr_t)cred, len}, {0, 0}};
  int32_t result = 0;
  int32_t r = setup_execute_scm_msg(1, 1, ObjectCounts_pack(1, 0, 0, 1), args, caller, &result);
  if (r != 0) return r;
  if (result != 0) return result;
  *out = (int32_t)args[1].a;
  return 0;
}

// One invoke of the secure object a record stands for, for caller, with
// the request's own argument array (output lengths, output objects as local
// handles of caller, and the result written back).
int32_t vemo_invoke_over_zubo(const tee_record *r, uint32_t caller, vemo_invoke_req *req, arg8 *args) {
  if (req->arg_size != 8 || (req->counts >> 16) != 0 || (ObjectCounts_total(req->counts) && !args))
    return VEMO_ERR_BAD;
  int32_t result = 0;
  const int32_t rc = setup_execute_scm_msg(r->h_teehandle, req->op, req->counts, args, caller, &result);
  req->result = result;
  return rc;
}

// An invoke through a local handle: the handle must stand for a secure
// object of this owner.
int32_t invoke_handle(int32_t handle, uint32_t owner, vemo_invoke_req *req, arg8 *args) {
  Object o;
  uint32_t o_owner = 0;
  if (drv_obj_recover(handle, &o, &o_owner) != 0) return VEMO_ERR_BAD;
  const int32_t rc = o.invoke != tee_invoke || o_owner != owner
                         ? VEMO_ERR_BAD
                         : vemo_invoke_over_zubo(static_cast<tee_record *>(o.context), owner, req, args);
  o.invoke(o.context, Object_OP_release, nullptr, 0);
  return rc;
}

}  // namespace

extern "C" int32_t vemo_marshal_out(const uint8_t *msg, uint32_t size, uint32_t counts, uint32_t *args,
                                    uint32_t owner) {
  return marshal_out(msg, size, counts, reinterpret_cast<arg8 *>(args), owner);
}

extern "C" int vemo_credentials(uint32_t caller, uint8_t *buf, uint32_t size, uint32_t *len) {
  cbor_encode_ctx c;
  CBOREncode_Init(&c, buf, size);
  CBOREncode_OpenMapInMapN(&c, nullptr, CBOR_NO_LABEL, CBOR_NO_TAG);
  // Firmware code is caller 0; each application is a caller of its own (its
  // address-space id beside the applications' caller class), so that the
  // secure side never takes one application for another.
  CBOREncode_AddUInt64ToMapN(&c, nullptr, 1, CBOR_NO_TAG, caller == 0 ? 0 : VEMO_CALLER_APP_CLASS);
  if (caller != 0) CBOREncode_AddUInt64ToMapN(&c, nullptr, 2, CBOR_NO_TAG, caller);
  CBOREncode_AddUInt64ToMapN(&c, nullptr, 6, CBOR_NO_TAG, time_get_uptime_ms() + kGpsEpochMs);
  CBOREncode_CloseArrayOrMap(&c);
  int rc = CBOREncode_Finish(&c, len);
  if (rc != 0) {
    VERR("Encoding error %d occured", rc);
    return rc == CBOR_ERR_BUFFER_TOO_SMALL ? 10 : 12;
  }
  return 0;
}

extern "C" int vemo_check_kernel_range(uint32_t addr, uint32_t len) {
  const vekt_module_mem_areas *a = caller_areas();
  if (!addr || !a) {
    VERR("[%s] invalid start addr", "vemo_check_kernel_range");
    return 1;
  }
  if (len == 0 || (uint64_t)addr + len > 0x100000000ull) {
    VERR("[%s] invalid len", "vemo_check_kernel_range");
    return 1;
  }
  const uint64_t end = (uint64_t)addr + len;
  auto inside = [&](uint32_t s, uint32_t e) { return s < e && addr >= s && end <= e; };
  if (!inside(a->data_start, a->data_end) && !inside(a->shared_start, a->shared_end)) {
    VERR("[%s] invalid end addr", "vemo_check_kernel_range");
    return 1;
  }
  return 0;
}

extern "C" int32_t vemo_invoke_handler(uint32_t cmd, int32_t handle, void *arg) {
  switch (cmd) {
  case VEMO_CMD_OPEN:
    return arg ? vemo_open_over_zubo(VEMO_CALLER_FIRMWARE, static_cast<int32_t *>(arg)) : VEMO_ERR_BAD;
  case VEMO_CMD_INVOKE: {
    auto *req = static_cast<vemo_invoke_req *>(arg);
    if (!req) return VEMO_ERR_BAD;
    return invoke_handle(handle, VEMO_CALLER_FIRMWARE, req,
                         reinterpret_cast<arg8 *>(static_cast<uintptr_t>(req->args)));
  }
  case VEMO_CMD_RELEASE:
    return drv_obj_remove(handle, VEMO_CALLER_FIRMWARE) == 0 ? 0 : VEMO_ERR_BAD;
  default:
    return VEMO_ERR_BAD;
  }
}

extern "C" int32_t vemo_invoke_handler_user(uint32_t id, uint32_t a1, uint32_t a2, uint32_t, uint32_t, uint32_t,
                                            uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  const vekt_module_mem_areas *areas = caller_areas();
  if (!areas || areas->asid == 0) {
    VERR("[%s]:: Invalid asid for a user thread", "vemo_invoke_handler_user");
    return -1;
  }
  const uint32_t owner = areas->asid;
  switch (id) {
  case VEMO_CMD_OPEN: {
    if (vemo_check_kernel_range(a1, 4)) {
      VERR("[%s] VEMO_OPEN_OVER_ZUBO:; Invalid input address", "vemo_invoke_handler_user");
      return VEMO_ERR_BAD;
    }
    int32_t h = -1;
    int32_t rc = vemo_open_over_zubo(owner, &h);
    if (rc == 0) memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(a1)), &h, 4);
    return rc;
  }
  case VEMO_CMD_INVOKE: {
    if (vemo_check_kernel_range(a2, sizeof(vemo_invoke_req))) {
      VERR("[%s] VEMO_INVOKE_OVER_ZUBO:; Invalid request address", "vemo_invoke_handler_user");
      return VEMO_ERR_BAD;
    }
    // The request and its argument array are copied in once, so that the
    // application cannot change them between the checks and their use.
    vemo_invoke_req req;
    memcpy(&req, reinterpret_cast<const void *>(static_cast<uintptr_t>(a2)), sizeof req);
    const uint32_t n = ObjectCounts_total(req.counts);
    if (req.arg_size != 8 || (req.counts >> 16) != 0) return VEMO_ERR_BAD;
    arg8 args[60];
    if (n && vemo_check_kernel_range(req.args, 8 * n)) {
      VERR("[%s] VEMO_INVOKE_OVER_ZUBO:; Invalid args address", "vemo_invoke_handler_user");
      return VEMO_ERR_BAD;
    }
    if (n) memcpy(args, reinterpret_cast<const void *>(static_cast<uintptr_t>(req.args)), 8 * n);
    const uint32_t nb = ObjectCounts_num_bi(req.counts) + ObjectCounts_num_bo(req.counts);
    for (uint32_t i = 0; i < nb; i++) {
      if (args[i].b && vemo_check_kernel_range(args[i].a, args[i].b)) {
        VERR("[%s] VEMO_INVOKE_OVER_ZUBO:; Invalid buffer address", "vemo_invoke_handler_user");
        return VEMO_ERR_BAD;
      }
    }
    int32_t rc = invoke_handle((int32_t)a1, owner, &req, args);
    if (n) memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(req.args)), args, 8 * n);
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(a2)), &req, sizeof req);
    return rc;
  }
  case VEMO_CMD_RELEASE:
    return drv_obj_remove((int32_t)a1, owner) == 0 ? 0 : VEMO_ERR_BAD;
  default:
    return VEMO_ERR_BAD;
  }
}

// ---- VEMOProxyObj --------------------------------------------------------

namespace {
struct proxy {
  int32_t handle;  // the local handle the proxy stands for
  uint32_t refs;
};
}  // namespace

extern "C" Object VEMOProxyObj_new(uint32_t h) {
  auto *p = static_cast<proxy *>(sys_calloc(1, sizeof(proxy)));
  if (!p) return Object{nullptr, nullptr};
  p->handle = (int32_t)h;
  p->refs = 1;
  VLOG("New object: context = %p, h_teehandle = %d", p, (int)h);
  return Object{VEMOProxyObj_invoke, p};
}

extern "C" int32_t VEMOProxyObj_invoke(void *context, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  auto *p = static_cast<proxy *>(context);
  const uint32_t nbi = ObjectCounts_num_bi(counts), nbo = ObjectCounts_num_bo(counts),
                 noi = ObjectCounts_num_oi(counts), noo = ObjectCounts_num_oo(counts);
  const uint32_t n = nbi + nbo + noi + noo;
  for (uint32_t i = 0; i < noo; i++) args[nbi + nbo + noi + i].o = Object{nullptr, nullptr};
  if (op & 0x8000u) {
    if (op == Object_OP_retain) {
      __atomic_add_fetch(&p->refs, 1, __ATOMIC_SEQ_CST);
      return 0;
    }
    if (op == Object_OP_release) {
      if (__atomic_sub_fetch(&p->refs, 1, __ATOMIC_SEQ_CST) == 0) {
        if (vemo_invoke_handler(VEMO_CMD_RELEASE, p->handle, nullptr) == 0)
          VLOG("Delete object: context = %p, h_teehandle = %d", p, (int)p->handle);
        else
          VERR("Failed to delete VEMOProxyObj over zubo");
        sys_free(p);
      }
      return 0;
    }
    return VEMO_ERR_REFCOUNT_OP;
  }
  arg8 *a = n ? static_cast<arg8 *>(sys_calloc(n, sizeof(arg8))) : nullptr;
  if (n && !a) return VEMO_ERR_PROXY_NOMEM;
  int32_t rc = 0;
  for (uint32_t i = 0; i < nbi + nbo; i++) a[i] = {(uint32_t)(uintptr_t)args[i].b.ptr, args[i].b.size};
  for (uint32_t i = 0; i < noi && rc == 0; i++) {
    Object o = args[nbi + nbo + i].o;
    if (!o.invoke) {
      a[nbi + nbo + i].a = (uint32_t)-1;
    } else if (o.invoke == VEMOProxyObj_invoke) {
      a[nbi + nbo + i].a = (uint32_t)static_cast<proxy *>(o.context)->handle;
    } else {
      VERR("invalid OI[%zu]", (size_t)i);
      rc = VEMO_ERR_BAD_OBJECT;
    }
  }
  for (uint32_t i = 0; i < noo; i++) a[nbi + nbo + noi + i].a = (uint32_t)-1;
  if (rc != 0) {
    sys_free(a);
    return rc;
  }
  VLOG("VEMOProxyObj_invoke, obj.context = %p, h_teehandle = %d, op = %d, counts = 0x%x", p, (int)p->handle, (int)op,
       counts);
  vemo_invoke_req req = {op, counts, 0, 8, (uint32_t)(uintptr_t)a};
  rc = vemo_invoke_handler(VEMO_CMD_INVOKE, p->handle, &req);
  if (rc != 0 || req.result != 0) {
    if (rc != 0) VERR("Error::ioctl call to INVOKE failed with ret = %d, result = %d", rc, req.result);
    for (uint32_t i = 0; i < noo; i++) {
      int32_t h = (int32_t)a[nbi + nbo + noi + i].a;
      if (h >= 0) {
        VLOG("Close OO[%zu].h_teehandle = %d\n", (size_t)i, h);
        vemo_invoke_handler(VEMO_CMD_RELEASE, h, nullptr);
      }
    }
    sys_free(a);
    return rc != 0 ? rc : req.result;
  }
  for (uint32_t i = nbi; i < nbi + nbo; i++) args[i].b.size = a[i].b;
  for (uint32_t i = 0; i < noo && rc == 0; i++) {
    int32_t h = (int32_t)a[nbi + nbo + noi + i].a;
    Object o{nullptr, nullptr};
    if (h < 0) {
      VERR("arg[%zu].o has invalid OO h_teehandle %d", (size_t)i, h);
    } else {
      o = VEMOProxyObj_new((uint32_t)h);
      if (!o.invoke) VERR("Failed to create VEMOProxyObj obj for arg[%zu].o", (size_t)i);
      else VLOG("Succeed to create VEMOProxyObj obj for args[%zu].o, h_teehandle = %d", (size_t)i, h);
    }
    if (!o.invoke) {
      // The proxies made so far go, and so do the handles not yet wrapped.
      for (uint32_t k = 0; k < i; k++) Object_release(args[nbi + nbo + noi + k].o);
      for (uint32_t k = 0; k < i; k++) args[nbi + nbo + noi + k].o = Object{nullptr, nullptr};
      for (uint32_t k = i; k < noo; k++) {
        int32_t hk = (int32_t)a[nbi + nbo + noi + k].a;
        if (hk >= 0) vemo_invoke_handler(VEMO_CMD_RELEASE, hk, nullptr);
      }
      rc = VEMO_ERR_BAD_OBJECT;
      break;
    }
    args[nbi + nbo + noi + i].o = o;
  }
  sys_free(a);
  return rc;
}

extern "C" int zubo_VEMOInvoke_GetOpener(Object *opener) {
  if (!opener) return VEMO_ERR_BAD;
  *opener = Object{nullptr, nullptr};
  int32_t h = -1;
  int32_t rc = vemo_invoke_handler(VEMO_CMD_OPEN, 0, &h);
  if (rc != 0) {
    VERR("Failed to vemo_open_over_zubo\n");
    return rc;
  }
  Object o = VEMOProxyObj_new((uint32_t)h);
  if (!o.invoke) {
    VERR("VEMOProxyObj_new failed\n");
    if (vemo_invoke_handler(VEMO_CMD_RELEASE, h, nullptr) != 0) VERR("Failed to release clientOpenerHandle");
    return VEMO_ERR_PROXY_NOMEM;
  }
  VLOG("Success! clientOpenerHandle = %d\n", (int)h);
  *opener = o;
  return 0;
}
