// The KORUCom driver's objects in the handle table (memory objects and
// client handles) and the checked copies between a caller and the driver.
#include <string.h>

#include "korucom_internal.h"
#include "memheap.h"
#include "tx_api.h"

namespace korucom_drv {

bool make_region(uint32_t size, vekt_mem_region_t *region, uint8_t **virt, uint32_t *phys,
                 const char *pool_name) {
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

int32_t client_invoke(void *ctx, uint32_t op, ObjectArg *, ObjectCounts) {
  auto *c = static_cast<client *>(ctx);
  if (op == Object_OP_retain) {
    __atomic_add_fetch(&c->refs, 1, __ATOMIC_SEQ_CST);
    return 0;
  }
  if (op == Object_OP_release) {
    if (__atomic_sub_fetch(&c->refs, 1, __ATOMIC_SEQ_CST) == 0) {
      if (c->type == kClientListener) {
        vekt_mutex_guard hold(&g.app_access_lock);
        korucom_unregister_listener(c);
      } else if (c->type == kClientApp) {
        vekt_mutex_guard hold(&g.app_access_lock);
        korucom_unload_app(c);
      } else if (c->type != kClientOpen) {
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
  vekt_mutex_guard hold(&g.registered_listeners_mutex);
  listener_entry *found = nullptr;
  for (listener_entry *e = g.registered_listeners; e && !found; e = e->next)
    if (e->id == id) found = e;
  return found;
}

namespace {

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

}  // namespace
}  // namespace korucom_drv

using namespace korucom_drv;

extern "C" int copy_from_caller(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
  return copy_between(dst, dst_size, src, src_size, true);
}

extern "C" int copy_to_caller(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
  return copy_between(dst, dst_size, src, src_size, false);
}
