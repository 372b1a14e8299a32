// Secure monitor calls: the convention probe, the ARMv8 calls with their busy
// retries and additional-argument buffer, the legacy buffered and register
// calls, and the small services built on them.
#include "scm.h"

#include <string.h>

#include "board.h"
#include "board_secure.h"
#include "err.h"
#include "vekt.h"
#include "vekt_mem.h"

namespace {

constexpr uint32_t kProbeId = 0x82000601u;
constexpr uint32_t kFastBit = 0x80000000u;
constexpr uint32_t kVersion64 = 0x40000000u;
constexpr uint32_t kIoReadId = 0x02000501u;
constexpr uint32_t kIoWriteId = 0x02000502u;
constexpr uint32_t kDloadCookie = 0x0193D100u;
constexpr uint32_t kBootCmd9Id = 0x02000109u;
constexpr int kBusy = -12;
constexpr int kMaxRetries = 67;
constexpr uint64_t kBusySleep = 30ull * 19200ull;  // 30 ms of timetick
constexpr uint32_t kLegacySize = 200;
constexpr uint32_t kCmd9Size = 40;
constexpr uint32_t kExtArgSize = 4096;

struct phys_region {
  vekt_mem_region_t region = nullptr;
  uint8_t *virt = nullptr;
  uint32_t phys = 0;
};

struct scm_state_t {
  uint8_t enabled = 1;
  bool lock_made = false;
  vekt_mutex_t call_lock;
  uint8_t convention = SCM_CONVENTION_UNKNOWN;
  uint32_t version_mask = 0;
  phys_region legacy;
  phys_region cmd9;
};
scm_state_t scm_state;

bool make_lock() {
  if (!scm_state.lock_made) scm_state.lock_made = vekt_pimutex_init(&scm_state.call_lock) == 0;
  return scm_state.lock_made;
}

bool region_create(uint32_t size, phys_region *r) {
  vekt_mem_pool_t pool = nullptr;
  if (vekt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool) != 0) return false;
  vekt_mem_region_attr_t attr;
  vekt_mem_region_attr_init(&attr);
  attr.mapping = VEKT_MEM_MAP_PHYS;
  attr.cache_attr = VEKT_MEM_CACHE_UNCACHED;
  attr.permission = VEKT_MEM_PERM_RWX;
  if (vekt_mem_region_create(&r->region, size, pool, &attr) != 0) return false;
  vekt_mem_region_attr_t got;
  if (vekt_mem_region_attr_get(r->region, &got) != 0) {
    vekt_mem_region_delete(r->region);
    r->region = nullptr;
    return false;
  }
  r->virt = reinterpret_cast<uint8_t *>(got.virtaddr);
  r->phys = got.physaddr;
  return true;
}

void region_delete(phys_region *r) {
  if (r->region) vekt_mem_region_delete(r->region);
  *r = phys_region{};
}

// The 32-bit register entry. The monitor on this board finishes every call
// it takes, so no answer asks for the call to be issued again.
int32_t smc32(const uint32_t w[6], uint32_t ret[3]) {
  ret[0] = ret[1] = ret[2] = 0;
  return board_smc_call(w, ret);
}

// The 64-bit register entry is an empty stub on this processor.
int32_t smc64(const uint32_t *, uint32_t *) { return 0; }

int map_armv8(int32_t r) {
  switch (r) {
  case 0: return 0;
  case 1: return -7;
  case -1: return -1;
  case -2: return -16;
  case -3: return -18;
  case -4: return -4;
  case -5: return -15;
  case -12:
  case -55: return -55;
  default: return r;
  }
}

int map_legacy(int32_t r) {
  switch (r) {
  case 0: case -1: case -2: case -3: case -4: case -5: case -15: case -16: case -17: case -18: return r;
  default: return -1;
  }
}

bool probe() {
  if (!scm_state.enabled) return false;
  if (scm_state.convention != SCM_CONVENTION_UNKNOWN)
    return scm_state.convention == SCM_CONVENTION_ARMV8_32 || scm_state.convention == SCM_CONVENTION_ARMV8_64;
  scm_state.convention = SCM_CONVENTION_ARMV8_64;
  uint32_t w64[6] = {kProbeId | kVersion64, 1, kProbeId, 0, 0, 0};
  uint32_t r64[3] = {0, 0, 0};
  if (smc64(w64, r64) == 0 && r64[0] != 0) {
    scm_state.version_mask = kVersion64;
    return true;
  }
  uint32_t w[6] = {kProbeId, 1, kProbeId, 0, 0, 0};
  uint32_t r[3];
  int32_t r0 = smc32(w, r);
  scm_state.convention = (r0 == 0 && r[0] != 0) ? SCM_CONVENTION_ARMV8_32 : SCM_CONVENTION_LEGACY;
  return scm_state.convention == SCM_CONVENTION_ARMV8_32;
}

int call2(uint32_t fn_id, scm_desc *desc, bool locked) {
  if (!probe()) return -4;
  if (!desc) return -16;
  uint32_t id = fn_id | scm_state.version_mask | (locked ? 0 : kFastBit);
  const uint32_t nargs = desc->arginfo & 0xF;
  phys_region ext;
  if (nargs <= 4) {
    desc->ext_arg_buf = nullptr;
    desc->x5 = desc->args[3];
  } else {
    if (!region_create(kExtArgSize, &ext)) return -15;
    desc->x5 = ext.phys;
    desc->ext_arg_buf = ext.virt;
    for (int i = 0; i < 7; i++) {
      if (scm_state.convention == SCM_CONVENTION_ARMV8_64) {
        memcpy(ext.virt + 8 * i, &desc->args[3 + i], 8);
      } else {
        uint32_t v = (uint32_t)desc->args[3 + i];
        memcpy(ext.virt + 4 * i, &v, 4);
      }
    }
  }
  int32_t r0 = 0;
  for (int attempt = 0;; attempt++) {
    if (locked) vekt_pimutex_lock(&scm_state.call_lock);
    desc->ret[0] = desc->ret[1] = desc->ret[2] = 0;
    uint32_t w[6] = {id, desc->arginfo, (uint32_t)desc->args[0], (uint32_t)desc->args[1], (uint32_t)desc->args[2],
                     (uint32_t)desc->x5};
    uint32_t r[3] = {0, 0, 0};
    r0 = scm_state.convention == SCM_CONVENTION_ARMV8_64 ? smc64(w, r) : smc32(w, r);
    for (int i = 0; i < 3; i++) desc->ret[i] = r[i];
    if (locked) vekt_pimutex_unlock(&scm_state.call_lock);
    if (r0 != kBusy || !locked || attempt == kMaxRetries) break;
    vekt_timer_sleep(kBusySleep);
  }
  if (nargs > 4) {
    region_delete(&ext);
    desc->ext_arg_buf = nullptr;
  }
  return r0 < 0 || r0 == 1 ? map_armv8(r0) : 0;
}

// The legacy buffer call on a command's physical address: re-issued while
// the monitor answers a positive value.
int32_t legacy_buffer_call(uint32_t phys) {
  const uint32_t w[6] = {1, 0, phys, 0, 0, 0};
  uint32_t r[3];
  int32_t r0;
  do {
    r0 = smc32(w, r);
  } while (r0 > 0);
  return r0;
}

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

}  // namespace

extern "C" int scm_init(void) {
  if (!make_lock()) return map_legacy(1);
  if (scm_armv8_supported()) return 0;
  if (!scm_state.legacy.region && !region_create(kLegacySize, &scm_state.legacy)) return -15;
  if (!scm_state.cmd9.region) {
    if (!region_create(kCmd9Size, &scm_state.cmd9)) return -15;
    memset(scm_state.cmd9.virt, 0, kCmd9Size);
    put32(scm_state.cmd9.virt + 0, kCmd9Size);
    put32(scm_state.cmd9.virt + 4, 16);
    put32(scm_state.cmd9.virt + 8, 24);
    put32(scm_state.cmd9.virt + 12, 0x409);
  }
  return 0;
}

extern "C" void scm_rcinit(void) { (void)scm_init(); }

extern "C" int scm_armv8_supported(void) { return probe() ? 1 : 0; }

extern "C" int scm_call2(uint32_t fn_id, scm_desc *desc) {
  if (!make_lock()) return -1;
  return call2(fn_id, desc, true);
}

extern "C" int scm_call2_nolock(uint32_t fn_id, scm_desc *desc) { return call2(fn_id, desc, false); }

// The buffered exchange itself; the caller holds the call lock or, on the
// error path, knows nothing else is calling.
static int legacy_buffered_call(uint32_t svc_id, uint32_t cmd_id, const void *cmd_buf, uint32_t cmd_len,
                                void *resp_buf, uint32_t resp_len) {
  int rc = 0;
  do {
    if (scm_armv8_supported()) {
      rc = -2;
      break;
    }
    uint8_t *b = scm_state.legacy.virt;
    if (!b) {
      rc = -15;
      break;
    }
    memset(b, 0, kLegacySize - 1);
    const uint64_t total = 28ull + cmd_len + resp_len;
    if (total >= kLegacySize) {
      rc = -15;
      break;
    }
    const uint32_t resp_hdr = 16 + cmd_len;
    put32(b + 0, (uint32_t)total);
    put32(b + 4, 16);
    put32(b + 8, resp_hdr);
    put32(b + 12, svc_id << 10 | cmd_id);
    if (cmd_buf) memcpy(b + 16, cmd_buf, cmd_len);
    int32_t r = legacy_buffer_call(scm_state.legacy.phys);
    if (r != 0) {
      rc = map_legacy(r);
      break;
    }
    put32(b + resp_hdr, resp_len + 12);
    put32(b + resp_hdr + 4, 12);
    put32(b + resp_hdr + 8, 0);
    if (resp_buf) {
      memcpy(resp_buf, b + resp_hdr + 12, resp_len);
      put32(b + resp_hdr + 8, 1);
    }
  } while (false);
  return rc;
}

extern "C" int scm_call(uint32_t svc_id, uint32_t cmd_id, const void *cmd_buf, uint32_t cmd_len, void *resp_buf,
                        uint32_t resp_len) {
  if (!scm_state.enabled) return 0;
  if (!make_lock()) return -1;
  vekt_pimutex_lock(&scm_state.call_lock);
  int rc = legacy_buffered_call(svc_id, cmd_id, cmd_buf, cmd_len, resp_buf, resp_len);
  vekt_pimutex_unlock(&scm_state.call_lock);
  return rc;
}

extern "C" int scm_call_nolock(uint32_t svc_id, uint32_t cmd_id, const void *cmd_buf, uint32_t cmd_len,
                               void *resp_buf, uint32_t resp_len) {
  if (!scm_state.enabled) return 0;
  return legacy_buffered_call(svc_id, cmd_id, cmd_buf, cmd_len, resp_buf, resp_len);
}

static int io_write(uint32_t addr, uint32_t value, bool locked) {
  if (!scm_state.enabled) return 0;
  if (scm_armv8_supported()) {
    scm_desc d = {};
    d.arginfo = 2;
    d.args[0] = addr;
    d.args[1] = value;
    return locked ? scm_call2(kIoWriteId, &d) : scm_call2_nolock(kIoWriteId, &d);
  }
  if (locked && !make_lock()) return -1;
  if (locked) vekt_pimutex_lock(&scm_state.call_lock);
  uint32_t context = 0;
  uint32_t w[6] = {0x1402222u, (uint32_t)(uintptr_t)&context, addr, value, 0, 0};
  uint32_t r[3];
  int32_t r0 = smc32(w, r);
  if (locked) vekt_pimutex_unlock(&scm_state.call_lock);
  return map_legacy(r0);
}

extern "C" int tz_secure_io_write(uint32_t addr, uint32_t value) { return io_write(addr, value, true); }
extern "C" int tz_secure_io_write_nolock(uint32_t addr, uint32_t value) { return io_write(addr, value, false); }

// A refused or failed read answers 0, as the register would read unset.
static uint32_t io_read(uint32_t addr, bool locked) {
  if (!scm_state.enabled) return 0;
  if (scm_armv8_supported()) {
    scm_desc d = {};
    d.arginfo = 1;
    d.args[0] = addr;
    int rc = locked ? scm_call2(kIoReadId, &d) : scm_call2_nolock(kIoReadId, &d);
    return rc == 0 ? (uint32_t)d.ret[0] : 0;
  }
  if (locked && !make_lock()) return 0;
  if (locked) vekt_pimutex_lock(&scm_state.call_lock);
  uint32_t context = 0;
  uint32_t w[6] = {0x1401221u, (uint32_t)(uintptr_t)&context, addr, 0, 0, 0};
  uint32_t r[3];
  int32_t r0 = smc32(w, r);
  if (locked) vekt_pimutex_unlock(&scm_state.call_lock);
  return r0 == 0 ? r[0] : 0;
}

extern "C" uint32_t tz_secure_io_read(uint32_t addr) { return io_read(addr, true); }
extern "C" uint32_t tz_secure_io_read_nolock(uint32_t addr) { return io_read(addr, false); }

extern "C" int tz_dload_cookie_write(uint32_t value) {
  const int rc = tz_secure_io_write(kDloadCookie, value);
  if (rc != 0) {
    static const err_fatal_const site = {__LINE__, ERR_FATAL_FORMAT, "tz_syscalls"};
    err_fatal_raise(&site, (uint32_t)rc, 0, 0);
    return -1;
  }
  return 0;
}

// The error and reset paths' form: they are already ending the run, so a
// failure is answered, not raised again inside them.
extern "C" int tz_dload_cookie_write_nolock(uint32_t value) {
  return tz_secure_io_write_nolock(kDloadCookie, value) == 0 ? 0 : -1;
}

extern "C" uint32_t tz_dload_cookie_read(void) { return tz_secure_io_read(kDloadCookie); }

static int cmd9(const uint32_t *words, bool locked) {
  if (!scm_state.enabled) return 0;
  if (scm_armv8_supported()) {
    scm_desc d = {};
    d.arginfo = 2;
    d.args[0] = 1;  // these constants go whatever the caller passed
    d.args[1] = 0;
    return locked ? scm_call2(kBootCmd9Id, &d) : scm_call2_nolock(kBootCmd9Id, &d);
  }
  if (!scm_state.cmd9.virt || !words) return -15;
  if (locked && !make_lock()) return -1;
  if (locked) vekt_pimutex_lock(&scm_state.call_lock);
  memcpy(scm_state.cmd9.virt + 16, words, 8);
  int32_t r = legacy_buffer_call(scm_state.cmd9.phys);
  if (locked) vekt_pimutex_unlock(&scm_state.call_lock);
  return map_legacy(r);
}

extern "C" int tz_boot_cmd9_send(const uint32_t *words) { return cmd9(words, true); }
extern "C" int tz_boot_cmd9_send_nolock(const uint32_t *words) { return cmd9(words, false); }
extern "C" int tz_secure_cfg_call(const uint32_t *words) { return cmd9(words, false); }

extern "C" int scm_call_block_nolock(uint32_t service_id, const uint32_t *args) {
  return board_smc(service_id, args, SCM_ARG_BLOCK_WORDS) == 0 ? 0 : -1;
}

extern "C" int32_t scm_legacy_call(uint32_t r0, uint32_t r1, uint32_t r2) {
  const uint32_t args[2] = {r1, r2};
  return board_smc(r0, args, 2);
}

extern "C" uint32_t scm_convention(void) { return scm_state.convention; }

extern "C" void scm_reset_for_test(void) {
  region_delete(&scm_state.legacy);
  region_delete(&scm_state.cmd9);
  scm_state.convention = SCM_CONVENTION_UNKNOWN;
  scm_state.version_mask = 0;
  scm_state.enabled = 1;
  // A lock of an earlier kernel run is no lock of this one.
  scm_state.lock_made = false;
}
